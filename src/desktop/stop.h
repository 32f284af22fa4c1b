// SIGINT and SIGTERM ask the running role to end at any stage: one thread of the process takes
// both signals (every other thread keeps them blocked) and requests the process's stop, which
// every wait of the roles watches — the unlock page, the error dialogs, the wait for the first
// copy, the exchange's run.
#pragma once

#include <stop_token>

namespace orbalt::desktop {

// Starts the thread that takes the two signals, once; the caller has blocked them in every
// thread. The thread ends with the process.
void WatchStopSignals();

// The stop SIGINT and SIGTERM request.
std::stop_token StopToken();

}  // namespace orbalt::desktop

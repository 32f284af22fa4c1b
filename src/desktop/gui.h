// The one thread of the process that talks to GTK and libnotify, neither of which may be used
// from two threads: the tray, its menu, the dialogs and the notifications all run on it, and
// other threads hand it work.
#pragma once

#include <functional>

namespace orbalt::desktop::gui {

// Starts the thread and its loop once a display opens; false without a display.
bool Start();
// Whether the loop runs now.
bool Running();
// Runs `fn` on the thread and waits until it has run; false (and `fn` not run) when the loop does
// not run. On the thread itself `fn` runs at once.
bool Run(std::function<void()> fn);
// Hands `fn` to the thread without waiting; false when the loop does not run.
bool Post(std::function<void()> fn);
// Ends the loop and waits for the thread. Not from the thread itself. A later Start runs the loop
// again on a new thread.
void Stop();

}  // namespace orbalt::desktop::gui

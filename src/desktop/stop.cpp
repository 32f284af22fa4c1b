#include "desktop/stop.h"

#include <signal.h>

#include <mutex>
#include <thread>

namespace orbalt::desktop {

namespace {

struct Watcher {
  std::stop_source requested;
  std::once_flag started;
  // Declared last, so that it is joined before the stop source goes.
  std::jthread thread;
};

Watcher& watcher() {
  static Watcher w;
  return w;
}

}  // namespace

void WatchStopSignals() {
  Watcher& w = watcher();
  std::call_once(w.started, [&w] {
    w.thread = std::jthread([&w](std::stop_token end) {
      sigset_t stop;
      sigemptyset(&stop);
      sigaddset(&stop, SIGINT);
      sigaddset(&stop, SIGTERM);
      // Short steps, so that the thread sees the end of the process and can be joined.
      while (!end.stop_requested()) {
        const timespec step{0, 200'000'000};
        const int sig = sigtimedwait(&stop, nullptr, &step);
        if (sig == SIGINT || sig == SIGTERM) w.requested.request_stop();
      }
    });
  });
}

std::stop_token StopToken() { return watcher().requested.get_token(); }

}  // namespace orbalt::desktop

// A test's stand-in for a task the code under test starts on a fake clock.
#pragma once

#include <future>
#include <utility>

#include "base/clock.h"

namespace orbalt::testutil {

// Runs `fn` on a task of its own: until it blocks on `clock` or ends, the clock's settling waits
// for it as for a task the clock woke, so a test may move the clock right after this returns.
template <class Fn>
auto GoOnClock(base::FakeClock& clock, Fn fn) -> std::future<decltype(fn())> {
  std::promise<void> marked;
  auto running = marked.get_future();
  auto f = std::async(std::launch::async, [&clock, fn = std::move(fn), marked = std::move(marked)]() mutable {
    clock.MarkBusy();
    marked.set_value();
    return fn();
  });
  running.wait();
  return f;
}

}  // namespace orbalt::testutil

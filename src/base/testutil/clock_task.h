// A test's stand-in for a task the code under test starts on a fake clock.
#pragma once

#include <future>
#include <thread>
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

// A task the test runs on a thread of its own: its result, and its thread, by which the test
// tells the task's waits on a fake clock from those of every other task (FakeClock::AwaitWaitOf).
template <class R>
struct OwnTask {
  std::future<R> result;
  std::thread::id thread;
};

template <class Fn>
auto RunOwn(Fn fn) -> OwnTask<decltype(fn())> {
  std::promise<std::thread::id> started;
  auto thread = started.get_future();
  auto result =
      std::async(std::launch::async, [fn = std::move(fn), started = std::move(started)]() mutable {
        started.set_value(std::this_thread::get_id());
        return fn();
      });
  return {std::move(result), thread.get()};
}

}  // namespace orbalt::testutil

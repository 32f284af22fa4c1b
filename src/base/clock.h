// The monotonic clock that time-outs and periodic work run on, injectable so that tests can
// move time forward instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

namespace orbalt::base {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;

  // With `lock` held on entry and exit: waits on `cv` until `pred` holds, the clock reaches
  // `deadline` or a stop is requested; returns pred(). Whoever makes `pred` true must notify `cv`.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         TimePoint deadline, std::stop_token stop,
                         const std::function<bool()>& pred) = 0;

  // Sleeps until `deadline`; false when woken early by a stop request.
  bool SleepUntil(TimePoint deadline, std::stop_token stop = {});
  bool SleepFor(Duration d, std::stop_token stop = {}) { return SleepUntil(Now() + d, stop); }
};

// The real steady clock, shared by the whole process.
Clock& SystemClock();

namespace detail {
struct SettleState;
}

// A clock for tests: stands still until Advance or Set moves it, and then wakes every wait whose
// deadline has come.
//
// Rules for the tests that drive code with it:
// - Time is a behaviour's input, never a measurement: pacing, ring times, deadlines and repeats
//   are checked by moving this clock by hand, and what a test asserts is clock time, order and
//   content, never how long something took in real time.
// - Move the clock only once the code under test has settled: after a move, AwaitSettled waits
//   until every task the move woke is waiting on this clock again or has ended. A task that is
//   started by the test itself, or that the code starts for the test's request, is known to be
//   waiting by its own wait: by its thread (AwaitWaitOf) or, for a task of the code's own, by
//   the time it waits for (AwaitWaitsUntil). A count of all waits (AwaitWaiters) tells only
//   where the test knows every task on the clock: beside an application's own loops, which
//   begin and end waits as they please, a count grown by one is not the task's wait. A slice of
//   real time is never the signal that the code has acted: on a loaded machine or on two cores
//   it runs late, and the clock then outruns it.
// - A task woken by a move that goes on to block elsewhere than on this clock (a key queue, a
//   socket, another task's signal) keeps the clock from settling: its own time-out belongs on
//   the injected clock too.
class FakeClock : public Clock {
 public:
  FakeClock();
  explicit FakeClock(TimePoint start);
  ~FakeClock() override;

  TimePoint Now() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 TimePoint deadline, std::stop_token stop,
                 const std::function<bool()>& pred) override;

  // Must not be called while holding a mutex that the code under test waits with.
  void Advance(Duration d);
  void Set(TimePoint t);
  // How many waits are blocked on this clock now: lets a test move time only once the code
  // under test is really waiting.
  int Waiters() const;
  // Blocks (in real time) until at least `n` waits are blocked on this clock.
  void AwaitWaiters(int n) const;
  // Blocks (in real time, at most `limit`) until the task on `thread` waits on this clock;
  // false when `limit` passed first.
  bool AwaitWaitOf(std::thread::id thread,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Blocks (in real time, at most `limit`) until at least `n` waits for `deadline` are blocked
  // on this clock; false when `limit` passed first.
  bool AwaitWaitsUntil(TimePoint deadline, int n = 1,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Blocks (in real time, at most `limit`) until the code on this clock has settled: every task
  // woken by a move of it (or marked busy) is blocked on it again or has ended, and no wait on
  // it is about to return (its time has come or its condition holds). False when `limit` passed
  // first: a woken task is stuck or went on to wait on something other than this clock.
  bool AwaitSettled(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Counts the calling task as woken: a task that a test starts itself calls this first (and
  // the test moves on once it has), so that AwaitSettled waits for it to block on this clock,
  // or to end, as for a woken one.
  void MarkBusy();

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable_any* cv;
    TimePoint deadline;
    const std::function<bool()>* pred;  // the waiter's own, alive while it is registered
    std::thread::id thread;
  };
  void WakeAll();
  bool SettledNow() const;
  bool AwaitMatching(const std::function<bool(const Waiter&)>& match, int n,
                     std::chrono::milliseconds limit) const;

  // Lock order: a waiter's own mutex is never held while taking mu_, so WakeAll may take the
  // waiters' mutexes under mu_; that is also why the time is an atomic and not under mu_. The
  // settling state's mutex is taken last, under either.
  std::atomic<Duration::rep> now_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable waitersChanged_;
  std::list<Waiter> waiters_;
  // Shared with the tasks that waited on this clock, which tell it when they end.
  std::shared_ptr<detail::SettleState> settle_;
};

}  // namespace orbalt::base

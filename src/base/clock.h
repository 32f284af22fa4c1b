// The monotonic clock that time-outs and periodic work run on, injectable so that tests can
// move time forward instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>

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

// A clock for tests: stands still until Advance or Set moves it, and then wakes every wait whose
// deadline has come.
class FakeClock : public Clock {
 public:
  FakeClock() = default;
  explicit FakeClock(TimePoint start) : now_(start.time_since_epoch().count()) {}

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

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable_any* cv;
    bool operator<(const Waiter& o) const { return cv < o.cv || (cv == o.cv && mu < o.mu); }
  };
  void WakeAll();

  // Lock order: a waiter's own mutex is never held while taking mu_, so WakeAll may take the
  // waiters' mutexes under mu_; that is also why the time is an atomic and not under mu_.
  std::atomic<Duration::rep> now_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable waitersChanged_;
  std::multiset<Waiter> waiters_;
};

}  // namespace orbalt::base

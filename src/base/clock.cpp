#include "base/clock.h"


namespace orbalt::base {

bool Clock::SleepUntil(TimePoint deadline, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  WaitUntil(lock, cv, deadline, stop, [] { return false; });
  return !stop.stop_requested();
}

namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 TimePoint deadline, std::stop_token stop,
                 const std::function<bool()>& pred) override {
    return cv.wait_until(lock, stop, deadline, pred);
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

Clock::TimePoint FakeClock::Now() const { return TimePoint(Duration(now_.load())); }

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          TimePoint deadline, std::stop_token stop,
                          const std::function<bool()>& pred) {
  // Registered before the condition is checked under the waiter's mutex, so an Advance that
  // comes after the check finds it and its notification is not lost.
  const Waiter self{lock.mutex(), &cv};
  lock.unlock();
  {
    std::lock_guard g(mu_);
    waiters_.insert(self);
  }
  waitersChanged_.notify_all();
  lock.lock();
  cv.wait(lock, stop, [&] { return pred() || Now() >= deadline; });
  const bool ok = pred();
  lock.unlock();
  {
    std::lock_guard g(mu_);
    waiters_.erase(waiters_.find(self));
  }
  waitersChanged_.notify_all();
  lock.lock();
  return ok || pred();
}

void FakeClock::Advance(Duration d) {
  now_.fetch_add(d.count());
  WakeAll();
}

void FakeClock::Set(TimePoint t) {
  now_.store(t.time_since_epoch().count());
  WakeAll();
}

void FakeClock::WakeAll() {
  // Under mu_ no waiter can unregister (and free its mutex and condition); taking each waiter's
  // mutex before notifying closes the gap between its check of the time and its wait.
  std::lock_guard g(mu_);
  for (const Waiter& w : waiters_) {
    { std::lock_guard wg(*w.mu); }
    w.cv->notify_all();
  }
}

int FakeClock::Waiters() const {
  std::lock_guard g(mu_);
  return static_cast<int>(waiters_.size());
}

void FakeClock::AwaitWaiters(int n) const {
  std::unique_lock lock(mu_);
  waitersChanged_.wait(lock, [&] { return static_cast<int>(waiters_.size()) >= n; });
}

}  // namespace orbalt::base

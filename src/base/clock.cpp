#include "base/clock.h"

#include <algorithm>
#include <vector>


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
  // Never destroyed: threads that live to the process's end (the shared media clock, the
  // recording writer) keep using it while static objects are torn down, in whatever order
  // those were made.
  static RealClock* const clock = new RealClock;
  return *clock;
}

namespace detail {

// The tasks that a move of a fake clock woke and that have not yet blocked on it again or ended.
struct SettleState {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> woken;

  void Woken(std::thread::id t) {
    std::lock_guard g(mu);
    woken.insert(t);
  }
  void Settled(std::thread::id t) {
    std::lock_guard g(mu);
    if (woken.erase(t) != 0) cv.notify_all();
  }
};

}  // namespace detail

namespace {

// Tells the fake clocks a thread has waited on that it has ended: a woken task that ends has
// settled as much as one that waits again. Held weakly, so a clock may go before the thread.
struct ThreadEnd {
  std::vector<std::weak_ptr<detail::SettleState>> clocks;

  void Watch(const std::shared_ptr<detail::SettleState>& s) {
    for (const auto& w : clocks) {
      if (!w.owner_before(s) && !s.owner_before(w)) return;
    }
    std::erase_if(clocks, [](const auto& w) { return w.expired(); });
    clocks.push_back(s);
  }
  ~ThreadEnd() {
    const auto self = std::this_thread::get_id();
    for (const auto& w : clocks) {
      if (auto s = w.lock()) s->Settled(self);
    }
  }
};

thread_local ThreadEnd threadEnd;

}  // namespace

FakeClock::FakeClock() : settle_(std::make_shared<detail::SettleState>()) {}

FakeClock::FakeClock(TimePoint start) : now_(start.time_since_epoch().count()), settle_(std::make_shared<detail::SettleState>()) {}

FakeClock::~FakeClock() = default;

Clock::TimePoint FakeClock::Now() const { return TimePoint(Duration(now_.load())); }

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          TimePoint deadline, std::stop_token stop,
                          const std::function<bool()>& pred) {
  const auto self = std::this_thread::get_id();
  threadEnd.Watch(settle_);
  // Registered before the condition is checked under the waiter's mutex, so an Advance that
  // comes after the check finds it and its notification is not lost.
  lock.unlock();
  std::list<Waiter>::iterator entry;
  {
    std::lock_guard g(mu_);
    entry = waiters_.insert(waiters_.end(), Waiter{lock.mutex(), &cv, deadline, &pred, self});
  }
  waitersChanged_.notify_all();
  lock.lock();
  cv.wait(lock, stop, [&] {
    if (pred() || Now() >= deadline) return true;
    // Blocking on the clock again: whatever a move of it woke this task for is done.
    settle_->Settled(self);
    return false;
  });
  const bool ok = pred();
  lock.unlock();
  {
    std::lock_guard g(mu_);
    waiters_.erase(entry);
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
  // mutex before notifying closes the gap between its check of the time and its wait. A waiter
  // whose time has come is counted as woken under its mutex: its own check of the time either
  // follows and sees the new time, or came before and it is blocked until the notification.
  std::lock_guard g(mu_);
  const TimePoint now = Now();
  for (const Waiter& w : waiters_) {
    {
      std::lock_guard wg(*w.mu);
      if (w.deadline <= now) settle_->Woken(w.thread);
    }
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

bool FakeClock::AwaitMatching(const std::function<bool(const Waiter&)>& match, int n,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return waitersChanged_.wait_for(lock, limit,
                                  [&] { return std::ranges::count_if(waiters_, match) >= n; });
}

bool FakeClock::AwaitWaitOf(std::thread::id thread, std::chrono::milliseconds limit) const {
  return AwaitMatching([thread](const Waiter& w) { return w.thread == thread; }, 1, limit);
}

bool FakeClock::AwaitWaitsUntil(TimePoint deadline, int n, std::chrono::milliseconds limit) const {
  return AwaitMatching([deadline](const Waiter& w) { return w.deadline == deadline; }, n, limit);
}

bool FakeClock::SettledNow() const {
  // Under mu_ no waiter can leave, so its condition and mutex are alive; each condition is
  // read under its own mutex, as the waiter reads it.
  std::lock_guard g(mu_);
  {
    std::lock_guard s(settle_->mu);
    if (!settle_->woken.empty()) return false;
  }
  const TimePoint now = Now();
  for (const Waiter& w : waiters_) {
    std::lock_guard wg(*w.mu);
    if (now >= w.deadline || (*w.pred)()) return false;
  }
  return true;
}

bool FakeClock::AwaitSettled(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (SettledNow()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    // A woken task that blocks again says so; a condition that comes true does not, so it is
    // looked at again every millisecond.
    std::unique_lock lock(settle_->mu);
    settle_->cv.wait_until(lock, std::min(end, now + std::chrono::milliseconds(1)));
  }
}

void FakeClock::MarkBusy() {
  threadEnd.Watch(settle_);
  settle_->Woken(std::this_thread::get_id());
}

}  // namespace orbalt::base

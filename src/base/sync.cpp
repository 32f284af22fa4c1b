#include "base/sync.h"

#include <sched.h>

#include <algorithm>
#include <atomic>

namespace orbalt::base {

void Signal::Fire() {
  // Notified under the lock: a waiter may destroy the signal as soon as its Wait returns, and
  // it cannot return before this lock is released, so Fire never touches a destroyed signal.
  std::lock_guard g(mu_);
  fired_ = true;
  cv_.notify_all();
}

bool Signal::Fired() const {
  std::lock_guard g(mu_);
  return fired_;
}

bool Signal::Wait(TimePoint deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (fired_) return true;
  const auto pred = [this] { return fired_; };
  if (deadline == TimePoint::max()) return cv_.wait(lock, stop, pred);
  return clock_.WaitUntil(lock, cv_, deadline, stop, pred);
}

Tasks::Tasks() = default;

bool Tasks::Go(std::function<void(std::stop_token)> fn) {
  std::list<Entry> finished;
  {
    std::lock_guard g(mu_);
    if (closing_) return false;
    // A thread that ends moves its own entry here, so reclaiming costs nothing per thread still
    // running: a busy engine runs thousands of tasks at once (every call holds a few).
    finished.swap(finished_);
    entries_.emplace_back();
    auto entry = std::prev(entries_.end());
    ++running_;
    entry->thread = std::thread([this, entry, fn = std::move(fn), token = stop_.get_token()] {
      fn(token);
      std::lock_guard g(mu_);
      // Close may have taken the entry already, to join it.
      if (entry->running) {
        entry->running = false;
        finished_.splice(finished_.end(), entries_, entry);
      }
      --running_;
    });
  }
  // Finished threads have left their function; joining them here only reclaims them.
  for (Entry& e : finished) e.thread.join();
  return true;
}

void Tasks::Close() {
  {
    std::lock_guard g(mu_);
    closing_ = true;
  }
  stop_.request_stop();
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::list<Entry> all;
    {
      std::lock_guard g(mu_);
      for (auto* list : {&entries_, &finished_}) {
        for (auto it = list->begin(); it != list->end();) {
          auto next = std::next(it);
          // An owned thread that closes its owner cannot join itself; it is left for the
          // destructor's Close, which runs on another thread.
          if (it->thread.get_id() != self) {
            it->running = false;
            all.splice(all.end(), *list, it);
          }
          it = next;
        }
      }
    }
    if (all.empty()) return;
    for (Entry& e : all) e.thread.join();
  }
}

std::size_t Tasks::Running() const {
  std::lock_guard g(mu_);
  return running_;
}

namespace {
std::atomic<bool> realTimeAllowed{false};
}  // namespace

void AllowRealTime(bool on) { realTimeAllowed.store(on); }

std::vector<int> AllowedProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

bool RaiseToRealTime(int level) {
  if (!realTimeAllowed.load()) return false;
  sched_param p{};
  p.sched_priority = std::clamp(level, 1, 10);
  // For this thread alone; a thread it starts, or a program it runs, is an ordinary one.
  return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0;
}

}  // namespace orbalt::base

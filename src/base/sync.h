// Channels, one-shot signals and the owner of a set of threads: the building blocks of every
// long-running task. Every blocking wait can be cut short by a stop request and by a deadline
// on an injectable clock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace orbalt::base {

// A bounded queue between tasks. Close wakes every waiter; receivers still get what was queued
// before the close, then nothing.
template <class T>
class Chan {
 public:
  using TimePoint = Clock::TimePoint;
  static constexpr TimePoint kForever = TimePoint::max();

  explicit Chan(std::size_t capacity, Clock& clock = SystemClock())
      : capacity_(capacity == 0 ? 1 : capacity), clock_(clock) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues `v` when there is room; false (and `v` dropped) when full or closed.
  bool TrySend(T v) {
    {
      std::lock_guard g(mu_);
      if (closed_ || q_.size() >= capacity_) return false;
      q_.push_back(std::move(v));
      cv_.notify_all();
    }
    return true;
  }

  // Waits for room until `deadline`; false on time-out, close or stop.
  bool Send(T v, TimePoint deadline = kForever, std::stop_token stop = {}) {
    {
      std::unique_lock lock(mu_);
      if (!Wait(lock, deadline, stop, [&] { return closed_ || q_.size() < capacity_; }) ||
          closed_) {
        return false;
      }
      q_.push_back(std::move(v));
      cv_.notify_all();
    }
    return true;
  }

  std::optional<T> TryRecv() {
    std::optional<T> v;
    {
      std::lock_guard g(mu_);
      if (q_.empty()) return std::nullopt;
      v.emplace(std::move(q_.front()));
      q_.pop_front();
      cv_.notify_all();
    }
    return v;
  }

  // Waits for a value until `deadline`; nothing on time-out, stop, or when closed and drained.
  std::optional<T> Recv(TimePoint deadline = kForever, std::stop_token stop = {}) {
    std::optional<T> v;
    {
      std::unique_lock lock(mu_);
      if (!Wait(lock, deadline, stop, [&] { return closed_ || !q_.empty(); }) || q_.empty()) {
        return std::nullopt;
      }
      v.emplace(std::move(q_.front()));
      q_.pop_front();
      cv_.notify_all();
    }
    return v;
  }

  void Close() {
    {
      std::lock_guard g(mu_);
      closed_ = true;
      cv_.notify_all();
    }
  }

  bool Closed() const {
    std::lock_guard g(mu_);
    return closed_;
  }
  // Closed and nothing left to receive.
  bool Drained() const {
    std::lock_guard g(mu_);
    return closed_ && q_.empty();
  }
  std::size_t Size() const {
    std::lock_guard g(mu_);
    return q_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, TimePoint deadline, std::stop_token stop,
            Pred pred) {
    if (pred()) return true;
    if (deadline == kForever) return cv_.wait(lock, stop, pred);
    return clock_.WaitUntil(lock, cv_, deadline, stop, pred);
  }

  const std::size_t capacity_;
  Clock& clock_;
  mutable std::mutex mu_;
  // Notified with mu_ held: a waiter may destroy the channel as soon as its call returns, which
  // it cannot do before the notifying side has let go of mu_.
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

// A one-shot event: once fired it stays fired and every wait returns at once.
class Signal {
 public:
  using TimePoint = Clock::TimePoint;

  explicit Signal(Clock& clock = SystemClock()) : clock_(clock) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Fire();
  bool Fired() const;
  // True when fired; false on time-out or stop.
  bool Wait(TimePoint deadline = TimePoint::max(), std::stop_token stop = {});
  bool WaitFor(Clock::Duration d, std::stop_token stop = {}) {
    return Wait(clock_.Now() + d, stop);
  }

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
};

// Owns the threads of one object: starts them with a shared stop token and joins them all in
// Close. Finished threads are joined as new ones start, so what is kept stays bounded by the
// number running. Close may be called from any thread except the owned ones.
class Tasks {
 public:
  // Out of line: g++ 12 warns falsely about stop_source's constructor when it is inlined.
  Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { Close(); }

  // Starts `fn` on a thread of its own; false once closing has begun.
  bool Go(std::function<void(std::stop_token)> fn);

  std::stop_token Token() const { return stop_.get_token(); }
  // Asks every thread to stop without waiting for them.
  void RequestStop() { stop_.request_stop(); }
  // Stops new starts, asks every thread to stop and waits for all of them. Idempotent.
  void Close();
  std::size_t Running() const;

 private:
  struct Entry {
    std::thread thread;
    bool running = true;  // in entries_; under mu_
  };

  std::stop_source stop_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;   // threads running their function
  std::list<Entry> finished_;  // threads past it, to be joined
  std::size_t running_ = 0;
  bool closing_ = false;
};

// Puts the calling thread, one that carries live audio, above every ordinary thread where the
// system allows it: real-time scheduling at a low priority `level` (1 to 10; the higher runs
// first), which threads it starts do not inherit. Other work of the exchange (calls being set
// up, probes, the panel, a backup) then never keeps the audio waiting for a processor. False,
// and the thread as it was, where the system does not allow it or the process has not asked
// for it.
bool RaiseToRealTime(int level);
// The processors the calling thread may run on, in order; empty where the system does not say.
std::vector<int> AllowedProcessors();
// Whether RaiseToRealTime raises at all: the exchange asks for it when it starts; test programs
// and tools keep their media threads ordinary.
void AllowRealTime(bool on);

}  // namespace orbalt::base

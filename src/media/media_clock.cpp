#include "media/media_clock.h"

#include <algorithm>

#include "base/sync.h"

namespace orbalt::media {

namespace {

// A round fetches the entry this many places on, and what the work two places on touches
// (its entry is in the cache by then), while the current work runs.
constexpr std::size_t kEntryAhead = 4;
constexpr std::size_t kTouchAhead = 2;
constexpr int kTouchLines = 3;
constexpr std::size_t kLine = 64;

}  // namespace

MediaClock::MediaClock(base::Clock& clock) : clock_(clock) {
  for (auto& s : slots_) s = std::make_shared<const List>();
}

std::shared_ptr<MediaClock> MediaClock::New(base::Clock& clock) {
  std::shared_ptr<MediaClock> c(new MediaClock(clock));
  c->thread_ = std::jthread([p = c.get()](std::stop_token st) { p->run(st); });
  return c;
}

std::shared_ptr<MediaClock> MediaClock::Manual(base::Clock& clock) {
  return std::shared_ptr<MediaClock>(new MediaClock(clock));
}

std::shared_ptr<MediaClock> MediaClock::Shared() {
  static const std::shared_ptr<MediaClock> clock = New();
  return clock;
}

MediaClock::~MediaClock() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // The last reference can go away inside work on the clock thread only at process exit; the
  // thread then ends by itself at its next deadline.
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

std::uint64_t MediaClock::Add(Work w, WorkOptions o) {
  std::uint64_t id;
  {
    std::lock_guard g(mu_);
    const auto slot = std::ranges::min_element(
        slots_, [](const auto& a, const auto& b) { return a->size() < b->size(); });
    auto list = std::make_shared<List>(**slot);
    id = next_++;
    list->push_back(std::make_shared<Entry>(id, std::move(w), o.touches));
    list->back()->paused.store(o.paused);
    *slot = std::move(list);
    ++total_;
  }
  changed_.notify_all();
  return id;
}

void MediaClock::Remove(std::uint64_t id) {
  std::unique_lock lock(mu_);
  for (auto& slot : slots_) {
    const auto it = std::ranges::find_if(*slot, [&](const auto& e) { return e->id == id; });
    if (it == slot->end()) continue;
    (*it)->removed.store(true);  // before current_ is read: see current_
    auto list = std::make_shared<List>(*slot);
    list->erase(list->begin() + (it - slot->begin()));
    slot = std::move(list);
    --total_;
    break;
  }
  if (current_.load() != id || roundThread_.load() == std::this_thread::get_id()) return;
  waiting_.fetch_add(1);
  changed_.wait(lock, [&] { return current_.load() != id; });
  waiting_.fetch_sub(1);
}

void MediaClock::Pause(std::uint64_t id, bool paused) {
  std::lock_guard g(mu_);
  for (const auto& slot : slots_) {
    const auto it = std::ranges::find_if(*slot, [&](const auto& e) { return e->id == id; });
    if (it == slot->end()) continue;
    (*it)->paused.store(paused);
    return;
  }
}

bool MediaClock::OnClock() const { return roundThread_.load() == std::this_thread::get_id(); }

void MediaClock::Tick() {
  const auto now = clock_.Now();
  for (int s = 0; s < kSlots; ++s) round(s, now, false);
}

MediaClock::Lateness MediaClock::Late() const {
  Lateness l;
  for (int i = 0; i < Lateness::kSteps; ++i) l.counts[i] = late_[i].load(std::memory_order_relaxed);
  l.worst = std::chrono::microseconds(worst_.load(std::memory_order_relaxed));
  return l;
}

void MediaClock::SetRoundHooks(RoundHook before, RoundHook after) {
  before_.store(before, std::memory_order_relaxed);
  after_.store(after, std::memory_order_relaxed);
}

void MediaClock::round(int slot, TimePoint due, bool count) {
  const RoundHook before = before_.load(std::memory_order_relaxed), after = after_.load(std::memory_order_relaxed);
  if (before != nullptr) before();
  std::shared_ptr<const List> list;
  {
    std::lock_guard g(mu_);
    list = slots_[slot];
  }
  roundThread_.store(std::this_thread::get_id());
  const std::size_t n = list->size();
  for (std::size_t i = 0; i < n; ++i) {
    // The entries and what their work touches lie apart on the heap: fetched ahead while this
    // work runs, so the round does not wait on memory at every entry.
    if (i + kEntryAhead < n) {
      const auto* ahead = reinterpret_cast<const char*>((*list)[i + kEntryAhead].get());
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + sizeof(Entry) - 1);
    }
    if (i + kTouchAhead < n) {
      if (const auto* t = static_cast<const char*>((*list)[i + kTouchAhead]->touches)) {
        for (int l = 0; l < kTouchLines; ++l) __builtin_prefetch(t + l * kLine);
      }
    }
    const auto& e = (*list)[i];
    current_.store(e->id);
    // Removed meanwhile, maybe by work earlier in this round: it does not start again.
    if (!e->removed.load() && !e->paused.load(std::memory_order_relaxed)) {
      if (count) {
        const auto late = std::chrono::duration_cast<std::chrono::microseconds>(clock_.Now() - due).count();
        const auto step = std::clamp<std::int64_t>(late / Lateness::kStep.count(), 0, Lateness::kSteps - 1);
        // One writer: a plain load and store, no locked instruction.
        late_[step].store(late_[step].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (late > worst_.load(std::memory_order_relaxed)) worst_.store(late, std::memory_order_relaxed);
      }
      e->work(due);
    }
    current_.store(0);
    if (waiting_.load() > 0) {
      // Taking the lock orders the wake-up after the waiter's check of current_.
      { std::lock_guard g(mu_); }
      changed_.notify_all();
    }
  }
  roundThread_.store({});
  if (after != nullptr) after();
}

void MediaClock::run(std::stop_token st) {
  // Above the process's other threads where the system allows, and above the I/O loops: a
  // round is short, and a send on time matters more than a receive gathered a little later.
  base::RaiseToRealTime(2);
  // Deadline of `slot` in the current period; slot s is due kSlotTick after slot s - 1.
  auto due = clock_.Now() + kTick;
  int slot = 0;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (total_ == 0) {
        // Nothing to do: sleep without waking every millisecond until work arrives.
        if (!changed_.wait(lock, st, [&] { return total_ > 0; })) return;
        due = clock_.Now() + kTick;
        slot = 0;
      }
      // Empty slots cost nothing: go straight to the next one that has work.
      while (slots_[slot]->empty()) {
        slot = (slot + 1) % kSlots;
        due += kSlotTick;
      }
    }
    if (!clock_.SleepUntil(due, st)) return;
    const auto now = clock_.Now();
    // A whole period behind: the missed ticks are dropped, the work runs once.
    if (now - due >= kTick) due += ((now - due) / kTick) * kTick;
    round(slot, due, true);
    slot = (slot + 1) % kSlots;
    due += kSlotTick;
  }
}

}  // namespace orbalt::media

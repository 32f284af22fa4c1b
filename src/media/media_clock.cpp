#include "media/media_clock.h"


namespace orbalt::media {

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
  // thread then ends by itself at its next tick.
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

std::uint64_t MediaClock::Add(Work w) {
  std::lock_guard g(mu_);
  auto list = std::make_shared<List>(*list_);
  const std::uint64_t id = next_++;
  list->push_back(std::make_shared<Entry>(Entry{id, std::move(w)}));
  list_ = std::move(list);
  return id;
}

void MediaClock::Remove(std::uint64_t id) {
  std::unique_lock lock(mu_);
  auto list = std::make_shared<List>(*list_);
  std::erase_if(*list, [&](const std::shared_ptr<Entry>& e) {
    if (e->id != id) return false;
    e->removed = true;
    return true;
  });
  list_ = std::move(list);
  if (current_ != id || roundThread_ == std::this_thread::get_id()) return;
  ++waiting_;
  idle_.wait(lock, [&] { return current_ != id; });
  --waiting_;
}

bool MediaClock::OnClock() const {
  std::lock_guard g(mu_);
  return roundThread_ == std::this_thread::get_id();
}

void MediaClock::Tick() { round(clock_.Now()); }

void MediaClock::round(TimePoint due) {
  std::shared_ptr<const List> list;
  {
    std::lock_guard g(mu_);
    list = list_;
    roundThread_ = std::this_thread::get_id();
  }
  // Ends the work that ran last and marks `next` as running unless it was removed meanwhile.
  auto advance = [&](const Entry* next) {
    bool notify, run = false;
    {
      std::lock_guard g(mu_);
      current_ = 0;
      notify = waiting_ > 0;
      if (next == nullptr) {
        roundThread_ = {};
      } else if (!next->removed) {
        current_ = next->id;
        run = true;
      }
    }
    if (notify) idle_.notify_all();
    return run;
  };
  for (const auto& e : *list) {
    if (advance(e.get())) e->work(due);
  }
  advance(nullptr);
}

void MediaClock::run(std::stop_token st) {
  auto next = clock_.Now() + kTick;
  while (clock_.SleepUntil(next, st)) {
    round(next);
    next += kTick;
    const auto now = clock_.Now();
    if (next <= now) next += ((now - next) / kTick + 1) * kTick;
  }
}

}  // namespace orbalt::media

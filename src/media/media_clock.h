// The media clock: one thread that runs every registered piece of 20 ms work (RTP senders, hold
// music, conference mixers, recorder mixes) on absolute deadlines of the steady clock. Work runs
// on the clock thread, so it never blocks, sleeps, touches the disk or waits for a lock that is
// held across I/O: one late piece of work makes every other stream late.
//
// The 20 ms period is cut into 20 slots of 1 ms, and each piece of work is placed in the least
// busy slot: a thousand calls then send a few dozen packets every millisecond instead of two
// thousand in one burst, and no send waits behind a whole period's worth of others. Each piece
// of work still runs once every 20 ms, on its own grid.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace orbalt::media {

// How a piece of work goes on a media clock.
struct WorkOptions {
  // It keeps its place but is skipped until MediaClock::Pause(id, false).
  bool paused = false;
  // What the work reads first (its object): the first few cache lines there are fetched while
  // the work a few places before it runs, so a round of a thousand pieces of work does not
  // wait on memory at each. Null for nothing.
  const void* touches = nullptr;
};

class MediaClock {
 public:
  using TimePoint = base::Clock::TimePoint;
  // Called once a tick with the deadline the tick was due at.
  using Work = std::function<void(TimePoint due)>;
  static constexpr std::chrono::milliseconds kTick{20};
  static constexpr int kSlots = 20;
  static constexpr std::chrono::milliseconds kSlotTick{kTick / kSlots};

  // A clock whose thread ticks on `clock`; the first slot is due one tick from the start.
  static std::shared_ptr<MediaClock> New(base::Clock& clock = base::SystemClock());
  // A clock without a thread: every Tick call runs one round in the caller.
  static std::shared_ptr<MediaClock> Manual(base::Clock& clock = base::SystemClock());
  // The process's one media clock, started on first use.
  static std::shared_ptr<MediaClock> Shared();

  MediaClock(const MediaClock&) = delete;
  MediaClock& operator=(const MediaClock&) = delete;
  ~MediaClock();

  // Runs `w` every 20 ms from its slot's next deadline on. A slot runs its work in the order it
  // was added. A slot that falls a whole period behind skips the missed ticks: its work runs
  // once, due at the latest deadline that has passed, and never twice in a burst.
  std::uint64_t Add(Work w, WorkOptions o = {});
  // Skips the work from the next time its turn comes (a tick already running finishes), or
  // runs it again. A paused work keeps its place in its slot, so work that must run before
  // other work still does, and costs a round next to nothing.
  void Pause(std::uint64_t id, bool paused);
  // Stops the work. When it is running on the clock thread, waits for it to return, so it is
  // neither running nor started again once Remove returns; from inside work on the clock thread
  // it does not wait.
  void Remove(std::uint64_t id);
  // One round of every piece of work now, slot by slot, due at the clock's current time
  // (manual clocks).
  void Tick();
  // Whether the caller is running a round (the clock thread, or Tick of a manual clock).
  bool OnClock() const;

  base::Clock& Clock() const { return clock_; }

  // Run on the thread of every round, `before` ahead of its first work and `after` behind its
  // last: a batch that gathers what the round's work hands it (its RTP sends) and passes it on
  // in one go. Either may be null.
  using RoundHook = void (*)();
  void SetRoundHooks(RoundHook before, RoundHook after);

  // How late work started behind its deadline on the clock thread (manual rounds are not
  // counted): a histogram of 100 µs steps, the last step taking everything from 50 ms on, and
  // the worst case. For the load benchmark; counting costs a reading of the steady clock.
  struct Lateness {
    static constexpr std::chrono::microseconds kStep{100};
    static constexpr int kSteps = 501;
    std::array<std::uint64_t, kSteps> counts{};
    std::chrono::microseconds worst{0};
  };
  Lateness Late() const;

 private:
  struct Entry {
    std::uint64_t id;
    Work work;
    const void* touches;
    std::atomic<bool> removed{false};
    std::atomic<bool> paused{false};
  };
  // Copied on change, so a round walks its own snapshot without holding mu_.
  using List = std::vector<std::shared_ptr<Entry>>;

  explicit MediaClock(base::Clock& clock);
  void run(std::stop_token st);
  void round(int slot, TimePoint due, bool count);

  base::Clock& clock_;
  mutable std::mutex mu_;  // guards the three fields below; never held while work runs
  std::array<std::shared_ptr<const List>, kSlots> slots_;
  std::size_t total_ = 0;
  std::uint64_t next_ = 1;
  std::condition_variable_any changed_;  // work added (wakes an idle clock), or work finished
  // The id of the work running now, 0 for none. A round sets it before it reads the work's
  // removed flag, and Remove sets the flag before it reads this: either the round sees the flag
  // and skips the work, or Remove sees the work running and waits for it.
  std::atomic<std::uint64_t> current_{0};
  std::atomic<int> waiting_{0};  // Remove calls waiting for current_ to change
  std::atomic<std::thread::id> roundThread_;  // the thread running a round, none between rounds
  // Written by the clock thread alone, read by anyone.
  std::array<std::atomic<std::uint64_t>, Lateness::kSteps> late_{};
  std::atomic<std::int64_t> worst_{0};  // microseconds
  std::atomic<RoundHook> before_{nullptr}, after_{nullptr};
  std::jthread thread_;
};

}  // namespace orbalt::media

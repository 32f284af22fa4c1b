#include "media/media_clock.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <latch>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace orbalt::media {
namespace {

using namespace std::chrono_literals;
using TimePoint = MediaClock::TimePoint;

TEST(MediaClock, ManualRoundsRunWorkInOrderUntilRemoved) {
  auto c = MediaClock::Manual();
  std::string order;
  const auto a = c->Add([&](TimePoint) { order += 'a'; });
  c->Add([&](TimePoint) { order += 'b'; });
  c->Tick();
  c->Tick();
  c->Remove(a);
  c->Tick();
  EXPECT_EQ(order, "ababb");
}

TEST(MediaClock, PausedWorkIsSkippedAndKeepsItsPlace) {
  auto c = MediaClock::Manual();
  std::string order;
  const auto a = c->Add([&](TimePoint) { order += 'a'; }, {.paused = true});
  c->Add([&](TimePoint) { order += 'b'; });
  c->Tick();
  c->Pause(a, false);
  c->Tick();
  c->Pause(a, true);
  c->Tick();
  c->Pause(a, false);
  c->Remove(a);
  c->Pause(a, false);  // gone: nothing to resume
  c->Tick();
  // Resumed, it runs before b again, as it was added.
  EXPECT_EQ(order, "babbb");
}

// What the hooks saw, on the thread of the round.
thread_local std::string hookLog;
void hookBefore() { hookLog += '['; }
void hookAfter() { hookLog += ']'; }

TEST(MediaClock, HooksRunAroundEveryRoundOnItsThread) {
  auto c = MediaClock::Manual();
  c->SetRoundHooks(&hookBefore, &hookAfter);
  hookLog.clear();
  c->Add([&](TimePoint) { hookLog += 'a'; });
  c->Add([&](TimePoint) { hookLog += 'b'; });
  c->Tick();
  // Twenty rounds, one a slot; the two pieces of work sit in slots of their own.
  std::string want = "[a][b]";
  for (int i = 2; i < MediaClock::kSlots; ++i) want += "[]";
  EXPECT_EQ(hookLog, want);

  auto t = MediaClock::New();
  t->SetRoundHooks(&hookBefore, &hookAfter);
  std::string seen;
  base::Signal done;
  t->Add([&](TimePoint) {
    if (done.Fired()) return;
    seen = hookLog;  // on the clock's thread, inside its round
    done.Fire();
  });
  ASSERT_TRUE(done.WaitFor(10s));
  t.reset();
  EXPECT_EQ(seen.back(), '[');
}

TEST(MediaClock, WorkMayRemoveItselfAndOthers) {
  auto c = MediaClock::Manual();
  std::string order;
  std::uint64_t b = 0, self = 0;
  self = c->Add([&](TimePoint) {
    order += 'a';
    EXPECT_TRUE(c->OnClock());
    c->Remove(self);
    c->Remove(b);  // later in this round: it does not run any more
  });
  b = c->Add([&](TimePoint) { order += 'b'; });
  c->Add([&](TimePoint) { order += 'c'; });
  c->Tick();
  c->Tick();
  EXPECT_EQ(order, "acc");
  EXPECT_FALSE(c->OnClock());
}

// Waits until the clock thread is asleep on the fake clock again.
void settle(base::FakeClock& fake) { fake.AwaitWaiters(1); }

TEST(MediaClock, TicksOnAbsoluteDeadlinesAndSkipsMissedOnes) {
  base::FakeClock fake;
  const TimePoint start = fake.Now();
  base::Chan<TimePoint> dues(100);
  auto c = MediaClock::New(fake);
  c->Add([&](TimePoint due) { dues.TrySend(due); });
  auto next = [&] { return dues.Recv(std::chrono::steady_clock::now() + 5s); };

  const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> steps[] = {
      {20ms, 20ms},
      // A late wake-up keeps the grid: the next tick is still due 20 ms after the last deadline.
      {25ms, 40ms},
      {15ms, 60ms},
      // 110 ms late: the missed ticks are dropped and the work runs once, due at the latest
      // deadline that has passed; the next tick is back on the grid.
      {130ms, 180ms},
      {10ms, 200ms},
  };
  for (auto [advance, due] : steps) {
    settle(fake);
    fake.Advance(advance);
    EXPECT_EQ(next(), start + due);
    settle(fake);
    EXPECT_EQ(dues.Size(), 0u) << "one round per wake-up";
  }
}

TEST(MediaClock, SpreadsWorkOverThePeriod) {
  base::FakeClock fake;
  const TimePoint start = fake.Now();
  base::Chan<std::pair<int, TimePoint>> runs(1000);
  auto c = MediaClock::New(fake);
  for (int i = 0; i < 2 * MediaClock::kSlots; ++i) {
    c->Add([&, i](TimePoint due) { runs.TrySend({i, due}); });
  }
  auto next = [&] { return runs.Recv(std::chrono::steady_clock::now() + 5s); };
  // Work i sits in slot i % 20: each millisecond of the period runs two of them, each due at its
  // own slot's deadline, and a second period repeats the pattern.
  fake.AwaitWaiters(1);
  fake.Advance(MediaClock::kTick);
  for (int period = 0; period < 2; ++period) {
    for (int slot = 0; slot < MediaClock::kSlots; ++slot) {
      if (period + slot > 0) {
        fake.AwaitWaiters(1);
        fake.Advance(MediaClock::kSlotTick);
      }
      const auto due = start + MediaClock::kTick * (period + 1) + MediaClock::kSlotTick * slot;
      const auto a = next(), b = next();
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->first, slot);
      EXPECT_EQ(b->first, slot + MediaClock::kSlots);
      EXPECT_EQ(a->second, due);
      EXPECT_EQ(b->second, due);
      fake.AwaitWaiters(1);
      EXPECT_EQ(runs.Size(), 0u);
    }
  }
}

TEST(MediaClock, RemoveWaitsForRunningWork) {
  base::FakeClock fake;
  auto c = MediaClock::New(fake);
  std::latch entered(1);
  std::atomic<bool> release{false}, finished{false};
  const auto id = c->Add([&](TimePoint) {
    entered.count_down();
    while (!release) std::this_thread::yield();
    finished = true;
  });
  settle(fake);
  fake.Advance(20ms);
  entered.wait();
  std::thread remover([&] {
    c->Remove(id);
    EXPECT_TRUE(finished) << "Remove returned while the work was still running";
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(finished);
  release = true;
  remover.join();
}

// Removing work that is not running while the round runs other work returns at once, and the
// removed work does not start later in that round, nor in any after it.
TEST(MediaClock, RemoveDuringARoundFromAnotherThread) {
  auto c = MediaClock::Manual();
  std::latch entered(1);
  std::atomic<bool> release{false};
  std::atomic<int> aRuns{0}, bRuns{0};
  c->Add([&](TimePoint) {
    if (++aRuns > 1) return;
    entered.count_down();
    while (!release) std::this_thread::yield();
  });
  const auto b = c->Add([&](TimePoint) { ++bRuns; });
  std::jthread round([&] { c->Tick(); });
  entered.wait();
  EXPECT_FALSE(c->OnClock()) << "only the thread running the round is on the clock";
  base::Signal removed;
  std::jthread remover([&] {
    c->Remove(b);
    removed.Fire();
  });
  EXPECT_TRUE(removed.WaitFor(5s)) << "Remove waited for other work";
  release = true;
  round.join();
  c->Tick();
  EXPECT_EQ(aRuns, 2);
  EXPECT_EQ(bRuns, 0);
}

// On the real clock: the ticks come, in order, 20 ms apart on the grid, and none before its
// deadline. How many come in a stretch of real time is the benchmark's measure, not a test's.
TEST(MediaClock, RunsInRealTime) {
  base::Chan<std::pair<TimePoint, TimePoint>> ticks(1000);  // due, run; outlives the clock
  auto c = MediaClock::New();
  c->Add([&](TimePoint due) { ticks.TrySend({due, std::chrono::steady_clock::now()}); });
  std::vector<std::pair<TimePoint, TimePoint>> got;
  while (got.size() < 5) {
    auto t = ticks.Recv(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(t) << "no tick within 10 s after " << got.size();
    got.push_back(*t);
  }
  c.reset();  // stops and joins the thread
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_GE(got[i].second, got[i].first) << "tick " << i << " ran before its deadline";
    if (i == 0) continue;
    const auto gap = got[i].first - got[i - 1].first;
    EXPECT_GT(gap, 0ns) << i;
    EXPECT_EQ(gap % MediaClock::kTick, 0ns) << "tick " << i << " is off the 20 ms grid";
  }
}

// The exchange asks for real-time media threads: where the system allows it, the clock's work
// runs at that priority.
TEST(MediaClock, WorkRunsAtRealTimePriorityWhereAllowed) {
  base::AllowRealTime(true);
  bool allowed = false;
  std::thread([&] { allowed = base::RaiseToRealTime(1); }).join();
  base::Chan<int> policies(1000);  // outlives the clock
  auto c = MediaClock::New();
  c->Add([&](TimePoint) { policies.TrySend(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK); });
  const auto policy = policies.Recv(std::chrono::steady_clock::now() + 10s);
  base::AllowRealTime(false);
  c.reset();
  ASSERT_TRUE(policy) << "no tick within 10 s";
  EXPECT_EQ(*policy, allowed ? SCHED_FIFO : SCHED_OTHER);
}

}  // namespace
}  // namespace orbalt::media

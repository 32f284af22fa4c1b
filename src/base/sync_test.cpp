#include "base/sync.h"
#include "base/testutil/process.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orbalt::base {
namespace {

using namespace std::chrono_literals;

TEST(Chan, TrySendDropsWhenFullAndKeepsOrder) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Chan, CloseDeliversWhatWasQueuedThenNothing) {
  Chan<std::string> ch(4);
  ch.TrySend("a");
  ch.Close();
  EXPECT_FALSE(ch.TrySend("b"));
  EXPECT_FALSE(ch.Send("c"));
  EXPECT_FALSE(ch.Drained());
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_TRUE(ch.Drained());
}

TEST(Chan, CloseWakesABlockedReceiver) {
  Chan<int> ch(1);
  std::jthread t([&] { ch.Close(); });
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, SendBlocksUntilThereIsRoom) {
  Chan<int> ch(1);
  ch.TrySend(1);
  std::jthread t([&] { EXPECT_TRUE(ch.Send(2)); });
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
}

TEST(Chan, DeadlinesFollowTheInjectedClock) {
  FakeClock clock;
  Chan<int> ch(1, clock);
  std::optional<int> got = 42;
  std::jthread t([&] { got = ch.Recv(clock.Now() + 5s); });
  clock.AwaitWaiters(1);
  clock.Advance(4s);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(got, std::nullopt);

  ch.TrySend(1);
  bool sent = true;
  std::jthread s([&] { sent = ch.Send(2, clock.Now() + 1s); });
  clock.AwaitWaiters(1);
  clock.Advance(1s);
  s.join();
  EXPECT_FALSE(sent);
}

TEST(Chan, StopRequestEndsAWait) {
  Chan<int> ch(1);
  std::stop_source stop;
  std::jthread t([&] { stop.request_stop(); });
  EXPECT_EQ(ch.Recv(Chan<int>::kForever, stop.get_token()), std::nullopt);
}

TEST(Signal, FiresOnceForEveryWaiter) {
  Signal sig;
  std::atomic<int> woke = 0;
  {
    std::jthread a([&] { woke += sig.Wait(); });
    std::jthread b([&] { woke += sig.Wait(); });
    sig.Fire();
  }
  EXPECT_EQ(woke, 2);
  EXPECT_TRUE(sig.Fired());
  EXPECT_TRUE(sig.WaitFor(0s));
}

TEST(Signal, TimesOutOnTheInjectedClock) {
  FakeClock clock;
  Signal sig(clock);
  bool fired = true;
  std::jthread t([&] { fired = sig.WaitFor(20s); });
  clock.AwaitWaiters(1);
  clock.Advance(20s);
  t.join();
  EXPECT_FALSE(fired);
}

TEST(Tasks, CloseStopsAndJoinsEveryTask) {
  std::atomic<int> stopped = 0;
  Tasks tasks;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tasks.Go([&](std::stop_token st) {
      Signal never;
      never.Wait(Signal::TimePoint::max(), st);
      ++stopped;
    }));
  }
  tasks.Close();
  EXPECT_EQ(stopped, 3);
  EXPECT_EQ(tasks.Running(), 0u);
  EXPECT_FALSE(tasks.Go([](std::stop_token) {}));
  tasks.Close();  // idempotent
}

// Where the system allows real-time scheduling the thread gets it and a thread it starts does
// not; where it does not, the thread stays as it was.
TEST(RealTime, OnlyTheCallingThreadIsRaised) {
  bool raised = false, refused = true;
  int policy = -1, priority = -1, child = -1;
  std::thread([&] {
    // Not asked for by the process: nothing changes.
    refused = !RaiseToRealTime(3) && sched_getscheduler(0) == SCHED_OTHER;
    AllowRealTime(true);
    raised = RaiseToRealTime(3);
    AllowRealTime(false);
    policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    sched_param p{};
    sched_getparam(0, &p);
    priority = p.sched_priority;
    std::thread([&] { child = sched_getscheduler(0); }).join();
  }).join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(policy, raised ? SCHED_FIFO : SCHED_OTHER);
  EXPECT_EQ(priority, raised ? 3 : 0);
  EXPECT_EQ(child, SCHED_OTHER);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

TEST(Processors, TheListFollowsTheCallersProcessorSet) {
  const auto all = AllowedProcessors();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_NE(std::find(all.begin(), all.end(), sched_getcpu()), all.end());
  // A thread kept to one processor (as taskset or a container's CPU set keeps a process) sees
  // that one alone; the others keep theirs.
  std::vector<int> narrowed;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(all.back(), &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) narrowed = AllowedProcessors();
  }).join();
  EXPECT_EQ(narrowed, std::vector<int>{all.back()});
  EXPECT_EQ(AllowedProcessors(), all);
}

TEST(Tasks, ARunningTaskCountsUntilItsFunctionEnds) {
  Tasks tasks;
  Signal release, started;
  ASSERT_TRUE(tasks.Go([&](std::stop_token) {
    started.Fire();
    release.Wait();
  }));
  ASSERT_TRUE(started.Wait());
  EXPECT_EQ(tasks.Running(), 1u);
  release.Fire();
  while (tasks.Running() != 0) std::this_thread::yield();
  EXPECT_TRUE(tasks.Go([](std::stop_token) {}));
}

TEST(Tasks, ManyShortTasksAreReclaimed) {
  Tasks tasks;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 500; ++i) tasks.Go([&](std::stop_token) { ++ran; });
  tasks.Close();
  EXPECT_EQ(ran, 500);
}

TEST(FakeClock, SleepWakesWhenTimeReachesTheDeadline) {
  FakeClock clock;
  std::atomic<bool> woke = false;
  std::jthread t([&] {
    clock.SleepFor(100ms);
    woke = true;
  });
  clock.AwaitWaiters(1);
  clock.Advance(99ms);
  EXPECT_FALSE(woke);
  clock.Advance(1ms);
  t.join();
  EXPECT_TRUE(woke);
}

// The code under test is slow after each wake-up (as on a loaded machine); a test that moves the
// clock sees its effect once the clock has settled, however slow it is.
TEST(FakeClock, SettlesOnceEveryWokenTaskWaitsAgainOrHasEnded) {
  FakeClock clock;
  std::atomic<int> rounds = 0;
  std::atomic<bool> ended = false;
  std::jthread again([&](std::stop_token st) {
    while (clock.SleepFor(10ms, st)) {
      std::this_thread::sleep_for(20ms);  // slow work
      ++rounds;
    }
  });
  std::jthread once([&] {
    clock.SleepFor(30ms);
    std::this_thread::sleep_for(20ms);
    ended = true;
  });
  clock.AwaitWaiters(2);
  EXPECT_TRUE(clock.AwaitSettled());
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(10ms);
    ASSERT_TRUE(clock.AwaitSettled());
    EXPECT_EQ(rounds, i);
    EXPECT_EQ(ended, i == 3);
    EXPECT_EQ(clock.Waiters(), i == 3 ? 1 : 2);
  }
  again.request_stop();
}

TEST(FakeClock, AWokenTaskWaitingOnSomethingElseNeverSettles) {
  FakeClock clock;
  std::jthread t([&](std::stop_token st) {
    clock.SleepFor(10ms);
    Signal never;  // on the real clock
    never.Wait(Signal::TimePoint::max(), st);
  });
  clock.AwaitWaiters(1);
  clock.Advance(10ms);
  EXPECT_FALSE(clock.AwaitSettled(100ms));
}

TEST(FakeClock, ATaskMarkedBusyIsAwaitedUntilItWaitsOnTheClock) {
  FakeClock clock;
  Signal marked;
  std::atomic<bool> ready = false;
  std::jthread t([&](std::stop_token st) {
    clock.MarkBusy();
    marked.Fire();
    std::this_thread::sleep_for(20ms);  // slow start
    ready = true;
    clock.SleepFor(1s, st);
  });
  ASSERT_TRUE(marked.Wait());
  ASSERT_TRUE(clock.AwaitSettled());
  EXPECT_TRUE(ready);
  EXPECT_EQ(clock.Waiters(), 1);
}

// A test that drives one task beside others, which begin and end waits of their own (an
// application's loops), knows the task waits by the task's own wait, never by a count of all.
TEST(FakeClock, AWaitIsFoundByItsTaskOrItsDeadlineWhateverOtherTasksDo) {
  FakeClock clock;
  Signal go;  // on the real clock
  std::jthread task([&](std::stop_token st) {
    go.Wait(Signal::TimePoint::max(), st);
    clock.SleepFor(5s, st);
  });
  std::jthread brief([&] { clock.SleepFor(10ms); });
  clock.AwaitWaiters(1);
  clock.Advance(10ms);
  brief.join();  // one wait has ended, and another begins, before the driven task waits
  std::jthread other([&](std::stop_token st) { clock.SleepFor(5s, st); });
  clock.AwaitWaiters(1);
  const auto otherUntil = clock.Now() + 5s;
  ASSERT_TRUE(clock.AwaitWaitsUntil(otherUntil));
  EXPECT_FALSE(clock.AwaitWaitOf(task.get_id(), 50ms));
  EXPECT_FALSE(clock.AwaitWaitsUntil(otherUntil, 2, 50ms));
  EXPECT_FALSE(clock.AwaitWaitsUntil(otherUntil + 1ms, 1, 50ms));

  go.Fire();
  EXPECT_TRUE(clock.AwaitWaitOf(task.get_id()));
  EXPECT_TRUE(clock.AwaitWaitsUntil(otherUntil, 2));
}

// A wait whose condition has come true has not settled until it has gone on.
TEST(FakeClock, AWaitAboutToReturnIsNotSettled) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  bool go = false;
  const auto tester = std::this_thread::get_id();
  std::atomic<bool> checked = false;  // by the waiter itself, which then blocks
  std::jthread t([&] {
    std::unique_lock lock(mu);
    clock.WaitUntil(lock, cv, clock.Now() + 1h, {}, [&] {
      if (std::this_thread::get_id() != tester) checked = true;
      return go;
    });
  });
  ASSERT_TRUE(testutil::Eventually([&] { return checked.load(); }));
  EXPECT_TRUE(clock.AwaitSettled());
  {
    std::lock_guard g(mu);  // taken once the waiter blocks and lets go of it
    go = true;              // not notified: the waiter cannot see it, but the clock does
  }
  EXPECT_FALSE(clock.AwaitSettled(50ms));
  cv.notify_all();
  t.join();
  EXPECT_TRUE(clock.AwaitSettled());
}

}  // namespace
}  // namespace orbalt::base

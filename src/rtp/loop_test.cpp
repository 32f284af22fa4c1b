#include "rtp/loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace orbalt::rtp {
namespace {

using namespace std::chrono_literals;

// A descriptor that stays readable until drained, and what happens when the loop calls for it.
struct Ready : IOLoop::Handler {
  base::Fd fd{::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::function<void()> fn;
  std::atomic<int> calls{0};

  void OnReadable() override {
    ++calls;
    if (fn) fn();
  }
  void Drain() {
    std::uint64_t v;
    (void)::read(fd.Get(), &v, sizeof v);
  }
};

std::shared_ptr<IOLoop> newLoop() {
  auto l = IOLoop::New();
  EXPECT_TRUE(l);
  return *l;
}

TEST(IOLoop, RemoveWaitsForTheRunningHandlerAndNoCallStartsAfterIt) {
  auto loop = newLoop();
  auto h = std::make_shared<Ready>();
  std::latch entered(1);
  std::atomic<bool> release{false}, finished{false};
  h->fn = [&] {
    if (h->calls > 1) return;
    entered.count_down();
    while (!release) std::this_thread::yield();
    finished = true;
  };
  auto id = loop->Add(h->fd.Get(), h);
  ASSERT_TRUE(id);
  entered.wait();
  std::atomic<bool> returned{false};
  std::thread remover([&] {
    loop->Remove(*id);
    returned = true;
    EXPECT_TRUE(finished) << "Remove returned while the handler was still running";
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(returned);
  release = true;
  remover.join();
  // The descriptor is still readable: a loop that still knew it would call again at once.
  const int calls = h->calls;
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(h->calls, calls);
  EXPECT_EQ(loop->Watched(), 0u);
}

TEST(IOLoop, AnEntryRemovedEarlierInTheSameBatchIsNotCalled) {
  auto loop = newLoop();
  // The loop is held inside the gate's handler while both descriptors become ready, so the
  // next wait reports them together.
  auto gate = std::make_shared<Ready>();
  std::latch held(1);
  std::atomic<bool> open{false};
  gate->fn = [&] {
    gate->Drain();
    held.count_down();
    while (!open) std::this_thread::yield();
  };
  ASSERT_TRUE(loop->Add(gate->fd.Get(), gate));
  held.wait();
  auto x = std::make_shared<Ready>(), y = std::make_shared<Ready>();
  std::uint64_t xid = 0, yid = 0;
  base::Signal done;
  // Whichever runs first removes the other.
  x->fn = [&] { loop->Remove(yid); x->Drain(); done.Fire(); };
  y->fn = [&] { loop->Remove(xid); y->Drain(); done.Fire(); };
  xid = *loop->Add(x->fd.Get(), x);
  yid = *loop->Add(y->fd.Get(), y);
  open = true;
  ASSERT_TRUE(done.WaitFor(5s));
  // The loop holds no entry that one handler removed: one of the two is left, and its handler
  // ran once (it drained its descriptor).
  EXPECT_EQ(loop->Watched(), 2u);
  loop->Remove(xid);
  loop->Remove(yid);
  EXPECT_EQ(x->calls + y->calls, 1);
}

TEST(IOLoop, ManyEntriesRemovedWhileReadyAreNeverCalledAgain) {
  auto loop = newLoop();
  for (int round = 0; round < 50; ++round) {
    std::vector<std::shared_ptr<Ready>> hs(20);
    std::vector<std::uint64_t> ids;
    for (auto& h : hs) {
      h = std::make_shared<Ready>();
      ids.push_back(*loop->Add(h->fd.Get(), h));
    }
    while (hs.back()->calls == 0) std::this_thread::yield();
    for (std::size_t i = 0; i < hs.size(); ++i) {
      loop->Remove(ids[i]);
      const int calls = hs[i]->calls;
      std::this_thread::yield();
      EXPECT_EQ(hs[i]->calls, calls) << "round " << round << ", entry " << i;
    }
    EXPECT_EQ(loop->Watched(), 0u);
  }
}

TEST(IOLoop, AHandlerReleasedByTheLoopMayRemoveItself) {
  auto loop = newLoop();
  // The only reference to the handler is the one the loop holds while calling it; the handler
  // removes itself from its destructor, on the loop thread.
  struct SelfRemoving : Ready {
    std::shared_ptr<IOLoop> loop;
    std::uint64_t id = 0;
    base::Signal* gone = nullptr;
    ~SelfRemoving() override {
      loop->Remove(id);
      gone->Fire();
    }
  };
  base::Signal gone;
  auto h = std::make_shared<SelfRemoving>();
  h->loop = loop;
  h->gone = &gone;
  std::latch entered(1);
  std::atomic<bool> first{true}, release{false};
  h->fn = [&] {
    if (!first.exchange(false)) return;
    entered.count_down();
    while (!release) std::this_thread::yield();
  };
  h->id = *loop->Add(h->fd.Get(), h);
  entered.wait();
  h.reset();
  release = true;
  ASSERT_TRUE(gone.WaitFor(5s));
  while (loop->Watched() != 0u) std::this_thread::yield();
}

}  // namespace
}  // namespace orbalt::rtp

#include "rtp/loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sched.h>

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
  void OnDatagram(std::span<const std::uint8_t>, const sockaddr_in&) override {}
  void Drain() {
    std::uint64_t v;
    (void)::read(fd.Get(), &v, sizeof v);
  }
};

// These descriptors are no sockets: the loop waits with epoll and the handlers read them.
std::shared_ptr<IOLoop> newLoop() {
  IOLoop::UseRing(false);
  auto l = IOLoop::New();
  IOLoop::UseRing(true);
  EXPECT_TRUE(l) << l.error().Message();
  if (!l) return nullptr;
  EXPECT_FALSE((*l)->Ring());
  return *l;
}

TEST(IOLoop, RemoveWaitsForTheRunningHandlerAndNoCallStartsAfterIt) {
  auto loop = newLoop();
  ASSERT_TRUE(loop);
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
  ASSERT_TRUE(loop);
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
  ASSERT_TRUE(loop);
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

// The exchange asks for real-time media threads: where the system allows it, the loop's
// handlers run at that priority.
TEST(IOLoop, HandlersRunAtRealTimePriorityWhereAllowed) {
  base::AllowRealTime(true);
  bool allowed = false;
  std::thread([&] { allowed = base::RaiseToRealTime(1); }).join();
  auto loop = newLoop();
  ASSERT_TRUE(loop);
  base::AllowRealTime(false);
  auto h = std::make_shared<Ready>();
  std::atomic<int> policy{-1};
  base::Signal called;
  h->fn = [&] {
    h->Drain();
    policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    called.Fire();
  };
  const auto id = loop->Add(h->fd.Get(), h);
  ASSERT_TRUE(id);
  ASSERT_TRUE(called.Wait(std::chrono::steady_clock::now() + 10s));
  loop->Remove(*id);
  EXPECT_EQ(policy, allowed ? SCHED_FIFO : SCHED_OTHER);
}

TEST(IOLoop, AHandlerReleasedByTheLoopMayRemoveItself) {
  auto loop = newLoop();
  ASSERT_TRUE(loop);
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

// A UDP socket on loopback that counts what reaches it, either way the loop delivers.
struct Socket : IOLoop::Handler {
  base::Fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  std::atomic<int> got{0};

  Socket() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  void OnReadable() override {
    std::uint8_t b[64];
    while (::recv(fd.Get(), b, sizeof b, 0) >= 0) ++got;
  }
  void OnDatagram(std::span<const std::uint8_t>, const sockaddr_in&) override { ++got; }
};

class Destroyed : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(IOLoop, Destroyed, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Ring" : "Epoll"; });

TEST_P(Destroyed, ALoopEndsWithItsSocketsWatchedAndLetsGoOfThem) {
  base::Fd out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto send = [&](std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const std::uint8_t b[20] = {};
    ASSERT_EQ(::sendto(out.Get(), b, sizeof b, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 20);
  };
  for (int round = 0; round < 10; ++round) {
    IOLoop::UseRing(GetParam());
    auto l = IOLoop::New(8);
    IOLoop::UseRing(true);
    ASSERT_TRUE(l);
    auto loop = std::move(*l);
    std::vector<std::shared_ptr<Socket>> socks(8);
    for (auto& s : socks) {
      s = std::make_shared<Socket>();
      ASSERT_TRUE(loop->Add(s->fd.Get(), s));
    }
    // Datagrams still waiting, beyond the loop's buffers, as it ends.
    for (int n = 0; n < 20; ++n) {
      for (auto& s : socks) send(s->port);
    }
    while (socks.front()->got == 0) std::this_thread::yield();
    loop.reset();
    std::vector<int> got;
    for (auto& s : socks) got.push_back(s->got);
    for (auto& s : socks) send(s->port);
    for (std::size_t i = 0; i < socks.size(); ++i) EXPECT_EQ(socks[i]->got, got[i]) << "a call after the loop ended";
    // Nothing holds the sockets but their owners: closed, their ports are free at once.
    for (auto& s : socks) {
      const std::uint16_t port = s->port;
      s.reset();
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(port);
      base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace orbalt::rtp

#include "rtp/send_batch.h"

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "base/sync.h"
#include "base/testutil/process.h"
#include "media/media_clock.h"
#include "rtp/session.h"
#include "rtp/testing/test_support.h"

namespace orbalt::rtp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Ports for each test process (several copies run side by side) apart from the session tests'
// (10000 up) and the engine tests' (20000 up); the range is this copy's alone.
const int kBatchBase = testutil::ClaimPortRange(6000, 10, 300);

using test::listen;

std::shared_ptr<IOLoop> newBatchLoop() {
  auto l = IOLoop::New();
  EXPECT_TRUE(l);
  return l ? *l : nullptr;
}

using test::seqOf;
using test::u32;

// A UDP socket on 127.0.0.1 that takes what the sessions send.
class Sink {
 public:
  Sink() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa = Addr{0x7F000001, 0}.Sockaddr();
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = Addr::From(sa);
    const int size = 1 << 22;
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tv{5, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  Addr Address() const { return addr_; }
  // Up to `n` datagrams with their senders' ports, waiting up to 5 s for each.
  std::vector<std::pair<int, Bytes>> Take(std::size_t n, int flags = 0) {
    std::vector<std::pair<int, Bytes>> got;
    while (got.size() < n) {
      Bytes b(2048);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t r = ::recvfrom(fd_.Get(), b.data(), b.size(), flags, reinterpret_cast<sockaddr*>(&from), &len);
      if (r < 0 && errno == EINTR) continue;  // a read with a time-out is not restarted
      if (r < 0) break;
      b.resize(static_cast<std::size_t>(r));
      got.emplace_back(ntohs(from.sin_port), std::move(b));
    }
    return got;
  }
  // Whether a datagram is waiting now (loopback delivers within the send).
  bool Waiting() { return !Take(1, MSG_DONTWAIT).empty(); }

 private:
  base::Fd fd_;
  Addr addr_;
};

// A datagram socket pair standing for a peer that reads nothing: the sender's buffer fills.
class StuckPeer : public SendBatch::Target {
 public:
  StuckPeer() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    out_.Reset(sv[0]);
    in_.Reset(sv[1]);
    // A pair's sender is held back by its own buffer alone: a small one fills at once.
    const int size = 4096;
    ::setsockopt(out_.Get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  std::atomic<int> ok{0}, refused{0};

  // Numbers of the packets waiting on the reading side, in the order they arrived.
  std::vector<int> Read() {
    std::vector<int> got;
    std::uint8_t b[512];
    for (;;) {
      const ssize_t n = ::recv(in_.Get(), b, sizeof b, MSG_DONTWAIT);
      if (n < 4) return got;
      got.push_back(static_cast<int>(u32(Bytes(b, b + 4), 0)));
    }
  }
  static void Queue(const std::shared_ptr<StuckPeer>& t, int number) {
    const Bytes head = {std::uint8_t(number >> 24), std::uint8_t(number >> 16), std::uint8_t(number >> 8),
                        std::uint8_t(number)};
    SendBatch::Gathering()->Queue(t, head, Bytes(160, std::uint8_t(number)), nullptr);
  }

 protected:
  int Hold() override { return out_.Get(); }
  void Release() override {}
  void Sent(bool good) override { (good ? ok : refused).fetch_add(1); }

 private:
  base::Fd out_, in_;
};

// Every test runs both ways: through io_uring and with plain sendmsg.
class BothPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    SendBatch::UseRing(GetParam());
    ring_ = SendBatch::RingInUse();
    if (GetParam() && !ring_) {
      std::printf("io_uring is refused on this machine: this case runs with plain sendmsg\n");
    }
  }
  void TearDown() override { SendBatch::UseRing(true); }
  // Whether this case runs through io_uring.
  bool ring() const { return ring_; }

 private:
  bool ring_ = false;
};

INSTANTIATE_TEST_SUITE_P(SendBatch, BothPaths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Ring" : "Plain"; });

TEST_P(BothPaths, ManySessionsInOneRoundArriveWholeAndInOrder) {
  auto loop = newBatchLoop();
  ASSERT_TRUE(loop);
  Ports ports(kBatchBase, kBatchBase + 299, loop);
  Sink sink;
  constexpr int kSessions = 40, kRounds = 5, kEach = 2;
  std::vector<std::shared_ptr<Session>> ss;
  for (int i = 0; i < kSessions; ++i) {
    ss.push_back(listen(ports));
    ASSERT_TRUE(ss.back());
    ss.back()->SetRemote(sink.Address());
  }
  const auto payload = [](int session, int n) {
    Bytes b(160, std::uint8_t(n));
    b[0] = std::uint8_t(session);
    return b;
  };
  std::map<int, std::vector<Bytes>> got;  // by the sender's port
  for (int r = 0; r < kRounds; ++r) {
    SendBatch::BeginRound();
    for (int i = 0; i < kSessions; ++i) {
      for (int k = 0; k < kEach; ++k) ASSERT_TRUE(ss[i]->Send(8, payload(i, r * kEach + k), 160));
    }
    EXPECT_EQ(SendBatch::Pending().queued, std::size_t(kSessions * kEach));
    EXPECT_FALSE(sink.Waiting()) << "nothing goes out before the round ends";
    SendBatch::EndRound();
    EXPECT_EQ(SendBatch::Pending().queued, 0u);
    EXPECT_EQ(SendBatch::Pending().inFlight, 0u);
    for (auto& [port, b] : sink.Take(kSessions * kEach)) got[port].push_back(std::move(b));
  }
  ASSERT_EQ(got.size(), std::size_t(kSessions));
  for (int i = 0; i < kSessions; ++i) {
    const auto& ps = got[ss[i]->Port()];
    ASSERT_EQ(ps.size(), std::size_t(kRounds * kEach)) << "session " << i;
    for (std::size_t n = 0; n < ps.size(); ++n) {
      const Bytes& b = ps[n];
      ASSERT_EQ(b.size(), 172u);
      EXPECT_EQ(b[0], 0x80);
      EXPECT_EQ(b[1], n == 0 ? 0x88 : 0x08) << "the marker on the first packet alone";
      EXPECT_EQ(seqOf(b), std::uint16_t(seqOf(ps[0]) + n));
      EXPECT_EQ(u32(b, 4), u32(ps[0], 4) + 160 * n);
      EXPECT_EQ(u32(b, 8), u32(ps[0], 8));
      EXPECT_EQ(Bytes(b.begin() + 12, b.end()), payload(i, static_cast<int>(n))) << "session " << i << " packet " << n;
    }
  }
  const auto c = loop->Count();
  EXPECT_EQ(c.sent, std::uint64_t(kSessions * kRounds * kEach));
  EXPECT_EQ(c.sendErrors, 0u);
}

TEST_P(BothPaths, RefusedSendsAreCountedAsErrors) {
  auto loop = newBatchLoop();
  ASSERT_TRUE(loop);
  Ports ports(kBatchBase + 130, kBatchBase + 150, loop);
  Sink sink;
  auto good = listen(ports), bad = listen(ports);
  ASSERT_TRUE(good && bad);
  good->SetRemote(sink.Address());
  // A broadcast address without SO_BROADCAST: the system refuses every send.
  bad->SetRemote(Addr{0xFFFFFFFF, 9});
  SendBatch::BeginRound();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(good->Send(0, Bytes(160), 160));
    ASSERT_TRUE(bad->Send(0, Bytes(160), 160));
  }
  SendBatch::EndRound();
  EXPECT_EQ(sink.Take(3).size(), 3u);
  const auto c = loop->Count();
  EXPECT_EQ(c.sent, 3u);
  EXPECT_EQ(c.sendErrors, 3u);
  EXPECT_EQ(SendBatch::Pending().queued + SendBatch::Pending().inFlight, 0u);
}

// A session closed while its packet waits for the end of the round: the packet is dropped, and
// never goes out on the descriptor number that the system meanwhile gave to a new socket.
struct CloseCase {
  const char* name;
  bool otherThread;
};

class ClosedWhileQueued : public BothPaths {};
INSTANTIATE_TEST_SUITE_P(SendBatch, ClosedWhileQueued, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Ring" : "Plain"; });

TEST_P(ClosedWhileQueued, PacketNeverLeavesOnAReusedDescriptor) {
  for (const CloseCase c : {CloseCase{"on the clock's thread", false}, CloseCase{"from another thread", true}}) {
    SCOPED_TRACE(c.name);
    auto loop = newBatchLoop();
    ASSERT_TRUE(loop);
    Ports ports(kBatchBase + 160, kBatchBase + 180, loop);
    Sink sink;
    auto good = listen(ports);
    ASSERT_TRUE(good);
    good->SetRemote(sink.Address());
    // The lowest free number goes to the session's socket, and after its Close to the next one.
    const int lowest = base::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)).Get();
    auto victim = listen(ports);
    ASSERT_TRUE(victim);
    victim->SetRemote(sink.Address());

    auto clock = media::MediaClock::Manual();
    clock->SetRoundHooks(&SendBatch::BeginRound, &SendBatch::EndRound);
    base::Fd reused;
    bool queued = false;
    clock->Add([&](media::MediaClock::TimePoint) {
      if (!victim) return;
      queued = victim->Send(8, Bytes(160, 1), 160).has_value() && SendBatch::Pending().queued == 1;
      if (c.otherThread) {
        std::thread([&] { victim->Close(); }).join();
      } else {
        victim->Close();
      }
      reused.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa = Addr{0x7F000001, 0}.Sockaddr();
      EXPECT_EQ(::bind(reused.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      victim.reset();
    });
    clock->Tick();
    EXPECT_TRUE(queued);
    ASSERT_EQ(reused.Get(), lowest) << "the new socket has the closed session's number";
    EXPECT_EQ(SendBatch::Pending().queued + SendBatch::Pending().inFlight, 0u);
    // Loopback delivers within the send: the good session's packet, sent now, is the first
    // the sink sees unless the dropped one went out.
    ASSERT_TRUE(good->Send(8, Bytes(160, 2), 160));
    const auto first = sink.Take(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].first, good->Port());
    EXPECT_EQ(loop->Count().sent, 1u);
    EXPECT_EQ(loop->Count().sendErrors, 0u);
  }
}

// A peer whose socket buffer is full: through io_uring the kernel sends the rest once there is
// room, in order and without loss; plain sendmsg refuses what does not fit, and counts it. Either
// way every buffer is freed in the end.
TEST_P(BothPaths, FullSocketBufferLosesNothingThroughTheRing) {
  auto peer = std::make_shared<StuckPeer>();
  constexpr int kPackets = 100;
  SendBatch::BeginRound();
  for (int i = 0; i < kPackets; ++i) StuckPeer::Queue(peer, i);
  SendBatch::EndRound();
  std::vector<int> got = peer->Read();
  ASSERT_LT(got.size(), std::size_t(kPackets)) << "the buffer holds fewer than all";
  if (ring()) {
    EXPECT_EQ(SendBatch::Pending().inFlight, 1u) << "one waits for room, the rest behind it";
    EXPECT_EQ(SendBatch::Pending().queued, kPackets - got.size() - 1);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got.size() < std::size_t(kPackets) && std::chrono::steady_clock::now() < until) {
      SendBatch::BeginRound();
      SendBatch::EndRound();
      const auto more = peer->Read();
      if (more.empty()) std::this_thread::sleep_for(1ms);
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(peer->ok, kPackets);
    EXPECT_EQ(peer->refused, 0);
  } else {
    EXPECT_EQ(peer->ok, static_cast<int>(got.size()));
    EXPECT_EQ(peer->refused, kPackets - static_cast<int>(got.size()));
  }
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int>(i));
  EXPECT_EQ(SendBatch::Pending().queued + SendBatch::Pending().inFlight, 0u);
  EXPECT_EQ(peer.use_count(), 1) << "a buffer still holds the peer";
}

// The clock's thread ends while packets wait for room: the kernel lets go of them before their
// buffers are freed, none of them goes out afterwards, and the counters say what went out.
TEST_P(BothPaths, ClockEndsWithSendsPending) {
  auto peer = std::make_shared<StuckPeer>();
  constexpr int kPackets = 40;
  base::Signal later;
  std::atomic<bool> gathered{false};
  {
    auto clock = media::MediaClock::New();
    clock->SetRoundHooks(&SendBatch::BeginRound, &SendBatch::EndRound);
    int calls = 0;
    clock->Add([&](media::MediaClock::TimePoint) {
      if (++calls == 1) {
        gathered = SendBatch::Gathering() != nullptr;
        if (gathered) {
          for (int i = 0; i < kPackets; ++i) StuckPeer::Queue(peer, i);
        }
      } else {
        later.Fire();  // the first round has ended
      }
    });
    ASSERT_TRUE(later.WaitFor(10s));
  }
  ASSERT_TRUE(gathered);
  EXPECT_EQ(peer.use_count(), 1) << "a buffer still holds the peer";
  const std::vector<int> got = peer->Read();
  ASSERT_LT(got.size(), std::size_t(kPackets));
  EXPECT_EQ(peer->ok, static_cast<int>(got.size()));
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int>(i));
  // Through the ring the one waiting for room was cancelled and the rest were never handed
  // over; plain sendmsg refused all that did not fit.
  EXPECT_EQ(peer->refused, ring() ? 1 : kPackets - static_cast<int>(got.size()));
}

// Sessions closed from another thread while a running clock sends on them every tick, each
// descriptor number taken by a new socket at once: whatever the timing, no packet leaves from
// a new socket, and each stream stays in order.
TEST_P(BothPaths, SessionsClosedWhileTheClockSends) {
  auto loop = newBatchLoop();
  ASSERT_TRUE(loop);
  Ports ports(kBatchBase + 185, kBatchBase + 299, loop);
  Sink sink;
  constexpr int kSessions = 6;
  std::vector<std::shared_ptr<Session>> ss;
  std::set<int> ours;
  for (int i = 0; i < kSessions; ++i) {
    ss.push_back(listen(ports));
    ASSERT_TRUE(ss.back());
    ss.back()->SetRemote(sink.Address());
    ours.insert(ss.back()->Port());
  }
  std::vector<base::Fd> reused;
  std::vector<std::pair<int, Bytes>> got;
  {
    auto clock = media::MediaClock::New();
    clock->SetRoundHooks(&SendBatch::BeginRound, &SendBatch::EndRound);
    for (auto& s : ss) {
      clock->Add([s = std::weak_ptr<Session>(s)](media::MediaClock::TimePoint) {
        if (auto self = s.lock()) (void)self->Send(0, Bytes(160), 160);
      });
    }
    for (auto& s : ss) {
      // Each close comes after a few sends of the running clock; meanwhile the sink is emptied
      // before its buffer can overflow.
      const auto before = loop->Count().sent;
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (loop->Count().sent < before + 2 * kSessions && std::chrono::steady_clock::now() < until) {
        for (auto& p : sink.Take(1000, MSG_DONTWAIT)) got.push_back(std::move(p));
        std::this_thread::sleep_for(1ms);
      }
      s->Close();
      reused.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa = Addr{0x7F000001, 0}.Sockaddr();
      ASSERT_EQ(::bind(reused.back().Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }
  }
  const auto c = loop->Count();
  EXPECT_EQ(c.sendErrors, 0u);
  for (auto& p : sink.Take(1000, MSG_DONTWAIT)) got.push_back(std::move(p));
  EXPECT_EQ(got.size(), c.sent);
  std::map<int, std::uint16_t> last;
  for (const auto& [port, b] : got) {
    ASSERT_TRUE(ours.contains(port)) << "a packet left from port " << port;
    if (last.contains(port)) {
      EXPECT_EQ(seqOf(b), std::uint16_t(last[port] + 1));
    }
    last[port] = seqOf(b);
  }
}

}  // namespace
}  // namespace orbalt::rtp

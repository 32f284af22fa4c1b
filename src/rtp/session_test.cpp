#include "rtp/session.h"

#include <arpa/inet.h>
#include <cerrno>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/sync.h"
#include "base/testutil/process.h"
#include "rtp/testing/test_support.h"

namespace orbalt::rtp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Payload = std::span<const std::uint8_t>;

// Each test uses ports of its own, and each test process a range of its own: several copies of
// this program run side by side on a shared machine (test runs of other checkouts, a stress
// run). The ranges stay below the kernel's ephemeral ports (32768 up), which the peers' and
// other programs' sockets get theirs from, and below the engine tests' ranges (20000 up).
const int kBase = testutil::ClaimPortRange(10000, 30, 300);

// The first of `n` even ports in a row that nobody holds, from `offset` on in this program's
// range: any other program may hold ports of it.
int freeRun(int offset, int n) { return testutil::FreePortRun(kBase + offset, kBase + 299, n); }

struct Packet {
  int pt;
  Bytes payload;
};

// A plain UDP socket on 127.0.0.1 that plays the peer.
class Peer {
 public:
  Peer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa = Addr{0x7F000001, 0}.Sockaddr();
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = Addr::From(sa);
    timeval tv{2, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  Addr Address() const { return addr_; }
  void SendTo(int port, const Bytes& b) {
    const sockaddr_in sa = Addr{0x7F000001, static_cast<std::uint16_t>(port)}.Sockaddr();
    ASSERT_EQ(::sendto(fd_.Get(), b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&sa),
                       sizeof sa),
              static_cast<ssize_t>(b.size()));
  }
  // The next datagram, or nothing within 2 s.
  std::optional<Bytes> Recv() {
    Bytes b(2048);
    ssize_t n;
    do {  // a read with a time-out is not restarted after an interruption
      n = ::recv(fd_.Get(), b.data(), b.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
  // True when nothing arrives for a short while.
  bool Quiet() {
    timeval tv{0, 100000};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const bool quiet = !Recv();
    tv = {2, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return quiet;
  }

 private:
  base::Fd fd_;
  Addr addr_;
};

// A started session that queues what it receives.
struct Receiver {
  std::shared_ptr<Session> s;
  std::shared_ptr<base::Chan<Packet>> got = std::make_shared<base::Chan<Packet>>(1000);

  explicit Receiver(std::shared_ptr<Session> session) : s(std::move(session)) {
    s->OnPacket = [q = got](int pt, Payload p) { q->TrySend(Packet{pt, Bytes(p.begin(), p.end())}); };
    EXPECT_TRUE(s->Start());
  }
  std::optional<Packet> Next() { return got->Recv(std::chrono::steady_clock::now() + 2s); }
};

using test::listen;

Bytes header(std::uint8_t b0, std::uint8_t b1) {
  return Bytes{b0, b1, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
}

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using test::seqOf;
using test::u32;

TEST(Ports, HandsOutEvenPortsInTurnAndWraps) {
  const int lo = freeRun(2, 3);
  ASSERT_NE(lo, 0);
  Ports p(lo - 1, lo + 4);
  EXPECT_EQ(p.Min(), lo);
  auto a = listen(p), b = listen(p), c = listen(p);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->Port(), lo);
  EXPECT_EQ(b->Port(), lo + 2);
  EXPECT_EQ(c->Port(), lo + 4);
  // Every port is taken now.
  auto d = p.Listen("127.0.0.1");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(ErrNoPorts));
  EXPECT_EQ(d.error().Message(), "нет свободных RTP-портов в диапазоне");
  // A closed port goes back to the pool; the search resumes at the start of the range.
  b->Close();
  auto e = listen(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Port(), lo + 2);
}

TEST(Ports, TriesEveryEvenPortOfTheRange) {
  const int lo = freeRun(20, 4);
  ASSERT_NE(lo, 0);
  // Three of the four ports are busy; the last one is still found.
  Ports busy(lo, lo + 4);
  auto b1 = listen(busy), b2 = listen(busy), b3 = listen(busy);
  ASSERT_TRUE(b1 && b2 && b3);
  Ports p(lo, lo + 6);
  auto s = listen(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Port(), lo + 6);
}

TEST(Ports, SinglePortAndEmptyOrReversedRanges) {
  const int port = freeRun(40, 1);
  ASSERT_NE(port, 0);
  Ports one(port, port);
  auto s = listen(one);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Port(), port);
  EXPECT_FALSE(one.Listen("127.0.0.1"));
  s->Close();
  EXPECT_TRUE(one.Listen("127.0.0.1"));

  for (auto [lo, hi] : {std::pair{port + 3, port + 3}, std::pair{port + 10, port}}) {
    Ports p(lo, hi);
    auto r = p.Listen("0.0.0.0");
    ASSERT_FALSE(r) << lo << ".." << hi;
    EXPECT_TRUE(r.error().Is(ErrNoPorts));
  }
  // Ports outside the UDP range are never bound (no wrap to a low port).
  Ports high(65536, 65540);
  EXPECT_FALSE(high.Listen("127.0.0.1"));
}

TEST(Ports, TextThatIsNotAnAddressBindsOnAllInterfaces) {
  const int port = freeRun(60, 1);
  ASSERT_NE(port, 0);
  Ports p(port, port);
  auto s = p.Listen("любой");
  ASSERT_TRUE(s);
  Receiver r(*s);
  Peer peer;
  peer.SendTo(port, join(header(0x80, 0), {1}));
  EXPECT_TRUE(r.Next());
}

TEST(Session, HeaderStateAdvancesOnEverySend) {
  Ports p(kBase + 80, kBase + 90);
  auto s = listen(p);
  ASSERT_TRUE(s);
  Peer peer;
  // The first Send carries the marker even when no peer is known yet: nothing goes out, but the
  // marker is spent and the counters move on.
  ASSERT_TRUE(s->Send(0, Bytes(160, 0xFF), 160));
  s->SetRemote(peer.Address());
  ASSERT_TRUE(s->Send(8, Bytes(160, 0xD5), 160));
  ASSERT_TRUE(s->Send(0, Bytes{1, 2, 3}, 80));
  ASSERT_TRUE(s->Send(101, Bytes{}, 0));
  auto a = peer.Recv(), b = peer.Recv(), c = peer.Recv();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((*a)[0], 0x80);
  EXPECT_EQ((*a)[1], 8) << "no marker after the first Send";
  EXPECT_EQ((*b)[1], 0);
  EXPECT_EQ((*c)[1], 101);
  EXPECT_EQ(a->size(), 172u);
  EXPECT_EQ(Bytes(b->begin() + 12, b->end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(c->size(), 12u);
  EXPECT_EQ(std::uint16_t(seqOf(*a) + 1), seqOf(*b));
  EXPECT_EQ(std::uint16_t(seqOf(*b) + 1), seqOf(*c));
  EXPECT_EQ(u32(*a, 4) + 160, u32(*b, 4));
  EXPECT_EQ(u32(*b, 4) + 80, u32(*c, 4));
  EXPECT_EQ(u32(*a, 8), u32(*c, 8));
}

TEST(Session, FirstSendWithAPeerCarriesTheMarker) {
  Ports p(kBase + 100, kBase + 110);
  auto s = listen(p);
  ASSERT_TRUE(s);
  Peer peer;
  s->SetRemote(peer.Address());
  ASSERT_TRUE(s->Send(0, Bytes(4), 160));
  ASSERT_TRUE(s->Send(0, Bytes(4), 160));
  auto a = peer.Recv(), b = peer.Recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)[1], 0x80);
  EXPECT_EQ((*b)[1], 0x00);
  // Two sessions draw their own stream identities.
  auto t = listen(p);
  ASSERT_TRUE(t);
  t->SetRemote(peer.Address());
  ASSERT_TRUE(t->Send(0, Bytes(4), 160));
  auto c = peer.Recv();
  ASSERT_TRUE(c);
  EXPECT_NE(u32(*a, 8), u32(*c, 8));
}

TEST(Session, PacketsAtAHeldTimestampLeaveTheStreamsOwn) {
  Ports p(kBase + 120, kBase + 130);
  auto s = listen(p);
  ASSERT_TRUE(s);
  Peer peer;
  s->SetRemote(peer.Address());
  ASSERT_TRUE(s->Send(0, Bytes(4), 160));
  const std::uint32_t start = s->Timestamp();
  // One key press: its packets share the timestamp of its start, only the first is marked, and
  // the audio sent in between keeps its own clock.
  ASSERT_TRUE(s->SendAt(101, Bytes{5, 10, 0, 160}, start, true));
  ASSERT_TRUE(s->Send(0, Bytes(4), 160));
  ASSERT_TRUE(s->SendAt(101, Bytes{5, 10, 1, 64}, start, false));
  ASSERT_TRUE(s->Send(0, Bytes(4), 160));
  std::vector<Bytes> got;
  for (int i = 0; i < 5; ++i) {
    auto b = peer.Recv();
    ASSERT_TRUE(b);
    got.push_back(*b);
  }
  EXPECT_EQ(got[1][1], 0x80 | 101);
  EXPECT_EQ(got[3][1], 101);
  EXPECT_EQ(got[2][1], 0) << "the audio after an event is not marked";
  EXPECT_EQ(u32(got[1], 4), start);
  EXPECT_EQ(u32(got[3], 4), start);
  EXPECT_EQ(u32(got[2], 4), start);
  EXPECT_EQ(u32(got[4], 4), start + 160);
  EXPECT_EQ(s->Timestamp(), start + 320);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(std::uint16_t(seqOf(got[i - 1]) + 1), seqOf(got[i])) << i;
  EXPECT_EQ(Bytes(got[3].begin() + 12, got[3].end()), (Bytes{5, 10, 1, 64}));
  EXPECT_EQ(u32(got[1], 8), u32(got[0], 8));
}

TEST(Session, ReceivedHeadersAreTakenApart) {
  Ports p(kBase + 120, kBase + 130);
  auto s = listen(p);
  ASSERT_TRUE(s);
  Receiver r(s);
  Peer peer;
  const int port = s->Port();
  const Bytes body{0xA1, 0xA2, 0xA3};
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<Bytes> delivered;
  };
  const Case cases[] = {
      {"11 bytes", Bytes(11, 0x80), std::nullopt},
      {"version 1", join(header(0x40, 0), body), std::nullopt},
      {"plain", join(header(0x80, 0), body), body},
      {"two CSRC", join(join(header(0x82, 0), Bytes(8, 0xEE)), body), body},
      {"extension of one word", join(join(header(0x90, 0), {0xBE, 0xDE, 0, 1, 9, 9, 9, 9}), body),
       body},
      {"extension head cut", join(header(0x90, 0), {0xBE, 0xDE}), std::nullopt},
      {"extension longer than the packet", join(header(0x90, 0), {0xBE, 0xDE, 0, 9, 1, 2}),
       std::nullopt},
      {"CSRC longer than the packet", join(header(0x8F, 0), body), std::nullopt},
      {"padding", join(join(header(0xA0, 0), body), {0, 0, 3}), body},
      {"padding beyond the packet", join(header(0xA0, 0), {1, 2, 200}), std::nullopt},
      {"empty payload", header(0x80, 0), Bytes{}},
      {"padding only", join(header(0xA0, 0), {0, 2}), Bytes{}},
      {"CSRC, extension and padding", join(join(join(header(0xB1, 0), Bytes(4, 0xCC)),
                                                {0, 0, 0, 0}), join(body, {0, 2})),
       body},
  };
  for (const auto& c : cases) {
    peer.SendTo(port, c.datagram);
    // A marked packet after each case shows what the case delivered (or that it was dropped).
    peer.SendTo(port, join(header(0x80, 0xFF), {0x55}));
    auto first = r.Next();
    ASSERT_TRUE(first) << c.name;
    if (c.delivered) {
      EXPECT_EQ(first->pt, c.datagram[1] & 0x7F) << c.name;
      EXPECT_EQ(first->payload, *c.delivered) << c.name;
      first = r.Next();
      ASSERT_TRUE(first) << c.name;
    }
    EXPECT_EQ(first->pt, 0x7F) << c.name;
    EXPECT_EQ(first->payload, Bytes{0x55}) << c.name;
  }
}

TEST(Session, PeersAreLearnedOnceUnlessFixed) {
  Ports p(kBase + 140, kBase + 150);
  auto s = listen(p);
  ASSERT_TRUE(s);
  Receiver r(s);
  Peer given, first, later, ignored;
  const Bytes pkt = join(header(0x80, 0), {7});
  auto sendsTo = [&](Peer& peer) {
    EXPECT_TRUE(s->Send(0, Bytes{1}, 160));
    return peer.Recv().has_value();
  };

  s->SetRemote(given.Address());
  EXPECT_TRUE(sendsTo(given));
  first.SendTo(s->Port(), pkt);
  ASSERT_TRUE(r.Next());
  EXPECT_TRUE(sendsTo(first)) << "the first sender replaces the given peer";
  later.SendTo(s->Port(), pkt);
  ASSERT_TRUE(r.Next());
  EXPECT_TRUE(sendsTo(first)) << "later senders do not move it";
  s->SetRemote(ignored.Address());
  EXPECT_TRUE(sendsTo(first)) << "SetRemote after learning is ignored";
  EXPECT_TRUE(given.Quiet() && later.Quiet() && ignored.Quiet());
}

TEST(Session, FixedPeerStays) {
  Ports p(kBase + 160, kBase + 170);
  auto s = listen(p);
  ASSERT_TRUE(s);
  Receiver r(s);
  Peer given, other, again;
  const Bytes pkt = join(header(0x80, 0), {7});
  s->SetRemote(given.Address());
  s->SetFixed(true);
  other.SendTo(s->Port(), pkt);
  ASSERT_TRUE(r.Next());
  ASSERT_TRUE(s->Send(0, Bytes{1}, 160));
  EXPECT_TRUE(given.Recv());
  EXPECT_TRUE(other.Quiet());
  // Fixed or not, the owner may still point it elsewhere: nothing was learned.
  s->SetRemote(again.Address());
  ASSERT_TRUE(s->Send(0, Bytes{1}, 160));
  EXPECT_TRUE(again.Recv());
  // Unfixed, the next packet's sender becomes the peer.
  s->SetFixed(false);
  other.SendTo(s->Port(), pkt);
  ASSERT_TRUE(r.Next());
  ASSERT_TRUE(s->Send(0, Bytes{1}, 160));
  EXPECT_TRUE(other.Recv());
}

TEST(Session, FixedWithoutAPeerStillLearnsOne) {
  Ports p(kBase + 180, kBase + 190);
  auto s = listen(p);
  ASSERT_TRUE(s);
  Receiver r(s);
  s->SetFixed(true);
  Peer peer;
  peer.SendTo(s->Port(), join(header(0x80, 0), {7}));
  ASSERT_TRUE(r.Next());
  ASSERT_TRUE(s->Send(0, Bytes{1}, 160));
  EXPECT_TRUE(peer.Recv());
}

TEST(Session, TwoSessionsTalk) {
  Ports p(kBase + 200, kBase + 210);
  auto a = listen(p), b = listen(p);
  ASSERT_TRUE(a && b);
  Receiver ra(a), rb(b);
  a->SetRemote(Addr{0x7F000001, static_cast<std::uint16_t>(b->Port())});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a->Send(0, Bytes(160, std::uint8_t(i)), 160));
  for (int i = 0; i < 5; ++i) {
    auto got = rb.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, Bytes(160, std::uint8_t(i)));
  }
  // b learned a as its peer and answers it.
  ASSERT_TRUE(b->Send(8, Bytes{9}, 160));
  auto back = ra.Next();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pt, 8);
}

TEST(Session, NoPacketIsDeliveredAfterCloseReturns) {
  Ports p(kBase + 220, kBase + 230);
  for (int round = 0; round < 20; ++round) {
    auto s = listen(p);
    ASSERT_TRUE(s);
    std::atomic<bool> closed{false};
    std::atomic<int> late{0}, seen{0};
    // Close waits for a callback that is running on the loop, so none is still running (nor
    // starts) once it returns; a slow owner widens the window in which the two meet.
    s->OnPacket = [&](int, Payload) {
      ++seen;
      std::this_thread::sleep_for(100us);
      if (closed) ++late;
    };
    ASSERT_TRUE(s->Start());
    std::atomic<bool> stop{false};
    std::thread flood([&, port = s->Port()] {
      Peer peer;
      const Bytes pkt = join(header(0x80, 0), Bytes(160));
      while (!stop) peer.SendTo(port, pkt);
    });
    while (seen < 5) std::this_thread::yield();
    s->Close();
    closed = true;
    std::this_thread::sleep_for(2ms);
    stop = true;
    flood.join();
    EXPECT_EQ(late, 0) << "round " << round;
    // Sending after Close fails without touching a reused descriptor.
    s->SetRemote(Addr{0x7F000001, 9});
    EXPECT_FALSE(s->Send(0, Bytes{1}, 160));
  }
}

TEST(Session, CloseFromItsOwnCallback) {
  Ports p(kBase + 240, kBase + 250);
  auto s = listen(p);
  ASSERT_TRUE(s);
  std::atomic<int> calls{0};
  base::Signal closedInside;
  s->OnPacket = [&, weak = std::weak_ptr<Session>(s)](int, Payload) {
    ++calls;
    if (auto self = weak.lock()) self->Close();
    closedInside.Fire();
  };
  ASSERT_TRUE(s->Start());
  Peer peer;
  for (int i = 0; i < 10; ++i) peer.SendTo(s->Port(), join(header(0x80, 0), {1}));
  ASSERT_TRUE(closedInside.WaitFor(2s));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls, 1);
  // The port is free again.
  Ports again(s->Port(), s->Port());
  EXPECT_TRUE(again.Listen("127.0.0.1"));
}

TEST(Session, DroppingTheLastReferenceCloses) {
  const int port = freeRun(260, 1);
  ASSERT_NE(port, 0);
  Ports p(port, port);
  {
    auto s = listen(p);
    ASSERT_TRUE(s);
    s->OnPacket = [](int, Payload) {};
    ASSERT_TRUE(s->Start());
  }
  EXPECT_TRUE(p.Listen("127.0.0.1"));
}

// Receiving runs both ways: through io_uring and with epoll, each on a loop of its own. The
// ring's shared buffers are few, so that bursts run them out.
class BothLoops : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr unsigned kFewBuffers = 8;
  void SetUp() override {
    IOLoop::UseRing(GetParam());
    auto l = IOLoop::New(kFewBuffers);
    IOLoop::UseRing(true);
    ASSERT_TRUE(l);
    loop = *l;
    if (GetParam() && !loop->Ring()) std::printf("io_uring is refused on this machine: this case runs with epoll\n");
    EXPECT_EQ(loop->Ring(), GetParam() && IOLoop::Supported());
  }
  // The last ports of the process's range, which the tests above leave alone.
  Ports ports{kBase + 262, kBase + 298, nullptr};
  std::shared_ptr<IOLoop> loop;

  std::shared_ptr<Session> listen() {
    auto s = ports.Listen("127.0.0.1", loop);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    return s ? *s : nullptr;
  }
};

INSTANTIATE_TEST_SUITE_P(Receive, BothLoops, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Ring" : "Epoll"; });

// A datagram numbered `n` from `tag`'s stream.
Bytes numbered(std::uint8_t tag, int n) {
  return join(header(0x80, 0), {tag, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
}

int numberOf(const Bytes& payload) { return payload.size() == 3 ? payload[1] << 8 | payload[2] : -1; }

TEST_P(BothLoops, ManySessionsReceiveEverythingInOrder) {
  constexpr int kSessions = 10, kEach = 200;
  std::vector<std::shared_ptr<Session>> ss;
  std::vector<std::unique_ptr<Receiver>> rs;
  for (int i = 0; i < kSessions; ++i) {
    ss.push_back(listen());
    ASSERT_TRUE(ss.back());
    rs.push_back(std::make_unique<Receiver>(ss.back()));
  }
  // Interleaved and far more than the shared buffers hold at once; each socket's buffer holds
  // its share.
  Peer peer;
  for (int n = 0; n < kEach; ++n) {
    for (int i = 0; i < kSessions; ++i) peer.SendTo(ss[i]->Port(), numbered(static_cast<std::uint8_t>(i), n));
  }
  for (int i = 0; i < kSessions; ++i) {
    for (int n = 0; n < kEach; ++n) {
      auto got = rs[i]->Next();
      ASSERT_TRUE(got) << "session " << i << ", packet " << n;
      ASSERT_EQ(got->payload[0], i);
      ASSERT_EQ(numberOf(got->payload), n) << "session " << i;
    }
  }
  // Everything was counted once, and nothing more came.
  EXPECT_EQ(loop->Count().received, std::uint64_t{kSessions * kEach});
  for (auto& s : ss) s->Close();
  for (auto& r : rs) EXPECT_FALSE(r->got->TryRecv());
  EXPECT_EQ(loop->Watched(), 0u);
}

TEST_P(BothLoops, BurstBeyondTheSharedBuffersLosesNothing) {
  auto s = listen();
  ASSERT_TRUE(s);
  // A slow owner: the socket's own buffer holds the burst while the loop's run out.
  auto got = std::make_shared<base::Chan<Packet>>(1000);
  s->OnPacket = [got](int pt, Payload p) {
    std::this_thread::sleep_for(20us);
    got->TrySend(Packet{pt, Bytes(p.begin(), p.end())});
  };
  ASSERT_TRUE(s->Start());
  struct {
    std::shared_ptr<base::Chan<Packet>> q;
    std::optional<Packet> Next() { return q->Recv(std::chrono::steady_clock::now() + 2s); }
  } r{got};
  constexpr int kBurst = 300;
  Peer peer;
  for (int n = 0; n < kBurst; ++n) peer.SendTo(s->Port(), numbered(1, n));
  for (int n = 0; n < kBurst; ++n) {
    auto got = r.Next();
    ASSERT_TRUE(got) << n;
    ASSERT_EQ(numberOf(got->payload), n);
  }
  // No repeat follows.
  peer.SendTo(s->Port(), numbered(2, 0));
  auto last = r.Next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload[0], 2);
  EXPECT_EQ(loop->Count().received, std::uint64_t{kBurst + 1});
  // Closed here, so that its last callback has ended before the test lets go of the loop.
  s->Close();
}

TEST_P(BothLoops, NothingIsDeliveredAfterCloseFromAnotherThread) {
  constexpr int kSessions = 4;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::shared_ptr<Session>> ss;
    std::vector<std::unique_ptr<std::atomic<bool>>> closed;
    std::atomic<int> late{0}, seen{0};
    for (int i = 0; i < kSessions; ++i) {
      ss.push_back(listen());
      ASSERT_TRUE(ss.back());
      auto& c = *closed.emplace_back(std::make_unique<std::atomic<bool>>(false));
      ss.back()->OnPacket = [&, &c = c](int, Payload) {
        ++seen;
        std::this_thread::sleep_for(50us);
        if (c) ++late;
      };
      ASSERT_TRUE(ss.back()->Start());
    }
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      Peer peer;
      for (int n = 0; !stop; ++n) peer.SendTo(ss[n % kSessions]->Port(), numbered(0, n));
    });
    while (seen < 20) std::this_thread::yield();
    for (int i = 0; i < kSessions; ++i) {
      ss[i]->Close();
      *closed[i] = true;
    }
    EXPECT_EQ(loop->Watched(), 0u);
    std::this_thread::sleep_for(2ms);
    stop = true;
    flood.join();
    EXPECT_EQ(late, 0) << "round " << round;
  }
}

TEST_P(BothLoops, CloseFromItsOwnCallbackFreesThePort) {
  auto s = listen();
  ASSERT_TRUE(s);
  std::atomic<int> calls{0};
  s->OnPacket = [&, weak = std::weak_ptr<Session>(s)](int, Payload) {
    ++calls;
    if (auto self = weak.lock()) self->Close();
  };
  ASSERT_TRUE(s->Start());
  Peer peer;
  for (int i = 0; i < 10; ++i) peer.SendTo(s->Port(), numbered(0, i));
  // The loop lets go of the socket once it has seen its receive end, after the callback.
  Ports again(s->Port(), s->Port(), loop);
  std::shared_ptr<Session> next;
  for (const auto until = std::chrono::steady_clock::now() + 10s; !next && std::chrono::steady_clock::now() < until;) {
    if (auto n = again.Listen("127.0.0.1")) {
      next = *n;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_TRUE(next) << "the port stays taken";
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(loop->Watched(), 0u);
}

TEST_P(BothLoops, APortReusedAfterCloseHearsNothingOfTheOldSession) {
  const int port = freeRun(280, 1);
  ASSERT_NE(port, 0);
  for (int round = 0; round < 5; ++round) {
    Ports one(port, port, loop);
    auto a = one.Listen("127.0.0.1");
    ASSERT_TRUE(a);
    std::atomic<int> seen{0};
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    // A slow owner leaves datagrams waiting in the socket when it closes.
    (*a)->OnPacket = [&](int, Payload) {
      ++seen;
      std::this_thread::sleep_for(200us);
      if (closed) ++late;
    };
    ASSERT_TRUE((*a)->Start());
    Peer peer;
    for (int n = 0; n < 100; ++n) peer.SendTo(port, numbered(0xA, n));
    while (seen < 3) std::this_thread::yield();
    (*a)->Close();
    closed = true;
    // The port is free as soon as Close returns, and very likely the descriptor number too.
    auto b = one.Listen("127.0.0.1");
    ASSERT_TRUE(b) << "round " << round;
    Receiver rb(*b);
    for (int n = 0; n < 20; ++n) peer.SendTo(port, numbered(0xB, n));
    for (int n = 0; n < 20; ++n) {
      auto got = rb.Next();
      ASSERT_TRUE(got) << n;
      ASSERT_EQ(got->payload[0], 0xB) << "round " << round << ": the old session's datagram reached the new one";
      ASSERT_EQ(numberOf(got->payload), n);
    }
    EXPECT_EQ(late, 0);
    (*b)->Close();
  }
}

}  // namespace
}  // namespace orbalt::rtp

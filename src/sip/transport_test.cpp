#include "sip/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <latch>
#include <set>

#include <fmt/format.h>

#include "base/testutil/process.h"

namespace orbalt::sip {
namespace {

using namespace std::chrono_literals;

// Waits in real time (bounded) for something another thread does.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  return testutil::Eventually(pred, limit);
}

// The other side: a plain UDP socket on loopback.
class Peer {
 public:
  Peer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = Addr{INADDR_LOOPBACK, ntohs(sa.sin_port)};
  }
  ~Peer() { close(fd_); }

  void SendRaw(std::string_view data, Addr to) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(to.ip);
    sa.sin_port = htons(to.port);
    ASSERT_GE(sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  void Send(const Msg& m, Addr to) { SendRaw(m.Bytes(), to); }

  // A datagram within `wait` (0: only what is already there).
  std::optional<Msg> Recv(std::chrono::milliseconds wait = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buf[65535];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    auto m = Parse(std::string_view(buf, static_cast<std::size_t>(n)));
    EXPECT_TRUE(m.has_value());
    return m ? std::optional<Msg>(std::move(*m)) : std::nullopt;
  }
  int Drain() {
    int n = 0;
    while (Recv(0ms)) ++n;
    return n;
  }

  Addr addr;

 private:
  int fd_ = -1;
};

// What the owner's handler received.
class Inbox {
 public:
  void Push(Msg m) {
    std::lock_guard g(mu_);
    msgs_.push_back(std::move(m));
  }
  std::size_t Count(const std::function<bool(const Msg&)>& pred = nullptr) {
    std::lock_guard g(mu_);
    std::size_t n = 0;
    for (const auto& m : msgs_) n += !pred || pred(m);
    return n;
  }
  std::optional<Msg> WaitFor(const std::function<bool(const Msg&)>& pred) {
    std::optional<Msg> found;
    Eventually([&] {
      std::lock_guard g(mu_);
      for (const auto& m : msgs_) {
        if (pred(m)) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::vector<Msg> msgs_;
};

auto Method(std::string method) {
  return [method](const Msg& m) { return m.Request && m.Method == method; };
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override { Stop(); }

  void Start(TransportOptions opts) {
    opts.clock = &clock;
    auto t = Listen("127.0.0.1:0", opts);
    ASSERT_TRUE(t) << t.error().Message();
    tr = *t;
    me = Addr{INADDR_LOOPBACK, tr->LocalPort()};
    tr->Handler = [this](Msg m) {
      if (onMsg) onMsg(m);
      inbox.Push(std::move(m));
    };
    tr->Log = [this](std::string_view dir, const Addr&, const Msg& m, std::string_view) {
      {
        std::lock_guard g(logMu);
        logs.emplace_back(dir);
      }
      if (onSend && dir == ">>") onSend(m);
    };
    serve = std::jthread([t = tr] { t->Serve(); });
  }
  void Stop() {
    if (tr) tr->Close();
    if (serve.joinable()) serve.join();
  }
  // Moves the clock and lets every timer that became due run.
  void Advance(std::chrono::milliseconds d) {
    clock.Advance(d);
    tr->Settle();
  }

  // A request from the peer, as a phone would send it.
  Msg PeerRequest(const std::string& method, const std::string& branch, const std::string& callID = "c1",
                  int cseq = 1, const std::string& cseqMethod = "") {
    Msg m;
    m.Request = true;
    m.Method = method;
    m.URI = fmt::format("sip:100@127.0.0.1:{}", me.port);
    m.Add("Via", fmt::format("SIP/2.0/UDP 127.0.0.1:{}{}", peer.addr.port, branch.empty() ? "" : ";branch=" + branch));
    m.Add("From", "<sip:200@127.0.0.1>;tag=ft");
    m.Add("To", "<sip:100@127.0.0.1>");
    m.Add("Call-ID", callID);
    m.Add("CSeq", fmt::format("{} {}", cseq, cseqMethod.empty() ? method : cseqMethod));
    return m;
  }
  // Our own request towards the peer.
  Msg OwnRequest(const std::string& method) {
    Msg m;
    m.Request = true;
    m.Method = method;
    m.URI = fmt::format("sip:200@127.0.0.1:{}", peer.addr.port);
    m.Add("Via", fmt::format("SIP/2.0/UDP 127.0.0.1:{};branch={}", me.port, NewBranch()));
    m.Add("Max-Forwards", "70");
    m.Add("From", "<sip:100@127.0.0.1>;tag=" + NewTag());
    m.Add("To", "<sip:200@127.0.0.1>");
    m.Add("Call-ID", RandHex(8));
    m.Add("CSeq", "5 " + method);
    return m;
  }
  // The peer's answer to a request it received.
  Msg PeerAnswer(const Msg& req, int code) { return NewResponse(req, code, "pt"); }

  // Receives from the peer's socket every send due up to `until`, recording when each came.
  std::vector<double> SendTimes(double until) {
    std::vector<double> at;
    for (double now = 0; now <= until; now += 0.5) {
      if (now > 0) Advance(500ms);
      while (peer.Recv(0ms)) at.push_back(now);
    }
    return at;
  }

  base::FakeClock clock;
  std::function<void(const Msg&)> onMsg;   // set before Start
  std::function<void(const Msg&)> onSend;  // set before Start; runs as a message leaves
  std::shared_ptr<Transport> tr;
  Addr me;
  Peer peer;
  Inbox inbox;
  std::jthread serve;
  std::mutex logMu;
  std::vector<std::string> logs;
};

TEST_F(TransportTest, MarksTheTopViaOfReceivedRequests) {
  Msg a = PeerRequest("OPTIONS", "z9hG4bKa1");
  a.Headers[0].Value = "SIP/2.0/UDP 10.9.9.9:5070;rport=1;branch=z9hG4bKa1;RECEIVED=8.8.8.8;x";
  a.Headers.insert(a.Headers.begin() + 1, Header{"Via", "SIP/2.0/UDP 10.1.1.1;received=1.1.1.1"});
  peer.Send(a, me);
  Msg b = PeerRequest("OPTIONS", "z9hG4bKb1", "c2");
  peer.Send(b, me);

  auto ra = inbox.WaitFor([](const Msg& m) { return m.CallID() == "c1"; });
  auto rb = inbox.WaitFor([](const Msg& m) { return m.CallID() == "c2"; });
  ASSERT_TRUE(ra && rb);
  const auto vias = ra->GetAll("Via");
  EXPECT_EQ(vias[0], fmt::format("SIP/2.0/UDP 10.9.9.9:5070;branch=z9hG4bKa1;x;received=127.0.0.1;rport={}",
                                 peer.addr.port));
  EXPECT_EQ(vias[1], "SIP/2.0/UDP 10.1.1.1;received=1.1.1.1");
  EXPECT_EQ(rb->GetAll("Via")[0],
            fmt::format("SIP/2.0/UDP 127.0.0.1:{};branch=z9hG4bKb1;received=127.0.0.1", peer.addr.port));
  EXPECT_EQ(ra->Src, peer.addr);
}

TEST_F(TransportTest, KeepAlivesAndGarbageLeaveNoTrace) {
  peer.SendRaw("\r\n\r\n", me);
  peer.SendRaw("     ", me);
  peer.SendRaw("HELLO", me);
  peer.Send(PeerRequest("OPTIONS", "z9hG4bKprobe"), me);
  ASSERT_TRUE(inbox.WaitFor(Method("OPTIONS")));
  Stop();
  EXPECT_EQ(inbox.Count(), 1u);
  std::lock_guard g(logMu);
  EXPECT_EQ(logs, std::vector<std::string>{"<<"});
}

TEST_F(TransportTest, RetransmittedRequestsGetTheLastAnswer) {
  Msg inv = PeerRequest("INVITE", "z9hG4bKinv");
  peer.Send(inv, me);
  auto got = inbox.WaitFor(Method("INVITE"));
  ASSERT_TRUE(got);
  // Before any answer a retransmission is swallowed. The transport reads one datagram after
  // another, so once a later request has reached the handler the copy has been dealt with; an
  // answer to it would already wait in the peer's socket.
  peer.Send(inv, me);
  peer.Send(PeerRequest("OPTIONS", "z9hG4bKmark", "c9"), me);
  ASSERT_TRUE(inbox.WaitFor(Method("OPTIONS")));
  EXPECT_FALSE(peer.Recv(50ms));

  ASSERT_TRUE(tr->Respond(*got, NewResponse(*got, 100, "")));
  auto trying = peer.Recv();
  ASSERT_TRUE(trying);
  EXPECT_EQ(trying->Status, 100);
  peer.Send(inv, me);
  auto again = peer.Recv();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, 100);

  ASSERT_TRUE(tr->Respond(*got, NewResponse(*got, 486, "lt")));
  EXPECT_EQ(peer.Recv()->Status, 486);
  peer.Send(inv, me);
  EXPECT_EQ(peer.Recv()->Status, 486);

  // The ACK of the 486 (same branch) is absorbed; a CANCEL is always a new request.
  Msg ack = PeerRequest("ACK", "z9hG4bKinv");
  peer.Send(ack, me);
  peer.Send(PeerRequest("CANCEL", "z9hG4bKinv", "c1", 1), me);
  ASSERT_TRUE(inbox.WaitFor(Method("CANCEL")));
  Stop();
  EXPECT_EQ(inbox.Count(Method("INVITE")), 1u);
  EXPECT_EQ(inbox.Count(Method("ACK")), 0u);
}

TEST_F(TransportTest, OkToInviteIsRepeatedElevenTimesWithoutAck) {
  peer.Send(PeerRequest("INVITE", "z9hG4bK2xx"), me);
  auto got = inbox.WaitFor(Method("INVITE"));
  ASSERT_TRUE(got);
  ASSERT_TRUE(tr->Respond(*got, NewResponse(*got, 200, "lt")));
  EXPECT_EQ(SendTimes(40),
            (std::vector<double>{0, 0.5, 1.5, 3.5, 7.5, 11.5, 15.5, 19.5, 23.5, 27.5, 31.5}));
}

TEST_F(TransportTest, AckOfAnyBranchStopsTheOkAndReachesTheOwner) {
  peer.Send(PeerRequest("INVITE", "z9hG4bKok"), me);
  auto got = inbox.WaitFor(Method("INVITE"));
  ASSERT_TRUE(got);
  ASSERT_TRUE(tr->Respond(*got, NewResponse(*got, 200, "lt")));
  EXPECT_EQ(SendTimes(2), (std::vector<double>{0, 0.5, 1.5}));
  peer.Send(PeerRequest("ACK", "z9hG4bKnewbranch"), me);
  ASSERT_TRUE(inbox.WaitFor(Method("ACK")));
  EXPECT_TRUE(SendTimes(40).empty());
}

// A phone that acknowledges the 200 the instant it leaves: its ACK is handled before the send
// has even returned, and the 200 is never repeated.
class InstantAckTest : public TransportTest {
 protected:
  void SetUp() override {
    onSend = [this](const Msg& m) {
      if (m.Request || m.Status != 200 || m.CSeq().second != "INVITE") return;
      peer.Send(PeerRequest("ACK", "z9hG4bKack", "c1", 1), me);
      acked = inbox.WaitFor(Method("ACK")).has_value();
    };
    Start({});
  }
  bool acked = false;
};

TEST_F(InstantAckTest, AckRightAfterTheOkStopsItsRepetition) {
  peer.Send(PeerRequest("INVITE", "z9hG4bKfast"), me);
  auto got = inbox.WaitFor(Method("INVITE"));
  ASSERT_TRUE(got);
  ASSERT_TRUE(tr->Respond(*got, NewResponse(*got, 200, "lt")));
  ASSERT_TRUE(acked);
  EXPECT_EQ(SendTimes(40), std::vector<double>{0}) << "the 200 went out again after its ACK";
}

TEST_F(TransportTest, NewerOkReplacesTheOlderRepetition) {
  peer.Send(PeerRequest("INVITE", "z9hG4bKre"), me);
  auto got = inbox.WaitFor(Method("INVITE"));
  ASSERT_TRUE(got);
  ASSERT_TRUE(tr->Respond(*got, NewResponse(*got, 200, "lt")));
  ASSERT_TRUE(tr->Respond(*got, NewResponse(*got, 200, "lt")));
  EXPECT_EQ(peer.Drain(), 2);
  // Only one repetition runs: one resend at 0.5 s, not two.
  Advance(500ms);
  EXPECT_EQ(peer.Drain(), 1);
}

TEST_F(TransportTest, ServerEntriesAreForgottenAfterThirtyTwoToThirtySevenSeconds) {
  Msg opt = PeerRequest("OPTIONS", "z9hG4bKjan");
  peer.Send(opt, me);
  auto got = inbox.WaitFor(Method("OPTIONS"));
  ASSERT_TRUE(got);
  ASSERT_TRUE(tr->Respond(*got, NewResponse(*got, 200, "x")));
  ASSERT_TRUE(peer.Recv());
  Advance(32s);
  peer.Send(opt, me);
  EXPECT_EQ(peer.Recv()->Status, 200) << "still remembered at 32 s";
  Advance(5s);
  peer.Send(opt, me);
  ASSERT_TRUE(Eventually([&] { return inbox.Count(Method("OPTIONS")) == 2; }));
}

// A flood of strangers' requests does not keep 32 s of answers: past the cap the oldest answered
// one is forgotten first, and one still being handled never is.
class RememberTest : public TransportTest {
 protected:
  void SetUp() override { Start({.remember = 3}); }
  Msg Handled(const std::string& id) {
    peer.Send(PeerRequest("OPTIONS", "z9hG4bK" + id, id), me);
    auto got = inbox.WaitFor([&](const Msg& m) { return m.CallID() == id; });
    EXPECT_TRUE(got);
    return got ? *got : Msg{};
  }
  void Answer(const Msg& req) {
    ASSERT_TRUE(tr->Respond(req, NewResponse(req, 200, "x")));
    ASSERT_TRUE(peer.Recv());
  }
  std::size_t Seen(const std::string& id) {
    return inbox.Count([&](const Msg& m) { return m.CallID() == id; });
  }
};

TEST_F(RememberTest, PastTheCapTheOldestAnsweredRequestIsForgotten) {
  Answer(Handled("r1"));
  const Msg busy = Handled("r2");  // never answered
  Answer(Handled("r3"));
  Answer(Handled("r4"));  // four remembered: r1 goes
  Answer(Handled("r5"));  // r2 is still being handled: r3 goes
  // Their retransmissions: the remembered ones are answered again by the transport, the one
  // being handled is swallowed, the forgotten ones are handled as new (and, being new, push
  // the others out in turn: they come last).
  for (const char* id : {"r4", "r5", "r2", "r1", "r3"}) {
    peer.Send(PeerRequest("OPTIONS", std::string("z9hG4bK") + id, id), me);
  }
  ASSERT_TRUE(Eventually([&] { return Seen("r1") == 2 && Seen("r3") == 2; }));
  EXPECT_EQ(peer.Recv()->CallID(), "r4");
  EXPECT_EQ(peer.Recv()->CallID(), "r5");
  EXPECT_EQ(Seen("r2"), 1u);
  EXPECT_EQ(Seen("r4"), 1u);
  EXPECT_EQ(Seen("r5"), 1u);
  Answer(busy);
}

TEST_F(TransportTest, RequestsWithoutCookieAreToldApartByDialogAndSource) {
  // Two old-style requests with empty branches: different calls, both new.
  peer.Send(PeerRequest("INVITE", "", "old1"), me);
  peer.Send(PeerRequest("INVITE", "", "old2"), me);
  ASSERT_TRUE(Eventually([&] { return inbox.Count(Method("INVITE")) == 2; }));
  auto first = inbox.WaitFor([](const Msg& m) { return m.CallID() == "old1"; });
  ASSERT_TRUE(tr->Respond(*first, NewResponse(*first, 486, "t")));
  EXPECT_EQ(peer.Recv()->Status, 486);
  // Its retransmission is recognised, and so is the ACK of the 486.
  peer.Send(PeerRequest("INVITE", "", "old1"), me);
  EXPECT_EQ(peer.Recv()->Status, 486);
  peer.Send(PeerRequest("ACK", "", "old1"), me);
  peer.Send(PeerRequest("OPTIONS", "z9hG4bKprobe"), me);
  ASSERT_TRUE(inbox.WaitFor(Method("OPTIONS")));
  Stop();
  EXPECT_EQ(inbox.Count(Method("INVITE")), 2u);
  EXPECT_EQ(inbox.Count(Method("ACK")), 0u);
}

TEST(ServerKey, Forms) {
  Msg m;
  m.Request = true;
  m.Method = "ACK";
  m.Add("Via", "SIP/2.0/UDP h;branch=z9hG4bKabc");
  m.Add("Call-ID", "c");
  m.Add("CSeq", "7 ACK");
  m.Add("From", "<sip:a@h>;tag=f1");
  m.Src = Addr{0x0A000001, 5060};
  EXPECT_EQ(ServerKey(m), "z9hG4bKabc|INVITE");
  m.Headers[0].Value = "SIP/2.0/UDP h;branch=z9hG4bK";
  EXPECT_EQ(ServerKey(m), "2543|c|7|INVITE|f1|10.0.0.1:5060");
  m.Method = "CANCEL";
  m.Headers[0].Value = "SIP/2.0/UDP h";
  EXPECT_EQ(ServerKey(m), "2543|c|7|CANCEL|f1|10.0.0.1:5060");
}

TEST_F(TransportTest, UnansweredRequestsRetransmitAndTimeOut) {
  struct Case {
    std::string method;
    std::vector<double> sends;
  };
  const Case cases[] = {
      {"OPTIONS", {0, 0.5, 1.5, 3.5, 7.5, 11.5, 15.5, 19.5, 23.5, 27.5, 31.5}},
      {"INVITE", {0, 0.5, 1.5, 3.5, 7.5, 15.5, 31.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const Msg req = OwnRequest(c.method);
    auto tx = tr->Request(req, peer.addr);
    std::vector<double> at;
    for (double now = 0; now < 32; now += 0.5) {
      if (now > 0) Advance(500ms);
      while (auto m = peer.Recv(0ms)) {
        EXPECT_EQ(m->Bytes(), req.Bytes());
        at.push_back(now);
      }
    }
    EXPECT_EQ(at, c.sends);
    EXPECT_FALSE(tx->Responses().Closed());
    Advance(500ms);
    auto r = tx->Responses().TryRecv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 408);
    EXPECT_EQ(r->Reason, "Request Timeout");
    EXPECT_TRUE(r->Src.Empty());
    EXPECT_EQ(r->CallID(), req.CallID());
    EXPECT_EQ(r->Branch(), req.Branch());
    EXPECT_EQ(r->Get("CSeq"), req.Get("CSeq"));
    EXPECT_TRUE(tx->Responses().Drained());
    Advance(10s);
    EXPECT_EQ(peer.Drain(), 0) << "the local 408 is never acknowledged";
  }
}

TEST_F(TransportTest, ProvisionalStopsInviteButNotOptions) {
  auto inv = tr->Request(OwnRequest("INVITE"), peer.addr);
  auto opt = tr->Request(OwnRequest("OPTIONS"), peer.addr);
  auto invSeen = peer.Recv(), optSeen = peer.Recv();
  ASSERT_TRUE(invSeen && optSeen);
  if (invSeen->Method != "INVITE") std::swap(invSeen, optSeen);
  peer.Send(PeerAnswer(*invSeen, 180), me);
  peer.Send(PeerAnswer(*optSeen, 100), me);
  ASSERT_TRUE(Eventually([&] { return inv->Responses().Size() == 1 && opt->Responses().Size() == 1; }));

  int invSends = 0, optSends = 0;
  for (int i = 0; i < 80; ++i) {
    Advance(500ms);
    while (auto m = peer.Recv(0ms)) (m->Method == "INVITE" ? invSends : optSends)++;
  }
  EXPECT_EQ(invSends, 0);
  EXPECT_EQ(optSends, 10);
  EXPECT_EQ(opt->Responses().TryRecv()->Status, 100);
  EXPECT_EQ(opt->Responses().TryRecv()->Status, 408);
  // The INVITE in Proceeding never times out here.
  EXPECT_EQ(inv->Responses().TryRecv()->Status, 180);
  EXPECT_FALSE(inv->Responses().Closed());

  // Its 486 comes, is acknowledged, and is acknowledged again when retransmitted.
  const Msg busy = PeerAnswer(*invSeen, 486);
  peer.Send(busy, me);
  auto ack = peer.Recv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Method, "ACK");
  EXPECT_EQ(ack->URI, invSeen->URI);
  EXPECT_EQ(ack->Branch(), invSeen->Branch());
  EXPECT_EQ(ack->Get("CSeq"), "5 ACK");
  EXPECT_EQ(ack->ToTag(), "pt");
  EXPECT_EQ(ack->Get("Max-Forwards"), "70");
  EXPECT_TRUE(ack->Body.empty());
  peer.Send(busy, me);
  EXPECT_EQ(peer.Recv()->Method, "ACK");
  EXPECT_EQ(inv->Responses().TryRecv()->Status, 486);
  EXPECT_TRUE(inv->Responses().Drained());
}

TEST_F(TransportTest, AnAbandonedInviteIsForgotten) {
  auto inv = tr->Request(OwnRequest("INVITE"), peer.addr);
  auto seen = peer.Recv();
  ASSERT_TRUE(seen);
  peer.Send(PeerAnswer(*seen, 180), me);
  ASSERT_TRUE(Eventually([&] { return inv->Responses().Size() == 1; }));
  tr->Abandon(inv);
  EXPECT_EQ(inv->Responses().TryRecv()->Status, 180);
  EXPECT_TRUE(inv->Responses().Drained());
  // A final that comes after all matches no transaction any more.
  peer.Send(PeerAnswer(*seen, 487), me);
  auto stray = inbox.WaitFor([](const Msg& m) { return !m.Request; });
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->Status, 487);
  tr->Abandon(inv);  // again: nothing happens
}

TEST_F(TransportTest, RepeatedOkGoesToTheOwnerAndLateProvisionalIsDropped) {
  auto tx = tr->Request(OwnRequest("INVITE"), peer.addr);
  auto seen = peer.Recv();
  ASSERT_TRUE(seen);
  const Msg ok = PeerAnswer(*seen, 200);
  peer.Send(ok, me);
  ASSERT_TRUE(Eventually([&] { return tx->Responses().Closed(); }));
  EXPECT_EQ(tx->Responses().TryRecv()->Status, 200);
  peer.Send(PeerAnswer(*seen, 180), me);
  peer.Send(ok, me);
  auto repeated = inbox.WaitFor([](const Msg& m) { return !m.Request; });
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->Status, 200);
  EXPECT_EQ(peer.Recv(50ms), std::nullopt) << "a 2xx is acknowledged by the owner, not here";
  Stop();
  EXPECT_EQ(inbox.Count(), 1u);
}

TEST_F(TransportTest, FinishedTransactionsAreForgottenAfterTheirTimer) {
  struct Case {
    std::string method;
    int answer;  // 0: none, the transaction times out
    std::chrono::milliseconds kept;  // after the final, while retransmitted finals are absorbed
  };
  const Case cases[] = {
      {"OPTIONS", 200, 5s},
      {"OPTIONS", 0, 0s},
      {"INVITE", 486, 32s},
  };
  // A request the receive loop takes after what the peer sent last has reached the owner only
  // once the loop is done with that, and has let go of the transaction it matched.
  int marks = 0;
  const auto loopDone = [&] {
    const std::string mark = fmt::format("mark-{}", ++marks);
    peer.Send(PeerRequest("OPTIONS", NewBranch(), mark), me);
    return inbox.WaitFor([&](const Msg& m) { return m.Request && m.CallID() == mark; }).has_value();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.answer));
    auto tx = tr->Request(OwnRequest(c.method), peer.addr);
    const auto seen = peer.Recv();
    ASSERT_TRUE(seen);
    const Msg final = PeerAnswer(*seen, c.answer == 0 ? 200 : c.answer);
    if (c.answer != 0) {
      peer.Send(final, me);
      ASSERT_TRUE(Eventually([&] { return tx->Responses().Closed(); }));
      // The queue closes before the receive loop has scheduled the transaction's end; the
      // clock may move once it has.
      ASSERT_TRUE(loopDone());
    } else {
      Advance(32s);
      ASSERT_TRUE(tx->Responses().Closed());
    }
    EXPECT_EQ(tx->Responses().TryRecv()->Status, c.answer == 0 ? 408 : c.answer);
    // The owner lets go; only the transport may still hold the transaction.
    const std::weak_ptr<ClientTx> weak = tx;
    tx.reset();
    if (c.kept > 0s) {
      Advance(c.kept - 500ms);
      EXPECT_FALSE(weak.expired());
      if (c.method == "INVITE") {
        peer.Drain();
        peer.Send(final, me);
        const auto ack = peer.Recv();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->Method, "ACK");
        // The loop sends the ACK while it still holds the transaction.
        ASSERT_TRUE(loopDone());
      }
      Advance(500ms);
    }
    EXPECT_TRUE(weak.expired());
    // A final that comes later matches nothing and reaches the owner.
    peer.Send(final, me);
    const auto stray = inbox.WaitFor([&](const Msg& m) { return !m.Request && m.CallID() == seen->CallID(); });
    ASSERT_TRUE(stray);
    EXPECT_EQ(stray->Status, final.Status);
    peer.Drain();
  }
}

TEST_F(TransportTest, ResponsesOutsideTransactionsReachTheOwner) {
  auto inv = tr->Request(OwnRequest("INVITE"), peer.addr);
  auto seen = peer.Recv();
  ASSERT_TRUE(seen);
  // The answer to a CANCEL of that INVITE carries the same branch but another method.
  Msg cancelOk = PeerAnswer(*seen, 200);
  cancelOk.Headers[4].Value = "5 CANCEL";
  peer.Send(cancelOk, me);
  Msg stranger = PeerAnswer(*seen, 200);
  stranger.Headers[0].Value = "SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKunknown";
  peer.Send(stranger, me);
  ASSERT_TRUE(Eventually([&] { return inbox.Count() == 2; }));
  EXPECT_EQ(inv->Responses().Size(), 0u);
}

TEST_F(TransportTest, FinalIsDeliveredEvenAfterAFloodOfProvisionals) {
  auto tx = tr->Request(OwnRequest("INVITE"), peer.addr);
  auto seen = peer.Recv();
  ASSERT_TRUE(seen);
  for (int i = 0; i < 40; ++i) peer.Send(PeerAnswer(*seen, 183), me);
  peer.Send(PeerAnswer(*seen, 200), me);
  ASSERT_TRUE(Eventually([&] { return tx->Responses().Closed(); }));
  std::vector<int> got;
  while (auto r = tx->Responses().TryRecv()) got.push_back(r->Status);
  ASSERT_EQ(got.size(), ClientTx::kQueue);
  EXPECT_EQ(got.back(), 200);
  EXPECT_EQ(got[30], 183);
}

TEST_F(TransportTest, CloseEndsPendingTransactionsAndWakesReaders) {
  auto inv = tr->Request(OwnRequest("INVITE"), peer.addr);
  auto opt = tr->Request(OwnRequest("OPTIONS"), peer.addr);
  std::optional<Msg> readInv = Msg{}, readOpt = Msg{};
  std::jthread a([&] { readInv = inv->Responses().Recv(); });
  std::jthread b([&] { readOpt = opt->Responses().Recv(); });
  Stop();
  a.join();
  b.join();
  EXPECT_FALSE(readInv);
  EXPECT_FALSE(readOpt);
  EXPECT_TRUE(inv->Responses().Drained());
  // After Close nothing is sent and new transactions end at once.
  auto late = tr->Request(OwnRequest("OPTIONS"), peer.addr);
  EXPECT_TRUE(late->Responses().Drained());
  EXPECT_FALSE(tr->Send(OwnRequest("OPTIONS"), peer.addr));
  tr->Close();  // again: nothing happens
}

// One task can wait for many transactions: each reports its end once, whichever way it ends,
// and its queue holds the final by then.
TEST_F(TransportTest, EveryTransactionReportsItsEndOnce) {
  std::atomic<int> answered{0}, timedOut{0}, replaced{0}, abandoned{0}, closed{0}, late{0};
  const auto count = [](std::atomic<int>& n) { return [&n] { ++n; }; };

  auto ok = tr->Request(OwnRequest("OPTIONS"), peer.addr, count(answered));
  auto seen = peer.Recv();
  ASSERT_TRUE(seen);
  peer.Send(PeerAnswer(*seen, 200), me);
  ASSERT_TRUE(Eventually([&] { return answered == 1; }));
  const auto final = ok->Responses().TryRecv();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->Status, 200);

  auto silent = tr->Request(OwnRequest("OPTIONS"), peer.addr, count(timedOut));
  Advance(31s);
  EXPECT_EQ(timedOut, 0);
  Advance(1s);
  EXPECT_EQ(timedOut, 1);

  Msg twice = OwnRequest("OPTIONS");
  auto first = tr->Request(twice, peer.addr, count(replaced));
  auto second = tr->Request(twice, peer.addr, count(closed));
  EXPECT_EQ(replaced, 1);

  auto inv = tr->Request(OwnRequest("INVITE"), peer.addr, count(abandoned));
  tr->Abandon(inv);
  tr->Abandon(inv);
  EXPECT_EQ(abandoned, 1);

  EXPECT_EQ(closed, 0);
  Stop();
  EXPECT_EQ(closed, 1);
  auto after = tr->Request(OwnRequest("OPTIONS"), peer.addr, count(late));
  EXPECT_EQ(late, 1);
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(timedOut, 1);
  EXPECT_EQ(replaced, 1);
}

TEST_F(TransportTest, SendsNeedADestination) {
  auto r = tr->Send(OwnRequest("OPTIONS"), Addr{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "нет адреса назначения");
  Msg req = OwnRequest("OPTIONS");
  auto resp = tr->Respond(req, NewResponse(req, 200, "x"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "нет адреса назначения");
  // A transaction without a destination still ends, with the 408.
  auto tx = tr->Request(OwnRequest("OPTIONS"), Addr{});
  Advance(32s);
  EXPECT_EQ(tx->Responses().TryRecv()->Status, 408);
}

TEST(Listen, Errors) {
  EXPECT_FALSE(Listen("127.0.0.1"));
  EXPECT_FALSE(Listen("127.0.0.1:99999"));
  EXPECT_FALSE(Listen("no-such-host.invalid:0"));
  auto a = Listen("127.0.0.1:0");
  ASSERT_TRUE(a);
  auto b = Listen(fmt::format("127.0.0.1:{}", (*a)->LocalPort()));
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Message().find("listen udp"), std::string::npos) << b.error().Message();
  auto any = Listen(":0");
  ASSERT_TRUE(any) << any.error().Message();
  EXPECT_NE((*any)->LocalPort(), 0);
}

// One worker; two messages may wait or run, and two more that must not be lost.
class CappedTransportTest : public TransportTest {
 protected:
  void SetUp() override {
    onMsg = [this](const Msg& m) {
      if (m.CallID() == "h1") {
        ++running;
        release.wait();
      }
    };
    Start({.workers = 1, .maxHandlers = 2, .reserve = 2});
  }
  void TearDown() override {
    release.count_down(release.try_wait() ? 0 : 1);
    Stop();
  }
  std::size_t Received() {
    std::lock_guard g(logMu);
    return static_cast<std::size_t>(std::count(logs.begin(), logs.end(), "<<"));
  }

  std::latch release{1};
  std::atomic<int> running{0};
};

TEST_F(CappedTransportTest, PastTheCapNewRequestsAreDroppedButAckAndByeAreNot) {
  peer.Send(PeerRequest("INVITE", "z9hG4bKh1", "h1"), me);
  ASSERT_TRUE(Eventually([&] { return running == 1; }));
  peer.Send(PeerRequest("INVITE", "z9hG4bKh2", "h2"), me);  // waits for the worker
  const Msg third = PeerRequest("INVITE", "z9hG4bKh3", "h3");
  peer.Send(third, me);
  peer.Send(PeerRequest("OPTIONS", "z9hG4bKh4", "h4"), me);
  peer.Send(PeerRequest("BYE", "z9hG4bKh5", "h5"), me);
  peer.Send(PeerRequest("ACK", "z9hG4bKh6", "h6"), me);
  // Past the reserve too: the reader holds this one until there is room.
  peer.Send(PeerRequest("BYE", "z9hG4bKh7", "h7"), me);
  // The reader takes one datagram after another: once it has read the last, it has decided
  // about every one before it.
  ASSERT_TRUE(Eventually([&] { return Received() == 7; }));
  EXPECT_EQ(inbox.Count(), 0u);
  {
    std::lock_guard g(logMu);
    const auto warnings = std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
      return l.starts_with("!! перегрузка: занято обработчиков 2, запрос отброшен");
    });
    EXPECT_EQ(warnings, 1) << "one warning per ten seconds";
  }
  release.count_down();
  ASSERT_TRUE(Eventually([&] { return inbox.Count() == 5; }));
  for (const char* id : {"h1", "h2", "h5", "h6", "h7"}) {
    EXPECT_EQ(inbox.Count([&](const Msg& m) { return m.CallID() == id; }), 1u) << id;
  }
  // The dropped request was forgotten: its retransmission is handled now that there is room.
  peer.Send(third, me);
  ASSERT_TRUE(inbox.WaitFor([](const Msg& m) { return m.CallID() == "h3"; }));
  EXPECT_EQ(inbox.Count([](const Msg& m) { return m.CallID() == "h4"; }), 0u);
}

std::size_t ThreadsOfProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A burst of requests, most of them new, with ACKs, BYEs and stray responses among them, on a
// small queue that overflows: the transport's own workers handle everything, no thread is
// started for any message, and whatever is dropped, it is never an ACK, a BYE or a response.
class BurstTest : public TransportTest {
 protected:
  void SetUp() override {
    onMsg = [this](const Msg&) {
      const std::size_t threads = ThreadsOfProcess();
      {
        std::lock_guard g(seenMu);
        tids.insert(gettid());
        maxThreads = std::max(maxThreads, threads);
      }
      // Handling takes a while, so that the reader outruns the workers.
      std::this_thread::sleep_for(200us);
    };
    Start({.workers = 2, .maxHandlers = 8, .reserve = 8});
  }
  std::size_t Received() {
    std::lock_guard g(logMu);
    return static_cast<std::size_t>(std::count(logs.begin(), logs.end(), "<<"));
  }

  std::mutex seenMu;
  std::set<pid_t> tids;
  std::size_t maxThreads = 0;
};

TEST_F(BurstTest, NoThreadPerMessageAndNothingThatMustArriveIsLost) {
  const std::size_t before = ThreadsOfProcess();
  constexpr int kMessages = 2000, kChunk = 50;
  int mustArrive = 0;
  for (int i = 0; i < kMessages; ++i) {
    const std::string id = fmt::format("b{}", i);
    switch (i % 8) {
      case 3:
        peer.Send(PeerRequest("ACK", NewBranch(), id), me);
        ++mustArrive;
        break;
      case 5:
        peer.Send(PeerRequest("BYE", NewBranch(), id), me);
        ++mustArrive;
        break;
      case 7: {
        // A 200 to an INVITE of no transaction (a phone's repeated answer).
        peer.Send(NewResponse(OwnRequest("INVITE"), 200, "pt"), me);
        ++mustArrive;
        break;
      }
      default:
        peer.Send(PeerRequest("OPTIONS", NewBranch(), id), me);
    }
    // In chunks the socket's buffer holds whatever the system caps it at: what the kernel
    // would drop is not the transport's doing.
    if (i % kChunk == kChunk - 1) {
      ASSERT_TRUE(Eventually([&] { return Received() == static_cast<std::size_t>(i + 1); }));
    }
  }
  const auto isMust = [](const Msg& m) { return !m.Request || m.Method == "ACK" || m.Method == "BYE"; };
  ASSERT_TRUE(Eventually([&] { return inbox.Count(isMust) == static_cast<std::size_t>(mustArrive); }, 30s))
      << inbox.Count(isMust) << " of " << mustArrive;
  Stop();
  std::lock_guard g(seenMu);
  EXPECT_LE(tids.size(), 2u);
  EXPECT_LE(maxThreads, before);
}

}  // namespace
}  // namespace orbalt::sip

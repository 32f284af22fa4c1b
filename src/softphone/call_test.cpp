/*
 * Runs a real phone against a test server in the role of the exchange and a media peer in the role
 * of the far end, and checks both what goes over the wire and which states are reported. Time in
 * the phone is moved by the tests with Advance, while messages travel in real time, so many checks
 * wait in Eventually or WaitState. Calls that block until the exchange answers, such as Hold and
 * Transfer, run through Go while the test body plays the server. Two parameterized suites cover
 * the answers to an INVITE and the hang-up before any answer; the others cover single scenarios.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "g711/g711.h"
#include "softphone/phone.h"
#include "softphone/testing/fixture.h"

namespace orbalt::softphone {
namespace {

using namespace std::chrono_literals;
using testing::MediaPeer;
using testing::PhoneTest;
using testing::Server;

// One RTP packet as it came off the wire.
struct Packet {
  bool marker = false;
  int pt = 0;
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  std::vector<std::uint8_t> payload;
};

// Empty on a time-out and on anything shorter than the fixed 12-byte header. The payload is taken
// from byte 12 on, so the packet must have no extension or list of sources. A limit of 0ms just
// polls.
std::optional<Packet> ReadPacket(MediaPeer& m, std::chrono::milliseconds limit = 10s) {
  auto b = m.Recv(limit);
  if (!b || b->size() < 12) return std::nullopt;
  const auto& d = *b;
  Packet p;
  // The second byte holds the marker in its top bit and the payload type in the other seven: 0xE5
  // is type 101 with the marker set.
  p.marker = (d[1] & 0x80) != 0;
  p.pt = d[1] & 0x7f;
  p.seq = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
  p.ts = static_cast<std::uint32_t>(d[4]) << 24 | static_cast<std::uint32_t>(d[5]) << 16 |
         static_cast<std::uint32_t>(d[6]) << 8 | d[7];
  p.payload.assign(d.begin() + 12, d.end());
  return p;
}

// A packet with RTP version 2, no marker, timestamp 1 and source 7. The tests vary type, sequence
// number and payload.
std::vector<std::uint8_t> RTP(int pt, std::uint16_t seq, std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> b = {0x80, static_cast<std::uint8_t>(pt), static_cast<std::uint8_t>(seq >> 8),
                                 static_cast<std::uint8_t>(seq), 0, 0, 0, 1, 0, 0, 0, 7};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The next response of `tx` with `status`, waiting in real time.
std::optional<sip::Msg> Response(const std::shared_ptr<sip::ClientTx>& tx, int status) {
  std::optional<sip::Msg> found;
  testutil::Eventually([&] {
    // Responses before the wanted one are thrown away, while those behind it stay in the queue:
    // after asking for the 180, the final answer can still be read from the same transaction.
    while (auto m = tx->Responses().TryRecv()) {
      if (m->Status == status) {
        found = std::move(*m);
        return true;
      }
    }
    return false;
  });
  return found;
}

// Shared steps of the call tests: `server` speaks SIP as the exchange and `far` is the other end
// of the audio, whose address the server's SDP names.
class CallTest : public PhoneTest {
 protected:
  base::Addr PhoneAddr() const { return {INADDR_LOOPBACK, phone->LocalPort()}; }

  // The order of `pts` matters, since the phone takes the first G.711 type in the answer as the
  // one it sends.
  void AnswerOK(const sip::Msg& inv, const std::vector<int>& pts = {0}, int dtmf = 101) {
    server.Reply(inv, 200, [&](sip::Msg& r) {
      r.Add("Contact", "<sip:102@" + server.Addr().String() + ">");
      r.Add("Content-Type", "application/sdp");
      r.Body = far.SDP(pts, dtmf);
    });
  }
  // Places a call to 102 and lets the server answer it; the INVITE.
  sip::Msg Talk(const std::vector<int>& pts = {0}, int dtmf = 101) {
    auto called = phone->Call("102");
    EXPECT_TRUE(called) << called.error().Message();
    auto inv = server.Next("INVITE");
    EXPECT_TRUE(inv);
    if (!inv) return {};
    AnswerOK(*inv, pts, dtmf);
    EXPECT_TRUE(server.Next("ACK"));
    // The ACK alone is too early for audio: the phone sets its media target after sending it and
    // reports "talking" last.
    EXPECT_TRUE(WaitState([](const State& s) { return s.Status == "talking"; }));
    return *inv;
  }
  // An INVITE from the exchange to the agent.
  std::shared_ptr<sip::ClientTx> Ring(const std::string& callID, const std::string& sdp,
                                      const std::string& from = "\"Анна\" <sip:0991234567@127.0.0.1>;tag=ft") {
    // To has no tag yet, as in any first INVITE; the phone adds its own in the 180 and in the
    // final answer.
    sip::Msg inv = server.NewRequest("INVITE", callID, from, "<sip:101@127.0.0.1>", 1);
    inv.Add("Content-Type", "application/sdp");
    inv.Body = sdp;
    return server.Send(std::move(inv), PhoneAddr());
  }
  // A request of the exchange inside the call that `ringing` (the agent's 180) belongs to.
  sip::Msg InCall(std::string_view method, const sip::Msg& ringing, std::int64_t cseq) {
    // From and To are taken over unswapped, because the exchange is the caller in these calls. To
    // already has the phone's tag, which marks the request as belonging to the call.
    return server.NewRequest(method, ringing.CallID(), ringing.Get("From"), ringing.Get("To"), cseq);
  }
  int PhoneRTPPort(const sip::Msg& withSDP) {
    auto s = sip::ParseSDP(withSDP.Body);
    EXPECT_TRUE(s);
    return s ? s->Port : 0;
  }
  MediaPeer far;
};

// One outgoing call: what the server answers, and what the phone must report and send in return.
// authHeader is looked at from the second INVITE on, so it stays empty in cases with a single one.
struct DialCase {
  std::string name;
  std::vector<std::vector<int>> answers;  // the answers to each INVITE in turn
  std::vector<std::string> statuses;      // the reported call statuses after "dialing"
  std::string ended;
  std::string authHeader;
};

class SoftphoneDial : public CallTest, public ::testing::WithParamInterface<DialCase> {};

// Plays the server's part INVITE by INVITE, then compares the whole run of reported states. The
// number is given with spaces around it to show that they are trimmed before it reaches the URI.
TEST_P(SoftphoneDial, Answers) {
  const auto& c = GetParam();
  StartRegistered();
  auto called = phone->Call(" 102 ");
  ASSERT_TRUE(called) << called.error().Message();
  std::string callID;
  for (std::size_t i = 0; i < c.answers.size(); ++i) {
    auto inv = server.Next("INVITE");
    ASSERT_TRUE(inv);
    // Each INVITE after a challenge is a new request of the same call: the number goes from 1 to 2
    // while the Call-ID stays.
    EXPECT_EQ(inv->CSeq().first, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(inv->URI, "sip:102@" + server.Addr().String());
    EXPECT_EQ(inv->Get("To"), "<sip:102@" + server.Addr().String() + ">");
    EXPECT_EQ(inv->Get("Allow"), "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, REFER, NOTIFY");
    EXPECT_EQ(inv->Get("User-Agent"), "Orbalt Operator/1.9.2");
    EXPECT_NE(inv->Body.find("m=audio "), std::string::npos);
    // Before the answer the phone offers both G.711 laws and type 101 for keys.
    EXPECT_NE(inv->Body.find(" RTP/AVP 0 8 101\r\n"), std::string::npos) << inv->Body;
    if (i == 0) {
      callID = std::string(inv->CallID());
      EXPECT_TRUE(std::regex_match(callID, std::regex("[0-9a-f]{24}@op"))) << callID;
    } else {
      EXPECT_EQ(inv->CallID(), callID);
      EXPECT_TRUE(server.Authorized(*inv, c.authHeader, "101", "s3cret")) << inv->Bytes();
    }
    for (int a : c.answers[i]) {
      if (a == 401 || a == 407) {
        server.Challenge(*inv, a);
      } else if (a == 200) {
        AnswerOK(*inv);
        auto ack = server.Next("ACK");
        ASSERT_TRUE(ack);
        // The ACK takes the number of the INVITE that was answered, so after a challenge it is "2
        // ACK".
        EXPECT_EQ(ack->Get("CSeq"), fmt::format("{} ACK", i + 1));
        EXPECT_EQ(ack->URI, "sip:102@" + server.Addr().String());
        EXPECT_EQ(ack->ToTag(), server.tag);
      } else {
        server.Reply(*inv, a);
      }
    }
  }
  const std::string last = c.statuses.back();
  // "idle" is also the state before the call, so for calls that fail the reason has to match too.
  // Otherwise the wait could end on an old state.
  auto fin = WaitState([&](const State& s) { return s.Status == last && (last != "idle" || s.Ended == c.ended); });
  ASSERT_TRUE(fin);
  std::vector<std::string> seen;
  for (const auto& s : States()) {
    // Leaves out the idle states from before the call, which have no outgoing direction yet.
    if (s.Status != "idle" || s.Dir == "out") seen.push_back(s.Status);
  }
  std::vector<std::string> want = {"dialing"};
  want.insert(want.end(), c.statuses.begin(), c.statuses.end());
  EXPECT_EQ(seen, want);
  EXPECT_EQ(fin->Ended, c.ended);
  EXPECT_EQ(fin->Number, "102");
  EXPECT_EQ(fin->Dir, "out");
  if (last == "talking") phone->Hangup();
}

// The first case shows that 100 and the 183 after a 180 report nothing: four answers make two
// states. The challenge cases go from "dialing" straight to their end, so the 401 or 407 itself is
// never reported. 402 has no text of its own and shows its number.
INSTANTIATE_TEST_SUITE_P(
    Answers, SoftphoneDial,
    ::testing::Values(DialCase{"RingingThenAnswered", {{100, 180, 183, 200}}, {"ringing", "talking"}, "", ""},
                      DialCase{"Busy", {{486}}, {"idle"}, "занято или нет свободной линии", ""},
                      DialCase{"PaymentRequired", {{402}}, {"idle"}, "не удался (402)", ""},
                      DialCase{"ProxyChallenge", {{407}, {200}}, {"talking"}, "", "Proxy-Authorization"},
                      DialCase{"Challenge", {{401}, {200}}, {"talking"}, "", "Authorization"},
                      DialCase{"ChallengedAgain", {{407}, {407}}, {"idle"}, "АТС не приняла пароль", "Proxy-Authorization"},
                      DialCase{"NotFound", {{404}}, {"idle"}, "номер не найден", ""}),
    [](const auto& info) { return info.param.name; });

class SoftphoneCall : public CallTest {
 protected:
  // The agent that a report of "dialing" hangs up, when set.
  std::atomic<Phone*> hangUpWhenDialing = nullptr;
};

// Numbers with a host or a parameter are turned down before a message is built. The counts at the
// end prove it: the one INVITE is that of Talk, and no REFER was sent.
TEST_F(SoftphoneCall, RefusedBeforeAnythingIsSent) {
  StartRegistered();
  EXPECT_EQ(phone->Call("  ").error().Message(), "номер не указан");
  EXPECT_EQ(phone->Call("101@10.0.0.9").error().Message(), "неверный номер");
  EXPECT_EQ(phone->Call("102;transport=tcp").error().Message(), "неверный номер");
  Talk();
  EXPECT_EQ(phone->Call("103").error().Message(), "сначала завершите текущий звонок");
  EXPECT_EQ(phone->Transfer("101@10.0.0.9").error().Message(), "неверный номер");
  EXPECT_EQ(phone->Transfer("  ").error().Message(), "куда переводить?");
  phone->Hangup();
  ASSERT_TRUE(server.Next("BYE"));
  EXPECT_EQ(server.Count("INVITE"), 1);
  EXPECT_EQ(server.Count("REFER"), 0);
}

TEST_F(SoftphoneCall, NotRegisteredRefusesCalls) {
  StartRegistered();
  server.AutoAnswer("REGISTER", 403);
  // Moves the clock far enough for the registration to be renewed, which the server now answers
  // with 403. Without registration Call is refused, and the other actions fail for want of a call.
  Advance(240s);
  ASSERT_TRUE(WaitState([](const State& s) { return !s.Registered; }));
  EXPECT_EQ(phone->Call("102").error().Message(), "программа не подключена к АТС");
  EXPECT_EQ(phone->Answer().error().Message(), "нет входящего звонка");
  EXPECT_EQ(phone->Hold(true).error().Message(), "нет разговора");
  EXPECT_EQ(phone->Transfer("102").error().Message(), "нет разговора");
}

// The phone has had a 180 here, so Hangup sends the CANCEL itself. The server then answers 200 all
// the same, as if the two had crossed on the way, and the phone must acknowledge that call and end
// it.
TEST_F(SoftphoneCall, HangupWhileRingingCancelsAndEndsALateAnswer) {
  StartRegistered();
  auto called = phone->Call("102");
  ASSERT_TRUE(called) << called.error().Message();
  auto inv = server.Next("INVITE");
  ASSERT_TRUE(inv);
  server.Reply(*inv, 180);
  ASSERT_TRUE(WaitState([](const State& s) { return s.Status == "ringing"; }));
  phone->Hangup();
  auto cancel = server.Next("CANCEL");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->Get("Via"), inv->Get("Via"));
  EXPECT_EQ(cancel->Get("CSeq"), "1 CANCEL");
  EXPECT_EQ(cancel->URI, inv->URI);
  server.Reply(*cancel, 200);
  // The late answer reaches a phone that is already idle; it is handled by the dialling task,
  // which is still reading the transaction.
  AnswerOK(*inv);
  ASSERT_TRUE(server.Next("ACK"));
  auto bye = server.Next("BYE");
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->CSeq().first, 2);
  EXPECT_EQ(bye->ToTag(), server.tag);
  EXPECT_EQ(bye->URI, "sip:102@" + server.Addr().String());
  const auto s = phone->State();
  EXPECT_EQ(s.Status, "idle");
  EXPECT_EQ(s.Ended, "");
  // The late 200 must not bring the call back, not even for a single report.
  for (const auto& st : States()) EXPECT_NE(st.Status, "talking");
}

// Hung up from the report of "dialing", before the dialling task has run: no INVITE leaves, and
// so there is nothing to cancel either.
TEST_F(SoftphoneCall, HangupBeforeTheInviteLeftSendsNothing) {
  // The phone is started by hand here, because its state hook has to be wrapped before the start.
  server.AutoAnswer("REGISTER", 200);
  auto hook = [this, own = stateHook()](const State& s) {
    own(s);
    // Hangup takes the phone's lock, so this would hang if states were reported with the lock
    // held.
    if (Phone* p = hangUpWhenDialing.load(); p && s.Status == "dialing") p->Hangup();
  };
  auto p = Start("101", "s3cret", server.Addr(), ports, hook, audioHook(), logHook(), "", {&clock});
  ASSERT_TRUE(p) << p.error().Message();
  phone = *p;
  hangUpWhenDialing = phone.get();
  auto called = phone->Call("102");
  ASSERT_TRUE(called) << called.error().Message();
  // Cleared so that later reports no longer reach for the phone.
  hangUpWhenDialing = nullptr;
  EXPECT_EQ(phone->State().Status, "idle");

  ClosePhone();  // the dialling task has ended, and everything the agent sent has left
  server.Drain();
  EXPECT_EQ(server.Count("INVITE"), 0);
  EXPECT_EQ(server.Count("CANCEL"), 0);
  std::vector<std::string> seen;
  for (const auto& st : States()) {
    // Reports without registration are left out, so just the steps of the call are compared.
    if (st.Dir == "out" && st.Registered) seen.push_back(st.Status + "|" + st.Ended);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"dialing|", "idle|"}));
}

struct HangupCase {
  std::string name;
  // The answers to a first INVITE that the agent follows with a second (a challenge); empty
  // when the call is hung up during its first.
  std::vector<int> first;
  // What the exchange sends after the hang-up: a provisional answer, a 200, or nothing at all (0)
  // until the INVITE's own timer ends its transaction.
  int after = 0;
};

class SoftphoneHangupBeforeAnyAnswer : public CallTest,
                                       public ::testing::WithParamInterface<HangupCase> {};

// Hung up once the INVITE has left but before any provisional answer: the CANCEL waits for one,
// a 200 that comes instead is acknowledged and ended with BYE, and without any answer the
// INVITE's transaction runs to its time limit and nothing is cancelled.
TEST_P(SoftphoneHangupBeforeAnyAnswer, CancelsOnlyAfterAProvisionalAnswer) {
  const auto& c = GetParam();
  StartRegistered();
  auto called = phone->Call("102");
  ASSERT_TRUE(called) << called.error().Message();
  auto inv = server.Next("INVITE");
  ASSERT_TRUE(inv);
  // In the case with {100, 407} the 100 belongs to the first INVITE. It must not count for the
  // second, or the hang-up would send a CANCEL too early.
  if (!c.first.empty()) {
    for (int a : c.first) {
      if (a == 407) {
        server.Challenge(*inv, a);
      } else {
        server.Reply(*inv, a);
      }
    }
    inv = server.Next("INVITE");
    ASSERT_TRUE(inv);
    ASSERT_EQ(inv->CSeq().first, 2);
  }
  phone->Hangup();
  EXPECT_EQ(phone->State().Status, "idle");
  // Whatever the phone had sent by now has been taken in before the count, so a CANCEL sent too
  // soon would show up here.
  server.Drain();
  EXPECT_EQ(server.Count("CANCEL"), 0);

  if (c.after == 0) {
    // Unanswered, the INVITE is repeated until its transaction's time limit: seven copies over
    // 31.5 s of the clock, and no CANCEL among them.
    ASSERT_TRUE(testutil::Eventually([&] {
      // Copies counts repeats as well, while Count below still finds one INVITE. The gaps double
      // from 0.5 s on, so the copies leave at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s.
      if (server.Copies("INVITE") >= 7) return true;
      Advance(100ms);
      return false;
    }));
  } else if (c.after < 200) {
    server.Reply(*inv, c.after);
    auto cancel = server.Next("CANCEL");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->Get("Via"), inv->Get("Via"));
    EXPECT_EQ(cancel->Get("CSeq"), fmt::format("{} CANCEL", inv->CSeq().first));
    EXPECT_EQ(cancel->URI, inv->URI);
    server.Reply(*cancel, 200);
    // The dialling task gets this 487 after the hang-up. Its text must not show: the states
    // compared at the end hold an empty reason.
    server.Reply(*inv, 487);
  } else {
    AnswerOK(*inv);
    // The 200 came in place of a provisional answer, so there is nothing to cancel: the call is
    // completed with ACK and ended with a BYE numbered one higher.
    auto ack = server.Next("ACK");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->CSeq().first, inv->CSeq().first);
    EXPECT_EQ(ack->ToTag(), server.tag);
    auto bye = server.Next("BYE");
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->CSeq().first, inv->CSeq().first + 1);
    EXPECT_EQ(bye->ToTag(), server.tag);
  }

  ClosePhone();
  server.Drain();
  // Counted again after closing, when the phone's tasks are over, so a late CANCEL or a second BYE
  // would be found too.
  EXPECT_EQ(server.Count("CANCEL"), c.after > 0 && c.after < 200 ? 1 : 0);
  EXPECT_EQ(server.Count("INVITE"), c.first.empty() ? 1 : 2);
  EXPECT_EQ(server.Count("BYE"), c.after == 200 ? 1 : 0);
  std::vector<std::string> seen;
  for (const auto& st : States()) {
    if (st.Dir == "out" && st.Registered) seen.push_back(st.Status + "|" + st.Ended);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"dialing|", "idle|"}));
}

INSTANTIATE_TEST_SUITE_P(Orders, SoftphoneHangupBeforeAnyAnswer,
                         ::testing::Values(HangupCase{"ThenRinging", {}, 180},
                                           HangupCase{"ThenTrying", {}, 100},
                                           HangupCase{"ThenAnswered", {}, 200},
                                           HangupCase{"NoAnswer", {}, 0},
                                           HangupCase{"AfterAChallenge", {100, 407}, 183}),
                         [](const auto& info) { return info.param.name; });

// The far end answers with 8 before 0 and with 96 for keys. Both differ from what the phone would
// use by itself, so the types seen on the wire must come from the answer.
TEST_F(SoftphoneCall, AnswerChoosesCodecAndKeyType) {
  StartRegistered();
  const auto inv = Talk({8, 0}, 96);
  phone->Write(std::vector<std::uint8_t>(320, 0));
  auto p = ReadPacket(far);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pt, 8);
  // 320 bytes of PCM are 160 samples, and each becomes one byte.
  EXPECT_EQ(p->payload.size(), 160u);
  phone->DTMF('#');
  auto k = ReadPacket(far);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->pt, 96);
  EXPECT_EQ(k->payload[0], 11);
  // The key's six packets are each followed by a pause of 20 ms; the steps let its task run to the
  // end.
  for (int i = 0; i < 6; ++i) Advance(20ms);
}

TEST_F(SoftphoneCall, WriteSendsWholeFramesAndKeepsTheRest) {
  StartRegistered();
  Talk();
  // One frame of 320 bytes goes out and 180 bytes stay; the 140 written next complete the second
  // frame.
  phone->Write(std::vector<std::uint8_t>(500, 0));
  auto a = ReadPacket(far);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pt, 0);
  EXPECT_EQ(a->payload.size(), 160u);
  phone->Write(std::vector<std::uint8_t>(140, 0));
  auto b = ReadPacket(far);
  ASSERT_TRUE(b);
  // The timestamp counts samples, not bytes of PCM, and moves by 160 a packet.
  EXPECT_EQ(b->ts - a->ts, 160u);
  EXPECT_EQ(static_cast<std::uint16_t>(b->seq - a->seq), 1);

  // On hold nothing is sent and nothing kept: 300 bytes then and 20 after make no frame.
  auto holding = Go([&] { return phone->Hold(true); });
  // Hold is waiting on the other task, so its result can be collected only after this INVITE has
  // been answered.
  auto re = server.Next("INVITE");
  ASSERT_TRUE(re);
  AnswerOK(*re);
  ASSERT_TRUE(holding.get());
  phone->Write(std::vector<std::uint8_t>(300, 0));
  auto resuming = Go([&] { return phone->Hold(false); });
  auto re2 = server.Next("INVITE");
  ASSERT_TRUE(re2);
  AnswerOK(*re2);
  ASSERT_TRUE(resuming.get());
  // With the 300 bytes from the hold these would fill a frame of zeros. As those were dropped, 20
  // bytes wait for the next write, and 20 bytes are left over after it.
  phone->Write(std::vector<std::uint8_t>(20, 0));
  phone->Write(std::vector<std::uint8_t>(320, 1));
  auto c = ReadPacket(far);
  ASSERT_TRUE(c);
  // The next sequence number in a row shows that no packet was sent between the two, neither on
  // hold nor after the 20 bytes.
  EXPECT_EQ(static_cast<std::uint16_t>(c->seq - b->seq), 1);
  // The frame that went out is the 20 bytes and 300 of the next write: the code of silence
  // first, then of the ones.
  EXPECT_EQ(c->payload[0], g711::Encode(0, std::vector<std::uint8_t>{0, 0})[0]);
  // The 20 zero bytes are samples 0 to 9; all samples from 10 to 159 are made of ones.
  EXPECT_EQ(c->payload[159], g711::Encode(0, std::vector<std::uint8_t>{1, 1})[0]);
}

TEST_F(SoftphoneCall, HoldRaisesTheVersionEachTime) {
  StartRegistered();
  const auto inv = Talk();
  const auto first = sip::ParseSDP(inv.Body);
  ASSERT_TRUE(first);
  // Captures the session id and version from the origin line. Both start as the same number, so
  // the first round expects id + 1 and the second id + 2.
  const std::regex origin("o=Orbalt (\\d+) (\\d+) IN IP4");
  std::smatch m0;
  ASSERT_TRUE(std::regex_search(inv.Body, m0, origin));
  const long long id = std::stoll(m0[1]);
  EXPECT_EQ(std::stoll(m0[2]), id);

  for (int round = 1; round <= 2; ++round) {
    // The first round puts the call on hold and the second takes it back. Both are re-INVITEs that
    // raise CSeq and version.
    const bool on = round == 1;
    auto holding = Go([&] { return phone->Hold(on); });
    auto re = server.Next("INVITE");
    ASSERT_TRUE(re);
    EXPECT_EQ(re->CSeq().first, round + 1);
    EXPECT_EQ(re->CallID(), inv.CallID());
    EXPECT_EQ(re->ToTag(), server.tag);
    EXPECT_EQ(re->Get("Allow"), "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, REFER, NOTIFY");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(re->Body, m, origin));
    EXPECT_EQ(std::stoll(m[1]), id);
    EXPECT_EQ(std::stoll(m[2]), id + round);
    EXPECT_NE(re->Body.find(on ? "a=sendonly" : "a=sendrecv"), std::string::npos) << re->Body;
    // Once the call is answered, only the agreed codec is listed, no longer both.
    EXPECT_NE(re->Body.find(" RTP/AVP 0 101\r\n"), std::string::npos) << re->Body;
    AnswerOK(*re);
    auto ack = server.Next("ACK");
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->Get("CSeq"), fmt::format("{} ACK", round + 1));
    ASSERT_TRUE(holding.get());
    EXPECT_EQ(phone->State().Hold, on);
  }

  auto refused = Go([&] { return phone->Hold(true); });
  auto re = server.Next("INVITE");
  ASSERT_TRUE(re);
  server.Reply(*re, 488);
  auto r = refused.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "АТС не приняла удержание");
  // The state changes after a 2xx only, so the refused hold leaves the earlier value.
  EXPECT_FALSE(phone->State().Hold);
  phone->Hangup();
}

// The REFER is request 2 of the call and the BYE request 3. Once it is over, the state names the
// number the call went to.
TEST_F(SoftphoneCall, TransferAcceptedEndsTheCall) {
  StartRegistered();
  Talk();
  auto moving = Go([&] { return phone->Transfer(" 103 "); });
  auto refer = server.Next("REFER");
  ASSERT_TRUE(refer);
  EXPECT_EQ(refer->Get("Refer-To"), "<sip:103@" + server.Addr().String() + ">");
  EXPECT_EQ(refer->Get("Referred-By"), "<sip:101@127.0.0.1:" + std::to_string(phone->LocalPort()) + ">");
  EXPECT_EQ(refer->CSeq().first, 2);
  // Taken before the reply, so the time from here to the BYE can't come out shorter than the
  // phone's own pause.
  const auto accepted = clock.Now();
  server.Reply(*refer, 202);
  // The BYE follows 300 ms of the clock later; the clock moves on until it has come.
  ASSERT_TRUE(testutil::Eventually([&] {
    if (server.Count("BYE") > 0) return true;
    // The test can't see when the phone begins its pause, so it moves the clock in small steps
    // instead of one jump of 300 ms, which might come too early.
    Advance(100ms);
    return false;
  }));
  ASSERT_TRUE(moving.get());
  auto bye = server.Next("BYE");
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->CSeq().first, 3);
  EXPECT_GE(*server.At("BYE", 3) - accepted, 300ms);
  const auto s = phone->State();
  EXPECT_EQ(s.Status, "idle");
  EXPECT_EQ(s.Ended, "переведён на 103");
}

// A refused REFER sends no BYE: the error carries the status, and the conversation goes on.
TEST_F(SoftphoneCall, TransferRefusedKeepsTheCall) {
  StartRegistered();
  Talk();
  auto moving = Go([&] { return phone->Transfer("103"); });
  auto refer = server.Next("REFER");
  ASSERT_TRUE(refer);
  server.Reply(*refer, 403);
  auto r = moving.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "перевод не принят (403)");
  EXPECT_EQ(phone->State().Status, "talking");
  phone->Hangup();
}

// Checks that a key and the audio next to it share one stream without disturbing each other: the
// key's packets keep the timestamp of its start while the audio's timestamps go on.
TEST_F(SoftphoneCall, KeyTonesShareTheirStartWhileAudioFlows) {
  StartRegistered();
  Talk();
  phone->Write(std::vector<std::uint8_t>(320, 0));
  auto before = ReadPacket(far);
  ASSERT_TRUE(before);
  phone->DTMF('5');
  std::vector<Packet> keys;
  std::vector<Packet> audio;
  // The first packet comes before any more audio is written: the key starts where `before` left
  // the stream.
  auto first = ReadPacket(far);
  ASSERT_TRUE(first);
  keys.push_back(*first);
  // Sorts all that has arrived by payload type, without waiting for more.
  auto drain = [&] {
    while (auto p = ReadPacket(far, 0ms)) (p->pt == 101 ? keys : audio).push_back(*p);
  };
  // Audio flows while the clock moves the key's packets on, until all six have come.
  ASSERT_TRUE(testutil::Eventually([&] {
    drain();
    if (keys.size() >= 6) return true;
    // One frame of audio goes with each 20 ms step, so audio and key packets are mixed on the
    // wire.
    phone->Write(std::vector<std::uint8_t>(320, 0));
    Advance(20ms);
    return false;
  }));
  ASSERT_EQ(keys.size(), 6u);
  ASSERT_FALSE(audio.empty());
  Advance(20ms);  // the key's task ends after the pause behind its last packet
  const std::uint16_t durations[6] = {160, 320, 480, 640, 640, 640};
  for (int i = 0; i < 6; ++i) {
    const auto& k = keys[i];
    // `before` covered 160 samples, so the key starts 160 after it, and all six packets repeat
    // that value.
    EXPECT_EQ(k.ts, before->ts + 160) << i;
    EXPECT_EQ(k.marker, i == 0) << i;
    ASSERT_EQ(k.payload.size(), 4u);
    EXPECT_EQ(k.payload[0], 5);
    EXPECT_EQ(k.payload[1], i < 3 ? 10 : 138) << i;
    // The duration is sent high byte first: 640 arrives as 2 and 128.
    EXPECT_EQ(k.payload[2] << 8 | k.payload[3], durations[i]) << i;
  }
  // The first audio packet after the key press has the same timestamp as the key: sending a key
  // does not advance the audio's time.
  for (std::size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(audio[i].ts, before->ts + 160 * (i + 1));

  // Two keys pressed at once go out one after the other.
  phone->DTMF('1');
  phone->DTMF('A');  // not a key
  phone->DTMF('2');
  std::vector<int> events;
  // No audio is written now, so all that arrives is key packets, and the first payload byte is the
  // key's code.
  ASSERT_TRUE(testutil::Eventually([&] {
    while (auto p = ReadPacket(far, 0ms)) events.push_back(p->payload[0]);
    if (events.size() >= 12) return true;
    Advance(20ms);
    return false;
  }));
  // The second key waits in the queue until the first has sent its six packets; mixed codes would
  // mean that two tasks were sending.
  EXPECT_EQ(events, (std::vector<int>{1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}));
  phone->Hangup();
}

// The call was agreed on type 0, yet a packet of type 8 must be heard as well, each decoded by its
// own law.
TEST_F(SoftphoneCall, AudioInIsDecodedByEachPacketsType) {
  StartRegistered();
  const auto inv = Talk();
  const int port = PhoneRTPPort(inv);
  const std::vector<std::uint8_t> a = {0xd5, 0x55, 0x2a}, u = {0xff, 0x7f, 0x00};
  far.SendTo(RTP(8, 1, a), port);
  // A key event between the two audio packets. The exact comparison at the end would fail if its
  // four bytes were decoded as sound.
  far.SendTo(RTP(101, 2, {1, 10, 0, 160}), port);
  far.SendTo(RTP(0, 3, u), port);
  auto want = g711::Decode(8, a);
  const auto mu = g711::Decode(0, u);
  want.insert(want.end(), mu.begin(), mu.end());
  ASSERT_TRUE(testutil::Eventually([&] { return Heard().size() >= want.size(); }));
  EXPECT_EQ(Heard(), want);
  phone->Hangup();
}

class SoftphoneIncoming : public CallTest {};

TEST_F(SoftphoneIncoming, OfferWithoutG711IsRefused) {
  StartRegistered();
  // Type 18 is not G.711, and -1 leaves out the key events, so the offer has nothing that the
  // phone can use.
  auto tx = Ring("c1", far.SDP({18}, -1));
  auto fin = Server::Final(tx);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->Status, 488);
  EXPECT_FALSE(fin->ToTag().empty());
  EXPECT_EQ(phone->State().Status, "idle");
}

// The caller's display name equals the number, so the state must leave the name empty. The test
// then goes through a second call, the CANCEL and the missed call that results.
TEST_F(SoftphoneIncoming, CancelledBeforeAnswerIsMissed) {
  StartRegistered();
  auto tx = Ring("c2", far.SDP({8}), "\"0991234567\" <sip:0991234567@127.0.0.1>;tag=ft");
  auto ringing = Response(tx, 180);
  ASSERT_TRUE(ringing);
  EXPECT_EQ(ringing->ToTag().size(), 12u);
  auto in = WaitState([](const State& s) { return s.Status == "incoming"; });
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Dir, "in");
  EXPECT_EQ(in->Number, "0991234567");
  EXPECT_EQ(in->Name, "");

  // A second call meanwhile is busy.
  auto other = Server::Final(Ring("c3", far.SDP({0})));
  // The first call is still ringing, and even an unanswered call occupies the phone.
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Status, 486);

  // Like the INVITE it cancels, the CANCEL has no To tag and carries the number 1.
  sip::Msg cancel = server.NewRequest("CANCEL", "c2", ringing->Get("From"), "<sip:101@127.0.0.1>", 1);
  auto cancelled = Server::Final(server.Send(cancel, PhoneAddr()));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->Status, 200);
  auto fin = Server::Final(tx);
  ASSERT_TRUE(fin);
  // There are two final answers: 200 for the CANCEL and 487 for the INVITE, the latter with the
  // tag of the 180.
  EXPECT_EQ(fin->Status, 487);
  EXPECT_EQ(fin->ToTag(), ringing->ToTag());
  // The phone was idle before the call as well; a reason that is not empty marks the state after
  // it.
  auto s = WaitState([](const State& s) { return s.Status == "idle" && !s.Ended.empty(); });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Ended, "пропущен");
  EXPECT_EQ(s->Number, "0991234567");
}

// The agent declines a ringing call: the caller gets 486 with the tag of the 180, and no reason is
// shown, since the agent ended it.
TEST_F(SoftphoneIncoming, HangupBeforeAnswerIsBusy) {
  StartRegistered();
  auto tx = Ring("c4", far.SDP({0}));
  auto ringing = Response(tx, 180);
  ASSERT_TRUE(ringing);
  auto in = WaitState([](const State& s) { return s.Status == "incoming"; });
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Name, "Анна");
  phone->Hangup();
  auto fin = Server::Final(tx);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->Status, 486);
  EXPECT_EQ(fin->ToTag(), ringing->ToTag());
  EXPECT_EQ(phone->State().Status, "idle");
  EXPECT_EQ(phone->State().Ended, "");
}

// Follows an incoming call through the answer, a hold by the exchange, a BYE from a foreign port
// and the real end.
TEST_F(SoftphoneIncoming, AnsweredThenReInvitedAndHungUpByTheExchange) {
  StartRegistered();
  auto tx = Ring("c5", far.SDP({8, 0}, 101));
  auto ringing = Response(tx, 180);
  ASSERT_TRUE(ringing);
  ASSERT_TRUE(WaitState([](const State& s) { return s.Status == "incoming"; }));
  ASSERT_TRUE(phone->Answer());
  // The first Answer has already claimed the call, so there is none left to answer.
  EXPECT_EQ(phone->Answer().error().Message(), "нет входящего звонка");
  auto ok = Server::Final(tx);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->ToTag(), ringing->ToTag());
  EXPECT_EQ(ok->Get("Contact"), "<sip:101@127.0.0.1:" + std::to_string(phone->LocalPort()) + ">");
  EXPECT_EQ(ok->Get("Content-Type"), "application/sdp");
  // The offer had 8 and 0; the answer names the one codec chosen from them.
  EXPECT_NE(ok->Body.find(" RTP/AVP 8 101\r\n"), std::string::npos) << ok->Body;
  EXPECT_NE(ok->Body.find("a=sendrecv"), std::string::npos);
  // The ACK goes straight through the transport, because no answer to it will come and there is no
  // transaction to wait for.
  server.tr->Send([&] {
    sip::Msg ack = InCall("ACK", *ok, 1);
    return ack;
  }(), PhoneAddr());
  EXPECT_EQ(phone->State().Status, "talking");

  // A re-INVITE to 0.0.0.0 keeps the media where they went.
  sip::Msg hold = InCall("INVITE", *ok, 2);
  hold.Add("Content-Type", "application/sdp");
  hold.Body = sip::BuildSDP("0.0.0.0", 4000, {8}, 101, 1);
  auto held = Server::Final(server.Send(hold, PhoneAddr()));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Status, 200);
  EXPECT_NE(held->Body.find("a=sendrecv"), std::string::npos);
  EXPECT_EQ(held->Get("Contact"), ok->Get("Contact"));
  phone->Write(std::vector<std::uint8_t>(320, 0));
  auto p = ReadPacket(far);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pt, 8);
  EXPECT_EQ(phone->State().Status, "talking");
  // Hold stands for the agent's own hold; one made by the exchange leaves it alone.
  EXPECT_FALSE(phone->State().Hold);

  // The same BYE from another port is not the exchange's: unanswered through all its repeats,
  // it ends with its own time-out and leaves the call up.
  sip::Msg bye = InCall("BYE", *ok, 3);
  // A second server on the same clock with a port of its own: the BYE is right in every header but
  // comes from elsewhere.
  Server stranger(clock);
  auto stray = stranger.Send(bye, PhoneAddr());
  // A request without an answer gives up after 32 s, so 33 steps of one second pass that limit.
  for (int i = 0; i < 33; ++i) Advance(1s);
  auto strayFinal = Server::Final(stray);
  ASSERT_TRUE(strayFinal);
  // This 408 is made by the sender's own transaction when its time runs out; the phone sent
  // nothing.
  EXPECT_EQ(strayFinal->Status, 408);
  EXPECT_EQ(phone->State().Status, "talking");
  // The exchange's own BYE has its own branch: the stray one is still remembered as unanswered.
  auto ended = Server::Final(server.Send(InCall("BYE", *ok, 3), PhoneAddr()));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Status, 200);
  // The direction is checked too, so that an idle state from before the call can't be taken for
  // its end.
  auto s = WaitState([](const State& s) { return s.Status == "idle" && s.Dir == "in"; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Ended, "собеседник положил трубку");
}

}  // namespace
}  // namespace orbalt::softphone

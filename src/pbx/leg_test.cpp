// SIP dialog legs: against SIPp as the far end over loopback (calls out answered, busy, not
// answered and cancelled, a cancel crossing the answer, calls in with and without an offer,
// hold and resume, keys), and against a bare socket where a test must see single messages
// (header order, caller identity, the CANCEL's timing, the digest retry, late answers, the
// Call-ID's last seconds, progress tones). The engine's clock and media clock are the test's.
#include <arpa/inet.h>

#include "g711/g711.h"
#include "media/tones.h"
#include "pbx/testing/test_support.h"
#include "sip/sdp.h"

namespace orbalt::pbx::testing {
namespace {

constexpr std::uint8_t kSilenceU = 0xFF;  // mu-law code of a zero sample

// The final statuses an outgoing leg reports to its creator.
class Finals {
 public:
  Leg::FinalFn Fn() {
    return [this](const std::shared_ptr<Leg>&, int status) {
      std::lock_guard g(mu_);
      statuses_.push_back(status);
    };
  }
  std::vector<int> Get() {
    std::lock_guard g(mu_);
    return statuses_;
  }

 private:
  std::mutex mu_;
  std::vector<int> statuses_;
};

// One RTP packet as a phone sends it.
std::vector<std::uint8_t> RTP(int pt, std::uint16_t seq, std::uint32_t ts, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> p(12);
  p[0] = 0x80;
  p[1] = static_cast<std::uint8_t>(pt);
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
  p[8] = 0x12;  // SSRC
  p[11] = 0x78;
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// The six packets of one key press in RFC 4733 (three without the end bit, three with it), or
// only the chosen ones.
std::vector<std::vector<std::uint8_t>> Event(int pt, std::uint8_t code, std::uint16_t seq, bool starts, bool ends) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::uint16_t durations[] = {160, 320, 480, 640, 640, 640};
  for (int i = 0; i < 6; ++i) {
    const bool end = i >= 3;
    if ((end && !ends) || (!end && !starts)) continue;
    const std::uint8_t payload[] = {code, static_cast<std::uint8_t>(end ? 0x8A : 0x0A),
                                    static_cast<std::uint8_t>(durations[i] >> 8),
                                    static_cast<std::uint8_t>(durations[i])};
    out.push_back(RTP(pt, static_cast<std::uint16_t>(seq + i), 1000, payload));
  }
  return out;
}

std::optional<char> NextKey(const std::shared_ptr<Leg>& leg, std::chrono::milliseconds wait = 5s) {
  return leg->ch()->digits().Recv(std::chrono::steady_clock::now() + wait);
}

std::string OLine(const std::string& body) {
  const auto at = body.find("o=");
  return at == std::string::npos ? "" : body.substr(at, body.find("\r\n", at) - at);
}

class LegTest : public EngineFixture {
 protected:
  void SetUp() override {
    media = media::MediaClock::Manual(clock);
    Start();
  }

  base::Addr Engine() const { return At("127.0.0.1", pbx->SIPPort()); }

  static Registration Device(const base::Addr& a, std::string ext = "101") {
    Registration r;
    r.Ext = std::move(ext);
    r.Contact = fmt::format("sip:{}@{}", r.Ext, a.String());
    r.Addr = a;
    return r;
  }

  // An outgoing leg towards a phone at `a`, owned by `owner`, reporting to `finals`.
  std::shared_ptr<Leg> Outgoing(const base::Addr& a) {
    auto leg = pbx->newUACLeg(Device(a), owner);
    EXPECT_TRUE(leg) << leg.error().Message();
    if (!leg) return nullptr;
    (*leg)->onFinal = finals.Fn();
    return *leg;
  }

  // An incoming leg answering an INVITE of `phone` (Call-ID "in-1", From tag "ft1"), with the
  // offer in `body` when there is one.
  std::shared_ptr<Leg> Incoming(Peer& phone, std::string body = "") {
    auto invite = Request("INVITE", phone.Addr(), "in-1");
    invite.Body = std::move(body);
    sip::SDP offer;
    int pt = 0;
    if (auto parsed = sip::ParseSDP(invite.Body)) {
      offer = *parsed;
      pt = offer.Choose().value_or(0);
    }
    auto leg = pbx->newUASLegWith(invite, "101", offer, pt, owner);
    EXPECT_TRUE(leg) << leg.error().Message();
    return leg ? *leg : nullptr;
  }

  // The phone's answer to a request of the engine, with its tag "pt1" where the request has
  // none.
  void Answer(Peer& phone, const sip::Msg& req, int status, std::vector<sip::Header> extra = {},
              std::string body = "") {
    auto resp = sip::NewResponse(req, status, "pt1");
    for (const auto& h : extra) resp.Add(h.Name, h.Value);
    if (!body.empty()) resp.Add("Content-Type", "application/sdp");
    resp.Body = std::move(body);
    phone.Send(resp, Engine());
  }

  static std::string SDPAt(const base::Addr& a, std::string_view formats) {
    return fmt::format("v=0\r\no=phone 1 1 IN IP4 {0}\r\ns=-\r\nc=IN IP4 {0}\r\nt=0 0\r\nm=audio {1} RTP/AVP {2}\r\n"
                       "a=sendrecv\r\n",
                       a.IP(), a.port, formats);
  }

  std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
  Finals finals;
};

// ---------------------------------------------------------------------------------------------
// Against a bare socket.

TEST_F(LegTest, InviteCarriesItsHeadersInOrder) {
  Peer phone;
  auto leg = Outgoing(phone.Addr());
  ASSERT_TRUE(leg);
  leg->extraHdr = {{"call-info", "<sip:127.0.0.1>;answer-after=0"}, {"alert-info", "info=alert-autoanswer"}};
  leg->sendInvite("+7 (495) 123-45", "Иван");
  auto inv = phone.Recv(1000ms);
  ASSERT_TRUE(inv);
  std::vector<std::string> names;
  for (const auto& h : inv->Headers) {
    if (h.Name != "Content-Length") names.push_back(h.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Via", "Max-Forwards", "From", "To", "Call-ID", "CSeq", "Contact", "Allow",
                                             "User-Agent", "Call-Info", "Alert-Info", "Content-Type"}));
  EXPECT_EQ(inv->URI, "sip:101@" + phone.Addr().String());
  EXPECT_EQ(inv->Get("From"), fmt::format("\"Иван\" <sip:+7(495)123-45@127.0.0.1>;tag={}", leg->localTag()));
  EXPECT_EQ(inv->Get("To"), "<sip:101@127.0.0.1>");
  EXPECT_EQ(inv->CallID(), leg->callID());
  EXPECT_TRUE(leg->callID().ends_with("@Orbalt") && leg->callID().size() == 24 + 7) << leg->callID();
  EXPECT_EQ(inv->Get("CSeq"), "1 INVITE");
  EXPECT_EQ(inv->Get("Contact"), fmt::format("<sip:+7(495)123-45@127.0.0.1:{}>", pbx->SIPPort()));
  EXPECT_EQ(inv->Get("Allow"), "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, REFER, NOTIFY");
  EXPECT_EQ(inv->Get("User-Agent"), "Calmora Orbalt");
  EXPECT_EQ(inv->Get("Call-Info"), "<sip:127.0.0.1>;answer-after=0");
  EXPECT_EQ(inv->Get("Content-Type"), "application/sdp");
  auto offer = sip::ParseSDP(inv->Body);
  ASSERT_TRUE(offer) << inv->Body;
  EXPECT_EQ(offer->IP, "127.0.0.1");
  EXPECT_EQ(offer->Port, leg->rtp()->Port());
  EXPECT_EQ(offer->PTs, (std::vector<int>{0, 8, 101}));
  EXPECT_EQ(OLine(inv->Body), fmt::format("o=Orbalt {0} {0} IN IP4 127.0.0.1", leg->sessID()));
  EXPECT_NE(inv->Body.find("a=sendrecv"), std::string::npos);
}

TEST_F(LegTest, CallerIdentityIsMadeSafe) {
  const struct {
    const char* number;
    const char* name;
    const char* display;
    const char* user;
  } cases[] = {
      {"", "", "anonymous", "anonymous"},
      {"", "Петя", "Петя", "anonymous"},
      {"201", "", "201", "201"},
      {"201", "Say \"hi\" \\ \x07now", "Say hi  now", "201"},
      {"<sip:x@evil>;tag=1\r\n", "", "sipxeviltag=1", "sipxeviltag=1"},
      {"\"\"", "\"\\\"", "anonymous", "anonymous"},
  };
  for (const auto& c : cases) {
    Peer phone;
    auto leg = Outgoing(phone.Addr());
    ASSERT_TRUE(leg);
    leg->sendInvite(c.number, c.name);
    auto inv = phone.Recv(1000ms);
    ASSERT_TRUE(inv) << c.number;
    EXPECT_EQ(inv->Get("From"), fmt::format("\"{}\" <sip:{}@127.0.0.1>;tag={}", c.display, c.user, leg->localTag()))
        << c.number << " / " << c.name;
    EXPECT_EQ(inv->Get("Contact"), fmt::format("<sip:{}@127.0.0.1:{}>", c.user, pbx->SIPPort())) << c.number;
  }
  EXPECT_EQ(safeUser("*21#"), "*21");
  EXPECT_EQ(safeDisplay("a\xC2\x85" "b\x7F" "c"), "abc");  // C1 and DEL are control characters too
}

TEST_F(LegTest, CancelledBeforeTheInviteSendsNothing) {
  Peer phone;
  auto leg = Outgoing(phone.Addr());
  ASSERT_TRUE(leg);
  leg->cancel();
  leg->sendInvite("201", "");
  EXPECT_FALSE(phone.Recv(200ms));
  EXPECT_TRUE(leg->isEnded());
  EXPECT_TRUE(finals.Get().empty());
}

TEST_F(LegTest, CancelWaitsForAProvisionalAnswerAndThenForTheFinalAtMost32Seconds) {
  Peer phone;
  auto leg = Outgoing(phone.Addr());
  ASSERT_TRUE(leg);
  leg->sendInvite("201", "");
  auto inv = phone.Recv(1000ms);
  ASSERT_TRUE(inv);
  leg->cancel();
  EXPECT_TRUE(leg->isEnded());
  EXPECT_FALSE(phone.Recv(200ms));  // nothing heard from the phone yet: no CANCEL

  Answer(phone, *inv, 180);
  auto cancel = phone.Recv(1000ms);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->Method, "CANCEL");
  EXPECT_EQ(cancel->URI, inv->URI);
  EXPECT_EQ(cancel->Branch(), inv->Branch());
  EXPECT_EQ(cancel->Get("From"), inv->Get("From"));
  EXPECT_EQ(cancel->Get("To"), inv->Get("To"));
  EXPECT_EQ(cancel->CSeq(), (std::pair<std::int64_t, std::string>{1, "CANCEL"}));
  Answer(phone, *cancel, 200);
  Answer(phone, *inv, 180);  // a repeated ringing sends no second CANCEL
  EXPECT_FALSE(phone.Recv(200ms));

  // The phone never ends the INVITE: 32 s after the CANCEL nothing waits for it any more (and
  // the leg was closed 5 s after its release), so only the test holds the leg, and the
  // transaction is destroyed (RFC 3261 9.1): a final that comes later finds nothing to answer.
  clock.Advance(Leg::kCancelWait);
  ASSERT_TRUE(WaitFor([&] { return leg.use_count() == 1; }));
  Answer(phone, *inv, 487);
  EXPECT_FALSE(phone.Recv(300ms));
  EXPECT_TRUE(finals.Get().empty());
}

// A refusal the phone sent is acknowledged at once, but the task reading the answers may not
// have come to it when the leg is cancelled (another device answered): the INVITE is over, and
// no CANCEL goes out, whether the ringing before it was read or not.
TEST_F(LegTest, NoCancelOnceTheFinalHasCome) {
  for (const bool ringingRead : {true, false}) {
    SCOPED_TRACE(ringingRead);
    Peer phone;
    auto leg = Outgoing(phone.Addr());
    ASSERT_TRUE(leg);
    sip::Msg invite;
    invite.Request = true;
    invite.Method = "INVITE";
    invite.SetURI(leg->target());
    invite.Add("Via", pbx->viaFor(phone.Addr()));
    invite.Add("From", "<sip:100@127.0.0.1>;tag=" + leg->localTag());
    invite.Add("To", "<" + leg->target() + ">");
    invite.Add("Call-ID", leg->callID());
    invite.Add("CSeq", "1 INVITE");
    auto tx = leg->startInvite(invite);
    ASSERT_TRUE(tx);
    auto inv = phone.Recv(1000ms);
    ASSERT_TRUE(inv);
    Answer(phone, *inv, 180);
    Answer(phone, *inv, 486);
    auto ack = phone.Recv(1000ms);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->Method, "ACK");
    if (ringingRead) {
      auto ringing = leg->nextAnswer(tx, {});
      ASSERT_TRUE(ringing);
      EXPECT_EQ(ringing->Status, 180);
    }
    leg->cancel();
    EXPECT_TRUE(leg->isEnded());
    std::vector<int> read;
    while (auto r = leg->nextAnswer(tx, {})) read.push_back(r->Status);
    EXPECT_EQ(read, ringingRead ? std::vector<int>{486} : (std::vector<int>{180, 486}));
    EXPECT_FALSE(phone.Recv(200ms)) << "a CANCEL after the final";
  }
}

TEST_F(LegTest, ByeAnswersOneChallengeWhenTheLegHasCredentials) {
  for (const bool withCreds : {true, false}) {
    SCOPED_TRACE(withCreds);
    Peer phone;
    auto leg = Incoming(phone);
    ASSERT_TRUE(leg);
    if (withCreds) leg->creds = creds{"101", "s3cret"};
    leg->respond(200);
    ASSERT_EQ(phone.Recv(1000ms)->Status, 200);

    sip::Auth provider("provider", clock);
    const std::string challenge = provider.Challenge(false);
    leg->bye();
    auto bye = phone.Recv(1000ms);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->CSeq(), (std::pair<std::int64_t, std::string>{101, "BYE"}));
    EXPECT_EQ(bye->Get("Proxy-Authorization"), "");
    Answer(phone, *bye, 407, {{"Proxy-Authenticate", challenge}});
    auto again = phone.Recv(withCreds ? 1000ms : 200ms);
    if (!withCreds) {
      EXPECT_FALSE(again);
      continue;
    }
    ASSERT_TRUE(again);
    EXPECT_EQ(again->CSeq(), (std::pair<std::int64_t, std::string>{102, "BYE"}));
    EXPECT_NE(again->Branch(), bye->Branch());
    const auto check = provider.Check(again->Get("Proxy-Authorization"), "BYE", [](std::string_view user) {
      return user == "101" ? std::optional<std::string>("s3cret") : std::nullopt;
    });
    EXPECT_EQ(check.result, sip::CheckResult::kValid);
    Answer(phone, *again, 407, {{"Proxy-Authenticate", provider.Challenge(false)}});
    EXPECT_FALSE(phone.Recv(200ms));  // one retry only
  }
}

TEST_F(LegTest, IncomingLegAnswersOnceAndOnlyBeforeItsFinal) {
  Peer phone;
  auto leg = Incoming(phone);
  ASSERT_TRUE(leg);
  leg->respond(180);
  auto ringing = phone.Recv(1000ms);
  ASSERT_TRUE(ringing);
  EXPECT_EQ(ringing->Status, 180);
  EXPECT_EQ(ringing->ToTag(), leg->localTag());
  EXPECT_EQ(ringing->Get("Contact"), fmt::format("<sip:101@127.0.0.1:{}>", pbx->SIPPort()));
  EXPECT_TRUE(ringing->Body.empty());

  leg->respond(200);
  auto ok = phone.Recv(1000ms);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, 200);
  EXPECT_EQ(ok->ToTag(), leg->localTag());
  EXPECT_EQ(ok->Get("Allow"), "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, REFER, NOTIFY");
  EXPECT_EQ(ok->Get("Content-Type"), "application/sdp");
  // No offer came, so this is the offer: the chosen codec and no telephone events.
  EXPECT_NE(ok->Body.find(fmt::format("m=audio {} RTP/AVP 0\r\n", leg->rtp()->Port())), std::string::npos) << ok->Body;

  leg->respond(180);
  leg->respond(486);
  EXPECT_FALSE(phone.Recv(200ms));
  EXPECT_TRUE(leg->isConfirmed());
  EXPECT_FALSE(leg->isEnded());
}

TEST_F(LegTest, InDialogRequestsFollowTheDialog) {
  Peer phone;
  auto invite = Request("INVITE", phone.Addr(), "in-2", "ft9");
  invite.Add("Contact", "<sip:101@" + phone.Addr().String() + ";transport=udp>");
  auto made = pbx->newUASLegWith(invite, "101", sip::SDP{}, 0, owner);
  ASSERT_TRUE(made);
  auto leg = *made;
  leg->setRoutes({"<sip:proxy1.example;lr>", "<sip:proxy2.example;lr>"});
  leg->respond(200);
  ASSERT_TRUE(phone.Recv(1000ms));

  leg->notifyRefer("100 Trying", false);
  leg->notifyRefer("200 OK", true);
  for (const auto& [cseq, state, frag] :
       {std::tuple{101, "active;expires=60", "SIP/2.0 100 Trying\r\n"},
        std::tuple{102, "terminated;reason=noresource", "SIP/2.0 200 OK\r\n"}}) {
    auto notify = phone.Recv(1000ms);
    ASSERT_TRUE(notify);
    EXPECT_EQ(notify->Method, "NOTIFY");
    EXPECT_EQ(notify->URI, "sip:101@" + phone.Addr().String() + ";transport=udp");
    EXPECT_EQ(notify->Get("From"), fmt::format("<sip:102@127.0.0.1>;tag={}", leg->localTag()));
    EXPECT_EQ(notify->Get("To"), "<sip:101@127.0.0.1>;tag=ft9");
    EXPECT_EQ(notify->CSeq(), (std::pair<std::int64_t, std::string>{cseq, "NOTIFY"}));
    EXPECT_EQ(notify->GetAll("Route"), (std::vector<std::string>{"<sip:proxy1.example;lr>", "<sip:proxy2.example;lr>"}));
    EXPECT_EQ(notify->Get("Event"), "refer");
    EXPECT_EQ(notify->Get("Subscription-State"), state);
    EXPECT_EQ(notify->Get("Content-Type"), "message/sipfrag;version=2.0");
    EXPECT_EQ(notify->Body, frag);
  }
}

TEST_F(LegTest, ReleasedLegAnswersByeForFiveSecondsThenItsCallIDIsUnknown) {
  Peer phone;
  auto leg = Incoming(phone);
  ASSERT_TRUE(leg);
  leg->respond(200);
  ASSERT_TRUE(phone.Recv(1000ms));
  const auto port = static_cast<std::uint16_t>(leg->rtp()->Port());
  // The answer to a BYE; the 200 of the INVITE, repeated as the clock moves, is passed over.
  const auto bye = [&](int cseq) {
    pbx->handle(Request("BYE", phone.Addr(), "in-1", "ft1", leg->localTag(), cseq));
    while (auto resp = phone.Recv(1000ms)) {
      if (resp->CSeq().second == "BYE") return resp->Status;
    }
    return 0;
  };
  EXPECT_EQ(bye(2), 200);
  EXPECT_EQ(owner->byes, 1);
  EXPECT_TRUE(Bound(port));
  clock.Advance(4s);
  EXPECT_EQ(bye(3), 200);
  EXPECT_EQ(owner->byes, 1);

  clock.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return pbx->legFor(Request("BYE", phone.Addr(), "in-1", "ft1", leg->localTag())) == nullptr; }));
  EXPECT_EQ(bye(4), 481);
  EXPECT_FALSE(Bound(port));  // the port went back to the pool
  // The transport repeats the INVITE's 200 as the clock moved (it never got an ACK): let those
  // repetitions out first, then nothing more may come.
  pbx->transport().Settle();
  while (phone.Recv(100ms)) {
  }
  leg->respond(200);  // nothing is sent after close
  EXPECT_FALSE(phone.Recv(200ms));
}

TEST_F(LegTest, ProgressPlaysRingbackUntilAnsweredThenBusyAndHangsUp) {
  Peer phone, audio;
  auto leg = Outgoing(phone.Addr());
  ASSERT_TRUE(leg);
  leg->sendInvite("201", "");
  auto inv = phone.Recv(1000ms);
  ASSERT_TRUE(inv);
  Answer(phone, *inv, 200, {{"Contact", "<sip:101@" + phone.Addr().String() + ">"}}, SDPAt(audio.Addr(), "0"));
  auto ack = phone.Recv(1000ms);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Method, "ACK");
  ASSERT_TRUE(WaitFor([&] { return finals.Get() == std::vector<int>{200}; }));

  const auto payload = [&] {
    media->Tick();
    auto p = audio.RecvBytes(1000ms);
    return p ? std::vector<std::uint8_t>(p->begin() + 12, p->end()) : std::vector<std::uint8_t>{};
  };
  const auto silent = [](const std::vector<std::uint8_t>& p) {
    return !p.empty() && std::ranges::all_of(p, [](std::uint8_t b) { return b == kSilenceU; });
  };

  leg->progress(180);
  ASSERT_TRUE(WaitFor([&] { return leg->ch()->queued() > 0; }));
  EXPECT_FALSE(silent(payload()));  // the tone's first second
  leg->progress(200);
  EXPECT_EQ(leg->ch()->queued(), 0u);
  EXPECT_TRUE(silent(payload()));

  leg->progress(486);
  const std::size_t busy = 5 * media::Busy().size();
  ASSERT_TRUE(WaitFor([&] { return leg->ch()->queued() == busy; }));
  for (std::size_t sent = 320; sent < busy; sent += 320) media->Tick();
  for (int i = 0; i < 3; ++i) clock.Advance(Leg::kBusyStep);
  EXPECT_FALSE(phone.Recv(100ms));  // still playing: no BYE yet
  EXPECT_FALSE(leg->isEnded());
  media->Tick();
  EXPECT_EQ(leg->ch()->queued(), 0u);
  // The busy task looks at the channel once a step; each step waits until it has looked.
  std::optional<sip::Msg> bye;
  ASSERT_TRUE(WaitFor([&] {
    clock.Advance(Leg::kBusyStep);
    EXPECT_TRUE(clock.AwaitSettled());
    bye = phone.Recv(0ms);
    return bye.has_value();
  }));
  EXPECT_EQ(bye->Method, "BYE");
  EXPECT_EQ(bye->CSeq(), (std::pair<std::int64_t, std::string>{2, "BYE"}));
  EXPECT_TRUE(leg->isEnded());
}

TEST_F(LegTest, KeysInBandWhenAsked) {
  Peer phone, audio;
  auto leg = Incoming(phone);  // no offer: no telephone events
  ASSERT_TRUE(leg);
  leg->setDetect(true);
  media::PCM pcm = media::DTMFTone('7', 100ms);
  pcm.resize(pcm.size() + 1600);  // 100 ms of silence after the key
  const auto codes = g711::Encode(g711::kPCMU, pcm);
  const base::Addr to = At("127.0.0.1", leg->rtp()->Port());
  for (std::size_t at = 0, seq = 0; at < codes.size(); at += 160, ++seq) {
    const std::span<const std::uint8_t> chunk(codes.data() + at, std::min<std::size_t>(160, codes.size() - at));
    audio.SendBytes(RTP(g711::kPCMU, static_cast<std::uint16_t>(seq), static_cast<std::uint32_t>(at), chunk), to);
  }
  EXPECT_EQ(NextKey(leg), '7');
}

// Two legs bridged in one codec pass the codes through; listening for keys in the audio,
// switched on mid-call, hears them while the other party still hears every sample.
TEST_F(LegTest, KeysInBandSwitchedOnMidCallThroughAPassingBridge) {
  Peer phone, audioIn, callee, audioOut;
  auto in = Incoming(phone, SDPAt(audioIn.Addr(), "0"));
  ASSERT_TRUE(in);
  auto out = Outgoing(callee.Addr());
  ASSERT_TRUE(out);
  out->sendInvite("201", "");
  auto inv = callee.Recv(1000ms);
  ASSERT_TRUE(inv);
  Answer(callee, *inv, 200, {{"Contact", "<sip:201@" + callee.Addr().String() + ">"}}, SDPAt(audioOut.Addr(), "0"));
  ASSERT_TRUE(WaitFor([&] { return finals.Get() == std::vector<int>{200}; }));
  auto br = newBridge(in->ch(), out->ch(), nullptr, nullptr, media);
  out->ch()->run();
  while (audioOut.RecvBytes(0ms)) {
  }
  const base::Addr to = At("127.0.0.1", in->rtp()->Port());
  // What the callee receives from the next `n` ticks, payloads one after the other.
  const auto heard = [&](int n) {
    std::vector<std::uint8_t> got;
    for (int i = 0; i < n; ++i) {
      media->Tick();
      while (auto p = audioOut.RecvBytes(1000ms)) {
        got.insert(got.end(), p->begin() + 12, p->end());
        if (got.size() % 160 == 0) break;
      }
    }
    return got;
  };
  // Frames of `codes` sent to the incoming leg, all delivered to the callee's queue.
  std::uint16_t seq = 0;
  const auto say = [&](const std::vector<std::uint8_t>& codes) {
    for (std::size_t at = 0; at < codes.size(); at += 160, ++seq) {
      const std::span<const std::uint8_t> chunk(codes.data() + at, std::min<std::size_t>(160, codes.size() - at));
      audioIn.SendBytes(RTP(g711::kPCMU, seq, static_cast<std::uint32_t>(160 * seq), chunk), to);
    }
    ASSERT_TRUE(WaitFor([&] { return out->ch()->queued() == 2 * codes.size(); }));
  };
  const auto voice = g711::Encode(g711::kPCMU, media::DTMFTone('1', 40ms));
  say(voice);
  EXPECT_TRUE(out->ch()->passing());
  EXPECT_EQ(heard(2), voice);
  EXPECT_FALSE(in->ch()->digits().Recv(std::chrono::steady_clock::now()));  // not listening yet

  in->setDetect(true);
  media::PCM pcm = media::DTMFTone('7', 80ms);
  pcm.resize(pcm.size() + 1280);  // 80 ms of silence after the key
  const auto codes = g711::Encode(g711::kPCMU, pcm);
  say(codes);
  EXPECT_EQ(NextKey(in), '7');
  EXPECT_EQ(heard(8), codes);
  br->detach();
}

TEST_F(LegTest, OfferOnHoldGivesNoAudioDestination) {
  Peer phone, audio;
  auto leg = Incoming(phone, SDPAt(At("0.0.0.0", audio.Addr().port), "0"));
  ASSERT_TRUE(leg);
  leg->ch()->run();
  media->Tick();
  EXPECT_FALSE(audio.RecvBytes(200ms));  // 0.0.0.0 as a destination would be this host
}

TEST_F(LegTest, CloseOfTheEngineLeavesNoRTPPortOpen) {
  Peer phone;
  auto live = Outgoing(phone.Addr());
  ASSERT_TRUE(live);
  auto refused = Incoming(phone);
  ASSERT_TRUE(refused);
  refused->respond(486);  // released: its close waits 5 s on the engine's clock
  const auto a = static_cast<std::uint16_t>(live->rtp()->Port());
  const auto b = static_cast<std::uint16_t>(refused->rtp()->Port());
  EXPECT_TRUE(Bound(a));
  EXPECT_TRUE(Bound(b));
  pbx->Close();
  EXPECT_FALSE(Bound(a));
  EXPECT_FALSE(Bound(b));
}

// ---------------------------------------------------------------------------------------------
// Against SIPp.

// A UDP relay between SIPp and the engine: SIPp's peer is the relay, and so is the engine's, so
// every message passes here and the test can look at them in order. A new INVITE from SIPp is
// handed to the test instead, as the phones' call handling would take it. Whatever does not come
// from the engine comes from SIPp, whose address is told (SIPp waiting for a call) or learned
// from its first datagram (SIPp calling).
class Relay {
 public:
  explicit Relay(base::Addr engine) : engine_(engine) {
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~Relay() {
    thread_.request_stop();
    thread_.join();
  }

  base::Addr Addr() const { return sock_.Addr(); }
  void SetSipp(const base::Addr& a) {
    std::lock_guard g(mu_);
    sipp_ = a;
  }
  base::Chan<sip::Msg>& Invites() { return invites_; }
  // The messages that passed, and whether each came from SIPp.
  std::vector<std::pair<bool, sip::Msg>> Passed() {
    std::lock_guard g(mu_);
    return passed_;
  }
  // The engine's answers to SIPp's requests of one method, without repetitions.
  std::vector<sip::Msg> Answers(std::string_view method) {
    std::vector<sip::Msg> out;
    std::set<std::pair<std::int64_t, int>> seen;
    for (auto& [fromSipp, m] : Passed()) {
      const auto [n, meth] = m.CSeq();
      if (!fromSipp && !m.Request && meth == method && seen.insert({n, m.Status}).second) out.push_back(m);
    }
    return out;
  }
  // The methods of the requests that passed, in order.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (auto& [fromSipp, m] : Passed()) {
      if (m.Request) out.push_back(m.Method);
    }
    return out;
  }

 private:
  void run(std::stop_token st) {
    const int fd = sock_.Fd();
    std::vector<char> buf(65536);
    while (!st.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
      if (n <= 0) continue;
      const std::string_view data(buf.data(), static_cast<std::size_t>(n));
      const base::Addr from = base::Addr::From(sa);
      const bool fromSipp = !(from == engine_);
      auto m = sip::Parse(data);
      base::Addr sipp;
      {
        std::lock_guard g(mu_);
        if (fromSipp) sipp_ = from;
        sipp = sipp_;
        if (m) passed_.emplace_back(fromSipp, *m);
      }
      if (fromSipp && m && m->Request && m->Method == "INVITE" && m->ToTag().empty()) {
        m->Src = Addr();
        invites_.TrySend(std::move(*m));
        continue;
      }
      sock_.SendBytes({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, fromSipp ? engine_ : sipp);
    }
  }

  const base::Addr engine_;
  Peer sock_;
  base::Chan<sip::Msg> invites_{8};
  std::mutex mu_;
  base::Addr sipp_;
  std::vector<std::pair<bool, sip::Msg>> passed_;
  std::jthread thread_;
};

class LegSippTest : public LegTest {
 protected:
  void SetUp() override {
    if (std::system("command -v sipp >/dev/null 2>&1") != 0) {
      GTEST_FAIL() << "sipp is not installed (scripts/setup.sh installs sip-tester)";
    }
    LegTest::SetUp();
    relay = std::make_unique<Relay>(Engine());
  }
  void TearDown() override {
    relay.reset();
    LegTest::TearDown();
  }

  static std::string Scenario(const char* name) {
    return (testutil::SourceDir() / "src/pbx/testdata/sipp" / name).string();
  }
  // SIPp as the phone the engine calls, ready once it listens.
  std::unique_ptr<Sipp> Phone(const char* scenario) {
    std::uint16_t port = 0;
    auto s = Sipp::Listening(run, {"-sf", Scenario(scenario), "-m", "1", "-key", "rtp", std::to_string(audio.Addr().port)},
                             port);
    relay->SetSipp(At("127.0.0.1", port));
    return s;
  }
  // SIPp as a phone that calls the engine, and its INVITE.
  std::pair<std::unique_ptr<Sipp>, std::optional<sip::Msg>> Caller(const char* scenario) {
    auto s = std::make_unique<Sipp>(
        run, std::vector<std::string>{relay->Addr().String(), "-sf", Scenario(scenario), "-m", "1", "-key", "rtp",
                                      std::to_string(audio.Addr().port)});
    auto invite = relay->Invites().Recv(std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(invite) << s->Report();
    return {std::move(s), std::move(invite)};
  }
  // The payload type of the next packet the leg sends, once it sends to `audio`.
  int SentPT(const std::shared_ptr<Leg>& leg) {
    leg->ch()->run();
    std::optional<std::vector<std::uint8_t>> p;
    WaitFor([&] {
      media->Tick();
      p = audio.RecvBytes(5ms);
      return p.has_value();
    });
    return p && p->size() > 12 ? (*p)[1] & 0x7F : -1;
  }

  testutil::TempDir run;
  std::unique_ptr<Relay> relay;
  Peer audio;  // the phone's RTP address in its descriptions
};

TEST_F(LegSippTest, OutgoingCallAnsweredAndHungUp) {
  auto sipp = Phone("leg_answer.xml");
  auto leg = Outgoing(relay->Addr());
  ASSERT_TRUE(leg);
  leg->sendInvite("201", "Петя");
  ASSERT_TRUE(WaitFor([&] { return finals.Get() == std::vector<int>{200}; })) << sipp->Report();
  EXPECT_TRUE(leg->isConfirmed());
  EXPECT_EQ(leg->pt(), g711::kPCMA);
  EXPECT_EQ(leg->dtmfPT(), 96);
  EXPECT_FALSE(leg->remoteTag().empty());
  EXPECT_EQ(SentPT(leg), g711::kPCMA);
  leg->bye();
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
  EXPECT_EQ(relay->Requests(), (std::vector<std::string>{"INVITE", "ACK", "BYE"}));
  for (auto& [fromSipp, m] : relay->Passed()) {
    if (m.Method == "ACK") {
      EXPECT_EQ(m.Get("CSeq"), "1 ACK");
    } else if (m.Method == "BYE") {
      EXPECT_EQ(m.Get("CSeq"), "2 BYE");
    }
  }
  EXPECT_TRUE(leg->isEnded());
  EXPECT_EQ(owner->byes, 0);  // our own BYE is no news to the owner
}

TEST_F(LegSippTest, OutgoingCallBusy) {
  auto sipp = Phone("leg_busy.xml");
  auto leg = Outgoing(relay->Addr());
  ASSERT_TRUE(leg);
  leg->sendInvite("201", "");
  ASSERT_TRUE(WaitFor([&] { return finals.Get() == std::vector<int>{486}; })) << sipp->Report();
  EXPECT_TRUE(leg->isEnded());
  EXPECT_FALSE(leg->isConfirmed());
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
}

TEST_F(LegSippTest, NoAnswerCancelledAfterTheRinging) {
  auto sipp = Phone("leg_cancel.xml");
  auto leg = Outgoing(relay->Addr());
  ASSERT_TRUE(leg);
  leg->sendInvite("201", "");
  leg->cancel();  // before the phone rings: the CANCEL waits for its 180
  ASSERT_TRUE(WaitFor([&] { return finals.Get() == std::vector<int>{487}; })) << sipp->Report();
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
  EXPECT_EQ(relay->Requests(), (std::vector<std::string>{"INVITE", "CANCEL", "ACK"}));
}

TEST_F(LegSippTest, AnswerAfterTheCancelIsAcknowledgedAndEnded) {
  for (const char* scenario : {"leg_cancel_race.xml", "leg_late_answer.xml"}) {
    SCOPED_TRACE(scenario);
    auto sipp = Phone(scenario);
    auto leg = Outgoing(relay->Addr());
    ASSERT_TRUE(leg);
    leg->sendInvite("201", "");
    leg->cancel();
    EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
    const auto requests = relay->Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(requests.end() - 2, requests.end()), (std::vector<std::string>{"ACK", "BYE"}));
    EXPECT_TRUE(finals.Get().empty());  // the owner gave the leg up and hears nothing
    EXPECT_EQ(owner->byes, 0);
    sipp.reset();
    relay = std::make_unique<Relay>(Engine());
  }
}

TEST_F(LegSippTest, IncomingCallWithAnOffer) {
  auto [sipp, invite] = Caller("phone_call.xml");
  ASSERT_TRUE(invite);
  auto offer = sip::ParseSDP(invite->Body);
  ASSERT_TRUE(offer);
  auto made = pbx->newUASLegWith(*invite, "101", *offer, offer->Choose().value_or(0), owner);
  ASSERT_TRUE(made) << made.error().Message();
  auto leg = *made;
  EXPECT_EQ(leg->dtmfPT(), 101);
  EXPECT_EQ(SentPT(leg), g711::kPCMA);  // to the offer's address at once
  leg->respond(180);
  leg->respond(200);
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
  ASSERT_TRUE(WaitFor([&] { return owner->byes == 1; }));
  EXPECT_TRUE(leg->isEnded());
  const auto answers = relay->Answers("INVITE");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].Status, 180);
  EXPECT_EQ(answers[1].Status, 200);
  EXPECT_NE(answers[1].Body.find(fmt::format("m=audio {} RTP/AVP 8 101\r\n", leg->rtp()->Port())), std::string::npos)
      << answers[1].Body;
  EXPECT_NE(answers[1].Body.find("a=sendrecv"), std::string::npos);
}

TEST_F(LegSippTest, IncomingCallWithoutAnOfferTakesTheAnswerFromTheAck) {
  auto [sipp, invite] = Caller("phone_call_late_offer.xml");
  ASSERT_TRUE(invite);
  auto made = pbx->newUASLegWith(*invite, "101", sip::SDP{}, g711::kPCMU, owner);
  ASSERT_TRUE(made) << made.error().Message();
  auto leg = *made;
  leg->respond(180);
  leg->respond(200);
  EXPECT_EQ(SentPT(leg), g711::kPCMU);  // once the ACK's answer names the phone's address
  leg->bye();
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
  EXPECT_EQ(owner->byes, 0);
}

TEST_F(LegSippTest, HoldAndResume) {
  auto [sipp, invite] = Caller("phone_hold.xml");
  ASSERT_TRUE(invite);
  auto offer = sip::ParseSDP(invite->Body);
  ASSERT_TRUE(offer);
  auto made = pbx->newUASLegWith(*invite, "101", *offer, 0, owner);
  ASSERT_TRUE(made) << made.error().Message();
  auto leg = *made;
  leg->respond(200);
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
  ASSERT_TRUE(WaitFor([&] { return owner->byes == 1; }));
  // Told twice: on hold at the first re-INVITE, off at the third; not at the second, which
  // keeps the hold, nor at the UPDATE, which keeps it off.
  EXPECT_EQ(owner->Holds(), (std::vector<bool>{true, false}));

  const auto answers = relay->Answers("INVITE");
  ASSERT_EQ(answers.size(), 4u);
  const char* directions[] = {"a=sendrecv", "a=inactive", "a=recvonly", "a=sendrecv"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(answers[i].Status, 200);
    EXPECT_NE(answers[i].Body.find(directions[i]), std::string::npos) << i << "\n" << answers[i].Body;
    EXPECT_EQ(OLine(answers[i].Body), fmt::format("o=Orbalt {} {} IN IP4 127.0.0.1", leg->sessID(), leg->sessID() + i));
  }
  const auto update = relay->Answers("UPDATE");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].Status, 200);
  EXPECT_TRUE(update[0].Body.empty());
  EXPECT_FALSE(leg->onHold());
}

TEST_F(LegSippTest, KeysByInfoAndTelephoneEvents) {
  auto sipp = Phone("leg_keys.xml");
  auto leg = Outgoing(relay->Addr());
  ASSERT_TRUE(leg);
  leg->sendInvite("201", "");
  ASSERT_TRUE(WaitFor([&] { return finals.Get() == std::vector<int>{200}; })) << sipp->Report();
  EXPECT_EQ(NextKey(leg), '7');  // SIP INFO

  const base::Addr to = At("127.0.0.1", leg->rtp()->Port());
  const auto send = [&](const std::vector<std::vector<std::uint8_t>>& packets) {
    for (const auto& p : packets) audio.SendBytes(p, to);
  };
  send(Event(101, 5, 100, true, true));    // one key press, three packets each way: one key
  send(Event(101, 3, 200, false, true));   // ends only, their start never seen: nothing
  send(Event(101, 12, 300, true, true));   // a code that is no key: nothing
  send(Event(101, 11, 400, true, true));   // '#'
  EXPECT_EQ(NextKey(leg), '5');
  EXPECT_EQ(NextKey(leg), '#');
  EXPECT_FALSE(NextKey(leg, 200ms));

  leg->bye();
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
}

}  // namespace
}  // namespace orbalt::pbx::testing

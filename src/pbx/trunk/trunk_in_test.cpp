// What a trunk's provider sends the exchange outside a dialog, against a bare socket playing the
// provider: which trunk an INVITE belongs to, the provider's digest, the caller's number, the
// codec, ringing with and without early ringback, a free channel, the hand-over to the call (the
// test's claimant) with a refused claim and an end that comes during it, answering, hanging up,
// keys by mode, and the provider's own registration with the exchange.
#include "g711/g711.h"
#include "pbx/testing/trunk_test_support.h"
#include "sip/digest.h"
#include "sip/sdp.h"
#include "sip/testing/dns_test_support.h"

namespace orbalt::pbx::testing {
namespace {

constexpr const char* kCaller = "+37499111222";

// Plays the provider by hand: the helpers build each request header by header and read the answers
// off a Peer's socket, so the tests see what the exchange really sends. What the call side hears
// is checked separately, through `calls`.
class TrunkInTest : public TrunkCallFixture {
 protected:
  // An INVITE of the provider at `from` for the exchange's user `user`, with `body` as its offer.
  sip::Msg Invite(const base::Addr& from, std::string callID, std::string body = "",
                  std::string_view contact = "", std::string_view user = "trunkuser") {
    sip::Msg m;
    m.Request = true;
    m.Method = "INVITE";
    m.URI = fmt::format("sip:{}@127.0.0.1:{}", user, pbx->SIPPort());
    // Set by hand because some tests pass the message straight to trunkForInvite(), callerNumber()
    // or incoming(), with no socket to supply the source.
    m.Src = from;
    // A new branch for each message makes it a transaction of its own, not a repeat of an earlier
    // one.
    m.Add("Via", fmt::format("SIP/2.0/UDP {};branch={}", from.String(), sip::NewBranch()));
    m.Add("Max-Forwards", "70");
    m.Add("From", fmt::format("\"Caller\" <sip:{}@{}>;tag=pf1", kCaller, from.IP()));
    m.Add("To", fmt::format("<sip:{}@127.0.0.1>", user));
    m.Add("Call-ID", std::move(callID));
    m.Add("CSeq", "1 INVITE");
    // By default the Contact is the sending socket itself, so requests inside the dialog come back
    // to the same Peer.
    m.Add("Contact", contact.empty() ? fmt::format("<sip:{}@{}>", kCaller, from.String()) : std::string(contact));
    // The body has to be tested before the next line moves it away.
    if (!body.empty()) m.Add("Content-Type", "application/sdp");
    m.Body = std::move(body);
    return m;
  }
  // The next answer to the INVITE `inv` at the provider's socket (ACK-less retransmissions of
  // an earlier answer are passed over).
  sip::Msg Response(Peer& provider, int status) {
    // Requests and lower statuses are skipped, so waiting for 200 passes over a 100 or 180. The
    // first status at or above the wanted one ends the wait: a 486 in place of a 200 fails the
    // expectation but is still returned. If 5 s pass without a message, the result is an empty
    // message.
    for (;;) {
      auto m = provider.Recv(5000ms);
      EXPECT_TRUE(m) << "no " << status << " came";
      if (!m) return {};
      if (m->Request || m->Status < status) continue;
      EXPECT_EQ(m->Status, status);
      return *m;
    }
  }
  // The provider's request inside the dialog the exchange answered with `resp`.
  void InDialog(Peer& provider, const sip::Msg& invite, const sip::Msg& resp, const std::string& method, int cseq) {
    // The To header comes from the answer, because it carries the exchange's tag; together with
    // the provider's From tag and the Call-ID it names the dialog. `cseq` has to be above the
    // INVITE's 1.
    sip::Msg m;
    m.Request = true;
    m.Method = method;
    m.URI = fmt::format("sip:trunkuser@127.0.0.1:{}", pbx->SIPPort());
    m.Add("Via", fmt::format("SIP/2.0/UDP {};branch={}", provider.Addr().String(), sip::NewBranch()));
    m.Add("From", invite.Get("From"));
    m.Add("To", resp.Get("To"));
    m.Add("Call-ID", invite.CallID());
    m.Add("CSeq", fmt::format("{} {}", cseq, method));
    provider.Send(m, Engine());
  }
  void Cancel(Peer& provider, const sip::Msg& invite) {
    // A CANCEL is matched to its INVITE by the Via branch, so Via, URI and the CSeq number are
    // those of the INVITE, and To stays without a tag.
    sip::Msg m;
    m.Request = true;
    m.Method = "CANCEL";
    m.URI = invite.URI;
    m.Add("Via", invite.Get("Via"));
    m.Add("From", invite.Get("From"));
    m.Add("To", invite.Get("To"));
    m.Add("Call-ID", invite.CallID());
    m.Add("CSeq", "1 CANCEL");
    provider.Send(m, Engine());
  }
  // A REGISTER of the provider `user` from `from`, answered through the digest exchange; the
  // final answer.
  sip::Msg RegisterProvider(Peer& from, std::string_view user, std::string_view password,
                            std::optional<std::string> expires, std::string_view contact = "") {
    auto reg = Register(from.Addr(), user, "prov-reg@1", contact, "Provider SBC");
    if (expires) reg.Add("Expires", *expires);
    from.Send(reg, Engine());
    auto challenge = Response(from, 401);
    // The retry is a new transaction and needs a new branch; with the old one it would look like a
    // repeat of the request already answered with 401.
    reg.Headers.erase(std::remove_if(reg.Headers.begin(), reg.Headers.end(),
                                     [](const auto& h) { return h.Name == "Via"; }),
                      reg.Headers.end());
    reg.Headers.insert(reg.Headers.begin(),
                       {"Via", fmt::format("SIP/2.0/UDP {};branch={}", from.Addr().String(), sip::NewBranch())});
    reg.Add("Authorization", sip::Answer(challenge.Get("WWW-Authenticate"), "REGISTER", reg.URI, user, password));
    from.Send(reg, Engine());
    return Response(from, 200);
  }
  // Rings a call of the provider through to the claimant; the 180.
  sip::Msg Ringing(Peer& provider, const sip::Msg& inv) {
    // Expects the 100 without a tag, then the 180, then LineIncoming with the caller's number. A
    // call with early ringback can't use this helper, since it is answered with 183.
    provider.Send(inv, Engine());
    auto trying = Response(provider, 100);
    EXPECT_TRUE(trying.ToTag().empty());
    auto ringing = Response(provider, 180);
    auto ev = calls->Expect(LineIncoming);
    EXPECT_EQ(ev.Number, kCaller);
    return ringing;
  }
};

// Calls trunkForInvite() directly for each row, so no call is started and only the choice of trunk
// is tested.
TEST_F(TrunkInTest, InviteBelongsToTheTrunkThatClaimsIt) {
  Peer registrar;  // where trunk C registers; it never answers
  auto a = ByAddress(At("127.0.0.2", 5060));
  auto b = ByAddress(At("127.0.0.2", 5070));
  auto c = Provider(registrar.Addr());
  c.contact_user = "in777";
  auto d = ByAddress(At("127.0.0.1", 5060));
  // Without a server, D is reached in this table only through its digest user.
  d.server.clear();
  d.registration = "receive";
  d.authentication = "inbound";
  d.username = "prov-d";
  auto e = ByAddress(At("127.0.0.5", 5060));
  auto f = ByAddress(At("127.0.0.6", 5060));
  f.match = "10.9.0.0/16 bad..name";
  StartWith({TrunkLine("99000000000000001", "A", a), TrunkLine("99000000000000002", "B", b),
             TrunkLine("99000000000000003", "C", c), TrunkLine("99000000000000004", "D", d),
             TrunkLine("99000000000000005", "E", e, false), TrunkLine("99000000000000006", "F", f)});
  // Only A, B and F are waited for, as they are the ones these rows match by address.
  for (const char* id : {"99000000000000001", "99000000000000002", "99000000000000006"}) Resolved(id);

  // The digest has a made-up nonce and response, which is enough here because choosing a trunk
  // reads only the username. "-" stands for no trunk.
  const auto trunkOf = [&](const base::Addr& src, std::string_view user, std::string_view digestUser) {
    auto m = Invite(src, "x", "", "", user);
    if (!digestUser.empty()) {
      m.Add("Authorization", fmt::format("Digest username=\"{}\", realm=\"Orbalt\", nonce=\"n\", uri=\"{}\", "
                                         "response=\"r\"",
                                         digestUser, m.URI));
    }
    auto t = pbx->trunkForInvite(m);
    return t ? t->id : std::string("-");
  };
  const base::Addr pub = At("203.0.113.7", 5060);
  const struct {
    const char* what;
    base::Addr src;
    const char* user;
    const char* digest;
    const char* want;
  } cases[] = {
      {"two trunks match: the smaller identifier", At("127.0.0.2", 6000), "x", "", "99000000000000001"},
      {"a network of the match list", At("10.9.3.4", 5060), "x", "", "99000000000000006"},
      {"a disabled trunk takes nothing", At("127.0.0.5", 5060), "x", "", "-"},
      {"the digest user of a trunk that challenges", pub, "x", "prov-d", "99000000000000004"},
      {"a digest user no trunk has", pub, "in777", "prov-x", "-"},
      {"our Contact user from a public address", pub, "in777", "", "99000000000000003"},
      {"our Contact user from a private address: a phone's call", At("192.168.1.5", 5060), "in777", "", "-"},
      {"our Contact user from loopback", At("127.0.0.9", 5060), "in777", "", "-"},
      {"another user", pub, "in778", "", "-"},
  };
  for (const auto& cs : cases) EXPECT_EQ(trunkOf(cs.src, cs.user, cs.digest), cs.want) << cs.what;
}

// The two trunks differ only in trust_rpid and are made with newTrunk() on an exchange started
// without any, since callerNumber() needs nothing but the settings and the message.
TEST_F(TrunkInTest, CallerNumberAsTheSettingsTrustIt) {
  StartWith({});
  auto settings = ByAddress(At("127.0.0.2", 5060));
  settings.trust_rpid = true;
  auto trusting = pbx->newTrunk(TrunkLine(kTrunkA, "A", settings));
  settings.trust_rpid = false;
  auto plain = pbx->newTrunk(TrunkLine(kTrunkB, "B", settings));
  // In the second row the first asserted value is a tel: URI, which yields no user. Only the first
  // value of a header is read, so +37455000333 is never considered and Remote-Party-ID supplies
  // the number.
  const struct {
    const char* pai;
    const char* rpid;
    const char* trusted;
  } cases[] = {
      {"<sip:+37455000111@carrier.example>", "<sip:+37455000222@carrier.example>", "+37455000111"},
      {"<tel:+37455000111>, <sip:+37455000333@carrier.example>", "<sip:+37455000222@carrier.example>;party=calling",
       "+37455000222"},
      {"<sip:carrier.example>", "", kCaller},
      {"", "\"X\" <sip:+37455000222@carrier.example>;screen=yes", "+37455000222"},
      {"", "", kCaller},
  };
  for (const auto& c : cases) {
    auto m = Invite(At("127.0.0.2", 5060), "x");
    // An empty string in the table means that the header is left out altogether.
    if (*c.pai) m.Add("P-Asserted-Identity", c.pai);
    if (*c.rpid) m.Add("Remote-Party-ID", c.rpid);
    EXPECT_EQ(trusting->callerNumber(m), c.trusted) << c.pai << " / " << c.rpid;
    EXPECT_EQ(plain->callerNumber(m), kCaller) << c.pai << " / " << c.rpid;
  }
}

TEST_F(TrunkInTest, CallRingsReachesItsCallIsAnsweredAndEnds) {
  Peer provider, audio;
  StartWith({TrunkLine(kTrunkA, "A", ByAddress(provider.Addr()))});
  Resolved();
  // The offer puts 8 first on purpose, so that the 0 in the answer below can only come from the
  // trunk's own order.
  auto inv = Invite(provider.Addr(), "in-1@prov", SDPAt(audio.Addr(), "8 0 101"));
  auto ringing = Ringing(provider, inv);
  EXPECT_FALSE(ringing.ToTag().empty());
  EXPECT_EQ(ringing.Get("Contact"), fmt::format("<sip:trunkuser@127.0.0.1:{}>", pbx->SIPPort()));
  EXPECT_TRUE(ringing.Body.empty());
  EXPECT_TRUE(Busy());
  EXPECT_TRUE(pbx->lineClaimed(Chan(0)));
  EXPECT_FALSE(Busy(1));
  auto leg = Channel().leg();
  ASSERT_TRUE(leg);
  EXPECT_TRUE(leg->uas());
  EXPECT_EQ(leg->ext(), "");
  // 101 is the event payload type the provider offered.
  EXPECT_EQ(leg->dtmfPT(), 101);

  ASSERT_TRUE(Chan(0)->Answer());
  auto ok = Response(provider, 200);
  // The same tag in the 180 and the 200 keeps both in one dialog.
  EXPECT_EQ(ok.ToTag(), ringing.ToTag());
  auto answer = sip::ParseSDP(ok.Body);
  ASSERT_TRUE(answer) << ok.Body;
  EXPECT_EQ(answer->PTs, (std::vector<int>{0, 101})) << "PCMU: the trunk's order wins over the offer's";

  InDialog(provider, inv, ok, "BYE", 2);
  auto byeOK = Response(provider, 200);
  EXPECT_EQ(byeOK.CSeq().second, "BYE");
  auto ev = calls->Expect(LineEnded);
  // 16 is the Q.850 cause for normal call clearing.
  EXPECT_EQ(ev.Cause, 16);
  EXPECT_EQ(ev.Line, Chan(0));
  EXPECT_TRUE(calls->Quiet());
  // The ended call stays on its channel until kFreeAfter has passed. Answer() therefore speaks of
  // a caller who hung up before the clock moves, and of no incoming call after it.
  EXPECT_EQ(Chan(0)->Answer().error().Message(), "звонивший уже положил трубку");
  clock.Advance(trunkChannel::kFreeAfter);
  EXPECT_TRUE(WaitFor([&] { return !Busy(); }));
  EXPECT_EQ(Chan(0)->Answer().error().Message(), "нет входящего звонка");
  EXPECT_EQ(dynamic_cast<chanOpener&>(*Chan(0)).openChan().error().Message(), "звонок уже завершён");
}

TEST_F(TrunkInTest, OfferWithoutTheTrunksCodecsOrNoDescriptionIsRefused) {
  Peer provider, audio;
  auto alaw = ByAddress(provider.Addr());
  alaw.codecs = {"alaw"};
  StartWith({TrunkLine(kTrunkA, "A", alaw)});
  Resolved();
  // The trunk accepts only 8 and the offer has only 0 and the event type, so choose() finds
  // nothing in common.
  provider.Send(Invite(provider.Addr(), "in-1@prov", SDPAt(audio.Addr(), "0 101")), Engine());
  EXPECT_FALSE(Response(provider, 488).ToTag().empty());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{std::string("☁ A: ⚠ входящий от ") + kCaller +
                                                  ": провайдер предлагает кодеки, которых нет в настройках транка"});
  // A body that can't be parsed gets the same 488 but no log line, which is why the count below
  // stays at one.
  provider.Send(Invite(provider.Addr(), "in-2@prov", "v=0\r\nnot a description\r\n"), Engine());
  Response(provider, 488);
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_FALSE(Busy());
  EXPECT_TRUE(calls->Quiet());
}

TEST_F(TrunkInTest, WithoutAnOfferItRingsWith180AndOffersInThe200) {
  Peer provider;
  auto settings = ByAddress(provider.Addr());
  // Early ringback is switched on to show that the setting alone isn't enough: without an offer
  // there is no address to play the tone to, and the call rings with a plain 180.
  settings.inband_progress = true;
  settings.codecs = {"alaw", "ulaw"};
  StartWith({TrunkLine(kTrunkA, "A", settings)});
  Resolved();
  auto inv = Invite(provider.Addr(), "in-1@prov");
  auto ringing = Ringing(provider, inv);
  EXPECT_TRUE(ringing.Body.empty()) << "no offered address: no early ringback";
  ASSERT_TRUE(Chan(0)->Answer());
  auto ok = Response(provider, 200);
  // With no offer in the INVITE, the body of the 200 is the exchange's own offer. It lists one
  // codec, 8, because "alaw" comes first in the settings.
  auto offer = sip::ParseSDP(ok.Body);
  ASSERT_TRUE(offer) << ok.Body;
  EXPECT_EQ(offer->PTs, (std::vector<int>{8, 101})) << "the trunk's first codec and telephone events";
}

TEST_F(TrunkInTest, EarlyRingbackPlaysUntilTheCallIsAnswered) {
  Peer provider, audio;
  auto settings = ByAddress(provider.Addr());
  settings.inband_progress = true;
  StartWith({TrunkLine(kTrunkA, "A", settings)});
  Resolved();
  auto inv = Invite(provider.Addr(), "in-1@prov", SDPAt(audio.Addr(), "0 101"));
  // Sent without Ringing(), because the call is announced with a 183 here and not with a 180.
  provider.Send(inv, Engine());
  Response(provider, 100);
  auto early = Response(provider, 183);
  EXPECT_EQ(early.Get("Content-Type"), "application/sdp");
  EXPECT_EQ(early.Get("Contact"), fmt::format("<sip:trunkuser@127.0.0.1:{}>", pbx->SIPPort()));
  auto described = sip::ParseSDP(early.Body);
  ASSERT_TRUE(described) << early.Body;
  EXPECT_EQ(described->PTs, (std::vector<int>{0, 101}));
  calls->Expect(LineIncoming);
  auto leg = Channel().leg();
  EXPECT_TRUE(leg->earlySDP());
  // The port described in the 183 has to be the one the leg really uses, or the provider would
  // exchange audio with the wrong place.
  EXPECT_EQ(described->Port, leg->rtp()->Port());

  // The ringback tone goes out before anyone answers.
  ASSERT_TRUE(WaitFor([&] { return leg->ch()->queued() > 0; }));
  media->Tick();
  auto pkt = audio.RecvBytes(1000ms);
  ASSERT_TRUE(pkt);
  // The first 12 bytes are the RTP header. In mu-law 0xFF is silence, so any other byte in the
  // payload means that a tone is playing.
  EXPECT_TRUE(std::any_of(pkt->begin() + 12, pkt->end(), [](std::uint8_t b) { return b != 0xFF; }));

  ASSERT_TRUE(Chan(0)->Answer());
  EXPECT_EQ(Response(provider, 200).ToTag(), early.ToTag());
  // The answer has to empty the queue as well as stop the loop, or the rest of the tone would be
  // heard over the conversation.
  EXPECT_EQ(leg->ch()->queued(), 0u) << "the ringback stops at the answer";
  clock.Advance(1s);  // a loop still running would queue more now
  EXPECT_FALSE(WaitFor([&] { return leg->ch()->queued() > 0; }, 200ms));
  media->Tick();
  pkt = audio.RecvBytes(1000ms);
  ASSERT_TRUE(pkt);
  // Packets still flow after the answer, now with nothing but silence in them.
  EXPECT_TRUE(std::all_of(pkt->begin() + 12, pkt->end(), [](std::uint8_t b) { return b == 0xFF; }));
}

// Goes through the three outcomes in turn: no credentials, a wrong password, the right one. Both
// later INVITEs answer the challenge given to the first, although each has a Call-ID of its own.
TEST_F(TrunkInTest, ProviderThatMustAuthenticate) {
  Peer provider;
  auto settings = ByAddress(provider.Addr());
  settings.authentication = "inbound";
  settings.username = "prov-a";
  StartWith({TrunkLine(kTrunkA, "A", settings)});
  Resolved();

  auto inv = Invite(provider.Addr(), "in-1@prov");
  provider.Send(inv, Engine());
  auto challenge = Response(provider, 401);
  EXPECT_FALSE(challenge.ToTag().empty());
  const std::string asked(challenge.Get("WWW-Authenticate"));
  EXPECT_NE(asked.find("realm=\"Orbalt\""), std::string::npos) << asked;

  auto wrong = Invite(provider.Addr(), "in-2@prov");
  wrong.Add("Authorization", sip::Answer(asked, "INVITE", wrong.URI, "prov-a", "not-the-secret"));
  provider.Send(wrong, Engine());
  Response(provider, 403);
  // The guard is told the bare IP and the name that was tried, while the log line also has the
  // port.
  EXPECT_EQ(guard->Failures(), (std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", "SIP prov-a"}}));
  EXPECT_EQ(log.Count("⚠ Неверный пароль SIP: «prov-a» с " + provider.Addr().String()), 1);
  // Credentials are checked before a channel is reserved, so a refused provider never occupies
  // one.
  EXPECT_FALSE(Busy());

  auto right = Invite(provider.Addr(), "in-3@prov");
  right.Add("Authorization", sip::Answer(asked, "INVITE", right.URI, "prov-a", kSecret));
  Ringing(provider, right);
  // A single success is expected: neither the challenge nor the wrong password may count as one.
  EXPECT_EQ(guard->Successes(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(TrunkInTest, ProviderKnownByItsDigestUserOnly) {
  Peer provider;
  auto settings = ByAddress(provider.Addr());
  // With no server the source address doesn't lead to this trunk; the digest user in the INVITE
  // does.
  settings.server.clear();
  settings.registration = "receive";
  settings.authentication = "inbound";
  settings.username = "prov-d";
  StartWith({TrunkLine(kTrunkA, "A", settings)});
  // The nonce of an earlier challenge of the exchange (a phone's, or this trunk's).
  const std::string asked = pbx->auth().Challenge(false);
  auto inv = Invite(provider.Addr(), "in-1@prov");
  inv.Add("Authorization", sip::Answer(asked, "INVITE", inv.URI, "prov-d", kSecret));
  Ringing(provider, inv);
  EXPECT_TRUE(Busy());
}

TEST_F(TrunkInTest, EveryChannelTakenGives486) {
  Peer provider, audio;
  auto settings = ByAddress(provider.Addr());
  settings.max_channels = 2;
  StartWith({TrunkLine(kTrunkA, "A", settings)});
  Resolved();
  // This call takes the first of the two channels and keeps ringing through the rest of the test.
  Ringing(provider, Invite(provider.Addr(), "in-1@prov", SDPAt(audio.Addr(), "0")));
  // The other channel is claimed for an outbound call that has not dialled yet.
  ASSERT_TRUE(pbx->claimLine(Chan(1), std::make_shared<Claimant>()));
  // The claimed channel has no leg yet, but reserve() must still fail on it, which leaves
  // freeLine() with nothing to return.
  provider.Send(Invite(provider.Addr(), "in-2@prov", SDPAt(audio.Addr(), "0")), Engine());
  EXPECT_FALSE(Response(provider, 486).ToTag().empty());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{std::string("☁ A: ⚠ входящий от ") + kCaller +
                                                  " отклонён — заняты все каналы (2)"});
  EXPECT_TRUE(calls->Quiet());
}

// Another program holds every RTP port: the provider's call is refused with 503 and a log line
// says why, and the channel is free for the next call, which goes through once a port is.
TEST_F(TrunkInTest, RTPPortsHeldByAnotherProgramGive503UntilTheyAreFree) {
  Peer provider, audio;
  StartWith({TrunkLine(kTrunkA, "A", ByAddress(provider.Addr()))});
  Resolved();
  {
    // The holder lives only until the end of this block, so the ports are free again before the
    // second INVITE is sent.
    testutil::PortHolder other(pbx->ports().Min(), pbx->ports().Max());
    ASSERT_TRUE(other.Holding());
    provider.Send(Invite(provider.Addr(), "in-1@prov", SDPAt(audio.Addr(), "0")), Engine());
    EXPECT_FALSE(Response(provider, 503).ToTag().empty());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{std::string("☁ A: ⚠ входящий от ") + kCaller +
                                                    " отклонён — нет свободных RTP-портов в диапазоне"});
    // The channel was already reserved when the lack of a port came to light, so the failed
    // hand-over has to give it back.
    EXPECT_FALSE(Busy());
    EXPECT_TRUE(calls->Quiet());
  }
  Ringing(provider, Invite(provider.Addr(), "in-2@prov", SDPAt(audio.Addr(), "0")));
  EXPECT_TRUE(Busy());
  ASSERT_TRUE(Channel().leg());
}

TEST_F(TrunkInTest, ChannelTakenForAnInviteIsNoOnesElse) {
  Peer provider;
  StartWith({TrunkLine(kTrunkA, "A", ByAddress(provider.Addr()))});
  Resolved();
  auto& ch = Channel();
  // Reserves the channel as incoming() does, but with no call behind it: the reservation alone
  // must keep everyone else away, in the time before a leg exists.
  ASSERT_TRUE(ch.reserve());
  EXPECT_TRUE(ch.busy());
  EXPECT_FALSE(ch.reserve()) << "a second INVITE";
  EXPECT_FALSE(pbx->claimLine(Chan(0), calls)) << "an outbound call";
  EXPECT_FALSE(pbx->lineFree(Chan(0)));
  // The search for an outbound line has to pass over the reserved channel and settle on the second
  // one.
  EXPECT_EQ(pbx->pickLineExcept("101", "100").first, Chan(1));
}

TEST_F(TrunkInTest, RefusedClaimAnswers486AndFreesTheChannelAtOnce) {
  Peer provider;
  StartWith({TrunkLine(kTrunkA, "A", ByAddress(provider.Addr()))});
  Resolved();
  calls->refuse = true;
  auto inv = Invite(provider.Addr(), "in-1@prov");
  // The provider hears ringing before the claim is refused, so the 180 and LineIncoming both come
  // first and the 486 follows them.
  Ringing(provider, inv);
  Response(provider, 486);
  // Free without the 200 ms of an ended call: the clock stands still.
  EXPECT_TRUE(WaitFor([&] { return !Busy(); }));
  EXPECT_FALSE(pbx->lineClaimed(Chan(0)));
  EXPECT_TRUE(calls->Quiet()) << "nobody hears of a call that never started";
}

// The call's own task gives up while LineIncoming is still being delivered: a call still ringing
// is refused and its channel free before the hand-over is over; one the call answered first
// stays the call's.
TEST_F(TrunkInTest, RefusalFromAnotherTaskDuringTheHandOver) {
  // The two passes differ only in whether the call is claimed and answered before the refusal
  // arrives.
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered);
    Peer provider;
    StartWith({TrunkLine(kTrunkA, "A", ByAddress(provider.Addr()))});
    Resolved();
    calls->later = true;
    std::atomic<bool> freed{false};
    calls->Before([&](const std::shared_ptr<Line>& line) {
      // The refusal runs on a thread of its own and is joined inside the callback, so the delivery
      // of LineIncoming can't go on until claimRefused() has returned. If that call had to wait
      // for the delivery to end, the test would hang.
      std::jthread([&] {
        if (answered) {
          EXPECT_TRUE(pbx->claimLine(line, calls));
          EXPECT_TRUE(line->Answer());
        }
        dynamic_cast<trunkLine&>(*line).claimRefused();
      }).join();
      // Sampled inside the callback, because the channel has to be free already at this point and
      // not merely once the hand-over is over.
      freed = !Channel().busy();
    });
    auto inv = Invite(provider.Addr(), "in-1@prov");
    Ringing(provider, inv);
    // An unanswered call ends in 486; an answered one must get its 200 in spite of the refusal.
    auto final = Response(provider, answered ? 200 : 486);
    EXPECT_EQ(freed, !answered);
    if (!answered) {
      EXPECT_FALSE(Busy());
      EXPECT_FALSE(pbx->lineClaimed(Chan(0)));
      EXPECT_TRUE(calls->Quiet());
    } else {
      // The answered call goes on and ends as any other.
      InDialog(provider, inv, final, "BYE", 2);
      EXPECT_EQ(Response(provider, 200).CSeq().second, "BYE");
      EXPECT_EQ(calls->Expect(LineEnded).Cause, 16);
    }
    // Each pass starts an exchange of its own, so this one has to be stopped first.
    Stop();
  }
}

TEST_F(TrunkInTest, RefusalToldAfterTheHandOverStillFreesTheChannel) {
  Peer provider;
  StartWith({TrunkLine(kTrunkA, "A", ByAddress(provider.Addr()))});
  Resolved();
  calls->later = true;
  Ringing(provider, Invite(provider.Addr(), "in-1@prov"));
  // Nobody has refused the call yet, so it goes on ringing and holds its channel after the
  // hand-over.
  EXPECT_TRUE(Busy());
  auto& line = dynamic_cast<trunkLine&>(*Chan(0));
  line.claimRefused();
  Response(provider, 486);
  EXPECT_FALSE(Busy()) << "freed at once";
  // A repeated refusal must do nothing: the provider already has its final answer and must not get
  // a second one.
  line.claimRefused();
  EXPECT_FALSE(provider.Recv(100ms));

  // An answered call is not refused after the fact.
  Ringing(provider, Invite(provider.Addr(), "in-2@prov"));
  ASSERT_TRUE(Chan(0)->Answer());
  Response(provider, 200);
  // Once answered, the call is beyond refusal: the leg stays confirmed, the channel stays busy and
  // no end is reported.
  line.claimRefused();
  EXPECT_TRUE(Busy());
  EXPECT_TRUE(Channel().leg()->isConfirmed());
  EXPECT_FALSE(Channel().leg()->isEnded());
  EXPECT_TRUE(calls->Quiet());
}

TEST_F(TrunkInTest, CancelWhileTheLegIsMadeEndsTheCallBeforeAnyoneHearsOfIt) {
  Peer provider;
  sip::testing::FakeDNS dns;
  dns.Silence(true);
  // The server never replies, so the look-up lasts long enough for a CANCEL to arrive, while the
  // 200 ms limit keeps the test short.
  extraOptions.dns = sip::DNSOptions{{dns.Server()}, 200ms, 1};
  auto settings = ByAddress(provider.Addr());
  // With rewriting on, the source address would be used and the Contact's host would not be looked
  // up.
  settings.rewrite_contact = false;
  StartWith({TrunkLine(kTrunkA, "A", settings)});
  Resolved();
  // The dialog's requests go where the Contact names, which is looked up while the leg is made:
  // the provider gives up meanwhile.
  auto inv = Invite(provider.Addr(), "in-1@prov", "", "<sip:caller@slow.provider.test>");
  provider.Send(inv, Engine());
  Response(provider, 100);
  // Waiting for the question to reach the server makes sure that the CANCEL lands in the middle of
  // the look-up and not before it.
  ASSERT_TRUE(WaitFor([&] { return dns.Asked("slow.provider.test", sip::testing::FakeDNS::kA) > 0; }));
  Cancel(provider, inv);
  // Two answers follow, told apart by the method in CSeq: 200 for the CANCEL itself and 487 for
  // the INVITE it ends.
  EXPECT_EQ(Response(provider, 200).CSeq().second, "CANCEL");
  EXPECT_EQ(Response(provider, 487).CSeq().second, "INVITE");
  // Once the look-up gives up the channel is free again, and nothing rang.
  EXPECT_TRUE(WaitFor([&] { return !Busy(); })) << "a channel held by a call that is over";
  EXPECT_FALSE(pbx->lineClaimed(Chan(0)));
  EXPECT_TRUE(calls->Quiet()) << "nobody hears of a call cancelled before it started";
  EXPECT_FALSE(provider.Recv(100ms)) << "nothing after the 487";
}

TEST_F(TrunkInTest, CancelWhileRingingEndsTheCallOnce) {
  Peer provider;
  StartWith({TrunkLine(kTrunkA, "A", ByAddress(provider.Addr()))});
  Resolved();
  auto inv = Invite(provider.Addr(), "in-1@prov");
  Ringing(provider, inv);
  Cancel(provider, inv);
  auto first = Response(provider, 200);
  auto second = Response(provider, 487);
  // One answer belongs to the CANCEL and the other to the INVITE.
  EXPECT_NE(first.CSeq().second, second.CSeq().second);
  auto ev = calls->Expect(LineEnded);
  EXPECT_EQ(ev.Cause, 16);
  // Hanging up a call that is already over succeeds but must not report a second end.
  ASSERT_TRUE(Chan(0)->Hangup());
  EXPECT_TRUE(calls->Quiet());
  clock.Advance(trunkChannel::kFreeAfter);
  EXPECT_TRUE(WaitFor([&] { return !Busy(); }));
}

TEST_F(TrunkInTest, EndDuringTheHandOverReachesTheCallAfterItsStart) {
  Peer provider;
  StartWith({TrunkLine(kTrunkA, "A", ByAddress(provider.Addr()))});
  Resolved();
  // The provider's CANCEL lands while LineIncoming is still on its way to the call.
  calls->Before([&](const std::shared_ptr<Line>&) { Channel().legCancel(Channel().leg()); });
  auto inv = Invite(provider.Addr(), "in-1@prov");
  Ringing(provider, inv);
  Response(provider, 487);
  // Ringing() has already taken LineIncoming, so the end is shown to come after the start even
  // though it happened during it.
  auto ev = calls->Expect(LineEnded);
  EXPECT_EQ(ev.Cause, 16);
  EXPECT_TRUE(calls->Quiet());
}

TEST_F(TrunkInTest, InDialogRequestsGoToTheContactUnlessRewritten) {
  for (const bool rewrite : {true, false}) {
    SCOPED_TRACE(rewrite);
    Peer provider, far;
    auto settings = ByAddress(provider.Addr());
    settings.rewrite_contact = rewrite;
    StartWith({TrunkLine(kTrunkA, "A", settings)});
    Resolved();
    // The Contact names a second socket, so where the BYE arrives shows which address the exchange
    // used.
    auto inv = Invite(provider.Addr(), "in-1@prov", "", "<sip:" + std::string(kCaller) + "@" + far.Addr().String() + ">");
    inv.Add("Record-Route", "<sip:edge1.example;lr>, <sip:edge2.example;lr>");
    Ringing(provider, inv);
    ASSERT_TRUE(Chan(0)->Answer());
    Response(provider, 200);  // answers go where the INVITE came from
    auto leg = Channel().leg();
    // The single comma-separated Record-Route becomes two routes in the order received, as the
    // answering side of a dialog has to keep them.
    EXPECT_EQ(leg->routeSet(), (std::vector<std::string>{"<sip:edge1.example;lr>", "<sip:edge2.example;lr>"}));
    ASSERT_TRUE(Chan(0)->Hangup());
    // The test sends no ACK for the 200, so repeats of that answer may arrive ahead of the BYE;
    // only a request ends the search.
    auto bye = (rewrite ? provider : far).Recv(1000ms);
    while (bye && !bye->Request) bye = (rewrite ? provider : far).Recv(1000ms);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->Method, "BYE");
    // Rewriting changes only where the packet is sent. The request URI is the Contact's in both
    // passes.
    EXPECT_EQ(bye->URI, "sip:" + std::string(kCaller) + "@" + far.Addr().String());
    EXPECT_EQ(bye->GetAll("Route"), (std::vector<std::string>{"<sip:edge1.example;lr>", "<sip:edge2.example;lr>"}));
    EXPECT_EQ(calls->Expect(LineEnded).Cause, 16);
    Stop();
  }
}

TEST_F(TrunkInTest, KeysFromTheProviderByMode) {
  Peer provider, audio;
  // `pt` is the event payload type the leg should end up with, -1 for none, and `detect` tells
  // whether it listens for tones. Only "auto" depends on the offer; "info" and "inband" drop the
  // events even though 101 was offered.
  const struct {
    const char* mode;
    bool offersEvents;
    int pt;
    bool detect;
  } cases[] = {
      {"auto", false, -1, true}, {"auto", true, 101, false}, {"rfc4733", true, 101, false},
      {"info", true, -1, false}, {"inband", true, -1, true},
  };
  std::vector<store::Modem> lines;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto t = ByAddress(provider.Addr());
    t.dtmf_mode = cases[i].mode;
    // Each mode gets its own trunk; the identifier is 99 and fifteen digits, so index 0 gives
    // 99000000000000001.
    lines.push_back(TrunkLine(fmt::format("99{:015d}", i + 1), "T", t));
  }
  StartWith(lines);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.mode) + (c.offersEvents ? " with events" : " without"));
    const std::string id = fmt::format("99{:015d}", i + 1);
    // Every trunk matches the provider: each INVITE is handed to its trunk directly.
    T(id.c_str())->incoming(Invite(provider.Addr(), fmt::format("in-{}@prov", i),
                                   SDPAt(audio.Addr(), c.offersEvents ? "0 101" : "0", c.offersEvents ? 101 : -1)));
    Response(provider, 180);
    calls->Expect(LineIncoming);
    auto leg = Channel(0, id.c_str()).leg();
    ASSERT_TRUE(leg);
    EXPECT_EQ(leg->dtmfPT(), c.pt);
    EXPECT_EQ(leg->detect(), c.detect);
    ASSERT_TRUE(Chan(0, id.c_str())->Answer());
    auto ok = Response(provider, 200);
    // The answer may mention telephone events only when the leg has a payload type for them, or
    // the provider would send keys in a form the mode doesn't use.
    EXPECT_EQ(ok.Body.find("telephone-event") != std::string::npos, c.pt >= 0) << ok.Body;
  }
}

// Follows one registration through its life: made from one socket, refreshed from another, then
// removed. The trunk's state, its contact and the log are checked after each step.
TEST_F(TrunkInTest, ProviderRegistersWithTheExchange) {
  Peer provider, moved;
  auto settings = ByAddress(provider.Addr());
  settings.server.clear();
  settings.registration = "receive";
  settings.username = "prov-r";
  StartWith({TrunkLine(kTrunkA, "R", settings)});
  ASSERT_TRUE(WaitFor([&] { return State() == "waiting"; }));
  const std::string uri = "sip:prov-r@" + provider.Addr().String();

  // The 86400 s asked for exceed the maximum, so both the Contact parameter and the Expires header
  // come back as 7200.
  auto ok = RegisterProvider(provider, "prov-r", kSecret, "86400");
  EXPECT_EQ(ok.Get("Contact"), "<" + uri + ">;expires=7200");
  EXPECT_EQ(ok.Get("Expires"), "7200");
  // The step runs at once, after the answer: the clock stands still.
  ASSERT_TRUE(WaitFor([&] { return State() == "ok" && log.Lines().size() == 1; }));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"☁ R: провайдер зарегистрировался с " + provider.Addr().String()});
  EXPECT_EQ(pbx->Trunks()[0].contact, provider.Addr().String());
  EXPECT_TRUE(T()->usable());
  EXPECT_EQ(T()->target().addr, provider.Addr());

  // A refresh from another port, without any expiry: 3600 s, and nothing logged.
  ok = RegisterProvider(moved, "prov-r", kSecret, std::nullopt, "<sip:prov-r@" + moved.Addr().String() + ">");
  EXPECT_EQ(ok.Get("Expires"), "3600");
  EXPECT_EQ(pbx->Trunks()[0].contact, moved.Addr().String());
  EXPECT_EQ(log.Lines().size(), 1u);

  // An expiry of 0 removes the contact. The answer then names no Contact, and the trunk goes back
  // to waiting and can't be used for calls.
  ok = RegisterProvider(moved, "prov-r", kSecret, "0", "<sip:prov-r@" + moved.Addr().String() + ">");
  EXPECT_EQ(ok.Get("Expires"), "0");
  EXPECT_EQ(ok.Get("Contact"), "");
  ASSERT_TRUE(WaitFor([&] { return State() == "waiting" && log.Lines().size() == 2; }));
  EXPECT_EQ(log.Lines().back(), "☁ R: провайдер снял регистрацию");
  EXPECT_EQ(pbx->Trunks()[0].contact, "");
  EXPECT_FALSE(T()->usable());
}

}  // namespace
}  // namespace orbalt::pbx::testing

// Trunk channels and outbound calls against a bare socket playing the provider, where a test must
// see single messages: the INVITE's headers and caller identity, dial rules, failures and their
// causes, the digest retry, early media, the dialog a 2xx sets up, hang-up by state, keys in
// their three ways (RFC 4733 packets read off the wire), and the release of the channel.
#include <arpa/inet.h>

#include "g711/g711.h"
#include "media/tones.h"
#include "pbx/testing/trunk_test_support.h"
#include "sip/digest.h"
#include "sip/sdp.h"

namespace orbalt::pbx::testing {
namespace {

// Gives IDs of one fixed width: the number is padded with zeros to 15 digits behind 99, so 1
// becomes 99000000000000001 and each case below gets a trunk of its own.
std::string TrunkID(int i) { return fmt::format("99{:015d}", i); }

// Reads four bytes in network order, as RTP keeps its timestamp at offset 4: 00 00 01 40 gives
// 320. The caller must know that at + 4 bytes are there.
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The test plays both ends: calls collects what the channel reports to its call, and a Peer socket
// is the provider, whose answers each test sends by hand. Time moves only when clock is advanced,
// so the delayed freeing of a channel and the spacing of key packets can be checked exactly.
class TrunkOutTest : public TrunkCallFixture {
 protected:
  // The engine with these trunks, the first named "Иван "Грозный"" as extension 101.
  void Begin(std::vector<store::Modem> lines) {
    auto cfg = WithTrunks(std::move(lines));
    // The quotes are there on purpose: left in the display name, they would close the quoted
    // string of the From header early.
    cfg.extensions[0].name = "Иван \"Грозный\"";
    Start(cfg);
    engine = pbx.get();
  }
  void BeginWith(const store::SIPTrunk& settings) { Begin({TrunkLine(kTrunkA, "Провайдер", settings)}); }

  // The INVITE the provider receives.
  sip::Msg Invite(Peer& provider) {
    auto m = Expect(provider, "INVITE");
    // A first INVITE opens a dialog, so the provider's tag cannot be known yet; it arrives with
    // the provider's answer.
    EXPECT_TRUE(m.ToTag().empty());
    return m;
  }
  // An outbound call answered by the provider with `body`; the ACK is read.
  sip::Msg Answered(Peer& provider, std::string body, std::vector<sip::Header> extra = {}) {
    auto inv = Invite(provider);
    extra.insert(extra.begin(), {"Contact", "<sip:prov@" + provider.Addr().String() + ">"});
    Answer(provider, inv, 200, extra, std::move(body));
    // The order of these two reads is free: an ACK that arrives first waits in the provider's
    // socket while the event is awaited.
    calls->Expect(LineAnswered);
    Expect(provider, "ACK");
    return inv;
  }
  // Lets the channel's 200 ms after an end pass.
  void Freed(std::size_t i = 0, const char* id = kTrunkA) {
    // The channel fixes its deadline before it reports LineEnded, so a test that has seen the
    // event can advance the clock by the whole delay and be sure to reach it. The freeing runs on
    // a task of its own, hence the polling.
    clock.Advance(trunkChannel::kFreeAfter);
    EXPECT_TRUE(WaitFor([&] { return !Busy(i, id); })) << "the channel stays busy";
  }
  // A request of the provider inside the dialog of the answered `invite`; its answer.
  std::optional<sip::Msg> InDialog(Peer& provider, const sip::Msg& invite, const std::string& method, int cseq,
                                   std::string body = "") {
    // Seen from the provider the roles are swapped: our From, tag included, becomes its To, and
    // its own tag prov1 stands in From. Both tags and the Call-ID must match the answered call.
    // The CSeq counts the provider's requests only, so it need not follow ours. The result is the
    // next message to arrive, or nothing after a second.
    sip::Msg m;
    m.Request = true;
    m.Method = method;
    m.URI = fmt::format("sip:trunkuser@127.0.0.1:{}", pbx->SIPPort());
    m.Add("Via", fmt::format("SIP/2.0/UDP {};branch={}", provider.Addr().String(), sip::NewBranch()));
    m.Add("From", "<sip:100@127.0.0.1>;tag=prov1");
    m.Add("To", invite.Get("From"));
    m.Add("Call-ID", invite.CallID());
    m.Add("CSeq", fmt::format("{} {}", cseq, method));
    if (method == "REFER") m.Add("Refer-To", "<sip:200@127.0.0.1>");
    if (!body.empty()) m.Add("Content-Type", "application/sdp");
    m.Body = std::move(body);
    provider.Send(m, Engine());
    return provider.Recv(1000ms);
  }
  // Frees the test's claim on the channel, as a call does when it is over.
  void Release(std::size_t i = 0, const char* id = kTrunkA) { pbx->releaseLine(Chan(i, id), calls.get()); }
};

// The last two rows, 501 and 302, have no case of their own and take the default: cause 127 with
// the bare number as text. 487 has no text because it is the answer to our own cancel.
TEST(TrunkCauses, EveryStatusHasItsCause) {
  const struct {
    int status;
    int cause;
    const char* text;
  } cases[] = {
      {403, 21, "провайдер запретил звонок (403)"},
      {404, 1, "номер не существует"},
      {410, 1, "номер не существует"},
      {484, 1, "номер не существует"},
      {604, 1, "номер не существует"},
      {408, 19, "абонент не ответил"},
      {480, 19, "абонент не ответил"},
      {415, 65, "провайдер не принял кодек"},
      {488, 65, "провайдер не принял кодек"},
      {486, 17, "занято"},
      {600, 17, "занято"},
      {487, 16, ""},
      {500, 34, "провайдер: нет свободной линии (500)"},
      {502, 34, "провайдер: нет свободной линии (502)"},
      {503, 34, "провайдер: нет свободной линии (503)"},
      {504, 34, "провайдер: нет свободной линии (504)"},
      {603, 21, "абонент отклонил"},
      {501, 127, "(501)"},
      {302, 127, "(302)"},
  };
  for (const auto& c : cases) {
    const EndCause got = sipCause(c.status);
    EXPECT_EQ(got.cause, c.cause) << c.status;
    EXPECT_EQ(got.text, c.text) << c.status;
  }
  // Only characters that would change the meaning of the URI, or may not stand in its user part,
  // are escaped: a bare semicolon would start a parameter and a question mark the headers. The
  // plus, the brackets and the star stay as dialled, while # becomes %23.
  EXPECT_EQ(escapeUser("+7 (495) 1;a?b#*"), "+7%20(495)%201%3Ba%3Fb%23*");
}

// Settings belong to a trunk, so each case gets one of its own and all of them point at the same
// provider socket. The calls run one after another, each refused before the next is dialled.
TEST_F(TrunkOutTest, InviteShowsTheCallerAsTheSettingsSay) {
  Peer provider;
  const std::string host = provider.Addr().String();
  struct Case {
    const char* what;
    std::function<void(store::SIPTrunk&)> set;
    const char* number;
    const char* ext;
    std::string uri;
    std::string from;  // without its tag
    std::vector<sip::Header> identity;
  };
  const std::vector<Case> cases = {
      {"the employee's name, quotes removed", [](store::SIPTrunk&) {}, "0951234567", "101",
       "sip:0951234567@" + host, "\"Иван Грозный\" <sip:trunkuser@127.0.0.1>", {}},
      {"hidden, with P-Asserted-Identity",
       [](store::SIPTrunk& t) {
         // Hiding is aimed at the called party: From turns anonymous, while the number from
         // out_cid still reaches the provider in P-Asserted-Identity, with Privacy asking it not
         // to pass that on.
         t.cid_options = "hide";
         t.send_rpid = "pai";
         t.out_cid = "+37410555555";
       },
       "100", "101", "sip:100@" + host, "\"Anonymous\" <sip:anonymous@anonymous.invalid>",
       {{"Privacy", "id"}, {"P-Asserted-Identity", "<sip:+37410555555@127.0.0.1>"}}},
      {"hidden, with Remote-Party-ID asked for: only Privacy",
       [](store::SIPTrunk& t) {
         // When the caller is hidden only the pai form adds a number, so asking for rpid leaves
         // Privacy alone and the number goes out nowhere.
         t.cid_options = "hide";
         t.send_rpid = "rpid";
       },
       "100", "101", "sip:100@" + host, "\"Anonymous\" <sip:anonymous@anonymous.invalid>", {{"Privacy", "id"}}},
      {"forced number and from_user",
       [](store::SIPTrunk& t) {
         // Three rules in one case: from_user replaces the number in From but not in the asserted
         // identity, which keeps 555, and any option other than allow drops the employee's name,
         // although extension 101 has one.
         t.cid_options = "force";
         t.from_user = "acct77";
         t.out_cid = "555";
         t.send_rpid = "pai";
       },
       "100", "101", "sip:100@" + host, "<sip:acct77@127.0.0.1>", {{"P-Asserted-Identity", "<sip:555@127.0.0.1>"}}},
      {"no out number: the user name, no extension",
       [](store::SIPTrunk& t) { t.send_rpid = "rpid"; }, "100", "", "sip:100@" + host, "<sip:trunkuser@127.0.0.1>",
       {{"Remote-Party-ID", "<sip:trunkuser@127.0.0.1>;party=calling;screen=yes;privacy=off"}}},
      {"user=phone, an escaped key, the From domain",
       [](store::SIPTrunk& t) {
         // from_domain changes the host of From only; the request URI keeps the provider's
         // address. The parameter user=phone belongs to the URI, so it shows up in To as well.
         t.user_eq_phone = true;
         t.from_domain = "sip.example.org";
       },
       "*21#", "102", "sip:*21%23@" + host + ";user=phone", "\"Номер 102\" <sip:trunkuser@sip.example.org>", {}},
      {"a caller that is no extension", [](store::SIPTrunk&) {}, "100", "777", "sip:100@" + host,
       "<sip:trunkuser@127.0.0.1>", {}},
  };
  std::vector<store::Modem> lines;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto t = ByAddress(provider.Addr());
    cases[i].set(t);
    lines.push_back(TrunkLine(TrunkID(static_cast<int>(i + 1)), "T", t));
  }
  Begin(lines);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string id = TrunkID(static_cast<int>(i + 1));
    // DialFrom fails while the trunk has no address for its provider, so the address must be known
    // before the call is placed.
    Resolved(id.c_str());
    ASSERT_TRUE(DialOut(c.number, c.ext, 0, id.c_str()));
    auto inv = Invite(provider);
    EXPECT_EQ(inv.URI, c.uri);
    EXPECT_EQ(inv.Get("To"), "<" + c.uri + ">");
    // The tag is made anew for each leg, so the expected header is put together with the tag that
    // was received.
    EXPECT_EQ(inv.Get("From"), c.from + ";tag=" + inv.FromTag());
    EXPECT_EQ(inv.FromTag().size(), 12u);
    // All three headers are checked in every case: one that the case does not list is expected
    // empty, which catches an identity sent when the settings forbid it.
    for (const char* name : {"Privacy", "P-Asserted-Identity", "Remote-Party-ID"}) {
      std::string want;
      for (const auto& h : c.identity) {
        if (h.Name == name) want = h.Value;
      }
      EXPECT_EQ(inv.Get(name), want) << name;
    }
    if (i == 0) {
      std::vector<std::string> names;
      for (const auto& h : inv.Headers) {
        // The channel does not add Content-Length itself, so it is left out of the order being
        // compared.
        if (h.Name != "Content-Length") names.push_back(h.Name);
      }
      EXPECT_EQ(names, (std::vector<std::string>{"Via", "Max-Forwards", "From", "To", "Call-ID", "CSeq", "Contact",
                                                 "Allow", "User-Agent", "Content-Type"}));
      EXPECT_EQ(inv.Get("CSeq"), "1 INVITE");
      // 24 characters of ID and the 7 of @Orbalt make 31.
      EXPECT_TRUE(inv.CallID().ends_with("@Orbalt") && inv.CallID().size() == 24 + 7) << inv.CallID();
      EXPECT_EQ(inv.Get("Contact"), fmt::format("<sip:trunkuser@127.0.0.1:{}>", pbx->SIPPort()));
      EXPECT_EQ(inv.Get("Allow"), "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, UPDATE");
      EXPECT_EQ(inv.Get("User-Agent"), "Calmora Orbalt");
      EXPECT_EQ(inv.Get("Content-Type"), "application/sdp");
      auto offer = sip::ParseSDP(inv.Body);
      ASSERT_TRUE(offer);
      // 0 and 8 are PCMU and PCMA in the order of preference, and 101 is the payload type offered
      // for telephone events.
      EXPECT_EQ(offer->PTs, (std::vector<int>{0, 8, 101}));
      EXPECT_EQ(offer->Port, Channel(0, id.c_str()).leg()->rtp()->Port());
    }
    Answer(provider, inv, 603);
    Expect(provider, "ACK");
    EXPECT_EQ(calls->Expect(LineEnded).Cause, 21);
  }
}

// A trunk limited to alaw offers 8 and still the events, 101. With keys sent by INFO the 101 is
// left out, and media_address replaces the address in the description while the signalling still
// runs over loopback.
TEST_F(TrunkOutTest, OfferFollowsTheCodecsAndTheKeyMode) {
  Peer provider;
  auto alaw = ByAddress(provider.Addr());
  alaw.codecs = {"alaw"};
  auto info = ByAddress(provider.Addr());
  info.dtmf_mode = "info";
  info.media_address = "192.0.2.10";
  Begin({TrunkLine(kTrunkA, "A", alaw), TrunkLine(kTrunkB, "B", info)});
  for (const auto& [id, pts, ip] : {std::tuple{kTrunkA, std::vector<int>{8, 101}, "127.0.0.1"},
                                    std::tuple{kTrunkB, std::vector<int>{0, 8}, "192.0.2.10"}}) {
    Resolved(id);
    ASSERT_TRUE(DialOut("100", "", 0, id));
    auto inv = Invite(provider);
    auto offer = sip::ParseSDP(inv.Body);
    ASSERT_TRUE(offer) << inv.Body;
    EXPECT_EQ(offer->PTs, pts) << id;
    EXPECT_EQ(offer->IP, ip) << id;
    Answer(provider, inv, 486);
    Expect(provider, "ACK");
    calls->Expect(LineEnded);
  }
}

TEST_F(TrunkOutTest, NumbersTheRulesRefuseAndAnUnknownProviderChangeNothing) {
  Peer provider;
  auto ruled = ByAddress(provider.Addr());
  // 012345678 loses its leading 0, the remaining eight digits fit the pattern, 374 goes in front
  // and then the trunk's prefix 9: 937412345678. 12345 does not begin with 0, so no rule takes it.
  ruled.dial_rules.push_back({"374", "0", "XXXXXXXX", ""});
  ruled.dial_prefix = "9";
  auto waiting = ByAddress(provider.Addr());
  waiting.registration = "receive";
  // With no server set and no registration received, the trunk has no address to call.
  waiting.server.clear();
  Begin({TrunkLine(kTrunkA, "A", ruled), TrunkLine(kTrunkB, "B", waiting)});
  Resolved();

  auto r = DialOut("12345");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "номер 12345 не подходит под правила набора транка");
  r = DialOut("100", "", 0, kTrunkB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "адрес провайдера неизвестен");
  EXPECT_FALSE(provider.Recv(200ms));
  // Both refusals come before a leg is made and bound, so there is nothing to free and no event to
  // report; the caller learns of them from the returned error alone.
  EXPECT_FALSE(Busy(0) || Busy(0, kTrunkB));
  EXPECT_TRUE(calls->Quiet());

  ASSERT_TRUE(DialOut("012345678"));
  EXPECT_EQ(Invite(provider).URI, "sip:937412345678@" + provider.Addr().String());
}

TEST_F(TrunkOutTest, FailedInviteEndsWithItsCauseAndFreesTheChannelLater) {
  Peer provider;
  BeginWith(ByAddress(provider.Addr()));
  Resolved();
  const struct {
    int status;
    int cause;
    const char* detail;
    const char* logged;  // empty: nothing logged
  } cases[] = {
      {486, 17, "занято", "звонок не прошёл: 486 Busy Here"},
      {503, 34, "провайдер: нет свободной линии (503)", "звонок не прошёл: 503 Service Unavailable"},
      {501, 127, "(501)", "звонок не прошёл: 501 Not Implemented"},
      {404, 1, "номер не существует", "звонок не прошёл: 404 Not Found"},
      {487, 16, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    log.Clear();
    ASSERT_TRUE(DialOut("100"));
    auto inv = Invite(provider);
    // Answers below 180 are skipped by the dial task, so this one must cause no ringing event.
    Answer(provider, inv, 100);
    // The reason phrase as the provider words it.
    auto failure = sip::NewResponse(inv, c.status, "prov1");
    const std::string_view logged(c.logged);
    // Takes the phrase out of the expected log line: past the colon and its space stands 486, and
    // what follows the next space is Busy Here. The 487 row logs nothing and keeps its default
    // phrase.
    if (!logged.empty()) failure.SetReason(logged.substr(logged.find(' ', logged.find(": ") + 2) + 1));
    provider.Send(failure, Engine());
    Expect(provider, "ACK");
    const auto ev = calls->Expect(LineEnded);
    EXPECT_EQ(ev.Cause, c.cause);
    EXPECT_EQ(ev.Detail, c.detail);
    EXPECT_EQ(ev.Line, Chan(0));
    if (*c.logged != '\0') {
      EXPECT_EQ(log.Lines(), std::vector<std::string>{std::string("☁ Провайдер: ") + c.logged});
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
    EXPECT_TRUE(calls->Quiet(50ms)) << "no second event";
    // The ended leg stays on the channel until the delay is over, which keeps it unusable for new
    // calls. One millisecond before the deadline it must still be busy.
    EXPECT_TRUE(Busy());
    EXPECT_FALSE(Chan(0)->Usable());
    clock.Advance(trunkChannel::kFreeAfter - 1ms);
    EXPECT_TRUE(Busy());
    Freed();
    EXPECT_TRUE(Chan(0)->Usable());
    // The claim on the line is separate from the leg: freeing the channel does not give it up, so
    // the test does so before the next round dials.
    Release();
  }
}

// The transaction gives up by itself and hands the dial task a 408, so the end has the cause of an
// unanswered call, 19, and not 102, which is kept for an INVITE that yields no final answer at
// all.
TEST_F(TrunkOutTest, ProviderThatNeverAnswersEndsInTheTransactionsTimeOut) {
  Peer provider;
  BeginWith(ByAddress(provider.Addr()));
  Resolved();
  ASSERT_TRUE(DialOut("100"));
  Invite(provider);
  std::optional<LineEvent> ev;
  ASSERT_TRUE(WaitFor([&] {
    // Steps of 4 s on the test's clock let the transaction's timers come due without real waiting.
    clock.Advance(4s);
    pbx->transport().Settle();
    return (ev = calls->Next(10ms)).has_value();
  }));
  EXPECT_EQ(ev->Type, LineEnded);
  EXPECT_EQ(ev->Cause, 19);
  EXPECT_EQ(ev->Detail, "абонент не ответил");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"☁ Провайдер: звонок не прошёл: 408 Request Timeout"});
}

TEST_F(TrunkOutTest, ChallengeIsAnsweredOnce) {
  Peer provider;
  auto none = ByAddress(provider.Addr());
  none.authentication = "none";
  auto outbound = ByAddress(provider.Addr());
  outbound.auth_username = "authuser";
  Begin({TrunkLine(kTrunkA, "A", outbound), TrunkLine(kTrunkB, "B", none)});
  Resolved();
  sip::Auth auth("provider", clock);

  ASSERT_TRUE(DialOut("100"));
  auto first = Invite(provider);
  Answer(provider, first, 407, {{"Proxy-Authenticate", auth.Challenge(false)}});
  // The transport's ACK of the challenge and the second INVITE come in either order.
  sip::Msg second;
  for (int i = 0; i < 2; ++i) {
    auto m = provider.Recv(5000ms);
    ASSERT_TRUE(m);
    if (m->Method == "INVITE") second = *m;
  }
  ASSERT_EQ(second.Method, "INVITE");
  // The retry is built again from the same leg: Call-ID and From tag stay, the CSeq goes from 1 to
  // 2, and a fresh Via gives a new branch, without which the provider would take it for a
  // retransmission.
  EXPECT_EQ(second.Get("CSeq"), "2 INVITE");
  EXPECT_EQ(second.CallID(), first.CallID());
  EXPECT_EQ(second.FromTag(), first.FromTag());
  EXPECT_NE(second.Branch(), first.Branch());
  const auto at = [&](std::string_view name) {
    return std::find_if(second.Headers.begin(), second.Headers.end(), [&](const auto& h) { return h.Name == name; }) -
           second.Headers.begin();
  };
  EXPECT_GT(at("Proxy-Authorization"), at("Content-Type")) << "the answer is appended";
  // Only authuser has a password here, so a valid result also proves that auth_username was used
  // for the digest.
  const auto check = auth.Check(second.Get("Proxy-Authorization"), "INVITE", [](std::string_view user) {
    return user == "authuser" ? std::optional<std::string>(kSecret) : std::nullopt;
  });
  EXPECT_EQ(check.result, sip::CheckResult::kValid);
  // A second challenge means the credentials were refused. It is treated as a failure: 407 has no
  // cause of its own and gives 127, and the text is replaced by the one about login and password.
  Answer(provider, second, 407, {{"Proxy-Authenticate", auth.Challenge(false)}});
  Expect(provider, "ACK");
  auto ev = calls->Expect(LineEnded);
  EXPECT_EQ(ev.Cause, 127);
  EXPECT_EQ(ev.Detail, "провайдер не принял логин или пароль");
  EXPECT_FALSE(provider.Recv(200ms)) << "one retry only";

  // A trunk that does not answer challenges ends at the first one.
  Resolved(kTrunkB);
  ASSERT_TRUE(DialOut("100", "", 0, kTrunkB));
  Answer(provider, Invite(provider), 401, {{"WWW-Authenticate", auth.Challenge(false)}});
  Expect(provider, "ACK");
  ev = calls->Expect(LineEnded);
  EXPECT_EQ(ev.Cause, 127);
  EXPECT_EQ(ev.Detail, "провайдер не принял логин или пароль");
  EXPECT_FALSE(provider.Recv(200ms));
}

TEST_F(TrunkOutTest, EarlyMediaThenTheAnswersCodecTelephoneEventsAndRoutes) {
  Peer provider, early, audio;
  BeginWith(ByAddress(provider.Addr()));
  Resolved();
  ASSERT_TRUE(DialOut("100"));
  auto inv = Invite(provider);
  Answer(provider, inv, 183, {}, SDPAt(early.Addr(), "0 101"));
  // The 183 has already been reported as ringing, so this 180 must not be reported again.
  Answer(provider, inv, 180);
  ASSERT_TRUE(calls->Rang());

  // The provider's early audio is heard and ours goes to it.
  auto ch = Chan(0);
  auto opened = dynamic_cast<chanOpener&>(*ch).openChan();
  ASSERT_TRUE(opened);
  media->Tick();
  auto pkt = early.RecvBytes(1000ms);
  ASSERT_TRUE(pkt);
  EXPECT_EQ((*pkt)[1] & 0x7F, 0);

  Answer(provider, inv, 200,
         {{"Record-Route", "<sip:p1.example;lr>, <sip:p2.example;lr>"},
          {"Record-Route", "<sip:p3.example;lr>"},
          {"Contact", "<sip:prov@" + provider.Addr().String() + ">"}},
         SDPAt(audio.Addr(), "8 96", 96));
  EXPECT_EQ(calls->Expect(LineAnswered).Line, Chan(0));
  EXPECT_EQ(calls->Rings(), 1) << "one ringing for the 183 and the 180";
  auto ack = Expect(provider, "ACK");
  // The three routes arrive in two headers, one of them a comma list. The caller's side uses them
  // in reverse, so p1, p2, p3 become p3, p2, p1.
  EXPECT_EQ(ack.GetAll("Route"),
            (std::vector<std::string>{"<sip:p3.example;lr>", "<sip:p2.example;lr>", "<sip:p1.example;lr>"}));
  EXPECT_EQ(ack.Get("CSeq"), "1 ACK");
  auto leg = Channel().leg();
  EXPECT_EQ(leg->pt(), g711::kPCMA) << "the only codec of the answer, though ours come first";
  // Events are sent with the number from the provider's answer, 96, and no longer with the 101 we
  // offered.
  EXPECT_EQ(leg->dtmfPT(), 96);
  EXPECT_EQ(leg->target(), "sip:prov@" + provider.Addr().String());
  media->Tick();
  pkt = audio.RecvBytes(1000ms);
  ASSERT_TRUE(pkt);
  EXPECT_EQ((*pkt)[1] & 0x7F, g711::kPCMA);

  // The provider hangs up.
  auto byeAnswer = InDialog(provider, inv, "BYE", 7);
  ASSERT_TRUE(byeAnswer);
  EXPECT_EQ(byeAnswer->Status, 200);
  const auto ended = calls->Expect(LineEnded);
  EXPECT_EQ(ended.Cause, 16);
  EXPECT_EQ(ended.Detail, "");
  Freed();
}

// With no Record-Route and rewriting off, requests after the 2xx go to the address in its Contact.
// A separate socket, far, plays that address, so the ACK and the BYE must arrive there and nothing
// more at provider.
TEST_F(TrunkOutTest, WithoutRewriteTheDialogFollowsTheContact) {
  Peer provider, far, audio;
  auto settings = ByAddress(provider.Addr());
  settings.rewrite_contact = false;
  settings.dtmf_mode = "auto";
  BeginWith(settings);
  Resolved();
  ASSERT_TRUE(DialOut("100"));
  auto inv = Invite(provider);
  // The answer names another address and offers no telephone events.
  Answer(provider, inv, 200, {{"Contact", "<sip:prov@" + far.Addr().String() + ">"}}, SDPAt(audio.Addr(), "0", -1));
  calls->Expect(LineAnswered);
  EXPECT_EQ(Expect(far, "ACK").Get("CSeq"), "1 ACK");
  auto leg = Channel().leg();
  EXPECT_EQ(leg->dtmfPT(), -1);
  EXPECT_TRUE(leg->detect()) << "keys come in band when the answer has no telephone events";
  ASSERT_TRUE(Chan(0)->Hangup());
  auto bye = Expect(far, "BYE");
  EXPECT_EQ(bye.Get("CSeq"), "2 BYE");
  EXPECT_EQ(calls->Expect(LineEnded).Cause, 16);
  EXPECT_FALSE(provider.Recv(100ms));
}

TEST_F(TrunkOutTest, HangupCancelsARingingCallAndEndsItOnce) {
  Peer provider;
  BeginWith(ByAddress(provider.Addr()));
  Resolved();
  ASSERT_TRUE(DialOut("100"));
  auto inv = Invite(provider);
  Answer(provider, inv, 180);
  ASSERT_TRUE(calls->Rang());
  ASSERT_TRUE(Chan(0)->Hangup());
  auto cancel = Expect(provider, "CANCEL");
  // A CANCEL repeats the CSeq number of the INVITE it cancels; it does not take the next one.
  EXPECT_EQ(cancel.Get("CSeq"), "1 CANCEL");
  const auto ev = calls->Expect(LineEnded);
  EXPECT_EQ(ev.Cause, 16);
  Answer(provider, cancel, 200);
  // This 487 makes the dial task end the call a second time. The leg is marked as ended by the
  // hang-up already, so that second end is dropped, and 487 is the one failure status that is not
  // logged.
  Answer(provider, inv, 487);
  Expect(provider, "ACK");
  EXPECT_TRUE(calls->Quiet()) << "the end is reported once";
  EXPECT_TRUE(log.Lines().empty()) << "a cancelled call is no failure";
  Freed();
}

// A 2xx sets up the dialog even though the caller has gone, so it must be acknowledged and then
// closed with a BYE, numbered 2 after the INVITE's 1. The call has heard of its end from the
// hang-up and hears nothing more.
TEST_F(TrunkOutTest, AnswerAfterTheHangupIsAcknowledgedAndEnded) {
  Peer provider;
  BeginWith(ByAddress(provider.Addr()));
  Resolved();
  ASSERT_TRUE(DialOut("100"));
  auto inv = Invite(provider);
  Answer(provider, inv, 180);
  ASSERT_TRUE(calls->Rang());
  ASSERT_TRUE(Chan(0)->Hangup());
  Expect(provider, "CANCEL");
  calls->Expect(LineEnded);
  // The answer crossed the CANCEL.
  Answer(provider, inv, 200, {{"Contact", "<sip:prov@" + provider.Addr().String() + ">"}},
         SDPAt(provider.Addr(), "0"));
  Expect(provider, "ACK");
  auto bye = Expect(provider, "BYE");
  EXPECT_EQ(bye.Get("CSeq"), "2 BYE");
  EXPECT_EQ(bye.ToTag(), "prov1");
  EXPECT_TRUE(calls->Quiet());
}

TEST_F(TrunkOutTest, KeysAsTelephoneEventsOneTimestampPerPress) {
  Peer provider, audio;
  BeginWith(ByAddress(provider.Addr()));
  Resolved();
  ASSERT_TRUE(DialOut("100"));
  auto line = Chan(0);
  // A leg that is not confirmed yet takes no keys.
  EXPECT_EQ(line->SendDTMF('5').error().Message(), "нет разговора");
  Answered(provider, SDPAt(audio.Addr(), "0 101"));
  ASSERT_TRUE(dynamic_cast<chanOpener&>(*line).openChan());

  // A frame of audio first, so that the stream's clock has moved.
  media->Tick();
  auto frame = audio.RecvBytes(1000ms);
  ASSERT_TRUE(frame);
  const std::uint32_t audioTS = U32(*frame, 4);

  // One key press, audio frames in between; the timestamp its packets carry.
  const auto press = [&](char key, std::uint8_t code) -> std::uint32_t {
    EXPECT_TRUE(line->SendDTMF(key));
    std::vector<std::vector<std::uint8_t>> events;
    for (int i = 0; i < 6; ++i) {
      if (i > 0) {
        // The audio frame goes out before the clock moves, so each of the five gaps holds exactly
        // one frame, and the sums at the end depend on it. The loop below skips those frames by
        // their payload type.
        media->Tick();
        clock.Advance(trunkChannel::kEventEvery);
      }
      for (;;) {
        auto p = audio.RecvBytes(1000ms);
        if (!p) {
          // The lambda returns a value, where the fatal assertions cannot be used, so it records
          // the failure and leaves.
          ADD_FAILURE() << "packet " << i << " of " << key;
          return 0;
        }
        if (((*p)[1] & 0x7F) == 101) {
          events.push_back(*p);
          break;
        }
      }
    }
    const std::uint16_t durations[] = {160, 320, 480, 640, 640, 640};
    for (int i = 0; i < 6; ++i) {
      const auto& p = events[i];
      // 12 bytes of RTP header and 4 of event: the key's code, the flags with the volume, and the
      // duration in two bytes.
      if (p.size() != 16u) {
        ADD_FAILURE() << "event packet " << i << " of " << key << " has " << p.size() << " bytes";
        return 0;
      }
      EXPECT_EQ(p[1] & 0x80, i == 0 ? 0x80 : 0) << "the marker only on the first packet";
      EXPECT_EQ(U32(p, 4), U32(events[0], 4)) << "one timestamp for the whole press";
      EXPECT_EQ(p[12], code);
      // The last three packets repeat the end of the press: the end bit 0x80 with volume 10 makes
      // 0x8A, and the duration stays at 640.
      EXPECT_EQ(p[13], i < 3 ? 10 : 0x8A);
      EXPECT_EQ((p[14] << 8) | p[15], durations[i]);
    }
    return U32(events[0], 4);
  };
  // Each press carries the stream's time at its start: after the first frame, then after the
  // five frames sent during the first press.
  EXPECT_EQ(press('5', 5), audioTS + 160);
  // The first press starts at 160 and five frames of 160 pass during it, which gives 960, or 6 *
  // 160; five more lead to 11 * 160 for the third.
  EXPECT_EQ(press('#', 11), audioTS + 6 * 160);
  EXPECT_EQ(press('*', 10), audioTS + 11 * 160);

  // A character that is no key sends nothing.
  ASSERT_TRUE(line->SendDTMF('A'));
  clock.Advance(trunkChannel::kEventEvery);
  EXPECT_FALSE(audio.RecvBytes(200ms));
}

TEST_F(TrunkOutTest, KeysByInfoWithTheirOwnChallengeAndInBand) {
  Peer provider, audio;
  auto info = ByAddress(provider.Addr());
  info.dtmf_mode = "info";
  auto inband = ByAddress(provider.Addr());
  inband.dtmf_mode = "inband";
  Begin({TrunkLine(kTrunkA, "A", info), TrunkLine(kTrunkB, "B", inband)});
  Resolved();
  ASSERT_TRUE(DialOut("100"));
  Answered(provider, SDPAt(audio.Addr(), "0 101"));
  auto line = Chan(0);
  EXPECT_EQ(Channel().leg()->dtmfPT(), -1) << "no telephone events in INFO mode";
  ASSERT_TRUE(line->SendDTMF('5'));
  auto first = Expect(provider, "INFO");
  EXPECT_EQ(first.Get("Content-Type"), "application/dtmf-relay");
  EXPECT_EQ(first.Body, "Signal=5\r\nDuration=160\r\n");
  EXPECT_EQ(first.Get("CSeq"), "2 INFO");
  sip::Auth auth("provider", clock);
  Answer(provider, first, 401, {{"WWW-Authenticate", auth.Challenge(false)}});
  auto again = Expect(provider, "INFO");
  // A request inside the dialog takes a new number for its retry too, so the INVITE has 1 and the
  // two INFOs 2 and 3.
  EXPECT_EQ(again.Get("CSeq"), "3 INFO");
  EXPECT_EQ(again.Body, first.Body);
  EXPECT_EQ(auth.Check(again.Get("Authorization"), "INFO",
                       [](std::string_view) { return std::optional<std::string>(kSecret); })
                .result,
            sip::CheckResult::kValid);
  Answer(provider, again, 200);

  Resolved(kTrunkB);
  ASSERT_TRUE(DialOut("100", "", 0, kTrunkB));
  Answered(provider, SDPAt(audio.Addr(), "0 101"));
  auto tones = Chan(0, kTrunkB);
  auto ch = dynamic_cast<chanOpener&>(*tones).openChan();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(tones->SendDTMF('7'));
  // The queue is counted in bytes: 120 ms at 8000 samples of two bytes a second are 1920. No media
  // tick has run since the key, so nothing has been taken from it yet.
  EXPECT_EQ((*ch)->queued(), 1920u + trunkChannel::kKeyGap) << "120 ms of tone and 50 ms of silence";
  EXPECT_FALSE(provider.Recv(100ms));
}

// The task that frees the channel remembers the leg it was started for and does nothing when the
// channel holds another one by then.
TEST_F(TrunkOutTest, ChannelAnotherLegTookIsNotFreedByTheEarlierEnd) {
  Peer provider;
  BeginWith(ByAddress(provider.Addr()));
  Resolved();
  ASSERT_TRUE(DialOut("100"));
  Answer(provider, Invite(provider), 486);
  Expect(provider, "ACK");
  calls->Expect(LineEnded);
  const auto first = Channel().leg();
  // A retry takes the same channel within its 200 ms.
  ASSERT_TRUE(DialOut("101"));
  auto inv = Invite(provider);
  EXPECT_NE(Channel().leg(), first);
  clock.Advance(trunkChannel::kFreeAfter);
  pbx->transport().Settle();
  // This wait is meant to run out: it gives the earlier call's task real time to run before the
  // channel is found still busy.
  EXPECT_FALSE(WaitFor([&] { return !Busy(); }, 300ms)) << "the new call's channel was freed";
  Answer(provider, inv, 486);
  Expect(provider, "ACK");
  calls->Expect(LineEnded);
  Freed();
}

TEST_F(TrunkOutTest, ProviderTransfersAreRefusedAndHoldChangesNothing) {
  Peer provider, audio;
  BeginWith(ByAddress(provider.Addr()));
  Resolved();
  ASSERT_TRUE(DialOut("100"));
  auto inv = Answered(provider, SDPAt(audio.Addr(), "0 101"));
  auto refer = InDialog(provider, inv, "REFER", 10);
  ASSERT_TRUE(refer);
  EXPECT_EQ(refer->Status, 403);
  EXPECT_EQ(refer->ToTag(), inv.FromTag()) << "no new tag";
  auto hold = InDialog(provider, inv, "INVITE", 11, SDPAt(*base::MakeAddr("0.0.0.0", audio.Addr().port), "0"));
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->Status, 200);
  EXPECT_TRUE(calls->Quiet());
  EXPECT_TRUE(Busy());
}

}  // namespace
}  // namespace orbalt::pbx::testing

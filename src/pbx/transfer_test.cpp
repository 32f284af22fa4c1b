// Transfers and pickup of external calls on a fake line whose audio the test plays and hears:
// the agent's phone refers the call (blind, or attended with Replaces after a consultation call
// it placed itself), and phones pick up calls that ring elsewhere. Phones are on loopback; the
// engine's clock and media clock are the test's.
#include <future>

#include "media/dtmf.h"
#include "media/tones.h"
#include "pbx/call.h"
#include "pbx/intcall.h"
#include "pbx/refer.h"
#include "pbx/testing/dial_test_support.h"
#include "pbx/testing/fake_line.h"
#include "pbx/testing/phone_test_support.h"
#include "store/cdr.h"

namespace orbalt::pbx::testing {
namespace {

// The NOTIFY reports of a REFER: each body's status line and whether it ended the subscription.
struct Report {
  std::string status;
  bool final;
  bool operator==(const Report&) const = default;
};

class TransferTest : public EngineFixture {
 protected:
  void SetUp() override {
    media = media::MediaClock::Manual(clock);
    extraHooks.CDR = records.Hook();
    Start();
  }

  base::Addr Engine() const { return At("127.0.0.1", pbx->SIPPort()); }
  Dialler& Device(const std::string& ext, bool registered = true) {
    diallers.push_back(std::make_unique<Dialler>(ext, PhonePasswords().at(ext), Engine()));
    if (registered) {
      EXPECT_EQ(Authenticated(Register(diallers.back()->Addr(), ext), ext, PhonePasswords().at(ext)).Status, 200);
    }
    return *diallers.back();
  }
  Phone& Ringer(const std::string& ext) {
    phones.push_back(std::make_unique<Phone>(ext, Engine()));
    EXPECT_EQ(Authenticated(Register(phones.back()->Addr(), ext), ext, PhonePasswords().at(ext)).Status, 200);
    return *phones.back();
  }

  // An inbound call as routing makes it: created, its line claimed, entered in the engine's set.
  std::shared_ptr<Call> Inbound(const std::string& number, std::shared_ptr<Line> on = nullptr) {
    if (!on) on = line;
    auto c = pbx->newCall(DirIn, on, number);
    EXPECT_TRUE(pbx->claimLine(on, c));
    pbx->addCall(c);
    return c;
  }
  // Rings `exts` for the call as routing does, until an answer, the call's pickup or 60 s.
  std::future<std::shared_ptr<Leg>> Ring(const std::shared_ptr<Call>& c, std::vector<std::string> exts) {
    return std::async(std::launch::async, [this, c, exts] {
      base::Signal picked;
      std::stop_callback relay(c->picked(), [&picked] { picked.Fire(); });
      return pbx->ringSet(c, exts, c->number(), 60s, "", nullptr, &picked, line->Name());
    });
  }
  // The call connected to `agent`'s phone, which answered its ringing.
  std::shared_ptr<Call> Talking(Dialler& agent) {
    auto c = Inbound("+37491000001");
    auto rung = Ring(c, {agent.ext});
    EXPECT_TRUE(agent.Incoming());
    agent.Reply(200);
    auto leg = rung.get();
    EXPECT_TRUE(leg);
    EXPECT_TRUE(c->connect(leg));
    return c;
  }
  // Ticks the media clock until `pred` holds.
  template <class Pred>
  bool Ticking(Pred pred) {
    return WaitFor([&] {
      media->Tick();
      return pred();
    });
  }
  // The line's party says `key`: a tone handed to whatever the engine installed on the line.
  void LineSays(char key) {
    const auto tone = media::DTMFTone(key, 200ms);
    for (std::size_t at = 0; at + 320 <= tone.size(); at += 320) line->chan->Hear({tone.data() + at, 320});
  }
  std::vector<Report> Reports(Dialler& d, std::size_t n) {
    std::vector<Report> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto m = d.Next("NOTIFY");
      if (!m) break;
      EXPECT_EQ(m->Get("Event"), "refer");
      EXPECT_EQ(m->Get("Content-Type"), "message/sipfrag;version=2.0");
      const std::string state(m->Get("Subscription-State"));
      out.push_back({m->Body, state == "terminated;reason=noresource"});
    }
    return out;
  }
  // A REFER without Replaces to `target`: accepted, with the two reports of a blind transfer,
  // both before anybody answered.
  void ReferBlind(Dialler& agent, std::string_view target) {
    agent.Refer(fmt::format("<sip:{}@127.0.0.1>", target));
    auto accepted = agent.Response("REFER");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->Status, 202);
    EXPECT_EQ(Reports(agent, 2),
              (std::vector<Report>{{"SIP/2.0 100 Trying\r\n", false}, {"SIP/2.0 200 OK\r\n", true}}));
  }
  // 101 talks to the outside caller and refers the call blind to `to`; 102 is registered too.
  struct Scene {
    Dialler& agent;
    Dialler& other;
    std::shared_ptr<Call> call;
  };
  Scene ReferredFrom101(std::string_view to) {
    Dialler& agent = Device("101");
    Dialler& other = Device("102");
    auto c = Talking(agent);
    ReferBlind(agent, to);
    return {agent, other, c};
  }
  std::vector<std::string> Path(const std::shared_ptr<Call>& c) {
    const auto row = c->info();
    return std::vector<std::string>(row.path.begin(), row.path.end());
  }

  CDRSink records;
  std::vector<std::unique_ptr<Dialler>> diallers;
  std::vector<std::unique_ptr<Phone>> phones;
  std::shared_ptr<FakeChanLine> line = std::make_shared<FakeChanLine>("L1", "Линия 1");
};

// RFC 5589, 7.1: the agent consults a colleague from the same phone and refers the outside
// caller to that consultation call; the colleague is connected to the line.
TEST_F(TransferTest, AttendedTransferConnectsTheConsultedColleague) {
  Dialler& agent = Device("101");
  Dialler& colleague = Device("102");
  auto c = Talking(agent);

  // The consultation: the same extension, the outside caller held meanwhile.
  agent.Hold(true);
  ASSERT_TRUE(agent.Response("INVITE"));
  Dialler& consult = Device("101", false);
  ASSERT_TRUE(consult.Dial("102"));
  ASSERT_TRUE(colleague.Incoming());
  colleague.Reply(200);
  ASSERT_EQ(consult.Final(), 200);
  ASSERT_TRUE(WaitFor([&] { return log.Count("✔ 101 ↔ 102 (внутренний)") == 1; }));

  agent.Refer(fmt::format("<sip:102@127.0.0.1?Replaces={}%3Bto-tag%3D{}%3Bfrom-tag%3D{}>", consult.CallID(),
                          consult.RemoteTag(), consult.Tag()));
  auto accepted = agent.Response("REFER");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->Status, 202);
  EXPECT_EQ(accepted->Reason, "Accepted");
  EXPECT_EQ(Reports(agent, 1), (std::vector<Report>{{"SIP/2.0 200 OK\r\n", true}}));
  EXPECT_FALSE(agent.Next("NOTIFY", 100ms));
  // The consultation leg is hung up; the colleague stays.
  EXPECT_TRUE(consult.Next("BYE"));
  EXPECT_FALSE(colleague.Next("BYE", 100ms));

  // The consultation call's record: answered, without the colleague, who went on.
  ASSERT_TRUE(WaitFor([&] { return records.Of("internal").has_value(); }));
  EXPECT_EQ(records.Of("internal")->result, "answered");
  EXPECT_TRUE(records.Of("internal")->ext.empty());
  EXPECT_EQ(log.Count("↪ Линия 1: +37491000001 соединён с 102 (перевод с консультацией от 101)"), 1);
  EXPECT_EQ(Path(c), (std::vector<std::string>{"101", "перевод → 102"}));
  EXPECT_EQ(c->info().ext, "102");

  // The line and the colleague hear each other.
  ASSERT_TRUE(Ticking([&] { return colleague.Packets() > 0; }));
  LineSays('4');
  EXPECT_TRUE(Ticking([&] { return Keys(colleague.Heard()).find('4') != std::string::npos; }));
  colleague.Speak(media::DTMFTone('6', 400ms));
  EXPECT_TRUE(WaitFor([&] { return Keys(line->chan->Fed()).find('6') != std::string::npos; }));

  // The agent's own hang-up changes nothing now; the colleague's ends the call.
  agent.Bye();
  ASSERT_TRUE(agent.Response("BYE"));
  EXPECT_TRUE(c->isTransferring());
  clock.Advance(3s);
  ASSERT_TRUE(WaitFor([&] { return !c->isTransferring(); }));
  EXPECT_EQ(pbx->Calls().size(), 1u);
  EXPECT_FALSE(c->isGone());
  colleague.Bye();
  ASSERT_TRUE(WaitFor([&] { return records.Of("in").has_value(); }));
  EXPECT_EQ(records.Of("in")->result, "answered");
  EXPECT_EQ(records.Of("in")->ext, "102");
  EXPECT_EQ(line->Hangups(), 1);
}

// The agent refers the caller to a free extension: the phone hears that the transfer is taken
// on before the target answers, hangs up, and the target is rung and connected to the line.
TEST_F(TransferTest, BlindTransferToAnExtensionConnectsIt) {
  auto [agent, target, c] = ReferredFrom101("102");
  ASSERT_FALSE(HasFatalFailure());
  agent.Bye();
  ASSERT_TRUE(agent.Response("BYE"));

  ASSERT_TRUE(target.Incoming());
  EXPECT_FALSE(c->isGone());
  EXPECT_EQ(log.Count("↪ Линия 1: 101 переводит +37491000001 на 102"), 1);
  clock.Advance(29s);
  target.Reply(200);
  ASSERT_TRUE(WaitFor([&] { return c->info().ext == "102"; }));
  EXPECT_EQ(Path(c), (std::vector<std::string>{"101", "перевод на 102", "102", "102"}));
  EXPECT_TRUE(WaitFor([&] { return !c->isTransferring(); }));
  ASSERT_TRUE(Ticking([&] { return target.Packets() > 0; }));
  LineSays('4');
  EXPECT_TRUE(Ticking([&] { return Keys(target.Heard()).find('4') != std::string::npos; }));

  target.Bye();
  ASSERT_TRUE(WaitFor([&] { return records.Of("in").has_value(); }));
  EXPECT_EQ(records.Of("in")->ext, "102");
  EXPECT_EQ(line->Hangups(), 1);
}

// A ring group's own fallback is followed before the call would come back.
TEST_F(TransferTest, BlindTransferToAGroupFollowsItsFallback) {
  auto cfg = TestConfig();
  cfg.groups.push_back(Numbered<store::RingGroup>("g1", "500", "Продажи", "all", {"102"}));
  cfg.groups[0].total_time = 10;
  cfg.groups[0].fail = store::Dest{"ext", "103"};
  pbx->Reload(cfg);
  Dialler& fallback = Device("103");
  auto [agent, member, c] = ReferredFrom101("500");
  ASSERT_FALSE(HasFatalFailure());
  agent.Bye();
  ASSERT_TRUE(member.Rings());
  clock.Advance(10s);
  ASSERT_TRUE(member.Next("CANCEL"));
  ASSERT_TRUE(fallback.Incoming());
  fallback.Reply(200);
  ASSERT_TRUE(WaitFor([&] { return c->info().ext == "103"; }));
  EXPECT_EQ(Path(c), (std::vector<std::string>{"101", "перевод на 500", "Группа «Продажи»", "103", "103"}));
  EXPECT_EQ(log.Count("возвращаю звонок"), 0);
}

// A target that is no extension, group or queue sends the call back at once, one that does not
// answer after 30 s; the transferring extension is rung back for 30 s, even before its phone
// hung up, and the call ends when it does not answer either.
TEST_F(TransferTest, BlindTransferNobodyTookComesBackToTheTransferringExtension) {
  struct Case {
    std::string target;
    bool backAnswers;
  };
  for (const Case& tc : {Case{"5551234", true}, Case{"102", false}}) {
    SCOPED_TRACE(tc.target);
    pbx->Close();
    Start();
    log.Clear();
    records.Clear();
    line = std::make_shared<FakeChanLine>("L1", "Линия 1");
    auto [agent, target, c] = ReferredFrom101(tc.target);
    ASSERT_FALSE(HasFatalFailure());
    if (tc.target == "102") {
      ASSERT_TRUE(target.Rings());
      clock.Advance(30s);
      ASSERT_TRUE(target.Next("CANCEL"));
    }
    // The old conversation is hung up, and the phone rings again.
    ASSERT_TRUE(agent.Next("BYE")) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
    ASSERT_TRUE(agent.Rings());
    EXPECT_EQ(log.Count(fmt::format("↩ Линия 1: {} не ответил, возвращаю звонок на 101", tc.target)), 1);
    if (tc.backAnswers) {
      agent.Reply(200);
      ASSERT_TRUE(WaitFor([&] { return c->info().ext == "101"; }));
      EXPECT_EQ(Path(c), (std::vector<std::string>{"101", "перевод на " + tc.target, "возврат 101", "101"}));
      EXPECT_FALSE(c->isGone());
    } else {
      clock.Advance(30s);
      ASSERT_TRUE(agent.Next("CANCEL"));
      ASSERT_TRUE(WaitFor([&] { return log.Count("✖ Линия 1: +37491000001 — перевод не принят") == 1; }))
          << fmt::format("{}", fmt::join(log.Lines(), "\n"));
      // Answered once, so recorded as answered whatever ended it.
      EXPECT_EQ(records.Of("in")->result, "answered");
      EXPECT_EQ(line->Hangups(), 1);
    }
  }
}

TEST_F(TransferTest, CallerHangingUpWhileTheTargetRingsEndsTheCall) {
  auto [agent, target, c] = ReferredFrom101("102");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(target.Rings());
  pbx->HandleLineEvent(LineEvent{line, LineEnded, "", 16, ""});
  EXPECT_TRUE(target.Next("CANCEL"));
  // The record goes out before the call's last log line.
  EXPECT_TRUE(WaitFor(
      [&] { return log.Count("✖ Линия 1: +37491000001 — звонивший положил трубку во время перевода") == 1; }))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  EXPECT_EQ(log.Count("возвращаю звонок"), 0);
}

// The Replaces names a consultation call of another phone, or its tags the wrong way round, or
// holds a literal ";": the REFER is a blind transfer to the Refer-To user.
TEST_F(TransferTest, ReplacesNotOfTheReferringPhonesOwnCallIsBlind) {
  enum Kind { kOtherPhone, kSwappedTags, kLiteralSemicolon };
  for (const Kind kind : {kOtherPhone, kSwappedTags, kLiteralSemicolon}) {
    SCOPED_TRACE(kind);
    pbx->Close();
    Start();
    log.Clear();
    records.Clear();
    line = std::make_shared<FakeChanLine>("L1", "Линия 1");
    Dialler& agent = Device("101");
    Dialler& colleague = Device("102");
    auto c = Talking(agent);
    Dialler& consult = Device(kind == kOtherPhone ? "103" : "101", false);
    ASSERT_TRUE(consult.Dial("102"));
    ASSERT_TRUE(colleague.Incoming());
    colleague.Reply(200);
    ASSERT_EQ(consult.Final(), 200);
    std::string to = consult.RemoteTag(), from = consult.Tag();
    if (kind == kSwappedTags) std::swap(to, from);
    const std::string sep = kind == kLiteralSemicolon ? ";" : "%3B";
    agent.Refer(fmt::format("<sip:102@127.0.0.1?Replaces={}{}to-tag%3D{}{}from-tag%3D{}>", consult.CallID(), sep, to,
                            sep, from));
    auto accepted = agent.Response("REFER");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->Status, 202);
    EXPECT_EQ(Reports(agent, 2),
              (std::vector<Report>{{"SIP/2.0 100 Trying\r\n", false}, {"SIP/2.0 200 OK\r\n", true}}));
    ASSERT_TRUE(WaitFor([&] { return Path(c).size() >= 2; }));
    EXPECT_EQ(log.Count("↪ Линия 1: 101 переводит +37491000001 на 102"), 1);
    // The consultation call goes on untouched.
    EXPECT_FALSE(consult.Next("BYE", 0ms));
    EXPECT_FALSE(records.Of("internal"));
    EXPECT_EQ(Path(c).at(1), "перевод на 102");
    c->hangupAll("тест окончен");
  }
}

TEST_F(TransferTest, ReferFromALegThatIsNotTheAgentIsRefused) {
  Dialler& agent = Device("101");
  auto c = Talking(agent);
  auto other = pbx->newUASLegWith(Request("INVITE", agent.Addr(), "not-agent"), "103", sip::SDP{}, 0, c);
  ASSERT_TRUE(other);
  (*other)->respond(200);
  auto refer = Request("REFER", agent.Addr(), "not-agent", "ft1", (*other)->localTag(), 2);
  refer.Add("Refer-To", "<sip:102@127.0.0.1>");
  c->legRefer(*other, refer);
  auto refused = [&]() -> std::optional<sip::Msg> {
    for (;;) {
      auto m = agent.Response("REFER", 1s);
      if (!m || m->CallID() == "not-agent") return m;
    }
  }();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 403);
  EXPECT_EQ(Path(c), (std::vector<std::string>{"101"}));
  EXPECT_TRUE(c->hasAgent());
}

// Pickup answers the picker's own leg and connects it: any ringing call, the one that began
// first, or only one ringing at the named extension.
TEST_F(TransferTest, PickupOfAnyOrOfTheCallRingingAtAnExtension) {
  pbx->Reload([] {
    auto cfg = TestConfig();
    cfg.codes.pickup = "*8";
    cfg.codes.pickup_ext = "**";
    return cfg;
  }());
  Phone& at102 = Ringer("102");
  Phone& at103 = Ringer("103");
  auto older = Inbound("+37491000001");
  clock.Advance(1s);
  auto newer = Inbound("+37491000002", std::make_shared<FakeChanLine>("L2", "Линия 2"));
  // Rung in the other order: the call's start decides, not its ringing's.
  auto ringNewer = Ring(newer, {"103"});
  ASSERT_TRUE(at103.Rings());
  auto ringOlder = Ring(older, {"102"});
  ASSERT_TRUE(at102.Rings());

  Dialler& any = Device("101", false);
  ASSERT_TRUE(any.Dial("*8"));
  ASSERT_EQ(any.Final(), 200);
  EXPECT_TRUE(at102.Cancelled());
  EXPECT_EQ(ringOlder.get(), nullptr);
  EXPECT_TRUE(older->isPicked());
  EXPECT_FALSE(newer->isPicked());
  // The picker is answered first, then connected.
  ASSERT_TRUE(WaitFor([&] { return older->info().ext == "101"; }));
  EXPECT_EQ(Path(older), (std::vector<std::string>{"перехват 101", "101"}));

  Dialler& nothingThere = Device("103", false);
  ASSERT_TRUE(nothingThere.Dial("**102"));
  EXPECT_EQ(nothingThere.Final(), 404);

  Dialler& directed = Device("102", false);
  ASSERT_TRUE(directed.Dial("**103"));
  ASSERT_EQ(directed.Final(), 200);
  EXPECT_TRUE(at103.Cancelled());
  EXPECT_EQ(ringNewer.get(), nullptr);
  EXPECT_TRUE(WaitFor([&] { return newer->info().ext == "102"; }));

  Dialler& late = Device("103", false);
  ASSERT_TRUE(late.Dial("*8"));
  EXPECT_EQ(late.Final(), 404);
}

// How a Refer-To is read: the number from the URI's user part, the Replaces value from its query
// (decoded; a pair with a literal ";" or a broken escape passed over), and the dialog it names.
TEST(ReferToTest, TargetAndReplaces) {
  struct Case {
    std::string value;
    std::string target;
    std::optional<std::string> replaces;
  };
  const Case cases[] = {
      {"<sip:102@192.168.1.10>", "102", std::nullopt},
      {"\"Reception\" <sip:101@10.0.0.1:5060;user=phone>", "101", std::nullopt},
      {"sip:500@pbx.example.com", "500", std::nullopt},
      {"<sips:transfertarget@chicago.example.com?Replaces=090459243588173445%3Bto-tag%3D7553452%3Bfrom-tag%3D31431>",
       "transfertarget", "090459243588173445;to-tag=7553452;from-tag=31431"},
      {"<sip:103@h?Require=replaces&Replaces=a+b%40c%3Bto-tag%3D1>", "103", "a b@c;to-tag=1"},
      {"<sip:103@h?Replaces=x;to-tag=1&Replaces=y%3Bto-tag%3D2>", "103", "y;to-tag=2"},
      {"<sip:103@h?Replaces=x%3&Replaces=z%zz>", "103", std::nullopt},
      {"<sip:h?Replaces=id>", "", "id"},
      {"", "", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    const auto got = parseReferTo(tc.value);
    EXPECT_EQ(got.target, tc.target);
    EXPECT_EQ(got.replaces, tc.replaces);
  }
  const auto named = parseReplaces("090459243588173445;to-tag=7553452;from-tag=31431");
  EXPECT_EQ(named.callID, "090459243588173445");
  EXPECT_EQ(named.toTag, "7553452");
  EXPECT_EQ(named.fromTag, "31431");
  EXPECT_EQ(parseReplaces("only-id").toTag, "");
}

// A call routed to 101 and picked up by 102, which then refers it blind to 103: the pickup
// ended the ringing at 101 and must not end the ringing of the transfer.
class PickedUpTransferTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    pbx->Reload([] {
      auto cfg = TestConfig();
      cfg.codes.pickup = "*8";
      cfg.codes.pickup_ext = "**";
      return cfg;
    }());
  }
  // Up to the transfer taken on: 103 rings for it and the picker has hung up.
  void PickUpAndRefer() {
    Phone& at101 = Ringer("101");
    target = &Device("103");
    call = Inbound("+37491000001");
    routed = std::async(std::launch::async, [c = call] { c->route("ext", "101"); });
    ASSERT_TRUE(at101.Rings());
    Dialler& picker = Device("102", false);
    ASSERT_TRUE(picker.Dial("*8"));
    ASSERT_EQ(picker.Final(), 200);
    EXPECT_TRUE(at101.Cancelled());
    // The routing hands the call over to the picker and ends.
    ASSERT_EQ(routed.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(WaitFor([&] { return call->info().ext == "102"; }));
    ReferBlind(picker, "103");
    ASSERT_FALSE(HasFatalFailure());
    picker.Bye();
    ASSERT_TRUE(picker.Response("BYE"));
    ASSERT_TRUE(target->Rings());
    // Rung for the transfer's whole time, not cut short by the pickup before it.
    clock.Advance(29s);
    EXPECT_FALSE(target->Next("CANCEL", 200ms));
  }

  Dialler* target = nullptr;
  std::shared_ptr<Call> call;
  std::future<void> routed;
};

TEST_F(PickedUpTransferTest, TheTargetAnswersAndTalksToTheCaller) {
  PickUpAndRefer();
  ASSERT_FALSE(HasFatalFailure());
  target->Reply(200);
  ASSERT_TRUE(WaitFor([&] { return call->info().ext == "103"; }));
  EXPECT_TRUE(WaitFor([&] { return !call->isTransferring(); }));
  ASSERT_TRUE(Ticking([&] { return target->Packets() > 0; }));
  LineSays('4');
  EXPECT_TRUE(Ticking([&] { return Keys(target->Heard()).find('4') != std::string::npos; }));
  target->Speak(media::DTMFTone('6', 400ms));
  EXPECT_TRUE(WaitFor([&] { return Keys(line->chan->Fed()).find('6') != std::string::npos; }));

  target->Bye();
  ASSERT_TRUE(WaitFor([&] { return records.Of("in").has_value(); }));
  const auto rec = *records.Of("in");
  EXPECT_EQ(rec.result, "answered");
  EXPECT_EQ(rec.ext, "103");
  EXPECT_EQ(std::vector<std::string>(rec.path.begin(), rec.path.end()),
            (std::vector<std::string>{"101", "перехват 102", "102", "перевод на 103", "103", "103"}));
  EXPECT_EQ(records.Records().size(), 1u);
  EXPECT_EQ(line->Hangups(), 1);
  EXPECT_EQ(log.Count("возвращаю звонок"), 0);
}

// A second pickup, of the transfer's own ringing, takes the call as the first one did.
TEST_F(PickedUpTransferTest, TheTransfersRingingCanBePickedUpToo) {
  PickUpAndRefer();
  ASSERT_FALSE(HasFatalFailure());
  Dialler& again = Device("101", false);
  ASSERT_TRUE(again.Dial("**103"));
  ASSERT_EQ(again.Final(), 200);
  EXPECT_TRUE(target->Next("CANCEL"));
  ASSERT_TRUE(WaitFor([&] { return call->info().ext == "101"; }));
  EXPECT_TRUE(WaitFor([&] { return !call->isTransferring(); }));
  // Taken: the call is neither given back nor ended.
  clock.Advance(31s);
  EXPECT_FALSE(again.Next("BYE", 200ms));
  EXPECT_EQ(log.Count("возвращаю звонок"), 0);
  EXPECT_FALSE(call->isGone());
  EXPECT_EQ(Path(call), (std::vector<std::string>{"101", "перехват 102", "102", "перевод на 103", "103",
                                                  "перехват 101", "101"}));
}

}  // namespace
}  // namespace orbalt::pbx::testing

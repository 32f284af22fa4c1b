// Operator call control against phones on loopback: click-to-call rings the desk phone with
// auto-answer headers and then dials for it, remote answer sends the phone its "talk" NOTIFY,
// and the extension's calls are hung up, transferred and listed. The engine's clock and media
// clock are the test's.
#include <future>

#include "pbx/call.h"
#include "pbx/ring.h"
#include "pbx/testing/dial_test_support.h"
#include "pbx/testing/fake_line.h"
#include "pbx/testing/phone_test_support.h"
#include "store/cdr.h"

namespace orbalt::pbx::testing {
namespace {

constexpr const char* kOperatorApp = "Orbalt Operator/2.4";
constexpr const char* kDeskPhone = "Yealink SIP-T21P";

// Extensions 101 to 104, 101 and 102 may call out over the modem line "МТС-1"; a ring group
// 500 and a queue 600.
store::Config OperatorConfig() {
  auto cfg = TestConfig();
  cfg.extensions.push_back(Ext("104", "pass104"));
  cfg.extensions[0].web.perms.call_out = true;
  cfg.extensions[1].web.perms.call_out = true;
  cfg.groups.push_back(Numbered<store::RingGroup>("g1", "500", "Продажи", "all", {"103"}));
  cfg.queues.push_back(Numbered<store::Queue>("q1", "600", "Поддержка", "", {"103"}));
  cfg.modems.push_back(OutModem("L1", "МТС-1"));
  return cfg;
}

// Whether some 20 ms frame of the audio is loud (a tone, not silence).
bool Loud(const std::vector<std::uint8_t>& pcm) {
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto s = static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8));
    if (std::abs(static_cast<int>(s)) > 2000) return true;
  }
  return false;
}

class OperatorTest : public EngineFixture {
 protected:
  void SetUp() override {
    media = media::MediaClock::Manual(clock);
    extraHooks.CDR = records.Hook();
    extraHooks.Lookup = [](std::string_view number) { return number == "80991234567" ? "Иван Петров" : ""; };
    extraHooks.Popup = [this](std::string_view ext, std::string_view number, std::string_view name,
                              std::string_view) {
      std::lock_guard g(mu);
      popups.push_back(fmt::format("{} {} {}", ext, number, name));
    };
    extraHooks.SIPLog = [this](std::string_view dir, const base::Addr&, std::string_view text) {
      if (dir != ">>") return;
      std::lock_guard g(mu);
      if (auto m = sip::Parse(text); m && m->Request && m->Method == "NOTIFY") notifies.push_back(*m);
    };
    Start(OperatorConfig());
    pbx->SetLines({line, chanLine});
  }

  base::Addr Engine() const { return At("127.0.0.1", pbx->SIPPort()); }
  // A phone of `ext` that the test answers for; the operator application with `ua`.
  Phone& Desk(const std::string& ext, std::string_view ua = kDeskPhone) {
    phones.push_back(std::make_unique<Phone>(ext, Engine()));
    EXPECT_EQ(Authenticated(Register(phones.back()->Addr(), ext, "", "", ua), ext, PhonePasswords().at(ext)).Status,
              200);
    return *phones.back();
  }
  // A phone of `ext` with audio, which also places calls.
  Dialler& Device(const std::string& ext, bool registered = true) {
    diallers.push_back(std::make_unique<Dialler>(ext, PhonePasswords().at(ext), Engine()));
    if (registered) {
      EXPECT_EQ(Authenticated(Register(diallers.back()->Addr(), ext), ext, PhonePasswords().at(ext)).Status, 200);
    }
    return *diallers.back();
  }
  // An outside caller on `chanLine` talking to `agent`, who answered its ringing.
  std::shared_ptr<Call> Talking(Dialler& agent) {
    auto c = pbx->newCall(DirIn, chanLine, "+37491000001");
    EXPECT_TRUE(pbx->claimLine(chanLine, c));
    pbx->addCall(c);
    auto rung = std::async(std::launch::async,
                           [&] { return pbx->ringSet(c, {agent.ext}, c->number(), 60s, "", nullptr, nullptr, ""); });
    EXPECT_TRUE(agent.Incoming());
    agent.Reply(200);
    auto leg = rung.get();
    EXPECT_TRUE(leg);
    EXPECT_TRUE(leg && c->connect(leg));
    return c;
  }
  // `caller` dials `callee`, whose phones ring.
  void Dials(Dialler& caller, const std::string& callee) {
    auto first = caller.Dial(callee);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Status, 100);
  }
  // Runs `op` on a task of its own while the clock moves, until it returns.
  template <class Op>
  auto WhileClockRuns(Op op) {
    auto f = std::async(std::launch::async, op);
    while (f.wait_for(1ms) != std::future_status::ready) clock.Advance(10ms);
    return f.get();
  }
  std::vector<sip::Msg> Notifies() {
    std::lock_guard g(mu);
    return notifies;
  }
  std::vector<std::string> Popups() {
    std::lock_guard g(mu);
    return popups;
  }

  CDRSink records;
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>("L1", "МТС-1");
  std::shared_ptr<FakeChanLine> chanLine = std::make_shared<FakeChanLine>("L2", "Линия 2");
  std::vector<std::unique_ptr<Phone>> phones;
  std::vector<std::unique_ptr<Dialler>> diallers;
  std::mutex mu;
  std::vector<sip::Msg> notifies;
  std::vector<std::string> popups;
};

// ---- Click-to-call

TEST_F(OperatorTest, OriginateRefusals) {
  Phone& app = Desk("101", kOperatorApp);  // 101 has only the operator application
  Phone& desk = Desk("102");               // 102's phone rings for a first click-to-call
  ASSERT_TRUE(pbx->Originate("102", "0991234567"));
  ASSERT_TRUE(desk.Rings());
  Desk("104");
  pbx->SetDND("104", true);
  struct Case {
    std::string ext, number, error;
  };
  const Case cases[] = {
      {"101", "102", "IP-телефон этого номера не в сети"},
      {"103", "102", "IP-телефон этого номера не в сети"},  // nothing registered
      {"102", "103", "телефон занят другим звонком"},
      {"104", "103", "телефон занят другим звонком"},
      {"102", " -() ", "номер не указан"},
      {"999", "", "номер не указан"},
      {"999", "102", "нет такого внутреннего номера"},
  };
  for (const auto& tc : cases) {
    const auto r = pbx->Originate(tc.ext, tc.number);
    ASSERT_FALSE(r) << tc.ext << " → " << tc.number;
    EXPECT_EQ(r.error().Message(), tc.error) << tc.ext << " → " << tc.number;
  }
  EXPECT_FALSE(app.Next("INVITE", 0ms));
  EXPECT_FALSE(desk.Next("INVITE", 0ms));
  EXPECT_EQ(log.Count("звонок с компьютера"), 1);
}

// The desk phone rings with the auto-answer headers, the cleaned number as caller and
// "Набор: " with the contact's name when it is known; when it refuses or stays silent for 30 s
// nothing is dialled.
TEST_F(OperatorTest, OriginateRingsTheDeskPhoneAndGivesUpWithoutAnAnswer) {
  struct Case {
    std::string ext, number, cleaned, display;
    bool refuses;  // else it rings until the time runs out
  };
  const Case cases[] = {
      {"101", "8 (099) 123-45-67", "80991234567", "Набор: Иван Петров 80991234567", true},
      {"102", "+7 999 000-11-22", "+79990001122", "Набор: +79990001122", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.number);
    Phone& app = Desk(tc.ext, kOperatorApp);
    Phone& desk = Desk(tc.ext);
    ASSERT_TRUE(pbx->Originate(tc.ext, tc.number));
    EXPECT_EQ(log.Count(fmt::format("☏ {}: звонок с компьютера на {} — поднимите трубку", tc.ext, tc.cleaned)), 1);
    ASSERT_TRUE(desk.Rings());
    EXPECT_FALSE(app.Next("INVITE", 100ms));
    EXPECT_EQ(Popups().back(), fmt::format("{} {} {}", tc.ext, tc.cleaned, tc.display));
    if (tc.refuses) {
      desk.Reply(486);
    } else {
      clock.Advance(30s);
      EXPECT_TRUE(desk.Cancelled());
    }
    EXPECT_TRUE(WaitFor([&] {
      return log.Count(fmt::format("✖ {}: телефон не ответил, звонок на {} отменён", tc.ext, tc.cleaned)) == 1;
    }));
  }
  EXPECT_TRUE(line->Dialed().empty());
  EXPECT_TRUE(pbx->Calls().empty());
}

// What the INVITE of a click-to-call carries, as the phone receives it.
TEST_F(OperatorTest, OriginateInviteAsksThePhoneToAnswer) {
  Peer phone;
  ASSERT_EQ(Authenticated(Register(phone.Addr(), "101"), "101", "s3cret").Status, 200);
  ASSERT_TRUE(pbx->Originate("101", "8 (099) 123-45-67"));
  std::optional<sip::Msg> invite;
  ASSERT_TRUE(WaitFor([&] {
    auto m = phone.Recv(100ms);
    if (m && m->Request && m->Method == "INVITE") invite = m;
    return invite.has_value();
  }));
  for (const auto& h : autoAnswerHeaders()) EXPECT_EQ(invite->Get(h.Name), h.Value) << h.Name;
  EXPECT_EQ(invite->Get("Call-Info"), "<sip:orbalt.local>;answer-after=0");
  EXPECT_EQ(invite->Get("Alert-Info"), "<http://orbalt.local/>;info=alert-autoanswer;delay=0");
  EXPECT_TRUE(std::string(invite->Get("From")).starts_with("\"Набор: Иван Петров 80991234567\" <sip:80991234567@"))
      << invite->Get("From");
  EXPECT_EQ(pbx->HangupExt("101"), 1);
}

// A number the dial plan refuses (the phone's own, a pickup with nothing ringing): the answered
// phone hears the busy tone and is hung up.
TEST_F(OperatorTest, OriginateRefusedByTheDialPlanPlaysBusyAndHangsUp) {
  auto cfg = OperatorConfig();
  cfg.codes.pickup = "*8";
  pbx->Reload(cfg);
  for (const auto& [ext, number] : {std::pair{"101", "101"}, std::pair{"102", "*8"}}) {
    SCOPED_TRACE(number);
    Dialler& d = Device(ext);
    ASSERT_TRUE(pbx->Originate(ext, number));
    ASSERT_TRUE(d.Incoming());
    d.Reply(200);
    std::optional<sip::Msg> bye;
    ASSERT_TRUE(WaitFor([&] {
      clock.Advance(20ms);
      media->Tick();
      bye = d.Next("BYE", 0ms);
      return bye.has_value();
    }));
    EXPECT_TRUE(Loud(d.Heard()));
  }
  EXPECT_TRUE(line->Dialed().empty());
  EXPECT_TRUE(pbx->Calls().empty());
  EXPECT_TRUE(records.Records().empty());
}

// A click-to-call to a colleague becomes an internal call whose caller is the desk phone.
TEST_F(OperatorTest, OriginateToAnExtensionRingsIt) {
  Dialler& d = Device("101");
  Phone& colleague = Desk("102");
  ASSERT_TRUE(pbx->Originate("101", "102"));
  ASSERT_TRUE(d.Incoming());
  d.Reply(200);
  ASSERT_TRUE(colleague.Rings());
  const auto rows = pbx->ExtCalls("102");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dir, "internal");
  // The desk phone hears the colleague's phone ringing.
  EXPECT_TRUE(WaitFor([&] {
    clock.Advance(20ms);
    media->Tick();
    return Loud(d.Heard());
  }));
  EXPECT_EQ(pbx->HangupExt("101"), 1);
  EXPECT_TRUE(colleague.Cancelled());
  ASSERT_TRUE(WaitFor([&] { return records.Of("internal").has_value(); }));
}

// ---- Remote answer

TEST_F(OperatorTest, AnswerRemoteSendsTalkToTheRingingDeskPhone) {
  Phone& desk = Desk("101");
  Phone& app = Desk("101", kOperatorApp);
  Dialler& caller = Device("102", false);
  {
    const auto r = pbx->AnswerRemote("101");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "на телефоне нет входящего звонка");
  }
  Dials(caller, "101");
  ASSERT_TRUE(desk.Rings());
  ASSERT_TRUE(app.Rings());
  ASSERT_TRUE(pbx->AnswerRemote("101"));

  const auto notify = desk.Next("NOTIFY");
  ASSERT_TRUE(notify);
  EXPECT_EQ(notify->URI, fmt::format("sip:101@{}", desk.Addr().String()));
  std::vector<std::string> names;
  for (const auto& h : notify->Headers) names.push_back(h.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Via", "Max-Forwards", "From", "To", "Call-ID", "CSeq", "Contact", "Event",
                                             "Subscription-State", "Content-Length"}));
  const int port = pbx->SIPPort();
  const std::string via(notify->Get("Via"));
  EXPECT_TRUE(via.starts_with(fmt::format("SIP/2.0/UDP 127.0.0.1:{};branch=z9hG4bK", port)) && via.ends_with(";rport"))
      << via;
  EXPECT_EQ(notify->Get("Max-Forwards"), "70");
  const std::string from(notify->Get("From"));
  EXPECT_TRUE(from.starts_with("<sip:Orbalt@127.0.0.1>;tag=") && from.size() > 27) << from;
  EXPECT_EQ(notify->Get("To"), "<sip:101@127.0.0.1>");
  const std::string callID(notify->CallID());
  EXPECT_TRUE(callID.size() == 27 && callID.ends_with("@Orbalt") &&
              std::all_of(callID.begin(), callID.begin() + 20,
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      << callID;
  EXPECT_EQ(notify->Get("CSeq"), "1 NOTIFY");
  EXPECT_EQ(notify->Get("Contact"), fmt::format("<sip:Orbalt@127.0.0.1:{}>", port));
  EXPECT_EQ(notify->Get("Event"), "talk");
  EXPECT_EQ(notify->Get("Subscription-State"), "terminated");
  EXPECT_TRUE(notify->Body.empty());
  // The operator application is left ringing as it is.
  EXPECT_FALSE(app.Next("NOTIFY", 100ms));
  EXPECT_EQ(Notifies().size(), 1u);

  // The phone answers as told; the engine learns of it through its 200.
  desk.Reply(200);
  EXPECT_EQ(caller.Final(), 200);
  EXPECT_TRUE(app.Cancelled());
}

TEST_F(OperatorTest, AnswerRemoteWhileOnlyTheOperatorApplicationRingsSendsNothing) {
  Phone& app = Desk("103", kOperatorApp);
  Dialler& caller = Device("102", false);
  Dials(caller, "103");
  ASSERT_TRUE(app.Rings());
  ASSERT_TRUE(pbx->AnswerRemote("103"));
  EXPECT_FALSE(app.Next("NOTIFY", 200ms));
  EXPECT_TRUE(Notifies().empty());
}

// ---- Hang-up

TEST_F(OperatorTest, HangupExtOfAnIdleExtensionTouchesNothing) {
  Dialler& agent = Device("101");
  auto c = Talking(agent);
  EXPECT_EQ(pbx->HangupExt("102"), 0);
  EXPECT_EQ(pbx->HangupExt(""), 0);
  EXPECT_FALSE(agent.Next("BYE", 100ms));
  EXPECT_FALSE(c->isGone());
}

// The agent's phone is hung up and the call ends as when the agent hangs up.
TEST_F(OperatorTest, HangupExtEndsTheTalkWithTheOutsideCaller) {
  Dialler& agent = Device("101");
  auto c = Talking(agent);
  EXPECT_EQ(pbx->HangupExt("101"), 1);
  EXPECT_TRUE(agent.Next("BYE"));
  ASSERT_TRUE(WaitFor([&] { return records.Of("in").has_value(); }));
  EXPECT_EQ(records.Of("in")->result, "answered");
  EXPECT_EQ(records.Of("in")->ext, "101");
  EXPECT_EQ(chanLine->Hangups(), 1);
  EXPECT_TRUE(pbx->Calls().empty());
}

TEST_F(OperatorTest, HangupExtCancelsRingingAndDialling) {
  Phone& desk1 = Desk("101");
  Phone& desk2 = Desk("101");
  Dialler& caller = Device("102", false);
  Dials(caller, "101");
  ASSERT_TRUE(desk1.Rings());
  ASSERT_TRUE(desk2.Rings());
  // The phones ringing on the called extension.
  EXPECT_EQ(pbx->HangupExt("101"), 2);
  EXPECT_TRUE(desk1.Cancelled());
  EXPECT_TRUE(desk2.Cancelled());
  EXPECT_GE(caller.Final(), 400);
  ASSERT_TRUE(WaitFor([&] { return pbx->Calls().empty() && pbx->Extensions()[0].state == "idle"; }));

  // The calling phone's own INVITE, still in progress.
  Dialler& again = Device("102", false);
  Dials(again, "101");
  ASSERT_TRUE(desk1.Rings());
  ASSERT_TRUE(desk2.Rings());
  EXPECT_EQ(pbx->HangupExt("102"), 1);
  EXPECT_EQ(again.Final(), 487);
  EXPECT_TRUE(desk1.Cancelled());
  EXPECT_TRUE(desk2.Cancelled());
}

// ---- Transfer

TEST_F(OperatorTest, TransferExtRefusals) {
  Dialler& agent = Device("101");
  auto c = Talking(agent);
  // 102 talks to 103, an internal call only.
  Dialler& inside = Device("102", false);
  Phone& colleague = Desk("103");
  Dials(inside, "103");
  ASSERT_TRUE(colleague.Rings());
  colleague.Reply(200);
  ASSERT_EQ(inside.Final(), 200);

  struct Case {
    std::string ext, target, error;
  };
  const Case cases[] = {
      {"101", "", "куда переводить?"},
      {"101", "abc", "куда переводить?"},
      {"101", "999", "перевести можно на внутренний номер, группу или очередь"},
      {"101", "+79991234567", "перевести можно на внутренний номер, группу или очередь"},
      {"102", "104", "нет разговора с внешним номером, который можно перевести"},
      {"104", "500", "нет разговора с внешним номером, который можно перевести"},
      {"104", "600", "нет разговора с внешним номером, который можно перевести"},
  };
  for (const auto& tc : cases) {
    const auto r = pbx->TransferExt(tc.ext, tc.target);
    ASSERT_FALSE(r) << tc.ext << " → " << tc.target;
    EXPECT_EQ(r.error().Message(), tc.error) << tc.ext << " → " << tc.target;
  }
  EXPECT_FALSE(agent.Next("BYE", 100ms));
  EXPECT_FALSE(c->isTransferring());
  EXPECT_EQ(c->info().ext, "101");
}

// The outside caller goes to another extension; the agent's phone is hung up without ending the
// call.
TEST_F(OperatorTest, TransferExtHandsTheCallerToAnExtension) {
  Dialler& agent = Device("101");
  Phone& target = Desk("102");
  auto c = Talking(agent);
  ASSERT_TRUE(WhileClockRuns([&] { return pbx->TransferExt("101", "1-0-2"); }));
  EXPECT_TRUE(agent.Next("BYE"));
  ASSERT_TRUE(target.Rings());
  target.Reply(200);
  ASSERT_TRUE(WaitFor([&] { return c->info().ext == "102"; }));
  const auto row = c->info();
  EXPECT_EQ(std::vector<std::string>(row.path.begin(), row.path.end()),
            (std::vector<std::string>{"101", "перевод на 102", "102", "102"}));
  EXPECT_FALSE(c->isGone());
  EXPECT_TRUE(records.Records().empty());
  EXPECT_EQ(log.Count("↪ Линия 2: 101 переводит +37491000001 на 102"), 1);
}

// ---- Live calls

TEST_F(OperatorTest, ExtCallsListsTheExtensionsRows) {
  Dialler& agent = Device("101");
  Talking(agent);
  Dialler& inside = Device("102", false);
  Phone& colleague = Desk("103");
  Dials(inside, "103");
  ASSERT_TRUE(colleague.Rings());

  const auto all = pbx->Calls();
  ASSERT_EQ(all.size(), 2u);
  const auto rowOf = [&](std::string_view dir) { return *std::ranges::find(all, dir, &CallInfo::dir); };
  EXPECT_EQ(pbx->ExtCalls("101"), std::vector<CallInfo>{rowOf("in")});
  EXPECT_EQ(pbx->ExtCalls("102"), std::vector<CallInfo>{rowOf("internal")});
  EXPECT_EQ(pbx->ExtCalls("103"), std::vector<CallInfo>{rowOf("internal")});
  EXPECT_TRUE(pbx->ExtCalls("104").empty());
  EXPECT_TRUE(pbx->ExtCalls("").empty());
}

// ---- Against SIPp

class OperatorSippTest : public OperatorTest {
 protected:
  void SetUp() override {
    NeedSipp();
    OperatorTest::SetUp();
  }
  Peer audio;  // the SIPp phone's RTP address in its descriptions
};

// A phone that answers by itself when asked to: once it has, the outside number is dialled over
// the line for it; hung up from the panel while the line is still dialling, the call is
// cancelled and the line released.
TEST_F(OperatorSippTest, OriginateAutoAnswersThenDialsTheOutsideNumber) {
  testutil::TempDir run;
  std::uint16_t port = 0;
  auto sipp = Sipp::Listening(
      run, {"-sf", Sipp::Scenario("auto_answer.xml"), "-m", "1", "-key", "rtp", std::to_string(audio.Addr().port)},
      port);
  ASSERT_EQ(Authenticated(Register(At("127.0.0.1", port), "101", "", "", "SIPp 101"), "101", "s3cret").Status, 200);
  ASSERT_TRUE(pbx->Originate("101", "099-123 45 67"));
  ASSERT_TRUE(WaitFor([&] { return line->Dialed() == std::vector<std::string>{"0991234567"}; })) << sipp->Report();
  EXPECT_EQ(log.Count("☏ 101 → 0991234567 через МТС-1"), 1);
  const auto rows = pbx->ExtCalls("101");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dir, "out");

  EXPECT_EQ(pbx->HangupExt("101"), 1);
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
  ASSERT_TRUE(WaitFor([&] { return records.Of("out").has_value(); }));
  EXPECT_EQ(records.Of("out")->result, "cancelled");
  EXPECT_EQ(line->Hangups(), 1);
  EXPECT_FALSE(pbx->lineClaimed(line));
}

}  // namespace
}  // namespace orbalt::pbx::testing

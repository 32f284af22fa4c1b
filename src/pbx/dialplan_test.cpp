// Calls from phones: the checks of a phone's INVITE, the order of the dial plan's rules, and the
// service codes with their tones and their effect on the extension's state. Phones on loopback
// sign their INVITEs in; the engine's clock and media clock are the test's.
#include <future>

#include "media/dtmf.h"
#include "media/tones.h"
#include "pbx/intcall.h"
#include "pbx/testing/dial_test_support.h"
#include "pbx/testing/fake_line.h"
#include "pbx/testing/phone_test_support.h"

namespace orbalt::pbx::testing {
namespace {

// How many beeps a stretch of audio holds: runs of loud 20 ms frames.
int Beeps(const std::vector<std::uint8_t>& pcm) {
  int beeps = 0;
  bool loud = false;
  for (std::size_t at = 0; at + 320 <= pcm.size(); at += 320) {
    int peak = 0;
    for (std::size_t i = at; i < at + 320; i += 2) {
      const auto s = static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8));
      peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    const bool now = peak > 2000;
    if (now && !loud) ++beeps;
    loud = now;
  }
  return beeps;
}

// Extensions 101 to 104 (104 is also the echo code); 102 may call out, 103 is the
// administrator's; a ring group, a queue, the service codes and a black list.
store::Config PlanConfig() {
  auto cfg = TestConfig();
  cfg.extensions.push_back(Ext("104", "pass104"));
  cfg.extensions[1].web.perms.call_out = true;
  cfg.admin.ext = "103";
  cfg.codes = store::Codes{.pickup = "*8", .pickup_ext = "**", .queue_toggle = "*45", .dnd_on = "*78",
                           .dnd_off = "*79", .echo = "104"};
  cfg.groups.push_back(Numbered<store::RingGroup>("g1", "500", "Продажи", "all", {"102", "103"}));
  cfg.queues.push_back(Numbered<store::Queue>("q1", "600", "Поддержка", "", {"102"}));
  store::ListEntry black;
  black.pattern = "555*";
  cfg.lists.black.push_back(black);
  return cfg;
}

class DialPlanTest : public EngineFixture {
 protected:
  void SetUp() override {
    media = media::MediaClock::Manual(clock);
    extraHooks.SIPLog = [this](std::string_view dir, const base::Addr&, std::string_view text) {
      if (dir != ">>") return;
      std::lock_guard g(sentMu);
      if (auto m = sip::Parse(text)) sent.push_back(*m);
    };
    Start(PlanConfig());
  }

  base::Addr Engine() const { return At("127.0.0.1", pbx->SIPPort()); }
  Dialler& Caller(const std::string& ext, std::string password = "") {
    diallers.push_back(std::make_unique<Dialler>(ext, password.empty() ? PhonePasswords().at(ext) : password, Engine()));
    return *diallers.back();
  }
  // Moves the clock and the media clock on in 20 ms steps until `pred` holds.
  template <class Pred>
  bool Running(Pred pred) {
    return WaitFor([&] {
      clock.Advance(20ms);
      media->Tick();
      return pred();
    });
  }
  // The answers the engine sent to requests of this Call-ID.
  std::vector<int> SentStatuses(std::string_view callID) {
    std::lock_guard g(sentMu);
    std::vector<int> out;
    for (const auto& m : sent) {
      if (!m.Request && m.CallID() == callID) out.push_back(m.Status);
    }
    return out;
  }
  std::optional<sip::Msg> Sent(std::string_view callID, int status) {
    std::lock_guard g(sentMu);
    for (const auto& m : sent) {
      if (!m.Request && m.CallID() == callID && m.Status == status) return m;
    }
    return std::nullopt;
  }

  // What the dial plan made of `dialled` from `caller`: "reject <status>", "int <called party>"
  // for an internal call, "svc <status>" for the exchange answering itself (a service code: 200,
  // a pickup that found nothing: 404), "out" for a leg handed to the outside line. The clock
  // runs while the plan does.
  std::string Plan(const std::string& caller, const std::string& dialled) {
    std::string outcome;
    std::shared_ptr<Leg> leg;
    const PBX::acceptFn accept = [&](std::weak_ptr<legOwner> owner) -> std::shared_ptr<Leg> {
      auto o = owner.lock();
      auto made = pbx->newUASLegWith(Request("INVITE", peer.Addr(), sip::RandHex(8)), caller, sip::SDP{}, 0, owner);
      EXPECT_TRUE(made) << made.error().Message();
      if (!made) return nullptr;
      leg = *made;
      if (auto call = std::dynamic_pointer_cast<IntCall>(o)) {
        outcome = "int " + call->to();
      } else {
        outcome = o ? "svc" : "out";
      }
      return leg;
    };
    const PBX::rejectFn reject = [&](int status) { outcome = fmt::format("reject {}", status); };
    auto done = std::async(std::launch::async, [&] { pbx->dialFrom(caller, dialled, accept, reject); });
    while (done.wait_for(1ms) != std::future_status::ready) clock.Advance(500ms);
    if (outcome == "svc") outcome += leg->isConfirmed() ? " 200" : " 404";
    return outcome;
  }

  Peer peer;
  std::vector<std::unique_ptr<Dialler>> diallers;
  std::mutex sentMu;
  std::vector<sip::Msg> sent;
};

TEST(NormalizeDialed, KeepsDigitsStarHashAndPlus) {
  const std::pair<std::string, std::string> cases[] = {
      {"+7 (999) 123-45-67", "+79991234567"},
      {"*78", "*78"},
      {"#31#102", "#31#102"},
      {"abc", ""},
      {"1 0 2", "102"},
      {"тел. 102;x=1", "1021"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeDialed(in), want) << in;
}

// The rules in their order: service codes, pickup, extensions, groups and queues, and the rest
// as an outside number.
TEST_F(DialPlanTest, RulesApplyInTheirOrder) {
  struct Case {
    std::string caller, dialled, outcome, logLine;
  };
  const Case cases[] = {
      {"101", "*78", "svc 200", "101: включил «Не беспокоить»"},
      {"101", "*79", "svc 200", "101: выключил «Не беспокоить»"},
      {"101", "*45", "svc 200", "101: перерыв (не получает звонки очередей)"},
      {"101", "*45", "svc 200", "101: снова в очередях"},
      // The echo code wins over the extension with the same number.
      {"101", "104", "svc 200", ""},
      {"101", "**102", "svc 404", ""},
      {"101", "*8", "svc 404", ""},
      // The directed pickup's code alone is no pickup: it is an outside number.
      {"101", "**", "reject 403", "⛔ 101 → **: номеру 101 запрещены звонки на внешние номера"},
      {"101", "101", "reject 486", ""},
      {"101", "102", "int 102", ""},
      {"101", "500", "int группа «Продажи»", ""},
      {"101", "600", "int очередь «Поддержка»", ""},
      {"101", "5551234", "reject 403", "⛔ 101 → 5551234: номеру 101 запрещены звонки на внешние номера"},
      {"102", "5551234", "reject 403", "⛔ 102 → 5551234: номер в чёрном списке"},
      {"102", "+7771234", "out", ""},
      // The administrator's extension has every permission.
      {"103", "7771234", "out", ""},
      // A name that signs in without being an extension (a provider's credentials) never calls out.
      {"trunkuser", "7771234", "reject 403", "⛔ trunkuser → 7771234: номеру trunkuser запрещены звонки на внешние номера"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.caller + " dials " + tc.dialled);
    log.Clear();
    EXPECT_EQ(Plan(tc.caller, tc.dialled), tc.outcome);
    if (!tc.logLine.empty()) {
      EXPECT_EQ(log.Count(tc.logLine), 1) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
    }
  }
  // The live state the codes changed; nothing of it is written to the configuration.
  EXPECT_FALSE(pbx->Extensions()[0].dnd);
  EXPECT_FALSE(pbx->Extensions()[0].paused);
  EXPECT_FALSE(pbx->config()->extensions[0].dnd);

  // With both pickup codes the same, the code alone picks up any call.
  auto cfg = PlanConfig();
  cfg.codes.pickup = "**";
  pbx->Reload(cfg);
  EXPECT_EQ(Plan("101", "**"), "svc 404");
  EXPECT_EQ(Plan("101", "**103"), "svc 404");
}

TEST_F(DialPlanTest, InviteIsCheckedBeforeTheDialPlan) {
  struct Case {
    std::string name, password, dialled;
    std::optional<std::string> body;
    bool sign;
    int status;
    std::string logLine;
  };
  Dialler offer("101", "", Engine());  // only for its offers
  const Case cases[] = {
      {"unsigned", "s3cret", "102", std::nullopt, false, 407, ""},
      {"wrong password", "nope", "102", std::nullopt, true, 403, "⚠ Неверный пароль SIP: «101» с 127.0.0.1:"},
      {"nothing dialable", "s3cret", "abc", std::nullopt, true, 404, ""},
      {"no offer", "s3cret", "102", std::string(), true, 488, ""},
      {"not SDP", "s3cret", "102", std::string("hello"), true, 488, ""},
      {"no G.711", "s3cret", "102", offer.Offer({18}), true, 488,
       "⚠ Телефон 101 не предлагает G.711 (PCMU/PCMA) — включите этот кодек в телефоне"},
      // Cleaned to "102", which is not registered: taken on, then busy.
      {"written with signs", "s3cret", "1-0-2", std::nullopt, true, 100, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log.Clear();
    Dialler& d = Caller("101", tc.password);
    auto first = d.Dial(tc.dialled, tc.body, tc.sign);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Status, tc.status);
    if (tc.status == 407) {
      const std::string challenge(first->Get("Proxy-Authenticate"));
      EXPECT_NE(challenge.find("realm=\"Orbalt\""), std::string::npos) << challenge;
      EXPECT_NE(challenge.find("nonce="), std::string::npos) << challenge;
    }
    if (tc.status == 100) {
      EXPECT_EQ(d.Final(), 486);
    }
    if (tc.logLine.empty()) {
      EXPECT_TRUE(log.Lines().empty()) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
    } else {
      EXPECT_EQ(log.Count(tc.logLine), 1) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
    }
  }
  EXPECT_EQ(guard->Failures(), (std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", "SIP 101"}}));
  EXPECT_FALSE(guard->Successes().empty());
}

TEST_F(DialPlanTest, FirstG711OfTheOfferIsChosen) {
  Dialler& callee = Caller("102");
  ASSERT_EQ(Authenticated(Register(callee.Addr(), "102"), "102", "pass102").Status, 200);
  Dialler& d = Caller("101");
  Dialler offer("101", "", Engine());
  auto first = d.Dial("102", offer.Offer({18, 8, 0}));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Status, 100);
  auto leg = pbx->legByCallID(d.CallID());
  ASSERT_TRUE(leg);
  EXPECT_EQ(leg->pt(), 8);
  ASSERT_TRUE(callee.Incoming());
  callee.Reply(200);
  ASSERT_EQ(d.Final(), 200);
  auto answer = d.Statuses();
  EXPECT_EQ(answer, (std::vector<int>{100, 180, 200}));
}

// A phone outside the private networks signs in and is refused unless its extension allows it.
TEST_F(DialPlanTest, InternetPhoneNeedsItsExtensionsPermission) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed" : "not allowed");
    auto cfg = PlanConfig();
    cfg.extensions[0].allow_wan = allowed;
    pbx->Reload(cfg);
    const base::Addr src = At("203.0.113.7", 5070);
    auto invite = Request("INVITE", src);
    invite.URI = "sip:102@127.0.0.1";
    invite.Add("Content-Type", "application/sdp");
    invite.Body = sip::BuildSDP("203.0.113.7", 4000, {0}, 101, 1);
    pbx->handle(invite);
    auto challenged = Sent(invite.CallID(), 407);
    ASSERT_TRUE(challenged);
    auto again = Request("INVITE", src, std::string(invite.CallID()), "ft1", "", 2);
    again.URI = invite.URI;
    again.Add("Proxy-Authorization",
              sip::Answer(challenged->Get("Proxy-Authenticate"), "INVITE", again.URI, "101", "s3cret"));
    again.Add("Content-Type", "application/sdp");
    again.Body = invite.Body;
    pbx->handle(again);
    const std::vector<int> want = allowed ? std::vector<int>{407, 100, 180, 486} : std::vector<int>{407, 403};
    EXPECT_TRUE(WaitFor([&] { return SentStatuses(invite.CallID()) == want; }))
        << fmt::format("{}", fmt::join(SentStatuses(invite.CallID()), " "));
    {
      std::lock_guard g(sentMu);
      sent.clear();
    }
  }
  EXPECT_TRUE(log.Lines().empty()) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
}

// A phone allowed to call out dials an outside number: it leaves over a line, whose progress the
// phone hears.
TEST_F(DialPlanTest, AnOutsideNumberLeavesOverALine) {
  auto cfg = PlanConfig();
  cfg.modems.push_back(OutModem("L1", "МТС-1"));
  pbx->Reload(cfg);
  auto line = std::make_shared<FakeLine>("L1", "МТС-1");
  pbx->SetLines({line});
  Dialler& d = Caller("102");
  auto first = d.Dial("0991234567");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, 100);
  // The phone hears 100 before the line is chosen and dialled.
  ASSERT_TRUE(WaitFor([&] { return line->Dialed() == std::vector<std::string>{"0991234567"}; }));
  EXPECT_EQ(log.Count("☏ 102 → 0991234567 через МТС-1"), 1);
  pbx->HandleLineEvent({line, LineRinging, "", 0, ""});
  auto ringing = d.Response("INVITE");
  ASSERT_TRUE(ringing);
  EXPECT_EQ(ringing->Status, 180);
  d.Cancel();
  EXPECT_EQ(d.Final(), 487);
  EXPECT_TRUE(WaitFor([&] { return line->Hangups() == 1; }));
}

// Each code: answered, its beeps heard, hung up by the exchange once they drained, and the
// extension's state changed.
TEST_F(DialPlanTest, ServiceCodesBeepAndChangeTheState) {
  struct Case {
    std::string code;
    int beeps;
    bool dnd, paused;
  };
  const Case cases[] = {
      {"*78", 2, true, false},
      {"*45", 2, true, true},
      {"*79", 1, false, true},
      {"*45", 1, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.code);
    Dialler& d = Caller("101");
    auto first = d.Dial(tc.code);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Status, 100);
    ASSERT_EQ(d.Final(), 200);
    ASSERT_TRUE(Running([&] { return d.Next("BYE", 0ms).has_value(); }));
    // The hang-up stops the leg's sender: every beep heard went out before it.
    EXPECT_TRUE(WaitFor([&] { return Beeps(d.Heard()) == tc.beeps; })) << Beeps(d.Heard());
    const auto row = pbx->Extensions()[0];
    EXPECT_EQ(row.dnd, tc.dnd);
    EXPECT_EQ(row.paused, tc.paused);
  }
  // Do-not-disturb keeps the extension from being rung.
  pbx->SetDND("101", true);
  Phone phone("101", Engine());
  ASSERT_EQ(Authenticated(Register(phone.Addr(), "101"), "101", "s3cret").Status, 200);
  Dialler& d = Caller("102");
  ASSERT_TRUE(d.Dial("101"));
  EXPECT_EQ(d.Final(), 486);
  EXPECT_FALSE(phone.Next("INVITE", 0ms));
}

TEST_F(DialPlanTest, EchoReturnsTheVoiceForAMinuteOrUntilTheCallerHangsUp) {
  Dialler& d = Caller("101");
  ASSERT_TRUE(d.Dial("104"));
  ASSERT_EQ(d.Final(), 200);
  const auto answered = clock.Now();
  // The caller keeps speaking: the echo starts once the exchange has settled the call.
  const auto tone = media::DTMFTone('5', 40ms);
  EXPECT_TRUE(Running([&] {
    d.Speak(tone);
    return Keys(d.Heard()).find('5') != std::string::npos;
  }));
  ASSERT_TRUE(WaitFor([&] {
    clock.Advance(200ms);
    return d.Next("BYE", 0ms).has_value();
  }));
  EXPECT_GE(clock.Now() - answered, 60s);

  // Hung up by the caller: the exchange sends nothing more.
  Dialler& again = Caller("101");
  ASSERT_TRUE(again.Dial("104"));
  ASSERT_EQ(again.Final(), 200);
  clock.Advance(1s);
  again.Bye();
  ASSERT_TRUE(again.Response("BYE"));
  for (int i = 0; i < 100; ++i) {
    clock.Advance(100ms);
    media->Tick();
  }
  EXPECT_FALSE(again.Next("BYE", 100ms));
}

// The exchange's own answer: a CANCEL before it is answered 487, a REFER is refused.
TEST_F(DialPlanTest, ServiceCallAnswersCancelAndRefer) {
  auto owner = std::shared_ptr<legOwner>();
  std::shared_ptr<Leg> leg;
  const PBX::acceptFn accept = [&](std::weak_ptr<legOwner> o) -> std::shared_ptr<Leg> {
    owner = o.lock();
    leg = *pbx->newUASLegWith(Request("INVITE", peer.Addr(), "svc-1"), "101", sip::SDP{}, 0, o);
    // A CANCEL that comes before the answer.
    owner->legCancel(leg);
    return leg;
  };
  auto done = std::async(std::launch::async, [&] {
    pbx->serviceCall(accept, [](const std::shared_ptr<Leg>&) {});
  });
  while (done.wait_for(1ms) != std::future_status::ready) clock.Advance(100ms);
  auto answer = peer.Recv(1s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Status, 487);

  auto refer = Request("REFER", peer.Addr(), "svc-1", "ft1", leg->localTag(), 2);
  owner->legRefer(leg, refer);
  auto refused = peer.Recv(1s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 403);
  EXPECT_EQ(refused->ToTag(), leg->localTag());
}

// SIPp phones in real time: every service code changes the extension's state and is answered
// and hung up by the exchange; refused numbers get their status and log line.
class DialPlanSipp : public EngineFixture {
 protected:
  void SetUp() override {
    NeedSipp();
    engineClock = &base::SystemClock();
    extraHooks.SIPLog = [this](std::string_view dir, const base::Addr&, std::string_view text) {
      if (dir != ">>") return;
      if (auto m = sip::Parse(text); m && !m->Request && m->CSeq().second == "INVITE" && m->Status >= 300 &&
                                     m->Status != 407) {
        std::lock_guard g(mu);
        refusals.push_back(m->Status);
      }
    };
    Start(PlanConfig());
  }
  std::vector<int> Refusals() {
    std::lock_guard g(mu);
    return refusals;
  }

  // One call of `user` to `dialled` with the scenario; SIPp's exit code.
  int Call(const char* scenario, const std::string& user, const std::string& dialled) {
    testutil::TempDir run;
    const auto csv = run.Write("fields.csv", "SEQUENTIAL\n" + user + ";" + dialled + "\n");
    Sipp s(run, {fmt::format("127.0.0.1:{}", pbx->SIPPort()), "-sf", Sipp::Scenario(scenario), "-inf", csv.string(),
                 "-m", "1", "-au", user, "-ap", PhonePasswords().at(user), "-key", "rtp",
                 std::to_string(testutil::FreeUDPPort())});
    const int rc = s.Wait();
    EXPECT_EQ(rc, 0) << scenario << " " << user << " " << dialled << "\n" << s.Report();
    return rc;
  }

  std::mutex mu;
  std::vector<int> refusals;
};

TEST_F(DialPlanSipp, PhonesDialServiceCodesAndRefusedNumbers) {
  struct Case {
    std::string user, dialled;
    const char* scenario;
    int refusal;  // 0: answered by the exchange
    std::string logLine;
    bool dnd, paused;  // of 101 afterwards
  };
  const Case cases[] = {
      {"101", "*78", "service_code.xml", 0, "101: включил «Не беспокоить»", true, false},
      {"101", "*45", "service_code.xml", 0, "101: перерыв (не получает звонки очередей)", true, true},
      {"101", "*45", "service_code.xml", 0, "101: снова в очередях", true, false},
      {"101", "*79", "service_code.xml", 0, "101: выключил «Не беспокоить»", false, false},
      {"101", "104", "echo_call.xml", 0, "", false, false},
      {"101", "*8", "dial_refused.xml", 404, "", false, false},
      {"101", "**102", "dial_refused.xml", 404, "", false, false},
      {"101", "101", "dial_refused.xml", 486, "", false, false},
      {"101", "5551234", "dial_refused.xml", 403, "⛔ 101 → 5551234: номеру 101 запрещены звонки на внешние номера",
       false, false},
      {"102", "5551234", "dial_refused.xml", 403, "⛔ 102 → 5551234: номер в чёрном списке", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user + " dials " + tc.dialled);
    log.Clear();
    {
      std::lock_guard g(mu);
      refusals.clear();
    }
    ASSERT_EQ(Call(tc.scenario, tc.user, tc.dialled), 0);
    if (tc.refusal != 0) {
      EXPECT_EQ(Refusals(), std::vector<int>{tc.refusal});
    } else {
      EXPECT_TRUE(Refusals().empty());
    }
    if (!tc.logLine.empty()) {
      EXPECT_EQ(log.Count(tc.logLine), 1) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
    }
    const auto row = pbx->Extensions()[0];
    EXPECT_EQ(row.dnd, tc.dnd);
    EXPECT_EQ(row.paused, tc.paused);
  }
}

}  // namespace
}  // namespace orbalt::pbx::testing

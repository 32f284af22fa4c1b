// SIP trunks against SIPp as the provider: its registrar challenges and checks our digest
// answers, grants a time and takes the refresh and the unregistration; it refuses with 503 and
// 403; it answers the OPTIONS probe, or does not. The engine's clock is injected, so refreshes,
// retries and probes come when the test moves it.
#include "pbx/testing/trunk_test_support.h"

namespace orbalt::pbx::testing {
namespace {

// The cases share the engine fixture, and SIPp stands in for the provider as a separate process,
// so each case ends by checking that process's exit status or the engine's own view of it.
class TrunkSippTest : public TrunkFixture {
 protected:
  void SetUp() override {
    NeedSipp();
    TrunkFixture::SetUp();
  }

  // SIPp playing the provider for one call of the scenario.
  struct Provider {
    // The order of these members matters. The directory is built before SIPp and outlives it, and
    // port must be initialised before sipp, because Listening fills it in and a later default of 0
    // would overwrite the number.
    testutil::TempDir run;
    std::uint16_t port = 0;
    std::unique_ptr<Sipp> sipp;
    explicit Provider(const char* scenario)
        : sipp(Sipp::Listening(run, {"-sf", Sipp::Scenario(scenario), "-m", "1"}, port)) {}
    // On the port of an earlier provider, which the trunk knows.
    Provider(const char* scenario, std::uint16_t at)
        : port(at),
          sipp(std::make_unique<Sipp>(run, std::vector<std::string>{"-sf", Sipp::Scenario(scenario), "-p",
                                                                    std::to_string(at), "-m", "1"})) {
      // A request sent before SIPp holds the port would find nobody there, so construction ends
      // only once it does.
      EXPECT_TRUE(WaitFor([&] { return sipp->Holds(port); })) << sipp->Report();
    }
    base::Addr Addr() const { return At("127.0.0.1", port); }
  };

  // Counts the REGISTERs the engine sent, the challenged ones as well as those that carry the
  // digest answer.
  int Registers() { return static_cast<int>(Sent("REGISTER").size()); }
};

// Each exchange with this registrar takes two REGISTERs, one that is challenged and one that
// answers, so the count goes 2, 4, 6 for registering, refreshing and unregistering.
TEST_F(TrunkSippTest, RegistersRefreshesAndUnregistersWhenRemoved) {
  Provider provider("trunk_registrar.xml");
  auto cfg = WithTrunks({TrunkLine(kTrunkA, "Провайдер", testing::Provider(provider.Addr()))});
  Start(cfg);
  // Until this is set the TrunkChanged hook only counts; from here on it also reads the trunks
  // back.
  engine = pbx.get();
  ASSERT_TRUE(WaitFor([&] { return State() == "ok"; })) << provider.sipp->Report() << AllTrace();
  Idle();
  EXPECT_EQ(Registers(), 2);
  EXPECT_EQ(pbx->Trunks()[0].reg_until, pbx->now() + 120s) << "the Contact's 120 s win over Expires";
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"☁ Провайдер: зарегистрирован на " + provider.Addr().String()});

  // The grant is 120 s and the refresh is due at 96 s, four fifths of it: at 95 s the task wakes
  // but sends nothing.
  Step(95s);
  EXPECT_EQ(Registers(), 2);
  clock.Advance(1s);
  // The fourth REGISTER is traced before its answer has been dealt with, so the wait also asks for
  // the task to be at rest.
  ASSERT_TRUE(WaitFor([&] { return Registers() == 4 && T()->idleRound() != 0; })) << AllTrace();
  EXPECT_EQ(State(), "ok");

  // With its line gone the trunk is removed, and Reload returns only after the closing trunk has
  // unregistered, so the count can be checked without waiting.
  cfg.modems.clear();
  pbx->Reload(cfg);
  EXPECT_EQ(Registers(), 6);
  EXPECT_TRUE(pbx->Trunks().empty());
  EXPECT_EQ(provider.sipp->Wait(), 0) << provider.sipp->Report();
  // The refresh must not log a second success.
  EXPECT_EQ(log.Count("зарегистрирован на"), 1);
  EXPECT_EQ(AllTrace().find(kSecret), std::string::npos);
}

TEST_F(TrunkSippTest, UnregistersOnClose) {
  Provider provider("trunk_registrar.xml");
  StartWith({TrunkLine(kTrunkA, "Провайдер", testing::Provider(provider.Addr()))});
  ASSERT_TRUE(WaitFor([&] { return State() == "ok"; })) << provider.sipp->Report();
  Idle();
  clock.Advance(96s);
  ASSERT_TRUE(WaitFor([&] { return Registers() == 4 && T()->idleRound() != 0; })) << AllTrace();
  // Close runs without the moving clock that Stop uses, since this provider answers the
  // unregistration.
  pbx->Close();
  EXPECT_EQ(Registers(), 6);
  EXPECT_EQ(provider.sipp->Wait(), 0) << provider.sipp->Report();
}

TEST_F(TrunkSippTest, BusyAndRefusingProvider) {
  Provider provider("trunk_refusing.xml");
  auto settings = testing::Provider(provider.Addr());
  // The two delays differ so that the waits below tell which one was applied: 60 s after the 503,
  // 10 s after the 403.
  settings.retry_interval = 60;
  settings.forbidden_retry = 10;
  // The first attempt counts too, so the third REGISTER in all leaves the trunk stopped.
  settings.max_retries = 3;
  StartWith({TrunkLine(kTrunkA, "Провайдер", settings)});
  ASSERT_TRUE(WaitFor([&] { return State() == "failed"; })) << provider.sipp->Report();
  Idle();
  EXPECT_EQ(Error(), "503 Service Unavailable");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"☁ Провайдер: ⚠ регистрация не прошла: 503 Service Unavailable"});

  Step(59s);
  EXPECT_EQ(Registers(), 1);
  clock.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return Registers() == 2 && T()->idleRound() != 0; }));
  EXPECT_EQ(State(), "failed");
  EXPECT_EQ(Error(), "провайдер отклонил логин или пароль (403 Forbidden)");
  EXPECT_EQ(log.Lines().size(), 1u) << "repeated failures are silent";

  Step(9s);
  EXPECT_EQ(Registers(), 2);
  clock.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return Registers() == 3 && T()->idleRound() != 0; }));
  EXPECT_EQ(State(), "stopped");
  EXPECT_EQ(pbx->Trunks()[0].text, "не зарегистрирован — попытки остановлены");
  EXPECT_EQ(log.Lines().back(), "☁ Провайдер: ⚠ регистрация не прошла: 503 Service Unavailable");
  // Only the first failure and the final stop are logged; the 403 between them shows in Error()
  // alone.
  EXPECT_EQ(log.Lines().size(), 2u);
  // An hour is far beyond both delays, so a stopped trunk that still retried would show here.
  Step(3600s);
  EXPECT_EQ(Registers(), 3);
  EXPECT_EQ(provider.sipp->Wait(), 0) << provider.sipp->Report();
}

TEST_F(TrunkSippTest, ProbeAnsweredWithAnyStatusOrNotAtAll) {
  auto answering = std::make_unique<Provider>("options_ok.xml");
  // The address is kept because the later provider must listen where the trunk already sends its
  // probes.
  const base::Addr at = answering->Addr();
  auto settings = testing::Provider(at);
  settings.registration = "none";
  settings.qualify_frequency = 30;
  StartWith({TrunkLine(kTrunkA, "Провайдер", settings)});
  const auto reachable = [&] { return pbx->Trunks()[0].reachable; };
  ASSERT_TRUE(WaitFor([&] { return reachable() == 1; })) << answering->sipp->Report();
  // The first SIPp has to exit and free the port before the second can take it: the new Provider
  // is built before the assignment destroys the old one.
  EXPECT_EQ(answering->sipp->Wait(), 0) << answering->sipp->Report();

  answering = std::make_unique<Provider>("options_404.xml", at.port);
  Step(30s);
  EXPECT_EQ(answering->sipp->Wait(), 0) << answering->sipp->Report();
  // A 404 is still an answer, and that is all a probe asks for.
  EXPECT_EQ(reachable(), 1);
  answering.reset();

  // Nobody answers now: the probe ends in the transaction's own time-out.
  Step(30s);
  // The time-out runs on the injected clock, so the predicate itself moves time on, 4 s at each
  // poll, and lets the transport settle before looking.
  ASSERT_TRUE(WaitFor([&] {
    clock.Advance(4s);
    pbx->transport().Settle();
    return reachable() == 0;
  }));
  EXPECT_TRUE(WaitFor([&] { return log.Count("☁ Провайдер: ⚠ провайдер не отвечает на проверку связи (OPTIONS)") == 1; }));
  const auto row = pbx->Trunks()[0];
  EXPECT_EQ(row.state, "unreachable");
  EXPECT_EQ(row.text, "провайдер не отвечает");
  // A channel's Usable() asks the trunk, so an unreachable provider takes all its channels out of
  // use.
  EXPECT_FALSE(T()->usable());
}

}  // namespace
}  // namespace orbalt::pbx::testing

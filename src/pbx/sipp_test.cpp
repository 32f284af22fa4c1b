// The registrar and the keep-alive probe against real phones: SIPp registers with digest,
// fails, removes its bindings and answers (or not) the engine's OPTIONS. The engine's clock is
// injected, so expiry and probes come when the test moves it.
#include "pbx/testing/test_support.h"

namespace orbalt::pbx::testing {
namespace {

class SippTest : public EngineFixture {
 protected:
  void SetUp() override {
    NeedSipp();
    Start();
  }

  static std::string Scenario(const char* name) { return Sipp::Scenario(name); }
  std::string Server() const { return fmt::format("127.0.0.1:{}", pbx->SIPPort()); }

  // Runs a client scenario from `port` with the credentials `user` and `password` and one line
  // of injected fields, the first of which is the user again; returns SIPp's code.
  int Run(const char* scenario, std::uint16_t port, const std::string& user, const std::string& password,
          const std::string& more = "") {
    testutil::TempDir run;
    const auto csv = run.Write("fields.csv", "SEQUENTIAL\n" + user + (more.empty() ? "" : ";" + more) + "\n");
    Sipp s(run, {Server(), "-sf", Scenario(scenario), "-inf", csv.string(), "-p", std::to_string(port), "-m", "1",
                 "-au", user, "-ap", password});
    const int rc = s.Wait();
    EXPECT_EQ(rc, 0) << scenario << " " << user << " " << more << "\n" << s.Report();
    return rc;
  }

  std::vector<int> Ports(std::string_view ext) {
    std::vector<int> out;
    for (const auto& r : pbx->allRegistrations(ext)) out.push_back(r.Addr.port);
    return out;
  }
};

TEST_F(SippTest, PhoneRegistersWithDigest) {
  const auto port = testutil::FreeUDPPort();
  ASSERT_EQ(Run("register.xml", port, "101", "s3cret", "60;SIPp phone"), 0);
  const auto regs = pbx->allRegistrations("101");
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].Addr, At("127.0.0.1", port));
  EXPECT_EQ(regs[0].Contact, fmt::format("sip:101@127.0.0.1:{}", port));
  EXPECT_EQ(regs[0].UserAgent, "SIPp phone");
  EXPECT_EQ(regs[0].Expires, WallStart() + 60s);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{fmt::format("✔ Телефон 101 в сети: 127.0.0.1:{} (SIPp phone)", port)});
  EXPECT_EQ(guard->Successes(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(pbx->Extensions()[0].online);
}

TEST_F(SippTest, WrongPasswordIsRefusedAndCounted) {
  const auto port = testutil::FreeUDPPort();
  ASSERT_EQ(Run("register_refused.xml", port, "101", "not-the-password"), 0);
  ASSERT_EQ(Run("register_refused.xml", port, "777", "whatever"), 0);
  EXPECT_EQ(guard->Failures(),
            (std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", "SIP 101"}, {"127.0.0.1", "SIP 777"}}));
  EXPECT_EQ(log.Count(fmt::format("⚠ Неверный пароль SIP: «101» с 127.0.0.1:{}", port)), 1);
  EXPECT_TRUE(pbx->allRegistrations("101").empty());
  EXPECT_TRUE(guard->Successes().empty());
}

TEST_F(SippTest, FifthDeviceReplacesTheOldest) {
  std::vector<int> ports;
  for (int i = 1; i <= 5; ++i) {
    ports.push_back(testutil::FreeUDPPort());
    ASSERT_EQ(Run("register.xml", ports.back(), "102", "pass102", fmt::format("300;Phone {}", i)), 0);
  }
  EXPECT_EQ(Ports("102"), (std::vector<int>{ports[4], ports[3], ports[2], ports[1]}));
  EXPECT_EQ(pbx->Extensions()[1].devices, 4);
}

TEST_F(SippTest, BindingsExpireOrAreRemoved) {
  const auto a = testutil::FreeUDPPort(), b = testutil::FreeUDPPort(), c = testutil::FreeUDPPort();
  ASSERT_EQ(Run("register.xml", a, "101", "s3cret", "60;Phone A"), 0);
  ASSERT_EQ(Run("register.xml", b, "101", "s3cret", "3600;Phone B"), 0);
  EXPECT_EQ(Ports("101"), (std::vector<int>{b, a}));
  clock.Advance(104s);  // past the expiry, within the grace time
  EXPECT_EQ(Ports("101"), (std::vector<int>{b, a}));
  clock.Advance(2s);
  EXPECT_EQ(Ports("101"), std::vector<int>{b});

  ASSERT_EQ(Run("unregister.xml", b, "101", "s3cret", fmt::format("<sip:101@127.0.0.1:{}>", b)), 0);
  EXPECT_TRUE(Ports("101").empty());
  EXPECT_EQ(log.Count("Телефон 101 отключился"), 1);

  ASSERT_EQ(Run("register.xml", a, "101", "s3cret", "300;Phone A"), 0);
  ASSERT_EQ(Run("register.xml", b, "101", "s3cret", "300;Orbalt Operator/1.0"), 0);
  ASSERT_EQ(Run("unregister.xml", c, "101", "s3cret", "*"), 0);
  EXPECT_TRUE(Ports("101").empty());
  EXPECT_EQ(log.Count("Программа оператора 101 закрыта"), 1);
}

TEST_F(SippTest, KeepAliveAnsweredAndUnanswered) {
  const auto port = testutil::FreeUDPPort();
  const auto addr = At("127.0.0.1", port);
  ASSERT_EQ(Run("register.xml", port, "101", "s3cret", "3600;SIPp phone"), 0);
  const auto fails = [&] {
    const auto regs = pbx->allRegistrations("101");
    return regs.empty() ? -1 : regs[0].Fails;
  };
  // The phone's side of the probes: SIPp on the port it registered from.
  struct Answering {
    testutil::TempDir run;
    Sipp sipp;
    Answering(const std::string& scenario, int calls, std::uint16_t port)
        : sipp(run, {"-sf", scenario, "-p", std::to_string(port), "-m", std::to_string(calls)}) {
      EXPECT_TRUE(WaitFor([&] { return sipp.Holds(port); })) << sipp.Report();
    }
  };
  const auto answering = [&](const char* scenario, int calls) {
    return std::make_unique<Answering>(Scenario(scenario), calls, port);
  };

  {
    auto a = answering("options_ok.xml", 1);
    clock.Advance(PBX::kKeepAliveEvery);
    EXPECT_EQ(a->sipp.Wait(), 0) << a->sipp.Report();
    ASSERT_TRUE(WaitFor([&] { return !pbx->allRegistrations("101")[0].LastSeen.IsZero(); }));
  }
  {
    auto a = answering("options_408.xml", 2);
    clock.Advance(PBX::kKeepAliveEvery);
    ASSERT_TRUE(WaitFor([&] { return fails() == 1; }));
    EXPECT_TRUE(pbx->registration("101"));
    clock.Advance(PBX::kKeepAliveEvery);
    ASSERT_TRUE(WaitFor([&] { return log.Count("не отвечает") == 1; }));
    EXPECT_EQ(a->sipp.Wait(), 0) << a->sipp.Report();
  }
  EXPECT_EQ(log.Lines().back(), fmt::format("⚠ Телефон 101 не отвечает ({}): звонки на него не идут, пока он не "
                                            "появится снова",
                                            addr.String()));
  EXPECT_FALSE(pbx->registration("101"));
  EXPECT_EQ(pbx->Extensions()[0].state, "offline");

  // Nobody answers now: the probes end in the transport's own time-out. The test holds the
  // phone's port meanwhile, which nobody would hold otherwise, so that the system cannot hand it
  // to another program before SIPp needs it again.
  {
    const base::Fd held(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in sa = addr.Sockaddr();
    ASSERT_EQ(bind(held.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0) << "the phone's port is taken";
    ASSERT_TRUE(WaitFor([&] {
      clock.Advance(4s);
      pbx->transport().Settle();
      return fails() >= 3;
    }));
  }
  {
    auto a = answering("options_ok.xml", 1);
    // SIPp answers its one probe in real time: the clock moves one probe period and then stands
    // while the answer comes, as moving it on could time the probe out before its answer.
    bool back = false;
    for (int i = 0; i < 5 && !back; ++i) {
      clock.Advance(PBX::kKeepAliveEvery);
      pbx->transport().Settle();
      back = WaitFor([&] { return log.Count("снова отвечает") == 1; }, 10s);
    }
    ASSERT_TRUE(back);
    EXPECT_EQ(a->sipp.Wait(), 0) << a->sipp.Report();
  }
  EXPECT_EQ(log.Lines().back(), fmt::format("✔ Телефон 101 снова отвечает ({})", addr.String()));
  EXPECT_TRUE(pbx->registration("101"));
  EXPECT_EQ(log.Count("не отвечает"), 1);
}

}  // namespace
}  // namespace orbalt::pbx::testing

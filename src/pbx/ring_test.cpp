// Ringing against phones on loopback: SIPp phones that answer or are cancelled, and bare
// sockets registered as devices where a test must decide when each phone rings, answers or
// refuses. The engine's clock is the test's: time-outs and the pause between passes come when
// the test moves it.
#include <algorithm>
#include <deque>
#include <functional>
#include <future>

#include "pbx/call.h"
#include "pbx/ring.h"
#include "pbx/testing/fake_line.h"
#include "pbx/testing/phone_test_support.h"
#include "pbx/testing/test_support.h"
#include "store/cdr.h"

namespace orbalt::pbx::testing {
namespace {

constexpr const char* kRingCaller = "+79991234567";
constexpr const char* kName = "Иван";
constexpr const char* kLine = "МТС-1";

// A ring owner that notes every leg it is told about, in order.
class RingOwner : public ringOwner {
 public:
  void legBye(const std::shared_ptr<Leg>&) override {}
  void legCancel(const std::shared_ptr<Leg>&) override {}
  void legHold(const std::shared_ptr<Leg>&, bool) override {}
  void legRefer(const std::shared_ptr<Leg>&, const sip::Msg&) override {}
  void trackRinging(const std::shared_ptr<Leg>& leg, bool on) override {
    std::lock_guard g(mu_);
    tracked_.emplace_back(leg, on);
  }

  // How many legs started ringing.
  std::size_t Started() {
    std::lock_guard g(mu_);
    return static_cast<std::size_t>(std::ranges::count_if(tracked_, [](const auto& t) { return t.second; }));
  }
  // Every leg that started ringing, in order.
  std::vector<std::shared_ptr<Leg>> Legs() {
    std::lock_guard g(mu_);
    std::vector<std::shared_ptr<Leg>> out;
    for (const auto& [leg, on] : tracked_) {
      if (on) out.push_back(leg);
    }
    return out;
  }
  // Whether every leg was tracked on and then off again, once each.
  bool EveryLegOnThenOff() {
    std::lock_guard g(mu_);
    std::map<Leg*, std::vector<bool>> byLeg;
    for (const auto& [leg, on] : tracked_) byLeg[leg.get()].push_back(on);
    return std::ranges::all_of(byLeg, [](const auto& e) { return e.second == std::vector<bool>{true, false}; });
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::shared_ptr<Leg>, bool>> tracked_;
};

// An owner like the operator's own call: the operator application is not rung, and every
// INVITE asks the phone to answer at once.
class PickyOwner : public RingOwner, public deviceFilter, public inviteExtras {
 public:
  bool wantDevice(const Registration& reg) override { return !IsOperatorApp(reg.UserAgent); }
  std::vector<sip::Header> inviteHeaders() override { return {{"Call-Info", "<sip:127.0.0.1>;answer-after=0"}}; }
};

class RingTest : public EngineFixture {
 protected:
  void SetUp() override {
    extraHooks.Popup = [this](std::string_view ext, std::string_view number, std::string_view name,
                             std::string_view line) {
      std::lock_guard g(popMu_);
      popups_.push_back(fmt::format("{} {} {} {}", ext, number, name, line));
    };
    Start();
  }

  base::Addr Engine() const { return At("127.0.0.1", pbx->SIPPort()); }

  // Registers a device of `ext` at `addr` with the engine.
  void RegisterAt(const base::Addr& addr, const std::string& ext, std::string_view ua = "Yealink SIP-T21P") {
    EXPECT_EQ(Authenticated(Register(addr, ext, "", "", ua), ext, kPasswords.at(ext)).Status, 200);
  }
  // A new phone registered as a device of `ext`.
  Phone& Device(const std::string& ext, std::string_view ua = "Yealink SIP-T21P") {
    phones_.push_back(std::make_unique<Phone>(ext, Engine()));
    RegisterAt(phones_.back()->Addr(), ext, ua);
    return *phones_.back();
  }
  // The phone a leg rings.
  Phone* PhoneOf(const std::shared_ptr<Leg>& leg) {
    for (auto& p : phones_) {
      if (leg && p->Addr() == leg->addr()) return p.get();
    }
    return nullptr;
  }

  std::future<std::shared_ptr<Leg>> Ring(std::vector<std::string> exts, std::chrono::nanoseconds timeout,
                                         base::Signal* gone = nullptr, base::Signal* picked = nullptr) {
    return std::async(std::launch::async, [=, this] {
      return pbx->ringSet(owner, exts, kRingCaller, timeout, kName, gone, picked, kLine);
    });
  }
  std::future<std::shared_ptr<Leg>> RingMembers(std::vector<std::string> members, std::string strategy,
                                                std::chrono::nanoseconds ringTime, ringRequest req) {
    return std::async(std::launch::async, [=, this] { return pbx->ringMembers(owner, members, strategy, ringTime, req); });
  }
  static ringRequest Group(std::chrono::nanoseconds total, std::string key = "sales") {
    return ringRequest{total, kRingCaller, kName, nullptr, nullptr, kLine, std::move(key)};
  }
  // What a ringing gave. One that does not end is ended by closing the engine, so that a
  // failing test fails instead of hanging.
  std::shared_ptr<Leg> Done(std::future<std::shared_ptr<Leg>>& f) {
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the ringing did not end";
      pbx->Close();
    }
    return f.get();
  }

  std::vector<std::string> Popups() {
    std::lock_guard g(popMu_);
    return popups_;
  }
  static std::string Popup(std::string_view ext) { return fmt::format("{} {} {} {}", ext, kRingCaller, kName, kLine); }

  std::shared_ptr<RingOwner> owner = std::make_shared<RingOwner>();

 private:
  std::vector<std::unique_ptr<Phone>> phones_;
  std::mutex popMu_;
  std::vector<std::string> popups_;
};

// ---------------------------------------------------------------------------------------------
// ringSet.

TEST_F(RingTest, TwoDevicesAnsweringAtOnceGiveOneLegAndTheOtherIsHungUp) {
  Phone& a = Device("101");
  Phone& b = Device("101");
  Phone& c = Device("102");
  auto f = Ring({"101", "102"}, 60s);
  ASSERT_TRUE(a.Rings());
  ASSERT_TRUE(b.Rings());
  ASSERT_TRUE(c.Rings());
  a.Reply(200);
  b.Reply(200);
  auto leg = Done(f);
  ASSERT_TRUE(leg);
  EXPECT_TRUE(leg->isConfirmed());
  EXPECT_FALSE(leg->isEnded());
  Phone* winner = PhoneOf(leg);
  ASSERT_TRUE(winner == &a || winner == &b);
  Phone& loser = winner == &a ? b : a;

  EXPECT_TRUE(loser.Next("ACK"));
  EXPECT_TRUE(loser.HungUp());
  EXPECT_TRUE(winner->Next("ACK"));
  EXPECT_TRUE(c.Cancelled());
  // The other answer was hung up while the ringing ended, or by its own report: either way
  // nothing of it reaches the winner.
  EXPECT_FALSE(winner->Next("BYE", 0ms));
  EXPECT_EQ(owner->Started(), 3u);
  EXPECT_TRUE(owner->EveryLegOnThenOff());
  EXPECT_EQ(Popups(), (std::vector<std::string>{Popup("101"), Popup("102")}));
}

// A refusal is only that device's answer: the others go on ringing, and the ringing ends at
// once, with the clock standing still, when nobody is left.
TEST_F(RingTest, RefusalsEndTheRingingOnlyWhenEveryDeviceRefused) {
  for (const int second : {200, 603}) {
    SCOPED_TRACE(second);
    pbx->Close();
    Start();
    owner = std::make_shared<RingOwner>();
    Phone& a = Device("101");
    Phone& b = Device("102");
    auto f = Ring({"101", "102"}, 60s);
    ASSERT_TRUE(a.Rings());
    ASSERT_TRUE(b.Rings());
    a.Reply(486);
    ASSERT_TRUE(a.Next("ACK"));  // the refusal went through
    // The leg has taken the refusal in: the ACK leaves the transport before the leg hears of
    // it, and a leg still waiting for its answer is cancelled like any other.
    ASSERT_TRUE(WaitFor([&] {
      return std::ranges::any_of(owner->Legs(), [&](const auto& l) { return PhoneOf(l) == &a && l->isEnded(); });
    }));
    b.Reply(second);
    auto leg = Done(f);
    if (second == 200) {
      ASSERT_TRUE(leg);
      EXPECT_EQ(PhoneOf(leg), &b);
    } else {
      EXPECT_EQ(leg, nullptr);
    }
    EXPECT_TRUE(owner->EveryLegOnThenOff());
    EXPECT_FALSE(a.Next("CANCEL", 0ms));  // over already
  }
}

TEST_F(RingTest, TimeoutCancelsEveryLeg) {
  Phone& a = Device("101");
  Phone& b = Device("101");
  Phone& c = Device("102");
  auto f = Ring({"101", "102"}, 30s);
  for (Phone* p : {&a, &b, &c}) ASSERT_TRUE(p->Rings());
  clock.Advance(30s);
  EXPECT_EQ(Done(f), nullptr);
  for (Phone* p : {&a, &b, &c}) EXPECT_TRUE(p->Cancelled()) << p->Addr().String();
  EXPECT_EQ(owner->Started(), 3u);
  EXPECT_TRUE(owner->EveryLegOnThenOff());
  // Their legs are over: the extensions can be rung again.
  EXPECT_TRUE(pbx->available("101"));
  EXPECT_TRUE(pbx->available("102"));
}

TEST_F(RingTest, PopupOncePerExtensionOnItsFirstDevice) {
  Phone& a1 = Device("101");
  Phone& a2 = Device("101");
  Phone& a3 = Device("101");
  Phone& b = Device("102");
  auto f = Ring({"101", "102"}, 30s);
  for (Phone* p : {&a1, &a2, &a3, &b}) ASSERT_TRUE(p->Rings());
  EXPECT_EQ(Popups(), (std::vector<std::string>{Popup("101"), Popup("102")}));
  clock.Advance(30s);
  EXPECT_EQ(Done(f), nullptr);
  EXPECT_EQ(owner->Started(), 4u);
}

TEST_F(RingTest, CallerGoneOrPickedUpEndsTheRinging) {
  for (const bool gone : {true, false}) {
    SCOPED_TRACE(gone ? "gone" : "picked");
    pbx->Close();
    Start();
    Phone& a = Device("101");
    Phone& b = Device("102");
    base::Signal goneSig, pickedSig;
    owner = std::make_shared<RingOwner>();
    auto f = Ring({"101", "102"}, 60s, &goneSig, &pickedSig);
    ASSERT_TRUE(a.Rings());
    ASSERT_TRUE(b.Rings());
    (gone ? goneSig : pickedSig).Fire();
    EXPECT_EQ(Done(f), nullptr);
    EXPECT_TRUE(a.Cancelled());
    EXPECT_TRUE(b.Cancelled());
    EXPECT_TRUE(owner->EveryLegOnThenOff());
  }
}

TEST_F(RingTest, AnAnswerWhenTheCallerIsGoneIsHungUp) {
  Phone& a = Device("101");
  base::Signal gone;
  auto f = Ring({"101"}, 60s, &gone);
  ASSERT_TRUE(a.Rings());
  gone.Fire();
  a.Reply(200);
  EXPECT_EQ(Done(f), nullptr);
  EXPECT_TRUE(a.Next("ACK"));
  EXPECT_TRUE(a.HungUp());
}

TEST_F(RingTest, ASignalFiredBeforeTheRingingEndsItAtOnce) {
  Device("101");
  base::Signal picked;
  picked.Fire();
  auto f = Ring({"101"}, 60s, nullptr, &picked);
  EXPECT_EQ(Done(f), nullptr);
  EXPECT_TRUE(owner->EveryLegOnThenOff());
}

TEST_F(RingTest, OwnerChoosesDevicesAndAddsHeaders) {
  auto picky = std::make_shared<PickyOwner>();
  owner = picky;
  Phone& desk = Device("101");
  Phone& app = Device("101", "Orbalt Operator/2.1");  // newest: listed first
  auto f = Ring({"101"}, 30s);
  auto invite = desk.Next("INVITE");
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->Get("Call-Info"), "<sip:127.0.0.1>;answer-after=0");
  EXPECT_FALSE(app.Next("INVITE", 0ms));
  // The first device kept for the extension is the one that pops up.
  EXPECT_EQ(Popups(), std::vector<std::string>{Popup("101")});
  desk.Reply(200);
  auto leg = Done(f);
  ASSERT_TRUE(leg);
  EXPECT_EQ(PhoneOf(leg), &desk);
}

TEST_F(RingTest, DevicesWithoutALegAreLoggedAndSkipped) {
  // One RTP port only: the first leg takes it, and the others find none. It lies in the upper
  // half of the test program's own range, which the kernel never gives out and other
  // programs' pools reach last, and nobody holds it now.
  auto cfg = TestConfig();
  const int port = testutil::FreePortRun(static_cast<int>(cfg.network.rtp_min + 100),
                                         static_cast<int>(cfg.network.rtp_max), 1);
  ASSERT_NE(port, 0);
  cfg.network.rtp_min = port;
  cfg.network.rtp_max = port;
  pbx->Close();
  Start(cfg);

  Phone& a = Device("101");
  Phone& b = Device("102");
  auto f = Ring({"101", "102"}, 30s);
  ASSERT_TRUE(a.Rings());
  clock.Advance(30s);
  EXPECT_EQ(Done(f), nullptr);
  ASSERT_TRUE(a.Cancelled());
  EXPECT_FALSE(b.Next("INVITE", 0ms));
  EXPECT_EQ(Popups(), std::vector<std::string>{Popup("101")});
  const std::string refused = "⚠ не удалось позвонить на 102: нет свободных RTP-портов в диапазоне";
  EXPECT_EQ(log.Count(refused), 1);

  // The port is still held by the ended leg for its last seconds: nobody can be rung, and the
  // ringing ends at once.
  auto again = Ring({"101", "102"}, 30s);
  EXPECT_EQ(Done(again), nullptr);
  EXPECT_EQ(log.Count(refused), 2);
  EXPECT_EQ(log.Count("⚠ не удалось позвонить на 101: "), 1);
  EXPECT_EQ(owner->Started(), 1u);
}

TEST_F(RingTest, NoReachableDeviceEndsAtOnce) {
  auto f = Ring({"101", "999"}, 30s);
  EXPECT_EQ(Done(f), nullptr);
  EXPECT_TRUE(Popups().empty());
  EXPECT_EQ(owner->Started(), 0u);
}

TEST_F(RingTest, ClosingTheEngineEndsTheRinging) {
  Phone& a = Device("101");
  auto f = Ring({"101"}, 60s);
  ASSERT_TRUE(a.Rings());
  pbx->Close();
  EXPECT_EQ(Done(f), nullptr);
  EXPECT_TRUE(owner->EveryLegOnThenOff());
}

// ---------------------------------------------------------------------------------------------
// Orders and ringMembers.

TEST_F(RingTest, OrderOfMembers) {
  const std::vector<std::string> abc = {"101", "102", "103"};
  using Order = std::vector<std::string>;
  EXPECT_EQ(pbx->orderMembers("grp:a", abc, "roundrobin"), (Order{"101", "102", "103"}));
  EXPECT_EQ(pbx->orderMembers("grp:a", abc, "roundrobin"), (Order{"102", "103", "101"}));
  EXPECT_EQ(pbx->orderMembers("grp:b", abc, "roundrobin"), (Order{"101", "102", "103"}));  // its own rotation
  EXPECT_EQ(pbx->orderMembers("grp:a", abc, "roundrobin"), (Order{"103", "101", "102"}));
  EXPECT_EQ(pbx->orderMembers("grp:a", abc, "roundrobin"), (Order{"101", "102", "103"}));
  EXPECT_TRUE(pbx->orderMembers("grp:a", {}, "roundrobin").empty());
  for (const char* s : {"order", "all", "", "random"}) EXPECT_EQ(pbx->orderMembers("grp:a", abc, s), abc) << s;

  // 103 ends a call at 09:05, 102 at 10:05; 101 never answered.
  const auto talk = [&](const char* ext) {
    pbx->extStart(ext);
    pbx->extTalking(ext);
    pbx->extDone(ext, true);
  };
  talk("103");
  clock.Advance(1h);
  talk("102");
  EXPECT_EQ(pbx->orderMembers("grp:a", abc, "leastrecent"), (Order{"101", "103", "102"}));

  // A counter of the same day of the year, a year ago, is no counter of today.
  talk("101");
  talk("101");
  clock.Advance(365 * 24h);
  ASSERT_EQ(pbx->now().YearDay(), EngineFixture::WallStart().YearDay());
  talk("103");
  EXPECT_EQ(pbx->orderMembers("grp:a", abc, "fewest"), (Order{"101", "102", "103"}));
  talk("102");
  talk("102");
  EXPECT_EQ(pbx->orderMembers("grp:a", abc, "fewest"), (Order{"101", "103", "102"}));
}

// Each strategy over four calls to one group: who rings first at each call. The phone that
// rings first answers, talks for a second and hangs up, as an agent would.
TEST_F(RingTest, StrategiesOverSeveralCalls) {
  const auto talk = [&](const char* ext) {
    pbx->extStart(ext);
    pbx->extTalking(ext);
    pbx->extDone(ext, true);
  };
  const struct {
    const char* strategy;
    std::function<void()> before;  // the members' history before the phones register
    std::vector<std::string> rung;   // per call: who rang, "+" between phones that rang together
  } cases[] = {
      {"order", nullptr, {"101", "101", "101", "101"}},
      {"roundrobin", nullptr, {"101", "102", "103", "101"}},
      {"leastrecent", [&] { talk("102"); }, {"101", "103", "102", "101"}},
      // 101's three calls were yesterday; 102 has one of today.
      {"fewest",
       [&] {
         for (int i = 0; i < 3; ++i) talk("101");
         clock.Advance(24h);
         talk("102");
       },
       {"101", "103", "101", "102"}},
      {"all", nullptr, {"101+102+103", "101+102+103", "101+102+103", "101+102+103"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy);
    pbx->Close();
    Start();
    if (c.before) c.before();
    std::vector<Phone*> phones = {&Device("101"), &Device("102"), &Device("103")};
    for (const auto& want : c.rung) {
      auto f = RingMembers({"101", "102", "103"}, c.strategy, 20s, Group(60s, c.strategy));
      std::vector<Phone*> rang;
      for (int i = 0; i < 200 && rang.empty(); ++i) {
        for (Phone* p : phones) {
          if (p->Rings(5ms)) rang.push_back(p);
        }
      }
      ASSERT_FALSE(rang.empty());
      // Whoever rings with the first rings now: everything goes out before the ringing waits.
      for (Phone* p : phones) {
        if (std::ranges::find(rang, p) == rang.end() && p->Rings(std::string_view(c.strategy) == "all" ? 5s : 0ms)) {
          rang.push_back(p);
        }
      }
      std::ranges::sort(rang, [](Phone* x, Phone* y) { return x->ext < y->ext; });
      std::string got;
      for (Phone* p : rang) got += (got.empty() ? "" : "+") + p->ext;
      EXPECT_EQ(got, want);

      rang.front()->Reply(200);
      auto leg = Done(f);
      ASSERT_TRUE(leg);
      ASSERT_EQ(PhoneOf(leg), rang.front());
      for (std::size_t i = 1; i < rang.size(); ++i) EXPECT_TRUE(rang[i]->Cancelled());
      pbx->extTalking(leg->ext());
      clock.Advance(1s);
      leg->bye();
      EXPECT_TRUE(rang.front()->HungUp());
    }
  }
}

TEST_F(RingTest, SequentialPassesPauseOneSecondAndStopAtTheTotalTime) {
  Phone& a = Device("101");
  Phone& b = Device("102");
  const auto start = clock.Now();
  const auto at = [&] { return clock.Now() - start; };
  auto f = RingMembers({"101", "102"}, "order", 20s, Group(60s));
  ASSERT_TRUE(a.Rings());
  clock.Advance(20s);
  ASSERT_TRUE(a.Cancelled());
  ASSERT_TRUE(b.Rings());
  clock.Advance(20s);
  ASSERT_TRUE(b.Cancelled());
  // The next pass begins only after the pause.
  bool again = false;
  while (!again && at() < 43s) {
    clock.Advance(100ms);
    again = a.Rings(50ms);
  }
  ASSERT_TRUE(again);
  EXPECT_GE(at(), 41s);
  EXPECT_LT(at(), 42s);
  // The last ringing takes only what is left of the total time.
  clock.Advance(std::chrono::duration_cast<base::Clock::Duration>(60s - at()));
  EXPECT_EQ(Done(f), nullptr);
  EXPECT_TRUE(a.Cancelled());
  EXPECT_FALSE(b.Next("INVITE", 0ms));
  EXPECT_EQ(owner->Started(), 3u);
  EXPECT_TRUE(owner->EveryLegOnThenOff());
}

TEST_F(RingTest, SequentialRingingEndsWhenTheCallerLeaves) {
  Phone& a = Device("101");
  Device("102");
  base::Signal gone;
  auto req = Group(60s);
  req.gone = &gone;
  auto f = RingMembers({"101", "102"}, "roundrobin", 20s, req);
  ASSERT_TRUE(a.Rings());
  gone.Fire();
  EXPECT_EQ(Done(f), nullptr);
  EXPECT_TRUE(a.Cancelled());
  EXPECT_EQ(owner->Started(), 1u);  // 102 was never rung
}

TEST_F(RingTest, NobodyAvailableReturnsAtOnce) {
  Phone& a = Device("101");
  Phone& b = Device("102");
  pbx->SetDND("101", true);
  pbx->SetDND("102", true);
  // 103 has no device at all.
  for (const char* s : {"all", "", "order", "roundrobin", "leastrecent", "fewest"}) {
    auto f = RingMembers({"101", "102", "103"}, s, 20s, Group(60s));
    EXPECT_EQ(Done(f), nullptr) << s;
  }
  EXPECT_FALSE(a.Next("INVITE", 0ms));
  EXPECT_FALSE(b.Next("INVITE", 0ms));
  EXPECT_EQ(owner->Started(), 0u);
}

TEST_F(RingTest, AllRingsTheAvailableMembersTogetherForTheTotalTime) {
  Phone& a = Device("101");
  Phone& b = Device("102");
  Phone& c = Device("103");
  pbx->SetDND("103", true);
  auto f = RingMembers({"101", "102", "103"}, "all", 20s, Group(60s));
  ASSERT_TRUE(a.Rings());
  ASSERT_TRUE(b.Rings());
  clock.Advance(59s);  // past the ring time per member, which "all" does not use
  b.Reply(200);
  auto leg = Done(f);
  ASSERT_TRUE(leg);
  EXPECT_EQ(PhoneOf(leg), &b);
  EXPECT_TRUE(a.Cancelled());
  EXPECT_FALSE(c.Next("INVITE", 0ms));
}

// ---------------------------------------------------------------------------------------------
// Against SIPp.

class RingSippTest : public RingTest {
 protected:
  void SetUp() override {
    if (std::system("command -v sipp >/dev/null 2>&1") != 0) {
      GTEST_FAIL() << "sipp is not installed (scripts/setup.sh installs sip-tester)";
    }
    RingTest::SetUp();
  }

  // SIPp as a device of `ext` running `scenario`, registered and ready once it listens.
  Sipp& SippPhone(const std::string& ext, const char* scenario) {
    runs_.push_back(std::make_unique<testutil::TempDir>());
    std::uint16_t port = 0;
    sipps_.push_back(Sipp::Listening(*runs_.back(),
                                     {"-sf", Sipp::Scenario(scenario), "-m", "1", "-key", "rtp",
                                      std::to_string(audio_.Addr().port)},
                                     port));
    RegisterAt(At("127.0.0.1", port), ext, "SIPp " + ext);
    return *sipps_.back();
  }

 private:
  Peer audio_;  // the phones' RTP address in their descriptions
  std::vector<std::unique_ptr<testutil::TempDir>> runs_;
  std::vector<std::unique_ptr<Sipp>> sipps_;
};

TEST_F(RingSippTest, FirstAnswerWinsAndTheOthersAreCancelled) {
  Sipp& answers = SippPhone("101", "leg_answer.xml");
  Sipp& rings2 = SippPhone("102", "leg_cancel.xml");
  Sipp& rings3 = SippPhone("103", "leg_cancel.xml");
  auto f = Ring({"101", "102", "103"}, 60s);
  auto leg = Done(f);
  ASSERT_TRUE(leg) << answers.Report();
  EXPECT_EQ(leg->ext(), "101");
  EXPECT_EQ(rings2.Wait(), 0) << rings2.Report();
  EXPECT_EQ(rings3.Wait(), 0) << rings3.Report();
  leg->bye();
  EXPECT_EQ(answers.Wait(), 0) << answers.Report();
  EXPECT_EQ(owner->Started(), 3u);
  EXPECT_TRUE(owner->EveryLegOnThenOff());
  EXPECT_EQ(Popups(), (std::vector<std::string>{Popup("101"), Popup("102"), Popup("103")}));
}

// An inbound call on a line rings three extensions; the first to answer talks to the line, the
// others are cancelled, and however the call ends it leaves one record.
class RingCallTest : public RingSippTest {
 protected:
  void SetUp() override {
    extraHooks.CDR = records_.Hook();
    RingSippTest::SetUp();
  }

  // The call from kRingCaller rings 101 (a phone that answers after 3 s) and 102 and 103 (SIPp
  // phones that ring until they are cancelled); the answer is connected to the line.
  std::shared_ptr<Call> Talking(Phone*& answered) {
    Sipp& rings2 = SippPhone("102", "leg_cancel.xml");
    Sipp& rings3 = SippPhone("103", "leg_cancel.xml");
    Phone& phone = Device("101");
    auto c = pbx->newCall(DirIn, line, kRingCaller);
    EXPECT_TRUE(pbx->claimLine(line, c));
    pbx->addCall(c);
    auto f = std::async(std::launch::async, [this, c] {
      return pbx->ringSet(c, {"101", "102", "103"}, kRingCaller, 60s, kName, nullptr, nullptr, kLine);
    });
    EXPECT_TRUE(phone.Rings());
    clock.Advance(3s);
    phone.Reply(200);
    auto leg = Done(f);
    EXPECT_TRUE(leg);
    if (!leg) return c;
    EXPECT_EQ(leg->ext(), "101");
    EXPECT_EQ(rings2.Wait(), 0) << rings2.Report();
    EXPECT_EQ(rings3.Wait(), 0) << rings3.Report();
    EXPECT_TRUE(c->connect(leg));
    const auto row = c->info();
    EXPECT_EQ(row.state, "разговор");
    EXPECT_EQ(row.ext, "101");
    EXPECT_EQ(Popups(), (std::vector<std::string>{Popup("101"), Popup("102"), Popup("103")}));
    answered = &phone;
    return c;
  }

  // The one record written, checked for a call that talked 7 s after ringing 3 s.
  void OneAnsweredRecord() {
    ASSERT_TRUE(WaitFor([&] { return Records().size() == 1; }));
    const auto r = Records().front();
    EXPECT_EQ(r.result, "answered");
    EXPECT_EQ(r.dir, "in");
    EXPECT_EQ(r.number, kRingCaller);
    EXPECT_EQ(r.ext, "101");
    EXPECT_EQ(r.line, line->Name());
    EXPECT_EQ(r.wait, 3);
    EXPECT_EQ(r.duration, 7);
    EXPECT_EQ(pbx->Calls().size(), 0u);
    EXPECT_FALSE(pbx->lineClaimed(line));
  }

  std::vector<store::CDR> Records() { return records_.Records(); }

  std::shared_ptr<FakeChanLine> line = std::make_shared<FakeChanLine>("L1");

 private:
  CDRSink records_;
};

TEST_F(RingCallTest, ThePhoneHangsUp) {
  Phone* phone = nullptr;
  auto c = Talking(phone);
  ASSERT_TRUE(phone);
  clock.Advance(7s);
  phone->Bye();
  OneAnsweredRecord();
  EXPECT_EQ(line->Hangups(), 1);
  c->finish("failed", "");  // a later end changes nothing
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(RingCallTest, TheExchangeHangsUp) {
  Phone* phone = nullptr;
  auto c = Talking(phone);
  ASSERT_TRUE(phone);
  clock.Advance(7s);
  pbx->Close();
  EXPECT_TRUE(phone->HungUp());
  OneAnsweredRecord();
}

}  // namespace
}  // namespace orbalt::pbx::testing

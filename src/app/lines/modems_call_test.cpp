// Calls over a simulated GSM modem through the real engine, in real time: a call from the
// mobile network answered by a baresip phone, and calls of a SIPp phone out over the modem.
#include <gmock/gmock.h>

#include <cmath>

#include "app/testing/modem_test_support.h"
#include "app/testing/test_support.h"
#include "pbx/testing/baresip_test_support.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;
using pbx::testing::Baresip;
using pbx::testing::LoudFrames;
using pbx::testing::Sipp;
using pbx::testing::Tone;


// Drives whole calls between a scripted modem and a SIP phone and judges them by what each side
// saw. Each test adds its simulated modem to the rig and scripts it first, then starts the
// exchange, so the line is already there when the pool scans. After that the call runs by itself,
// and the test follows it through the AT commands the modem received. Finished calls arrive
// through a hook into a list shared under a mutex, which the tests poll.
class ModemCalls : public AppTest {
 protected:
  // The exchange with extension 101 and the modem's line "Офис", once the line is open.
  void StartWithLine() {
    auto cfg = SavableConfig();
    for (auto& ext : cfg.extensions) {
      if (ext.number != "101") continue;
      ext.password = "s3cret";
      ext.web.perms.call_out = true;
    }
    // Forced open, so the outcome does not depend on the hour at which the tests run.
    cfg.hours.forced = "open";
    store::Modem line;
    // Configured under the IMEI awaited below, so the pool finds this line and does not add its
    // default one.
    line.imei = kIMEI;
    line.name = "Офис";
    line.enabled = line.allow_in = line.allow_out = true;
    line.inbound = {"ext", "101"};
    cfg.modems.push_back(line);
    Prepare(cfg);
    Options o;
    o.afterCallSeen = [this](const store::CDR& r) {
      std::lock_guard g(mu);
      records.push_back(r);
    };
    Start(std::move(o));
    ASSERT_TRUE(testutil::Eventually([&] { return app->modems().get(kIMEI) != nullptr; }, 30s));
  }
  // Hands out a copy taken under the lock, so a test can index it while the hook may still append.
  std::vector<store::CDR> Records() {
    std::lock_guard g(mu);
    return records;
  }
  int Call(const char* scenario, const std::string& number) {
    testutil::TempDir run;
    // SIPp's injection file: the first line sets the reading order, then one row of fields, here
    // "101;0991234567".
    const auto csv = run.Write("fields.csv", "SEQUENTIAL\n101;" + number + "\n");
    // With "-m 1" SIPp exits after a single call, which lets Wait return; the login matches the
    // extension set in StartWithLine.
    Sipp s(run, {fmt::format("127.0.0.1:{}", app->engine()->SIPPort()), "-sf",
                 (testutil::SourceDir() / "src/app/testdata/sipp" / scenario).string(), "-inf", csv.string(), "-m",
                 "1", "-au", "101", "-ap", "s3cret", "-key", "rtp", std::to_string(testutil::FreeUDPPort())});
    const int rc = s.Wait();
    EXPECT_EQ(rc, 0) << s.Report() << RecentLog();
    return rc;
  }

  SimModems sims;
  modemsim::Rig& rig = sims.rig;
  std::mutex mu;
  std::vector<store::CDR> records;
};

TEST_F(ModemCalls, MobileCallerTalksToAPhone) {
  pbx::testing::NeedBaresip();
  auto& sim = rig.Add();
  sim.PlayVoice(Tone(1000, 30));
  StartWithLine();
  Baresip phone("101", "s3cret", app->engine()->SIPPort(), pbx::PCM(Tone(600, 30)), true);
  // The phone must be registered before the modem rings, or extension 101 has nowhere to take the
  // call.
  ASSERT_TRUE(testutil::Eventually([&] { return app->engine()->registration("101").has_value(); }, 15s))
      << phone.Out() << RecentLog();

  sim.Ring("+79001234567");
  ASSERT_TRUE(sim.WaitCommand("ATA", 1, 20s)) << RecentLog() << phone.Out();
  ASSERT_TRUE(sim.WaitCommand("AT^DDSETEX=2", 1, 20s)) << RecentLog();
  EXPECT_TRUE(testutil::Eventually([&] { return LoudFrames(phone.Heard()) >= 25; }, 20s))
      << "the phone does not hear the mobile caller\n" << RecentLog() << phone.Out();
  // Each direction is checked by itself, since one-way audio would satisfy the other check.
  EXPECT_TRUE(testutil::Eventually([&] { return LoudFrames(sim.Heard()) >= 25; }, 20s))
      << "the mobile caller does not hear the phone\n" << RecentLog();

  sim.EndCall(16);
  ASSERT_TRUE(testutil::Eventually([&] { return !Records().empty(); }, 20s)) << RecentLog();
  const auto r = Records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].dir, "in");
  EXPECT_EQ(r[0].number, "+79001234567");
  EXPECT_EQ(r[0].line, "Офис");
  EXPECT_EQ(r[0].ext, "101");
  EXPECT_EQ(r[0].result, "answered");
}

TEST_F(ModemCalls, PhoneCallsOutAndIsAnswered) {
  pbx::testing::NeedSipp();
  auto& sim = rig.Add();
  modemsim::CallScript answered;
  answered.alert = 100ms;
  answered.connect = 100ms;
  sim.ScriptCall("", answered);
  StartWithLine();
  ASSERT_EQ(Call("gsm_out_answer.xml", "0991234567"), 0);
  // The trailing semicolon makes ATD dial a voice call instead of a data call.
  EXPECT_TRUE(sim.WaitCommand("ATD0991234567;"));
  ASSERT_TRUE(testutil::Eventually([&] { return !Records().empty(); }, 20s)) << RecentLog();
  const auto r = Records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].dir, "out");
  EXPECT_EQ(r[0].line, "Офис");
  EXPECT_EQ(r[0].result, "answered");
}

TEST_F(ModemCalls, BusyFarEndRefusesThePhone) {
  pbx::testing::NeedSipp();
  auto& sim = rig.Add();
  modemsim::CallScript busy;
  busy.end = modemsim::CallScript::End::Cend;
  busy.answered = false;
  // Cause 17 is "user busy" in the telephone network's numbering, and the record must end up as
  // "busy".
  busy.cause = 17;
  sim.ScriptCall("", busy);
  StartWithLine();
  ASSERT_EQ(Call("gsm_out_busy.xml", "0991234567"), 0);
  EXPECT_TRUE(sim.WaitCommand("ATD0991234567;"));
  ASSERT_TRUE(testutil::Eventually([&] { return !Records().empty(); }, 20s)) << RecentLog();
  EXPECT_EQ(Records()[0].result, "busy");
}

}  // namespace
}  // namespace orbalt::app

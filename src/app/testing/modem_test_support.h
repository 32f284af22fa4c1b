// Simulated modems in a device folder and a device tree of their own, which the whole process
// looks at while the object lives (the roots are the process's, so tests of them run one at a
// time, as GoogleTest runs them); and the modem pool over them with the whole application.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <vector>

#include "app/testing/test_support.h"
#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"
#include "modemsim/rig.h"
#include "platform/devices.h"

namespace orbalt::app {

// The IMEI of the simulated modem, and the id of a SIP trunk line the tests set beside it.
inline constexpr const char* kIMEI = "861234567890123";
inline constexpr const char* kTrunk = "99000000000000001";

struct SimModems {
  SimModems() : oldDev(platform::DeviceRoot()), oldSys(platform::SysfsRoot()) {
    platform::SetDeviceRoot(rig.DevRoot());
    platform::SetSysfsRoot(rig.SysRoot());
  }
  ~SimModems() {
    platform::SetDeviceRoot(oldDev);
    platform::SetSysfsRoot(oldSys);
  }
  SimModems(const SimModems&) = delete;
  SimModems& operator=(const SimModems&) = delete;

  testutil::TempDir dir;
  modemsim::Rig rig{dir.Path()};
  const std::filesystem::path oldDev, oldSys;
};

// The application closes (in TearDown) before the simulated modems go.
class PoolTest : public AppTest {
 protected:
  modemsim::Modem& Add(modemsim::Modem::Options o = {}) {
    o.clock = &simClock;
    return rig.Add(std::move(o));
  }

  // The application on the test's clocks, once its first scan is over.
  void StartPool(const store::Config& cfg = SavableConfig()) {
    Prepare(cfg);
    Options o;
    o.clock = &clock;
    o.now = [this] { return wallStart.Add(clock.Now() - kStart); };
    o.modems.periodicChecks = periodicChecks;
    o.modems.modemClock = modemClock;
    o.modems.scanned = [this](bool verbose) {
      std::lock_guard g(mu);
      scans.push_back(verbose);
    };
    o.logged = logged;
    Start(std::move(o));
    ASSERT_TRUE(WaitScans(1));
  }

  bool WaitScans(std::size_t n) {
    return testutil::Eventually([&] { return Scans().size() >= n; }, std::chrono::seconds(30));
  }
  std::vector<bool> Scans() {
    std::lock_guard g(mu);
    return scans;
  }

  Modems& pool() { return app->modems(); }
  store::Config Config() { return app->store()->Get(); }

  // Event-log lines that hold `part`.
  int Logged(std::string_view part) {
    int n = 0;
    for (const auto& l : app->Recent(App::kRingKeep)) n += l.text.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool WaitLogged(std::string_view part, int n = 1) {
    return testutil::Eventually([&] { return Logged(part) >= n; }, std::chrono::seconds(30));
  }
  static int Count(const modemsim::Modem& sim, std::string_view prefix) {
    int n = 0;
    for (const auto& c : sim.Commands()) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }

  static store::Modem Line(std::string imei, std::string name = "", bool enabled = true) {
    store::Modem l;
    l.imei = std::move(imei);
    l.name = std::move(name);
    l.enabled = enabled;
    l.allow_in = l.allow_out = l.allow_sms = true;
    return l;
  }

  // Reopen, with time moving until it is over (it pauses a second before its scan).
  base::Result<> Reopen(const std::string& imei) {
    auto done = std::async(std::launch::async, [&] { return pool().Reopen(imei); });
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) clock.Advance(std::chrono::milliseconds(100));
    return done.get();
  }

  // Moves the application's clock and waits until what it woke has run.
  void Advance(base::Clock::Duration d) {
    clock.Advance(d);
    EXPECT_TRUE(clock.AwaitSettled());
  }

  inline static const base::Time kWall = base::Time::Date(2026, 12, 15, 9, 0, 0);
  // The wall time at the start, and whether the pool checks the lines by itself: set before
  // StartPool.
  base::Time wallStart = kWall;
  bool periodicChecks = true;
  // Called with each event-log line in the task that writes it: set before StartPool.
  std::function<void(std::string_view)> logged;
  base::FakeClock clock;
  const base::Clock::TimePoint kStart = clock.Now();
  // The modems' clock, apart from the application's: moving the one never times out the
  // other's commands.
  base::FakeClock atClock;
  base::Clock* modemClock = &atClock;
  base::FakeClock simClock;
  SimModems sims;
  modemsim::Rig& rig = sims.rig;
  std::mutex mu;
  std::vector<bool> scans;
};

}  // namespace orbalt::app

#include "modem/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "base/testutil/temp_dir.h"
#include "modem/modem.h"
#include "modem/testing/test_support.h"
#include "modemsim/rig.h"
#include "platform/devices.h"

namespace orbalt::modem {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// Simulated modems laid out in a device folder and a device tree of their own, which the whole
// process looks at while the test runs.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    oldDev = platform::DeviceRoot();
    oldSys = platform::SysfsRoot();
    platform::SetDeviceRoot(rig.DevRoot());
    platform::SetSysfsRoot(rig.SysRoot());
  }
  void TearDown() override {
    platform::SetDeviceRoot(oldDev);
    platform::SetSysfsRoot(oldSys);
  }

  modemsim::Modem& add(modemsim::Placement pl, bool voice = true) {
    modemsim::Modem::Options o;
    o.clock = &clock;
    o.placement = std::move(pl);
    o.voicePort = voice;
    return rig.Add(o);
  }

  ScanResult scan() {
    auto r = Scan(nullptr, clock);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : ScanResult{};
  }

  base::FakeClock clock;
  testutil::TempDir dir;
  modemsim::Rig rig{dir.Path()};
  std::filesystem::path oldDev, oldSys;
};

modemsim::Placement named(std::uint16_t product = 0x1506) {
  modemsim::Placement pl;
  pl.product = product;
  pl.modemInterface = 0;
  pl.modemName = "HUAWEI Mobile Connect - Modem";
  pl.controlInterface = 1;
  pl.controlName = "HUAWEI Mobile Connect - PC UI Interface";
  pl.voiceInterface = 2;
  pl.voiceName = "HUAWEI Mobile Connect - Application Interface";
  return pl;
}

TEST_F(Discovery, OneModemWithNamedInterfaces) {
  add(named());
  rig.AddPlainTTY("ttyS0");          // built in: never a candidate, never probed
  rig.AddPlainTTY("tty1", false);   // a virtual terminal
  const ScanResult r = scan();
  const std::vector<PortInfo> ports = {
      {"ttyUSB0", "HUAWEI Mobile Connect - Modem", "modem", "usb:1-1", "12d1:1506:00"},
      {"ttyUSB1", "HUAWEI Mobile Connect - PC UI Interface", "control", "usb:1-1", "12d1:1506:01"},
      {"ttyUSB2", "HUAWEI Mobile Connect - Application Interface", "voice", "usb:1-1", "12d1:1506:02"},
  };
  EXPECT_EQ(r.Ports, ports);
  EXPECT_THAT(r.Candidates, ElementsAre(Candidate{"ttyUSB1", "ttyUSB2", "ttyUSB0", ports}));
}

TEST_F(Discovery, ADeviceWithoutInterfaceNamesIsNamedByItsKnownLayout) {
  modemsim::Placement pl;  // the E1550 in modem mode: 12d1:1001, no names
  pl.modemInterface = 0;
  add(pl);
  const ScanResult r = scan();
  ASSERT_EQ(r.Candidates.size(), 1u);
  EXPECT_EQ(r.Candidates[0].Control, "ttyUSB2");
  EXPECT_EQ(r.Candidates[0].Voice, "ttyUSB1");
  EXPECT_EQ(r.Candidates[0].Modem, "ttyUSB0");
  EXPECT_THAT(r.Ports, ElementsAre(Field(&PortInfo::Friendly, "Modem"),
                                   Field(&PortInfo::Friendly, "Application Interface"),
                                   Field(&PortInfo::Friendly, "PC UI Interface")));

  // Another product without names: the fallback of roles takes over.
  modemsim::Placement other;
  other.product = 0x1436;
  other.controlTty = "ttyUSB9";
  other.voiceTty = "ttyUSB10";
  add(other);
  const ScanResult both = scan();
  ASSERT_EQ(both.Candidates.size(), 2u);
  EXPECT_EQ(both.Candidates[1].Control, "ttyUSB9") << "an unnamed port before no control at all";
  EXPECT_EQ(both.Candidates[1].Ports.size(), 2u);
  EXPECT_EQ(both.Candidates[1].Ports[0].Role, "unknown");
}

TEST_F(Discovery, CandidatesSortByTheNumberOfTheirControlPort) {
  auto at = [](std::string ctl, std::string voice) {
    modemsim::Placement pl;
    pl.controlTty = std::move(ctl);
    pl.voiceTty = std::move(voice);
    return pl;
  };
  add(at("ttyUSB12", "ttyUSB13"));
  add(at("ttyGSM", "ttyGSMa"));
  add(at("ttyUSB3", "ttyUSB4"));
  // An ACM modem: the tty sits right under its interface.
  modemsim::Placement acm = named();
  acm.modemInterface = -1;
  acm.controlTty = "ttyACM7";
  acm.voiceTty = "ttyACM8";
  add(acm);
  const ScanResult r = scan();
  std::vector<std::string> controls;
  for (const auto& c : r.Candidates) controls.push_back(c.Control);
  EXPECT_THAT(controls, ElementsAre("ttyUSB3", "ttyACM7", "ttyUSB12", "ttyGSM"));
  EXPECT_EQ(r.Candidates[1].Voice, "ttyACM8");
  EXPECT_EQ(r.Candidates[1].Ports[0].Device, "12d1:1506:01");
  std::vector<std::string> names;
  for (const auto& p : r.Ports) names.push_back(p.Name);
  EXPECT_THAT(names, ElementsAre("ttyACM7", "ttyACM8", "ttyGSM", "ttyGSMa", "ttyUSB3", "ttyUSB4",
                                 "ttyUSB12", "ttyUSB13"));
}

TEST(DiscoveryGroup, ControlFallsBackAndVoiceAloneIsNoModem) {
  auto port = [](std::string name, std::string role, std::string group = "usb:1-1") {
    return PortInfo{std::move(name), "", std::move(role), std::move(group), ""};
  };
  struct Case {
    std::string name;
    std::vector<PortInfo> ports;
    std::vector<std::string> controls;
  };
  for (const Case& c : std::vector<Case>{
           {"control first", {port("ttyUSB0", "modem"), port("ttyUSB1", "unknown"), port("ttyUSB2", "control")}, {"ttyUSB2"}},
           {"an unknown port before the modem port", {port("ttyUSB0", "modem"), port("ttyUSB1", "unknown")}, {"ttyUSB1"}},
           {"the modem port last", {port("ttyUSB4", "modem"), port("ttyUSB6", "voice")}, {"ttyUSB4"}},
           {"voice only", {port("ttyUSB6", "voice")}, {}},
           {"ports of no device stand alone", {port("ttyUSB5", "unknown", ""), port("ttyUSB2", "unknown", "")}, {"ttyUSB2", "ttyUSB5"}},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& cand : Group(c.ports)) got.push_back(cand.Control);
    EXPECT_EQ(got, c.controls);
  }
  EXPECT_EQ(RoleFromName("Huawei PCUI"), "control");
  EXPECT_EQ(RoleFromName("APPLICATION Interface"), "voice");
  EXPECT_EQ(comNum("ttyUSB12"), 12);
  EXPECT_EQ(comNum("ttyGSM"), 1048576);
}

// No Huawei device in the tree: every USB serial port is asked for its maker.
TEST_F(Discovery, WithoutAHuaweiDeviceEveryUSBPortIsAsked) {
  modemsim::Placement pl;
  pl.vendor = 0x1a86;
  pl.product = 0x7523;
  modemsim::Modem& sim = add(pl, false);
  rig.AddPlainTTY("ttyS0");
  const std::string port = rig.ControlName(0);

  Trace trace;
  auto traced = Scan([&](std::string_view name, std::string_view dir, std::string_view text) {
    trace.add(dir, std::string(name) + " " + std::string(text));
  }, clock);
  ASSERT_TRUE(traced);
  ScanResult r = *traced;
  EXPECT_THAT(trace.all(), ::testing::Contains(">> " + port + " AT+CGMI"));
  EXPECT_THAT(r.Ports, ElementsAre(PortInfo{port, port, "unknown", "", ""}));
  EXPECT_THAT(r.Candidates, ElementsAre(Candidate{port, "", "", r.Ports}));

  sim.Override("AT+CGMI", modemsim::Answer::Error());
  r = scan();
  EXPECT_THAT(r.Ports, IsEmpty());
  EXPECT_THAT(r.Candidates, IsEmpty());

  sim.Override("AT+CGMI", modemsim::Answer::Silence());
  auto silent = std::async(std::launch::async, [&] { return scan(); });
  ASSERT_TRUE(sim.WaitCommand("AT+CGMI", 3));
  clock.AwaitWaiters(1);
  clock.Advance(1500ms);
  EXPECT_THAT(silent.get().Candidates, IsEmpty());

  // A port a running modem holds is not opened at all, and the modem goes on undisturbed.
  sim.ClearOverrides();
  Options o;
  o.Clock = &clock;
  auto m = Modem::Open(port, "", o);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE(sim.WaitCommand("AT+CMGL=4"));  // the start-up's last command, from a task
  ASSERT_TRUE((*m)->Ping());
  const auto asked = sim.Commands().size();
  EXPECT_THAT(scan().Candidates, IsEmpty());
  EXPECT_TRUE((*m)->Ping());
  EXPECT_EQ(sim.Commands().size(), asked + 1);
  EXPECT_TRUE((*m)->Close());
}

// Every path stays under the tree's root: a link that leads out of it is not followed.
TEST_F(Discovery, ALinkOutOfTheTreeIsNotFollowed) {
  namespace fs = std::filesystem;
  testutil::TempDir outside;
  const fs::path usb = outside / "1-9";
  const fs::path tty = usb / "1-9:1.2" / "ttyUSB99" / "tty" / "ttyUSB99";
  fs::create_directories(tty);
  outside.Write("1-9/idVendor", "12d1\n");
  outside.Write("1-9/idProduct", "1001\n");
  outside.Write("1-9/1-9:1.2/bInterfaceNumber", "02\n");
  fs::create_directory_symlink("../../../ttyUSB99", tty / "device");
  fs::create_directory_symlink(tty, rig.SysRoot() / "class" / "tty" / "ttyUSB99");
  ASSERT_TRUE(fs::exists(rig.SysRoot() / "class" / "tty" / "ttyUSB99" / "device"));
  EXPECT_THAT(scan().Ports, IsEmpty());
}

TEST_F(Discovery, NoTreeNoModems) {
  ScanResult r = scan();
  EXPECT_THAT(r.Ports, IsEmpty());
  EXPECT_THAT(r.Candidates, IsEmpty());
  platform::SetSysfsRoot(dir / "nowhere");
  r = scan();
  EXPECT_THAT(r.Ports, IsEmpty());
  EXPECT_THAT(r.Candidates, IsEmpty());
}

}  // namespace
}  // namespace orbalt::modem

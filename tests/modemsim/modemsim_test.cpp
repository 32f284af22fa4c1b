// The simulator proves itself through the modem package's session: once per area, the answers a
// real Huawei modem gives are what the session receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "audio/pump.h"
#include "base/sync.h"
#include "base/testutil/command.h"
#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"
#include "modem/session.h"
#include "modemsim/rig.h"
#include "modemsim/sim.h"
#include "platform/devices.h"
#include "serialport/port.h"

namespace orbalt::modemsim {
namespace {

using namespace std::chrono_literals;
using modem::Reply;
using modem::Session;
using modem::URC;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// The modem keeps a reference to this clock, so the clock has to outlive it. The tests declare the
// clock first, and locals are destroyed in reverse order.
Modem::Options on(base::Clock& clock) {
  Modem::Options o;
  o.clock = &clock;
  return o;
}

// A port that does not open is recorded as a failed expectation and comes back as null, so callers
// check the session with ASSERT_TRUE before using it. The session gets the clock the modem runs
// on, so one Advance moves both the session's time limits and the modem's timers.
std::unique_ptr<Session> open(const std::string& path, base::Clock& clock) {
  auto port = serialport::Open(path);
  EXPECT_TRUE(port) << port.error().Message();
  if (!port) return nullptr;
  return std::make_unique<Session>(path, std::move(*port), nullptr, clock);
}

// Success becomes an empty string, so one string comparison covers both outcomes; a failure
// carries the command too, as in "AT+CGATT=1 → ERROR".
std::string errText(const Reply& r) { return r.Err ? r.Err->Message() : ""; }

// The next unsolicited result, waited for in real time whatever clock the session runs on.
std::optional<URC> next(Session& s) {
  // Each try is stored in u, so the result that ends the polling is the one returned. It has left
  // the channel by then, and the next call gives the one after it. If nothing arrives in time, u
  // stays empty.
  std::optional<URC> u;
  testutil::Eventually([&] { return (u = s.URCs().TryRecv()).has_value(); });
  return u;
}

// An SMS-SUBMIT to +79123456780 asking for a status report (TP-SRR), 23 octets behind an empty
// service-centre part.
constexpr std::string_view kSubmitReport = "0031000B919721436587F00000AA0AE8329BFD4697D9EC37";
// The same without a report.
constexpr std::string_view kSubmit = "0011000B919721436587F00000AA0AE8329BFD4697D9EC37";

// The table is one conversation and its order matters: AT^CVOICE=0 changes what the second
// AT^CVOICE? answers, AT+CMGD=2 empties the second listing, and AT+CFUN=0 turns the signal to 99
// and the registration to 0.
TEST(Simulator, AnswersTheStartUp) {
  base::FakeClock clock;
  Modem::Options o = on(clock);
  o.id.IMEI = "351234567890128";
  o.status.Voice = 1;  // voice off until AT^CVOICE=0
  Modem sim(o);
  // Slot 2 with state 3 is what the listing shows as "+CMGL: 2,3,,23". The PDU has 24 octets, and
  // its first one, the empty service-centre part, is not counted.
  sim.Store(2, std::string(kSubmit), 3);
  auto s = open(sim.ControlPath(), clock);
  ASSERT_TRUE(s);
  struct {
    std::string cmd;
    std::vector<std::string> lines;
    std::string err;
  } steps[] = {
      {"AT", {}, ""},
      {"ATE0", {}, ""},
      {"AT+CMEE=1", {}, ""},
      {"AT+CGSN", {"351234567890128"}, ""},
      {"AT+CGMI", {"huawei"}, ""},
      {"AT+CGMM", {"E1550"}, ""},
      {"AT+CGMR", {"11.608.12.02.00"}, ""},
      {"AT^CURC=1", {}, ""},
      {"AT+CLIP=1", {}, ""},
      {"AT+CREG=1", {}, ""},
      {"AT+COPS=3,0", {}, ""},
      {"AT^CVOICE?", {"^CVOICE: 1,8000,16,20"}, ""},
      {"AT^CVOICE=0", {}, ""},
      {"AT^CVOICE?", {"^CVOICE: 0,8000,16,20"}, ""},
      {"AT+CPIN?", {"+CPIN: READY"}, ""},
      {"AT+CIMI", {"250021234567890"}, ""},
      {"AT^ICCID?", {"^ICCID: 8970101234567890123"}, ""},
      {"AT+CRSM=176,12258,0,0,10", {"+CRSM: 144,0,\"980701214365870921F3\""}, ""},
      {"AT+CMGF=0", {}, ""},
      {"AT+CPMS=\"SM\",\"SM\",\"SM\"", {"+CPMS: 0,50,0,50,0,50"}, ""},
      {"AT+CNMI=2,1,0,2,0", {}, ""},
      {"AT+CMGL=4", {"+CMGL: 2,3,,23", std::string(kSubmit)}, ""},
      {"AT+CMGD=2", {}, ""},
      {"AT+CMGL=4", {}, ""},
      {"AT+CSQ", {"+CSQ: 20,99"}, ""},
      {"AT+COPS?", {"+COPS: 0,0,\"MegaFon\",0"}, ""},
      {"AT+CFUN?", {"+CFUN: 1"}, ""},
      {"AT+CREG?", {"+CREG: 1,1"}, ""},
      {"AT+CFUN=0", {}, ""},
      {"AT+CSQ", {"+CSQ: 99,99"}, ""},
      {"AT+CREG?", {"+CREG: 1,0"}, ""},
      {"AT+COPS?", {"+COPS: 0"}, ""},
      {"AT+CFUN?", {"+CFUN: 0"}, ""},
      {"AT+CGATT=1", {}, "AT+CGATT=1 → ERROR"},
  };
  for (const auto& st : steps) {
    Reply r = s->Cmd(st.cmd, 3s);
    EXPECT_EQ(r.Lines, st.lines) << st.cmd;
    EXPECT_EQ(errText(r), st.err) << st.cmd;
  }
}

// The third wrong PIN still answers error 16, like the first two; that the SIM is now blocked
// shows in the next AT+CPIN?.
TEST(Simulator, TakesThreePINAttemptsAndReportsSIMErrors) {
  base::FakeClock clock;
  Modem::Options o = on(clock);
  o.status.SIM = "SIM PIN";
  o.status.PIN = "4321";
  Modem sim(o);
  auto s = open(sim.ControlPath(), clock);
  ASSERT_TRUE(s);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(errText(s->Cmd("AT+CPIN=\"1111\"", 3s)), "AT+CPIN=\"1111\" → +CME ERROR: 16");
  }
  EXPECT_THAT(s->Cmd("AT+CPIN?", 3s).Lines, ElementsAre("+CPIN: SIM PUK"));
  // A SIM error hides the SIM state: the status still says "SIM PUK" here, yet the query answers
  // the error code.
  for (int code : {10, 13, 14}) {
    sim.Update([&](Status& st) { st.SIMError = code; });
    EXPECT_EQ(s->Cmd("AT+CPIN?", 3s).AT->Resp, "+CME ERROR: " + std::to_string(code));
  }
  // Setting the state back does not give the attempts back. The right PIN still passes, because it
  // is compared before the attempts are counted, and a match restores all three.
  sim.Update([](Status& st) {
    st.SIMError = 0;
    st.SIM = "SIM PIN";
  });
  EXPECT_TRUE(s->Cmd("AT+CPIN=\"4321\"", 3s).Ok());
  EXPECT_THAT(s->Cmd("AT+CPIN?", 3s).Lines, ElementsAre("+CPIN: READY"));
}

TEST(Simulator, SendsAPartAndItsStatusReport) {
  base::FakeClock clock;
  Modem sim(on(clock));
  Report later;
  later.status = 0x41;
  later.when = Report::When::Later;
  later.delay = 30s;
  // The report is looked up when the PDU arrives, so it has to be set before the part is sent. The
  // key carries a "+" because the PDU marks its destination as international (0x91).
  sim.SetReport("+79123456780", later);
  auto s = open(sim.ControlPath(), clock);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Cmd("AT+CNMI=2,1,0,2,0", 3s).Ok());

  Reply r = s->CmdPrompt("AT+CMGS=23", kSubmitReport, 90s);
  ASSERT_TRUE(r.Ok()) << errText(r);
  // The reference counter starts at 16 and is raised before use, so the first accepted part gets
  // 17.
  EXPECT_THAT(r.Lines, ElementsAre("+CMGS: 17"));
  EXPECT_THAT(sim.PDUs(), ElementsAre(std::string(kSubmitReport)));
  EXPECT_EQ(errText(s->CmdPrompt("AT+CMGS=24", kSubmitReport, 90s)),
            "AT+CMGS=24 → +CMS ERROR: 304")
      << "the length is checked";

  // Settle returns once no due timer is left to run, which makes the empty channel below a real
  // result and not just a report still on its way.
  sim.Settle();
  EXPECT_EQ(s->URCs().Size(), 0u) << "the report comes later";
  clock.Advance(30s);
  auto u = next(*s);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Line, "+CDSI: \"SM\",0");
  Reply read = s->Cmd("AT+CMGR=0", 3s);
  // An empty service centre, then a status report: reference 17 (0x11), the recipient as it
  // was submitted, two time stamps and the status.
  EXPECT_THAT(read.Lines, ElementsAre("+CMGR: 0,,25",
                                      "0006110B919721436587F0622151010000006221510100000041"));

  // Under the second +CNMI form the report comes directly, and by default at once with 0x00.
  ASSERT_TRUE(s->Cmd("AT+CNMI=2,1,0,1,0", 3s).Ok());
  // The report choice and the +CNMI form are both taken at the moment of sending, so both are
  // changed before the next part goes out.
  sim.SetReport("+79123456780", Report{});
  ASSERT_TRUE(s->CmdPrompt("AT+CMGS=23", kSubmitReport, 90s).Ok());
  u = next(*s);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (URC{"+CDS: 25", "0006120B919721436587F0622151010000006221510100000000"}));

  // A refused part, then the next goes again with the next reference.
  sim.RefuseSend(1, "+CMS ERROR: 38");
  EXPECT_EQ(s->CmdPrompt("AT+CMGS=23", kSubmit, 90s).AT->Resp, "+CMS ERROR: 38");
  // References 17 and 18 went to the two accepted parts. Neither the length error nor the refusal
  // used one up, so this part gets 19.
  EXPECT_THAT(s->CmdPrompt("AT+CMGS=23", kSubmit, 90s).Lines, ElementsAre("+CMGS: 19"));
}

TEST(Simulator, ANetworkDelayHoldsTheAnswerAndItsReport) {
  base::FakeClock clock;
  Modem::Options o = on(clock);
  o.sendDelay = 300ms;
  Modem sim(o);
  auto s = open(sim.ControlPath(), clock);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Cmd("AT+CNMI=2,1,0,1,0", 3s).Ok());
  // CmdPrompt blocks until the final answer, which cannot come before the clock is moved, so it
  // runs on another thread.
  auto sent = std::async(std::launch::async, [&] { return s->CmdPrompt("AT+CMGS=23", kSubmitReport, 90s); });
  // The modem records the PDU and sets the timers for its answer and report under one lock. Once
  // the PDU is visible, moving the clock cannot miss them.
  ASSERT_TRUE(testutil::Eventually([&] { return sim.PDUs().size() == 1; }));
  sim.Settle();
  EXPECT_EQ(sent.wait_for(0s), std::future_status::timeout) << "answered before the delay";
  clock.Advance(300ms);
  Reply r = sent.get();
  ASSERT_TRUE(r.Ok()) << errText(r);
  EXPECT_THAT(r.Lines, ElementsAre("+CMGS: 17"));
  auto u = next(*s);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Line, "+CDS: 25");
}

TEST(Simulator, AResetLeavesBothTreesAndComesBackWithTheSameIdentity) {
  base::FakeClock clock;
  testutil::TempDir dir;
  Rig rig(dir.Path());
  Modem::Options o = on(clock);
  o.placement.controlName = "HUAWEI Mobile Connect - PC UI Interface";
  Modem& sim = rig.Add(o);
  // The device root is shared by the whole process, so the old one is kept and put back at the
  // end. With it set, a bare name such as ttyUSB2 opens the rig's own port.
  const auto old = platform::DeviceRoot();
  platform::SetDeviceRoot(rig.DevRoot());
  const std::string ctl = rig.ControlName(0), voice = rig.VoiceName(0);
  // The first device takes the numbers from 0, and the interface number is added: 4 * (1 - 1) + 2
  // = 2 for control, and 1 for voice.
  EXPECT_EQ(ctl, "ttyUSB2");
  EXPECT_EQ(voice, "ttyUSB1");

  const fs::path link = rig.SysRoot() / "class" / "tty" / ctl;
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::read_symlink(link).is_absolute());
  // Resolving both links ends in the port folder ttyUSB2. Its parent is the interface folder, and
  // the parent of that is the USB device, which holds the vendor and product files.
  const fs::path port = fs::canonical(link / "device");
  // Extraction stops at white space, which drops the newline each file ends with; a missing file
  // gives an empty string. The interface name contains spaces, so it is read with getline further
  // down.
  auto read = [](const fs::path& p) {
    std::string v;
    std::ifstream(p) >> v;
    return v;
  };
  EXPECT_EQ(read(port.parent_path() / "bInterfaceNumber"), "02");
  EXPECT_EQ(read(port.parent_path().parent_path() / "idVendor"), "12d1");
  EXPECT_EQ(read(port.parent_path().parent_path() / "idProduct"), "1001");
  std::string name;
  std::getline(std::ifstream(port.parent_path() / "interface"), name);
  EXPECT_EQ(name, "HUAWEI Mobile Connect - PC UI Interface");

  auto p = serialport::Open(ctl);
  ASSERT_TRUE(p) << p.error().Message();
  Session s(ctl, std::move(*p), nullptr, clock);
  ASSERT_TRUE(s.Cmd("AT+CFUN=1,1", 5s).Ok());
  EXPECT_TRUE(fs::exists(rig.DevRoot() / ctl)) << "the answer comes before the restart";
  clock.Advance(500ms);
  ASSERT_TRUE(testutil::Eventually([&] { return s.Done().Fired(); }));
  EXPECT_THAT(s.Err()->Message(), HasSubstr("ttyUSB2: чтение: устройство отключено"));
  // Closing the ports ends the session before the rig has taken the names away, as the rig is told
  // only afterwards. Settle waits for the whole reset callback, so the checks below do not race
  // it.
  sim.Settle();
  EXPECT_FALSE(fs::exists(rig.DevRoot() / ctl));
  EXPECT_FALSE(fs::exists(rig.DevRoot() / voice));
  EXPECT_FALSE(fs::is_symlink(link));

  // The return is timed from the end of the unplugging, not from the command. Settle then waits
  // until the new ports are open and laid out under the old names.
  clock.Advance(5s);
  sim.Settle();
  ASSERT_TRUE(sim.Present());
  auto back = serialport::Open(ctl);
  ASSERT_TRUE(back) << back.error().Message();
  Session again(ctl, std::move(*back), nullptr, clock);
  EXPECT_THAT(again.Cmd("AT+CGSN", 3s).Lines, ElementsAre("861234567890123"));
  EXPECT_TRUE(fs::exists(rig.SysRoot() / "class" / "tty" / voice / "device"));
  platform::SetDeviceRoot(old);
}

// Values climb by 7 and wrap at 256: from 1 they run 1, 8, 15, and from 100 they run 100, 107,
// 114. The two directions start differently, so sound returned to its sender would not pass for
// the other side's.
std::vector<std::uint8_t> ramp(std::size_t n, int from) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i * 7);
  return b;
}

TEST(Simulator, ACallCarriesVoiceBothWaysThroughThePump) {
  Modem sim;  // the real clock: voice is paced in real time on both sides
  CallScript cs;
  cs.alert = 0s;
  cs.connect = 0s;
  sim.ScriptCall("+79123456780", cs);
  const auto theirs = ramp(3 * audio::kFrameBytes, 1);
  // Nothing streams yet, so the modem keeps these bytes and plays them when AT^DDSETEX=2 starts
  // the voice.
  sim.PlayVoice(theirs);
  auto s = open(sim.ControlPath(), base::SystemClock());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Cmd("ATD+79123456780;", 30s).Ok());
  EXPECT_EQ(next(*s)->Line, "^ORIG:1,0");
  EXPECT_EQ(next(*s)->Line, "^CONF:1");
  EXPECT_EQ(next(*s)->Line, "^CONN:1,0");
  // The voice port is opened first: opening drops whatever the port still held.
  auto fd = serialport::OpenFd(sim.VoicePath());
  ASSERT_TRUE(fd) << fd.error().Message();
  // The modem starts the stream only in a connected call, so this has to come after ^CONN. The
  // stream is already running when OK is written.
  ASSERT_TRUE(s->Cmd("AT^DDSETEX=2", 5s).Ok());
  EXPECT_TRUE(sim.VoiceStreaming());

  audio::Pump ours(fd->Get());
  base::Chan<std::vector<std::uint8_t>> heard(1000);
  ours.OnRead = [&](std::vector<std::uint8_t> f) { heard.TrySend(std::move(f)); };
  const auto mine = ramp(3 * audio::kFrameBytes, 100);
  ours.Play(mine);
  ASSERT_TRUE(ours.Start());
  std::vector<std::uint8_t> got;
  while (got.size() < theirs.size()) {
    auto f = heard.Recv(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(f);
    got.insert(got.end(), f->begin(), f->end());
  }
  EXPECT_EQ(got, theirs);
  ASSERT_TRUE(testutil::Eventually([&] { return sim.Heard().size() >= mine.size(); }));
  const auto h = sim.Heard();
  // More may have been heard than was played, so just the first bytes, as many as were sent, are
  // compared.
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(mine.size())),
            mine);

  ASSERT_TRUE(s->Cmd("AT^DTMF=1,5", 3s).Ok());
  EXPECT_EQ(sim.DTMF(), "5");
  ASSERT_TRUE(s->Cmd("AT+CHUP", 5s).Ok());
  auto end = next(*s);
  ASSERT_TRUE(end);
  // This call runs on the real clock, so its length in seconds is not fixed and only the two ends
  // of the line are checked.
  EXPECT_THAT(end->Line, testing::StartsWith("^CEND:1,"));
  EXPECT_THAT(end->Line, testing::EndsWith(",104,16"));
  EXPECT_FALSE(sim.VoiceStreaming());
  ours.Stop();
}

TEST(Simulator, AnswersAnIncomingCallAndScriptedEnds) {
  base::FakeClock clock;
  Modem sim(on(clock));
  auto s = open(sim.ControlPath(), clock);
  ASSERT_TRUE(s);
  sim.Ring("+79001234567");
  EXPECT_EQ(next(*s)->Line, "RING");
  EXPECT_EQ(next(*s)->Line, "+CLIP: \"+79001234567\",145,,,,0");
  ASSERT_TRUE(s->Cmd("ATA", 10s).Ok());
  EXPECT_EQ(next(*s)->Line, "^CONN:1,1");
  // The seconds in ^CEND count from ATA, when the call was connected, not from the first RING.
  clock.Advance(35s);
  sim.EndCall(16);
  EXPECT_EQ(next(*s)->Line, "^CEND:1,35,104,16");

  CallScript busy;
  busy.end = CallScript::End::Busy;
  busy.alert = 2s;
  busy.talk = 3s;
  // The empty number is the script for numbers without one of their own, so 100 uses it. Both
  // steps are timed from dialling: ^CONF at 2 s and BUSY at 2 + 3 = 5 s.
  sim.ScriptCall("", busy);
  ASSERT_TRUE(s->Cmd("ATD100;", 30s).Ok());
  EXPECT_EQ(next(*s)->Line, "^ORIG:1,0");
  clock.Advance(2s);
  EXPECT_EQ(next(*s)->Line, "^CONF:1");
  clock.Advance(3s);
  EXPECT_EQ(next(*s)->Line, "BUSY");
}

TEST(Simulator, AnswersUSSDAfterOKAndRefusesTheFormItIsToldTo) {
  base::FakeClock clock;
  Modem sim(on(clock));
  USSD u;
  u.m = 1;
  u.text = "04100430043B0430043D0441";
  u.dcs = 72;
  // A code counts as hexadecimal when its length is even and every character is a hex digit.
  // "AA180C3602" is refused for that, while "*100#" passes as plain text.
  u.refuseHex = true;
  sim.SetUSSD(u);
  auto s = open(sim.ControlPath(), clock);
  ASSERT_TRUE(s);
  EXPECT_EQ(errText(s->Cmd("AT+CUSD=1,\"AA180C3602\",15", 10s)), "AT+CUSD=1,\"AA180C3602\",15 → ERROR");
  Reply r = s->Cmd("AT+CUSD=1,\"*100#\",15", 10s);
  EXPECT_TRUE(r.Ok()) << errText(r);
  EXPECT_TRUE(r.Lines.empty());
  EXPECT_EQ(next(*s)->Line, "+CUSD: 1,\"04100430043B0430043D0441\",72");
}

TEST(Simulator, AHungModemTakesCommandsAndAnswersNothing) {
  base::FakeClock clock;
  Modem::Options o = on(clock);
  o.hung = true;
  Modem sim(o);
  auto s = open(sim.ControlPath(), clock);
  ASSERT_TRUE(s);
  auto r = std::async(std::launch::async, [&] { return s->Cmd("AT", 2s); });
  ASSERT_TRUE(sim.WaitCommand("AT"));
  // The session has to be waiting on the clock before it moves, or its two seconds would start
  // after the jump and never run out. It is the one waiter, since a modem without timers does not
  // wait on the clock.
  clock.AwaitWaiters(1);
  clock.Advance(2s);
  EXPECT_TRUE(r.get().Err->Is(modem::ErrTimeout));
  sim.Hang(false);
  EXPECT_TRUE(s->Cmd("AT", 2s).Ok());
}

TEST(Program, LaysOutTheModemsAndAnswersOperations) {
  testutil::TempDir dir;
  const fs::path ops = dir.Write("ops", "ports 2\nstatus 2 signal=5 sim=SIM_PIN\n"
                                         "answer 2 0 AT+CSQ\tOK\t+CSQ: 3,99\nbogus 1\nping 3\nring 1\nquit\n");
  // Operations go in on standard input and each but quit answers one line, errors included, so a
  // bad one does not stop those after it. Modem 2 has the names ttyUSB6 and ttyUSB5, from 4 * (2 -
  // 1) plus interfaces 2 and 1.
  const std::string out = testutil::RunCommand(std::string(MODEMSIM_PROGRAM) + " " +
                                               (dir / "sim").string() + " 2 < " + ops.string());
  EXPECT_EQ(out, "ok " + (dir / "sim" / "dev").string() + " " + (dir / "sim" / "sys").string() +
                     "\nok ttyUSB6 ttyUSB5\nok\nok\nerror неизвестная операция bogus\n"
                     "error нет такого модема\nerror неверные аргументы\n");
  for (const char* tty : {"ttyUSB1", "ttyUSB2", "ttyUSB5", "ttyUSB6"}) {
    EXPECT_TRUE(fs::is_symlink(dir / "sim" / "sys" / "class" / "tty" / tty)) << tty;
  }
  EXPECT_TRUE(fs::exists(dir / "sim" / "modem1.commands"));

  const fs::path quit = dir.Write("quit", "ports 1\nquit\n");
  // The quotes keep the shell from reading the bar as a pipe and the space as the end of the
  // argument. Names follow the order of the interfaces, control first, so "Application" belongs to
  // interface 3, the voice port.
  EXPECT_EQ(testutil::RunCommand(std::string(MODEMSIM_PROGRAM) + " " + (dir / "other").string() +
                                 " 1 usb=12d1:1506 ifaces=2,3 'names=PC UI|Application' < " +
                                 quit.string()),
            "ok " + (dir / "other" / "dev").string() + " " + (dir / "other" / "sys").string() +
                "\nok ttyUSB2 ttyUSB3\n");
  const fs::path port = fs::canonical(dir / "other" / "sys" / "class" / "tty" / "ttyUSB3" / "device");
  std::string product, name;
  std::ifstream(port.parent_path().parent_path() / "idProduct") >> product;
  std::getline(std::ifstream(port.parent_path() / "interface"), name);
  EXPECT_EQ(product, "1506");
  EXPECT_EQ(name, "Application");
}

}  // namespace
}  // namespace orbalt::modemsim

#include "modem/modem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "audio/pump.h"
#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"
#include "modem/testing/test_support.h"
#include "modemsim/sim.h"
#include "serialport/port.h"

namespace orbalt::modem {
namespace {

using namespace std::chrono_literals;
using modemsim::Answer;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A simulated modem on a fake clock, and the queue the modem's events go to. Time moves only
// while the last command the driver wrote is one the test lets run out (`stall`), so a silent
// answer or a wait after a command ends at once and every answered command keeps all its time.
// The command is taken from the driver's own trace, written before its wait begins: what the
// simulator has read lags behind, and a clock moved on that would run out the next command.
struct Rig {
  base::FakeClock clock;
  modemsim::Modem sim;
  base::Chan<Event> events{512, clock};
  std::shared_ptr<PINBook> book = std::make_shared<MemoryPINBook>();
  std::string pin;
  Trace trace;

  std::mutex mu;
  std::string last;
  std::function<bool(const std::string&)> stall = [](const std::string&) { return false; };
  std::atomic<bool> stop{false};
  std::jthread ticker;

  explicit Rig(modemsim::Modem::Options o = {}) : sim(withClock(std::move(o), clock)) {
    ticker = std::jthread([this] {
      while (!stop) {
        bool run;
        {
          std::lock_guard g(mu);
          run = !last.empty() && stall(last);
        }
        if (run) clock.Advance(500ms);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Rig() {
    stop = true;
    ticker = {};
  }

  // Waits until the start-up's own background reading is over and nothing waits on the clock.
  // A command after it waits for the reading to end, as commands run one at a time.
  void quiet(Modem& m) {
    EXPECT_TRUE(sim.WaitCommand("AT+CMGL=4"));
    EXPECT_TRUE(m.Ping());
    EXPECT_EQ(clock.Waiters(), 0);
  }

  static modemsim::Modem::Options withClock(modemsim::Modem::Options o, base::Clock& c) {
    o.clock = &c;
    return o;
  }

  void stallOn(std::function<bool(const std::string&)> f) {
    std::lock_guard g(mu);
    stall = std::move(f);
  }

  Options options() {
    Options o;
    o.Log = [this](std::string_view, std::string_view dir, std::string_view text) {
      trace.add(dir, text);
      if (dir == ">>") {
        std::lock_guard g(mu);
        last = std::string(text);
      }
    };
    o.Events = &events;
    o.Book = book;
    o.Clock = &clock;
    o.PIN = [this](const std::string&) { return pin; };
    return o;
  }

  base::Result<std::shared_ptr<Modem>> open() {
    return Modem::Open(sim.ControlPath(), sim.VoicePath(), options());
  }

  // The next event, waited for in real time.
  std::optional<Event> next() {
    std::optional<Event> e;
    testutil::Eventually([&] { return (e = events.TryRecv()).has_value(); });
    return e;
  }

  int count(std::string_view prefix) {
    int n = 0;
    for (const auto& c : sim.Commands()) n += c.starts_with(prefix);
    return n;
  }
};

TEST(ModemOpen, StartUpTable) {
  using Opts = std::function<void(modemsim::Modem::Options&)>;
  using Setup = std::function<void(modemsim::Modem&)>;
  using Stall = std::function<bool(const std::string&)>;
  using Check = std::function<void(Rig&, Modem&)>;
  struct Case {
    Case(std::string n, Opts o, Setup su, Stall st, std::string e, Check c, std::string sim = "")
        : name(std::move(n)), opts(std::move(o)), setup(std::move(su)), stall(std::move(st)),
          err(std::move(e)), check(std::move(c)), simEvent(std::move(sim)) {}
    std::string name;
    Opts opts;
    Setup setup;
    Stall stall;
    std::string err;  // open fails with a text holding this
    Check check;
    std::string simEvent;  // the EventSIM detail sent during the open
  };
  const std::vector<Case> cases = {
      {"defaults", {}, {}, {}, "",
       [](Rig& r, Modem& m) {
         EXPECT_EQ(m.IMEI, "861234567890123");
         EXPECT_EQ(m.Manufacturer, "huawei");
         EXPECT_EQ(m.Model, "E1550");
         EXPECT_EQ(m.Revision, "11.608.12.02.00");
         EXPECT_EQ(m.Short(), "E1550-0123");
         EXPECT_EQ(m.IMSI(), "250021234567890");
         EXPECT_EQ(m.ICCID(), "8970101234567890123");
         Status s = m.GetStatus();
         EXPECT_TRUE(s.Voice);
         EXPECT_EQ(s.SIM, "READY");
         EXPECT_EQ(s.Signal, 20);
         EXPECT_EQ(s.Operator, "MegaFon");
         EXPECT_EQ(s.Reg, 1);
         EXPECT_FALSE(s.RadioOff);
         EXPECT_TRUE(r.sim.WaitCommand("AT+CMGL=4"));
         EXPECT_EQ(r.count("AT+CNMI="), 1);
       }},
      {"only short lines to the IMEI query", {},
       [](modemsim::Modem& s) { s.Override("AT+CGSN", Answer::With({"12345", "678"})); }, {},
       "не удалось прочитать IMEI", {}},
      {"silence", [](modemsim::Modem::Options& o) { o.hung = true; }, {},
       [](const std::string&) { return true; }, "модем не отвечает на AT: модем не ответил вовремя",
       {}},
      {"maker with its prefix", {},
       [](modemsim::Modem& s) { s.Override("AT+CGMI", Answer::With({"+CGMI: \"HUAWEI\""})); }, {},
       "", [](Rig&, Modem& m) { EXPECT_EQ(m.Manufacturer, "HUAWEI"); }},
      {"voice switched on", [](modemsim::Modem::Options& o) { o.status.Voice = 1; }, {}, {}, "",
       [](Rig& r, Modem& m) {
         EXPECT_EQ(r.count("AT^CVOICE=0"), 1);
         EXPECT_TRUE(m.GetStatus().Voice);
         EXPECT_EQ(m.GetStatus().VoiceInfo, "^CVOICE: 0,8000,16,20");
       }},
      {"voice query refused", {}, [](modemsim::Modem& s) { s.Override("AT^CVOICE?", Answer::Error()); },
       {}, "",
       [](Rig&, Modem& m) {
         EXPECT_FALSE(m.GetStatus().Voice);
         EXPECT_EQ(m.GetStatus().VoiceInfo, "нет поддержки (^CVOICE: ошибка)");
       }},
      {"no SIM", [](modemsim::Modem::Options& o) { o.status.SIMError = 10; }, {}, {}, "",
       [](Rig&, Modem& m) {
         EXPECT_EQ(m.GetStatus().SIM, "NOT INSERTED");
         EXPECT_EQ(m.GetStatus().SIMText(), "не вставлена");
       },
       "не вставлена"},
      {"SIM silent", {}, [](modemsim::Modem& s) { s.Override("AT+CPIN?", Answer::Silence()); },
       [](const std::string& c) { return c == "AT+CPIN?"; }, "",
       [](Rig&, Modem& m) { EXPECT_EQ(m.GetStatus().SIM, "ERROR"); }, "SIM не отвечает"},
      {"first message indication form refused", {},
       [](modemsim::Modem& s) { s.Override("AT+CNMI=2,1,0,2,0", Answer::Error()); }, {}, "",
       [](Rig& r, Modem&) { EXPECT_EQ(r.count("AT+CNMI=2,1,0,1,0"), 1); }},
      {"ICCID from the SIM file", {},
       [](modemsim::Modem& s) {
         s.Override("AT^ICCID?", Answer::Error());
         s.Override("AT+CRSM=176,12258,0,0,10",
                    Answer::With({"+CRSM: 144,0,\"980701214365870921F3\""}));
       },
       {}, "", [](Rig&, Modem& m) { EXPECT_EQ(m.ICCID(), "8970101234567890123"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    modemsim::Modem::Options so;
    if (c.opts) c.opts(so);
    Rig r(so);
    if (c.setup) c.setup(r.sim);
    if (c.stall) r.stallOn(c.stall);
    auto m = r.open();
    if (!c.err.empty()) {
      ASSERT_FALSE(m);
      EXPECT_THAT(m.error().Message(), HasSubstr(c.err));
      if (c.name == "silence") {
        // The tries time out faster than the simulator reads them: wait for all to arrive.
        EXPECT_TRUE(r.sim.WaitCommand("AT", 3));
        EXPECT_EQ(r.count("AT"), 3);
      }
      // The discarded modem still reports its session closed, once.
      auto e = r.next();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Type, EventClosed);
      EXPECT_FALSE(r.events.TryRecv());
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    if (!c.simEvent.empty()) {
      auto e = r.next();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Type, EventSIM);
      EXPECT_EQ(e->Detail, c.simEvent);
      EXPECT_EQ(e->Modem, *m);
    }
    if (c.check) c.check(r, **m);
    EXPECT_TRUE((*m)->Close());
    EXPECT_FALSE(r.events.TryRecv()) << "Close sends no event";
  }
}

TEST(ModemPIN, RightPINOnceThenReady) {
  modemsim::Modem::Options so;
  so.status.SIM = "SIM PIN";
  Rig r(so);
  r.pin = "1234";
  r.stallOn([](const std::string& c) { return c.starts_with("AT+CPIN="); });
  auto m = r.open();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(r.count("AT+CPIN="), 1);
  EXPECT_EQ((*m)->GetStatus().SIM, "READY");
  EXPECT_EQ((*m)->IMSI(), "250021234567890");
  EXPECT_FALSE(r.events.TryRecv());
  (*m)->Close();
  for (const auto& l : r.trace.all()) EXPECT_THAT(l, Not(HasSubstr("1234\""))) << l;
}

// A refused PIN is never entered into that SIM again: not after a radio switch-on, nor by a new
// modem on the same book, nor by a new book over the same file; a changed PIN is tried once,
// and a malformed one never.
TEST(ModemPIN, RefusedPINIsNotRetried) {
  modemsim::Modem::Options so;
  so.status.SIM = "SIM PIN";
  Rig r(so);
  testutil::TempDir dir;
  const auto file = dir / std::string(kPINBookFile);
  auto book = FilePINBook::Open(file);
  ASSERT_TRUE(book) << book.error().Message();
  r.book = *book;
  r.pin = "9876";
  auto m = r.open();
  ASSERT_TRUE(m) << m.error().Message();
  auto e = r.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, EventSIM);
  EXPECT_EQ(e->Detail, "неверный PIN-код: +CME ERROR: 16");
  EXPECT_EQ((*m)->GetStatus().SIM, "SIM PIN");
  EXPECT_EQ(r.count("AT+CPIN="), 1);

  ASSERT_TRUE((*m)->Radio(false));
  EXPECT_EQ((*m)->GetStatus().Signal, 99);
  const int regs = r.count("AT+CREG?");
  ASSERT_TRUE((*m)->Radio(true));
  r.clock.AwaitWaiters(1);
  r.clock.Advance(3s);
  ASSERT_TRUE(r.sim.WaitCommand("AT+CREG?", regs + 1));
  // Every answer read before the close: a late one would reach the next modem on this port.
  ASSERT_TRUE((*m)->Ping());
  EXPECT_EQ(r.count("AT+CPIN="), 1);
  ASSERT_TRUE((*m)->Close());

  auto again = r.open();
  ASSERT_TRUE(again) << again.error().Message();
  e = r.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Detail,
            "PIN-код не введён: SIM-карта уже отклонила этот PIN — укажите верный PIN в "
            "настройках модема");
  EXPECT_EQ((*again)->GetStatus().SIM, "SIM PIN");
  EXPECT_EQ(r.count("AT+CPIN="), 1);
  ASSERT_TRUE((*again)->Close());

  book = FilePINBook::Open(file);  // as after a restart of the program
  ASSERT_TRUE(book) << book.error().Message();
  r.book = *book;
  auto restarted = r.open();
  ASSERT_TRUE(restarted);
  e = r.next();
  ASSERT_TRUE(e);
  EXPECT_THAT(e->Detail, HasSubstr("SIM-карта уже отклонила этот PIN"));
  EXPECT_EQ(r.count("AT+CPIN="), 1);
  ASSERT_TRUE((*restarted)->Close());

  r.pin = "12a4";
  auto bad = r.open();
  ASSERT_TRUE(bad);
  e = r.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Detail, "PIN-код в настройках должен состоять из 4–8 цифр");
  EXPECT_EQ(r.count("AT+CPIN="), 1);
  ASSERT_TRUE((*bad)->Close());

  r.pin = "1234";
  r.stallOn([](const std::string& c) { return c.starts_with("AT+CPIN="); });
  auto good = r.open();
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)->GetStatus().SIM, "READY");
  EXPECT_EQ(r.count("AT+CPIN="), 2);
  ASSERT_TRUE((*good)->Close());
  // The accepted PIN cleared the SIM's entry: a later refusal counts afresh.
  book = FilePINBook::Open(file);
  ASSERT_TRUE(book);
  EXPECT_FALSE((*book)->Refused("8970101234567890123", "9876"));

  for (const auto& l : r.trace.all()) EXPECT_THAT(l, Not(HasSubstr("9876"))) << l;
}

TEST(ModemCalls, DialAndKeysAreAllowListed) {
  Rig r;
  auto m = r.open();
  ASSERT_TRUE(m) << m.error().Message();
  struct Dial {
    std::string in, sent, err;
  };
  for (const Dial& d : std::vector<Dial>{
           {"+7 (916) 123-45-67", "ATD+79161234567;", ""},
           {"123;+CFUN=0", "", "неверный номер: \"123;+CFUN=0\""},
           {"12a", "", "неверный номер: \"12a\""},
           {"", "", "пустой номер"},
           {" - ", "", "пустой номер"},
       }) {
    SCOPED_TRACE(d.in);
    const int before = r.count("ATD");
    auto res = (*m)->Dial(d.in);
    if (d.err.empty()) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(r.count(d.sent), 1);
      EXPECT_TRUE((*m)->InCall());
      ASSERT_TRUE((*m)->Hangup());
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), d.err);
      EXPECT_EQ(r.count("ATD"), before);
    }
  }
  struct Key {
    char k;
    bool ok;
  };
  for (const Key& k : std::vector<Key>{{'5', true}, {'#', true}, {'D', true}, {'E', false}, {'\r', false}}) {
    SCOPED_TRACE(k.k);
    auto res = (*m)->SendDTMF(k.k);
    EXPECT_EQ(res.has_value(), k.ok);
    if (!k.ok) {
      EXPECT_THAT(res.error().Message(), HasSubstr("недопустимая кнопка DTMF"));
    }
  }
  EXPECT_EQ(r.count("AT^DTMF=1,"), 3);
  (*m)->Close();
}

// The event types up to and including the first of type `last`.
std::vector<EventType> until(Rig& r, EventType last) {
  std::vector<EventType> got;
  while (auto e = r.next()) {
    got.push_back(e->Type);
    if (e->Type == last) break;
  }
  return got;
}

TEST(ModemCalls, OutgoingIncomingAndHangup) {
  Rig r;
  auto m = r.open();
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE((*m)->Dial("101"));
  EXPECT_EQ(until(r, EventConnected),
            (std::vector<EventType>{EventDialing, EventAlerting, EventConnected}));
  r.sim.Override("AT+CHUP", Answer::Error());
  ASSERT_TRUE((*m)->Hangup());
  EXPECT_EQ(r.count("ATH"), 1);
  EXPECT_EQ(until(r, EventCallEnded).back(), EventCallEnded);
  EXPECT_FALSE((*m)->InCall());

  modemsim::CallScript busy;
  busy.end = modemsim::CallScript::End::BusyFinal;
  r.sim.ScriptCall("102", busy);
  auto d = (*m)->Dial("102");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(ErrAT));
  EXPECT_THAT(d.error().Message(), HasSubstr("BUSY"));

  // A busy number the network reports as a call end instead.
  modemsim::CallScript rejected;
  rejected.answered = false;
  rejected.cause = 17;
  r.sim.ScriptCall("103", rejected);
  ASSERT_TRUE((*m)->Dial("103"));
  std::optional<Event> end;
  while ((end = r.next()) && end->Type != EventCallEnded) {
  }
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Cause, 17);
  EXPECT_EQ(end->Detail, "длительность 0 с, причина 17 (абонент занят)");
  EXPECT_FALSE((*m)->InCall());

  r.sim.Ring("+79161234567");
  auto e = r.next();
  ASSERT_TRUE(e);
  while (e && e->Type != EventRing) e = r.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Number, "+79161234567");
  ASSERT_TRUE((*m)->Answer());
  EXPECT_EQ(until(r, EventConnected).back(), EventConnected);
  EXPECT_TRUE((*m)->InCall());
  (*m)->Close();
}

TEST(ModemEvents, UnsolicitedResultsTable) {
  struct Want {
    Want(EventType t, std::string n = "", std::string d = "", int c = 0, int s = 0)
        : type(t), number(std::move(n)), detail(std::move(d)), cause(c), status(s) {}
    EventType type;
    std::string number, detail;
    int cause;
    int status;
  };
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<Want> want;
  };
  const std::vector<Case> cases = {
      {"RING then CLIP", {"RING", "+CLIP: \"+79161234567\",145", "RING", "RING"},
       {{EventRing, "+79161234567"}}},
      {"RING RING", {"RING", "RING", "+CLIP: \"+7916\",145"}, {{EventRing, ""}}},
      {"connected then two RINGs", {"+CLIP: \"1\",129", "^CONN:1,0", "RING", "RING"},
       {{EventRing, "1"}, {EventConnected}, {EventRing, ""}}},
      {"CEND with cause", {"^ORIG:1,0", "^CEND: 1,35,104,16"},
       {{EventDialing}, {EventCallEnded, "", "длительность 35 с, причина 16 (обычное завершение)", 16}}},
      {"CEND without cause and no call", {"^CEND: 1,0,21"}, {{EventCallEnded, "", "длительность 0 с", 0}}},
      {"BUSY with no call", {"BUSY"}, {{EventCallEnded, "", "BUSY", 17}}},
      {"registration twice", {"+CREG: 2", "+CREG: 2", "+CREG: 1,\"00AB\",\"1234\""},
       {{EventRegistration, "", "", 0, 2}}},
      {"no signal", {"^RSSI: 99"}, {{EventSignal, "", "", 0, 99}}},
      {"ignored", {"^BOOT:1,2", "^MODE:5,4", "+PACSP1", "^CONF:1"}, {{EventAlerting}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto m = r.open();
    ASSERT_TRUE(m) << m.error().Message();
    for (const auto& l : c.lines) r.sim.Send(l);
    r.sim.Send("^RSSI: 7");  // the end of the case
    std::vector<Event> got;
    while (true) {
      auto e = r.next();
      ASSERT_TRUE(e);
      if (e->Type == EventSignal && e->Status == 7) break;
      got.push_back(*e);
    }
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].Type, c.want[i].type) << i;
      EXPECT_EQ(got[i].Number, c.want[i].number) << i;
      EXPECT_EQ(got[i].Detail, c.want[i].detail) << i;
      EXPECT_EQ(got[i].Cause, c.want[i].cause) << i;
      EXPECT_EQ(got[i].Status, c.want[i].status) << i;
      EXPECT_EQ(got[i].Modem, *m);
    }
    (*m)->Close();
  }
}

TEST(ModemEvents, SIMStatusSetsUpTheSIMAfterTwoSeconds) {
  Rig r;
  auto m = r.open();
  ASSERT_TRUE(m) << m.error().Message();
  r.quiet(**m);
  r.sim.Send("^SIMST: 1");
  r.clock.AwaitWaiters(1);
  r.clock.Advance(2s);
  auto e = r.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, EventSIM);
  EXPECT_EQ(e->Detail, "SIM готова");
  (*m)->Close();
}

TEST(ModemLoss, UnplugGivesOneClosedEventAndCloseJoinsPendingWaits) {
  Rig r;
  auto m = r.open();
  ASSERT_TRUE(m) << m.error().Message();
  const std::string port = r.sim.ControlPath();
  r.sim.Unplug();
  auto e = r.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, EventClosed);
  EXPECT_EQ(e->Detail, port + ": чтение: устройство отключено");
  EXPECT_EQ(e->Modem, *m);
  (*m)->Close();
  EXPECT_FALSE(r.events.TryRecv());

  Rig r2;
  auto m2 = r2.open();
  ASSERT_TRUE(m2);
  r2.quiet(**m2);
  ASSERT_TRUE((*m2)->Radio(true));
  r2.clock.AwaitWaiters(1);  // the wait before the SIM setup
  ASSERT_TRUE((*m2)->Close());
  EXPECT_FALSE(r2.events.TryRecv());
}

TEST(ModemLoss, ResetThatTimesOutCountsAsSuccessAndAResetModemIsNotLost) {
  struct Case {
    std::string name;
    Answer answer;
    std::string err;  // empty: the reset counts as done
  };
  for (const Case& c : std::vector<Case>{
           {"answered", Answer::With({}), ""},
           {"silent", Answer::Silence(), ""},
           {"refused", Answer::Error("+CME ERROR: 3"), "модем отказался перезагружаться: +CME ERROR: 3"},
       }) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto m = r.open();
    ASSERT_TRUE(m) << m.error().Message();
    r.quiet(**m);
    r.sim.Override("AT+CFUN=1,1", c.answer);
    r.stallOn([](const std::string& cmd) { return cmd == "AT+CFUN=1,1"; });
    auto res = (*m)->Reset();
    if (c.err.empty()) {
      EXPECT_TRUE(res) << res.error().Message();
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.err);
    }
    // The modem restarting drops its port; that is no lost modem.
    r.sim.Unplug();
    EXPECT_TRUE((*m)->Done().Wait(std::chrono::steady_clock::time_point::max()));
    EXPECT_TRUE((*m)->Close());
    EXPECT_FALSE(r.events.TryRecv());
  }
}

// The pool's queue full: each event waits 2 s on the clock and is then lost, while the modem's
// call state follows the results as they come.
TEST(ModemEvents, AFullQueueLosesTheEventAfterTwoSeconds) {
  Rig r;
  base::Chan<Event> small{1, r.clock};
  Options o = r.options();
  o.Events = &small;
  auto m = Modem::Open(r.sim.ControlPath(), r.sim.VoicePath(), o);
  ASSERT_TRUE(m) << m.error().Message();
  r.quiet(**m);
  ASSERT_TRUE(small.TrySend(Event{}));  // the pool is busy elsewhere

  r.sim.Send("^ORIG:1,0");
  r.clock.AwaitWaiters(1);  // the offer of EventDialing
  EXPECT_TRUE((*m)->InCall());
  r.clock.Advance(1999ms);
  ASSERT_TRUE(r.clock.AwaitSettled());
  EXPECT_EQ(r.clock.Waiters(), 1) << "still offered just before 2 s";
  r.clock.Advance(1ms);

  r.sim.Send("^CEND:1,5,104,16");
  ASSERT_TRUE(testutil::Eventually([&] { return !(*m)->InCall(); }));
  r.clock.AwaitWaiters(1);  // the offer of EventCallEnded
  ASSERT_TRUE(small.TryRecv());  // room again: the waiting event goes in
  auto e = small.Recv(std::chrono::steady_clock::time_point::max());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, EventCallEnded) << "EventDialing was lost";
  EXPECT_EQ(e->Cause, 16);
  EXPECT_TRUE((*m)->Close());
}

// A holder that lets the modem go without Close while the dispatch task holds the last
// reference in an event the queue will not take: the modem is still closed and destroyed,
// away from its own task.
TEST(ModemLoss, TheLastReferenceDroppedByTheModemsOwnTask) {
  Rig r;
  base::Chan<Event> small{1, r.clock};
  Options o = r.options();
  o.Events = &small;
  const std::string port = r.sim.ControlPath();
  std::weak_ptr<Modem> weak;
  {
    auto m = Modem::Open(port, r.sim.VoicePath(), o);
    ASSERT_TRUE(m) << m.error().Message();
    r.quiet(**m);
    weak = *m;
    ASSERT_TRUE(small.TrySend(Event{}));
    r.sim.Send("^RSSI: 5");
    r.clock.AwaitWaiters(1);  // the dispatch task offers the event, holding the modem
  }
  EXPECT_FALSE(weak.expired());
  r.clock.Advance(2s);  // the offer ends and takes the last reference with it
  ASSERT_TRUE(testutil::Eventually([&] { return weak.expired(); }));
  // Destroyed means closed: the control port is free again.
  ASSERT_TRUE(testutil::Eventually([&] { return serialport::Open(port).has_value(); }));
  EXPECT_EQ(small.Size(), 1u);
}

std::vector<std::uint8_t> ramp(std::size_t n, int from) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i * 7);
  return b;
}

// The voice port as the engine's GSM channel runs it: opened, a pump started on it, then the
// modem's stream; both pumps pace on the test's clock.
TEST(ModemCalls, VoicePortCarriesTheCallThroughThePump) {
  Rig r;
  const auto theirs = ramp(3 * audio::kFrameBytes, 1);
  r.sim.PlayVoice(theirs);
  auto m = r.open();
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE((*m)->Dial("101"));
  EXPECT_EQ(until(r, EventConnected).back(), EventConnected);

  auto fd = (*m)->OpenVoicePort();
  ASSERT_TRUE(fd) << fd.error().Message();
  auto second = (*m)->OpenVoicePort();
  ASSERT_FALSE(second) << "the voice port is for one user at a time";
  EXPECT_THAT(second.error().Message(), HasSubstr(r.sim.VoicePath() + ": не удалось открыть порт"));

  audio::Pump pump(fd->Get(), r.clock);
  base::Chan<std::vector<std::uint8_t>> heard(1000);
  pump.OnRead = [&](std::vector<std::uint8_t> f) { heard.TrySend(std::move(f)); };
  const auto mine = ramp(3 * audio::kFrameBytes, 100);
  pump.Play(mine);
  ASSERT_TRUE(pump.Start());
  ASSERT_TRUE((*m)->StartVoiceStream());
  EXPECT_TRUE(r.sim.VoiceStreaming());

  std::vector<std::uint8_t> got;
  ASSERT_TRUE(testutil::Eventually([&] {
    r.clock.Advance(20ms);
    while (auto f = heard.TryRecv()) got.insert(got.end(), f->begin(), f->end());
    return got.size() >= theirs.size() && r.sim.Heard().size() >= mine.size();
  }));
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(theirs.size())),
            theirs);
  const auto h = r.sim.Heard();
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(mine.size())),
            mine);

  ASSERT_TRUE((*m)->Hangup());
  pump.Stop();
  fd->Reset();
  auto again = (*m)->OpenVoicePort();
  EXPECT_TRUE(again) << "free again once its user closed it";
  EXPECT_TRUE((*m)->Close());
}

TEST(ModemCalls, AModemWithoutAVoicePortSaysSo) {
  modemsim::Modem::Options so;
  so.voicePort = false;
  Rig r(so);
  auto m = r.open();
  ASSERT_TRUE(m) << m.error().Message();
  auto none = (*m)->OpenVoicePort();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "голосовой порт модема не найден");
  EXPECT_TRUE((*m)->Close());
}

}  // namespace
}  // namespace orbalt::modem

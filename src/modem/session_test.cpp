/*
 * Runs the session against a simulated modem, with both on one fake clock. A command blocks its
 * thread, so a test of time-outs starts it on another, waits until the simulator has seen it and
 * the clock has a waiter, and only then moves the time. Since the reader handles lines in order, a
 * test that has received a later result knows the earlier lines were dealt with. The line splitter
 * is also tested by itself, without a port.
 */
#include "modem/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "base/testutil/process.h"
#include "modem/testing/test_support.h"
#include "modemsim/sim.h"

namespace orbalt::modem {
namespace {

using namespace std::chrono_literals;
using modemsim::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A 23-octet SMS-SUBMIT behind an empty service-centre part.
constexpr std::string_view kPDU = "0011000B919721436587F00000AA0AE8329BFD4697D9EC37";

modemsim::Modem::Options options(base::Clock& clock) {
  modemsim::Modem::Options o;
  o.clock = &clock;
  return o;
}

// A session on the simulator's control port, on a fake clock.
struct Fixture {
  // The order of members matters: sim is built with the address of clock, and s is destroyed
  // first, so its reader has ended before the trace it writes to goes away.
  base::FakeClock clock;
  modemsim::Modem sim{options(clock)};
  Trace trace;
  std::unique_ptr<Session> s;

  Fixture() {
    auto port = serialport::Open(sim.ControlPath());
    // A fatal assertion cannot be used in a constructor. On failure s stays null, which is why the
    // tests check it first.
    EXPECT_TRUE(port) << port.error().Message();
    if (!port) return;
    s = std::make_unique<Session>(
        "ttyUSB1", std::move(*port),
        [this](std::string_view, std::string_view dir, std::string_view text) { trace.add(dir, text); },
        clock);
  }

  // Runs a command on another thread; one that is still waiting after 10 s is a failure, and
  // the clock is moved far on to end it.
  Reply run(std::function<Reply()> fn) {
    // The limit on the next line is real time: the command's own time-out runs on the fake clock,
    // which stands still until a test moves it.
    auto f = std::async(std::launch::async, std::move(fn));
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the command did not end";
      clock.Advance(24h);
    }
    return f.get();
  }

  // The next unsolicited result, waited for in real time (the queue runs on the fake clock).
  std::optional<URC> urc() {
    std::optional<URC> u;
    // A drained queue ends the wait too, so once the session has ended the result is empty instead
    // of a long wait.
    testutil::Eventually([&] { return (u = s->URCs().TryRecv()).has_value() || s->URCs().Drained(); });
    return u;
  }
};

std::string errText(const Reply& r) { return r.Err ? r.Err->Message() : ""; }

// One command and what must come of it. Empty data runs it through Cmd, other data through
// CmdPrompt; reachesModem is false where the session must refuse it before writing.
struct Edge {
  const char* name;
  std::function<void(modemsim::Modem&)> setup;
  std::string cmd, data;
  std::vector<std::string> lines;
  std::string err;  // empty: success
  std::vector<URC> urcs;
  bool reachesModem = true;
};

TEST(Session, EdgeCases) {
  const auto over = [](std::string cmd, Answer a) {
    return [cmd, a](modemsim::Modem& m) { m.Override(cmd, a); };
  };
  // The length in AT+CMGS must fit kPDU: 48 hex digits are 24 octets, less the one service-centre
  // octet makes 23, so 22 is refused with 304. The NUL case gives its string length, 13, as the
  // literal would otherwise end at the NUL.
  const Edge cases[] = {
      {"the prompt without a line end, then the reference", nullptr, "AT+CMGS=23",
       std::string(kPDU), {"+CMGS: 17"}, "", {}},
      {"BUSY ends a dial", [](auto& m) {
         modemsim::CallScript cs;
         cs.end = modemsim::CallScript::End::BusyFinal;
         m.ScriptCall("123", cs);
       },
       "ATD123;", "", {}, "ATD123; → BUSY", {}},
      {"+CREG: answers AT+CREG?", over("AT+CREG?", Answer::With({"+CREG: 1,\"00A1\",\"1234\""})),
       "AT+CREG?", "", {"+CREG: 1,\"00A1\",\"1234\""}, "", {}},
      {"a +CMT: and its PDU inside a command are an unsolicited result",
       over("AT+CSQ", Answer::With({"+CMT: ,23", std::string(kPDU), "+CSQ: 17,99"})), "AT+CSQ", "",
       {"+CSQ: 17,99"}, "", {{"+CMT: ,23", std::string(kPDU)}}},
      {"the echo in any case is skipped", over("AT+CSQ", Answer::With({"at+csq", "+CSQ: 17,99"})),
       "AT+CSQ", "", {"+CSQ: 17,99"}, "", {}},
      {"a CME error is the final line", [](auto& m) { m.Update([](auto& st) { st.SIMError = 10; }); },
       "AT+CPIN?", "", {}, "AT+CPIN? → +CME ERROR: 10", {}},
      {"an unknown command", nullptr, "AT+FOO", "", {}, "AT+FOO → ERROR", {}},
      {"the answer of a USSD inside its command", [](auto& m) {
         modemsim::USSD u;
         u.text = "Balance 10";
         u.when = modemsim::USSD::When::Inside;
         m.SetUSSD(u);
       }, "AT+CUSD=1,\"*100#\",15", "", {"+CUSD: 0,\"Balance 10\",15"}, "", {}},
      {"a refused command writes nothing", nullptr, "AT+CUSD=1,\"*100#\rATD112;\",15", "", {},
       "недопустимый символ в команде модема", {}, false},
      {"NUL in a command", nullptr, std::string("AT+CPIN=\"12\0\"", 13), "", {},
       "недопустимый символ в команде модема", {}, false},
      {"refused prompt data writes nothing", nullptr, "AT+CMGS=23", std::string(kPDU) + "\x1a" + "ATD1;",
       {}, "недопустимый символ в данных для отправки", {}, false},
      {"+CMS ERROR after the echo ends the prompt wait at once",
       over("AT+CMGS=*", Answer::Error("+CMS ERROR: 500")), "AT+CMGS=23", std::string(kPDU), {},
       "AT+CMGS=23 → +CMS ERROR: 500", {}},
      {"a part refused after its data", [](auto& m) { m.RefuseSend(1); }, "AT+CMGS=23",
       std::string(kPDU), {}, "AT+CMGS=23 → +CMS ERROR: 500", {}},
      {"a length that does not add up", nullptr, "AT+CMGS=22", std::string(kPDU), {},
       "AT+CMGS=22 → +CMS ERROR: 304", {}},
  };
  for (const Edge& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.s);
    if (c.setup) c.setup(f.sim);
    Reply r = f.run([&] {
      return c.data.empty() ? f.s->Cmd(c.cmd, 5s) : f.s->CmdPrompt(c.cmd, c.data, 5s);
    });
    EXPECT_EQ(r.Lines, c.lines);
    EXPECT_EQ(errText(r), c.err);
    // The arrow marks an error the modem reported, built from the command and its final line; the
    // session's own refusals have none and leave AT unset.
    if (c.err.find(" → ") != std::string::npos) {
      ASSERT_TRUE(r.AT);
      EXPECT_EQ(r.AT->Cmd, c.cmd);
      EXPECT_EQ(c.err, c.cmd + " → " + r.AT->Resp);
      EXPECT_TRUE(r.Err->Is(ErrAT));
    }
    for (const URC& u : c.urcs) EXPECT_EQ(f.urc(), u);
    if (c.reachesModem) {
      EXPECT_THAT(f.sim.Commands(), ElementsAre(c.cmd));
    } else {
      // A command that cannot reach the modem leaves the session usable.
      EXPECT_TRUE(f.run([&] { return f.s->Cmd("AT", 5s); }).Ok());
      EXPECT_THAT(f.sim.Commands(), ElementsAre("AT"));
      EXPECT_THAT(f.sim.PDUs(), IsEmpty());
    }
  }
}

TEST(LineReader, APromptFollowedByALineInTheSameReadIsThePrompt) {
  LineReader r;
  std::vector<std::string> lines;
  int prompts = 0;
  // The CR and LF run after the echo gives only empty lines, which are dropped. "> " is trimmed to
  // ">" and counted once, since nothing is left after the last line end to be taken as a second
  // prompt.
  r.Feed("AT+CMGS=23\r\r\n> \r\n+CDSI: \"SM\",0\r\n",
         [&](std::string_view l) { lines.emplace_back(l); }, [&] { ++prompts; });
  EXPECT_EQ(prompts, 1);
  EXPECT_THAT(lines, ElementsAre("AT+CMGS=23", "+CDSI: \"SM\",0"));
}

TEST(Session, ALineAfterTheFinalResultIsNoLongerTheCommands) {
  Fixture f;
  ASSERT_TRUE(f.s);
  // The answer and the result in one write: the command has not returned when they are read.
  f.sim.Override("AT+CUSD=1*", Answer::With({}, "OK\r\n\r\n+CUSD: 0,\"Balance 10\",15"));
  Reply r = f.run([&] { return f.s->Cmd("AT+CUSD=1,\"*100#\",15", 10s); });
  EXPECT_TRUE(r.Ok()) << errText(r);
  EXPECT_THAT(r.Lines, IsEmpty());
  // The command accepts "+CUSD:" as its own, so without the finished mark this line could have
  // landed in r.Lines.
  EXPECT_EQ(f.urc(), (URC{"+CUSD: 0,\"Balance 10\",15", ""}));
}

TEST(Session, EmptyPromptDataIsRefusedBeforeWriting) {
  Fixture f;
  ASSERT_TRUE(f.s);
  Reply r = f.s->CmdPrompt("AT+CMGS=23", "", 5s);
  EXPECT_EQ(errText(r), "пустые данные для отправки");
  EXPECT_TRUE(f.run([&] { return f.s->Cmd("AT", 5s); }).Ok());
  EXPECT_THAT(f.sim.Commands(), ElementsAre("AT"));
}

TEST(Session, LinesBetweenCommandsAreSortedOut) {
  Fixture f;
  ASSERT_TRUE(f.s);
  f.sim.Send("RING");
  f.sim.Send("BUSY");
  f.sim.Send("+CREG: 1");
  f.sim.Send("+CDS: 25");
  f.sim.Send("0006");
  f.sim.Send("OK");  // belongs to nobody: only the trace shows it
  f.sim.Send("^RSSI: 17");
  EXPECT_EQ(f.urc(), (URC{"RING", ""}));
  EXPECT_EQ(f.urc(), (URC{"BUSY", ""}));
  EXPECT_EQ(f.urc(), (URC{"+CREG: 1", ""}));
  EXPECT_EQ(f.urc(), (URC{"+CDS: 25", "0006"}));
  EXPECT_EQ(f.urc(), (URC{"^RSSI: 17", ""}));
  // No waiting is needed: "^RSSI: 17" was sent after the "OK" and has been received, so the "OK"
  // is already traced.
  EXPECT_THAT(f.trace.all(), testing::Contains("<< OK"));
}

TEST(Session, ATimeOutWaitingForThePromptCancelsWithEsc) {
  Fixture f;
  ASSERT_TRUE(f.s);
  f.sim.Override("AT+CMGS=*", Answer::Silence());
  auto r = std::async(std::launch::async, [&] { return f.s->CmdPrompt("AT+CMGS=23", kPDU, 90s); });
  ASSERT_TRUE(f.sim.WaitCommand("AT+CMGS=23"));
  // The deadline is set from the clock after the write. Moving the time before the command waits
  // could put it at 180 s, and the 90 s below would never reach it.
  f.clock.AwaitWaiters(1);
  f.clock.Advance(90s);
  Reply got = r.get();
  EXPECT_TRUE(got.Err && got.Err->Is(ErrTimeout)) << errText(got);
  EXPECT_THAT(got.Lines, IsEmpty());
  EXPECT_TRUE(testutil::Eventually([&] { return f.sim.Escapes() == 1; }));
}

TEST(Session, ATimeOutWaitingForTheResultKeepsTheLinesAndWritesNothing) {
  Fixture f;
  ASSERT_TRUE(f.s);
  // The empty second argument leaves out the final result, so the command gets its line but does
  // not end by itself.
  Answer a = Answer::With({"+COPS: 0,0,\"MTS\",0"}, "");
  a.After = {"^RSSI: 5"};
  f.sim.Override("AT+COPS?", a);
  auto r = std::async(std::launch::async, [&] { return f.s->Cmd("AT+COPS?", 5s); });
  ASSERT_TRUE(f.sim.WaitCommand("AT+COPS?"));
  // Lines are handled in order: once the result after it is queued, the line is the command's
  // (its trace line comes before that).
  EXPECT_EQ(f.urc(), (URC{"^RSSI: 5", ""}));
  f.clock.AwaitWaiters(1);
  f.clock.Advance(5s);
  Reply got = r.get();
  EXPECT_TRUE(got.Err && got.Err->Is(ErrTimeout));
  EXPECT_EQ(errText(got), "модем не ответил вовремя");
  EXPECT_THAT(got.Lines, ElementsAre("+COPS: 0,0,\"MTS\",0"));
  EXPECT_EQ(f.sim.Escapes(), 0);
}

TEST(Session, ALateResultIsTakenAsTheNextCommandsAnswer) {
  Fixture f;
  ASSERT_TRUE(f.s);
  f.sim.Override("AT+CGMI", Answer::With({"huawei"}).Delayed(5s));
  // Gives no answer of its own, so whatever the second command returns must come from the first.
  f.sim.Override("AT+CGMM", Answer::Silence());
  auto first = std::async(std::launch::async, [&] { return f.s->Cmd("AT+CGMI", 1s); });
  ASSERT_TRUE(f.sim.WaitCommand("AT+CGMI"));
  // The echo is read first, or it would be the next command's first line.
  ASSERT_TRUE(testutil::Eventually([&] { return testing::Value(f.trace.all(), testing::Contains("<< AT+CGMI")); }));
  f.clock.AwaitWaiters(2);  // the command and the simulator's timer
  f.clock.Advance(1s);
  EXPECT_TRUE(first.get().Err->Is(ErrTimeout));
  auto second = std::async(std::launch::async, [&] { return f.s->Cmd("AT+CGMM", 10s); });
  ASSERT_TRUE(f.sim.WaitCommand("AT+CGMM"));
  f.clock.AwaitWaiters(2);
  // The simulator's answer is due at 5 s. The first command gave up at 1 s, so 4 s more bring the
  // answer while the second, which has until 11 s, is waiting.
  f.clock.Advance(4s);
  Reply got = second.get();
  EXPECT_TRUE(got.Ok()) << errText(got);
  // Answers carry no mark of their command: lines go to whichever one is running when they come.
  EXPECT_THAT(got.Lines, ElementsAre("huawei"));
}

TEST(Session, CloseEndsAWaitingCommandAndLaterOnesFailAtOnce) {
  Fixture f;
  ASSERT_TRUE(f.s);
  f.sim.Hang(true);
  auto r = std::async(std::launch::async, [&] { return f.s->Cmd("AT", 5s); });
  ASSERT_TRUE(f.sim.WaitCommand("AT"));
  // Close comes from this thread while the command is still waiting, and must end it without the
  // fake clock moving.
  EXPECT_TRUE(f.s->Close());
  Reply got = r.get();
  EXPECT_TRUE(got.Err && got.Err->Is(ErrSessionClosed));
  EXPECT_EQ(errText(got), "соединение с модемом закрыто");
  EXPECT_TRUE(f.s->Done().Fired());
  EXPECT_FALSE(f.s->Err()) << "a close is no read error";
  EXPECT_TRUE(f.s->URCs().Drained());
  EXPECT_TRUE(f.s->Cmd("AT", 5s).Err->Is(ErrSessionClosed));
  // Still only the first "AT": the one after the close was refused before writing.
  EXPECT_EQ(f.sim.Commands().size(), 1u);
  EXPECT_TRUE(f.s->Close());
}

TEST(Session, AnUnpluggedModemEndsTheSessionWithTheReadError) {
  Fixture f;
  ASSERT_TRUE(f.s);
  f.sim.Send("RING");
  // RING must be in the queue before the unplugging, or the session could end without having read
  // it.
  ASSERT_TRUE(testutil::Eventually([&] { return f.s->URCs().Size() == 1; }));
  f.sim.Unplug();
  ASSERT_TRUE(testutil::Eventually([&] { return f.s->Done().Fired(); }));
  ASSERT_TRUE(f.s->Err());
  EXPECT_THAT(f.s->Err()->Message(), HasSubstr(": чтение: устройство отключено"));
  EXPECT_EQ(f.urc(), (URC{"RING", ""})) << "what was queued is still read";
  EXPECT_FALSE(f.urc());
}

TEST(Session, AFullResultQueueLosesTheNextWithATraceLine) {
  Fixture f;
  ASSERT_TRUE(f.s);
  // Sends 257 results, 0 to 256, into a queue of 256 that nobody reads, so just the last finds no
  // room.
  for (std::size_t i = 0; i <= kURCCapacity; ++i) f.sim.Send("^RSSI: " + std::to_string(i));
  const std::string lost = "!! очередь URC переполнена, потеряно: ^RSSI: 256";
  EXPECT_TRUE(testutil::Eventually([&] { return testing::Value(f.trace.all(), testing::Contains(lost)); }));
  EXPECT_EQ(f.s->URCs().Size(), kURCCapacity);
  EXPECT_EQ(f.urc(), (URC{"^RSSI: 0", ""}));
}

TEST(Session, ALongRunWithoutLineEndIsDropped) {
  Fixture f;
  ASSERT_TRUE(f.s);
  // 70000 is above kMaxPartialLine, 65536. At least 65537 bytes are dropped together, so at most
  // 4463 can remain to be traced as a line.
  f.sim.SendRaw(std::string(70000, 'x'));
  f.sim.Send("RING");
  EXPECT_EQ(f.urc(), (URC{"RING", ""}));
  for (const std::string& l : f.trace.all()) EXPECT_LT(l.size(), 70000u);
}

TEST(Session, ThePINIsMaskedBothWays) {
  Fixture f;
  ASSERT_TRUE(f.s);
  f.sim.Update([](auto& st) { st.SIM = "SIM PIN"; });
  // In lower case, to show that the prefix is matched in any case while the trace keeps the text
  // as it was sent.
  Reply r = f.run([&] { return f.s->Cmd("at+cpin=\"1234\"", 5s); });
  EXPECT_TRUE(r.Ok()) << errText(r);
  const auto all = f.trace.all();
  EXPECT_THAT(all, testing::Contains(">> at+cpin=****"));
  EXPECT_THAT(all, testing::Contains("<< at+cpin=****")) << "the modem's echo";
  for (const std::string& l : all) EXPECT_THAT(l, Not(HasSubstr("1234")));
  EXPECT_EQ(maskSecret("AT+CLCK=\"SC\",1,\"0000\""), "AT+CLCK=****");
  EXPECT_EQ(maskSecret("AT+CPWD=\"SC\",\"1\",\"2\""), "AT+CPWD=****");
  EXPECT_EQ(maskSecret("AT+CPIN?"), "AT+CPIN?");
}

TEST(Session, CommandsFromManyThreadsRunOneAtATime) {
  Fixture f;
  ASSERT_TRUE(f.s);
  std::vector<std::future<Reply>> rs;
  for (int i = 0; i < 8; ++i) {
    rs.push_back(std::async(std::launch::async, [&, i] {
      // Odd and even callers send commands with different answers, so a line given to the wrong
      // caller would show below.
      return f.s->Cmd(i % 2 ? "AT+CSQ" : "AT+CGSN", 5s);
    }));
  }
  for (int i = 0; i < 8; ++i) {
    Reply r = rs[i].get();
    EXPECT_TRUE(r.Ok()) << errText(r);
    EXPECT_THAT(r.Lines, ElementsAre(i % 2 ? "+CSQ: 20,99" : "861234567890123"));
  }
}

}  // namespace
}  // namespace orbalt::modem

// Text messages and USSD against the simulated modem, with the PDUs made and read by python-gammu
// (an independent implementation) and time on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <future>
#include <sstream>

#include "base/testutil/command.h"
#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"
#include "gsm/pdu.h"
#include "gsm/ussd.h"
#include "modem/modem.h"
#include "modem/sms.h"
#include "modem/testing/test_support.h"
#include "modemsim/sim.h"

namespace orbalt::modem {
namespace {

using namespace std::chrono_literals;
using modemsim::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kFrom = "+79161234567";

std::string run(const std::string& args) {
  const auto script = testutil::SourceDir() / "src/modem/gammu_sms.py";
  return testutil::RunCommand("/usr/bin/python3 '" + script.string() + "' " + args);
}

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// The SMS-DELIVER PDUs that gammu makes for `text` from `from`, in order.
std::vector<std::string> deliverPDUs(const std::string& text, const std::string& from = kFrom) {
  std::string hex;
  for (unsigned char c : text) hex += fmt::format("{:02X}", c);
  return splitLines(run("deliver '" + from + "' " + hex));
}

struct Submitted {
  std::string number, text;
  int ref = 0, part = 0, parts = 0;
};

// How gammu reads the SMS-SUBMIT PDUs the simulator was given.
std::vector<Submitted> readSubmitted(const std::vector<std::string>& pdus) {
  std::string args = "submit";
  for (const auto& p : pdus) args += " " + p;
  std::vector<Submitted> out;
  for (const auto& l : splitLines(run(args))) {
    const auto j = nlohmann::json::parse(l);
    out.push_back({j["number"], j["text"], j["ref"], j["part"], j["parts"]});
  }
  return out;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The driver on a simulated modem whose time stands still unless a test moves it.
struct SMSRig {
  base::FakeClock clock;
  modemsim::Modem sim;
  base::Chan<Event> events{512, clock};
  Trace trace;
  std::shared_ptr<Modem> modem;

  SMSRig() : sim(simOptions(clock)) {}
  ~SMSRig() {
    if (modem) (void)modem->Close();
  }

  static modemsim::Modem::Options simOptions(base::Clock& c) {
    modemsim::Modem::Options o;
    o.clock = &c;
    return o;
  }

  void open() {
    Options o;
    o.Log = [this](std::string_view, std::string_view dir, std::string_view text) { trace.add(dir, text); };
    o.Events = &events;
    o.Clock = &clock;
    auto m = Modem::Open(sim.ControlPath(), sim.VoicePath(), o);
    ASSERT_TRUE(m) << m.error().Message();
    modem = *m;
  }

  // Opens and waits until the start-up's listing of an empty SIM is over.
  void openQuiet() {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(sim.WaitCommand("AT+CMGL=4"));
    ASSERT_TRUE(modem->Ping());  // waits for the listing, as commands run one at a time
  }

  std::optional<Event> next() {
    std::optional<Event> e;
    testutil::Eventually([&] { return (e = events.TryRecv()).has_value(); });
    return e;
  }

  // Closes the driver, which joins its tasks: every event it will ever send is then queued.
  std::vector<Event> closeAndDrain() {
    EXPECT_TRUE(modem->Close());
    std::vector<Event> out;
    while (auto e = events.TryRecv()) out.push_back(std::move(*e));
    return out;
  }

  int count(std::string_view cmd) {
    int n = 0;
    for (const auto& c : sim.Commands()) n += c == cmd;
    return n;
  }

  std::vector<std::string> commandsLike(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& c : sim.Commands()) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }
};

TEST(SMSReceive, IndicationIsReadDeletedAndReported) {
  SMSRig r;
  ASSERT_NO_FATAL_FAILURE(r.openQuiet());
  const auto pdu = deliverPDUs("Привет! Ваш код 4711");
  ASSERT_EQ(pdu.size(), 1u);
  r.sim.Store(3, pdu[0], 0);
  r.sim.Send("+CMTI: \"SM\",3");
  auto e = r.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, EventSMS);
  EXPECT_EQ(e->Number, kFrom);
  EXPECT_EQ(e->Text, "Привет! Ваш код 4711");
  EXPECT_EQ(e->Time.RFC3339().substr(0, 19), "2024-05-06T07:08:09");
  EXPECT_EQ(e->Modem, r.modem);
  EXPECT_THAT(r.commandsLike("AT+CMG"), ElementsAre("AT+CMGF=0", "AT+CMGL=4", "AT+CMGR=3", "AT+CMGD=3"));
  EXPECT_TRUE(r.sim.Stored().empty());
}

TEST(SMSReceive, TwoPartsByTwoIndicationsGiveOneMessage) {
  SMSRig r;
  ASSERT_NO_FATAL_FAILURE(r.openQuiet());
  const std::string text = repeat("Длинное сообщение из двух частей. ", 3);
  const auto pdus = deliverPDUs(text);
  ASSERT_EQ(pdus.size(), 2u);
  r.sim.Store(4, pdus[1], 0);  // the second part first
  r.sim.Send("+CMTI: \"SM\",4");
  ASSERT_TRUE(r.sim.WaitCommand("AT+CMGD=4"));
  r.sim.Store(5, pdus[0], 0);
  r.sim.Send("+CMTI: \"SM\",5");
  auto e = r.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, EventSMS);
  EXPECT_EQ(e->Text, text);
  const auto rest = r.closeAndDrain();
  EXPECT_TRUE(rest.empty());
  EXPECT_THAT(r.commandsLike("AT+CMG"), ElementsAre("AT+CMGF=0", "AT+CMGL=4", "AT+CMGR=4", "AT+CMGD=4",
                                                    "AT+CMGR=5", "AT+CMGD=5"));
}

TEST(SMSReceive, UndecodablePDUIsDeletedAndReported) {
  SMSRig r;
  ASSERT_NO_FATAL_FAILURE(r.openQuiet());
  const std::string bad = "07919761989901F0000B91976121436XF7";
  r.sim.Store(2, bad, 0);
  r.sim.Send("+CDSI: \"SM\",2");
  auto e = r.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, EventBadSMS);
  auto err = gsm::Decode(bad, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(e->Detail, "не удалось разобрать SMS: " + err.error().Message());
  EXPECT_THAT(e->Detail, HasSubstr("неверный hex"));
  EXPECT_EQ(r.count("AT+CMGD=2"), 1);
  EXPECT_TRUE(r.sim.Stored().empty());
  // The hex stays readable in the trace.
  bool traced = false;
  for (const auto& l : r.trace.all()) traced |= l.find(bad) != std::string::npos;
  EXPECT_TRUE(traced);
}

TEST(SMSReceive, StatusReportsStoredOrDirect) {
  struct Case {
    std::uint8_t status;
    std::string detail;
    bool direct;  // the modem refuses stored reports: they come as "+CDS:"
  };
  for (const Case& c : std::vector<Case>{{0x30, "ожидает доставки", false},
                                         {0x41, "не доставлено (код 41)", false},
                                         {0x30, "ожидает доставки", true},
                                         {0x41, "не доставлено (код 41)", true}}) {
    SCOPED_TRACE(c.detail + (c.direct ? " direct" : " stored"));
    SMSRig r;
    if (c.direct) r.sim.Override("AT+CNMI=2,1,0,2,0", Answer::Error());
    modemsim::Report rep;
    rep.status = c.status;
    r.sim.SetReport("", rep);
    ASSERT_NO_FATAL_FAILURE(r.openQuiet());
    Sent s = r.modem->SendSMS(kFrom, "Проверка", true);
    ASSERT_TRUE(s.Ok()) << s.Err->Message();
    ASSERT_EQ(s.Refs.size(), 1u);
    auto e = r.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Type, EventReport);
    EXPECT_EQ(e->Number, kFrom);
    EXPECT_EQ(e->MR, s.Refs[0]);
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Detail, c.detail);
    EXPECT_TRUE(r.closeAndDrain().empty());
    EXPECT_EQ(r.commandsLike("AT+CMGR=").size(), c.direct ? 0u : 1u);
    EXPECT_EQ(r.commandsLike("AT+CMGD=").size(), c.direct ? 0u : 1u);
  }
}

TEST(SMSReceive, DirectMessageIsNotDeleted) {
  SMSRig r;
  ASSERT_NO_FATAL_FAILURE(r.openQuiet());
  r.sim.Deliver(deliverPDUs("Direct")[0], false);
  auto e = r.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, EventSMS);
  EXPECT_EQ(e->Text, "Direct");
  EXPECT_TRUE(r.closeAndDrain().empty());
  EXPECT_TRUE(r.commandsLike("AT+CMGD=").empty());
  EXPECT_TRUE(r.commandsLike("AT+CMGR=").empty());
}

// Messages stored before start-up are listed, read and deleted once each, also the one whose
// indication arrives while the listing runs.
TEST(SMSReceive, StoredBeforeStartUpAreReadOnce) {
  SMSRig r;
  std::vector<std::string> listing;
  for (int i = 0; i < 3; ++i) {
    const auto pdu = deliverPDUs("Сообщение " + std::to_string(i))[0];
    r.sim.Store(i, pdu, 1);
    listing.push_back(fmt::format("+CMGL: {},1,,{}", i, pdu.size() / 2 - 8));
    listing.push_back(pdu);
    if (i == 0) listing.push_back("+CMTI: \"SM\",1");
  }
  r.sim.Override("AT+CMGL=4", Answer::With(listing));
  ASSERT_NO_FATAL_FAILURE(r.open());
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    auto e = r.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Type, EventSMS);
    texts.push_back(e->Text);
  }
  ASSERT_TRUE(testutil::Eventually([&] { return r.sim.Stored().empty(); }));
  ASSERT_TRUE(r.sim.WaitCommand("AT+CMGD=2"));
  EXPECT_TRUE(r.closeAndDrain().empty());
  std::ranges::sort(texts);
  EXPECT_THAT(texts, ElementsAre("Сообщение 0", "Сообщение 1", "Сообщение 2"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.count(fmt::format("AT+CMGD={}", i)), 1) << i;
}

TEST(SMSReceive, LonePartIsDeliveredWithGapsAfterAnHour) {
  SMSRig r;
  ASSERT_NO_FATAL_FAILURE(r.openQuiet());
  const auto pdus = deliverPDUs(repeat("Первая часть без второй. ", 4));
  ASSERT_EQ(pdus.size(), 2u);
  r.sim.Deliver(pdus[0]);
  // Results are handled in order: once the signal's event comes, the part has been taken in.
  r.sim.Send("^RSSI: 7");
  auto mark = r.next();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->Type, EventSignal);
  EXPECT_EQ(r.count("AT+CMGD=0"), 1);
  r.clock.Advance(1h + 1s);
  r.sim.Deliver(deliverPDUs("Следующее", "+79001112233")[0]);
  auto e1 = r.next();
  auto e2 = r.next();
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->Text, "Следующее");
  EXPECT_EQ(e2->Type, EventSMS);
  EXPECT_EQ(e2->Number, kFrom);
  EXPECT_TRUE(e2->Text.starts_with("Первая часть без второй."));
  EXPECT_TRUE(e2->Text.ends_with("…"));
  EXPECT_TRUE(r.closeAndDrain().empty());
}

TEST(SMSSend, GammuReadsWhatWasSent) {
  SMSRig r;
  ASSERT_NO_FATAL_FAILURE(r.openQuiet());
  const std::string shortText = "Ваш заказ готов";
  const std::string longText = repeat("Part of a long message, ", 15);
  Sent one = r.modem->SendSMS("+7 916 123-45-67", shortText, false);
  ASSERT_TRUE(one.Ok()) << one.Err->Message();
  Sent three = r.modem->SendSMS("89161234567", longText, true);
  ASSERT_TRUE(three.Ok()) << three.Err->Message();
  ASSERT_EQ(one.Refs.size(), 1u);
  ASSERT_EQ(three.Refs.size(), 3u);
  EXPECT_EQ(three.Refs[1], three.Refs[0] + 1);  // the simulator's own message references

  const auto got = readSubmitted(r.sim.PDUs());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].number, kFrom);
  EXPECT_EQ(got[0].text, shortText);
  EXPECT_EQ(got[0].parts, 1);
  std::string joined;
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(got[i].number, "89161234567");
    EXPECT_EQ(got[i].part, i);
    EXPECT_EQ(got[i].parts, 3);
    EXPECT_EQ(got[i].ref, got[1].ref);
    joined += got[i].text;
  }
  EXPECT_EQ(joined, longText);

  Sent bad = r.modem->SendSMS("12ab", "x", false);
  ASSERT_FALSE(bad.Ok());
  EXPECT_TRUE(bad.Refs.empty());
  EXPECT_EQ(r.sim.PDUs().size(), 4u);
}

TEST(SMSSend, RefusedPartStopsTheMessage) {
  SMSRig r;
  ASSERT_NO_FATAL_FAILURE(r.openQuiet());
  r.sim.RefuseSend(2);
  Sent s = r.modem->SendSMS(kFrom, repeat("0123456789", 40), false);
  ASSERT_FALSE(s.Ok());
  ASSERT_EQ(s.Refs.size(), 1u);
  EXPECT_TRUE(s.Err->Is(ErrAT));
  EXPECT_TRUE(s.Err->Message().starts_with("часть 2 из 3: AT+CMGS="));
  EXPECT_TRUE(s.Err->Message().ends_with("+CMS ERROR: 500"));
  EXPECT_EQ(r.sim.PDUs().size(), 2u);

  Answer noRef = Answer::With({});
  noRef.Prompt = true;
  r.sim.Override("AT+CMGS=*", noRef);
  s = r.modem->SendSMS(kFrom, "без ссылки", false);
  ASSERT_TRUE(s.Ok()) << s.Err->Message();
  EXPECT_THAT(s.Refs, ElementsAre(-1));
}

// One reference per message, single-part ones included, seen in the headers of the long ones;
// it wraps from 255 to 0.
TEST(SMSSend, ReferenceRisesByOnePerMessage) {
  SMSRig r;
  ASSERT_NO_FATAL_FAILURE(r.openQuiet());
  const std::string longText = repeat("x", 200);
  ASSERT_TRUE(r.modem->SendSMS(kFrom, longText, false).Ok());
  const int first = readSubmitted(r.sim.PDUs())[0].ref;
  // Single messages up to the one before the reference 255.
  const int singles = (255 - first - 1 + 256) % 256;
  for (int i = 0; i < singles; ++i) ASSERT_TRUE(r.modem->SendSMS(kFrom, "s", false).Ok()) << i;
  ASSERT_TRUE(r.modem->SendSMS(kFrom, longText, false).Ok());
  ASSERT_TRUE(r.modem->SendSMS(kFrom, longText, false).Ok());
  auto pdus = r.sim.PDUs();
  pdus.erase(pdus.begin() + 2, pdus.begin() + 2 + singles);
  const auto got = readSubmitted(pdus);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1].ref, first);
  EXPECT_EQ(got[2].ref, 255);
  EXPECT_EQ(got[3].ref, 255);
  EXPECT_EQ(got[4].ref, 0);
  EXPECT_EQ(got[5].ref, 0);
}

using When = modemsim::USSD::When;

modemsim::USSD network(int m, std::string text, When when = When::AfterOK) {
  modemsim::USSD u;
  u.m = m;
  u.text = std::move(text);
  u.when = when;
  return u;
}

modemsim::USSD refusing(bool plainToo, int m = 0, std::string text = {}) {
  modemsim::USSD u = network(m, std::move(text));
  u.refuseHex = true;
  u.refusePlain = plainToo;
  return u;
}

TEST(USSD, Answers) {
  struct Case {
    std::string name;
    modemsim::USSD sim;
    std::string text, err;
    std::vector<std::string> sent;  // the AT+CUSD commands, in order
  };
  const std::string hexCode = "AT+CUSD=1,\"" + gsm::EncodeUSSD("*100#") + "\",15";
  const std::string plainCode = "AT+CUSD=1,\"*100#\",15";
  const std::string packed = gsm::EncodeUSSD("Balance: 100.50 rub");
  const std::vector<Case> cases = {
      {"after OK", network(0, packed), "Balance: 100.50 rub", "", {hexCode}},
      {"inside the command", network(2, "Plain answer", When::Inside), "Plain answer", "",
       {hexCode}},
      {"further action closed", network(1, "1. Balance 2. Tariff"), "1. Balance 2. Tariff", "",
       {hexCode, "AT+CUSD=2"}},
      {"not supported", network(4, "Unknown"), "Unknown", "USSD не поддерживается сетью", {hexCode}},
      {"network time-out", network(5, "Late"), "Late", "USSD: таймаут сети", {hexCode}},
      {"hex refused, plain taken", refusing(false, 0, "Plain"), "Plain", "",
       {hexCode, plainCode}},
      {"both refused", refusing(true), "", plainCode + " → ERROR",
       {hexCode, plainCode}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SMSRig r;
    r.sim.SetUSSD(c.sim);
    ASSERT_NO_FATAL_FAILURE(r.openQuiet());
    USSDReply a = r.modem->USSD(" *100# ", 30s);
    EXPECT_EQ(a.Text, c.text);
    EXPECT_EQ(a.Err ? a.Err->Message() : "", c.err);
    EXPECT_EQ(r.commandsLike("AT+CUSD"), c.sent);
  }
}

TEST(USSD, NoAnswerCancelsAfterTheTimeOut) {
  SMSRig r;
  r.sim.SetUSSD(network(0, "", When::Never));
  ASSERT_NO_FATAL_FAILURE(r.openQuiet());
  auto f = std::async(std::launch::async, [&] { return r.modem->USSD("*100#", 30s); });
  ASSERT_TRUE(r.sim.WaitCommand("AT+CUSD=1,*"));
  ASSERT_TRUE(r.modem->Ping());  // the request's command is over: it now waits for the answer
  r.clock.AwaitWaiters(1);
  r.clock.Advance(29s);
  EXPECT_TRUE(r.clock.AwaitSettled());
  EXPECT_EQ(r.count("AT+CUSD=2"), 0);
  r.clock.Advance(1s);
  USSDReply a = f.get();
  ASSERT_TRUE(a.Err);
  EXPECT_TRUE(a.Err->Is(ErrTimeout));
  EXPECT_EQ(r.count("AT+CUSD=2"), 1);

  // A port lost while a request waits ends it at once.
  f = std::async(std::launch::async, [&] { return r.modem->USSD("*100#", 30s); });
  ASSERT_TRUE(r.sim.WaitCommand("AT+CUSD=1,*", 2));
  ASSERT_TRUE(r.modem->Ping());
  r.sim.Unplug();
  a = f.get();
  ASSERT_TRUE(a.Err);
  EXPECT_TRUE(a.Err->Is(ErrSessionClosed));
}

// Results nobody asked for wait for the next request, which empties them before it sends; only
// one arriving when four wait becomes an event.
TEST(USSD, UnsolicitedResultsAreHeld) {
  SMSRig r;
  ASSERT_NO_FATAL_FAILURE(r.openQuiet());
  for (int i = 1; i <= 5; ++i) r.sim.Send(fmt::format("+CUSD: 0,\"Network news {}\",15", i));
  auto e = r.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, EventUSSD);
  EXPECT_EQ(e->Text, "Network news 5");
  r.sim.SetUSSD(network(0, "Fresh answer"));
  USSDReply a = r.modem->USSD("*100#", 30s);
  ASSERT_TRUE(a.Ok()) << a.Err->Message();
  EXPECT_EQ(a.Text, "Fresh answer");
  // An empty end of dialogue from the network is no news.
  for (int i = 0; i < 5; ++i) r.sim.Send("+CUSD: 2");
  r.sim.Send("^RSSI: 7");
  e = r.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, EventSignal);
}

TEST(USSD, CodesAreAllowListed) {
  SMSRig r;
  ASSERT_NO_FATAL_FAILURE(r.openQuiet());
  for (const std::string code : {"*100#\",15\r\nAT+CFUN=0", "*10a#", "*100#\"", "", "  "}) {
    SCOPED_TRACE(code);
    USSDReply a = r.modem->USSD(code, 30s);
    ASSERT_TRUE(a.Err);
    EXPECT_TRUE(a.Err->Message().starts_with("неверный USSD-код: \"")) << a.Err->Message();
  }
  EXPECT_TRUE(r.commandsLike("AT+CUSD").empty());
  EXPECT_EQ(r.count("AT+CFUN=0"), 0);
}

TEST(SMSParse, ListingReadAndUSSDLines) {
  EXPECT_EQ(listedPDUs({"+CMGL: 0,1,,23", "AA", "junk", "+CMGL: x,1,,5", "BB", "+CMGL: 7,1,,5"}),
            (std::vector<StoredPDU>{{0, "AA"}, {-1, "BB"}}));
  EXPECT_EQ(readPDU({"+CMGR: 0,,23", "CC", "+CMGR: 1,,2", "DD"}), "CC");
  EXPECT_EQ(readPDU({"+CMGR: 0,,23"}), "");
  struct Case {
    std::string line;
    int code;
    std::string text;
    int scheme;
  };
  for (const Case& c : std::vector<Case>{
           {"+CUSD: 0,\"" + gsm::EncodeUSSD("Balance 5") + "\",15", 0, "Balance 5", 15},
           {"+CUSD: 2", 2, "", 15},
           {"+CUSD: 0,\"04110430043B0430043D0441\",72", 0, "Баланс", 72},
           {"+CUSD: x,\"Plain text\"", -1, "Plain text", 15},
           {"+CUSD:", -1, "", 15},
           {"+CMTI: 1", -1, "", 0},
       }) {
    SCOPED_TRACE(c.line);
    CUSD p = parseCUSD(c.line);
    EXPECT_EQ(p.Code, c.code);
    EXPECT_EQ(p.Text, c.text);
    EXPECT_EQ(p.Scheme, c.scheme);
  }
}

}  // namespace
}  // namespace orbalt::modem

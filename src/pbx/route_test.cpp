// Routing of external calls on fake lines, with phones on loopback: the inbound flow (admission,
// black and VIP lists, the CRM's verdict, working hours and the after-hours flow, the personal
// manager), destinations and their fallbacks, ringback on an answered line, the caller hanging
// up, and outgoing calls driven by the line's events with their causes and continue-if-busy. The
// engine's clock and media clock are the test's.
#include <future>

#include "audio/wav.h"
#include "pbx/call.h"
#include "pbx/testing/fake_line.h"
#include "pbx/testing/phone_test_support.h"
#include "pbx/testing/test_support.h"
#include "store/cdr.h"

namespace orbalt::pbx::testing {
namespace {

constexpr const char* kRouteCaller = "+79991234567";

using Path = std::vector<std::string>;

// The configuration's entry of the tests' line "L1", enabled and taking calls.
store::Modem& Entry(store::Config& cfg) {
  store::Modem m;
  m.imei = "L1";
  m.name = "МТС-1";
  m.enabled = true;
  m.allow_in = true;
  m.allow_out = true;
  cfg.modems.push_back(m);
  return cfg.modems.back();
}

class RouteTest : public EngineFixture {
 protected:
  void SetUp() override {
    media = media::MediaClock::Manual(clock);
    extraHooks.CDR = records_.Hook();
  }

  // A call from `number` arrives on the test's line.
  void Incoming(std::string number = kRouteCaller) { pbx->HandleLineEvent({line, LineIncoming, std::move(number), 0, ""}); }
  void LineEnds(std::shared_ptr<Line> on, int cause = 16, std::string detail = "") {
    pbx->HandleLineEvent({std::move(on), LineEnded, "", cause, std::move(detail)});
  }
  // The live row of the one call.
  CallInfo Row() {
    const auto rows = pbx->Calls();
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? CallInfo{} : rows.front();
  }

  // The test configuration with the message sound "msg" (its file written by StartWith), the
  // sound "lost" without a file, and a ring group "g" of 101 and 102 rung in order.
  static store::Config Config() {
    auto cfg = TestConfig();
    cfg.sounds.push_back({"msg", "Сообщение", "msg.wav", 0, ""});
    cfg.sounds.push_back({"lost", "Пропавший", "lost.wav", 0, ""});
    store::RingGroup g;
    g.id = "g";
    g.name = "Продажи";
    g.strategy = "order";
    g.members = base::List<std::string>({"101", "102"});
    cfg.groups.push_back(g);
    return cfg;
  }
  void StartWith(store::Config cfg) {
    Start(std::move(cfg));
    std::filesystem::create_directories(dir.Path() / "sounds");
    auto w = audio::CreateWAV(dir.Path() / "sounds" / "msg.wav");
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_FALSE((*w)->Write(std::vector<std::uint8_t>(1600, 1)).err);
    ASSERT_TRUE((*w)->Close());
  }

  base::Addr Engine() const { return At("127.0.0.1", pbx->SIPPort()); }
  // A phone registered as a device of `ext`.
  Phone& Device(const std::string& ext) {
    phones_.push_back(std::make_unique<Phone>(ext, Engine()));
    EXPECT_EQ(Authenticated(Register(phones_.back()->Addr(), ext), ext, kPasswords.at(ext)).Status, 200);
    return *phones_.back();
  }

  // An inbound call on `line` as routing makes it: created, its line claimed, in the engine's set.
  std::shared_ptr<Call> Inbound(const std::shared_ptr<Line>& line) {
    auto c = pbx->newCall(DirIn, line, kRouteCaller);
    EXPECT_TRUE(pbx->claimLine(line, c));
    pbx->addCall(c);
    return c;
  }

  // Moves the engine's clock 100 ms at a time, each step once the engine has settled, playing
  // out whatever the line was given to play, until `done` holds; false when it does not within
  // a minute of real time. For flows the engine starts itself, whose clock time is not asserted:
  // their first steps may come before their task waits on the clock.
  template <class Pred>
  bool Drive(Pred done) {
    return WaitFor(
        [&] {
          if (!clock.AwaitSettled()) return false;
          if (done()) return true;
          line->chan->Drain();
          clock.Advance(100ms);
          return false;
        },
        60s);
  }

  std::vector<store::CDR> Records() { return records_.Records(); }
  // The one record of the call, once it is written.
  store::CDR Record() {
    EXPECT_TRUE(WaitFor([&] { return !Records().empty(); }));
    const auto all = Records();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? store::CDR{} : all.front();
  }
  static Path PathOf(const store::CDR& r) { return Path(r.path.begin(), r.path.end()); }
  // How often the event log holds `text`, once it holds it at all: a call's last line is
  // written after its record.
  int Logged(std::string_view text) {
    WaitFor([&] { return log.Count(text) > 0; }, 5s);
    return log.Count(text);
  }

  std::shared_ptr<FakeChanLine> line = std::make_shared<FakeChanLine>("L1", "МТС-1");

 private:
  std::vector<std::unique_ptr<Phone>> phones_;
  CDRSink records_;
};

// ---------------------------------------------------------------------------------------------
// Destinations, with nobody to ring: every way of not being taken and what the record says.

struct DestCase {
  const char* name;
  std::string type, id;
  std::function<void(store::Config&)> change;
  std::string result;
  Path path;
  int answers;          // how often the line was answered
  bool refuse = false;  // the line does not answer
};

void PrintTo(const DestCase& c, std::ostream* os) { *os << c.name; }

class Destinations : public RouteTest, public ::testing::WithParamInterface<DestCase> {};

TEST_P(Destinations, RecordWhenNobodyTakesTheCall) {
  const DestCase& tc = GetParam();
  auto cfg = Config();
  if (tc.change) tc.change(cfg);
  StartWith(std::move(cfg));
  if (tc.refuse) line->SetAnswerResult(base::Fail("модем не отвечает"));
  auto c = Inbound(line);
  auto routed = Go([&] { c->route(tc.type, tc.id); });
  ASSERT_TRUE(Drive([&] { return routed.wait_for(0s) == std::future_status::ready; }));
  const auto r = Record();
  EXPECT_EQ(r.result, tc.result);
  EXPECT_EQ(PathOf(r), tc.path);
  EXPECT_EQ(line->Answers(), tc.answers);
  EXPECT_EQ(line->Hangups(), 1);
  EXPECT_TRUE(pbx->Calls().empty());
  EXPECT_FALSE(pbx->lineClaimed(line));
}

std::string CaseName(const ::testing::TestParamInfo<DestCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Route, Destinations,
    ::testing::Values(
        DestCase{"AllPhones", "", "", nullptr, "missed", {"Все телефоны"}, 0},
        DestCase{"AllPhonesByName", "all", "", nullptr, "missed", {"Все телефоны"}, 0},
        DestCase{"Extension", "ext", "102", nullptr, "missed", {"102"}, 0},
        DestCase{"UnknownExtension", "ext", "999", nullptr, "missed", {}, 0},
        DestCase{"GroupFallsBackToAnExtension", "group", "g",
                 [](store::Config& c) { c.groups[0].fail = {"ext", "103"}; }, "missed",
                 {"Группа «Продажи»", "103"}, 0},
        DestCase{"GroupFailingToItselfStopsAtDepthTen", "group", "g",
                 [](store::Config& c) { c.groups[0].fail = {"group", "g"}; }, "missed",
                 Path(11, "Группа «Продажи»"), 0},
        DestCase{"UnknownGroup", "group", "nope", nullptr, "missed", {}, 0},
        DestCase{"UnknownQueue", "queue", "nope", nullptr, "missed", {}, 0},
        DestCase{"UnknownMenu", "ivr", "nope", nullptr, "missed", {}, 0},
        DestCase{"MessageHeard", "play", "msg", nullptr, "ivr", {"Сообщение"}, 1},
        DestCase{"MessageWithoutItsFile", "play", "lost", nullptr, "missed", {"Сообщение"}, 0},
        DestCase{"MessageNotConfigured", "play", "nope", nullptr, "missed", {"Сообщение"}, 0},
        DestCase{"MessageOnALineThatDoesNotAnswer", "play", "msg", nullptr, "missed", {"Сообщение"}, 1, true},
        DestCase{"UnknownType", "voicemail", "1", nullptr, "missed", {}, 0}),
    CaseName);

// ---------------------------------------------------------------------------------------------
// Destinations that ring phones.

TEST_F(RouteTest, ExtensionAnswersAndTalksToTheLine) {
  StartWith(Config());
  Phone& phone = Device("101");
  auto c = Inbound(line);
  auto routed = std::async(std::launch::async, [&] { c->route("ext", "101"); });
  ASSERT_TRUE(phone.Rings());
  // Ringing alone never answers the line.
  EXPECT_EQ(line->Answers(), 0);
  EXPECT_EQ(line->Opens(), 0);
  EXPECT_EQ(line->chan->queued(), 0u);
  clock.Advance(3s);
  phone.Reply(200);
  ASSERT_EQ(routed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Records().empty()) << "a connected call lives on";
  EXPECT_EQ(c->info().state, "разговор");
  EXPECT_EQ(line->Answers(), 1);
  clock.Advance(5s);
  phone.Bye();
  const auto r = Record();
  EXPECT_EQ(r.result, "answered");
  EXPECT_EQ(r.ext, "101");
  EXPECT_EQ(PathOf(r), (Path{"101", "101"}));
  EXPECT_EQ(r.wait, 3);
  EXPECT_EQ(r.duration, 5);
}

TEST_F(RouteTest, ExtensionRingsSixtySeconds) {
  StartWith(Config());
  Phone& phone = Device("102");
  auto c = Inbound(line);
  auto routed = std::async(std::launch::async, [&] { c->route("ext", "102"); });
  ASSERT_TRUE(phone.Rings());
  Advance(59s);
  EXPECT_FALSE(phone.Next("CANCEL", 0ms));
  clock.Advance(1s);
  EXPECT_TRUE(phone.Cancelled());
  ASSERT_EQ(routed.wait_for(10s), std::future_status::ready);
  const auto r = Record();
  EXPECT_EQ(r.result, "missed");
  EXPECT_EQ(r.wait, 60);
  EXPECT_EQ(line->Answers(), 0);
}

// A group left at 0 s rings each member 20 s and the whole group 60 s, then its fallback.
TEST_F(RouteTest, GroupRingsByItsDefaultTimesThenItsFallback) {
  auto cfg = Config();
  cfg.groups[0].fail = {"ext", "103"};
  StartWith(cfg);
  Phone& first = Device("101");
  Phone& second = Device("102");
  Phone& fallback = Device("103");
  auto c = Inbound(line);
  auto routed = std::async(std::launch::async, [&] { c->route("group", "g"); });
  ASSERT_TRUE(first.Rings());
  Advance(19s);
  EXPECT_FALSE(first.Next("CANCEL", 0ms));
  clock.Advance(1s);
  ASSERT_TRUE(first.Cancelled());
  ASSERT_TRUE(second.Rings());
  clock.Advance(20s);
  ASSERT_TRUE(second.Cancelled());
  // After a pause of a second the first member rings for what is left of the minute.
  ASSERT_TRUE(AdvanceUntil([&] { return first.Next("INVITE", 0ms).has_value(); }, 100ms, 2s));
  first.Reply(180);
  clock.Advance(19s);
  ASSERT_TRUE(first.Cancelled());
  ASSERT_TRUE(fallback.Rings());
  fallback.Reply(200);
  ASSERT_EQ(routed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(c->info().path, base::List<std::string>({"Группа «Продажи»", "103", "103"}));
  EXPECT_TRUE(Records().empty());
}

TEST_F(RouteTest, RingbackOnlyOnALineAlreadyAnswered) {
  StartWith(Config());
  Phone& phone = Device("101");
  auto c = Inbound(line);
  ASSERT_TRUE(c->answerGSM());
  auto routed = std::async(std::launch::async, [&] { c->route("ext", "101"); });
  ASSERT_TRUE(phone.Rings());
  EXPECT_TRUE(WaitFor([&] { return line->chan->queued() > 0; })) << "the caller hears ringback";
  phone.Reply(200);
  ASSERT_EQ(routed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(c->info().state, "разговор");
  EXPECT_EQ(line->chan->queued(), 0u) << "ringback ends before the phone talks to the line";
  EXPECT_EQ(line->Answers(), 1);
}

TEST_F(RouteTest, PickedUpWhileRingingIsLeftToThePickup) {
  StartWith(Config());
  Phone& phone = Device("101");
  auto c = Inbound(line);
  auto routed = std::async(std::launch::async, [&] { c->route("", ""); });
  ASSERT_TRUE(phone.Rings());
  c->markPicked();
  EXPECT_TRUE(phone.Cancelled());
  ASSERT_EQ(routed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(line->Hangups(), 0);
  EXPECT_TRUE(pbx->lineClaimed(line));
}

// ---------------------------------------------------------------------------------------------
// The inbound flow, from the line's event to the record, with nobody's phone registered.

struct InboundCase {
  const char* name;
  std::function<void(store::Config&)> change{};
  CallerInfo crm{};                   // what the CRM says of the caller
  std::string number = kRouteCaller;  // the caller's number as the line reports it
  char press = 0;                // the caller's key once the line is answered
  bool refuse = false;           // the line does not answer
  std::string result{};
  Path path{};
  int answers = 0;  // how often the line was answered
  std::string end{};  // how the last log line tells the end
};

void PrintTo(const InboundCase& c, std::ostream* os) { *os << c.name; }

class Inbound : public RouteTest, public ::testing::WithParamInterface<InboundCase> {};

TEST_P(Inbound, Flow) {
  const InboundCase& tc = GetParam();
  auto cfg = Config();
  cfg.hours.forced = "open";
  if (tc.change) tc.change(cfg);
  extraHooks.Caller = [crm = tc.crm](std::string_view) { return crm; };
  StartWith(std::move(cfg));
  if (tc.refuse) line->SetAnswerResult(base::Fail("модем не отвечает"));
  Incoming(tc.number);
  bool pressed = false;
  ASSERT_TRUE(Drive([&] {
    if (tc.press != 0 && !pressed && line->Opens() > 0) {
      line->chan->Press(tc.press);
      pressed = true;
    }
    return !Records().empty();
  }));
  const auto r = Record();
  EXPECT_EQ(r.result, tc.result);
  EXPECT_EQ(r.dir, "in");
  EXPECT_EQ(r.number, tc.number);
  EXPECT_EQ(PathOf(r), tc.path);
  EXPECT_EQ(line->Answers(), tc.answers);
  EXPECT_EQ(line->Hangups(), 1);
  EXPECT_EQ(log.Count(fmt::format("☎ МТС-1: входящий от {}", orDash(tc.number))), 1);
  EXPECT_EQ(Logged(fmt::format("✖ МТС-1: {} — {}", orDash(tc.number), tc.end)), 1)
      << ::testing::PrintToString(log.Lines());
  EXPECT_FALSE(pbx->lineClaimed(line));
}

void Closed(store::Config& c) { c.hours.forced = "closed"; }
void Black(store::Config& c) { c.lists.black.push_back({kRouteCaller, "", {}}); }
// After hours: key 1 sends the caller to extension 101.
void KeyToExt(store::Config& c) {
  Closed(c);
  c.hours.after_digit = "1";
  c.hours.after_ext = "101";
}

INSTANTIATE_TEST_SUITE_P(
    Route, Inbound,
    ::testing::Values(
        InboundCase{.name = "AdmissionComesFirst",
                    .change = [](store::Config& c) { Entry(c).allow_in = false; Black(c); },
                    .result = "rejected", .path = {"Входящие отключены"},
                    .end = "входящие на этой линии отключены"},
        InboundCase{.name = "DisabledLine", .change = [](store::Config& c) { Entry(c).enabled = false; },
                    .result = "rejected", .path = {"Входящие отключены"},
                    .end = "входящие на этой линии отключены"},
        InboundCase{.name = "BlackListed", .change = Black, .result = "blocked", .path = {"Чёрный список"},
                    .end = "номер в чёрном списке"},
        InboundCase{.name = "BlackListedHearsTheMessage",
                    .change = [](store::Config& c) { Black(c); c.lists.black_sound = "msg"; },
                    .result = "blocked", .path = {"Чёрный список"}, .answers = 1, .end = "номер в чёрном списке"},
        InboundCase{.name = "BlackListedOnALineThatDoesNotAnswer",
                    .change = [](store::Config& c) { Black(c); c.lists.black_sound = "msg"; },
                    .refuse = true, .result = "blocked", .path = {"Чёрный список"}, .answers = 1,
                    .end = "номер в чёрном списке"},
        InboundCase{.name = "ClientBlackListed", .crm = {.Black = true}, .result = "blocked",
                    .path = {"Чёрный список (клиент)"}, .end = "клиент в чёрном списке"},
        InboundCase{.name = "ClientBlackListedHearsTheMessage",
                    .change = [](store::Config& c) { c.lists.black_sound = "msg"; }, .crm = {.Black = true},
                    .result = "blocked", .path = {"Чёрный список (клиент)"}, .answers = 1,
                    .end = "клиент в чёрном списке"},
        InboundCase{.name = "EmptyNumberIsNotAskedAbout", .crm = {.Black = true}, .number = "",
                    .result = "missed", .path = {"Все телефоны"}, .end = "никто не ответил"},
        InboundCase{.name = "ClientVIP", .crm = {.VIP = true}, .result = "missed",
                    .path = {"VIP-клиент", "Все телефоны"}, .end = "никто не ответил"},
        InboundCase{.name = "ClientVIPAfterHours", .change = Closed, .crm = {.VIP = true},
                    .result = "afterhours", .path = {"VIP-клиент", "Нерабочее время"}, .end = "нерабочее время"},
        InboundCase{.name = "VIPListAfterHoursGoesToItsDestination",
                    .change =
                        [](store::Config& c) {
                          Closed(c);
                          c.lists.vip.push_back({"555", "", {"ext", "101"}});
                          c.lists.vip.push_back({"+7999*", "", {"ext", "102"}});
                          c.lists.vip.push_back({kRouteCaller, "", {"ext", "103"}});
                        },
                    .result = "missed", .path = {"VIP", "102"}, .end = "никто не ответил"},
        InboundCase{.name = "Closed", .change = Closed, .result = "afterhours", .path = {"Нерабочее время"},
                    .end = "нерабочее время"},
        InboundCase{.name = "ClosedWithAMessage",
                    .change = [](store::Config& c) { Closed(c); c.hours.after_sound = "msg"; },
                    .result = "afterhours", .path = {"Нерабочее время"}, .answers = 1, .end = "нерабочее время"},
        InboundCase{.name = "ClosedWithAKeyButNoExtension",
                    .change = [](store::Config& c) { Closed(c); c.hours.after_digit = "1"; },
                    .result = "afterhours", .path = {"Нерабочее время"}, .end = "нерабочее время"},
        InboundCase{.name = "ClosedWaitsForAKey", .change = KeyToExt, .result = "afterhours",
                    .path = {"Нерабочее время"}, .answers = 1, .end = "нерабочее время"},
        InboundCase{.name = "ClosedKeyRingsTheExtension", .change = KeyToExt, .press = '1', .result = "afterhours",
                    .path = {"Нерабочее время", "101"}, .answers = 1, .end = "нерабочее время"},
        InboundCase{.name = "ClosedOtherKey", .change = KeyToExt, .press = '2', .result = "afterhours",
                    .path = {"Нерабочее время"}, .answers = 1, .end = "нерабочее время"},
        InboundCase{.name = "ClosedKeyStopsTheMessage",
                    .change = [](store::Config& c) { KeyToExt(c); c.hours.after_sound = "msg"; }, .press = '1',
                    .result = "afterhours", .path = {"Нерабочее время", "101"}, .answers = 1,
                    .end = "нерабочее время"},
        InboundCase{.name = "ClosedOnALineThatDoesNotAnswer",
                    .change = [](store::Config& c) { Closed(c); c.hours.after_sound = "msg"; }, .refuse = true,
                    .result = "failed", .path = {"Нерабочее время"}, .answers = 1, .end = "нерабочее время"},
        InboundCase{.name = "Holiday",
                    .change =
                        [](store::Config& c) {
                          c.hours.forced = "";
                          for (auto& d : c.hours.days) d = {true, "00:00", "23:59"};
                          c.hours.holidays.push_back({"2026-12-06", "Выходной"});
                        },
                    .result = "afterhours", .path = {"Нерабочее время"}, .end = "нерабочее время"},
        InboundCase{.name = "OpenFromNineWrittenWithOneDigit",
                    .change =
                        [](store::Config& c) {
                          c.hours.forced = "";
                          c.hours.days[6] = {true, "9:00", "18:00"};  // the call comes on Sunday at 09:05
                        },
                    .result = "missed", .path = {"Все телефоны"}, .end = "никто не ответил"},
        InboundCase{.name = "NotOpenYet",
                    .change =
                        [](store::Config& c) {
                          c.hours.forced = "";
                          c.hours.days[6] = {true, "9:06", "18:00"};
                        },
                    .result = "afterhours", .path = {"Нерабочее время"}, .end = "нерабочее время"},
        InboundCase{.name = "ManagerNobodyAnswers", .crm = {.Manager = "101", .ManagerRing = 20s},
                    .result = "missed", .path = {"Менеджер 101", "Все телефоны"}, .end = "никто не ответил"},
        InboundCase{.name = "ManagerWhoIsNoExtension", .crm = {.Manager = "555", .ManagerRing = 20s},
                    .result = "missed", .path = {"Все телефоны"}, .end = "никто не ответил"},
        InboundCase{.name = "ManagerNotToBeRung", .crm = {.Manager = "101"}, .result = "missed",
                    .path = {"Все телефоны"}, .end = "никто не ответил"},
        InboundCase{.name = "LineDestination", .change = [](store::Config& c) { Entry(c).inbound = {"ext", "102"}; },
                    .result = "missed", .path = {"102"}, .end = "никто не ответил"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Working hours.

TEST_F(RouteTest, WorkingHours) {
  StartWith(Config());
  // 2026-12-07 is a Monday.
  const auto at = [](int day, int hour, int minute) { return base::Time::Date(2026, 12, day, hour, minute, 0, 0, 10800); };
  const auto week = [](std::string from, std::string to) {
    return [from, to](store::Hours& h) { h.days[0] = {true, from, to}; };
  };
  struct Case {
    const char* name;
    std::function<void(store::Hours&)> hours;
    base::Time moment;
    bool open;
  };
  const std::vector<Case> cases = {
      {"forced open on a day off", [](store::Hours& h) { h.forced = "open"; }, at(7, 3, 0), true},
      {"forced closed on a working day",
       [](store::Hours& h) {
         h.days[0] = {true, "00:00", "23:59"};
         h.forced = "closed";
       },
       at(7, 12, 0), false},
      {"anything else forced is automatic", [](store::Hours& h) {
         h.days[0] = {true, "09:00", "18:00"};
         h.forced = "auto";
       }, at(7, 12, 0), true},
      {"day off", [](store::Hours& h) { h.days[0] = {false, "09:00", "18:00"}; }, at(7, 12, 0), false},
      {"before opening", week("09:00", "18:00"), at(7, 8, 59), false},
      {"opening", week("09:00", "18:00"), at(7, 9, 0), true},
      {"last minute", week("09:00", "18:00"), at(7, 17, 59), true},
      {"closing", week("09:00", "18:00"), at(7, 18, 0), false},
      {"9:00 is 09:00 at noon", week("9:00", "18:00"), at(7, 12, 0), true},
      {"9:00 is 09:00 before", week("9:00", "18:00"), at(7, 8, 59), false},
      {"over midnight late", week("22:00", "06:00"), at(7, 23, 0), true},
      {"over midnight early", week("22:00", "06:00"), at(7, 5, 59), true},
      {"over midnight morning", week("22:00", "06:00"), at(7, 6, 0), false},
      {"over midnight evening", week("22:00", "06:00"), at(7, 21, 59), false},
      {"the same from and to", week("09:00", "09:00"), at(7, 9, 0), false},
      {"unreadable time", week("когда-нибудь", "18:00"), at(7, 12, 0), false},
      {"Sunday is the last day", [](store::Hours& h) { h.days[6] = {true, "09:00", "18:00"}; }, at(6, 12, 0), true},
      {"Monday's hours are not Sunday's", week("09:00", "18:00"), at(6, 12, 0), false},
      {"holiday on a working day",
       [](store::Hours& h) {
         h.days[0] = {true, "09:00", "18:00"};
         h.holidays.push_back({"2026-12-07", "Праздник"});
       },
       at(7, 12, 0), false},
      {"a holiday of another date",
       [](store::Hours& h) {
         h.days[0] = {true, "09:00", "18:00"};
         h.holidays.push_back({"2026-12-08", "Праздник"});
       },
       at(7, 12, 0), true},
  };
  for (const auto& tc : cases) {
    auto cfg = Config();
    tc.hours(cfg.hours);
    pbx->Reload(cfg);
    EXPECT_EQ(pbx->IsOpen(tc.moment), tc.open) << tc.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The inbound flow with phones.

TEST_F(RouteTest, ManagerAnswersAndTheLineEnds) {
  auto cfg = Config();
  cfg.hours.forced = "open";
  extraHooks.Caller = [](std::string_view) { return CallerInfo{.Manager = "101", .ManagerRing = 20s}; };
  StartWith(cfg);
  Phone& manager = Device("101");
  Incoming();
  ASSERT_TRUE(manager.Rings());
  manager.Reply(200);
  ASSERT_TRUE(WaitFor([&] { return Row().state == "разговор"; }));
  clock.Advance(5s);
  LineEnds(line);
  EXPECT_TRUE(manager.HungUp());
  const auto r = Record();
  EXPECT_EQ(r.result, "answered");
  EXPECT_EQ(r.ext, "101");
  EXPECT_EQ(r.duration, 5);
  EXPECT_EQ(PathOf(r), (Path{"Менеджер 101", "101"}));
  EXPECT_EQ(Logged("✖ МТС-1: +79991234567 — мобильный абонент положил трубку, разговор 00:05"), 1);
  EXPECT_EQ(line->Hangups(), 0) << "the line ended by itself";
}

TEST_F(RouteTest, ManagerNotAnsweringFallsBackToTheLinesDestination) {
  auto cfg = Config();
  cfg.hours.forced = "open";
  Entry(cfg).inbound = {"ext", "102"};
  extraHooks.Caller = [](std::string_view) { return CallerInfo{.Manager = "101", .ManagerRing = 15s}; };
  StartWith(cfg);
  Phone& manager = Device("101");
  Phone& other = Device("102");
  Incoming();
  ASSERT_TRUE(manager.Rings());
  Advance(14s);
  EXPECT_FALSE(manager.Next("CANCEL", 0ms));
  clock.Advance(1s);
  ASSERT_TRUE(manager.Cancelled());
  ASSERT_TRUE(other.Rings());
  other.Reply(200);
  ASSERT_TRUE(WaitFor([&] { return Row().state == "разговор"; }));
  other.Bye();
  const auto r = Record();
  EXPECT_EQ(r.result, "answered");
  EXPECT_EQ(r.ext, "102");
  EXPECT_EQ(PathOf(r), (Path{"Менеджер 101", "102", "102"}));
}

// The silent line waits `after_wait` seconds for the key, 10 s when that is 0.
TEST_F(RouteTest, AfterHoursKeyIsAwaitedForItsTime) {
  auto cfg = Config();
  KeyToExt(cfg);
  StartWith(cfg);
  std::size_t n = 0;
  for (const int wait : {0, 4}) {
    SCOPED_TRACE(wait);
    cfg.hours.after_wait = wait;
    pbx->Reload(cfg);
    const int expect = wait == 0 ? 10 : wait;
    // The clock moves only once the flow waits on it for the key: its wait is known by its time,
    // whatever the engine's loops and timers wait for beside it.
    const auto until = clock.Now() + std::chrono::seconds(expect);
    Incoming();
    ASSERT_TRUE(clock.AwaitWaitsUntil(until));
    Advance(std::chrono::seconds(expect) - 100ms);
    EXPECT_EQ(Records().size(), n);
    clock.Advance(100ms);
    ASSERT_TRUE(WaitFor([&] { return Records().size() > n; }));
    const auto r = Records()[n++];
    EXPECT_EQ(r.result, "afterhours");
    EXPECT_EQ(r.wait, expect);
  }
}

TEST_F(RouteTest, AfterHoursKeyConnectsTheExtension) {
  auto cfg = Config();
  KeyToExt(cfg);
  StartWith(cfg);
  Phone& phone = Device("101");
  Incoming();
  ASSERT_TRUE(WaitFor([&] { return line->Opens() == 1; })) << "the line is answered silently";
  // The flow writes its state into the row once the line is open: waited for, not read early.
  EXPECT_TRUE(WaitFor([&] { return Row().state == "нерабочее время"; })) << Row().state;
  line->chan->Press('1');
  ASSERT_TRUE(phone.Rings());
  // The caller hears ringback on the answered line.
  EXPECT_TRUE(WaitFor([&] { return line->chan->queued() > 0; }));
  phone.Reply(200);
  ASSERT_TRUE(WaitFor([&] { return Row().state == "разговор"; }));
  phone.Bye();
  const auto r = Record();
  EXPECT_EQ(r.result, "answered");
  EXPECT_EQ(PathOf(r), (Path{"Нерабочее время", "101", "101"}));
}

// ---------------------------------------------------------------------------------------------
// The caller hangs up.

TEST_F(RouteTest, CallerHangingUpWhilePhonesRingCancelsThemAtOnce) {
  auto cfg = Config();
  cfg.hours.forced = "open";
  StartWith(cfg);
  Phone& a = Device("101");
  Phone& b = Device("102");
  Incoming();
  ASSERT_TRUE(a.Rings());
  ASSERT_TRUE(b.Rings());
  LineEnds(line);
  // Without moving the clock: the line's event cancels them itself.
  EXPECT_TRUE(a.Cancelled());
  EXPECT_TRUE(b.Cancelled());
  clock.Advance(3s);
  const auto r = Record();
  EXPECT_EQ(r.result, "abandoned");
  EXPECT_EQ(PathOf(r), Path{"Все телефоны"});
  EXPECT_EQ(Logged("✖ МТС-1: +79991234567 — звонивший положил трубку"), 1);
}

// Another program holds every RTP port: an outside call finds no phone it can ring, and each
// refusal is logged; the call ends with its record and the line is hung up, and the next call
// rings the phone once the ports are free.
TEST_F(RouteTest, RTPPortsHeldByAnotherProgramLeaveTheCallUnansweredUntilTheyAreFree) {
  auto cfg = Config();
  cfg.hours.forced = "open";
  StartWith(cfg);
  Phone& a = Device("101");
  {
    testutil::PortHolder other(pbx->ports().Min(), pbx->ports().Max());
    ASSERT_TRUE(other.Holding());
    Incoming();
    ASSERT_TRUE(Drive([&] { return !Records().empty(); }));
    const auto r = Record();
    EXPECT_EQ(r.result, "missed");
    EXPECT_GE(log.Count("⚠ не удалось позвонить на 101: нет свободных RTP-портов в диапазоне"), 1);
    EXPECT_FALSE(a.Next("INVITE", 0ms));
    EXPECT_TRUE(WaitFor([&] { return line->Hangups() == 1 && pbx->Calls().empty(); }));
  }
  Incoming();
  ASSERT_TRUE(a.Rings());
  LineEnds(line);
  EXPECT_TRUE(a.Cancelled());
}

// The routing task is held (the CRM does not answer): the line's event neither waits for it nor
// leaves the call open longer than 3 s.
TEST_F(RouteTest, CallerHangingUpIsRecordedAfterThreeSecondsAtTheLatest) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> asked{false};
  extraHooks.Caller = [&](std::string_view) {
    asked = true;
    released.wait();
    return CallerInfo{};
  };
  StartWith(Config());
  Incoming();
  ASSERT_TRUE(WaitFor([&] { return asked.load(); }));
  LineEnds(line);
  Advance(2900ms);
  EXPECT_TRUE(Records().empty());
  clock.Advance(100ms);
  const auto r = Record();
  EXPECT_EQ(r.result, "abandoned");
  EXPECT_EQ(r.wait, 3);
  EXPECT_EQ(Logged("✖ МТС-1: +79991234567 — звонивший положил трубку"), 1);
  release.set_value();
  // The routing task notices the end and writes nothing more.
  EXPECT_TRUE(WaitFor([&] { return line->Hangups() == 1; }));
  EXPECT_EQ(Records().size(), 1u);
}

// A trunk channel reserved for a call that cannot claim it refuses the call; a modem is left to
// the call that holds it.
TEST_F(RouteTest, LineThatCannotBeClaimed) {
  StartWith(Config());
  auto trunk = std::make_shared<FakeTrunkLine>("99000000000000001", "Провайдер");
  auto holder = pbx->newCall(DirIn, trunk, "555");
  ASSERT_TRUE(pbx->claimLine(trunk, holder));
  ASSERT_TRUE(pbx->claimLine(line, holder));
  pbx->incomingGSM(trunk, kRouteCaller);
  pbx->incomingGSM(line, kRouteCaller);
  EXPECT_EQ(trunk->Refusals(), 1);
  EXPECT_EQ(trunk->Hangups() + line->Hangups(), 0);
  EXPECT_TRUE(pbx->Calls().empty());
  EXPECT_EQ(log.Count("☎"), 0);
}

// ---------------------------------------------------------------------------------------------
// Outgoing calls over lines.

class Outbound : public RouteTest {
 protected:
  // The phone that dials: its incoming leg, not answered yet, and the socket standing for it.
  struct Dialler {
    std::shared_ptr<Leg> leg;
    Peer* peer = nullptr;
  };
  Dialler Dialling(const std::string& ext) {
    peers_.push_back(std::make_unique<Peer>());
    Dialler d{nullptr, peers_.back().get()};
    auto leg = pbx->newUASLegWith(Request("INVITE", d.peer->Addr(), sip::RandHex(8)), ext, sip::SDP{}, 0, {});
    EXPECT_TRUE(leg) << leg.error().Message();
    if (leg) d.leg = *leg;
    return d;
  }
  Dialler Dial(const std::string& number = "0991234567") {
    auto d = Dialling("101");
    pbx->outgoingGSM(d.leg, "101", number);
    return d;
  }
  // The status of the next answer to the phone's INVITE; 0 when none comes.
  static int Answer(Peer& peer, std::chrono::milliseconds wait = 5s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto m = peer.Recv(50ms);
      if (m && !m->Request && m->CSeq().second == "INVITE") return m->Status;
    }
    return 0;
  }
  void Event(std::shared_ptr<Line> on, LineEventType type) { pbx->HandleLineEvent({std::move(on), type, "", 0, ""}); }

 private:
  std::vector<std::unique_ptr<Peer>> peers_;
};

TEST_F(Outbound, RingingAnswerAndEnd) {
  StartWith(Config());
  pbx->SetLines({line});
  auto d = Dial();
  EXPECT_EQ(line->Dialed(), std::vector<std::string>{"0991234567"});
  EXPECT_EQ(log.Count("☏ 101 → 0991234567 через МТС-1"), 1);
  auto row = Row();
  EXPECT_EQ(row.dir, "out");
  EXPECT_EQ(row.state, "набор");
  EXPECT_EQ(row.path, base::List<std::string>({"101 → МТС-1"}));

  Event(line, LineRinging);
  EXPECT_EQ(Answer(*d.peer), 180);
  EXPECT_EQ(Row().state, "вызов");
  clock.Advance(2s);
  Event(line, LineAnswered);
  EXPECT_EQ(Answer(*d.peer), 200);
  row = Row();
  EXPECT_EQ(row.state, "разговор");
  EXPECT_EQ(row.ext, "101");
  EXPECT_TRUE(line->chan->HasSink()) << "the line is bridged with the phone";
  EXPECT_EQ(line->Answers(), 0) << "the far end answered, not us";
  // A trunk's ringing that comes late changes nothing.
  Event(line, LineRinging);
  EXPECT_EQ(Row().state, "разговор");

  clock.Advance(4s);
  LineEnds(line);
  const auto r = Record();
  EXPECT_EQ(r.result, "answered");
  EXPECT_EQ(r.dir, "out");
  EXPECT_EQ(r.ext, "101");
  EXPECT_EQ(r.wait, 2);
  EXPECT_EQ(r.duration, 4);
  EXPECT_EQ(Logged("✖ МТС-1: 0991234567 — мобильный абонент положил трубку, разговор 00:04"), 1);
}

TEST_F(Outbound, CausesOfAnUnansweredCall) {
  StartWith(Config());
  struct Case {
    int cause;
    int status;
    std::string result, reason;
  };
  const std::vector<Case> cases = {
      {0, 480, "noanswer", "абонент не ответил"},
      {16, 480, "noanswer", "абонент не ответил"},
      {31, 480, "noanswer", "абонент не ответил"},
      {1, 404, "failed", "номер не существует"},
      {22, 404, "failed", "номер не существует"},
      {28, 404, "failed", "номер не существует"},
      {17, 486, "busy", "абонент занят"},
      {21, 603, "noanswer", "абонент отклонил"},
      {34, 480, "failed", "звонок не прошёл Временный сбой"},
      {102, 480, "failed", "звонок не прошёл Временный сбой"},
  };
  auto modem = std::make_shared<FakeLine>("IMEI1", "МТС-1");
  auto trunk = std::make_shared<FakeTrunkLine>("99000000000000001", "Провайдер");
  std::size_t n = 0;
  for (const std::shared_ptr<FakeLine>& on : {modem, std::static_pointer_cast<FakeLine>(trunk)}) {
    pbx->SetLines({on});
    for (const auto& tc : cases) {
      SCOPED_TRACE(fmt::format("{} cause {}", on->Name(), tc.cause));
      log.Clear();
      auto d = Dial();
      Event(on, LineRinging);
      EXPECT_EQ(Answer(*d.peer), 180);
      LineEnds(on, tc.cause, "Временный сбой");
      EXPECT_EQ(Answer(*d.peer), tc.status);
      ASSERT_TRUE(WaitFor([&] { return Records().size() == n + 1; }));
      const auto r = Records()[n++];
      EXPECT_EQ(r.result, tc.result);
      EXPECT_EQ(r.ext, "101");
      EXPECT_EQ(Logged(fmt::format("✖ {}: 0991234567 — {}", on->Name(), tc.reason)), 1);
      EXPECT_FALSE(pbx->lineClaimed(on));
    }
  }
  EXPECT_TRUE(modem->Dialed().size() == cases.size() && trunk->Dialed().size() == cases.size());
  // A trunk dials for the extension, which it may show as the caller.
  EXPECT_EQ(trunk->Callers(), std::vector<std::string>(cases.size(), "101"));
}

TEST_F(Outbound, FailuresToDialOrToOpenTheAudio) {
  StartWith(Config());
  auto modem = std::make_shared<FakeLine>("IMEI1", "МТС-1");

  // No line: refused as busy, and nothing is recorded.
  auto d = Dial();
  EXPECT_EQ(Answer(*d.peer), 486);
  EXPECT_EQ(log.Count("✖ 101 → 0991234567: нет свободного модема"), 1);

  pbx->SetLines({modem});
  modem->SetDialResult(base::Fail("ERROR"));
  d = Dial();
  EXPECT_EQ(Answer(*d.peer), 503);
  EXPECT_EQ(log.Count("✖ МТС-1: ошибка набора: ERROR"), 1);
  ASSERT_TRUE(WaitFor([&] { return Records().size() == 1; }));
  EXPECT_EQ(Records()[0].result, "failed");
  EXPECT_EQ(Logged("✖ МТС-1: 0991234567 — ошибка набора"), 1);

  // A modem without a voice port answers: the call cannot be carried.
  modem->SetDialResult({});
  d = Dial();
  Event(modem, LineAnswered);
  EXPECT_EQ(Answer(*d.peer), 503);
  ASSERT_TRUE(WaitFor([&] { return Records().size() == 2; }));
  EXPECT_EQ(Records()[1].result, "failed");
  EXPECT_EQ(Logged("✖ МТС-1: 0991234567 — голосовой порт"), 1);
  EXPECT_EQ(modem->Hangups(), 1);
  EXPECT_TRUE(pbx->Calls().empty());
}

// A trunk that says busy, with continue-if-busy: the call goes on over a line outside that
// trunk; when that one is busy too, the phone hears busy.
class ContinueBusy : public Outbound {
 protected:
  static constexpr const char* kTrunk = "99000000000000001";

  void StartTrunk(bool continueBusy) {
    auto cfg = Config();
    store::Modem m;
    m.imei = kTrunk;
    m.name = "Провайдер";
    m.enabled = true;
    m.allow_out = true;
    m.trunk = store::SIPTrunk{};
    m.trunk->continue_busy = continueBusy;
    cfg.modems.push_back(m);
    cfg.extensions[0].modems = base::List<std::string>({kTrunk});
    StartWith(cfg);
  }

  std::shared_ptr<FakeTrunkLine> first = std::make_shared<FakeTrunkLine>(kTrunk, "Провайдер");
  std::shared_ptr<FakeTrunkLine> second = std::make_shared<FakeTrunkLine>(kTrunk, "Провайдер");
  std::shared_ptr<FakeLine> modem = std::make_shared<FakeLine>("IMEI1", "МТС-1");
};

TEST_F(ContinueBusy, GoesOnOverALineOutsideTheTrunk) {
  StartTrunk(true);
  pbx->SetLines({first, second, modem});
  auto d = Dial();
  ASSERT_EQ(first->Dialed(), std::vector<std::string>{"0991234567"});
  LineEnds(first, 17, " Busy Here ");
  EXPECT_EQ(second->Dialed().size(), 0u) << "the trunk's other channels would be as busy";
  EXPECT_EQ(modem->Dialed(), std::vector<std::string>{"0991234567"});
  EXPECT_EQ(log.Count("↪ Провайдер: Busy Here, звоню через МТС-1 (Continue if Busy)"), 1);
  EXPECT_FALSE(pbx->lineClaimed(first));
  EXPECT_TRUE(pbx->lineClaimed(modem));
  const auto row = Row();
  EXPECT_EQ(row.line, "МТС-1");
  EXPECT_EQ(row.path, base::List<std::string>({"101 → Провайдер", "занято → МТС-1"}));
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(Answer(*d.peer, 200ms), 0) << "the phone hears nothing of the busy trunk";

  LineEnds(modem, 17, "BUSY");
  EXPECT_EQ(Answer(*d.peer), 486);
  const auto r = Record();
  EXPECT_EQ(r.result, "busy");
  EXPECT_EQ(r.line, "МТС-1");
  EXPECT_EQ(r.imei, "IMEI1");
}

TEST_F(ContinueBusy, NoOtherLineLeft) {
  StartTrunk(true);
  pbx->SetLines({first, second});
  auto d = Dial();
  LineEnds(first, 34, "no circuit");
  EXPECT_EQ(Answer(*d.peer), 480);
  EXPECT_EQ(Record().result, "failed");
  EXPECT_EQ(second->Dialed().size(), 0u);
}

TEST_F(ContinueBusy, OffForTheTrunk) {
  StartTrunk(false);
  pbx->SetLines({first, modem});
  auto d = Dial();
  LineEnds(first, 17, "Busy Here");
  EXPECT_EQ(Answer(*d.peer), 486);
  EXPECT_EQ(Record().result, "busy");
  EXPECT_TRUE(modem->Dialed().empty());
}

}  // namespace
}  // namespace orbalt::pbx::testing

// The outside lines against an engine on loopback: fake GSM lines and fake trunk channels stand
// for the modem pool and the trunks, the configuration names them, and the engine's clock only
// moves when the test moves it.
#include <barrier>
#include <thread>

#include "pbx/testing/fake_line.h"
#include "pbx/testing/test_support.h"

namespace orbalt::pbx::testing {
namespace {

const std::string kTrunk = "99" + std::string(15, '1');

// Whatever claims a line in these tests: it keeps every event and the thread it came on.
class RecordingCall : public lineCall {
 public:
  void lineEvent(const LineEvent& ev) override {
    std::lock_guard g(mu);
    events.push_back(ev);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<LineEventType> Types() {
    std::lock_guard g(mu);
    std::vector<LineEventType> out;
    for (const auto& e : events) out.push_back(e.Type);
    return out;
  }
  std::mutex mu;
  std::vector<LineEvent> events;
  std::vector<std::thread::id> threads;
};

store::Modem ModemEntry(std::string id, bool enabled, bool allowOut) {
  store::Modem m;
  m.imei = std::move(id);
  m.enabled = enabled;
  m.allow_out = allowOut;
  return m;
}

store::OutRoute Route(std::vector<std::string> prefixes, std::string strip, std::string prepend,
                      std::vector<std::string> modems, bool enabled = true) {
  store::OutRoute r;
  r.id = "r";
  r.prefixes = prefixes;
  r.strip = std::move(strip);
  r.prepend = std::move(prepend);
  r.modems = modems;
  r.enabled = enabled;
  return r;
}

store::ModemGroup Group(std::string id, std::string strategy, std::vector<std::string> modems) {
  store::ModemGroup g;
  g.id = std::move(id);
  g.name = "Группа " + g.id;
  g.strategy = std::move(strategy);
  g.modems = modems;
  return g;
}

// Three GSM lines A, B, C in the pool's order, then two channels of one trunk that takes only
// numbers in international form dialled by extension 101.
class LinesTest : public EngineFixture {
 protected:
  void StartWith(store::Config cfg = TestConfig()) {
    Start(std::move(cfg));
    t1->SetAccepts([](std::string_view number, std::string_view ext) { return number.starts_with("+") && ext == "101"; });
    t2->SetAccepts([](std::string_view number, std::string_view ext) { return number.starts_with("+") && ext == "101"; });
    pbx->SetLines({a, b, c, t1, t2});
  }
  std::shared_ptr<Line> ByName(std::string_view n) {
    for (const auto& l : {std::static_pointer_cast<Line>(a), std::static_pointer_cast<Line>(b),
                          std::static_pointer_cast<Line>(c), std::static_pointer_cast<Line>(t1),
                          std::static_pointer_cast<Line>(t2)}) {
      if (l->Name() == n) return l;
    }
    ADD_FAILURE() << "no line " << n;
    return nullptr;
  }
  // The name of the chosen line ("" for none) and the number to dial.
  std::pair<std::string, std::string> Pick(std::string_view ext, std::string_view number,
                                           const std::vector<std::shared_ptr<Line>>* excluded = nullptr) {
    auto [line, dial] = pbx->pickLineExcept(ext, number, excluded);
    return {line ? line->Name() : "", dial};
  }

  std::shared_ptr<FakeLine> a = std::make_shared<FakeLine>("A", "A");
  std::shared_ptr<FakeLine> b = std::make_shared<FakeLine>("B", "B");
  std::shared_ptr<FakeLine> c = std::make_shared<FakeLine>("C", "C");
  std::shared_ptr<FakeTrunkLine> t1 = std::make_shared<FakeTrunkLine>(kTrunk, "T1");
  std::shared_ptr<FakeTrunkLine> t2 = std::make_shared<FakeTrunkLine>(kTrunk, "T2");
  std::shared_ptr<RecordingCall> owner = std::make_shared<RecordingCall>();
};

struct ChoiceCase {
  const char* name;
  std::function<void(store::Config&)> setup;
  std::vector<std::string> claimed;   // lines (by name) another call holds
  std::vector<std::string> unusable;  // lines whose Usable says no
  std::string forced;                 // the extension's forced line, set just before
  std::vector<std::string> excluded;  // a retry's excluded lines; none when empty
  std::string number;
  std::string wantLine;  // "" for none
  std::string wantNumber;
  bool wantLog = false;  // the forced line's failure is logged
};

TEST_F(LinesTest, ChoiceOfALine) {
  const auto own = [](std::vector<std::string> modems) {
    return [modems](store::Config& cfg) { cfg.Ext("101")->modems = modems; };
  };
  const auto routes = [](std::vector<store::OutRoute> rs) {
    return [rs](store::Config& cfg) { cfg.out_routes = rs; };
  };
  const std::string n = "89001234567";
  const ChoiceCase cases[] = {
      {"first free line", {}, {}, {}, "", {}, n, "A", n},
      {"claimed line skipped", {}, {"A"}, {}, "", {}, n, "B", n},
      {"unusable line skipped", {}, {}, {"A", "B"}, "", {}, n, "C", n},
      {"no GSM line free, trunk refuses the number", {}, {"A", "B", "C"}, {}, "", {}, n, "", n},
      {"no GSM line free, trunk takes the number", {}, {"A", "B"}, {"C"}, "", {}, "+79001234567", "T1",
       "+79001234567"},
      {"second channel of a trunk", {}, {"A", "B", "C", "T1"}, {}, "", {}, "+79001234567", "T2", "+79001234567"},
      {"disabled modem never chosen",
       [](store::Config& cfg) { cfg.modems.push_back(ModemEntry("A", false, true)); }, {}, {}, "", {}, n, "B", n},
      {"allow_out off never chosen",
       [](store::Config& cfg) { cfg.modems.push_back(ModemEntry("A", true, false)); }, {}, {}, "", {}, n, "B", n},
      {"configured line allowed out",
       [](store::Config& cfg) { cfg.modems.push_back(ModemEntry("A", true, true)); }, {}, {}, "", {}, n, "A", n},
      {"extension's own line", own({"C"}), {}, {}, "", {}, n, "C", n},
      {"extension's own lines in their order", own({"C", "B"}), {"C"}, {}, "", {}, n, "B", n},
      {"own lines busy: any free line, routes not consulted",
       [](store::Config& cfg) {
         cfg.Ext("101")->modems = {"B"};
         cfg.out_routes = {Route({"8*"}, "8", "+7", {"C"})};
       },
       {"B"}, {}, "", {}, n, "A", n},
      {"own lines of another extension do not apply",
       [](store::Config& cfg) { cfg.Ext("102")->modems = {"C"}; }, {}, {}, "", {}, n, "A", n},
      {"route strips and prepends", routes({Route({"8*"}, "8", "+7", {"C"})}), {}, {}, "", {}, n, "C",
       "+79001234567"},
      {"strip only when the number starts with it", routes({Route({}, "7", "+", {"C"})}), {}, {}, "", {}, n, "C",
       "+" + n},
      {"route without prefixes matches", routes({Route({}, "", "", {"B"})}), {}, {}, "", {}, n, "B", n},
      {"single star matches", routes({Route({"*"}, "", "", {"B"})}), {}, {}, "", {}, n, "B", n},
      {"prefix with white space before the star", routes({Route({" 89 *"}, "", "", {"C"})}), {}, {}, "", {}, n, "C",
       n},
      {"other prefix does not match", routes({Route({"9*", "+"}, "", "", {"C"})}), {}, {}, "", {}, n, "A", n},
      {"disabled route skipped", routes({Route({}, "8", "+7", {"C"}, false)}), {}, {}, "", {}, n, "A", n},
      {"route without lines tries every line",
       routes({Route({"8"}, "8", "+7", {})}), {"A", "B", "C"}, {}, "", {}, n, "T1", "+79001234567"},
      {"next matching route when one's lines are busy",
       routes({Route({"8"}, "", "", {"C"}), Route({"8"}, "8", "7", {"B"})}), {"C"}, {}, "", {}, n, "B",
       "79001234567"},
      {"every matching route busy: any free line, number unchanged",
       routes({Route({"8"}, "8", "+7", {"C"}), Route({"89"}, "", "", {"B"})}), {"B", "C"}, {}, "", {}, n, "A", n},
      {"trunk's dial rules see the rewritten number",
       routes({Route({"8"}, "8", "+7", {kTrunk})}), {}, {}, "", {}, n, "T1", "+79001234567"},
      {"group first takes its first free line",
       [](store::Config& cfg) {
         cfg.modem_groups = {Group("g", "first", {"C", "B"})};
         cfg.Ext("101")->modems = {"group:g"};
       },
       {}, {}, "", {}, n, "C", n},
      {"group first skips a claimed line",
       [](store::Config& cfg) {
         cfg.modem_groups = {Group("g", "first", {"C", "B"})};
         cfg.Ext("101")->modems = {"group:g"};
       },
       {"C"}, {}, "", {}, n, "B", n},
      {"unknown group skipped", own({"group:nope", "C"}), {}, {}, "", {}, n, "C", n},
      {"a group inside a group names no line",
       [](store::Config& cfg) {
         cfg.modem_groups = {Group("g", "first", {"C"}), Group("outer", "first", {"group:g"})};
         cfg.Ext("101")->modems = {"group:outer"};
       },
       {}, {}, "", {}, n, "A", n},
      {"route through a group",
       [](store::Config& cfg) {
         cfg.modem_groups = {Group("g", "first", {"C", "B"})};
         cfg.out_routes = {Route({"8*"}, "8", "+7", {"group:g"})};
       },
       {"C"}, {}, "", {}, n, "B", "+79001234567"},
      {"forced line wins over the extension's own", own({"B"}), {}, {}, "C", {}, n, "C", n},
      {"forced line skips routes", routes({Route({"8*"}, "8", "+7", {"B"})}), {}, {}, "C", {}, n, "C", n},
      {"forced line claimed: no line", {}, {"C"}, {}, "C", {}, n, "", n, true},
      {"forced line unusable: no line", {}, {}, {"C"}, "C", {}, n, "", n, true},
      {"forced line not allowed out: no line",
       [](store::Config& cfg) { cfg.modems.push_back(ModemEntry("C", true, false)); }, {}, {}, "C", {}, n, "", n,
       true},
      {"forced line unknown: no line", {}, {}, {}, "Z", {}, n, "", n, true},
      {"forced trunk refusing the number: no line", {}, {}, {}, kTrunk, {}, n, "", n, true},
      {"forced trunk's second channel", {}, {"T1"}, {}, kTrunk, {}, "+7900", "T2", "+7900"},
      {"retry ignores the forced line", {}, {}, {}, "C", {"A"}, n, "B", n},
      {"retry skips excluded own lines", own({"B", "C"}), {}, {}, "", {"B"}, n, "C", n},
      {"retry with every line excluded", {}, {}, {}, "", {"A", "B", "C", "T1", "T2"}, "+7900", "", "+7900"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (pbx) pbx->Close();
    for (auto& l : {a, b, c}) l->SetUsable(true);
    for (auto& l : {t1, t2}) l->SetUsable(true);
    log.Clear();
    auto cfg = TestConfig();
    if (tc.setup) tc.setup(cfg);
    StartWith(cfg);
    for (const auto& name : tc.claimed) ASSERT_TRUE(pbx->claimLine(ByName(name), std::make_shared<RecordingCall>()));
    for (const auto& name : tc.unusable) std::dynamic_pointer_cast<FakeLine>(ByName(name))->SetUsable(false);
    if (!tc.forced.empty()) pbx->SetNextLine("101", tc.forced);
    std::vector<std::shared_ptr<Line>> excluded;
    for (const auto& name : tc.excluded) excluded.push_back(ByName(name));

    EXPECT_EQ(Pick("101", tc.number, tc.excluded.empty() ? nullptr : &excluded),
              std::make_pair(tc.wantLine, tc.wantNumber));
    if (tc.wantLog) {
      EXPECT_EQ(log.Lines(), std::vector<std::string>{"✖ 101 → " + tc.number + ": выбранная линия занята или недоступна"});
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
    // The forced line is spent by the choice, whether it was used or not.
    EXPECT_EQ(pbx->takeNextLine("101"), "");
  }
}

TEST_F(LinesTest, OneLineAfterAnother) {
  StartWith();
  const std::string n = "89001234567";
  EXPECT_EQ(Pick("101", n).first, "A");
  ASSERT_TRUE(pbx->claimLine(a, owner));
  EXPECT_EQ(Pick("101", n).first, "B");
  ASSERT_TRUE(pbx->claimLine(b, owner));
  EXPECT_EQ(Pick("101", n).first, "C");
  ASSERT_TRUE(pbx->claimLine(c, owner));
  EXPECT_EQ(Pick("101", n).first, "");
  pbx->releaseLine(b, owner.get());
  EXPECT_EQ(Pick("101", n).first, "B");
}

TEST_F(LinesTest, RoundRobinGroupTurnsOnEveryExpansion) {
  auto cfg = TestConfig();
  cfg.modem_groups = {Group("rr", "roundrobin", {"A", "B", "C"}), Group("f", "first", {"A", "B", "C"})};
  cfg.Ext("101")->modems = {"group:rr"};
  cfg.Ext("102")->modems = {"group:f"};
  StartWith(cfg);

  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(Pick("101", "5").first);
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B", "C", "A"}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Pick("102", "5").first, "A");

  // An expansion that ends in no call still turns the group: the next one starts at C.
  EXPECT_EQ(pbx->expandModems({"group:rr"}).size(), 3u);
  // Starting at C, which is claimed, the next in the rotation is A.
  ASSERT_TRUE(pbx->claimLine(c, owner));
  EXPECT_EQ(Pick("101", "5").first, "A");
  EXPECT_EQ(Pick("101", "5").first, "A");  // rotation A, B, C
  EXPECT_EQ(Pick("101", "5").first, "B");  // rotation B, C, A
}

TEST_F(LinesTest, ExpandingKeepsListOrderAndEachIDOnce) {
  auto cfg = TestConfig();
  cfg.modem_groups = {Group("g", "first", {"B", "A", "B"})};
  StartWith(cfg);
  std::vector<std::string> names;
  for (const auto& l : pbx->expandModems({"C", kTrunk, "group:g", "C", "group:none", "Z", "A"})) {
    names.push_back(l->Name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"C", "T1", "T2", "B", "A"}));
}

TEST_F(LinesTest, ForcedLineLivesTwoMinutes) {
  StartWith();
  pbx->SetNextLine("101", "C");
  clock.Advance(std::chrono::seconds(120));
  EXPECT_EQ(Pick("101", "5").first, "C");

  pbx->SetNextLine("101", "C");
  clock.Advance(std::chrono::seconds(121));
  EXPECT_EQ(Pick("101", "5").first, "A");
  EXPECT_TRUE(log.Lines().empty());

  // A new choice replaces the old one, an empty one forgets it, and each extension has its own.
  pbx->SetNextLine("101", "B");
  pbx->SetNextLine("101", "C");
  pbx->SetNextLine("102", "B");
  EXPECT_EQ(Pick("101", "5").first, "C");
  EXPECT_EQ(Pick("101", "5").first, "A");
  pbx->SetNextLine("102", "");
  EXPECT_EQ(Pick("102", "5").first, "A");
}

TEST_F(LinesTest, ForcedLineIsSpentByARetry) {
  StartWith();
  pbx->SetNextLine("101", "C");
  const std::vector<std::shared_ptr<Line>> excluded{a};
  EXPECT_EQ(Pick("101", "5", &excluded).first, "B");
  EXPECT_EQ(Pick("101", "5").first, "A");
}

TEST(LinesRoute, Matches) {
  const struct {
    std::vector<std::string> prefixes;
    const char* number;
    bool match;
  } cases[] = {
      {{}, "123", true},
      {{"*"}, "123", true},
      {{"8*"}, "89001234567", true},
      {{"8*"}, "79001234567", false},
      {{"8"}, "8", true},
      {{"89"}, "8", false},
      {{"  8 *"}, "89", true},  // the star comes off first, then the white space
      {{"8**"}, "89", false},   // only one star comes off
      {{"8**"}, "8*9", true},
      {{"9", "+7"}, "+79001234567", true},
      {{"9", "+7"}, "79001234567", false},
      {{" "}, "123", true},
      {{"8"}, "", false},
  };
  for (const auto& tc : cases) {
    store::OutRoute r;
    r.prefixes = tc.prefixes;
    EXPECT_EQ(PBX::routeMatches(tc.number, r), tc.match)
        << (tc.prefixes.empty() ? "" : tc.prefixes[0]) << " / " << tc.number;
  }
}

TEST_F(LinesTest, ClaimsAreExclusiveAndOnlyTheirOwnerReleasesThem) {
  StartWith();
  auto other = std::make_shared<RecordingCall>();
  EXPECT_FALSE(pbx->lineClaimed(a));
  ASSERT_TRUE(pbx->claimLine(a, owner));
  EXPECT_FALSE(pbx->claimLine(a, other));
  EXPECT_FALSE(pbx->claimLine(a, owner));
  EXPECT_TRUE(pbx->lineClaimed(a));

  pbx->releaseLine(a, owner.get());
  ASSERT_TRUE(pbx->claimLine(a, other));
  // The first owner's late release leaves the second owner's claim in place.
  pbx->releaseLine(a, owner.get());
  EXPECT_TRUE(pbx->lineClaimed(a));
  EXPECT_FALSE(pbx->lineFree(a));
  pbx->HandleLineEvent({a, LineAnswered, "", 0, ""});
  EXPECT_EQ(other->Types(), std::vector<LineEventType>{LineAnswered});
  EXPECT_TRUE(owner->Types().empty());
  pbx->releaseLine(a, other.get());
  EXPECT_FALSE(pbx->lineClaimed(a));
}

TEST_F(LinesTest, EventsReachTheClaimantInOrderOnTheReportingTask) {
  StartWith();
  ASSERT_TRUE(pbx->claimLine(a, owner));
  pbx->HandleLineEvent({a, LineRinging, "", 0, ""});
  pbx->HandleLineEvent({a, LineAnswered, "", 0, ""});
  pbx->HandleLineEvent({a, LineEnded, "", 17, "BUSY"});
  // Delivered before HandleLineEvent returned, on this very thread.
  ASSERT_EQ(owner->Types(), (std::vector<LineEventType>{LineRinging, LineAnswered, LineEnded}));
  {
    std::lock_guard g(owner->mu);
    EXPECT_EQ(owner->events[2].Cause, 17);
    EXPECT_EQ(owner->events[2].Detail, "BUSY");
    EXPECT_EQ(owner->events[2].Line, a);
    for (const auto& t : owner->threads) EXPECT_EQ(t, std::this_thread::get_id());
  }

  // A new call on a claimed line is not a call for the engine: nothing starts, nothing hangs up.
  pbx->HandleLineEvent({a, LineIncoming, "+79001234567", 0, ""});
  EXPECT_EQ(owner->Types().size(), 3u);
  // Events of lines nobody claims go nowhere, whatever line they name.
  pbx->HandleLineEvent({b, LineEnded, "", 16, ""});
  pbx->HandleLineEvent({b, LineAnswered, "", 0, ""});
  EXPECT_EQ(owner->Types().size(), 3u);
  pbx->Close();
  EXPECT_EQ(a->Hangups(), 0);
  EXPECT_EQ(b->Hangups(), 0);
  EXPECT_EQ(a->Answers() + b->Answers(), 0);
}

// The test configuration has no working hours and no after-hours message: routing hangs the
// line up without answering it, and the line is free again.
TEST_F(LinesTest, IncomingCallOnAFreeLineGoesToRouting) {
  StartWith();
  pbx->HandleLineEvent({b, LineIncoming, "+79001234567", 0, ""});
  // The call hangs the line up first and releases it a moment after.
  EXPECT_TRUE(WaitFor([&] { return b->Hangups() == 1 && !pbx->lineClaimed(b); }));
  EXPECT_EQ(b->Answers(), 0);
}

TEST_F(LinesTest, ClaimsOutliveTheLinesList) {
  StartWith();
  ASSERT_TRUE(pbx->claimLine(a, owner));
  pbx->SetLines({b});
  EXPECT_EQ(Pick("101", "5").first, "B");
  EXPECT_TRUE(pbx->lineClaimed(a));
  pbx->HandleLineEvent({a, LineEnded, "", 16, ""});
  EXPECT_EQ(owner->Types(), std::vector<LineEventType>{LineEnded});
  EXPECT_FALSE(pbx->LineBusy("A"));  // no line has the ID any more

  pbx->SetLines({});
  EXPECT_EQ(Pick("101", "5").first, "");
  EXPECT_TRUE(pbx->allLines().empty());
}

TEST_F(LinesTest, FreeAndBusyByID) {
  auto cfg = TestConfig();
  cfg.modems.push_back(ModemEntry("C", true, false));
  Start(cfg);
  auto ch1 = std::make_shared<FakeTrunkLine>(kTrunk, "T1");
  auto ch2 = std::make_shared<FakeTrunkLine>(kTrunk, "T2");
  auto ch3 = std::make_shared<FakeTrunkLine>(kTrunk, "T3");
  pbx->SetLines({a, b, c, ch1, ch2, ch3});

  EXPECT_FALSE(pbx->LineBusy("Z"));
  EXPECT_FALSE(pbx->LineFree("Z"));

  // A GSM line is busy only while claimed, free only while also usable and allowed out.
  EXPECT_FALSE(pbx->LineBusy("A"));
  EXPECT_TRUE(pbx->LineFree("A"));
  ASSERT_TRUE(pbx->claimLine(a, owner));
  EXPECT_TRUE(pbx->LineBusy("A"));
  EXPECT_FALSE(pbx->LineFree("A"));
  b->SetUsable(false);
  EXPECT_FALSE(pbx->LineBusy("B"));
  EXPECT_FALSE(pbx->LineFree("B"));
  EXPECT_FALSE(pbx->LineBusy("C"));
  EXPECT_FALSE(pbx->LineFree("C"));

  // A trunk is busy when every channel holds a call or is claimed.
  ch1->SetBusy(true);
  ch2->SetBusy(true);
  EXPECT_FALSE(pbx->LineBusy(kTrunk));
  EXPECT_TRUE(pbx->LineFree(kTrunk));
  ch3->SetBusy(true);
  EXPECT_TRUE(pbx->LineBusy(kTrunk));
  ch3->SetBusy(false);
  ASSERT_TRUE(pbx->claimLine(ch3, owner));
  EXPECT_TRUE(pbx->LineBusy(kTrunk));
  EXPECT_FALSE(pbx->LineFree(kTrunk));
}

TEST_F(LinesTest, AllLinesAreTheGSMLinesInTheirOrder) {
  StartWith();
  std::vector<std::string> names;
  for (const auto& l : pbx->allLines()) names.push_back(l->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C", "T1", "T2"}));
  names.clear();
  for (const auto& l : pbx->linesByID(kTrunk)) names.push_back(l->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"T1", "T2"}));
}

TEST_F(LinesTest, ConcurrentCallersNeverShareALine) {
  StartWith();
  constexpr int kCallers = 8;
  std::vector<std::shared_ptr<Line>> won(kCallers);
  std::barrier start(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        auto me = std::make_shared<RecordingCall>();
        start.arrive_and_wait();
        // Choose, claim, and choose again after losing the race, as an outgoing call does.
        for (;;) {
          auto [line, dial] = pbx->pickLineExcept("101", "5");
          if (!line) return;
          if (pbx->claimLine(line, me)) {
            won[i] = line;
            return;
          }
        }
      });
    }
  }
  std::set<std::shared_ptr<Line>> distinct;
  int winners = 0;
  for (const auto& l : won) {
    if (!l) continue;
    ++winners;
    distinct.insert(l);
  }
  // Three GSM lines; the trunk refuses the number.
  EXPECT_EQ(winners, 3);
  EXPECT_EQ(distinct, (std::set<std::shared_ptr<Line>>{a, b, c}));
}

}  // namespace
}  // namespace orbalt::pbx::testing

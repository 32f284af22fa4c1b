// The alert book with everything it calls watched, and the system check on a running
// application with its clock and the free space in the test's hand.
#include <gmock/gmock.h>

#include <atomic>

#include "app/alerts.h"
#include "app/testing/test_support.h"
#include "base/testutil/process.h"
#include "base/utf8.h"
#include "vault/key.h"

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Everything the book calls, recorded; the SMS tasks wait until the test runs them.
struct Watch {
  // The last argument is the offset from UTC in seconds: 4 * 3600 gives the +04:00 seen in the
  // encoded times. The clock stands still until a test moves it, so times can be compared for
  // equality.
  base::Time now = base::Time::Date(2026, 3, 10, 12, 0, 0, 0, 4 * 3600);
  // The tray, the SMS and a recipient are on from the start, so a test that expects no balloon or
  // task shows the book's own rule at work and not a switched-off setting. The empty sms_modem
  // means any free line.
  store::Alerts cfg{.sms_to = "+37491000001", .sms_modem = "", .sms_errors = true, .tray = true, .disk_min_mb = 2048};
  std::vector<std::string> log;
  std::vector<std::vector<Alert>> published;
  std::vector<std::string> balloons;  // "title|text|error"
  std::vector<std::string> sends;     // "line|number|text"
  std::set<std::string> failing;      // lines whose send fails ("" is any line)
  std::vector<std::function<void()>> tasks;

  // Each callback captures this Watch by address, so it must stay in place and outlive the book
  // that gets the Env. The clock, settings and failing lines are read at the moment of each call,
  // so a test can change them after the book is built.
  alertBook::Env env() {
    alertBook::Env e;
    e.now = [this] { return now; };
    e.config = [this] { return cfg; };
    e.log = [this](std::string_view t) { log.emplace_back(t); };
    e.publish = [this](const std::vector<Alert>& a) { published.push_back(a); };
    e.balloon = [this](std::string_view title, std::string_view text, bool error) {
      balloons.push_back(fmt::format("{}|{}|{}", title, text, error));
    };
    // The brackets mark what went through the translator: "Orbalt: [Линии]. [x]" shows that title
    // and text are translated separately and the prefix is not.
    e.translate = [](std::string_view t) { return fmt::format("[{}]", t); };
    e.send = [this](std::string_view line, std::string_view number, std::string_view text) -> base::Result<> {
      // The attempt is recorded before the failure is decided, so sends lists the failed tries too
      // and shows the order of the retries.
      sends.push_back(fmt::format("{}|{}|{}", line, number, text));
      if (failing.contains(std::string(line))) return base::Fail("модем не найден");
      return {};
    };
    e.spawn = [this](std::function<void()> fn) { tasks.push_back(std::move(fn)); };
    return e;
  }
  // The list is moved out first, so a task that spawns another adds it to the fresh list without
  // disturbing the loop; the new one waits for the next call. The clear is needed because a
  // moved-from vector has no guaranteed content.
  void RunTasks() {
    auto run = std::move(tasks);
    tasks.clear();
    for (auto& t : run) t();
  }
};

// The order of the members matters: the book is built from w and holds pointers into it, so w has
// to be constructed first and destroyed last.
class AlertBookTest : public ::testing::Test {
 protected:
  Watch w;
  alertBook book{w.env()};
};

TEST_F(AlertBookTest, SameRaiseOnlyMovesSeen) {
  book.Raise("disk", "error", "Мало места", "свободно 5 МБ", "disk", {"a", "b"});
  const base::Time first = w.now;
  w.now = w.now + std::chrono::minutes(1);
  // Level, title and text decide whether a raise is the same. The different target and advice
  // given here are dropped, and the first raise's values stay in the alert.
  book.Raise("disk", "error", "Мало места", "свободно 5 МБ", "other", {"c"});
  const auto active = book.Alerts();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].since, first);
  EXPECT_EQ(active[0].seen, w.now);
  EXPECT_EQ(active[0].target, "disk");
  EXPECT_THAT(active[0].advice, ElementsAre("a", "b"));
  EXPECT_EQ(book.AlertHistory().size(), 1u);
  EXPECT_THAT(w.log, ElementsAre("⛔ Мало места: свободно 5 МБ"));
  EXPECT_EQ(w.published.size(), 1u);
  EXPECT_EQ(w.balloons.size(), 1u);
  EXPECT_EQ(w.tasks.size(), 1u);
}

TEST_F(AlertBookTest, ANewTextAlonePublishesOnly) {
  book.Raise("trunk:t1:wait", "warn", "Провайдер: не зарегистрировался", "3 мин", "modem:t1", {});
  // The text differs but level and title do not, so the open pages get the new text and advice
  // while the log keeps its single "3 мин" line. A minute counter in the text can therefore tick
  // without filling the history.
  book.Raise("trunk:t1:wait", "warn", "Провайдер: не зарегистрировался", "4 мин", "modem:t1", {"новый совет"});
  EXPECT_EQ(w.published.size(), 2u);
  ASSERT_EQ(w.published[1].size(), 1u);
  EXPECT_EQ(w.published[1][0].text, "4 мин");
  EXPECT_THAT(w.published[1][0].advice, ElementsAre("новый совет"));
  EXPECT_EQ(book.AlertHistory().size(), 1u);
  EXPECT_THAT(w.log, ElementsAre("⚠ Провайдер: не зарегистрировался: 3 мин"));
  EXPECT_THAT(w.balloons, IsEmpty());
  EXPECT_THAT(w.tasks, IsEmpty());
}

// A new level or title is a new problem: history, log, and for an error the tray and the SMS,
// while the alert keeps the time it became active.
TEST_F(AlertBookTest, ANewLevelOrTitleCountsAsNew) {
  book.Raise("lines", "warn", "Линии", "x", "modems", {});
  const base::Time since = w.now;
  w.now = w.now + std::chrono::seconds(30);
  book.Raise("lines", "error", "Линии", "x", "modems", {});
  w.now = w.now + std::chrono::seconds(30);
  // Both the title and the text change here, but the key and the level stay. It is still one
  // alert, with the since of the first raise a minute earlier.
  book.Raise("lines", "error", "Модемы не найдены", "y", "modems", {});
  ASSERT_EQ(book.Alerts().size(), 1u);
  EXPECT_EQ(book.Alerts()[0].since, since);
  EXPECT_EQ(book.AlertHistory().size(), 3u);
  EXPECT_THAT(w.log, ElementsAre("⚠ Линии: x", "⛔ Линии: x", "⛔ Модемы не найдены: y"));
  EXPECT_THAT(w.balloons, ElementsAre("Линии|x|true", "Модемы не найдены|y|true"));
  ASSERT_EQ(w.tasks.size(), 2u);
  // Both tasks run only now, after the book's alert has become "Модемы не найдены". The SMS still
  // carries "Линии" and "x", because a task keeps the texts of the raise that spawned it.
  w.RunTasks();
  // The second error of the key within 6 hours sends nothing.
  EXPECT_THAT(w.sends, ElementsAre("|+37491000001|Orbalt: [Линии]. [x]"));
}

TEST_F(AlertBookTest, SwitchesOfTheSettings) {
  const struct {
    const char* name;
    bool tray, smsErrors;
    const char* smsTo;
    std::size_t balloons, tasks;
  } cases[] = {
      {"all on", true, true, "+1", 1, 1},
      {"tray off", false, true, "+1", 0, 1},
      {"sms off", true, false, "+1", 1, 0},
      {"blank numbers", true, true, " \t ", 1, 0},
  };
  // Each case gets its own Watch and book, so neither the records nor the SMS limits of one case
  // reach the next.
  for (const auto& c : cases) {
    Watch cw;
    cw.cfg.tray = c.tray;
    cw.cfg.sms_errors = c.smsErrors;
    cw.cfg.sms_to = c.smsTo;
    alertBook b(cw.env());
    b.Raise("disk", "error", "t", "x", "", {});
    b.Resolve("disk", "");
    // The raise and the resolution of an error each show one balloon, hence the factor of two. The
    // resolution spawns no SMS task, so the task count is not doubled; with a blank number list no
    // task is spawned at all.
    EXPECT_EQ(cw.balloons.size(), 2 * c.balloons) << c.name;
    EXPECT_EQ(cw.tasks.size(), c.tasks) << c.name;
  }
}

TEST_F(AlertBookTest, Resolve) {
  // Resolving a key that is not active has to be silent. Periodic checks may then resolve on every
  // good result without filling the log or waking the pages.
  book.Resolve("nothing", "x");
  EXPECT_THAT(w.log, IsEmpty());
  EXPECT_THAT(w.published, IsEmpty());
  EXPECT_THAT(book.AlertHistory(), IsEmpty());

  book.Raise("disk", "error", "Мало места на диске", "x", "disk", {});
  book.Raise("phones", "warn", "Ни один оператор не в сети", "y", "phones", {});
  w.now = w.now + std::chrono::minutes(5);
  book.Resolve("disk", "");
  book.Resolve("phones", "в сети: 2");
  EXPECT_THAT(book.Alerts(), IsEmpty());
  EXPECT_THAT(w.log, ElementsAre("⛔ Мало места на диске: x", "⚠ Ни один оператор не в сети: y",
                                 "✔ Мало места на диске — в порядке", "✔ Ни один оператор не в сети — в сети: 2"));
  // Only the error gives balloons, one when raised and one when fixed. The warning about the
  // phones passes through both steps without one.
  EXPECT_THAT(w.balloons, ElementsAre("Мало места на диске|x|true", "Исправлено: Мало места на диске|в порядке|false"));
  const auto h = book.AlertHistory();
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0], (AlertLog{w.now, "ok", "Ни один оператор не в сети", "в сети: 2"}));
  EXPECT_EQ(h[1], (AlertLog{w.now, "ok", "Мало места на диске", "в порядке"}));
  // Two raises and two resolutions make four publications; the last one carries an empty list,
  // which is what clears the alert from the open pages.
  ASSERT_EQ(w.published.size(), 4u);
  EXPECT_THAT(w.published.back(), IsEmpty());

  // A later raise starts a new alert.
  book.Raise("disk", "error", "Мало места на диске", "x", "disk", {});
  EXPECT_EQ(book.Alerts()[0].since, w.now);
}

// Only a changing raise cuts the history, to its newest 250; a resolution never does.
TEST_F(AlertBookTest, HistoryIsCutByARaise) {
  // Every key is new, so each raise adds one entry. Exactly 300 entries are still allowed, as the
  // cut needs a history longer than that.
  for (int i = 0; i < 300; ++i) book.Raise(fmt::format("k{}", i), "warn", fmt::format("t{}", i), "", "", {});
  EXPECT_EQ(book.AlertHistory().size(), 300u);
  book.Resolve("k0", "");
  book.Resolve("k1", "");
  EXPECT_EQ(book.AlertHistory().size(), 302u);
  book.Raise("k5", "warn", "t5", "new text", "", {});  // no change
  EXPECT_EQ(book.AlertHistory().size(), 302u);
  // This raise makes 303 entries, over the limit, so 250 stay: t300, the two resolutions, and the
  // 247 raises from t299 down to t53.
  book.Raise("k300", "warn", "t300", "", "", {});
  const auto h = book.AlertHistory();
  ASSERT_EQ(h.size(), 250u);
  EXPECT_EQ(h.front().title, "t300");
  EXPECT_EQ(h.back().title, "t53");
}

TEST_F(AlertBookTest, ResolvePrefixClearsOneModem) {
  for (const char* k : {"modem:861:ping", "modem:861:limit", "modem:862:ping", "lines"}) {
    book.Raise(k, "error", k, "", "", {});
  }
  // The colon at the end belongs to the prefix: without it, a modem whose id merely begins with
  // 861 would be resolved as well.
  book.ResolvePrefix("modem:861:", "модем остановлен");
  std::vector<std::string> left;
  for (const auto& a : book.Alerts()) left.push_back(a.key);
  // All four alerts became active at the same instant, so their order among themselves is not what
  // is tested here.
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("modem:862:ping", "lines"));
  EXPECT_EQ(book.AlertHistory()[0].text, "модем остановлен");
  EXPECT_EQ(book.AlertHistory()[1].text, "модем остановлен");
}

// Errors first, each level by age; a third level goes with the warnings.
TEST_F(AlertBookTest, AlertsOrder) {
  const struct {
    const char* key;
    const char* level;
  } raises[] = {{"w1", "warn"}, {"e1", "error"}, {"i1", "info"}, {"w2", "warn"}, {"e2", "error"}};
  for (const auto& r : raises) {
    book.Raise(r.key, r.level, r.key, "", "", {});
    // One second between raises gives every alert its own since, which makes the age order
    // definite: e1 at 1 s and e2 at 4 s come first, then w1 at 0 s, i1 at 2 s and w2 at 3 s.
    w.now = w.now + std::chrono::seconds(1);
  }
  std::vector<std::string> keys;
  for (const auto& a : book.Alerts()) keys.push_back(a.key);
  EXPECT_THAT(keys, ElementsAre("e1", "e2", "w1", "i1", "w2"));
}

TEST_F(AlertBookTest, EncodingLeavesAnEmptyTargetOut) {
  book.Raise("vault:plain", "warn", "t", "x", "", {"a"});
  // The second alert is a second younger, which puts it after the first among the active warnings
  // and before it in the history, where the newest comes first.
  w.now = w.now + std::chrono::seconds(1);
  book.Raise("disk", "warn", "d", "y", "disk", {});
  AlertsView v{book.Alerts(), book.AlertHistory()};
  // The whole string is compared, so field names and their order count. An empty advice list is
  // still written as [], while an empty target drops its field altogether.
  EXPECT_EQ(base::json::Encode(v),
            R"({"active":[{"key":"vault:plain","level":"warn","title":"t","text":"x","advice":["a"],)"
            R"("since":"2026-03-10T12:00:00+04:00","seen":"2026-03-10T12:00:00+04:00"},)"
            R"({"key":"disk","level":"warn","title":"d","text":"y","advice":[],"target":"disk",)"
            R"("since":"2026-03-10T12:00:01+04:00","seen":"2026-03-10T12:00:01+04:00"}],)"
            R"("history":[{"time":"2026-03-10T12:00:01+04:00","level":"warn","title":"d","text":"y"},)"
            R"({"time":"2026-03-10T12:00:00+04:00","level":"warn","title":"t","text":"x"}]})");
}

TEST(AlertRecipients, SplitsAtCommasSemicolonsAndSpaces) {
  // A comma followed by a space leaves an empty piece between the two separators; dropping such
  // pieces is what keeps a blank number out of the recipients.
  EXPECT_THAT(alertRecipients("+37491000001, +37491000002;+37491000003"),
              ElementsAre("+37491000001", "+37491000002", "+37491000003"));
  EXPECT_THAT(alertRecipients(";;+1,,  +2 ;"), ElementsAre("+1", "+2"));
  EXPECT_THAT(alertRecipients(""), IsEmpty());
}

// The limits of alert SMS: one per key every 6 hours and 20 a local day, counted when started.
TEST_F(AlertBookTest, SMSLimits) {
  const base::Time day = base::Time::Date(2026, 3, 10, 0, 0, 0, 0, 4 * 3600);
  // Hours may go past 23: at(24, 1) is 00:01 of the following local day, which lets one case cross
  // midnight.
  auto at = [&](int h, int m) { return day + std::chrono::hours(h) + std::chrono::minutes(m); };
  struct Step {
    base::Time at;
    std::string key;
    bool sent;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Case> cases;
  // The period ends exactly at six hours: after 12:00, the try at 17:59 is refused and the one at
  // 18:00 is sent. A minute later another key is sent, since each key has its own period.
  cases.push_back({"same key: 6 hours apart",
                   {{at(12, 0), "k", true}, {at(17, 59), "k", false}, {at(18, 0), "k", true}, {at(18, 1), "j", true}}});
  {
    Case c{"20 a day, again after local midnight", {}};
    // Twenty different keys from 23:00 to 23:19 use up the day's count without touching any key's
    // six-hour period, so the refusal at 23:59 can come only from the count.
    for (int i = 0; i < 20; ++i) c.steps.push_back({at(23, i), fmt::format("k{}", i), true});
    c.steps.push_back({at(23, 59), "k20", false});
    c.steps.push_back({at(24, 1), "k21", true});
    // A key refused by the day's count still has its period free.
    c.steps.push_back({at(24, 2), "k20", true});
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    Watch cw;
    alertBook b(cw.env());
    for (const auto& s : c.steps) {
      cw.now = s.at;
      const std::size_t before = cw.sends.size();
      // alertSMS sends within the call itself, without spawn, so the growth of sends can be
      // checked as soon as it returns.
      b.alertSMS(s.key, "m");
      EXPECT_EQ(cw.sends.size() > before, s.sent) << c.name << ": " << s.key << " at " << s.at.RFC3339();
    }
  }
}

// A failing named line is tried again on any line, once, per recipient; the last failure is
// logged and the next recipient still gets its message.
TEST_F(AlertBookTest, SMSRetryOnAnyLine) {
  const struct {
    const char* name;
    const char* line;
    std::set<std::string> failing;
    std::vector<std::string> sends;
    std::vector<std::string> log;
  } cases[] = {
      {"named line works", "L1", {}, {"L1|+1|Orbalt: m", "L1|+2|Orbalt: m"}, {}},
      {"named line fails, any line works",
       "L1",
       {"L1"},
       {"L1|+1|Orbalt: m", "|+1|Orbalt: m", "L1|+2|Orbalt: m", "|+2|Orbalt: m"},
       {}},
      {"both fail",
       "L1",
       {"L1", ""},
       {"L1|+1|Orbalt: m", "|+1|Orbalt: m", "L1|+2|Orbalt: m", "|+2|Orbalt: m"},
       {"⚠ Не удалось отправить SMS-оповещение на +1: модем не найден",
        "⚠ Не удалось отправить SMS-оповещение на +2: модем не найден"}},
      {"any line fails once",
       "",
       {""},
       {"|+1|Orbalt: m", "|+2|Orbalt: m"},
       {"⚠ Не удалось отправить SMS-оповещение на +1: модем не найден",
        "⚠ Не удалось отправить SMS-оповещение на +2: модем не найден"}},
  };
  for (const auto& c : cases) {
    Watch cw;
    cw.cfg.sms_to = "+1;+2";
    cw.cfg.sms_modem = c.line;
    cw.failing = c.failing;
    alertBook b(cw.env());
    b.alertSMS("k", "m");
    // With an empty line setting the first try already goes to any line, so the last case expects
    // one attempt per recipient and not two.
    EXPECT_EQ(cw.sends, c.sends) << c.name;
    EXPECT_EQ(cw.log, c.log) << c.name;
  }
}

TEST_F(AlertBookTest, SMSTextIsCutTo300CodePoints) {
  std::string message;
  for (int i = 0; i < 350; ++i) message += "ж";
  book.alertSMS("k", message);
  ASSERT_EQ(w.sends.size(), 1u);
  // An empty line and the number stand before the text in each record, so that much is cut off.
  // The "Orbalt: " prefix counts towards the limit: 8 code points of it leave room for 292 of the
  // 350 letters.
  const std::string text = w.sends[0].substr(std::string("|+37491000001|").size());
  EXPECT_EQ(base::RuneCount(text), 300u);
  EXPECT_TRUE(text.starts_with("Orbalt: жжж"));
}

// The SMS task may run long after its raise, beside others: the limits hold whatever the order.
TEST_F(AlertBookTest, SMSLimitsHoldForConcurrentTasks) {
  w.cfg.sms_to = "+1";
  std::vector<std::thread> threads;
  std::mutex sendMu;
  int sent = 0;
  auto env = w.env();
  // The recording send appends to a plain vector, which threads may not do at once, so this one
  // counts under a mutex. It always succeeds, so no failure line is written to the unguarded log
  // either.
  env.send = [&](std::string_view, std::string_view, std::string_view) -> base::Result<> {
    std::lock_guard g(sendMu);
    ++sent;
    return {};
  };
  alertBook b(env);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&b, i] {
      // Eighty calls spread over 30 keys, most of them tried by three threads. Thirty distinct
      // keys are more than the day's 20, so exactly 20 go out whichever thread comes first.
      for (int j = 0; j < 10; ++j) b.alertSMS(fmt::format("k{}", (i * 10 + j) % 30), "m");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent, alertBook::kSMSPerDay);
}

// ---- The system check on a running application.

class CheckSystemTest : public AppTest {
 protected:
  // The application gets the test's clock and free space through its Options, so they have to be
  // set before Start. The clock is read under the mutex and the space is atomic, because the
  // application also runs background tasks on other threads.
  void StartChecked(store::Config cfg) {
    Prepare(cfg);
    Options opts;
    opts.now = [this] {
      std::lock_guard g(mu);
      return now;
    };
    opts.diskFree = [this](const std::filesystem::path& d) {
      EXPECT_EQ(d, dir.Path());
      ++diskAsked;
      return free.load();
    };
    Start(opts);
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard g(mu);
    now = now + d;
  }
  // The keys come in the order of Alerts(), errors first and then by age, so ElementsAre checks
  // that order too.
  std::vector<std::string> ActiveKeys() {
    std::vector<std::string> out;
    for (const auto& a : app->Alerts()) out.push_back(a.key);
    return out;
  }
  std::mutex mu;
  base::Time now = base::Time::Date(2026, 3, 10, 12, 0, 0, 0, 4 * 3600);
  std::atomic<std::int64_t> free{0};
  std::atomic<int> diskAsked{0};
};

constexpr std::int64_t kMiB = 1024 * 1024;

TEST_F(CheckSystemTest, DiskThreshold) {
  auto cfg = TestConfig();
  cfg.alerts.disk_min_mb = 100;
  StartChecked(cfg);

  // Exactly the minimum is still enough; one byte less, in the next step, raises the alert.
  free = 100 * kMiB;
  app->checkSystem();
  EXPECT_THAT(ActiveKeys(), IsEmpty());

  free = 100 * kMiB - 1;
  app->checkSystem();
  ASSERT_THAT(ActiveKeys(), ElementsAre("disk"));
  const Alert a = app->Alerts()[0];
  EXPECT_EQ(a.level, "error");
  EXPECT_EQ(a.title, "Мало места на диске");
  // 100 MiB less one byte is shown as 99, so the amount is rounded down and the text cannot claim
  // the very minimum it is warning about.
  EXPECT_EQ(a.text, "свободно 99 МБ (папка данных " + dir.Path().string() + ")");
  EXPECT_EQ(a.target, "disk");
  EXPECT_EQ(a.advice.size(), 3u);

  free = -1;  // the volume cannot be asked: the alert stays
  app->checkSystem();
  EXPECT_THAT(ActiveKeys(), ElementsAre("disk"));

  free = 100 * kMiB;
  app->checkSystem();
  EXPECT_THAT(ActiveKeys(), IsEmpty());
  EXPECT_EQ(app->AlertHistory()[0], (AlertLog{now, "ok", "Мало места на диске", "места на диске достаточно"}));

  // Switched off: the free space is not even asked, and an earlier alert stays.
  free = 1;
  app->checkSystem();
  const int asked = diskAsked.load();
  const int port = app->engine()->SIPPort();
  // applyConfig reloads the engine with the changed configuration, so the change also writes in
  // the SIP port the engine is using now.
  ASSERT_TRUE(app->applyConfig([port](store::Config& c) -> base::Result<> {
    c.network.sip_port = port;
    c.alerts.disk_min_mb = 0;
    return {};
  }));
  app->checkSystem();
  EXPECT_EQ(diskAsked.load(), asked);
  EXPECT_THAT(ActiveKeys(), ElementsAre("disk"));
}

// Nobody online during open hours is a warning only after the first 180 seconds; without
// extensions it is resolved with nobody counted.
TEST_F(CheckSystemTest, Phones) {
  auto cfg = TestConfig();
  // A minimum of 0 turns the disk check off, which leaves "phones" as the only alert expected; the
  // last line of the test confirms that the free space was not asked for.
  cfg.alerts.disk_min_mb = 0;
  cfg.hours.forced = "open";
  cfg.extensions.push_back({});
  cfg.extensions.back().number = "101";
  cfg.extensions.back().password = "Secret-101";
  StartChecked(cfg);

  // The clock moves only through Advance, so this is exactly 180 seconds after the start and still
  // quiet; one second more raises the warning.
  Advance(std::chrono::seconds(180));
  app->checkSystem();
  EXPECT_THAT(ActiveKeys(), IsEmpty());
  Advance(std::chrono::seconds(1));
  app->checkSystem();
  ASSERT_THAT(ActiveKeys(), ElementsAre("phones"));
  EXPECT_EQ(app->Alerts()[0].level, "warn");
  EXPECT_EQ(app->Alerts()[0].target, "phones");

  const int port = app->engine()->SIPPort();
  ASSERT_TRUE(app->applyConfig([port](store::Config& c) -> base::Result<> {
    c.network.sip_port = port;
    c.extensions.clear();
    return {};
  }));
  app->checkSystem();
  EXPECT_THAT(ActiveKeys(), IsEmpty());
  EXPECT_EQ(app->AlertHistory()[0], (AlertLog{now, "ok", "Ни один оператор не в сети", "в сети: 0"}));
  EXPECT_EQ(diskAsked.load(), 0);
}

// The data key's warnings at start go through the book; without a key there are none, even
// with backups switched on.
TEST_F(AppTest, StartRaisesTheBackupPasswordWarningOnlyWithAKey) {
  Prepare();
  Start();
  EXPECT_TRUE(app->Alerts().empty());
  app->Close();
  app.reset();

  // The key must be active before Start, because newApp asks vault::Enabled() while starting and
  // raises this warning only then. The first start, without a key, skipped the same step.
  vault::SetActive(vault::RandomKey());
  Prepare();
  Start();
  const auto active = app->Alerts();
  // The key is searched for and not expected first or alone: a start with a key may also raise
  // "vault:plain" where the computer's secret is not available.
  auto it = std::find_if(active.begin(), active.end(), [](const Alert& a) { return a.key == "backup:password"; });
  ASSERT_NE(it, active.end());
  EXPECT_EQ(it->level, "warn");
  EXPECT_EQ(it->title, "Резервные копии не создаются");
  EXPECT_EQ(it->text, "Не задан пароль резервных копий");
  EXPECT_EQ(it->target, "backup");
  EXPECT_EQ(it->advice.size(), 2u);
}

// The application's alerts reach the event log and the hub; an alert SMS without a campaign
// manager fails as one without lines does, and says so in the log.
TEST_F(CheckSystemTest, AlertsReachTheLogTheHubAndTheSMS) {
  auto cfg = TestConfig();
  cfg.alerts.sms_to = "+37491000001";
  cfg.alerts.sms_modem = "L1";
  StartChecked(cfg);
  // The subscription comes before the raise, and TryRecv does not wait. Both events must therefore
  // be queued by the time Raise returns, which shows that logging and publishing happen within the
  // call.
  auto q = app->subscribe();
  app->Raise("lines", "error", "Модемы не найдены", "ни одного модема", "modems", {});
  // The log line's event comes first.
  auto m = q->TryRecv();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->name, "log");
  m = q->TryRecv();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->name, "alerts");
  // The event's data is the bare array of active alerts, without the "active" and "history"
  // wrapper of AlertsView.
  EXPECT_TRUE((*m)->data.starts_with(R"([{"key":"lines","level":"error")")) << (*m)->data;
  // The SMS runs in a task of its own, so its failure line can appear at any time after Raise and
  // has to be waited for.
  ASSERT_TRUE(testutil::Eventually([&] {
    for (const auto& l : app->Recent(10)) {
      if (l.text.starts_with("⚠ Не удалось отправить SMS-оповещение")) return true;
    }
    return false;
  }));
  std::vector<std::string> texts;
  for (const auto& l : app->Recent(10)) texts.push_back(l.text);
  // Other lines, such as those of the start, may be among the last ten, so the two expected ones
  // only have to be present.
  EXPECT_THAT(texts, ::testing::IsSupersetOf({"⛔ Модемы не найдены: ни одного модема",
                                              "⚠ Не удалось отправить SMS-оповещение на +37491000001: нет свободного "
                                              "модема для SMS (проверьте SIM и лимиты)"}));
}

}  // namespace
}  // namespace orbalt::app

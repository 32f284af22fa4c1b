// The CRM's automation on a hand-driven steady clock and a wall clock set by hand, with a fake
// SMS sender: the caller facts for the engine (as a table and inside the engine on a fake line),
// the loop's timing, greetings, reminders, overdue warnings and the missed-call SMS.
#include "app/crm/automation.h"

#include <gmock/gmock.h>

#include <optional>

#include "app/testing/crm_test_support.h"
#include "app/testing/test_support.h"
#include "base/clock.h"
#include "base/testutil/process.h"
#include "pbx/testing/fake_line.h"

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Seconds and nanoseconds are zero and the offset is the fixture's kOffset, so times built here
// can be compared to the minute with the hours written in the settings.
base::Time At2026(int month, int day, int hour, int minute) {
  return base::Time::Date(2026, month, day, hour, minute, 0, 0, kOffset);
}

TEST(FillClient, Placeholders) {
  store::Contact anna;
  anna.name = "Анна Петрова";
  anna.salutation = "Анна Сергеевна";
  store::Contact bare;
  bare.name = "Пётр";
  // Two spaces count as no form of address: the case "Уважаемый {обращение}" then falls back to
  // the name and gives "Уважаемый Пётр".
  bare.salutation = "  ";
  struct Case {
    std::string tpl;
    const store::Contact* c;
    std::string want;
  };
  // Besides plain replacement, the table pins what stays untouched. "{NAME}" differs in case and
  // "{имя" has no closing brace, so both are copied as they are. In "{{имя}}" only the inner token
  // is replaced, which leaves one brace on each side. Without a contact "{имя} {обращение}"
  // shrinks to a single space, and the trim makes it empty.
  const std::vector<Case> cases = {
      {"Здравствуйте, {обращение}! {Имя}, ждём вас.", &anna, "Здравствуйте, Анна Сергеевна! Анна Петрова, ждём вас."},
      {"{Обращение}|{դիմելաձև}|{salutation}|{имя}|{name}|{անուն}", &anna,
       "Анна Сергеевна|Анна Сергеевна|Анна Сергеевна|Анна Петрова|Анна Петрова|Анна Петрова"},
      {"Уважаемый {обращение}", &bare, "Уважаемый Пётр"},
      {"  Здравствуйте, {обращение}!  ", nullptr, "Здравствуйте, !"},
      {"{имя} {обращение}", nullptr, ""},
      {"{NAME} {имя", &bare, "{NAME} {имя"},
      {"{{имя}}", &bare, "{Пётр}"},
      {"", &anna, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fillClient(c.tpl, c.c), c.want) << c.tpl;
  // Replaced text is not scanned again.
  store::Contact tricky;
  // Each field holds the other's placeholder. Replacing one placeholder after the other over the
  // whole text would give "{имя} {имя}" and then "{обращение} {обращение}"; the single pass gives
  // "{имя} {обращение}".
  tricky.name = "{обращение}";
  tricky.salutation = "{имя}";
  EXPECT_EQ(fillClient("{обращение} {имя}", &tricky), "{имя} {обращение}");
}

// One SMS as the fake sender saw it.
struct Sent {
  std::string line, number, text, author;
  // It is last and defaulted, so an expected Sent written with four strings also asserts that the
  // sender got report as false.
  bool report = false;
  bool operator==(const Sent&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, so it has to
// stay in the namespace of Sent.
void PrintTo(const Sent& s, std::ostream* os) {
  *os << "{" << s.line << ", " << s.number << ", " << s.text << ", " << s.author << (s.report ? ", report}" : "}");
}

// The application with extensions 101, 102, 103 and 105 (105 with a mobile number), the CRM's
// automation on the test's steady clock and wall clock, and every SMS through a fake sender
// whose failures the test sets per line ("" for any free line).
class Automation : public AppTest {
 protected:
  static store::Config Config() {
    store::Config cfg = SavableConfig();
    // Copied from an existing extension, so every field not set below keeps a value the saved
    // configuration already has; the list must not be empty.
    store::Extension e = cfg.extensions.front();
    e.number = "105";
    e.name = "Ваня";
    e.mobile = "+374 91 555555";
    cfg.extensions.push_back(e);
    cfg.crm.ticket_sms = true;
    cfg.crm.greet = {true, "10:00", "С днём рождения, {обращение}!", "G1"};
    // Filled by position: enabled, when, text, modem, and the hours within which one number gets
    // no second SMS. The empty modem means the one the call came in on. Reordering the struct's
    // fields would change the meaning of both this line and the one above.
    cfg.crm.missed = {true, "always", "{обращение}, мы вам перезвоним", "", 2};
    // Forced, so a case does not depend on whether its wall time falls into working hours; tests
    // that need the other state override it.
    cfg.hours.forced = "open";
    return cfg;
  }
  // Three time sources are at work. The loop waits on the fake steady clock and moves only through
  // Advance, the engine runs on the real clock so that calls proceed by themselves, and dates and
  // hours come from Wall, which changes only through Set. Advancing the steady clock therefore
  // does not move the wall time.
  void StartAuto(store::Config cfg = Config()) {
    Prepare(cfg);
    Options opts;
    opts.clock = &clock;
    opts.engine.clock = &base::SystemClock();
    opts.now = [this] { return Wall(); };
    // Keeps each finished call's record so that a test can wait for it; the lock is needed because
    // the engine may report from another thread than the test's.
    opts.afterCallSeen = [this](const store::CDR& r) {
      std::lock_guard g(mu);
      records.push_back(r);
    };
    opts.sendOne = [this](std::string_view line, std::string_view number, std::string_view text, bool report,
                          std::string_view author) -> base::Result<std::string> {
      std::lock_guard g(mu);
      // Recorded before the failure is looked up, so TakeSent also returns attempts that failed.
      // The tests rely on this to count tries and to see the second try on another line.
      sent.push_back({std::string(line), std::string(number), std::string(text), std::string(author), report});
      if (auto f = failing.find(std::string(line)); f != failing.end()) return base::Fail(f->second);
      return "sms" + std::to_string(sent.size());
    };
    Start(std::move(opts));
    // Whatever the start has logged is skipped, so the first TakeLog returns only lines the test
    // itself caused.
    seenLog = app->Recent(App::kRingKeep).size();
  }
  void Change(const std::function<void(store::Config&)>& fn) {
    const auto changed = app->applyConfig([&](store::Config& c) -> base::Result<> {
      fn(c);
      return {};
    });
    // A fatal assertion leaves only this helper, not the calling test, which goes on with the old
    // settings and the failure recorded.
    ASSERT_TRUE(changed) << changed.error().Message();
  }
  base::Time Wall() {
    std::lock_guard g(mu);
    return wall;
  }
  void Set(base::Time t) {
    std::lock_guard g(mu);
    wall = t;
  }
  void Fail(std::string line, std::string err) {
    std::lock_guard g(mu);
    // The failure stays in force for that line until the map is changed again; a second call for
    // the same line replaces the message.
    failing[std::move(line)] = std::move(err);
  }
  // The messages sent since the last call.
  std::vector<Sent> TakeSent() {
    std::lock_guard g(mu);
    return std::exchange(sent, {});
  }
  // The notices pushed since the last call, as "to: title | text | link".
  std::vector<std::string> TakeNotices() {
    std::vector<std::string> out;
    // The empty extension stands for the administrator and is printed as "admin".
    for (const std::string ext : {"", "101", "102", "103", "105"}) {
      for (const auto& n : app->noticesFor(ext, 0)) {
        if (n.id <= seenNotice) continue;
        // The first filled id wins, in the order ticket, contact, organisation; a notice with
        // neither of the first two is printed as an organisation's.
        const std::string link = !n.ticket.empty() ? "ticket " + n.ticket
                                 : !n.contact.empty() ? "contact " + n.contact
                                                      : "org " + n.org;
        out.push_back(fmt::format("{}: {} | {} | {} | {}", ext.empty() ? "admin" : ext, n.kind, n.title, n.text, link));
      }
    }
    // Sorted as text, so expected lists are in alphabetical order ("101", then "105", then
    // "admin") and say nothing of the order in which notices were pushed.
    std::sort(out.begin(), out.end());
    // One mark serves all recipients, so it may rise only after every list has been read. Raised
    // in the first loop, a notice 5 for 101 would hide a notice 4 for 105, which is read later.
    for (const std::string ext : {"", "101", "102", "103", "105"}) {
      for (const auto& n : app->noticesFor(ext, 0)) seenNotice = std::max(seenNotice, n.id);
    }
    return out;
  }
  // The event-log lines written since the last call that begin with one of the automation's
  // pictograms.
  std::vector<std::string> TakeLog() {
    std::vector<std::string> out;
    const auto lines = app->Recent(App::kRingKeep);
    // seenLog is an index into the lines Recent returns, oldest first, so it fits only while no
    // line has dropped out at the front.
    for (std::size_t i = seenLog; i < lines.size(); ++i) {
      const std::string& t = lines[i].text;
      if (t.starts_with("⏰") || t.starts_with("⚠") || t.starts_with("🎂")) out.push_back(t);
    }
    seenLog = lines.size();
    return out;
  }
  store::Contact AddContact(std::string name, std::vector<std::string> phones,
                     const std::function<void(store::Contact&)>& fn = {}) {
    return SaveContact(*app, std::move(name), std::move(phones), fn);
  }

  base::FakeClock clock;
  std::mutex mu;
  // Eight in the morning lies before the greeting time of 10:00 and before nine, when reminders
  // with a date alone fall due, so nothing of the day happens until a test moves the clock.
  base::Time wall = At2026(6, 10, 8, 0);
  std::vector<Sent> sent;
  std::vector<store::CDR> records;  // seen after each call
  std::map<std::string, std::string> failing;
  // This and seenLog are touched only by the test's own calls to TakeNotices and TakeLog, so mu
  // does not guard them; wall, sent, records and failing are shared with the application's
  // callbacks.
  std::int64_t seenNotice = 0;
  std::size_t seenLog = 0;
};

// ---- Caller facts.

TEST_F(Automation, CallerFacts) {
  StartAuto();
  store::Org blackOrg;
  blackOrg.name = "Должник";
  blackOrg.black = true;
  blackOrg.manager = "103";
  auto org = app->contacts().SaveOrg(blackOrg);
  ASSERT_TRUE(org);
  AddContact("VIP", {"+374 77 100001"}, [](store::Contact& c) {
    c.vip = true;
    c.manager = "102";
  });
  AddContact("Свой", {"077100002"}, [](store::Contact& c) { c.manager = "101"; });
  AddContact("Чёрный", {"077100003"}, [](store::Contact& c) { c.black = true; });
  // Has neither a mark nor a manager of its own, so both facts expected for it, black and manager
  // 103, can come only from the organisation.
  AddContact("Сотрудник должника", {"077100004"}, [&](store::Contact& c) { c.org_id = org->id; });
  struct Case {
    const char* name;
    bool vipFirst, managerFirst;
    std::string number;
    pbx::CallerInfo want;
  };
  // Numbers are stored and asked for in different spellings ("077100002" as "077 100 002",
  // "077100003" as such), so the lookup must compare them in a common form. The manager is
  // reported with either setting, but a ring time only with manager_first, and the VIP mark only
  // with vip_first. Being black depends on neither.
  const std::vector<Case> cases = {
      {"VIP with VIP first", true, false, "+37477100001", {.VIP = true, .Manager = "102"}},
      {"VIP without VIP first", false, false, "+37477100001", {.Manager = "102"}},
      {"manager first", false, true, "077 100 002", {.Manager = "101", .ManagerRing = 25s}},
      {"manager without manager first", true, false, "077100002", {.Manager = "101"}},
      {"black always", false, false, "077100003", {.Black = true}},
      {"black organisation's contact", true, true, "077100004", {.Black = true, .Manager = "103", .ManagerRing = 25s}},
      {"unknown", true, true, "077999999", {}},
      {"empty", true, true, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Change([&](store::Config& cfg) {
      cfg.crm.vip_first = c.vipFirst;
      cfg.crm.manager_first = c.managerFirst;
      // Set in every case, so a ManagerRing of zero in the expectation comes from manager_first
      // being off and not from a missing duration.
      cfg.crm.manager_ring = 25;
    });
    const pbx::CallerInfo got = app->crmCaller(c.number);
    EXPECT_EQ(got.Black, c.want.Black);
    EXPECT_EQ(got.VIP, c.want.VIP);
    EXPECT_EQ(got.Manager, c.want.Manager);
    EXPECT_EQ(got.ManagerRing, c.want.ManagerRing);
  }
}

// The engine asks the application's hook once per inbound call: a black-listed organisation
// ends its contact's call, and a VIP client is marked only with VIP-first ringing.
TEST_F(Automation, EngineAsksTheCRM) {
  store::Config cfg = Config();
  cfg.hours.forced = "closed";  // every call that passes the lists ends at once
  cfg.crm.vip_first = false;
  StartAuto(cfg);
  store::Org blackOrg;
  blackOrg.name = "Должник";
  blackOrg.black = true;
  auto org = app->contacts().SaveOrg(blackOrg);
  ASSERT_TRUE(org);
  AddContact("Сотрудник должника", {"077100004"}, [&](store::Contact& c) { c.org_id = org->id; });
  AddContact("VIP", {"077100001"}, [](store::Contact& c) { c.vip = true; });

  auto line = std::make_shared<pbx::testing::FakeLine>("L1", "МТС-1");
  const auto call = [&](const std::string& number) {
    std::size_t before;
    {
      std::lock_guard g(mu);
      // Counted before the event is handed over, because the new record may arrive at any moment
      // afterwards; counting later could take it for an old one and wait in vain.
      before = records.size();
    }
    app->engine()->HandleLineEvent({line, pbx::LineIncoming, number, 0, ""});
    store::CDR r;
    // Waits for a record beyond the earlier count and copies it under the lock. On a timeout the
    // failure is noted and an empty record returned, so the checks on it fail as well.
    EXPECT_TRUE(testutil::Eventually([&] {
      std::lock_guard g(mu);
      if (records.size() <= before) return false;
      r = records.back();
      return true;
    }));
    return r;
  };
  const auto black = call("+374 77 100004");
  EXPECT_EQ(black.result, "blocked");
  EXPECT_THAT(std::vector<std::string>(black.path.begin(), black.path.end()), ElementsAre("Чёрный список (клиент)"));
  // The call's last line may follow its record.
  EXPECT_TRUE(testutil::Eventually([&] {
    const auto logged = app->Recent(App::kRingKeep);
    return std::any_of(logged.begin(), logged.end(),
                       [](const LogLine& l) { return l.text.ends_with("клиент в чёрном списке"); });
  })) << RecentLog();

  const auto plain = call("077100001");
  EXPECT_THAT(std::vector<std::string>(plain.path.begin(), plain.path.end()), ElementsAre("Нерабочее время"));
  // The same number calls again with only this setting changed, and its path gains "VIP-клиент" in
  // front. The mark is thus decided anew for each call from the current settings.
  Change([](store::Config& c) { c.crm.vip_first = true; });
  const auto vip = call("077100001");
  EXPECT_THAT(std::vector<std::string>(vip.path.begin(), vip.path.end()), ElementsAre("VIP-клиент", "Нерабочее время"));
}

// ---- The loop.

// The first pass comes 30 s after the start and each next one 30 s after the previous ends; a
// pass warns of overdue tickets, then reminds, then greets.
TEST_F(Automation, LoopEveryThirtySecondsInOrder) {
  StartAuto();
  // At eleven all three jobs have work at once: the ticket was due at 10:00, a reminder with a
  // date alone counts from nine, and greetings are sent from 10:00.
  Set(At2026(6, 10, 11, 0));
  // The steady clock may be advanced only once the application has taken its first steps; moved
  // earlier, it could pass before the loop has begun to wait for its 30 seconds.
  ASSERT_TRUE(AwaitFirstSteps(clock));
  store::Ticket t;
  t.title = "Позвонить";
  t.assignee = "105";
  t.due = At2026(6, 10, 10, 0);
  ASSERT_TRUE(app->tickets().Create("", t));
  AddContact("Анна", {"077123456"}, [](store::Contact& c) {
    c.next_at = "2026-06-10";
    c.birthday = "1990-06-10";
  });

  clock.Advance(29s);
  ASSERT_TRUE(clock.AwaitSettled());
  EXPECT_THAT(TakeNotices(), IsEmpty());
  clock.Advance(1s);
  ASSERT_TRUE(clock.AwaitSettled());
  // The notices lie in separate lists per recipient. Merged and sorted by id they show the order
  // of pushing, which proves that the overdue check runs before the reminders. The administrator's
  // extension is empty, hence the leading space in the expected kinds.
  std::vector<Notice> all = app->noticesFor("105", 0);
  const auto admin = app->noticesFor("", 0);
  all.insert(all.end(), admin.begin(), admin.end());
  std::sort(all.begin(), all.end(), [](const Notice& a, const Notice& b) { return a.id < b.id; });
  std::vector<std::string> kinds;
  for (const auto& n : all) kinds.push_back(n.ext + " " + n.kind);
  EXPECT_THAT(kinds, ElementsAre("105 overdue", " overdue", " remind"));
  // Greetings push no notice, so their place in the pass shows only here: the overdue SMS on any
  // free line comes first, the greeting on G1 after it.
  EXPECT_THAT(TakeSent(), ElementsAre(Sent{"", "+374 91 555555", "Orbalt: просрочена заявка №1 «Позвонить», срок был 10.06 10:00", "заявки"},
                                      Sent{"G1", "077123456", "С днём рождения, Анна!", "поздравление"}));
  TakeNotices();

  AddContact("Борис", {"077123457"}, [](store::Contact& c) { c.next_at = "2026-06-09"; });
  clock.Advance(29s);
  ASSERT_TRUE(clock.AwaitSettled());
  EXPECT_THAT(TakeNotices(), IsEmpty());
  clock.Advance(1s);
  ASSERT_TRUE(clock.AwaitSettled());
  // Only Борис is reported: Анна was already reminded for this value of next_at, and the ticket's
  // warning is less than 24 hours old.
  EXPECT_EQ(TakeNotices().size(), 1u);
}

// ---- Birthday greetings.

TEST_F(Automation, GreetingWindow) {
  StartAuto();
  struct Case {
    const char* name;
    std::string time, text;
    base::Time at;
    bool sent;
  };
  // Each day has its own birthday child; a greeting not sent leaves the day open.
  const std::vector<Case> cases = {
      {"a minute early", "10:00", "С днём рождения, {имя}!", At2026(6, 1, 9, 59), false},
      {"at its time", "10:00", "С днём рождения, {имя}!", At2026(6, 1, 10, 0), true},
      {"once a day", "10:00", "С днём рождения, {имя}!", At2026(6, 1, 15, 0), false},
      {"at nine written with one digit", "9:00", "С днём рождения, {имя}!", At2026(6, 2, 9, 0), true},
      {"from 21:00 none", "10:00", "С днём рождения, {имя}!", At2026(6, 3, 21, 0), false},
      {"a time of 21:30 never comes", "21:30", "С днём рождения, {имя}!", At2026(6, 4, 21, 30), false},
      {"an empty text", "10:00", "  ", At2026(6, 5, 12, 0), false},
  };
  for (int day = 1; day <= 5; ++day) {
    AddContact(fmt::format("Клиент {}", day), {fmt::format("07710000{}", day)},
               [day](store::Contact& c) { c.birthday = fmt::format("--06-{:02}", day); });
  }
  // Another child of the first day, added once that day's pass has run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Change([&](store::Config& cfg) {
      cfg.crm.greet.time = c.time;
      cfg.crm.greet.text = c.text;
    });
    if (std::string_view(c.name) == "once a day") {
      // Has never been greeted and has the right birthday, yet gets nothing at 15:00. So it is the
      // day that is closed after its pass, not just the clients already greeted.
      AddContact("Поздний", {"077200001"}, [](store::Contact& ct) { ct.birthday = "--06-01"; });
    }
    Set(c.at);
    app->checkBirthdays();
    const auto got = TakeSent();
    EXPECT_EQ(got.size(), c.sent ? 1u : 0u);
    if (!got.empty()) {
      EXPECT_EQ(got[0].line, "G1");
      EXPECT_EQ(got[0].author, "поздравление");
      EXPECT_FALSE(got[0].report);
      EXPECT_EQ(got[0].text, fmt::format("С днём рождения, Клиент {}!", c.at.Day()));
    }
  }
  const auto greeted = app->contacts().All({});
  for (const auto& c : greeted) {
    // The year is stored only for a greeting that was sent. Clients 3 to 5 and the latecomer keep
    // an empty last_greet, as their greetings were never tried.
    const bool want = c.name == "Клиент 1" || c.name == "Клиент 2";
    EXPECT_EQ(c.last_greet, want ? "2026" : "") << c.name;
  }
  EXPECT_THAT(TakeLog(), ElementsAre("🎂 Поздравление с днём рождения отправлено: Клиент 1",
                                     "🎂 Поздравление с днём рождения отправлено: Клиент 2"));

  // A failed greeting is written to the log, not marked, and not tried again that day.
  AddContact("Вика", {"077300001"}, [](store::Contact& c) { c.birthday = "2001-06-20"; });
  Change([](store::Config& cfg) {
    cfg.crm.greet.time = "10:00";
    cfg.crm.greet.text = "С днём рождения!";
  });
  Fail("G1", "модем не найден");
  Set(At2026(6, 20, 10, 0));
  app->checkBirthdays();
  // The second pass finds the day closed although the first one failed, so there is one attempt in
  // all and one warning in the log.
  app->checkBirthdays();
  EXPECT_EQ(TakeSent().size(), 1u);
  EXPECT_THAT(TakeLog(), ElementsAre("⚠ Поздравление Вика (077300001) не отправлено: модем не найден"));
  EXPECT_EQ(app->contacts().All({.query = "Вика"}).at(0).last_greet, "");
}

// ---- Next-contact reminders.

TEST_F(Automation, ReminderTiming) {
  StartAuto();
  const auto dateOnly = AddContact("Дата", {"077100001"}, [](store::Contact& c) {
    c.next_at = "2026-06-10";
    c.manager = "101";
  });
  const auto afternoon = AddContact("После обеда", {"077100002"}, [](store::Contact& c) {
    c.next_at = "2026-06-10 14:30";
    c.next_note = "Уточнить заказ";
    c.manager = "102";
  });
  const auto oneDigit = AddContact("Утро", {"077100003"}, [](store::Contact& c) {
    c.next_at = "2026-06-10 9:30";
    c.manager = "101";
  });
  // Has no manager, so its reminder goes to the administrator.
  const auto lastWeek = AddContact("Неделя", {"077100004"}, [](store::Contact& c) { c.next_at = "2026-06-03 18:00"; });
  store::Org o;
  o.name = "Фирма";
  o.next_at = "2026-06-11";
  o.manager = "103";
  const auto org = app->contacts().SaveOrg(o);
  ASSERT_TRUE(org);
  struct Step {
    const char* name;
    base::Time at;
    std::function<void()> before;
    std::vector<std::string> want;
  };
  // The steps run on one timeline and share the reminders already given. A date alone counts as
  // nine o'clock: nothing at 08:59, a notice at 09:00. "9:30" with one digit is read as 09:30. A
  // note replaces the standard text. What has been reminded is tied to the value of next_at, so a
  // client changed to "2026-06-10 18:00" is due again at 18:05.
  const std::vector<Step> steps = {
      {"last week's at the first pass, at any hour", At2026(6, 10, 0, 10), {},
       {"admin: remind | Связаться: Неделя | Дата следующего контакта: 2026-06-03 18:00 | contact " + lastWeek.id}},
      {"a date alone waits for nine", At2026(6, 10, 8, 59), {}, {}},
      {"a date alone from nine", At2026(6, 10, 9, 0), {},
       {"101: remind | Связаться: Дата | Дата следующего контакта: 2026-06-10 | contact " + dateOnly.id}},
      {"a one-digit hour", At2026(6, 10, 9, 30), {},
       {"101: remind | Связаться: Утро | Дата следующего контакта: 2026-06-10 9:30 | contact " + oneDigit.id}},
      {"not before its minute", At2026(6, 10, 14, 29), {}, {}},
      {"at its minute, with the note", At2026(6, 10, 14, 30), {},
       {"102: remind | Связаться: После обеда | Уточнить заказ | contact " + afternoon.id}},
      {"once per value", At2026(6, 10, 18, 0), {}, {}},
      {"a changed value reminds again", At2026(6, 10, 18, 5),
       [&] {
         ASSERT_TRUE(app->contacts().Update(dateOnly.id, [](store::Contact& c) -> base::Result<> {
           c.next_at = "2026-06-10 18:00";
           return {};
         }));
       },
       {"101: remind | Связаться: Дата | Дата следующего контакта: 2026-06-10 18:00 | contact " + dateOnly.id}},
      {"an organisation the next day", At2026(6, 11, 9, 0), {},
       {"103: remind | Связаться: Фирма | Дата следующего контакта: 2026-06-11 | org " + org->id}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.before) s.before();
    Set(s.at);
    app->checkReminders();
    EXPECT_EQ(TakeNotices(), s.want);
  }
  // Reminders reach people as notices only; the automation sends no SMS for them.
  EXPECT_THAT(TakeSent(), IsEmpty());
}

// ---- Overdue tickets.

TEST_F(Automation, OverdueWarnings) {
  StartAuto();
  Set(At2026(6, 10, 9, 0));
  const std::string longTitle = std::string(50, 'x') + " длинный заголовок";  // 68 characters
  store::Ticket a;
  a.title = longTitle;
  a.assignee = "105";
  a.due = At2026(6, 10, 9, 30);
  ASSERT_TRUE(app->tickets().Create("101", a));
  store::Ticket own;
  own.title = "Своя";
  own.assignee = "101";
  own.due = At2026(6, 10, 9, 30);
  ASSERT_TRUE(app->tickets().Create("101", own));
  store::Ticket nobody;
  nobody.title = "Ничья";
  // That is 05:30 UTC. The comparison uses the instant, while the messages print 08:30, the hour
  // in the offset the ticket was given.
  nobody.due = base::Time::Date(2026, 6, 10, 8, 30, 0, 0, 3 * 3600);  // shown in its own offset
  ASSERT_TRUE(app->tickets().Create("101", nobody));
  store::Ticket later;
  later.title = "Позже";
  later.assignee = "105";
  later.due = At2026(6, 12, 9, 0);
  ASSERT_TRUE(app->tickets().Create("101", later));

  app->checkOverdue();
  EXPECT_THAT(TakeNotices(), IsEmpty()) << "nothing is overdue yet";

  Set(At2026(6, 10, 10, 0));
  app->checkOverdue();
  // Assignee and creator are both told, but once if they are the same person, as with ticket 2. A
  // ticket without an assignee goes to the administrator alone, not to its creator.
  EXPECT_EQ(TakeNotices(),
            (std::vector<std::string>{
                "101: overdue | Просрочена заявка №1 | " + longTitle + " (срок был 10.06 09:30) | ticket " + a.id,
                "101: overdue | Просрочена заявка №2 | Своя (срок был 10.06 09:30) | ticket " + own.id,
                "105: overdue | Просрочена заявка №1 | " + longTitle + " (срок был 10.06 09:30) | ticket " + a.id,
                "admin: overdue | Просрочена заявка №3 | Ничья (срок был 10.06 08:30) | ticket " + nobody.id,
            }));
  // For the SMS the title is cut to 60 characters plus an ellipsis: 50 letters x and the 10
  // characters " длинный з". Characters are counted, not bytes, or a two-byte Cyrillic letter
  // would shift the cut.
  const std::string cut = std::string(50, 'x') + " длинный з…";
  // Four notices but one SMS, as 105 is the only one of the recipients with a mobile number.
  EXPECT_THAT(TakeSent(),
              ElementsAre(Sent{"", "+374 91 555555", "Orbalt: просрочена заявка №1 «" + cut + "», срок был 10.06 09:30",
                               "заявки"}));
  EXPECT_THAT(TakeLog(), ::testing::UnorderedElementsAre("⏰ Просрочена заявка №1: " + longTitle,
                                                         "⏰ Просрочена заявка №2: Своя",
                                                         "⏰ Просрочена заявка №3: Ничья"));
  // The ticket itself carries the moment of its last warning, from which the 24 hours below are
  // counted.
  EXPECT_FALSE(app->tickets().Get(a.id)->warned.IsZero());

  // Not again within 24 hours; again at the first pass after them.
  Set(At2026(6, 11, 9, 59));
  app->checkOverdue();
  EXPECT_THAT(TakeNotices(), IsEmpty());
  // Exactly 24 hours after the first warning counts as past them; a minute earlier nothing was
  // sent.
  Set(At2026(6, 11, 10, 0));
  Fail("", "нет свободного модема для SMS (проверьте SIM и лимиты)");
  app->checkOverdue();
  EXPECT_EQ(TakeNotices().size(), 4u);
  EXPECT_EQ(TakeSent().size(), 1u);
  EXPECT_THAT(TakeLog(), ::testing::Contains("⚠ SMS о просроченной заявке сотруднику 105 не отправлено: нет свободного "
                                             "модема для SMS (проверьте SIM и лимиты)"));

  // A new due time that has passed too is warned about at once.
  Set(At2026(6, 11, 10, 30));
  store::TicketChange ch;
  // Ticket 2 was warned about half an hour before, yet the new due time lifts the 24-hour pause
  // for it. The other two keep theirs and stay silent.
  ch.due = At2026(6, 11, 10, 15);
  ASSERT_TRUE(app->tickets().Change(own.id, "101", ch));
  app->checkOverdue();
  EXPECT_EQ(TakeNotices(),
            (std::vector<std::string>{"101: overdue | Просрочена заявка №2 | Своя (срок был 11.06 10:15) | ticket " + own.id}));

  // Without ticket_sms, or without a mobile number, no SMS.
  for (const auto& change : std::vector<std::function<void(store::Config&)>>{
           [](store::Config& c) { c.crm.ticket_sms = false; },
           [](store::Config& c) {
             c.crm.ticket_sms = true;
             c.Ext("105")->mobile = "  ";
           }}) {
    Change(change);
    // A full day on, every earlier warning may be repeated, so the missing SMS in each round is
    // due to the changed setting and not to the pause; the notices still come.
    Set(Wall() + 24h);
    app->checkOverdue();
    EXPECT_FALSE(TakeNotices().empty());
    EXPECT_THAT(TakeSent(), IsEmpty());
  }
}

// ---- Missed-call SMS.

TEST_F(Automation, MissedCallSMS) {
  StartAuto();
  Set(At2026(6, 10, 12, 0));
  AddContact("Анна Петрова", {"+374 77 123456"}, [](store::Contact& c) { c.salutation = "Анна Сергеевна"; });
  AddContact("Должник", {"077999111"}, [](store::Contact& c) { c.black = true; });
  Change([](store::Config& c) { c.lists.black.push_back({"+37499*", "", {}}); });
  // A record with this value as its imei counts as a call over a trunk. It cannot send an SMS, so
  // the message goes to any free line instead.
  const std::string trunk = "99" + std::string(15, '1');

  struct Case {
    const char* name;
    std::function<void(store::Config&)> change;
    store::CDR record;
    std::vector<Sent> want;
    std::vector<std::string> log = {};
    std::map<std::string, std::string> failing = {};
    std::chrono::minutes later{0};  // how long after the previous case
  };
  const auto in = [](std::string number, std::string imei = "IMEI1", std::string result = "missed") {
    store::CDR r;
    r.dir = "in";
    r.number = std::move(number);
    r.imei = std::move(imei);
    r.result = std::move(result);
    // The start stays at noon in every record while the wall clock moves on, so the hours between
    // two messages are measured on the wall clock.
    r.start = At2026(6, 10, 12, 0);
    return r;
  };
  const std::string text = "Анна Сергеевна, мы вам перезвоним";
  const auto to = [](std::string line, std::string number, std::string t) {
    return Sent{std::move(line), std::move(number), std::move(t), "пропущенный звонок"};
  };
  // The cases run in order on one application, and each change of settings lasts until a later
  // case undoes it. Numbers differ so that the pause for one does not touch another, except
  // 077123456: sent at 12:00, silent at 13:59 (119 minutes), sent again at 14:00, when the two
  // hours are over. An unknown caller has no form of address, so the text starts with the comma.
  const std::vector<Case> cases = {
      {"outbound", {}, [&] { auto r = in("077000001"); r.dir = "out"; return r; }(), {}},
      {"answered", {}, in("077000002", "IMEI1", "answered"), {}},
      {"five digits", {}, in("12345"), {}},
      {"black-listed contact", {}, in("077999111"), {}},
      {"list pattern", {}, in("+374 99 000001"), {}},
      {"abandoned, the contact's modem", {}, in(" +374 77 123456 ", "IMEI1", "abandoned"),
       {to("IMEI1", "+374 77 123456", text)}},
      {"the same number written otherwise within the hours", {}, in("077123456"), {}, {}, {}, 119min},
      {"after the hours", {}, in("077123456"), {to("IMEI1", "077123456", text)}, {}, {}, 1min},
      {"unknown caller over a trunk", {}, in("077000003", trunk), {to("", "077000003", ", мы вам перезвоним")}},
      {"the configured modem", [](store::Config& c) { c.crm.missed.modem = "M2"; }, in("077000004"),
       {to("M2", "077000004", ", мы вам перезвоним")}},
      {"a failing modem, then any line", [](store::Config& c) { c.crm.missed.modem = ""; }, in("077000005"),
       {to("IMEI1", "077000005", ", мы вам перезвоним"), to("", "077000005", ", мы вам перезвоним")},
       {}, {{"IMEI1", "SIM не готова"}}},
      {"both failing", {}, in("077000006"),
       {to("IMEI1", "077000006", ", мы вам перезвоним"), to("", "077000006", ", мы вам перезвоним")},
       {"⚠ SMS о пропущенном звонке на 077000006 не отправлено: нет свободного модема"},
       {{"IMEI1", "SIM не готова"}, {"", "нет свободного модема"}}},
      {"over a trunk failing: no second try, no line", {}, in("077000007", trunk),
       {to("", "077000007", ", мы вам перезвоним")}, {}, {{"", "нет свободного модема"}}},
      {"only when closed, while open", [](store::Config& c) { c.crm.missed.when = "closed"; }, in("077000008"), {}},
      {"only when closed, while closed", [](store::Config& c) { c.hours.forced = "closed"; }, in("077000009"),
       {to("IMEI1", "077000009", ", мы вам перезвоним")}},
      {"only when open, while closed", [](store::Config& c) { c.crm.missed.when = "open"; }, in("077000010"), {}},
      {"only when open, while open", [](store::Config& c) { c.hours.forced = "open"; }, in("077000011"),
       {to("IMEI1", "077000011", ", мы вам перезвоним")}},
      {"an empty text counts as decided", [](store::Config& c) { c.crm.missed.text = " {имя} "; }, in("077000012"), {}},
      {"switched off", [](store::Config& c) {
         // The text is made non-empty in the same step, so that only the switch can be the reason
         // for sending nothing.
         c.crm.missed.text = "Перезвоним";
         c.crm.missed.enabled = false;
       }, in("077000013"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.change) Change(c.change);
    {
      std::lock_guard g(mu);
      // The whole map is replaced, so a failing line from one case does not carry over into the
      // next.
      failing = c.failing;
    }
    Set(Wall() + c.later);
    app->afterCall(c.record);
    EXPECT_EQ(TakeSent(), c.want);
    EXPECT_EQ(TakeLog(), c.log);
  }
  // The empty text was decided: a later call within the hours sends nothing.
  Change([](store::Config& c) {
    c.crm.missed.enabled = true;
    c.crm.missed.text = "Перезвоним";
  });
  // The wall clock still stands at 14:00, where this number's empty text was decided. The text
  // would now be sendable and the switch is on, so only the pause of two hours holds the message
  // back.
  app->afterCall(in("077000012"));
  EXPECT_THAT(TakeSent(), IsEmpty());
}

}  // namespace
}  // namespace orbalt::app

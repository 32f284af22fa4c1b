/*
 * Checks how stored data are purged, from the wording of the summary and the bounds of a period up
 * to whole requests against a data folder on disk. The API tests follow one path: lay files in the
 * folder, start the app, send a request, then compare the answer with what is left on disk, in the
 * log, in the audit and among the alerts. The files must be laid before the start, so that the
 * running app has them from the beginning. The expected counts come from small hand-made data, so
 * changing a laid record means working them out again. The last two tests call the log purge
 * directly, to run it against other threads and against a file that cannot be opened.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "app/backup/purge.h"
#include "app/testing/backup_test_support.h"
#include "base/testutil/scoped_tz.h"
#include "http/recorder.h"

namespace orbalt::app {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// An outside caller for the tests about bans. The ban is kept by host alone, which is why the
// checks below ask about the address without its port.
constexpr const char* kFar = "203.0.113.7:5000";

// Builds one line of a month's call file, sealed and ended with a newline, so that results can be
// joined into a whole file. An empty recording stands for a call without one.
std::string CallLine(std::string id, base::Time start, std::string number, std::string recording = "") {
  store::CDR c;
  c.id = std::move(id);
  c.start = start;
  c.dir = "in";
  c.number = std::move(number);
  c.result = "answered";
  c.recording = std::move(recording);
  return vault::SealLine(base::json::Encode(c)) + "\n";
}

// Counts hours from local midnight, so on a day with a clock change the result can be an hour off
// the wall clock. The default of noon keeps a record well away from both ends of its day.
base::Time LocalAt(int y, int m, int d, int h = 12) { return base::Time::LocalMidnight(y, m, d).Add(std::chrono::hours(h)); }

// A message is an ordinary one when text is given and system left empty; a system message is made
// the other way round.
store::ChatMsg ChatLine(std::string id, std::int64_t seq, std::string from, base::Time at, std::string text,
                        std::string system = "") {
  store::ChatMsg m;
  m.id = std::move(id);
  m.seq = seq;
  m.from = std::move(from);
  m.time = at;
  m.text = std::move(text);
  m.system = std::move(system);
  return m;
}

// The group "g-1" of 101 and 102: two messages and a system message, its log sealed.
void PutChat(const std::function<void(const std::string&, const std::string&)>& putData,
             const std::function<void(const std::string&, const std::string&)>& putPlain) {
  // Two messages that people wrote and one system message. The difference shows in the counts:
  // emptying this chat reports 2 messages, while removing it whole reports 3.
  const std::vector<store::ChatMsg> msgs = {ChatLine("m1", 1, "101", LocalAt(2026, 11, 5), "раз"),
                                            ChatLine("m2", 2, "102", LocalAt(2026, 11, 6), "два"),
                                            ChatLine("m3", 3, "101", LocalAt(2026, 11, 6), "", "102 в группе")};
  std::string log;
  for (const auto& m : msgs) log += vault::SealLine(base::json::Encode(m)) + "\n";
  // Written as it stands, because its lines are sealed one by one already; the list of chats below
  // goes through the other writer.
  putPlain("chat/g-1.jsonl", log);
  store::Chat c;
  c.id = "g-1";
  c.kind = "group";
  c.name = "Смена";
  c.members = {"101", "102"};
  c.admins = {"101"};
  c.created_by = "101";
  c.created = LocalAt(2026, 11, 1);
  // Agrees with the log above: 3 is the number of its last message, which is also the one kept as
  // last. The read mark of 102 stops at 2, with only the system message after it.
  c.seq = 3;
  c.last = msgs.back();
  c.read = base::Map<std::int64_t>{{"101", 3}, {"102", 2}};
  c.unread = base::Map<std::int64_t>{{"101", 0}, {"102", 0}};
  putData("chats.json", base::json::Encode(base::List<store::Chat>{c}));
}

// Prepares the configuration but leaves the start to each test, since the files to be purged have
// to be in place before it.
class PurgeAPI : public BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    store::Config cfg = SavableConfig();
    cfg.network.ui_remote = true;
    cfg.backup.enabled = false;
    Prepare(cfg);
  }
  // Sends a purge, adding the administrator's password only to a real run that names none. A
  // password already in the body is kept, which lets a test send a wrong one, and a dry run goes
  // without. The body is taken by value, so the caller's JSON stays as it was and can be sent
  // again.
  Answer Purge(nlohmann::json body, const std::string& from = "127.0.0.1:40000") {
    if (!body.value("dry", false) && !body.contains("password")) body["password"] = kAdminPassword;
    return Call("POST", "/api/purge", body.dump(), from);
  }
  // Every file of the data folder that a purge may touch, with its bytes.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> out;
    for (const auto& rel : FilesUnder(dir.Path())) {
      // Logs and copies can change with the app's own work, so they would spoil a comparison made
      // before and after a dry run.
      if (rel.starts_with("logs/") || rel.starts_with("backups/")) continue;
      out[rel] = base::ReadWholeFile(dir / rel).value();
    }
    return out;
  }
};

// The parts come in the order of their keys, not as they were given: chats stands before sms
// although it was listed second. Zero counts are left out, and when nothing else remains the text
// is a word for nothing instead of an empty string.
TEST(PurgeSummary, ByKeyWithoutZeros) {
  EXPECT_EQ(purgeSummary(purgeCounts{{"sms", 2}, {"chats", 1}, {"calls", 0}}), "чаты: 1, SMS: 2");
  EXPECT_EQ(purgeSummary(purgeCounts{{"calls", 0}}), "ничего");
  EXPECT_EQ(digitsOf("+374 (10) 12-34"), "374101234");
}

// Days become local midnights: the end is the midnight after the last day, not 24 hours after
// its start, so a day with a clock change is 23 or 25 hours long.
TEST(PurgePeriod, Days) {
  // The rule puts the clock forward on the last Sunday of March and back on the last Sunday of
  // October, which in 2026 are the 29th and the 25th. Fixing the zone makes the expected hours
  // independent of the machine.
  testutil::ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    std::string name, from, to, err;
    // Read only for cases that succeed; those with an error leave it at zero.
    std::int64_t hours = 0;
  };
  // The autumn case spans two days, an ordinary one of 24 hours and the 25-hour one, 49 in all. It
  // shows that only the day with the change is longer.
  for (const Case& c : std::vector<Case>{{"one day", "2026-03-10", "2026-03-10", "", 24},
                                         {"spring clock change", "2026-03-29", "2026-03-29", "", 23},
                                         {"autumn clock change", "2026-10-24", "2026-10-25", "", 24 + 25},
                                         {"month 13", "2026-13-01", "", "неверная дата «с»"},
                                         {"no such day", "", "2026-02-30", "неверная дата «по»"},
                                         {"по before с", "2026-03-02", "2026-03-01", "дата «по» раньше даты «с»"}}) {
    SCOPED_TRACE(c.name);
    purgeReq r;
    r.from = c.from;
    r.to = c.to;
    auto p = r.period();
    // A refused period has no bounds to compare, so the case ends with its message.
    if (!c.err.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    auto from = base::ParseDate(c.from).value(), to = base::ParseDate(c.to).value();
    EXPECT_EQ(p->first, base::Time::LocalMidnight(from.Year(), from.Month(), from.Day()));
    // The end is exclusive: the midnight that opens the day after the last one. For 2026-03-10 to
    // 2026-03-10 it is the start of 11 March, so the single day is covered whole.
    EXPECT_EQ(p->second, base::Time::LocalMidnight(to.Year(), to.Month(), to.Day() + 1));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(p->second - p->first).count(), c.hours);
  }
  purgeReq open;
  // Without a first day the period has no lower bound, which is expressed as the zero time, while
  // the end is still worked out from its date.
  open.to = "2026-03-29";
  auto p = open.period();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->first.IsZero());
  EXPECT_EQ(p->second, base::Time::LocalMidnight(2026, 3, 30));
}

// A wrong password deletes nothing, is audited and counts towards a ban of the address, which
// then answers 429; a dry run needs no password.
TEST_F(PurgeAPI, WrongPasswordRefusedAndCounted) {
  StartApp();
  PutData("notes/101.json", R"([{"id":"n1","created":"2026-01-05T12:00:00Z"}])");
  Answer a = Purge({{"kind", "notes"}, {"password", "не тот"}}, kFar);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, ErrBody("неверный пароль администратора — ничего не удалено"));
  EXPECT_TRUE(fs::exists(dir / "notes/101.json"));
  std::vector<std::string> audited;
  for (const auto& e : app->auditLog("очистке", 10)) audited.push_back(e.what);
  EXPECT_THAT(audited, ElementsAre("неверный пароль администратора при очистке данных"));
  // The same wrong password does no harm here: a dry run does not look at it and still counts the
  // one note.
  a = Purge({{"kind", "notes"}, {"dry", true}, {"password", "не тот"}}, kFar);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(nlohmann::json::parse(a.body).at("counts").at("notes"), 1);

  // The number of failures that brings a ban is not fixed here, so the loop goes on until the
  // address is refused. The limit of 50 turns a ban that never comes into a failed assertion below
  // instead of an endless loop.
  for (int i = 0; i < 50 && app->ipg()->Check("203.0.113.7").allowed; ++i) {
    (void)Purge({{"kind", "notes"}, {"password", "не тот"}}, kFar);
  }
  ASSERT_FALSE(app->ipg()->Check("203.0.113.7").allowed);
  // The panel's own guard turns the address away before any section; the section's check
  // answers for a ban that lands while a request is already on its way.
  http::Recorder rec;
  auto t = Req("POST", "/api/purge", R"({"kind":"notes","password":"Very-Secret-1"})", kFar);
  auto req = http::Request::ForTest(std::move(t), rec);
  // Calls the handler directly, so the answer has to come from the section's own check and not
  // from the guard in front of it.
  app->api(rec.Writer(), req);
  EXPECT_EQ(rec.Status(), 429);
  EXPECT_TRUE(fs::exists(dir / "notes/101.json"));
}

// No backup password has been set, so the requested copy fails. The answer must carry both the
// fact that nothing was deleted and the reason, and the note must still be there.
TEST_F(PurgeAPI, ASafetyCopyThatCannotBeMadeStopsEverything) {
  StartApp();
  PutData("notes/101.json", R"([{"id":"n1","created":"2026-01-05T12:00:00Z"}])");
  const Answer a = Purge({{"kind", "notes"}, {"backup", true}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, ErrBody("не удалось сделать копию перед удалением — ничего не удалено: задайте пароль "
                            "резервных копий: Настройки → Копии"));
  EXPECT_TRUE(fs::exists(dir / "notes/101.json"));
  // Not even a line about deleting may appear, since the purge ends before that step.
  EXPECT_THAT(Logged("🗑"), IsEmpty());
}

// Needs both a data key and a backup password before the request; with them the copy can be made
// and opened again below.
TEST_F(PurgeAPI, TheSafetyCopyComesFirst) {
  StartWithKey();
  SetPassword();
  PutData("notes/101.json", R"([{"id":"n1","created":"2026-01-05T12:00:00Z"}])");
  const Answer a = Purge({{"kind", "notes"}, {"backup", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(nlohmann::json::parse(a.body).at("summary"), "заметки: 1");
  ASSERT_EQ(listBackups(BackupsDir()).size(), 1u);
  const std::string copy = listBackups(BackupsDir())[0].name;
  EXPECT_THAT(copy, HasSubstr("before-cleanup-"));
  // The file held a single note, and it goes from the folder together with that note.
  EXPECT_FALSE(fs::exists(dir / "notes/101.json"));
  // The copy holds the note that went.
  auto opened = openBackup(BackupsDir() / copy, kBackupPassword);
  ASSERT_TRUE(opened);
  bool found = false;
  while (auto e = (*opened)->zip().Next().value()) found |= e->name == "notes/101.json";
  EXPECT_TRUE(found);
  // The order of the two lines shows that the copy was made before the deletion. The search text
  // leaves out the first letter because one line has the word with a small letter and the other
  // with a capital.
  EXPECT_THAT(Logged("чистк"), ElementsAre("💾 Копия перед очисткой: " + copy, "🗑 Очистка данных: удалено заметки: 1"));
  std::vector<std::string> audited;
  for (const auto& e : app->auditLog("очистил", 10)) audited.push_back(e.what);
  EXPECT_THAT(audited, ElementsAre("очистил данные: заметки: 1"));
}

// One data folder, a table of purges: every dry run leaves every file byte for byte and counts
// what the real run then deletes.
TEST_F(PurgeAPI, DryRunsCountAsTheRealOnes) {
  struct Case {
    std::string name;
    nlohmann::json body;
    nlohmann::json counts;
  };
  // Each case starts from the same freshly laid data, and its counts are worked out from the files
  // written below. A number is compared by digits: "+374 (10) 12-34" becomes 374101234, which is
  // found in the numbers of calls a and b but not in c or d. A number with no digits at all
  // filters nothing, so all 4 calls match. Keys with a zero count are absent from the answer, so a
  // purge of recordings only must not mention calls.
  const std::vector<Case> cases = {
      {"number by its digits", {{"kind", "calls"}, {"number", "+374 (10) 12-34"}}, {{"calls", 2}, {"recordings", 1}}},
      {"number without digits", {{"kind", "calls"}, {"number", "—"}}, {{"calls", 4}, {"recordings", 1}}},
      {"one day", {{"kind", "calls"}, {"from", "2026-11-05"}, {"to", "2026-11-05"}}, {{"calls", 2}, {"recordings", 1}}},
      {"recordings only", {{"kind", "calls"}, {"only_rec", true}}, {{"recordings", 1}}},
      {"not vip", {{"kind", "clients"}, {"vip", "no"}}, {{"clients", 2}}},
      {"tag in capitals", {{"kind", "clients"}, {"tag", "ПОСТОЯННЫЙ"}}, {{"clients", 1}}},
      {"open tickets", {{"kind", "tickets"}, {"status", "open"}}, {{"tickets", 2}}},
      {"orgs alone", {{"kind", "orgs"}}, {{"orgs", 1}}},
      {"chat messages of one author", {{"kind", "chats"}, {"author", "102"}}, {{"messages", 1}}},
      {"whole chats of a member", {{"kind", "chats"}, {"ext", "102"}, {"whole", true}}, {{"messages", 3}, {"chats", 1}}},
      {"orgs with members", {{"kind", "orgs"}, {"with_members", true}}, {{"orgs", 1}, {"clients", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The app of the previous case has to be closed before its folder is emptied under it. The
    // first case has none yet.
    if (app) {
      app->Close();
      app.reset();
    }
    for (const auto& e : fs::directory_iterator(dir.Path())) {
      if (e.path().filename() != "config.json") fs::remove_all(e.path());
    }
    // Writes the same configuration as SetUp, so that nothing the previous case changed there
    // carries over.
    Prepare([] {
      store::Config cfg = SavableConfig();
      cfg.network.ui_remote = true;
      cfg.backup.enabled = false;
      return cfg;
    }());
    // Calls a and b sit an hour after the start and an hour before the end of 5 November, so the
    // one-day case must reach both edges: 2 calls. Call c at noon on the 6th stays outside.
    PutPlain("cdr/2026-11.jsonl", CallLine("a", LocalAt(2026, 11, 5, 1), "+37410123456", "2026-11-05/a.wav") +
                                      CallLine("b", LocalAt(2026, 11, 5, 23), "(+374) 10 12 34 99") +
                                      CallLine("c", LocalAt(2026, 11, 6), "091000000"));
    PutPlain("cdr/2026-12.jsonl", CallLine("d", LocalAt(2026, 12, 1), "055123123"));
    // The path is the recording named by call a. No other call has one, hence the single recording
    // in the call cases.
    PutPlain("recordings/2026-11-05/a.wav", "RIFF");
    // Only c1 has the tag, the mark and the organisation. The two others do not carry the vip
    // field at all and still count as not vip.
    PutData("contacts.json", R"([{"id":"c1","name":"А","tags":["постоянный"],"vip":true,"org_id":"o1"},
                                 {"id":"c2","name":"Б"},{"id":"c3","name":"В"}])");
    PutData("orgs.json", R"([{"id":"o1","name":"Ромашка"}])");
    // Open means not finished: both "new" and "work" match, "done" does not, which gives 2.
    PutData("tickets.json", R"([{"id":"t1","num":1,"status":"new"},{"id":"t2","num":2,"status":"work"},
                                {"id":"t3","num":3,"status":"done"}])");
    PutPlain("files/c1/x.txt", "x");
    PutChat([this](const std::string& rel, const std::string& text) { PutData(rel, text); },
            [this](const std::string& rel, const std::string& text) { PutPlain(rel, text); });
    StartApp();
    // Taken after the start, so files that the start itself writes are not mistaken for changes
    // made by the dry run.
    const auto before = Snapshot();
    nlohmann::json dry = c.body;
    dry["dry"] = true;
    Answer a = Purge(dry);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(nlohmann::json::parse(a.body).at("counts"), c.counts);
    EXPECT_EQ(Snapshot(), before);
    a = Purge(c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(nlohmann::json::parse(a.body).at("counts"), c.counts);
    // Guards against a purge that reports the right counts and deletes nothing.
    EXPECT_NE(Snapshot(), before);
  }
  // The last case took the organisation's contact and its folder.
  EXPECT_FALSE(app->contacts().Get("c1"));
  // Relies on the case with members being last in the table; a case added after it would lay this
  // folder again.
  EXPECT_FALSE(fs::exists(dir / "files/c1"));
}

// Two of the calls name a file outside the recordings folder, one by climbing out of it and one by
// an absolute path. Both point at the same existing file, so following either would delete it.
TEST_F(PurgeAPI, RecordingPathsStayInsideTheirFolder) {
  dir.Write("outside.wav", "keep");
  PutPlain("cdr/2026-11.jsonl", CallLine("a", LocalAt(2026, 11, 5), "1", "../outside.wav") +
                                    CallLine("b", LocalAt(2026, 11, 5), "2", (dir / "outside.wav").string()) +
                                    CallLine("c", LocalAt(2026, 11, 5), "3", "2026-11-05/c.wav"));
  PutPlain("recordings/2026-11-05/c.wav", "RIFF");
  StartApp();
  const Answer a = Purge({{"kind", "calls"}});
  ASSERT_EQ(a.status, 200) << a.body;
  // The count is of calls that name a recording, so it is 3 although only one recording file goes.
  EXPECT_EQ(nlohmann::json::parse(a.body).at("counts"), nlohmann::json({{"calls", 3}, {"recordings", 3}}));
  EXPECT_TRUE(fs::exists(dir / "outside.wav"));
  // The folder of the day goes with its last recording.
  EXPECT_FALSE(fs::exists(dir / "recordings/2026-11-05"));
}

TEST_F(PurgeAPI, Refusals) {
  StartApp();
  // One unknown part refuses the whole request, even next to a known one.
  Answer a = Purge({{"kind", "all"}, {"parts", {"calls", "x\""}}, {"dry", true}});
  EXPECT_EQ(a.status, 500);
  // The name is escaped twice, once when it is quoted in the message and again as part of the JSON
  // answer, which explains the row of backslashes.
  EXPECT_EQ(a.body, ErrBody("неизвестный раздел \\\"x\\\\\\\"\\\""));
  a = Purge({{"kind", "что-то"}, {"dry", true}});
  EXPECT_EQ(a.body, ErrBody("неизвестный вид очистки"));
  a = Purge({{"kind", "calls"}, {"from", "2026-13-01"}, {"dry", true}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, ErrBody("неверная дата «с»"));
  a = Call("GET", "/api/purge");
  EXPECT_EQ(a.status, 404);
  // With nothing stored the lists are empty arrays and not null, so a page can walk them without a
  // check.
  a = Call("GET", "/api/purge/info");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(nlohmann::json::parse(a.body),
            nlohmann::json({{"chats", nlohmann::json::array()}, {"orgs", nlohmann::json::array()},
                            {"tags", nlohmann::json::array()}, {"backup", false}}));
}

// The purge page lists every extension's chats once; a real chat purge tells every extension's
// chat page to read its chats again, a dry one tells nobody.
TEST_F(PurgeAPI, ChatsListedAndTheirPurgeAnnounced) {
  PutChat([this](const std::string& rel, const std::string& text) { PutData(rel, text); },
          [this](const std::string& rel, const std::string& text) { PutPlain(rel, text); });
  StartApp();
  SetWall(LocalAt(2026, 12, 1));
  // Adds a second chat that 101 belongs to, so a list gathered per extension would show repeats.
  // Its id puts the two numbers in ascending order, while members keeps the order of the call.
  ASSERT_TRUE(app->chats().Direct("103", "101"));
  Answer a = Call("GET", "/api/purge/info");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(nlohmann::json::parse(a.body).at("chats"),
            nlohmann::json::parse(R"([{"id":"d-101-103","kind":"direct","name":"","members":["103","101"]},
                                     {"id":"g-1","kind":"group","name":"Смена","members":["101","102"]}])"));

  // Subscribed before the dry run on purpose: the queue would keep an event sent by it, so finding
  // exactly one at the end proves that only the real purge announced itself.
  auto q = app->subscribe();
  a = Purge({{"kind", "chats"}, {"chat", "g-1"}, {"dry", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  // The system message is neither counted nor removed.
  EXPECT_EQ(nlohmann::json::parse(a.body).at("counts"), nlohmann::json({{"messages", 2}}));
  a = Purge({{"kind", "chats"}, {"chat", "g-1"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(nlohmann::json::parse(a.body).at("summary"), "сообщения чата: 2");
  std::vector<std::shared_ptr<const sseMsg>> events;
  while (auto m = q->TryRecv()) {
    if ((*m)->name == "chat") events.push_back(*m);
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->data, R"({"type":"purge","chat":""})");
  // 103 is not in the purged chat but has a chat of its own, and is told as well.
  EXPECT_THAT(events[0]->receivers, ElementsAre("101", "102", "103"));
  // The chat itself stays after its messages go, and its last message has to move to what is left,
  // the system one.
  const auto chat = app->chats().Get("g-1");
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->last);
  EXPECT_EQ(chat->last->system, "102 в группе");
  EXPECT_EQ(app->chats().Messages("g-1", 0, 0).size(), 1u);
}

// The event log purged while other tasks log: nothing waits forever, the period's lines go,
// and every line written meanwhile stays, in the file and in the panel's list.
TEST_F(PurgeAPI, EventLogPurgeWhileOthersLog) {
  StartApp();
  // The old lines are dated 10 January and the later ones 10 February, so the purged period, which
  // ends at the midnight of 1 February, separates them cleanly.
  SetWall(LocalAt(2026, 1, 10));
  for (int i = 0; i < 20; ++i) app->Logf("старая строка {}", i);
  SetWall(LocalAt(2026, 2, 10));
  std::vector<std::jthread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([this, w] {
      for (int i = 0; i < 200; ++i) app->Logf("новая строка {} {}", w, i);
    });
  }
  std::int64_t n = 0;
  // Runs on this thread while both writers are logging, so the rewriting of the file and new lines
  // compete for the same log.
  auto done = app->purgeLog("events", base::Time::LocalMidnight(2026, 1, 1), base::Time::LocalMidnight(2026, 2, 1),
                            false, n);
  // Destroying the threads joins them, so all 400 lines have been logged before the counting
  // starts.
  writers.clear();
  ASSERT_TRUE(done) << done.error().Message();
  // Exactly the old lines: none of those written meanwhile may slip into the count.
  EXPECT_EQ(n, 20);
  int fresh = 0, old = 0;
  for (const auto& text : EventTexts()) {
    fresh += text.starts_with("новая строка") ? 1 : 0;
    old += text.starts_with("старая строка") ? 1 : 0;
  }
  EXPECT_EQ(fresh, 400);
  EXPECT_EQ(old, 0);
  EXPECT_THAT(Logged("старая строка"), IsEmpty());
  EXPECT_EQ(Logged("новая строка").size(), 400u);
}

// A log whose file cannot be opened again after its purge says so in an alert (the log itself
// would take its lines into nothing until the next start); a later purge that opens it again
// clears the alert, and lines reach the file again.
TEST_F(PurgeAPI, ALogThatCannotBeReopenedAfterItsPurgeRaisesAnAlert) {
  StartApp();
  struct Case {
    std::string name, file, title;
  };
  for (const Case& c : {Case{"events", "orbalt.log", "Журнал событий не пишется"},
                        Case{"debug", "debug.log", "Журнал отладки не пишется"}}) {
    SCOPED_TRACE(c.name);
    const std::string key = "log:" + c.name;
    const fs::path file = dir / "logs" / c.file;
    // The open log does not prevent this, as a file can be unlinked while in use. A folder under
    // the same name then makes opening it for writing fail.
    fs::remove(file);
    fs::create_directories(file);  // in the way of the file the log opens again
    // The result of the purge that follows is ignored, because what matters here is the alert it
    // leaves. Two zero times mean a period open at both ends.
    std::int64_t n = 0;
    (void)app->purgeLog(c.name, base::Time(), base::Time(), false, n);
    const auto alerts = app->Alerts();
    const auto it = std::ranges::find(alerts, key, &Alert::key);
    ASSERT_NE(it, alerts.end());
    EXPECT_EQ(it->level, "error");
    EXPECT_EQ(it->title, c.title);
    EXPECT_THAT(it->text, HasSubstr(file.string()));

    // Takes away the empty folder, so the next purge can create the file.
    fs::remove(file);
    ASSERT_TRUE(app->purgeLog(c.name, base::Time(), base::Time(), false, n));
    const auto after = app->Alerts();
    EXPECT_EQ(std::ranges::find(after, key, &Alert::key), after.end());
    app->Logf("снова пишется");
    // The debug log is not looked at in this round, as its own turn comes next and replaces its
    // file.
    if (c.name == "events") {
      EXPECT_THAT(EventTexts(), Contains(HasSubstr("снова пишется")));
    }
  }
  // The file was removed in the last round, so a line found in it can only have been written after
  // it was opened again.
  EXPECT_THAT(DebugTexts("event"), Contains(HasSubstr("снова пишется")));
}

}  // namespace
}  // namespace orbalt::app

/*
 * Checks deletion by period and filter in the call log, the SMS log, notes, contacts, tickets and
 * chats, against real files in a temporary folder. The fixture activates a random key before each
 * test, so lines the test seals can be opened by the store under test. The usual path is to write
 * data, purge, and read back what is left, from the file itself or through a store opened anew.
 * Several tests run the purge dry first and demand the same result with nothing changed on disk.
 */
#include "store/purge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/files.h"
#include "base/json.h"
#include "base/testutil/temp_dir.h"
#include "store/cdr.h"
#include "store/chats.h"
#include "store/notes.h"
#include "store/sms.h"
#include "store/testing/contacts_test_support.h"
#include "store/tickets.h"
#include "vault/key.h"
#include "vault/line.h"
#include "vault/testing.h"

namespace orbalt::store {
namespace {

namespace fs = std::filesystem;
using base::Time;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace test;

// Noon by default, so that a record's time stays clear of the midnight bounds that the tests use
// for their periods.
Time Day(int y, int m, int d, int h = 12) { return Time::LocalMidnight(y, m, d).Add(std::chrono::hours(h)); }

// The tests also call this for the text they expect to find, so a record that survives a purge has
// to match this encoding byte for byte.
std::string Record(std::string id, Time start, std::string recording = "") {
  CDR c;
  c.id = std::move(id);
  c.start = start;
  c.dir = "in";
  c.number = "091000000";
  c.result = "answered";
  c.recording = std::move(recording);
  return base::json::Encode(c);
}

// The plaintext of every line that opens with the active key; the others as they are.
std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::string_view rest;
  auto text = base::ReadWholeFile(p);
  // A file that cannot be read gives an empty list, just as an empty file does; tests that care
  // about the difference ask fs::exists.
  if (!text) return out;
  rest = *text;
  // "a\nb\n" and "a\nb" both give two elements: after a final newline nothing is left and the loop
  // ends, and without one the break below ends it.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // With no newline left, nl is npos and substr takes the whole remainder. The view points into
    // text, which must therefore stay unchanged until the loop is over.
    const std::string_view line = rest.substr(0, nl);
    auto plain = vault::OpenLine(line);
    out.push_back(plain ? *plain : std::string(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// Fixture with a temporary folder and two random keys, of which only the first is made active. The
// active key is shared by the whole process, so TearDown clears it again and no test inherits the
// key of the one before.
class Purge : public ::testing::Test {
 protected:
  void SetUp() override { vault::SetActive(key); }
  void TearDown() override { vault::ClearActiveKeyForTesting(); }
  // The marker keeps a file that is gone distinct from one that is there but empty.
  std::string Read(const std::string& rel) { return base::ReadWholeFile(tmp / rel).value_or("<missing>"); }

  testutil::TempDir tmp;
  vault::Key key = vault::RandomKey();
  // Never activated: a line sealed with it is one that the store cannot open.
  vault::Key other = vault::RandomKey();
};

TEST_F(Purge, MonthsOfThePeriodByName) {
  // Only the first three names are months. The others must be passed over: no date, a month 13, a
  // month of one digit, and a further suffix after ".jsonl". The files are empty because the
  // choice rests on the name alone.
  for (const char* name : {"2026-01.jsonl", "2026-02.jsonl", "2026-03.jsonl", "notes.jsonl", "2026-13.jsonl",
                           "2026-3.jsonl", "2026-02.jsonl.tmp"}) {
    tmp.Write(std::string("cdr/") + name, "");
  }
  const fs::path dir = tmp / "cdr";
  // Two zero bounds leave the period open on both sides, and the months come in ascending order.
  EXPECT_THAT(monthsIn(dir, {}, {}),
              ElementsAre(dir / "2026-01.jsonl", dir / "2026-02.jsonl", dir / "2026-03.jsonl"));
  // One day in the middle of February selects the whole February file. Choosing files is only the
  // coarse step; the records inside still have to be checked against the period.
  EXPECT_THAT(monthsIn(dir, Time::LocalMidnight(2026, 2, 10), Time::LocalMidnight(2026, 2, 11)),
              ElementsAre(dir / "2026-02.jsonl"));
  EXPECT_THAT(monthsIn(dir, Time::LocalMidnight(2026, 2, 10), {}),
              ElementsAre(dir / "2026-02.jsonl", dir / "2026-03.jsonl"));
  EXPECT_THAT(monthsIn(dir, {}, Time::LocalMidnight(2026, 1, 31)), ElementsAre(dir / "2026-01.jsonl"));
}

// A line sealed under another key and one that does not decode survive; the dry run selects as
// the real one and leaves the file byte for byte.
TEST_F(Purge, CallsKeepWhatTheyCannotRead) {
  // Its date lies within the period purged below, so the line survives only because it cannot be
  // opened.
  const std::string foreign = other.SealLine(Record("x", Day(2026, 1, 5)));
  // The file also has a blank line and a line ending in "\r\n". The list expected after the
  // rewrite has three elements, so the blank line is not carried over.
  tmp.Write("cdr/2026-01.jsonl", vault::SealLine(Record("a", Day(2026, 1, 5), "2026-01-05/a.wav")) + "\n\n" +
                                     foreign + "\n" + vault::SealLine("{broken") + "\r\n" +
                                     vault::SealLine(Record("b", Day(2026, 1, 20))) + "\n");
  const std::string before = Read("cdr/2026-01.jsonl");
  CDRLog log(tmp / "cdr");
  // Record "a" of 5 January falls inside, "b" of 20 January outside.
  const Time from = Time::LocalMidnight(2026, 1, 1), to = Time::LocalMidnight(2026, 1, 10);
  CDRLog::Purged dry, real;
  // The empty filter accepts every record. The first flag limits the purge to recordings, the
  // second makes it a dry run.
  ASSERT_TRUE(log.PurgeCalls(from, to, {}, false, true, dry));
  EXPECT_EQ(Read("cdr/2026-01.jsonl"), before);
  ASSERT_TRUE(log.PurgeCalls(from, to, {}, false, false, real));
  EXPECT_EQ(dry.count, 1);
  EXPECT_EQ(real.count, 1);
  EXPECT_THAT(dry.recordings, ElementsAre("2026-01-05/a.wav"));
  EXPECT_EQ(real.recordings, dry.recordings);
  EXPECT_THAT(Lines(tmp / "cdr/2026-01.jsonl"), ElementsAre(foreign, "{broken", Record("b", Day(2026, 1, 20))));
  // Three lines are left on disk, but the query returns only "b": the foreign and the broken line
  // are kept without being reported as calls.
  EXPECT_EQ(log.Query(from, Day(2026, 2, 1), {}, 0).size(), 1u);
}

// With an open period and no filter the only record goes, and the file must be removed with it,
// not left behind empty.
TEST_F(Purge, AFileThatLosesEveryLineGoes) {
  tmp.Write("cdr/2026-01.jsonl", vault::SealLine(Record("a", Day(2026, 1, 5))) + "\n");
  CDRLog log(tmp / "cdr");
  CDRLog::Purged got;
  ASSERT_TRUE(log.PurgeCalls({}, {}, {}, false, false, got));
  EXPECT_EQ(got.count, 1);
  EXPECT_FALSE(fs::exists(tmp / "cdr/2026-01.jsonl"));
}

TEST_F(Purge, RecordingsOnlyKeepTheRecords) {
  tmp.Write("cdr/2026-01.jsonl", vault::SealLine(Record("a", Day(2026, 1, 5), "r/a.wav")) + "\n" +
                                     vault::SealLine(Record("b", Day(2026, 1, 6))) + "\n");
  CDRLog log(tmp / "cdr");
  CDRLog::Purged got;
  // The filter accepts both records, yet the count is 1, because "b" has no recording to give up.
  ASSERT_TRUE(log.PurgeCalls({}, {}, [](const CDR& c) { return c.dir == "in"; }, true, false, got));
  EXPECT_EQ(got.count, 1);
  EXPECT_THAT(got.recordings, ElementsAre("r/a.wav"));
  // "a" keeps its line with the recording field emptied, so it equals a record made without one;
  // "b" is unchanged.
  EXPECT_THAT(Lines(tmp / "cdr/2026-01.jsonl"), ElementsAre(Record("a", Day(2026, 1, 5)), Record("b", Day(2026, 1, 6))));
}

// A rewrite that fails in the second month: the first stays rewritten, the second as it was,
// and only the first month's records and recordings are reported.
TEST_F(Purge, AFailedRewriteReportsOnlyTheFilesRewritten) {
  tmp.Write("cdr/2026-01.jsonl", vault::SealLine(Record("a", Day(2026, 1, 5), "2026-01-05/a.wav")) + "\n");
  // The second line is one byte over the limit and makes this month fail. The valid record before
  // it would have been deleted, which shows that a failure halfway leaves no partial result.
  tmp.Write("cdr/2026-02.jsonl", vault::SealLine(Record("b", Day(2026, 2, 5), "2026-02-05/b.wav")) + "\n" +
                                     std::string(kMaxJSONLine + 1, 'x') + "\n");
  const std::string second = Read("cdr/2026-02.jsonl");
  CDRLog log(tmp / "cdr");
  CDRLog::Purged got;
  auto done = log.PurgeCalls({}, {}, {}, false, false, got);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().Message(), ::testing::HasSubstr("строка длиннее 4 МиБ"));
  EXPECT_EQ(got.count, 1);
  // "b.wav" must not be listed: its record is still in the log, and a caller that deletes the
  // listed recordings would leave that record pointing at nothing.
  EXPECT_THAT(got.recordings, ElementsAre("2026-01-05/a.wav"));
  EXPECT_FALSE(fs::exists(tmp / "cdr/2026-01.jsonl"));
  EXPECT_EQ(Read("cdr/2026-02.jsonl"), second);
}

// A status reached by an update line is what the filter sees; the message goes with its
// update lines and every copy of its record.
TEST_F(Purge, SMSByTheStatusItsUpdatesGaveIt) {
  // The record line of "s1" says "queued", and only the update line makes it "delivered". "s2" has
  // an update of its own, which must outlive the purge of "s1".
  SMS a;
  a.id = "s1";
  a.time = Day(2026, 3, 2);
  a.dir = "out";
  a.status = "queued";
  SMS b = a;
  b.id = "s2";
  b.status = "sent";
  smsUpdate u;
  u.update = "s1";
  u.status = "delivered";
  smsUpdate v;
  v.update = "s2";
  v.read = true;
  // Six lines: the record of "s1" twice with "s2" between, one update for each, and a line that is
  // neither sealed nor JSON. Three lines go, but they belong to one message, so the count below is
  // 1.
  tmp.Write("sms/2026-03.jsonl", vault::SealLine(base::json::Encode(a)) + "\n" + vault::SealLine(base::json::Encode(b)) +
                                     "\n" + vault::SealLine(base::json::Encode(a)) + "\n" +
                                     vault::SealLine(base::json::Encode(u)) + "\n" + vault::SealLine(base::json::Encode(v)) +
                                     "\n" + "not json\n");
  const std::string before = Read("sms/2026-03.jsonl");
  SMSLog log(tmp / "sms");
  auto delivered = [](const SMS& m) { return m.status == "delivered"; };
  std::int64_t dry = 0, real = 0;
  ASSERT_TRUE(log.PurgeSMS({}, {}, delivered, true, dry));
  EXPECT_EQ(Read("sms/2026-03.jsonl"), before);
  ASSERT_TRUE(log.PurgeSMS({}, {}, delivered, false, real));
  EXPECT_EQ(dry, 1);
  EXPECT_EQ(real, 1);
  EXPECT_THAT(Lines(tmp / "sms/2026-03.jsonl"),
              ElementsAre(base::json::Encode(b), base::json::Encode(v), "not json"));
}

TEST_F(Purge, NotesByTheirLastChange) {
  Stickies notes(tmp / "notes");
  (void)base::MakeDirs(tmp / "notes");
  // Created in 2025 but changed on 2 April 2026: the change puts it inside the April period.
  Sticky old;
  old.id = "n1";
  old.created = Day(2025, 1, 1);
  old.updated = Day(2026, 4, 2);
  Sticky kept = old;
  kept.id = "n2";
  kept.updated = Day(2026, 5, 2);
  // Never changed after it was made, so its creation on 3 April has to stand in for the missing
  // update time.
  Sticky fresh;
  fresh.id = "n3";
  fresh.created = Day(2026, 4, 3);
  ASSERT_TRUE(notes.saveLocked("101", base::List<Sticky>{old, kept}));
  ASSERT_TRUE(notes.saveLocked("102", base::List<Sticky>{fresh}));
  const Time from = Time::LocalMidnight(2026, 4, 1), to = Time::LocalMidnight(2026, 5, 1);
  std::int64_t dry = 0, real = 0;
  // The empty first argument covers all owners: "n1" of 101 and "n3" of 102 make up the count of
  // 2.
  ASSERT_TRUE(notes.Purge("", from, to, true, dry));
  ASSERT_TRUE(notes.Purge("", from, to, false, real));
  EXPECT_EQ(dry, 2);
  EXPECT_EQ(real, 2);
  EXPECT_THAT(notes.List("101").value(), ElementsAre(kept));
  // The only note of 102 is gone, and its file goes too.
  EXPECT_FALSE(fs::exists(tmp / "notes/102.json"));
}

TEST_F(Purge, OrganisationsLeaveTheirContacts) {
  Contact c = Person("c1", "Анна");
  c.org_id = "o1";
  auto s = WithLists(tmp, {c, Person("c2", "Борис")}, {Company("o1", "Ромашка"), Company("o2", "Лютик")});
  std::vector<std::string> ids;
  // The dry run names the organisation it would delete and leaves it in place.
  ASSERT_TRUE(s->PurgeOrgs([](const Org& o) { return o.id == "o1"; }, true, ids));
  EXPECT_THAT(ids, ElementsAre("o1"));
  EXPECT_TRUE(s->GetOrg("o1"));
  ASSERT_TRUE(s->PurgeOrgs([](const Org& o) { return o.id == "o1"; }, false, ids));
  // The same vector is passed again and still holds one id, so each run replaces its contents
  // instead of adding to them.
  EXPECT_THAT(ids, ElementsAre("o1"));
  EXPECT_FALSE(s->GetOrg("o1"));
  // The contact outlives its organisation, with the reference to it cleared.
  EXPECT_EQ(s->Get("c1")->org_id, "");
  ASSERT_TRUE(s->PurgeContacts([](const Contact& x) { return x.id == "c2"; }, false, ids));
  EXPECT_THAT(ids, ElementsAre("c2"));
  // Opening the file anew shows that the deletions and the cleared reference were saved, not
  // merely changed in memory.
  auto reopened = MustOpen(tmp / "contacts.json");
  EXPECT_FALSE(reopened->Get("c2"));
  EXPECT_EQ(reopened->Get("c1")->org_id, "");
  EXPECT_FALSE(reopened->GetOrg("o1"));
}

TEST_F(Purge, TicketsByFilter) {
  auto s = OpenTickets(tmp / "tickets.json").value();
  Ticket a;
  a.title = "первая";
  Ticket b;
  b.title = "вторая";
  // The checks below look tickets up by a.id and b.id, so Create has to fill in the id of the
  // ticket it is given.
  ASSERT_TRUE(s->Create("", a));
  ASSERT_TRUE(s->Create("", b));
  const std::string before = Read("tickets.json");
  std::vector<std::string> ids;
  ASSERT_TRUE(s->PurgeTickets([](const Ticket& t) { return t.title == "первая"; }, true, ids));
  EXPECT_THAT(ids, ElementsAre(a.id));
  EXPECT_EQ(Read("tickets.json"), before);
  ASSERT_TRUE(s->PurgeTickets([](const Ticket& t) { return t.title == "первая"; }, false, ids));
  EXPECT_FALSE(s->Get(a.id));
  EXPECT_TRUE(OpenTickets(tmp / "tickets.json").value()->Get(b.id));
}

ChatMsg Said(std::string from, Time at, std::string text, std::string stored = "") {
  ChatMsg m;
  m.from = std::move(from);
  m.time = at;
  m.text = std::move(text);
  // Only a message with a stored name gets a file. That name is the one on disk in the chat's
  // folder, while "файл.txt" is what the message shows.
  if (!stored.empty()) m.file = ChatFile{"файл.txt", 4, "text/plain", std::move(stored)};
  return m;
}

// A dry run, which must leave every file as it was, then the real run, which must count the
// same; what the real run counted.
Chats::Purged DryThenReal(const testutil::TempDir& tmp, Chats& s, Chats::PurgeWhat what) {
  // Takes the path and contents of every regular file, so comparing two results reveals a file
  // that was added, removed or altered.
  auto files = [&tmp] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp.Path())) {
      if (e.is_regular_file()) out[e.path().string()] = base::ReadWholeFile(e.path()).value();
    }
    return out;
  };
  const auto before = files();
  Chats::Purged dry, real;
  // `what` is a copy, so switching the flag here does not touch the caller's request.
  what.dry = true;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(s.Purge(what, dry));
  EXPECT_EQ(files(), before);
  what.dry = false;
  EXPECT_TRUE(s.Purge(what, real));
  EXPECT_EQ(dry.messages, real.messages);
  EXPECT_EQ(dry.chats, real.chats);
  return real;
}

// One string per message: its text or its system text, with "×" added when it is deleted. A
// deleted message shows as "×" alone, because its text is gone.
std::vector<std::string> Shown(const Chats& s, std::string_view id) {
  std::vector<std::string> out;
  for (const auto& m : s.Messages(id, 0, 0)) out.push_back(m.text + m.system + (m.deleted ? "×" : ""));
  return out;
}

// The newest messages go: system messages stay, the last message is the newest that remains
// (deleted, when a deletion names it), the unread counts are those of what remains; the files
// of the messages go, but never one outside the chat's folder.
TEST_F(Purge, ChatMessagesOfAPeriod) {
  // The fixed clock puts the creation of both chats before every message added below.
  auto s = OpenChats(tmp.Path(), [] { return Day(2025, 12, 1); }).value();
  const std::string g = s->CreateGroup("101", "Смена", {"102", "103"}, "").value().id;
  const std::string d = s->Direct("101", "102").value().id;
  ASSERT_TRUE(s->Add(g, Said("101", Day(2026, 1, 10), "раз")));
  const std::string two = s->Add(g, Said("102", Day(2026, 1, 11), "два")).value().msg.id;
  ASSERT_TRUE(s->Delete(g, two));
  ChatMsg joined;
  joined.from = "101";
  joined.time = Day(2026, 2, 2);
  joined.system = "103 в группе";
  ASSERT_TRUE(s->Add(g, joined));
  ASSERT_TRUE(s->Add(g, Said("102", Day(2026, 2, 3), "три", "m3.txt")));
  // The stored name leads out of the chat's folder to chatfiles/keep.txt. The message itself is
  // purged, but that file must stay.
  ASSERT_TRUE(s->Add(g, Said("101", Day(2026, 2, 4), "четыре", "../keep.txt")));
  tmp.Write("chatfiles/" + g + "/m3.txt", "файл");
  tmp.Write("chatfiles/keep.txt", "чужой");
  ASSERT_TRUE(s->Add(d, Said("101", Day(2026, 1, 1), "привет")));
  const std::string answer = s->Add(d, Said("102", Day(2026, 1, 2), "ответ")).value().msg.id;
  ASSERT_TRUE(s->Delete(d, answer));
  ASSERT_TRUE(s->Add(d, Said("101", Day(2026, 2, 5), "ещё")));
  // Four before the purge. The check after reopening expects 1, although three messages remain, a
  // deleted one and a system one among them.
  ASSERT_EQ(s->Get(g)->unread.at("103"), 4);
  EXPECT_THAT(Shown(*s, g), ElementsAre("раз", "×", "103 в группе", "три", "четыре"));

  Chats::PurgeWhat what;
  what.from = Time::LocalMidnight(2026, 2, 1);
  what.to = Time::LocalMidnight(2026, 3, 1);
  const Chats::Purged real = DryThenReal(tmp, *s, what);
  // "три" and "четыре" in the group and "ещё" in the direct chat; the system message of 2 February
  // is in the period but neither goes nor counts.
  EXPECT_EQ(real.messages, 3);
  EXPECT_EQ(real.chats, 0);

  EXPECT_THAT(Shown(*s, g), ElementsAre("раз", "×", "103 в группе"));
  EXPECT_THAT(Shown(*s, d), ElementsAre("привет", "×"));
  EXPECT_FALSE(fs::exists(tmp / "chatfiles" / g / "m3.txt"));
  EXPECT_EQ(Read("chatfiles/keep.txt"), "чужой");
  // What the index holds after a start.
  s.reset();
  s = OpenChats(tmp.Path()).value();
  const Chat group = *s->Get(g);
  ASSERT_TRUE(group.last);
  EXPECT_EQ(group.last->system, "103 в группе");
  EXPECT_EQ(group.unread, (base::Map<std::int64_t>{{"101", 0}, {"102", 0}, {"103", 1}}));
  const Chat direct = *s->Get(d);
  ASSERT_TRUE(direct.last);
  // "ещё" was the last message of this chat. Without it the newest that remains is the deleted
  // answer, which becomes the last one with an empty text.
  EXPECT_EQ(direct.last->id, answer);
  EXPECT_TRUE(direct.last->deleted);
  EXPECT_EQ(direct.last->text, "");
  EXPECT_EQ(direct.unread, (base::Map<std::int64_t>{{"101", 0}, {"102", 0}}));
}

// Only messages with files, of one author, in one chat: the others and the other chats stay.
TEST_F(Purge, ChatFilesOfOneAuthor) {
  auto s = OpenChats(tmp.Path(), [] { return Day(2025, 12, 1); }).value();
  const std::string g = s->CreateGroup("101", "Смена", {"102"}, "").value().id;
  const std::string d = s->Direct("101", "102").value().id;
  ASSERT_TRUE(s->Add(g, Said("101", Day(2026, 1, 10), "с файлом", "a.txt")));
  ASSERT_TRUE(s->Add(g, Said("101", Day(2026, 1, 11), "без файла")));
  ASSERT_TRUE(s->Add(g, Said("102", Day(2026, 1, 12), "чужой файл", "b.txt")));
  ASSERT_TRUE(s->Add(d, Said("101", Day(2026, 1, 10), "в личном", "c.txt")));
  Chats::PurgeWhat what;
  // The conditions apply together. "без файла" fails filesOnly, "чужой файл" fails the author and
  // "в личном" fails the chat id, so only "с файлом" goes.
  what.ids = {g};
  what.author = "101";
  what.filesOnly = true;
  Chats::Purged got;
  ASSERT_TRUE(s->Purge(what, got));
  EXPECT_EQ(got.messages, 1);
  EXPECT_THAT(Shown(*s, g), ElementsAre("без файла", "чужой файл"));
  EXPECT_THAT(Shown(*s, d), ElementsAre("в личном"));
  EXPECT_EQ(s->Get(g)->last->text, "чужой файл");
}

// Whole chats by their last activity: a chat without messages by its creation; the chats
// outside the period or of another kind stay.
TEST_F(Purge, WholeChatsByTheirLastActivity) {
  // The clock gives every chat the creation date 1 January, which is all that places the chat
  // without messages in the period.
  auto s = OpenChats(tmp.Path(), [] { return Day(2026, 1, 1); }).value();
  const std::string quiet = s->CreateGroup("101", "Тихая", {"102"}, "").value().id;
  const std::string old = s->CreateGroup("101", "Старая", {"103"}, "").value().id;
  const std::string fresh = s->CreateGroup("101", "Новая", {"102"}, "").value().id;
  const std::string d = s->Direct("101", "102").value().id;
  ASSERT_TRUE(s->Add(old, Said("101", Day(2026, 1, 5), "раз", "a.txt")));
  const std::string two = s->Add(old, Said("103", Day(2026, 1, 6), "два")).value().msg.id;
  ASSERT_TRUE(s->Delete(old, two));
  ASSERT_TRUE(s->Add(fresh, Said("101", Day(2026, 3, 5), "потом")));
  ASSERT_TRUE(s->Add(d, Said("101", Day(2026, 1, 5), "лично")));
  tmp.Write("chatfiles/" + old + "/a.txt", "файл");

  Chats::PurgeWhat what;
  // Deletes chats instead of single messages. The direct chat was last active on 5 January, inside
  // the period, and only `kind` spares it.
  what.whole = true;
  what.kind = "group";
  what.to = Time::LocalMidnight(2026, 2, 1);
  const Chats::Purged real = DryThenReal(tmp, *s, what);
  // The quiet and the old group. Both messages belong to the old one, and the deleted one is
  // counted as well.
  EXPECT_EQ(real.chats, 2);
  EXPECT_EQ(real.messages, 2);
  EXPECT_FALSE(fs::exists(s->logPath(old)));
  EXPECT_FALSE(fs::exists(s->FilesDir(old)));
  s = OpenChats(tmp.Path()).value();
  EXPECT_FALSE(s->Get(quiet));
  EXPECT_FALSE(s->Get(old));
  EXPECT_TRUE(s->Get(fresh));
  EXPECT_TRUE(s->Get(d));

  // No period, one member: every chat of the member goes.
  what.kind.clear();
  // `whole` is still set from above, so with kind and period cleared the member is the only
  // condition left.
  what.to = {};
  what.member = "102";
  Chats::Purged all;
  ASSERT_TRUE(s->Purge(what, all));
  // The new group and the direct chat, both with 102; the two old groups are already gone, which
  // leaves 101 without chats.
  EXPECT_EQ(all.chats, 2);
  EXPECT_THAT(s->List("101"), IsEmpty());
}

}  // namespace
}  // namespace orbalt::store

/*
 * Checks the chat store through its calls and through the files it leaves: an index, chats.json,
 * holding each chat's members and counters, and one log of message lines per chat under chat/.
 * Each test opens a store on its own temporary folder with a clock the test sets, changes chats,
 * and compares the returned chats, the pages built from the log and sometimes the bytes on disk.
 * Calling Open again on the same folder plays the part of a restart. The index writer can be
 * swapped to count writes, make them fail or make them cheap; log lines do not pass through it,
 * and several tests depend on that. The vault key is shared by the whole process, so it is cleared
 * after each test.
 */
#include "store/chats.h"

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/testutil/temp_dir.h"
#include "store/jsonfile.h"
#include "store/testing/test_support.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/line.h"
#include "vault/testing/test_support.h"

namespace orbalt::store {
namespace {

namespace fs = std::filesystem;
using base::Time;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using test::kOffset;

// One fixed day and hour, with only minutes and seconds chosen, so times compare exactly.
// GoldenIndex has this date and the +04:00 offset written into its expected text: At(1, 30) must
// come out as 2026-05-10T12:01:30+04:00.
Time At(int minute, int second = 0) {
  return Time::Date(2026, 5, 10, 12, minute, second, 0, kOffset);
}

// A store on a temporary data folder whose clock the test sets.
class ChatsTest : public ::testing::Test {
 protected:
  // A key left active would make later tests in the same process write sealed files, and
  // GoldenIndex, which compares plain text, would fail.
  void TearDown() override { vault::ClearActiveKeyForTesting(); }

  // May be called several times in a test; a later store reads what the earlier one left in the
  // folder. The clock callback captures the fixture, so a store must not outlive it. A failed open
  // is recorded and gives null, which is why callers assert the pointer before using it.
  std::shared_ptr<Chats> Open() {
    auto r = OpenChats(tmp.Path(), [this] {
      std::lock_guard lock(mu);
      return now;
    });
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : nullptr;
  }
  // Time stands still between calls, so everything made after one SetNow and before the next
  // carries the same time.
  void SetNow(Time t) {
    std::lock_guard lock(mu);
    now = t;
  }
  // The index written without flushing it to the disk: for tests of many messages, where the
  // index is not what they look at.
  static void QuickIndex(Chats& s) {
    s.setWriterForTesting([](const fs::path& p, std::string_view text) {
      std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
      return base::Result<>{};
    });
  }
  // Counts the index writes from now on.
  void CountWrites(Chats& s) {
    // Still writes the real file, so the index can be read back. It replaces whatever writer was
    // set before, QuickIndex's included, and does not zero `writes`; a test that calls it twice
    // resets the counter itself.
    s.setWriterForTesting([this](const fs::path& p, std::string_view text) {
      ++writes;
      return vault::WriteFileAtomic(p, text);
    });
  }

  // Id, number and time stay unset for Add to fill in; a test that needs a known id sets it before
  // adding.
  static ChatMsg Text(std::string from, std::string text) {
    ChatMsg m;
    m.from = std::move(from);
    m.text = std::move(text);
    return m;
  }
  // The words go into `system` and not `text`; a message of this kind takes a number but raises
  // nobody's unread count.
  static ChatMsg System(std::string from, std::string text) {
    ChatMsg m;
    m.from = std::move(from);
    m.system = std::move(text);
    return m;
  }
  // Returns the message as stored, with its id, number and time. It uses EXPECT because ASSERT
  // cannot be used in a function that returns a value; after a failure the test goes on with an
  // empty message.
  ChatMsg MustAdd(Chats& s, std::string_view id, ChatMsg m) {
    auto r = s.Add(id, std::move(m));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->msg : ChatMsg{};
  }
  // A group of 101, 102 and 103.
  Chat Group(Chats& s) {
    // The creator is not in the list handed over, yet becomes the first member and the only
    // administrator. Tests below count on that order when they take administrators away.
    auto g = s.CreateGroup("101", "Смена", {"102", "103"}, "#1f9d55");
    EXPECT_TRUE(g) << g.error().Message();
    return g ? *g : Chat{};
  }

  testutil::TempDir tmp;
  // Guards `now`, so that a clock read by the store cannot overlap SetNow.
  std::mutex mu;
  Time now = At(0);
  std::atomic<int> writes = 0;
};

// Keeps the page's order, so comparing with ElementsAre catches gaps, repeats and misplaced
// messages alike.
std::vector<std::int64_t> Seqs(const base::List<ChatMsg>& page) {
  std::vector<std::int64_t> out;
  for (const auto& m : page) out.push_back(m.seq);
  return out;
}

TEST_F(ChatsTest, DirectChatIsOneWhoeverStartsIt) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto a = s->Direct("105", "21");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->id, "d-105-21") << "byte order: 1 sorts before 2";
  EXPECT_EQ(a->kind, "direct");
  // Members keep the order of the call, unlike the id. Here the two orders agree; in GoldenIndex
  // Direct("102", "101") gives the id d-101-102 but the members 102, 101.
  EXPECT_THAT(a->members, ElementsAre("105", "21"));
  EXPECT_EQ(a->created_by, "105");
  EXPECT_TRUE(a->admins.empty());

  CountWrites(*s);
  auto b = s->Direct("21", "105");
  ASSERT_TRUE(b);
  // Whole-record equality: created_by is still 105 although 21 is asking this time.
  EXPECT_EQ(*b, *a);
  EXPECT_EQ(writes.load(), 0) << "an existing chat writes nothing";
  EXPECT_EQ(s->Direct("21", "21").error().Message(), "нельзя написать самому себе");
  EXPECT_EQ(DirectID("102", "101"), "d-101-102");
}

TEST_F(ChatsTest, GroupMembersNameAndColour) {
  auto s = Open();
  ASSERT_TRUE(s);
  // The list holds an empty number, the creator and 102 twice. What remains is the creator first,
  // then the others in order of first appearance.
  auto g = s->CreateGroup("101", "  Смена  ", {"102", "", "101", "102", "103"}, "#1f9d55");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->id.starts_with("g-"));
  // "g-" and ten more characters.
  EXPECT_EQ(g->id.size(), 12u);
  EXPECT_EQ(g->name, "Смена");
  EXPECT_THAT(g->members, ElementsAre("101", "102", "103"));
  EXPECT_THAT(g->admins, ElementsAre("101"));
  EXPECT_EQ(g->color, "#1f9d55");
  EXPECT_TRUE(g->IsAdmin("101"));
  EXPECT_FALSE(g->IsAdmin("102"));
  EXPECT_TRUE(g->IsMember("103"));
  // "10" is the beginning of 101, 102 and 103, so this fails if membership is ever matched by
  // prefix.
  EXPECT_FALSE(g->IsMember("10"));

  EXPECT_EQ(s->CreateGroup("101", " \n\t ", {}, "").error().Message(), "укажите название группы");
  std::string longName;
  // The name grows to 200 bytes. A limit counted in bytes would keep 40 letters, and could cut a
  // letter in half at an odd length; the limit is counted in letters.
  for (int i = 0; i < 100; ++i) longName += "ж";
  auto l = s->CreateGroup("101", longName, {}, "red;x");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->name, longName.substr(0, 160)) << "80 letters of two bytes";
  EXPECT_EQ(l->color, "") << "only #rrggbb is kept";
  EXPECT_THAT(l->members, ElementsAre("101")) << "a group of its creator alone";
}

TEST_F(ChatsTest, UpdateRestoresAFailedChangeAndKeepsAnAdministrator) {
  auto s = Open();
  ASSERT_TRUE(s);
  const Chat g = Group(*s);
  // The callback edits the chat and only then reports failure, so both edits, the name and the
  // dropped member, must be undone and its error passed on unchanged.
  auto failed = s->Update(g.id, [](Chat& c) {
    c.name = "Другое";
    c.members.pop_back();
    return base::Fail("это может только администратор группы");
  });
  EXPECT_EQ(failed.error().Message(), "это может только администратор группы");
  EXPECT_EQ(*s->Get(g.id), g);

  auto noAdmin = s->Update(g.id, [](Chat& c) {
    c.admins.clear();
    return base::Result<>{};
  });
  ASSERT_TRUE(noAdmin);
  EXPECT_THAT(noAdmin->admins, ElementsAre("101"));
  // With 101 gone the members are 102 and 103, so the replacement administrator is 102 and not the
  // creator.
  auto second = s->Update(g.id, [](Chat& c) {
    std::erase(c.members, "101");
    c.admins.clear();
    return base::Result<>{};
  });
  ASSERT_TRUE(second);
  EXPECT_THAT(second->admins, ElementsAre("102")) << "the first member left";
  EXPECT_EQ(s->Get(g.id)->admins, second->admins);
  EXPECT_EQ(s->Update("g-none", [](Chat&) { return base::Result<>{}; }).error().Message(),
            "чат не найден");
}

TEST_F(ChatsTest, TheLastMemberLeavingRemovesLogAndFiles) {
  auto s = Open();
  ASSERT_TRUE(s);
  const Chat g = Group(*s);
  MustAdd(*s, g.id, Text("101", "привет"));
  ASSERT_TRUE(base::MakeDirs(s->FilesDir(g.id)));
  // The file is placed by hand: adding a message records a file's details, and the bytes are
  // expected in FilesDir already.
  tmp.Write("chatfiles/" + g.id + "/0123456789.pdf", "pdf");
  EXPECT_EQ(s->FilesDir(g.id), tmp / "chatfiles" / g.id);
  ASSERT_TRUE(fs::exists(s->logPath(g.id)));
  EXPECT_EQ(s->logPath(g.id), tmp / "chat" / (g.id + ".jsonl"));

  // Emptying a group is a valid change, not an error: the caller gets the emptied chat back, while
  // the store forgets it and removes its log and its files folder.
  auto gone = s->Update(g.id, [](Chat& c) {
    c.members.clear();
    c.admins.clear();
    return base::Result<>{};
  });
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->members.empty());
  EXPECT_FALSE(s->Get(g.id));
  EXPECT_FALSE(fs::exists(s->logPath(g.id)));
  EXPECT_FALSE(fs::exists(s->FilesDir(g.id)));
  EXPECT_THAT(s->List("101"), IsEmpty());
  // The index on disk no longer holds it either.
  auto again = Open();
  EXPECT_FALSE(again->Get(g.id));
}

TEST_F(ChatsTest, CountersAfterAMessageAndASystemMessage) {
  auto s = Open();
  ASSERT_TRUE(s);
  const Chat g = Group(*s);
  SetNow(At(5));
  auto added = s->Add(g.id, Text("101", "привет"));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->msg.seq, 1);
  EXPECT_EQ(added->msg.id.size(), 10u);
  EXPECT_EQ(added->msg.time, At(5));
  const Chat& c = added->chat;
  EXPECT_EQ(c.seq, 1);
  ASSERT_TRUE(c.last);
  EXPECT_EQ(c.last->text, "привет");
  EXPECT_EQ(c.unread.at("102"), 1);
  EXPECT_EQ(c.unread.at("103"), 1);
  // Sending counts as reading: the sender's count is 0 and the mark moves to the sent message. A
  // member who has read nothing has no mark at all, not a mark of 0.
  EXPECT_EQ(c.unread.at("101"), 0);
  EXPECT_EQ(c.read.at("101"), 1);
  EXPECT_FALSE(c.read.contains("102"));

  auto sys = s->Add(g.id, System("102", "Анна добавил(а) Павел"));
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->chat.seq, 2);
  EXPECT_EQ(sys->chat.last->system, "Анна добавил(а) Павел");
  // The number went from 1 to 2 and `last` changed, but counts and marks must not, for the author
  // 102 as well as for the others.
  EXPECT_EQ(sys->chat.unread, c.unread) << "a system message counts for nobody";
  EXPECT_EQ(sys->chat.read, c.read);
  EXPECT_EQ(s->UnreadTotal("102"), 1);
  EXPECT_EQ(s->UnreadTotal("101"), 0);
  EXPECT_EQ(s->UnreadTotal("999"), 0);

  // A file message keeps the id it came with.
  ChatMsg f = Text("103", "");
  f.id = "0123456789";
  f.file = ChatFile{"отчёт.PDF", 3, "application/pdf", "0123456789.pdf"};
  EXPECT_EQ(MustAdd(*s, g.id, f).id, "0123456789");
  // One from the first message and one from the file, which counts although its text is empty; the
  // system message between them added nothing.
  EXPECT_EQ(s->UnreadTotal("102"), 2);
  EXPECT_EQ(s->Add("g-none", Text("101", "x")).error().Message(), "чат не найден");
}

TEST_F(ChatsTest, ListIsNewestActivityFirst) {
  auto s = Open();
  ASSERT_TRUE(s);
  SetNow(At(1));
  const Chat a = *s->Direct("101", "102");
  SetNow(At(2));
  const Chat b = *s->Direct("101", "103");
  SetNow(At(3));
  const Chat g = Group(*s);
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& c : s->List("101")) out.push_back(c.id);
    return out;
  };
  // None of the chats has a message yet, so the time of creation decides: minutes 3, 2, 1.
  EXPECT_THAT(ids(), ElementsAre(g.id, b.id, a.id));
  SetNow(At(4));
  MustAdd(*s, a.id, Text("102", "x"));
  // The message at minute 4 lifts the oldest chat above those of minutes 3 and 2.
  EXPECT_THAT(ids(), ElementsAre(a.id, g.id, b.id));
  EXPECT_EQ(s->List("103").size(), 2u);
  EXPECT_THAT(s->List("104"), IsEmpty());
}

TEST_F(ChatsTest, PagesOfEightyOverTwoHundredMessages) {
  auto s = Open();
  ASSERT_TRUE(s);
  QuickIndex(*s);
  const Chat g = Group(*s);
  for (int i = 1; i <= 200; ++i)
    MustAdd(*s, g.id, Text(i % 2 ? "101" : "102", fmt::format("№{}", i)));
  // `first` and `last` are the numbers expected at the ends of the page; a `first` of 0 marks a
  // case whose page is empty.
  struct Case {
    std::int64_t before;
    int limit;
    std::int64_t first, last;
  };
  // `before` is exclusive and 0 means from the newest; a `limit` of 0 means no limit; pages run
  // oldest first. For {121, 80} the numbers below 121 end at 120 and the last 80 of them start at
  // 41. For {41, 80} only 40 remain, so the page is short. A `before` past the newest, such as
  // 1000, acts like 0.
  for (const auto& c : std::vector<Case>{{0, 80, 121, 200},
                                         {121, 80, 41, 120},
                                         {41, 80, 1, 40},
                                         {1, 80, 0, 0},
                                         {0, 0, 1, 200},
                                         {150, 0, 1, 149},
                                         {1000, 10, 191, 200}}) {
    const auto page = s->Messages(g.id, c.before, c.limit);
    if (c.first == 0) {
      EXPECT_THAT(page, IsEmpty()) << c.before;
      // An empty page is an emptied list, not a null one; the two are written differently in JSON,
      // as [] and null.
      EXPECT_FALSE(page.IsNull());
      continue;
    }
    ASSERT_EQ(page.size(), static_cast<std::size_t>(c.last - c.first + 1))
        << c.before << " " << c.limit;
    EXPECT_EQ(page.front().seq, c.first);
    EXPECT_EQ(page.back().seq, c.last);
    EXPECT_EQ(page.back().text, fmt::format("№{}", c.last));
  }
  EXPECT_THAT(s->Messages("g-none", 0, 80), IsEmpty());
}

TEST_F(ChatsTest, ADeletedMessageStaysInItsPageEmptiedAndItsFileGoes) {
  auto s = Open();
  ASSERT_TRUE(s);
  QuickIndex(*s);
  const Chat g = Group(*s);
  for (int i = 1; i <= 200; ++i) {
    ChatMsg m = Text("101", fmt::format("№{}", i));
    if (i == 150) {
      // A chosen id lets the test name both the message and its file in advance.
      m.id = "00000000aa";
      m.file = ChatFile{"скан.png", 3, "image/png", "00000000aa.png"};
    }
    MustAdd(*s, g.id, m);
  }
  tmp.Write("chatfiles/" + g.id + "/00000000aa.png", "png");
  const Chat before = *s->Get(g.id);
  auto d = s->Delete(g.id, "00000000aa");
  ASSERT_TRUE(d) << d.error().Message();
  // Deleting a message leaves the counts alone, even for members who had not read it; the
  // numbering stays at 200 as well.
  EXPECT_EQ(d->unread, before.unread);
  EXPECT_EQ(d->read, before.read);
  EXPECT_EQ(d->seq, 200);
  EXPECT_FALSE(fs::exists(s->FilesDir(g.id) / "00000000aa.png"));

  const auto page = s->Messages(g.id, 0, 80);
  ASSERT_EQ(page.size(), 80u);
  // The page covers 121 to 200, so message 150 is at index 29. It keeps its number and sender, and
  // later messages do not shift.
  const ChatMsg& m = page[150 - 121];
  EXPECT_EQ(m.seq, 150);
  EXPECT_TRUE(m.deleted);
  EXPECT_EQ(m.text, "");
  EXPECT_FALSE(m.file);
  EXPECT_EQ(m.from, "101");
  EXPECT_FALSE(page[0].deleted);
  EXPECT_TRUE(s->Message(g.id, "00000000aa")->deleted);
  // A second deletion gets the same answer as an id that never existed.
  EXPECT_EQ(s->Delete(g.id, "00000000aa").error().Message(), "сообщение не найдено");
  EXPECT_EQ(s->Delete(g.id, "ffffffffff").error().Message(), "сообщение не найдено");

  // The last message deleted: the index shows it deleted too.
  const ChatMsg newest = page.back();
  auto d2 = s->Delete(g.id, newest.id);
  ASSERT_TRUE(d2);
  ASSERT_TRUE(d2->last);
  EXPECT_TRUE(d2->last->deleted);
  EXPECT_EQ(d2->last->text, "");
  // As written, the log still holds both messages whole.
  const auto after = s->messagesAfterLocked(g.id, 149);
  ASSERT_EQ(after.size(), 51u);
  EXPECT_EQ(after[0].text, "№150");
  EXPECT_FALSE(after[0].deleted);
}

TEST_F(ChatsTest, MarkReadCountsAgainFromTheTarget) {
  auto s = Open();
  ASSERT_TRUE(s);
  QuickIndex(*s);
  const Chat g = Group(*s);
  // 102 writes none of these, so all 200 are unread for that member.
  for (int i = 1; i <= 200; ++i) MustAdd(*s, g.id, Text(i % 2 ? "101" : "103", "x"));
  EXPECT_EQ(s->Get(g.id)->unread.at("102"), 200);

  struct Case {
    std::string name;
    std::int64_t mark, unread;  // the reader's state before
    std::int64_t seq;           // read up to
    bool changed;
    std::int64_t wantMark, wantUnread;
  };
  // A new count is the number of other members' messages after the target: up to 120 leaves 200 -
  // 120 = 80. In the fourth case the mark stays at 150 while the count is taken again from 120, so
  // it rises from 7 to 80. With a count of 0 and a mark already at or past the target, nothing
  // changes and nothing is written.
  const std::vector<Case> cases = {
      {"everything with 0", 0, 200, 0, true, 200, 0},
      {"past the newest counts as everything", 0, 200, 500, true, 200, 0},
      {"up to 120", 0, 200, 120, true, 120, 80},
      {"below a higher mark with a count", 150, 7, 120, true, 150, 80},
      {"below a higher mark without a count", 150, 0, 120, false, 150, 0},
      {"nothing new", 200, 0, 0, false, 200, 0},
  };
  for (const auto& c : cases) {
    // Sets the reader's state directly, so a case may start from a count that does not match the
    // log, such as 7 with a mark of 150.
    ASSERT_TRUE(s->Update(g.id, [&](Chat& ch) {
      ch.read["102"] = c.mark;
      ch.unread["102"] = c.unread;
      return base::Result<>{};
    }));
    CountWrites(*s);
    // From the second case on, the Update above goes through the counting writer of the case
    // before, so the counter is zeroed here to leave only MarkRead's own write.
    writes = 0;
    auto [chat, changed] = s->MarkRead(g.id, "102", c.seq);
    ASSERT_TRUE(chat) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_EQ(chat->read.at("102"), c.wantMark) << c.name;
    EXPECT_EQ(chat->unread.at("102"), c.wantUnread) << c.name;
    EXPECT_EQ(writes.load(), c.changed ? 1 : 0) << c.name;
  }

  // Own and system messages are not counted.
  MustAdd(*s, g.id, Text("102", "своё"));
  MustAdd(*s, g.id, System("101", "событие"));
  MustAdd(*s, g.id, Text("103", "чужое"));
  // The new numbers are 201 (own), 202 (system) and 203 (from 103). Sending 201 moved the mark
  // there, and of the three after 200 only 203 counts.
  auto [chat, changed] = s->MarkRead(g.id, "102", 200);
  EXPECT_TRUE(changed);
  EXPECT_EQ(chat->unread.at("102"), 1);
  EXPECT_EQ(chat->read.at("102"), 201) << "the mark never moves back";

  EXPECT_FALSE(s->MarkRead(g.id, "999", 0).first) << "not a member";
  EXPECT_FALSE(s->MarkRead("g-none", "102", 0).first);
}

TEST_F(ChatsTest, UnreadableLinesAreSkippedAndLaterOnesRead) {
  auto s = Open();
  ASSERT_TRUE(s);
  const Chat g = Group(*s);
  MustAdd(*s, g.id, Text("101", "первое"));
  {
    // Lines are appended past the open store, whose index still says the chat has one message.
    std::ofstream f(s->logPath(g.id), std::ios::app | std::ios::binary);
    f << "{\"id\":\"broken\n";
    // Well-formed JSON, but more than 5 MB long and numbered 2. Were it accepted, the page would
    // show number 2 twice, since the next real message takes 2 from the index.
    f << "{\"id\":\"" << std::string(5 << 20, 'x') << "\",\"seq\":2}\n";
    f << "~AAAA\n";
    f << R"({"delete":5})"
      << "\n";
    f << R"({"delete":"unknown"})"
      << "\n";
  }
  MustAdd(*s, g.id, Text("102", "второе"));
  MustAdd(*s, g.id, Text("103", "третье"));
  const auto page = s->Messages(g.id, 0, 80);
  EXPECT_THAT(Seqs(page), ElementsAre(1, 2, 3));
  EXPECT_EQ(page[2].text, "третье");
}

TEST_F(ChatsTest, ALogRewrittenBetweenTwoReadsIsReadAfresh) {
  auto s = Open();
  ASSERT_TRUE(s);
  const Chat g = Group(*s);
  for (int i = 1; i <= 5; ++i) MustAdd(*s, g.id, Text("101", fmt::format("№{}", i)));
  // A first read leaves the store remembering this log; the checks below are about when that
  // memory may still be used.
  EXPECT_EQ(s->Messages(g.id, 0, 0).size(), 5u);
  EXPECT_EQ(s->keptPagesForTesting(), 1u);

  // Rewritten without messages 2 and 3, as a purge does, and replaced under the same name.
  std::string kept;
  for (const auto& m : s->messagesAfterLocked(g.id, 0)) {
    if (m.seq == 2 || m.seq == 3) continue;
    kept += base::json::Encode(m) + "\n";
  }
  ASSERT_TRUE(vault::WriteFileAtomic(s->logPath(g.id), kept));
  EXPECT_THAT(Seqs(s->Messages(g.id, 0, 0)), ElementsAre(1, 4, 5));
  // Appends after it are read on top of what was learnt.
  MustAdd(*s, g.id, Text("101", "№6"));
  // The new message is number 6 although the log holds only three others: numbers come from the
  // chat's counter, not from the lines present.
  EXPECT_THAT(Seqs(s->Messages(g.id, 0, 0)), ElementsAre(1, 4, 5, 6));
  // Forgotten on request, and learnt again.
  {
    // dropPagesLocked expects the caller to hold the store's lock; the block releases it before
    // the calls that follow.
    auto lock = s->Lock();
    s->dropPagesLocked(g.id);
  }
  EXPECT_EQ(s->keptPagesForTesting(), 0u);
  EXPECT_THAT(Seqs(s->Messages(g.id, 0, 2)), ElementsAre(5, 6));
}

TEST_F(ChatsTest, PageMemoryStaysWithinItsBudget) {
  auto s = Open();
  ASSERT_TRUE(s);
  QuickIndex(*s);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(s->CreateGroup("101", fmt::format("г{}", i), {}, "")->id);
    for (int k = 0; k < 50; ++k) MustAdd(*s, ids.back(), Text("101", std::string(1000, 'a')));
  }
  // Room for about two chats of 50 lines of 1 KB.
  s->setPageBudgetForTesting(130 * 1024);
  for (const auto& id : ids) EXPECT_EQ(s->Messages(id, 0, 0).size(), 50u);
  EXPECT_LE(s->keptPagesForTesting(), 2u);
  EXPECT_GE(s->keptPagesForTesting(), 1u);
  // Dropped chats are read again whole.
  for (const auto& id : ids) EXPECT_EQ(s->Messages(id, 0, 0).size(), 50u);
}

TEST_F(ChatsTest, GoldenIndex) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto d = s->Direct("102", "101");
  ASSERT_TRUE(d);
  SetNow(At(1, 30));
  ChatMsg m = Text("102", "Привет <всем> & \"вам\"");
  m.id = "a1b2c3d4e5";
  m.reply = "0000000001";
  MustAdd(*s, d->id, m);
  SetNow(At(2));
  const Chat g = *s->CreateGroup("101", "Смена", {}, "#1f9d55");
  // Compared byte for byte, so it pins key order, spacing and which empty fields are left out: the
  // direct chat has no name, admins or color, while the empty group still writes "last":null and
  // its empty maps. Doubled braces are fmt's escape for single ones; the group's generated id is
  // the only value put in.
  const std::string want = fmt::format(
      R"([{{"id":"d-101-102","kind":"direct","members":["102","101"],"created_by":"102",)"
      R"("created":"2026-05-10T12:00:00+04:00","seq":1,"last":{{"id":"a1b2c3d4e5","seq":1,"from":"102",)"
      R"("time":"2026-05-10T12:01:30+04:00","text":"Привет \u003cвсем\u003e \u0026 \"вам\"","reply":"0000000001"}},)"
      R"("read":{{"102":1}},"unread":{{"101":1,"102":0}}}},)"
      R"({{"id":"{}","kind":"group","name":"Смена","members":["101"],"admins":["101"],"created_by":"101",)"
      R"("created":"2026-05-10T12:02:00+04:00","seq":0,"last":null,"read":{{}},"unread":{{}},"color":"#1f9d55"}}])",
      g.id);
  EXPECT_EQ(*base::ReadWholeFile(s->Path()), want);
  EXPECT_EQ(s->Path(), tmp / "chats.json");

  // Read back whole.
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->Get(d->id), *s->Get(d->id));
  EXPECT_EQ(*again->Get(g.id), g);
  EXPECT_EQ(base::json::Encode(again->List("101")), base::json::Encode(s->List("101")));
}

TEST_F(ChatsTest, OpeningMissingBlankAndBrokenIndexes) {
  {
    auto s = Open();
    ASSERT_TRUE(s);
    EXPECT_TRUE(fs::is_directory(tmp / "chat"));
    EXPECT_THAT(s->List("101"), IsEmpty());
  }
  // Logs alone do not make chats.
  tmp.Write("chat/d-101-102.jsonl",
            R"({"id":"a","seq":1,"from":"101","time":"2026-05-10T12:00:00+04:00"})"
            "\n");
  // An index of white space alone opens as an empty store, and the log written above stays
  // unlisted until an index names its chat.
  tmp.Write("chats.json", " \n");
  EXPECT_THAT(Open()->List("101"), IsEmpty());

  tmp.Write("chats.json",
            R"([{"id":"d-101-102","kind":"direct","members":["101","102"],"seq":1}])");
  auto s = Open();
  ASSERT_TRUE(s);
  const auto c = s->Get("d-101-102");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->read.IsNull()) << "maps filled in";
  EXPECT_FALSE(c->unread.IsNull());
  EXPECT_THAT(Seqs(s->Messages(c->id, 0, 0)), ElementsAre(1));

  // A damaged index makes the open fail with the file's path in front of the message, instead of
  // starting with no chats.
  tmp.Write("chats.json", "[{");
  auto broken = OpenChats(tmp.Path());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with((tmp / "chats.json").string() + ": "))
      << broken.error().Message();
}

TEST_F(ChatsTest, AFailedAppendChangesNothingAndAFailedIndexWriteStillSends) {
  auto s = Open();
  ASSERT_TRUE(s);
  const Chat g = Group(*s);
  MustAdd(*s, g.id, Text("101", "первое"));
  const Chat before = *s->Get(g.id);
  // A folder in the log's place: nothing can be appended.
  fs::rename(s->logPath(g.id), tmp / "log.saved");
  fs::create_directory(s->logPath(g.id));
  EXPECT_FALSE(s->Add(g.id, Text("102", "второе")));
  // The failed message used up no number: the next one that succeeds below is 2.
  EXPECT_EQ(*s->Get(g.id), before);
  fs::remove(s->logPath(g.id));
  fs::rename(tmp / "log.saved", s->logPath(g.id));

  // The log line is what makes a message sent. With the index write failing, Add still succeeds
  // and the running store counts the message.
  s->setWriterForTesting(
      [](const fs::path&, std::string_view) { return base::Fail("диск переполнен"); });
  auto r = s->Add(g.id, Text("102", "второе"));
  ASSERT_TRUE(r) << "its line is in the log: " << r.error().Message();
  EXPECT_EQ(r->msg.seq, 2);
  EXPECT_EQ(r->chat, *s->Get(g.id));
  EXPECT_EQ(s->Get(g.id)->seq, 2);
  EXPECT_THAT(Seqs(s->Messages(g.id, 0, 0)), ElementsAre(1, 2));
}

// Messages whose index writes failed are in the log alone. Opened again with nothing changed
// in between, the store takes them from the log into the index, as the running store had them,
// and writes the index: the next message takes the next number, never a number given before.
TEST_F(ChatsTest, AnIndexBehindItsLogIsCaughtUpAtOpen) {
  vault::SetActive(vault::RandomKey());
  Chat g, d, live;
  ChatMsg third;
  {
    auto s = Open();
    ASSERT_TRUE(s);
    g = Group(*s);
    MustAdd(*s, g.id, Text("101", "первое"));
    // A chat whose log ends with a deletion and whose index is up to date.
    d = *s->Direct("102", "103");
    const ChatMsg gone = MustAdd(*s, d.id, Text("102", "личное"));
    // Kept to compare after the reopen: catching up from the log must not bring the deleted text
    // back or count the message again.
    d = *s->Delete(d.id, gone.id);
    const std::string before = *base::ReadWholeFile(s->Path());

    s->setWriterForTesting(
        [](const fs::path&, std::string_view) { return base::Fail("диск переполнен"); });
    SetNow(At(7));
    MustAdd(*s, g.id, Text("102", "второе"));
    ChatMsg f = Text("103", "скан");
    f.file = ChatFile{"скан.png", 3, "image/png", ""};
    third = MustAdd(*s, g.id, f);
    live = *s->Get(g.id);
    ASSERT_EQ(*base::ReadWholeFile(s->Path()), before) << "the index lags its log";
  }
  // A crash in the middle of an append leaves a torn line, which is no message.
  std::ofstream(tmp / "chat" / (g.id + ".jsonl"), std::ios::binary | std::ios::app) << "~AAAA";

  auto s = Open();
  ASSERT_TRUE(s);
  // The whole record must match, so number, last message, marks and counts are all rebuilt from
  // the two log lines the index had missed.
  EXPECT_EQ(*s->Get(g.id), live);
  EXPECT_EQ(s->Get(g.id)->last, third);
  EXPECT_EQ(*s->Get(d.id), d);
  base::List<Chat> saved;
  ASSERT_TRUE(readJSONFile(s->Path(), saved));
  ASSERT_EQ(saved.size(), 2u);
  // The direct chat stands before the group in the file although the group was made first, hence
  // index 1.
  EXPECT_EQ(saved[1], live) << "written again at the open";

  // The torn line has no newline at its end; the new message must still begin a line of its own,
  // or the page below would lack number 4.
  EXPECT_EQ(MustAdd(*s, g.id, Text("101", "четвёртое")).seq, 4);
  EXPECT_THAT(Seqs(s->Messages(g.id, 0, 0)), ElementsAre(1, 2, 3, 4));
  // For 103: messages 1 and 2 make the count 2, sending message 3 resets it to 0, and message 4
  // makes it 1.
  EXPECT_EQ(s->Get(g.id)->unread.at("103"), 1);
}

TEST_F(ChatsTest, SealedLinesWithAKey) {
  vault::SetActive(vault::RandomKey());
  auto s = Open();
  ASSERT_TRUE(s);
  const Chat g = Group(*s);
  ChatMsg m = Text("101", "секрет");
  m.id = "00000000aa";
  MustAdd(*s, g.id, m);
  MustAdd(*s, g.id, Text("102", "ещё"));
  ASSERT_TRUE(s->Delete(g.id, "00000000aa"));
  const auto raw = *base::ReadWholeFile(s->logPath(g.id));
  EXPECT_EQ(raw.find("секрет"), std::string::npos);
  std::size_t lines = 0;
  // Each step lands just after a newline, and the newline that ends the log brings `at` to the end
  // of the text. The three lines are two messages and one deletion, so deletions are sealed too.
  for (std::size_t at = 0; at < raw.size(); at = raw.find('\n', at) + 1) {
    EXPECT_EQ(raw[at], '~') << "line " << lines;
    ++lines;
  }
  EXPECT_EQ(lines, 3u);
  EXPECT_TRUE(vault::IsEncrypted(s->Path()));
  const auto page = s->Messages(g.id, 0, 0);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_TRUE(page[0].deleted);
  EXPECT_EQ(page[1].text, "ещё");
  // Another key opens none of them: read afresh, not from memory.
  vault::SetActive(vault::RandomKey());
  EXPECT_THAT(s->Messages(g.id, 0, 0), IsEmpty());
}

TEST_F(ChatsTest, PageReadsRunBesideAppends) {
  auto s = Open();
  ASSERT_TRUE(s);
  const Chat g = Group(*s);
  QuickIndex(*s);
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        const auto page = s->Messages(g.id, 0, 20);
        // A reader may see any number of the messages, so only the order is checked: the numbers
        // must follow one another without a gap.
        for (std::size_t i = 1; i < page.size(); ++i) EXPECT_EQ(page[i].seq, page[i - 1].seq + 1);
        (void)s->UnreadTotal("102");
        (void)s->List("103");
      }
    });
  }
  for (int i = 1; i <= 100; ++i) MustAdd(*s, g.id, Text("101", "x"));
  // The readers hold references to this test's store and group, so they must finish before the
  // test ends; the exact totals can be checked only after that.
  for (auto& t : readers) t.join();
  EXPECT_EQ(s->Messages(g.id, 0, 0).size(), 100u);
  EXPECT_EQ(s->UnreadTotal("102"), 100);
}

}  // namespace
}  // namespace orbalt::store

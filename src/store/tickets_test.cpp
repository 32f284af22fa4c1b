#include "store/tickets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/testutil/temp_dir.h"
#include "store/testing/contacts_test_support.h"
#include "store/testing/test_support.h"
#include "vault/file.h"
#include "vault/testing/test_support.h"

namespace orbalt::store {
namespace {

namespace fs = std::filesystem;
using base::Time;
using test::OnDisk;

using test::kOffset;

Time MayAt(int day, int hour, int minute = 0) { return Time::Date(2026, 5, day, hour, minute, 0, 0, kOffset); }

// A store on a temporary folder whose clock the test sets.
class TicketsTest : public ::testing::Test {
 protected:
  void TearDown() override { vault::ClearActiveKeyForTesting(); }

  std::shared_ptr<Tickets> Open() {
    auto r = OpenTickets(path(), [this] {
      std::lock_guard lock(mu);
      return now;
    });
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : nullptr;
  }
  // A store opened on a file that holds `stored`.
  std::shared_ptr<Tickets> OpenWith(const base::List<Ticket>& stored) {
    EXPECT_TRUE(vault::WriteFileAtomic(path(), base::json::Encode(stored)));
    return Open();
  }
  void SetNow(Time t) {
    std::lock_guard lock(mu);
    now = t;
  }
  fs::path path() const { return tmp / "tickets.json"; }

  static Ticket New(std::string title, std::string assignee = "", std::string priority = "") {
    Ticket t;
    t.title = std::move(title);
    t.assignee = std::move(assignee);
    t.priority = std::move(priority);
    return t;
  }
  Ticket MustCreate(Tickets& s, Ticket t, std::string_view ext = "") {
    auto r = s.Create(ext, t);
    EXPECT_TRUE(r) << r.error().Message();
    return t;
  }

  testutil::TempDir tmp;
  std::mutex mu;
  Time now = MayAt(10, 12);
};

std::vector<std::string> Texts(const base::List<TicketEvent>& h) {
  std::vector<std::string> out;
  for (const auto& e : h) out.push_back(e.text);
  return out;
}

std::vector<std::int64_t> Nums(const base::List<Ticket>& list) {
  std::vector<std::int64_t> out;
  for (const auto& t : list) out.push_back(t.num);
  return out;
}

TEST_F(TicketsTest, NumbersFollowTheHighestAndAreNotReusedWithinARun) {
  auto empty = Open();
  ASSERT_TRUE(empty);
  EXPECT_EQ(MustCreate(*empty, New("первая")).num, 1);

  base::List<Ticket> stored;
  for (std::int64_t n : {7, 41, 3}) {
    Ticket t;
    t.id = "t" + std::to_string(n);
    t.num = n;
    stored.push_back(t);
  }
  auto s = OpenWith(stored);
  ASSERT_TRUE(s);
  const Ticket t42 = MustCreate(*s, New("Сорок вторая"));
  EXPECT_EQ(t42.num, 42);
  ASSERT_TRUE(s->Delete(t42.id));
  const Ticket t43 = MustCreate(*s, New("ещё"));
  EXPECT_EQ(t43.num, 43);
  ASSERT_TRUE(s->Delete(t43.id));

  // After a restart the highest number left decides.
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(MustCreate(*again, New("снова")).num, 42);
}

TEST_F(TicketsTest, CreateSetsStatusAndHistoryItself) {
  auto s = Open();
  ASSERT_TRUE(s);
  Ticket a = New("  Не работает связь  ", "105", "high");
  a.status = "done";
  a.comments = {{"x", MayAt(1, 1), "", "старый", {}}};
  a.warned = MayAt(1, 1);
  a.text = "  как есть  ";
  a.call_id = "cdr1";
  ASSERT_TRUE(s->Create("102", a));
  EXPECT_EQ(a.title, "Не работает связь");
  EXPECT_EQ(a.text, "  как есть  ");
  EXPECT_EQ(a.status, "work");
  EXPECT_EQ(a.id.size(), 10u);
  EXPECT_EQ(a.created, now);
  EXPECT_EQ(a.updated, now);
  EXPECT_EQ(a.created_by, "102");
  EXPECT_TRUE(a.comments.empty());
  EXPECT_TRUE(a.warned.IsZero());
  EXPECT_EQ(Texts(a.history),
            (std::vector<std::string>{"Заявка создана, приоритет: высокий", "Ответственный: 105"}));
  for (const auto& e : a.history) {
    EXPECT_EQ(e.by, "102");
    EXPECT_EQ(e.time, now);
  }
  EXPECT_EQ(s->Get(a.id), a);

  Ticket b = New("Вопрос");
  b.status = "work";
  ASSERT_TRUE(s->Create("", b));
  EXPECT_EQ(b.status, "new");
  EXPECT_EQ(b.priority, "medium");
  EXPECT_EQ(Texts(b.history), (std::vector<std::string>{"Заявка создана, приоритет: средний"}));

  Ticket blank = New(" \t ");
  EXPECT_EQ(s->Create("", blank).error().Message(), "напишите, в чём проблема или запрос");
  Ticket bad = New("x", "", "urgent");
  EXPECT_EQ(s->Create("", bad).error().Message(), "неверный приоритет");
  EXPECT_EQ(s->List({}).size(), 2u);
}

struct ChangeCase {
  std::string name;
  TicketChange before;  // applied first, its entries not checked
  bool warnedBefore = false;
  TicketChange change;
  std::vector<std::string> texts;
  std::function<void(const Ticket& was, const Ticket& is, Time now)> check;
};

TicketChange Title(std::string v) {
  TicketChange c;
  c.title = std::move(v);
  return c;
}

TEST_F(TicketsTest, ChangeAppliesPresentFieldsThatDifferInOrder) {
  const Time due = Time::Date(2026, 6, 1, 18, 30, 0, 0, 3 * 3600);
  auto with = [](auto fill) {
    TicketChange c;
    fill(c);
    return c;
  };
  const std::vector<ChangeCase> cases = {
      {"title trimmed", {}, false, Title("  Новая тема "), {"Тема изменена"},
       [](const Ticket&, const Ticket& t, Time) { EXPECT_EQ(t.title, "Новая тема"); }},
      {"title of spaces ignored", {}, false, Title("   "), {},
       [](const Ticket& was, const Ticket& t, Time) { EXPECT_EQ(t.title, was.title); }},
      {"text", {}, false, with([](auto& c) { c.text = " другое "; }), {"Описание изменено"},
       [](const Ticket&, const Ticket& t, Time) { EXPECT_EQ(t.text, " другое "); }},
      {"priority", {}, false, with([](auto& c) { c.priority = "critical"; }),
       {"Приоритет: средний → критический"}, nullptr},
      {"assignee on a new ticket", {}, false, with([](auto& c) { c.assignee = "105"; }),
       {"Ответственный: 105"}, [](const Ticket&, const Ticket& t, Time) { EXPECT_EQ(t.status, "work"); }},
      {"assignee removed", with([](auto& c) { c.assignee = "105"; }), false,
       with([](auto& c) { c.assignee = ""; }), {"Ответственный снят"},
       [](const Ticket&, const Ticket& t, Time) { EXPECT_EQ(t.status, "work"); }},
      {"new due clears warned", {}, true, with([&](auto& c) { c.due = due; }), {"Срок: 01.06.2026 18:30"},
       [&](const Ticket&, const Ticket& t, Time) {
         EXPECT_EQ(t.due, due);
         EXPECT_TRUE(t.warned.IsZero());
       }},
      {"same due in another offset", with([&](auto& c) { c.due = due; }), true,
       with([&](auto& c) { c.due = due.UTC(); }), {},
       [&](const Ticket&, const Ticket& t, Time) {
         EXPECT_EQ(t.due, due);
         EXPECT_FALSE(t.warned.IsZero());
       }},
      {"due removed", with([&](auto& c) { c.due = due; }), false, with([](auto& c) { c.due = Time(); }),
       {"Срок снят"}, nullptr},
      {"done stamps resolved", {}, false, with([](auto& c) { c.status = "done"; }),
       {"Статус: новое → решено"},
       [](const Ticket&, const Ticket& t, Time now) { EXPECT_EQ(t.resolved, now); }},
      {"leaving done clears resolved", with([](auto& c) { c.status = "done"; }), false,
       with([](auto& c) { c.status = "new"; }), {"Статус: решено → новое"},
       [](const Ticket&, const Ticket& t, Time) { EXPECT_TRUE(t.resolved.IsZero()); }},
      {"assigned and closed at once", {}, false,
       with([](auto& c) {
         c.status = "done";
         c.assignee = "105";
       }),
       {"Ответственный: 105", "Статус: в работе → решено"}, nullptr},
      {"client and organisation", {}, false,
       with([](auto& c) {
         c.org_id = "o1";
         c.contact_id = "c1";
       }),
       {"Клиент изменён", "Организация изменена"}, nullptr},
      {"phone stored trimmed without an entry", {}, false, with([](auto& c) { c.phone = " 093 "; }), {},
       [](const Ticket&, const Ticket& t, Time) { EXPECT_EQ(t.phone, "093"); }},
      {"the fixed order", {}, false,
       with([](auto& c) {
         c.phone = "1";
         c.org_id = "o";
         c.contact_id = "c";
         c.status = "work";
         c.due = Time::Date(2026, 7, 2, 9, 5, 0, 0, kOffset);
         c.assignee = "7";
         c.priority = "low";
         c.text = "т";
         c.title = "Т";
       }),
       {"Тема изменена", "Описание изменено", "Приоритет: средний → низкий", "Ответственный: 7",
        "Срок: 02.07.2026 09:05", "Клиент изменён", "Организация изменена"},
       nullptr},
      {"the same values", {}, false,
       with([](auto& c) {
         c.title = "Не звонит";
         c.text = "описание";
         c.priority = "medium";
         c.status = "new";
         c.assignee = "";
         c.due = Time();
         c.contact_id = "";
         c.org_id = "";
         c.phone = "091";
       }),
       {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path());
    SetNow(MayAt(10, 12));
    auto s = Open();
    ASSERT_TRUE(s);
    Ticket t = New("Не звонит");
    t.text = "описание";
    t.phone = "091";
    t = MustCreate(*s, t, "101");
    ASSERT_TRUE(s->Change(t.id, "101", c.before));
    if (c.warnedBefore) s->MarkWarned({t.id}, MayAt(10, 12, 30));
    const Ticket was = *s->Get(t.id);

    SetNow(MayAt(10, 13));
    auto r = s->Change(t.id, "105", c.change);
    ASSERT_TRUE(r) << r.error().Message();
    const auto& [is, texts] = *r;
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(is.updated, MayAt(10, 13));
    // Each change is one history entry by the actor, with the same text.
    ASSERT_EQ(is.history.size(), was.history.size() + c.texts.size());
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      const auto& e = is.history[was.history.size() + i];
      EXPECT_EQ(e.text, c.texts[i]);
      EXPECT_EQ(e.by, "105");
      EXPECT_EQ(e.time, MayAt(10, 13));
    }
    if (c.check) c.check(was, is, MayAt(10, 13));
    EXPECT_EQ(s->Get(t.id), is);
    // Written even when nothing changed.
    EXPECT_EQ(OnDisk<Ticket>(path()), base::List<Ticket>{is});
  }
}

TEST_F(TicketsTest, AnInvalidChangeAppliesNothingAndWritesNothing) {
  auto s = Open();
  ASSERT_TRUE(s);
  const Ticket t = MustCreate(*s, New("Тема"));
  std::atomic<int> writes = 0;
  s->setWriterForTesting([&](const fs::path& p, std::string_view text) {
    ++writes;
    return vault::WriteFileAtomic(p, text);
  });
  SetNow(MayAt(11, 9));
  TicketChange c;
  c.title = "Другая";
  c.priority = "high";
  c.status = "closed";
  EXPECT_EQ(s->Change(t.id, "", c).error().Message(), "неверный статус");
  c.status.reset();
  c.priority = "urgent";
  EXPECT_EQ(s->Change(t.id, "", c).error().Message(), "неверный приоритет");
  EXPECT_EQ(s->Change("nope", "", {}).error().Message(), "заявка не найдена");
  EXPECT_EQ(s->Get(t.id), t);
  EXPECT_EQ(writes.load(), 0);
}

TEST_F(TicketsTest, CommentsAndTheAssigneesFirstWord) {
  auto s = Open();
  ASSERT_TRUE(s);
  const Ticket t = MustCreate(*s, New("Тема"));
  TicketChange assign;
  assign.assignee = "105";
  ASSERT_TRUE(s->Change(t.id, "", assign));
  // Reset to "new" with the assignee kept: the assignee's own comment takes it to work.
  TicketChange reset;
  reset.status = "new";
  ASSERT_TRUE(s->Change(t.id, "", reset));
  const auto before = *s->Get(t.id);

  EXPECT_EQ(s->Comment(t.id, "105", "  \n ", {}).error().Message(), "пустой комментарий");
  EXPECT_EQ(s->Comment("nope", "105", "текст", {}).error().Message(), "заявка не найдена");

  SetNow(MayAt(10, 14));
  auto other = s->Comment(t.id, "106", " смотрю ", {});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, "new");
  auto own = s->Comment(t.id, "105", "", {"скан.pdf"});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, "work");
  EXPECT_EQ(own->updated, MayAt(10, 14));
  ASSERT_EQ(own->comments.size(), 2u);
  EXPECT_EQ(own->comments[0].text, "смотрю");
  EXPECT_EQ(own->comments[0].by, "106");
  EXPECT_EQ(own->comments[1].files, (base::List<std::string>{"скан.pdf"}));
  EXPECT_NE(own->comments[0].id, own->comments[1].id);
  EXPECT_EQ(own->history, before.history) << "a comment writes no history";
  EXPECT_EQ(OnDisk<Ticket>(path()), base::List<Ticket>{*own});
}

// Tickets written straight into the file, so every field of the order is the test's.
Ticket Stored(std::string id, std::string priority, std::string status, Time created, Time due = {},
              Time resolved = {}) {
  Ticket t;
  t.id = id;
  t.num = std::stoi(id.substr(1));
  t.title = "Заявка " + id;
  t.priority = std::move(priority);
  t.status = std::move(status);
  t.created = created;
  t.due = due;
  t.resolved = resolved;
  return t;
}

TEST_F(TicketsTest, WorkOrder) {
  base::List<Ticket> stored = {
      Stored("t1", "critical", "done", MayAt(1, 9), {}, MayAt(9, 10)),
      Stored("t2", "low", "done", MayAt(1, 8), {}, MayAt(9, 11)),          // resolved later: before t1
      Stored("t3", "low", "work", MayAt(1, 7), MayAt(10, 11)),              // overdue: first of all
      Stored("t4", "critical", "new", MayAt(1, 6), MayAt(12, 9)),           // due before none
      Stored("t5", "critical", "new", MayAt(2, 6)),                      // no due, created later than t11
      Stored("t6", "high", "new", MayAt(3, 9)),
      Stored("t7", "high", "new", MayAt(3, 10)),                         // same (no) due: newer first
      Stored("t8", "medium", "work", MayAt(1, 8), MayAt(11, 10)),
      Stored("t9", "medium", "work", MayAt(1, 11), MayAt(12, 10)),          // later due
      Stored("t10", "medium", "work", MayAt(1, 9), MayAt(11, 10).UTC()),    // same moment as t8, newer
      Stored("t11", "urgent", "new", MayAt(1, 6)),                       // ranks with critical
  };
  auto s = OpenWith(stored);
  ASSERT_TRUE(s);
  EXPECT_EQ(Nums(s->List({})), (std::vector<std::int64_t>{3, 4, 5, 11, 7, 6, 10, 8, 9, 2, 1}));

  // The moment of the call decides what is overdue: a day later t4, t8 and t10 are too.
  SetNow(MayAt(12, 9, 30));
  EXPECT_EQ(Nums(s->List({})), (std::vector<std::int64_t>{4, 10, 8, 3, 5, 11, 7, 6, 9, 2, 1}));
}

TEST_F(TicketsTest, ListFilters) {
  base::List<Ticket> stored = {
      Stored("t1", "low", "new", MayAt(1, 9)), Stored("t2", "low", "work", MayAt(1, 8), MayAt(9, 1)),
      Stored("t3", "low", "done", MayAt(1, 7)), Stored("t4", "low", "work", MayAt(1, 6)),
      Stored("t12", "low", "work", MayAt(1, 5))};
  stored[0].assignee = "105";
  stored[0].contact_id = "c1";
  stored[0].phone = "+374 91 555000";
  stored[1].created_by = "105";
  stored[1].org_id = "o1";
  stored[2].assignee = "105";
  stored[3].title = "Сломался ПРИНТЕР";
  stored[3].text = "в бухгалтерии";
  auto s = OpenWith(stored);
  ASSERT_TRUE(s);
  struct Case {
    TicketFilter f;
    std::vector<std::int64_t> nums;
  };
  auto F = [](auto fill) {
    TicketFilter f;
    fill(f);
    return f;
  };
  const std::vector<Case> cases = {
      {{}, {2, 1, 4, 12, 3}},
      {F([](auto& f) { f.status = "open"; }), {2, 1, 4, 12}},
      {F([](auto& f) { f.status = "done"; }), {3}},
      {F([](auto& f) { f.status = "work"; }), {2, 4, 12}},
      {F([](auto& f) { f.assignee = "105"; }), {1, 3}},
      {F([](auto& f) { f.contact = "c1"; }), {1}},
      {F([](auto& f) { f.org = "o1"; }), {2}},
      {F([](auto& f) { f.overdue = true; }), {2}},
      {F([](auto& f) { f.own = "105"; }), {2, 1, 3}},
      {F([](auto& f) { f.query = "  принтер "; }), {4}},
      {F([](auto& f) { f.query = "бухгалтерии"; }), {4}},
      {F([](auto& f) { f.query = "555"; }), {1}},
      {F([](auto& f) { f.query = "12"; }), {12}},  // by the number
      {F([](auto& f) {
         f.status = "open";
         f.own = "105";
       }),
       {2, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Nums(s->List(c.f)), c.nums) << c.f.query << c.f.status << c.f.own;
  }
}

TEST_F(TicketsTest, CountsOverdueMarksMovesAndUnknownIDs) {
  base::List<Ticket> stored = {Stored("t1", "low", "new", MayAt(1, 9), MayAt(9, 1)), Stored("t2", "low", "work", MayAt(1, 8)),
                               Stored("t3", "low", "done", MayAt(1, 7), MayAt(9, 1)),
                               Stored("t4", "low", "work", MayAt(1, 6), MayAt(11, 1))};
  stored[0].assignee = "105";
  stored[1].assignee = "105";
  stored[2].assignee = "105";
  stored[0].contact_id = "c1";
  stored[2].contact_id = "c2";
  stored[3].contact_id = "c3";
  auto s = OpenWith(stored);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Counts(""), (TicketCounts{3, 1}));
  EXPECT_EQ(s->Counts("105"), (TicketCounts{2, 1}));
  EXPECT_EQ(s->Counts("999"), (TicketCounts{0, 0}));
  EXPECT_TRUE(s->Get("t1")->Overdue(now));
  EXPECT_FALSE(s->Get("t3")->Overdue(now)) << "done is never overdue";
  EXPECT_FALSE(s->Get("t1")->Overdue(MayAt(9, 1))) << "only after the due moment";

  s->MarkWarned({"t1", "nope", "t2"}, MayAt(10, 11));
  EXPECT_EQ(s->Get("t1")->warned, MayAt(10, 11));
  EXPECT_EQ(s->Get("t2")->warned, MayAt(10, 11));
  EXPECT_TRUE(s->Get("t3")->warned.IsZero()) << "only the listed ones";

  s->MoveContact({"c1", "c2"}, "c9");
  TicketFilter moved;
  moved.contact = "c9";
  EXPECT_EQ(s->List(moved).size(), 2u);
  EXPECT_EQ(OnDisk<Ticket>(path())[2].contact_id, "c9");
  // Nothing to move: nothing written.
  std::atomic<int> writes = 0;
  s->setWriterForTesting([&](const fs::path& p, std::string_view text) {
    ++writes;
    return vault::WriteFileAtomic(p, text);
  });
  s->MoveContact({"c7"}, "c9");
  EXPECT_EQ(writes.load(), 0);

  EXPECT_FALSE(s->Get("nope"));
  EXPECT_TRUE(s->Delete("nope"));
  EXPECT_EQ(writes.load(), 1) << "an unknown id still rewrites the file";
  EXPECT_EQ(s->List({}).size(), 4u);
}

TEST_F(TicketsTest, GoldenFile) {
  auto s = Open();
  ASSERT_TRUE(s);
  Ticket t = New("Счёт <не пришёл>", "105", "high");
  t.text = "Клиент ждёт";
  t.phone = "+374 91 000001";
  t.call_id = "";
  t = MustCreate(*s, t, "");
  ASSERT_TRUE(s->Comment(t.id, "105", "Позвонил", {}));
  const std::string id = t.id;
  const auto onDisk = *base::ReadWholeFile(path());
  const std::string cid = s->Get(id)->comments[0].id;
  EXPECT_EQ(onDisk, R"([
 {
  "id": ")" + id + R"(",
  "num": 1,
  "title": "Счёт \u003cне пришёл\u003e",
  "text": "Клиент ждёт",
  "contact_id": "",
  "org_id": "",
  "phone": "+374 91 000001",
  "priority": "high",
  "status": "work",
  "assignee": "105",
  "due": "0001-01-01T00:00:00Z",
  "created": "2026-05-10T12:00:00+04:00",
  "created_by": "",
  "updated": "2026-05-10T12:00:00+04:00",
  "resolved": "0001-01-01T00:00:00Z",
  "comments": [
   {
    "id": ")" + cid + R"(",
    "time": "2026-05-10T12:00:00+04:00",
    "by": "105",
    "text": "Позвонил"
   }
  ],
  "history": [
   {
    "time": "2026-05-10T12:00:00+04:00",
    "by": "",
    "text": "Заявка создана, приоритет: высокий"
   },
   {
    "time": "2026-05-10T12:00:00+04:00",
    "by": "",
    "text": "Ответственный: 105"
   }
  ],
  "warned": "0001-01-01T00:00:00Z"
 }
])");
  // A ticket with its call id and no comments yet.
  Ticket c = New("Из звонка");
  c.call_id = "cdr-7";
  c = MustCreate(*s, c);
  EXPECT_NE(base::ReadWholeFile(path())->find("\"call_id\": \"cdr-7\",\n  \"priority\""), std::string::npos);
  EXPECT_NE(base::ReadWholeFile(path())->find("\"comments\": null"), std::string::npos);
}

TEST_F(TicketsTest, EncryptedWithADataKeyAndReopenedEqual) {
  vault::SetActive(vault::RandomKey());
  auto s = Open();
  ASSERT_TRUE(s);
  Ticket t = New("Тайна", "105");
  t = MustCreate(*s, t);
  ASSERT_TRUE(s->Comment(t.id, "105", "секрет", {"a.pdf"}));
  EXPECT_TRUE(vault::IsEncrypted(path()));
  EXPECT_EQ(base::ReadWholeFile(path())->find("Тайна"), std::string::npos);
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->List({}), s->List({}));
}

TEST_F(TicketsTest, BrokenFileStopsTheOpening) {
  ASSERT_TRUE(vault::WriteFileAtomic(path(), "[{\"num\": \"x\"}]"));
  auto r = OpenTickets(path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(path().string() + ": ")) << r.error().Message();
}

TEST_F(TicketsTest, AFailedWriteKeepsTheChangeForTheNextOne) {
  auto s = Open();
  ASSERT_TRUE(s);
  s->setWriterForTesting([](const fs::path&, std::string_view) { return base::Fail("диск переполнен"); });
  Ticket t = New("Первая");
  EXPECT_EQ(s->Create("", t).error().Message(), "диск переполнен");
  EXPECT_TRUE(s->Get(t.id));
  s->setWriterForTesting([](const fs::path& p, std::string_view text) { return vault::WriteFileAtomic(p, text); });
  MustCreate(*s, New("Вторая"));
  EXPECT_EQ(OnDisk<Ticket>(path()).size(), 2u);
}

}  // namespace
}  // namespace orbalt::store

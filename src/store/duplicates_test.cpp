#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/testutil/temp_dir.h"
#include "store/contacts.h"
#include "store/testing/contacts_test_support.h"

namespace orbalt::store {
namespace {

using base::Time;
using namespace test;

Contact Born(std::string id, std::string name, base::List<std::string> phones, int year) {
  Contact c = Person(std::move(id), std::move(name), std::move(phones));
  c.created = c.updated = Time::Date(year, 1, 1);
  return c;
}

std::vector<std::vector<std::string>> GroupIDs(const std::vector<base::List<Contact>>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) out.push_back(IDs(g));
  return out;
}

TEST(Duplicates, GroupsByCanonicalNumbers) {
  const struct {
    const char* name;
    base::List<Contact> contacts;
    std::vector<std::vector<std::string>> groups;
  } cases[] = {
      {"chain of three",
       {Born("a", "A", {"091 000001"}, 2020), Born("b", "B", {"091000001", "091 000002"}, 2021),
        Born("c", "C", {"+374 91 000002"}, 2019)},
       {{"c", "a", "b"}}},
      {"international and national forms",
       {Born("a", "A", {"+374 91 123456"}, 2020), Born("x", "X", {"055 000000"}, 2020),
        Born("b", "B", {"0 (91) 12-34-56"}, 2021)},
       {{"a", "b"}}},
      {"short numbers",
       {Born("a", "A", {"1234"}, 2020), Born("b", "B", {"12-34"}, 2021)},
       {}},
      {"five digits are enough",
       {Born("a", "A", {"12345"}, 2020), Born("b", "B", {"1-2345"}, 2021)},
       {{"a", "b"}}},
      {"one contact with one number twice",
       {Born("a", "A", {"091 000001", "+37491000001"}, 2020)},
       {}},
      {"groups by the lower-cased name of the oldest",
       {Born("z1", "zed", {"091 000009"}, 2020), Born("z2", "Abc", {"091000009"}, 2021),
        Born("b1", "Boris", {"091 000008"}, 2021), Born("b2", "anna", {"091000008"}, 2022),
        Born("y1", "Юрий", {"091 000007"}, 2010), Born("y2", "AAA", {"091000007"}, 2022)},
       {{"b1", "b2"}, {"z1", "z2"}, {"y1", "y2"}}},
  };
  for (const auto& c : cases) {
    testutil::TempDir tmp;
    auto s = WithLists(tmp, c.contacts, {});
    ASSERT_TRUE(s);
    EXPECT_EQ(GroupIDs(s->Duplicates()), c.groups) << c.name;
  }
}

TEST(Duplicates, FollowsTheCountryCode) {
  testutil::TempDir tmp;
  std::string country = "374";
  auto s = WithLists(tmp, {Born("a", "A", {"+7 912 000 00 01"}, 2020), Born("b", "B", {"0912 0000001"}, 2021)}, {},
                     [&] { return country; });
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Duplicates().empty());
  country = "7";
  EXPECT_EQ(GroupIDs(s->Duplicates()), (std::vector<std::vector<std::string>>{{"a", "b"}}));
}

class MergeTest : public ::testing::Test {
 protected:
  void Open(base::List<Contact> cs) {
    s = WithLists(tmp, cs, {});
    ASSERT_TRUE(s);
  }
  testutil::TempDir tmp;
  std::shared_ptr<Contacts> s;
};

TEST_F(MergeTest, FieldRules) {
  Contact a = Born("a", "", {"091 000001"}, 2021);
  a.salutation = "Анна Петровна";
  a.notes = "постоянный клиент, платит вовремя";
  a.next_note = "без даты";
  a.emails = {"anna@mail.am"};
  a.messengers = {{"telegram", "@Anna", ""}};
  a.note_log = {{.id = "n2", .time = Time::Date(2023, 1, 1), .by = "", .text = "a"}};
  a.orders = {MakeOrder("o1", "1")};
  a.last_greet = "2024";
  Contact b = Born("b", "Анна", {"+374 91 000001", "091 000002"}, 2019);
  b.salutation = "Аня";
  b.notes = "платит вовремя";
  b.emails = {"ANNA@mail.am", "work@mail.am"};
  b.messengers = {{"telegram", "@anna", "x"}, {"whatsapp", "@anna", ""}};
  b.vip = true;
  b.no_greeting = true;
  b.note_log = {{.id = "n1", .time = Time::Date(2022, 1, 1), .by = "", .text = "b"}};
  b.orders = {MakeOrder("o1", "2")};
  b.last_greet = "2023";
  Contact c = Born("c", "Вера", {"055 000003"}, 2022);
  c.notes = "новое";
  Open({Born("first", "Первый", {}, 2000), a, b, c});

  const Time before = Time::Now();
  auto m = s->Merge("a", std::vector<std::string>{"a", "ghost", "b", "b", "c"});
  ASSERT_TRUE(m) << m.error().Message();
  const Contact& got = m->contact;
  EXPECT_EQ(m->removed, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(got.id, "a");
  EXPECT_EQ(got.name, "Анна");
  EXPECT_EQ(got.salutation, "Анна Петровна");
  EXPECT_EQ(got.notes, "постоянный клиент, платит вовремя\nновое") << "B's notes are already inside";
  // A has a note without a date: it takes B's date and note, both empty.
  EXPECT_EQ(got.next_at, "");
  EXPECT_EQ(got.next_note, "");
  EXPECT_EQ(got.phones,
            (base::List<std::string>{"091 000001", "+374 91 000001", "091 000002", "055 000003"}));
  EXPECT_EQ(got.emails, (base::List<std::string>{"anna@mail.am", "work@mail.am"}));
  EXPECT_EQ(got.messengers, (base::List<Messenger>{{"telegram", "@Anna", ""}, {"whatsapp", "@anna", ""}}));
  EXPECT_TRUE(got.vip);
  EXPECT_TRUE(got.no_greeting);
  EXPECT_FALSE(got.black);
  ASSERT_EQ(got.note_log.size(), 2u);
  EXPECT_EQ(got.note_log[0].id, "n1");
  EXPECT_EQ(got.orders.size(), 2u);
  EXPECT_EQ(got.created, Time::Date(2019, 1, 1));
  EXPECT_FALSE(got.updated.Before(before));
  EXPECT_EQ(got.last_greet, "2024");

  // The file lacks the removed contacts, the kept one stays in its place, and the numbers of
  // the removed ones lead to it at once.
  const auto disk = OnDisk<Contact>(s->Path());
  EXPECT_EQ(IDs(disk), (std::vector<std::string>{"first", "a"}));
  EXPECT_EQ(disk[1], got);
  for (const char* n : {"091 000002", "+374 55 000003", "091000001"}) EXPECT_EQ(s->Lookup(n)->id, "a") << n;
  EXPECT_FALSE(s->Get("b"));
  EXPECT_TRUE(s->Duplicates().empty());
}

TEST_F(MergeTest, NotesAndNextContact) {
  Contact a = Born("a", "A", {}, 2020);
  a.notes = "  ";
  Contact b = Born("b", "B", {}, 2020);
  b.notes = " из B ";
  b.next_at = "2025-01-01 10:00";
  b.next_note = "позвонить";
  b.black = true;
  Open({a, b});
  auto m = s->Merge("a", std::vector<std::string>{"b"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->contact.notes, "из B");
  EXPECT_EQ(m->contact.next_at, "2025-01-01 10:00");
  EXPECT_EQ(m->contact.next_note, "позвонить");
  EXPECT_TRUE(m->contact.black);
}

TEST_F(MergeTest, NothingToMergeChangesNothing) {
  Open({Born("a", "A", {"091 000001"}, 2020), Born("b", "B", {"091 000001"}, 2020)});
  const std::string before = base::ReadWholeFile(s->Path()).value();
  EXPECT_EQ(s->Merge("ghost", std::vector<std::string>{"b"}).error().Message(), "клиент не найден");
  EXPECT_EQ(s->Merge("a", std::vector<std::string>{"a", "a"}).error().Message(), "нечего объединять");
  EXPECT_EQ(s->Merge("a", std::vector<std::string>{}).error().Message(), "нечего объединять");
  EXPECT_EQ(s->Merge("a", std::vector<std::string>{"ghost"}).error().Message(), "нечего объединять");
  EXPECT_EQ(base::ReadWholeFile(s->Path()).value(), before);
  EXPECT_EQ(s->All({}).size(), 2u);
}

TEST_F(MergeTest, FailedWriteKeepsTheMergeInMemory) {
  Open({Born("a", "A", {"091 000001"}, 2020), Born("b", "B", {"091 000002"}, 2020)});
  s->setWriterForTesting([](const std::filesystem::path&, std::string_view) -> base::Result<> {
    return base::Fail("диск полон");
  });
  auto m = s->Merge("a", std::vector<std::string>{"b"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "диск полон");
  EXPECT_FALSE(s->Get("b"));
  EXPECT_EQ(s->Lookup("091 000002")->id, "a");
  EXPECT_EQ(OnDisk<Contact>(s->Path()).size(), 2u);
}

}  // namespace
}  // namespace orbalt::store

/*
 * Tests the checks on a client record first as plain functions, then through the store that
 * applies them. The function tests are tables of input and expected text, where a null means
 * refusal. The fixture tests save, update and annotate records in a store kept in a temporary
 * directory, and compare the returned record, the one in memory and the one on disk. A refused
 * change must leave the file as it was. Cases within one fixture test share a store, so earlier
 * saves remain visible to later cases.
 */
#include "store/contact_edits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/testutil/temp_dir.h"
#include "store/testing/contacts_test_support.h"

namespace orbalt::store {
namespace {

namespace fs = std::filesystem;
using base::Time;
using namespace test;

// The third phone differs from the first only in punctuation and stays, because values are
// compared as text. The Cyrillic row shows that case is ignored beyond ASCII.
TEST(CleanList, TrimsDropsEmptiesAndRepeatsIgnoringCase) {
  const struct {
    base::List<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{" 091 000001", "091 000001 ", "091-000001"}, {"091 000001", "091-000001"}},
      {{"Anna@Mail.am", "anna@mail.am", "  ", ""}, {"Anna@Mail.am"}},
      {{"Ёж", "ёж", "ЁЖ"}, {"Ёж"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    const auto got = cleanList(c.in);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.out);
    // Checked for the empty input too: the result must be an empty list, not a null one.
    EXPECT_FALSE(got.IsNull());
  }
}

TEST(CleanMessengers, KeepsEntriesWithTypeAndValue) {
  // The second entry has a type but a blank value, the third a value but no type, and both are
  // dropped. The last repeats the first one's type and value and still stays.
  const base::List<Messenger> in = {{" telegram ", " @anna ", " личный "},
                                    {"whatsapp", "  ", ""},
                                    {"", "091000001", ""},
                                    {"telegram", "@anna", ""}};
  const base::List<Messenger> want = {{"telegram", "@anna", "личный"}, {"telegram", "@anna", ""}};
  EXPECT_EQ(cleanMessengers(in), want);
}

TEST(ValidNext, Table) {
  const struct {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"2025-03-01", "2025-03-01"},
      {" 2025-03-01 18:00 ", "2025-03-01 18:00"},
      {"2025-03-01T18:00", "2025-03-01 18:00"},
      {"2025-03-01 9:05", "2025-03-01 9:05"},  // one-digit hour, as written
      {"2025-03-01 23:59", "2025-03-01 23:59"},
      {"2024-02-29", "2024-02-29"},
      {"2025-03-01TT18:00", nullptr},  // only the first T
      {"2025-02-30", nullptr},
      {"01.03.2025", nullptr},
      {"18:00", nullptr},
      {"2025-03-01 24:00", nullptr},
      {"2025-03-01 18:60", nullptr},
      {"2025-03-01 18:0", nullptr},
      {"2025-3-1", nullptr},
      {"2025-03-01 18:00:00", nullptr},
      {"2025-03-01 18:00x", nullptr},
  };
  for (const auto& c : cases) {
    auto got = validNext(c.in);
    // Refused inputs are compared by the start of the message only, since the rest quotes the
    // input; the check after the loop covers one message in full.
    if (c.out == nullptr) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(got.error().Message().starts_with("неверная дата следующего контакта: ")) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // The T has become a space in the quoted text: the message shows the normalised form, not the
  // input.
  EXPECT_EQ(validNext("2025-02-30T10:00").error().Message(), "неверная дата следующего контакта: 2025-02-30 10:00");
}

TEST(ValidBirthday, Table) {
  // A fixed moment keeps the table independent of the clock. It falls between UTC midnight of 15
  // June and that of 16 June, so the first date passes and the second counts as the future.
  const Time now = Time::Date(2025, 6, 15, 12, 0, 0, 0, 4 * 3600);
  const struct {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"", ""},
      {" 1980-03-15 ", "1980-03-15"},
      {"--02-29", "--02-29"},
      {"--12-31", "--12-31"},
      {"--13-01", nullptr},
      {"--02-30", nullptr},
      {"--2-29", nullptr},
      {"--02-29x", nullptr},
      {"2025-06-15", "2025-06-15"},  // UTC midnight today is before noon
      {"2025-06-16", nullptr},
      {"2999-01-01", nullptr},
      {"1980-02-30", nullptr},
      {"15.03.1980", nullptr},
      {"02-29", nullptr},
  };
  for (const auto& c : cases) {
    auto got = validBirthday(c.in, now);
    if (c.out == nullptr) {
      ASSERT_FALSE(got) << c.in;
      // The message quotes the trimmed text, so the expectation trims the input in the same way.
      EXPECT_EQ(got.error().Message(), "неверная дата рождения: " + std::string(base::TrimSpace(c.in))) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

// Starts with three faults at once and cures them one by one, so each message shows which check
// comes next: next contact, birthday, then name or phone.
TEST(CleanContact, OnlyTheFirstFailureInStepOrder) {
  Contact c;
  c.name = "  ";
  c.phones = {"  "};
  c.next_at = "завтра";
  c.birthday = "вчера";
  EXPECT_EQ(clean(c).error().Message(), "неверная дата следующего контакта: завтра");
  c.next_at = "";
  EXPECT_EQ(clean(c).error().Message(), "неверная дата рождения: вчера");
  c.birthday = "";
  EXPECT_EQ(clean(c).error().Message(), "укажите имя или телефон клиента");
  // A phone alone is enough, as the name is still blank.
  c.phones = {"091 000001"};
  c.orders = {MakeOrder("", "A1"), MakeOrder("keep", "A2")};
  ASSERT_TRUE(clean(c));
  // The order without an id gets one, while the other keeps "keep".
  EXPECT_EQ(c.orders[0].id.size(), 10u);
  EXPECT_EQ(c.orders[1].id, "keep");
}

class ContactEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    // The creation time, note log and last greeting are set to recognisable values, so that a save
    // which lost them would show.
    Contact anna = Person("0000000001", "Анна", {"091 000001"});
    anna.created = Time::Date(2020, 1, 1);
    anna.note_log = {{.id = "n1", .time = Time::Date(2021, 1, 1), .by = "101", .text = "первая"}};
    anna.last_greet = "2024";
    anna.orders = {MakeOrder("o-old", "A1")};
    // The second organisation has no name on purpose: a contact linked to it must be refused.
    s = WithLists(tmp, {anna}, {Company("00000000aa", "Alfa"), Company("00000000bb", "")});
    ASSERT_TRUE(s);
  }
  // The whole text is compared before and after a refused call, so any change to the stored
  // contacts shows.
  std::string File() { return base::ReadWholeFile(tmp / "contacts.json").value(); }

  // Declared before the store, so it is destroyed after it and the directory outlives the store
  // that writes there.
  testutil::TempDir tmp;
  std::shared_ptr<Contacts> s;
};

TEST_F(ContactEdits, SaveTable) {
  // Ids another store (tickets) or an owner folder under "files" holds.
  const auto taken = [](std::string_view id) { return id == "00000000cc" || id == "00000000dd"; };
  const struct {
    const char* name;
    Contact in;
    const char* error;
    // Null where the save is refused.
    const char* id;  // "new": a fresh NewID
  } cases[] = {
      {"phone without a name", Person("", "", {"091 000002"}), nullptr, "new"},
      {"blank name and blank phones", Person("", "  ", {"  "}), "укажите имя или телефон клиента", nullptr},
      {"unknown organisation", [] { Contact c = Person("", "Борис"); c.org_id = "ghost"; return c; }(),
       "организация не найдена", nullptr},
      {"organisation without a name", [] { Contact c = Person("", "Борис"); c.org_id = "00000000bb"; return c; }(),
       "организация не найдена", nullptr},
      {"unused id of the NewID form", Person("0123456789", "Вера"), nullptr, "0123456789"},
      {"an organisation's id", Person("00000000aa", "Вера"), nullptr, "new"},
      {"a ticket's id", Person("00000000cc", "Вера"), nullptr, "new"},
      {"an owner folder's id", Person("00000000dd", "Вера"), nullptr, "new"},
      {"a path", Person("../x", "Вера"), nullptr, "new"},
      {"eleven characters", Person("0123456789a", "Вера"), nullptr, "new"},
      {"upper-case hexadecimal", Person("012345678A", "Вера"), nullptr, "new"},
  };
  for (const auto& c : cases) {
    const std::string before = File();
    Contact in = c.in;
    // A planted note shows what becomes of a log sent with a new contact: it stays only when the
    // posted id is kept and is dropped when a new id is given.
    in.note_log = {{.id = "x", .time = Time(), .by = "", .text = "подложено"}};
    auto got = s->Save(in, taken);
    if (c.error != nullptr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      EXPECT_EQ(File(), before) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    if (std::string(c.id) == "new") {
      EXPECT_TRUE(recordIDForm(got->id)) << c.name;
      EXPECT_NE(got->id, in.id) << c.name;
      EXPECT_TRUE(got->note_log.empty()) << c.name;
    } else {
      EXPECT_EQ(got->id, c.id) << c.name;
      EXPECT_EQ(got->note_log, in.note_log) << "kept as given: " << c.name;
    }
    EXPECT_EQ(got->created, got->updated) << c.name;
    EXPECT_TRUE(s->Get(got->id) == *got) << c.name;
    // Each accepted case adds a contact at the end, so the last record on disk is the one just
    // saved.
    EXPECT_TRUE(OnDisk<Contact>(s->Path()).back() == *got) << c.name;
  }
}

TEST_F(ContactEdits, SaveOfAnExistingIdKeepsWhatTheStoreOwns) {
  // After trimming, the first two phones are equal and leave one entry; the third is another
  // number and is added.
  Contact in = Person("0000000001", " Анна Петровна ", {" 091 000001", "091 000001", "+374 91 000009"});
  // The request carries its own creation time, an empty log and another last greeting; none of
  // them may replace the stored values.
  in.created = Time::Date(2024, 5, 5);
  in.note_log = {};
  in.last_greet = "1999";
  in.orders = {MakeOrder("", "B2")};
  in.emails = {"A@mail.am", "a@MAIL.am"};
  in.messengers = {{"telegram", "", ""}};
  in.next_at = "2025-03-01T18:00";
  const Time before = Time::Now();
  auto got = s->Save(in);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->name, "Анна Петровна");
  EXPECT_EQ(got->created, Time::Date(2020, 1, 1));
  ASSERT_EQ(got->note_log.size(), 1u);
  EXPECT_EQ(got->last_greet, "2024");
  ASSERT_EQ(got->orders.size(), 1u) << "orders come from the request";
  // The old order A1 is gone, as a save replaces the list of orders instead of merging it.
  EXPECT_EQ(got->orders[0].number, "B2");
  EXPECT_EQ(got->orders[0].id.size(), 10u);
  EXPECT_EQ(got->phones, (base::List<std::string>{"091 000001", "+374 91 000009"}));
  EXPECT_EQ(got->emails, (base::List<std::string>{"A@mail.am"}));
  EXPECT_TRUE(got->messengers.empty());
  EXPECT_EQ(got->next_at, "2025-03-01 18:00");
  EXPECT_FALSE(got->updated.Before(before));
  EXPECT_EQ(s->All({}).size(), 1u) << "replaced in place";
  // The new number is found at once, by every form.
  EXPECT_EQ(s->Lookup("091000009")->id, "0000000001");
  // Searching for a word that only the new name has shows that the text index follows the save,
  // not just the record.
  Filter f;
  f.query = "петровна";
  EXPECT_EQ(s->All(f).size(), 1u);
  EXPECT_EQ(OnDisk<Contact>(s->Path())[0], *got);
}

TEST_F(ContactEdits, UpdateAndNotes) {
  const std::string before = File();
  // A failing change that appended to the copy's lists stores nothing.
  auto failed = s->Update("0000000001", [](Contact& c) -> base::Result<> {
    c.note_log.push_back({.id = "", .time = Time(), .by = "", .text = "x"});
    c.orders.clear();
    c.name = "другое";
    return base::Fail("нельзя");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "нельзя");
  EXPECT_EQ(File(), before);
  EXPECT_EQ(s->Get("0000000001")->note_log.size(), 1u);
  EXPECT_EQ(s->Get("0000000001")->orders.size(), 1u);
  EXPECT_EQ(s->Get("0000000001")->name, "Анна");

  EXPECT_EQ(s->Update("ghost", [](Contact&) { return base::Result<>{}; }).error().Message(), "клиент не найден");
  EXPECT_EQ(s->AddNote("0000000001", "101", " \n\t ").error().Message(), "пустая заметка");
  EXPECT_EQ(s->AddNote("ghost", "101", "текст").error().Message(), "клиент не найден");
  EXPECT_EQ(s->AddOrgNote("00000000aa", "", "  ").error().Message(), "пустая заметка");
  // Text is given here so that the blank check passes and the lookup is what fails.
  EXPECT_EQ(s->AddOrgNote("ghost", "", "текст").error().Message(), "организация не найдена");
  EXPECT_EQ(File(), before);

  auto noted = s->AddNote("0000000001", "102", "  перезвонить  ");
  ASSERT_TRUE(noted) << noted.error().Message();
  ASSERT_EQ(noted->note_log.size(), 2u);
  // Trimmed by AddNote before it is stored, and placed after the note the contact already had.
  EXPECT_EQ(noted->note_log[1].text, "перезвонить");
  EXPECT_EQ(noted->note_log[1].by, "102");
  EXPECT_EQ(noted->note_log[1].id.size(), 10u);
  EXPECT_EQ(OnDisk<Contact>(s->Path())[0], *noted);

  auto orgNote = s->AddOrgNote("00000000aa", "", "договор");
  ASSERT_TRUE(orgNote) << orgNote.error().Message();
  ASSERT_EQ(orgNote->note_log.size(), 1u);
  // A note without an author is accepted and stored with an empty one.
  EXPECT_EQ(orgNote->note_log[0].by, "");
  EXPECT_EQ(OnDisk<Org>(s->OrgsPath())[0], *orgNote);
}

// The order of the cases matters: "гАММА" is refused only because the case before it stored
// "Гамма".
TEST_F(ContactEdits, SaveOrgTable) {
  const struct {
    const char* name;
    Org in;
    const char* error;
    // True when the saved organisation must keep the id it was sent with, which holds only for one
    // already stored.
    bool sameID;
  } cases[] = {
      {"blank name", Company("", "  "), "укажите название организации", false},
      {"bad next date", [] { Org o = Company("", "Beta"); o.next_at = "2025-02-30"; return o; }(),
       "неверная дата следующего контакта: 2025-02-30", false},
      {"another's name in other case", Company("", "ALFA"), "организация «ALFA» уже есть", false},
      {"Cyrillic case", Company("", "Гамма"), nullptr, false},
      {"Cyrillic repeat", Company("", "гАММА"), "организация «гАММА» уже есть", false},
      {"own name in other case", Company("00000000aa", " ALFA "), nullptr, true},
      {"unknown id is discarded", Company("0123456789", "Delta"), nullptr, false},
  };
  for (const auto& c : cases) {
    const std::string before = base::ReadWholeFile(s->OrgsPath()).value();
    auto got = s->SaveOrg(c.in);
    if (c.error != nullptr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      // Orgs.json must not change when a save is refused, whether by a field check or by a
      // namesake.
      EXPECT_EQ(base::ReadWholeFile(s->OrgsPath()).value(), before) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->id == c.in.id, c.sameID) << c.name;
    EXPECT_TRUE(s->GetOrg(got->id) == *got) << c.name;
  }
  EXPECT_EQ(s->GetOrg("00000000aa")->name, "ALFA");
  // The fixture's two, "Гамма" and "Delta"; the renamed "ALFA" replaced its old record.
  EXPECT_EQ(s->Orgs({}).size(), 4u);
  // "Delta" was stored under a new id, so the posted one finds nothing.
  EXPECT_FALSE(s->GetOrg("0123456789"));
}

}  // namespace
}  // namespace orbalt::store

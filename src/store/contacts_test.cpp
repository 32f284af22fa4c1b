#include "store/contacts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/testutil/temp_dir.h"
#include "base/utf8.h"
#include "store/phone.h"
#include "store/store.h"
#include "store/testing/contacts_test_support.h"
#include "vault/file.h"
#include "vault/testing/test_support.h"

namespace orbalt::store {
namespace {

namespace fs = std::filesystem;
using test::OnDisk;
using namespace test;
using base::Time;

// Opening ---------------------------------------------------------------------------------

TEST(OpenContacts, OrgsFileSitsBesideTheContacts) {
  const struct {
    const char* given;
    const char* orgs;
  } cases[] = {
      {"contacts.json", "orgs.json"},
      {"old-contacts.json", "old-orgs.json"},
      {"sub/contacts.json", "sub/orgs.json"},
      {"clients", "clientsorgs.json"},
  };
  testutil::TempDir tmp;
  fs::create_directory(tmp / "sub");
  for (const auto& c : cases) {
    auto s = MustOpen(tmp / c.given);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->OrgsPath(), tmp / c.orgs) << c.given;
    EXPECT_TRUE(fs::exists(tmp / c.orgs)) << c.given;
  }
}

TEST(OpenContacts, EmptyFolderGivesAnEmptyStoreAndWritesBothFiles) {
  testutil::TempDir tmp;
  auto s = MustOpen(tmp / "contacts.json");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->All({}).empty());
  EXPECT_TRUE(s->Orgs({}).empty());
  EXPECT_EQ(base::ReadWholeFile(tmp / "contacts.json").value(), "[]");
  EXPECT_EQ(base::ReadWholeFile(tmp / "orgs.json").value(), "[]");
  auto again = MustOpen(tmp / "contacts.json");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->All({}).empty());
}

TEST(OpenContacts, CompaniesBecomeOrganisationsWhenThereIsNoOrgsFile) {
  testutil::TempDir tmp;
  Contact linked = Person("c4", "Дана");
  linked.company = "Gamma";
  linked.org_id = "elsewhere";
  base::List<Contact> cs = {Person("c1", "Анна"), Person("c2", "Борис"), Person("c3", "Вера"),
                            linked, Person("c5", "Гоар")};
  cs[0].company = "Alfa";
  cs[1].company = "alfa ";
  cs[2].company = "Beta";
  cs[4].company = "  ";
  tmp.Write("contacts.json", base::json::Encode(cs));
  const Time before = Time::Now();
  auto s = MustOpen(tmp / "contacts.json");
  ASSERT_TRUE(s);

  auto orgs = s->Orgs({});
  ASSERT_EQ(orgs.size(), 2u);
  EXPECT_EQ(orgs[0].name, "Alfa");
  EXPECT_EQ(orgs[1].name, "Beta");
  EXPECT_EQ(orgs[0].id.size(), 10u);
  EXPECT_FALSE(orgs[0].created.Before(before));
  EXPECT_EQ(orgs[0].created, orgs[0].updated);
  EXPECT_EQ(s->Get("c1")->org_id, orgs[0].id);
  EXPECT_EQ(s->Get("c2")->org_id, orgs[0].id);
  EXPECT_EQ(s->Get("c3")->org_id, orgs[1].id);
  EXPECT_EQ(s->Get("c2")->company, "alfa ") << "the company text stays";
  EXPECT_EQ(s->Get("c4")->org_id, "elsewhere") << "a linked contact is left alone";
  EXPECT_EQ(s->Get("c5")->org_id, "");

  // Both files hold the result, and a second opening rebuilds nothing.
  EXPECT_EQ(OnDisk<Org>(tmp / "orgs.json"), orgs);
  EXPECT_EQ(OnDisk<Contact>(tmp / "contacts.json")[1].org_id, orgs[0].id);
  auto again = MustOpen(tmp / "contacts.json");
  EXPECT_EQ(again->Orgs({}), orgs);
}

TEST(OpenContacts, EmptyOrgsFileIsNoRebuild) {
  for (const char* content : {"", " \n", "null", "[]"}) {
    testutil::TempDir tmp;
    base::List<Contact> cs = {Person("c1", "Анна")};
    cs[0].company = "Alfa";
    const auto text = tmp.Write("contacts.json", base::json::Encode(cs));
    tmp.Write("orgs.json", content);
    auto s = MustOpen(tmp / "contacts.json");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Orgs({}).empty()) << content;
    EXPECT_EQ(s->Get("c1")->org_id, "");
    EXPECT_EQ(base::ReadWholeFile(tmp / "orgs.json").value(), content) << "nothing written";
  }
}

TEST(OpenContacts, FilesWithoutRecordsAndNullLists) {
  testutil::TempDir tmp;
  tmp.Write("contacts.json", "null");
  tmp.Write("orgs.json",
            R"([{"id":"o1","name":"Alfa","phones":null,"tags":[]},{"id":"o2","name":"Beta"}])");
  auto s = MustOpen(tmp / "contacts.json");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->All({}).empty());
  auto o = s->GetOrg("o1");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->phones.empty());
  EXPECT_TRUE(o->tags.empty());
  EXPECT_TRUE(s->GetOrg("o2")->emails.empty());
  EXPECT_FALSE(s->LookupOrg("123"));
}

TEST(OpenContacts, ReadErrorsStopTheOpening) {
  testutil::TempDir tmp;
  auto bad = tmp.Write("contacts.json", R"([{"id": "c1", "name": )");
  auto r = OpenContacts(bad, Fixed("374"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(bad.string() + ": ")) << r.error().Message();

  tmp.Write("contacts.json", "[]");
  auto badOrgs = tmp.Write("orgs.json", R"({"id": "o1"})");
  r = OpenContacts(tmp / "contacts.json", Fixed("374"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(badOrgs.string() + ": ")) << r.error().Message();

  fs::remove(badOrgs);
  fs::create_directory(badOrgs);  // cannot be read
  EXPECT_FALSE(OpenContacts(tmp / "contacts.json", Fixed("374")));
}

TEST(OpenContacts, FailedWriteOfTheRebuildStopsTheOpening) {
  testutil::TempDir tmp;
  // Nothing to read below a missing folder, but the rebuilt files cannot be written there.
  EXPECT_FALSE(OpenContacts(tmp / "missing/contacts.json", Fixed("374")));
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

// The one-space layout and the key order, from a document with keys in other cases and order.
TEST(OpenContacts, WritesTheGoldenLayout) {
  testutil::TempDir tmp;
  const auto fixture = testutil::SourceDir() / "src/store/testdata";
  tmp.Write("contacts.json", base::ReadWholeFile(fixture / "contacts_in.json").value());
  tmp.Write("orgs.json", base::ReadWholeFile(fixture / "orgs_in.json").value());
  auto s = MustOpen(tmp / "contacts.json");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Delete("unknown"));
  ASSERT_TRUE(s->DeleteOrg("unknown"));
  EXPECT_EQ(base::ReadWholeFile(tmp / "contacts.json").value(),
            base::ReadWholeFile(fixture / "contacts_golden.json").value());
  EXPECT_EQ(base::ReadWholeFile(tmp / "orgs.json").value(),
            base::ReadWholeFile(fixture / "orgs_golden.json").value());
}

using ContactsWithKey = vault::test::WithActiveKey;

TEST_F(ContactsWithKey, BothFilesAreEncryptedAndReopenEqual) {
  testutil::TempDir tmp;
  base::List<Contact> cs = {Person("c1", "Анна", {"+374 91 000001"}), Person("c2", "Борис")};
  cs[0].company = "Alfa";
  tmp.Write("contacts.json", base::json::Encode(cs));  // plain, as before the key existed
  auto s = MustOpen(tmp / "contacts.json");
  ASSERT_TRUE(s);
  EXPECT_TRUE(vault::IsEncrypted(tmp / "contacts.json"));
  EXPECT_TRUE(vault::IsEncrypted(tmp / "orgs.json"));
  auto again = MustOpen(tmp / "contacts.json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->All({}), s->All({}));
  EXPECT_EQ(again->Orgs({}), s->Orgs({}));
  EXPECT_EQ(again->Lookup("091000001")->id, "c1");
}

// Lookups ---------------------------------------------------------------------------------

TEST(ContactsLookup, CanonicalFormsWithCountry374) {
  testutil::TempDir tmp;
  auto s = WithLists(tmp,
                     {Person("c1", "Анна", {"", "10 000000", "091 234567"}),
                      Person("c2", "Двойник", {"+37491234567"}), Person("c3", "Инна", {"99"})},
                     {Company("o1", "Alfa", {"010 555555"})});
  ASSERT_TRUE(s);
  const struct {
    const char* number;
    const char* want;  // "" for none
  } cases[] = {
      {"091 234567", "c1"},
      {"+374 91 234567", "c1"},
      {"00374 91 234567", "c1"},
      {"374 91234567", "c1"},
      {"091-23-45-67", "c1"},
      {"91234567", ""},  // eight national digits alone
      {"", ""},
      {"абв", ""},
      {"99", "c3"},  // one digit or more, but equal
      {"9", ""},
      {"0912345678", ""},
      {"010 555555", ""},  // an organisation's, not a contact's
  };
  for (const auto& c : cases) {
    auto got = s->Lookup(c.number);
    EXPECT_EQ(got ? got->id : "", c.want) << c.number;
  }
  auto org = s->LookupOrg("+374 10 555555");
  ASSERT_TRUE(org);
  EXPECT_EQ(org->id, "o1");
  EXPECT_FALSE(s->LookupOrg("091234567"));
  EXPECT_FALSE(s->LookupOrg(""));
}

TEST(ContactsLookup, CallerMergesTheContactsOwnOrganisation) {
  testutil::TempDir tmp;
  Org managed = Company("o1", "Alfa", {"010 111111"});
  managed.manager = "105";
  Org flagged = Company("o2", "Beta", {"010 222222", "091 000004"});
  flagged.vip = true;
  flagged.black = true;
  flagged.manager = "107";
  Contact inherits = Person("c1", "Анна", {"091 000001"});
  inherits.org_id = "o1";
  Contact own = Person("c2", "Борис", {"091 000002"});
  own.org_id = "o1";
  own.manager = "102";
  Contact plain = Person("c3", "Вера", {"091 000003"});
  plain.org_id = "o2";
  Contact ghost = Person("c4", "Гоар", {"091 000004"});
  ghost.org_id = "gone";
  ghost.vip = true;
  ghost.manager = "103";
  auto s = WithLists(tmp, {inherits, own, plain, ghost}, {managed, flagged});
  ASSERT_TRUE(s);
  const struct {
    const char* number;
    CallerMatch want;
  } cases[] = {
      {"091000001", {"c1", "o1", "Анна", false, false, "105"}},
      {"091000002", {"c2", "o1", "Борис", false, false, "102"}},
      {"091000003", {"c3", "o2", "Вера", true, true, "107"}},
      // Shared with Beta, but the contact wins and its own (missing) organisation counts.
      {"091000004", {"c4", "gone", "Гоар", true, false, "103"}},
      {"+374 10 222222", {"", "o2", "Beta", true, true, "107"}},
      {"010111111", {"", "o1", "Alfa", false, false, "105"}},
      {"010333333", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(s->Caller(c.number), c.want) << c.number;
}

TEST(ContactsLookup, CompanyOfFollowsTheOrganisation) {
  testutil::TempDir tmp;
  Contact c = Person("c1", "Анна");
  c.company = "Alfa";
  c.org_id = "o1";
  Contact unnamed = Person("c2", "Борис");
  unnamed.company = "Own";
  unnamed.org_id = "o2";
  auto s = WithLists(tmp, {c, unnamed}, {Company("o1", "Alfa Group"), Company("o2", "")});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->CompanyOf(*s->Get("c1")), "Alfa Group");
  EXPECT_EQ(s->CompanyOf(*s->Get("c2")), "Own") << "an organisation without a name";
  ASSERT_TRUE(s->DeleteOrg("o1"));
  EXPECT_EQ(s->Get("c1")->org_id, "");
  EXPECT_EQ(s->CompanyOf(*s->Get("c1")), "Alfa");
  EXPECT_EQ(s->All({.query = "group"}).size(), 0u) << "the search text follows too";
}

TEST(SalutationOf, FallsBackToTheName) {
  Contact c = Person("c1", "Анна Петровна");
  EXPECT_EQ(SalutationOf(c), "Анна Петровна");
  c.salutation = " \t";
  EXPECT_EQ(SalutationOf(c), "Анна Петровна");
  c.salutation = "Аннушка";
  EXPECT_EQ(SalutationOf(c), "Аннушка");
}

// Reads -----------------------------------------------------------------------------------

TEST(ContactsSearch, Table) {
  testutil::TempDir tmp;
  Contact a = Person("c1", "Zara Белая", {"+374 91 123456"});
  a.salutation = "Госпожа";
  a.tags = {"vip"};
  a.manager = "101";
  a.org_id = "o1";
  a.next_at = "2000-01-01 18:00";
  Contact b = Person("c2", "анна", {"010 999912"});
  b.emails = {"anna@example.com"};
  b.messengers = {{.type = "telegram", .value = "@annushka", .label = ""}};
  b.black = true;
  b.next_at = "2999-01-01";
  Contact c = Person("c3", "Борис");
  c.addresses = {"ул. Абовяна 12"};
  c.notes = "звонить утром";
  c.vip = true;
  c.next_at = "2000-1-1";
  Contact d = Person("c4", "Анна");
  d.position = "Бухгалтер";
  d.org_id = "O1";
  d.manager = "1010";
  auto s = WithLists(tmp, {a, b, c, d}, {Company("o1", "Ромашка")});
  ASSERT_TRUE(s);
  const struct {
    Filter f;
    std::vector<std::string> want;  // name order
  } cases[] = {
      {{}, {"c1", "c2", "c4", "c3"}},  // Latin first; equal names in list order
      {{.query = "  ЗАРА "}, {}},
      {{.query = "zara"}, {"c1"}},
      {{.query = "белая госпожа"}, {"c1"}},  // across the name and the salutation
      {{.query = "ромашка"}, {"c1"}},        // the organisation's name
      {{.query = "12"}, {"c3"}},             // two digits: text only
      {{.query = "123"}, {"c1"}},            // three: phones too
      {{.query = "9999"}, {"c2"}},
      {{.query = "+374 91"}, {"c1"}},        // canonical "091"
      {{.query = "@annushka"}, {"c2"}},
      {{.query = "example.com"}, {"c2"}},
      {{.query = "абовяна"}, {"c3"}},
      {{.query = "бухгалтер"}, {"c4"}},
      {{.query = "vip"}, {"c1"}},  // tags are text too
      {{.tag = "VIP"}, {"c1"}},
      {{.tag = "vi"}, {}},
      {{.org = "o1"}, {"c1"}},
      {{.manager = "101"}, {"c1"}},
      {{.vip = true}, {"c3"}},
      {{.black = true}, {"c2"}},
      {{.due = true}, {"c1"}},
      {{.query = "анна", .black = true}, {"c2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IDs(s->All(c.f)), c.want) << "query " << c.f.query << " tag " << c.f.tag;
  }
  EXPECT_EQ(IDs(s->All({}, 2)), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(IDs(s->All({}, 4)), IDs(s->All({})));
}

TEST(ContactsSearch, OrganisationsIgnoreTheOrganisationFilter) {
  testutil::TempDir tmp;
  Org a = Company("o1", "beta", {"010 123456"});
  a.tax_id = "0042";
  a.website = "beta.am";
  a.tags = {"Опт"};
  Org b = Company("o2", "Alfa");
  b.vip = true;
  b.manager = "101";
  Org c = Company("o3", "Гамма");
  c.black = true;
  c.next_at = "2000-01-01";
  auto s = WithLists(tmp, {Person("c1", "x", {}), Person("c2", "y", {})}, {a, b, c});
  ASSERT_TRUE(s);
  const struct {
    Filter f;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"o2", "o1", "o3"}},
      {{.org = "o3"}, {"o2", "o1", "o3"}},
      {{.query = "0042"}, {"o1"}},
      {{.query = "beta.am"}, {"o1"}},
      {{.query = "123"}, {"o1"}},
      {{.tag = "опт"}, {"o1"}},
      {{.manager = "101"}, {"o2"}},
      {{.vip = true}, {"o2"}},
      {{.black = true}, {"o3"}},
      {{.due = true}, {"o3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(IDs(s->Orgs(c.f)), c.want) << c.f.query;
  EXPECT_EQ(IDs(s->Orgs({}, 1)), (std::vector<std::string>{"o2"}));
}

TEST(DueNow, Table) {
  const Time now = Time::Date(2025, 3, 1, 0, 0, 0, 0, 4 * 3600);
  const struct {
    const char* next;
    bool due;
  } cases[] = {
      {"2025-03-01 18:00", true}, {"2025-03-01", true},   {" 2025-02-28 ", true},
      {"2024-12-31", true},       {"2025-03-02", false},  {"2025-3-1", false},
      {"", false},                {"2025-03-0", false},   {"2026-01-01 00:00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DueNow(c.next, now), c.due) << c.next;
  // The day is now's own, at its offset.
  EXPECT_TRUE(DueNow("2025-03-01", Time::Date(2025, 2, 28, 22, 0, 0, 0, 0).In(4 * 3600)));
}

TEST(ContactsBirthdays, Table) {
  testutil::TempDir tmp;
  const auto person = [](std::string id, std::string birthday, auto change) {
    Contact c = Person(std::move(id), "x", {"091 000000"});
    c.birthday = std::move(birthday);
    change(c);
    return c;
  };
  const auto same = [](Contact&) {};
  auto s = WithLists(
      tmp,
      {person("noyear", "--03-15", same), person("dated", "1990-03-15", same),
       person("leap", "2000-02-29", same),
       person("nophone", "--03-15", [](Contact& c) { c.phones.clear(); }),
       person("black", "--03-15", [](Contact& c) { c.black = true; }),
       person("nogreet", "--03-15", [](Contact& c) { c.no_greeting = true; }),
       person("greeted", "--03-15", [](Contact& c) { c.last_greet = "2025"; }),
       person("lastyear", "--03-15", [](Contact& c) { c.last_greet = "2024"; }),
       person("short", "3-15", same), person("none", "", same)},
      {});
  ASSERT_TRUE(s);
  const struct {
    Time now;
    std::vector<std::string> want;
  } cases[] = {
      {Time::Date(2025, 3, 15, 9), {"noyear", "dated", "lastyear"}},
      {Time::Date(2026, 3, 15, 23, 59), {"noyear", "dated", "greeted", "lastyear"}},
      {Time::Date(2024, 2, 29), {"leap"}},
      {Time::Date(2025, 3, 1), {}},
      {Time::Date(2025, 3, 16), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(IDs(s->Birthdays(c.now)), c.want) << c.now.RFC3339();
}

TEST(ContactsTags, Table) {
  testutil::TempDir tmp;
  Contact a = Person("c1", "a");
  a.tags = {"VIP", "", "  "};
  Contact b = Person("c2", "b");
  b.tags = {" vip", "Zeta", "alpha"};
  Org o = Company("o1", "o");
  o.tags = {"оптовик", "ALPHA", "Оптовик "};
  auto s = WithLists(tmp, {a, b}, {o});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Tags(), (base::List<std::string>{"alpha", "VIP", "Zeta", "оптовик"}));

  testutil::TempDir empty;
  auto none = MustOpen(empty / "contacts.json");
  EXPECT_EQ(base::json::Encode(none->Tags()), "[]");
}

TEST(ContactsRead, GetMemberCountsAndCopies) {
  testutil::TempDir tmp;
  Contact a = Person("c1", "Анна");
  a.org_id = "o1";
  Contact b = Person("c2", "Борис");
  b.org_id = "o1";
  Contact c = Person("c3", "Вера");
  c.org_id = "gone";
  auto s = WithLists(tmp, {a, b, c, Person("c1", "Дубль")}, {Company("o1", "Alfa")});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get("c1")->name, "Анна") << "the first of a repeated id";
  EXPECT_FALSE(s->Get("C1"));
  EXPECT_FALSE(s->Get(""));
  EXPECT_EQ(s->GetOrg("o1")->name, "Alfa");
  EXPECT_FALSE(s->GetOrg(""));
  EXPECT_FALSE(s->GetOrg("gone"));
  EXPECT_EQ(s->MemberCounts(),
            (std::map<std::string, std::size_t, std::less<>>{{"gone", 1}, {"o1", 2}}));

  auto copy = s->Get("c1");
  copy->name = "чужое";
  copy->phones.push_back("091 000000");
  EXPECT_EQ(s->Get("c1")->name, "Анна");
  EXPECT_FALSE(s->Lookup("091 000000"));
}

// Changes ---------------------------------------------------------------------------------

TEST(ContactsChange, GreetedMarksTheYear) {
  testutil::TempDir tmp;
  auto s = WithLists(tmp, {Person("c1", "Анна", {"091 000001"}), Person("c2", "Борис")}, {});
  ASSERT_TRUE(s);
  const auto disk = base::ReadWholeFile(tmp / "contacts.json").value();
  auto r = s->Greeted("nobody", Time::Date(2025, 3, 15));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "клиент не найден");
  EXPECT_EQ(base::ReadWholeFile(tmp / "contacts.json").value(), disk);

  const Time before = Time::Now();
  ASSERT_TRUE(s->Greeted("c1", Time::Date(987, 3, 15)));
  ASSERT_TRUE(s->Greeted("c2", Time::Date(2025, 3, 15)));
  EXPECT_EQ(s->Get("c1")->last_greet, "0987");
  EXPECT_FALSE(s->Get("c2")->updated.Before(before));
  EXPECT_EQ(OnDisk<Contact>(tmp / "contacts.json"), s->All({}));
}

TEST(ContactsChange, DeleteWritesEvenForAnUnknownId) {
  testutil::TempDir tmp;
  auto s = WithLists(tmp, {Person("c1", "Анна", {"091 000001"}), Person("c2", "Борис")}, {});
  ASSERT_TRUE(s);
  tmp.Write("contacts.json", "[]");  // the file no longer mirrors the store
  ASSERT_TRUE(s->Delete("unknown"));
  EXPECT_EQ(IDs(OnDisk<Contact>(tmp / "contacts.json")), (std::vector<std::string>{"c1", "c2"}));
  ASSERT_TRUE(s->Delete("c1"));
  EXPECT_FALSE(s->Get("c1"));
  EXPECT_FALSE(s->Lookup("091000001"));
  EXPECT_EQ(IDs(OnDisk<Contact>(tmp / "contacts.json")), (std::vector<std::string>{"c2"}));
}

TEST(ContactsChange, DeleteOrgUnlinksItsMembers) {
  testutil::TempDir tmp;
  Contact a = Person("c1", "Анна");
  a.org_id = "o1";
  a.company = "Alfa";
  Contact b = Person("c2", "Борис");
  b.org_id = "o2";
  auto s = WithLists(tmp, {a, b}, {Company("o1", "Alfa Group", {"010 111111"}), Company("o2", "B")});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->DeleteOrg("o1"));
  EXPECT_FALSE(s->GetOrg("o1"));
  EXPECT_FALSE(s->LookupOrg("010111111"));
  EXPECT_EQ(s->Get("c1")->org_id, "");
  EXPECT_EQ(s->Get("c1")->company, "Alfa");
  EXPECT_EQ(s->Get("c2")->org_id, "o2");
  EXPECT_EQ(s->MemberCounts().count("o1"), 0u);
  EXPECT_EQ(IDs(OnDisk<Org>(tmp / "orgs.json")), (std::vector<std::string>{"o2"}));
  EXPECT_EQ(OnDisk<Contact>(tmp / "contacts.json")[0].org_id, "");
}

TEST(ContactsChange, FailedWriteKeepsTheChangeForTheNextWrite) {
  testutil::TempDir tmp;
  auto s = WithLists(tmp, {Person("c1", "Анна", {"091 000001"}), Person("c2", "Борис")},
                     {Company("o1", "Alfa")});
  ASSERT_TRUE(s);
  fs::remove(tmp / "contacts.json");
  fs::create_directory(tmp / "contacts.json");
  EXPECT_FALSE(s->Delete("c1"));
  EXPECT_FALSE(s->Get("c1")) << "readers see the change";
  EXPECT_FALSE(s->Lookup("091000001"));
  EXPECT_FALSE(s->DeleteOrg("o1")) << "the organisations were written, the contacts not";
  EXPECT_TRUE(OnDisk<Org>(tmp / "orgs.json").empty());

  fs::remove(tmp / "contacts.json");
  ASSERT_TRUE(s->Greeted("c2", Time::Date(2025, 1, 1)));
  auto disk = OnDisk<Contact>(tmp / "contacts.json");
  ASSERT_EQ(IDs(disk), (std::vector<std::string>{"c2"}));
  EXPECT_EQ(disk[0].last_greet, "2025");
}

TEST(ContactsChange, FailedOrganisationsWriteStopsBeforeTheContacts) {
  testutil::TempDir tmp;
  Contact a = Person("c1", "Анна");
  a.org_id = "o1";
  auto s = WithLists(tmp, {a}, {Company("o1", "Alfa")});
  ASSERT_TRUE(s);
  const auto contacts = base::ReadWholeFile(tmp / "contacts.json").value();
  fs::remove(tmp / "orgs.json");
  fs::create_directory(tmp / "orgs.json");
  EXPECT_FALSE(s->DeleteOrg("o1"));
  EXPECT_EQ(base::ReadWholeFile(tmp / "contacts.json").value(), contacts);
  EXPECT_EQ(s->Get("c1")->org_id, "");
}

// A writer that holds its first write until released.
struct HeldWriter {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  std::vector<std::string> written;  // what reached the file, in order

  Contacts::WriteFunc Func() {
    return [this](const fs::path& p, std::string_view text) {
      {
        std::unique_lock lock(mu);
        if (!entered) {
          entered = true;
          cv.notify_all();
          cv.wait(lock, [&] { return released; });
        }
      }
      auto r = vault::WriteFileAtomic(p, text);
      std::lock_guard lock(mu);
      if (p.filename() == "contacts.json") written.emplace_back(text);
      return r;
    };
  }
  void WaitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(ContactsWrite, ReadersDoNotWaitForTheDisk) {
  testutil::TempDir tmp;
  auto s = WithLists(tmp, {Person("c1", "Анна", {"091 000001"}), Person("c2", "Борис")}, {});
  ASSERT_TRUE(s);
  HeldWriter w;
  s->setWriterForTesting(w.Func());
  std::thread writer([&] { EXPECT_TRUE(s->Delete("c2")); });
  w.WaitEntered();

  auto lookup = std::async(std::launch::async, [&] { return s->Lookup("+374 91 000001"); });
  // Generous: only a store that holds its lock across the write would take this long.
  ASSERT_EQ(lookup.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(lookup.get()->id, "c1");
  EXPECT_FALSE(s->Get("c2")) << "the change is visible before it is on disk";
  EXPECT_EQ(IDs(OnDisk<Contact>(tmp / "contacts.json")), (std::vector<std::string>{"c1", "c2"}));

  w.Release();
  writer.join();
  EXPECT_EQ(IDs(OnDisk<Contact>(tmp / "contacts.json")), (std::vector<std::string>{"c1"}));
}

TEST(ContactsWrite, RacingWritersLeaveTheNewestListOnDisk) {
  testutil::TempDir tmp;
  base::List<Contact> many;
  for (int i = 0; i < 40; ++i) many.push_back(Person("c" + std::to_string(i), "n"));
  auto s = WithLists(tmp, many, {});
  ASSERT_TRUE(s);
  HeldWriter w;
  s->setWriterForTesting(w.Func());
  // The first write is held, so the others queue behind it and may be overtaken.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < 40; i += 4) {
        const std::string id = "c" + std::to_string(i);
        EXPECT_TRUE(i % 2 ? s->Delete(id) : s->Greeted(id, Time::Date(2025, 1, 1)));
      }
    });
  }
  w.WaitEntered();
  w.Release();
  for (auto& t : threads) t.join();
  const auto all = s->All({});
  EXPECT_EQ(all.size(), 20u);
  EXPECT_EQ(OnDisk<Contact>(tmp / "contacts.json"), all);
  // Written lists only grow newer: each has no more contacts than the one before.
  std::size_t last = many.size();
  for (const std::string& text : w.written) {
    base::List<Contact> list;
    ASSERT_TRUE(base::json::Decode(text, list));
    EXPECT_LE(list.size(), last);
    last = list.size();
  }
  EXPECT_LE(w.written.size(), 40u);
}

}  // namespace
}  // namespace orbalt::store

/*
 * Checks the two batch imports of the contact store: rows merged into contacts by phone number,
 * and orders attached to the contacts their numbers find. Both tables take one path: a store is
 * built from ready lists in a temporary directory, one batch goes in, then the returned counts,
 * the contents in memory and the JSON on disk are compared. A new store for each case keeps the
 * cases independent of their order. The tests outside the tables cover generated ids, times and a
 * repeated import.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/testutil/temp_dir.h"
#include "store/contacts.h"
#include "store/testing/contacts_test_support.h"
#include "vault/file.h"

namespace orbalt::store {
namespace {

using base::Time;
using namespace test;

// The id stays empty, since a batch finds its contact by number. The company is plain text here;
// the store turns it into a link to an organisation.
Contact Row(std::string name, base::List<std::string> phones, std::string company = "") {
  Contact c = Person("", std::move(name), std::move(phones));
  c.company = std::move(company);
  return c;
}

// What a case expects of one stored contact, found by a number.
struct Want {
  const char* number;
  const char* name;
  std::string org;  // the name of its organisation, "" for none
  std::vector<std::string> phones;
  // The empty defaults are compared too, so a case whose contact has stored notes or a birthday
  // must repeat them.
  const char* notes = "";
  const char* birthday = "";
};

TEST(SaveMany, Table) {
  // Stored in the international spelling while the rows use national ones, so a match shows that
  // more than the text of a number is compared.
  Contact stored = Person("s1", "Старый", {"+374 91 000001"});
  stored.notes = "старые заметки";
  stored.birthday = "1980-01-01";
  stored.created = Time::Date(2020, 1, 1);
  Contact linked = Person("s2", "Связан", {"091 000002"});
  linked.org_id = "o1";
  linked.company = "Gamma";
  // Two holders of one number: the later one is the batch's match.
  Contact early = Person("s3", "Ранний", {"091 000003"});
  Contact late = Person("s4", "Поздний", {"+37491000003"});
  const base::List<Contact> contacts = {stored, linked, early, late};
  const base::List<Org> orgs = {Company("o1", "Gamma"), Company("o2", "alfa")};

  // Phones are joined by spelling: the rows' "091-000001" and "091000001" both land beside the
  // stored "+374 91 000001", three entries for one number. A row with an empty name leaves the
  // stored name alone, and a birthday that fails its check is dropped without refusing the row.
  const struct {
    const char* name;
    std::vector<Contact> rows;
    // Rows are counted, not contacts: two rows that meet one stored contact give 0 added and 2
    // updated.
    std::int64_t added, updated;
    std::vector<Want> want;
    // The total after the batch, the two stored ones included: "Beta" and "BETA" together raise it
    // from 2 to 3, while " Alfa " and "ALFA" leave it at 2.
    std::size_t orgs;
  } cases[] = {
      {"empty batch", {}, 0, 0, {{"091000001", "Старый", "", {"+374 91 000001"}, "старые заметки", "1980-01-01"}}, 2},
      {"two rows with one new number",
       {Row("Новый", {"091 000009"}), Row("", {"+374 91 000009", "091 000010"})},
       1,
       1,
       {{"091000009", "Новый", "", {"091 000009", "+374 91 000009", "091 000010"}}},
       2},
      {"national row finds the international number; notes replace, empty ones do not",
       {[] { Contact c = Row("", {"091-000001"}); c.notes = ""; c.birthday = "31.12.1990"; return c; }(),
        [] { Contact c = Row("Новое имя", {"091000001"}); c.notes = "новые"; return c; }()},
       0,
       2,
       {{"091000001", "Новое имя", "", {"+374 91 000001", "091-000001", "091000001"}, "новые", "1980-01-01"}},
       2},
      {"invalid birthday on a new contact",
       {[] { Contact c = Row("Б", {"091 000011"}); c.birthday = "2999-01-01"; return c; }()},
       1,
       0,
       {{"091000011", "Б", "", {"091 000011"}, "", ""}},
       2},
      {"Alfa and ALFA join the stored alfa",
       {Row("A", {"091 000012"}, " Alfa "), Row("B", {"091 000013"}, "ALFA")},
       2,
       0,
       {{"091000012", "A", "alfa", {"091 000012"}}, {"091000013", "B", "alfa", {"091 000013"}}},
       2},
      {"Beta and BETA make one new organisation",
       {Row("A", {"091 000012"}, "Beta"), Row("B", {"091 000013"}, "BETA")},
       2,
       0,
       {{"091000012", "A", "Beta", {"091 000012"}}, {"091000013", "B", "Beta", {"091 000013"}}},
       3},
      {"a linked contact keeps its organisation; an unlinked one takes the row's",
       {Row("", {"091 000002"}, "Beta"), Row("", {"091 000001"}, "Beta")},
       0,
       2,
       {{"091000002", "Связан", "Gamma", {"091 000002"}},
        {"091000001", "Старый", "Beta", {"+374 91 000001", "091 000001"}, "старые заметки", "1980-01-01"}},
       3},
      {"a number added to a stored contact is not matched later in the batch",
       {Row("", {"091 000001", "091 000014"}), Row("Другой", {"091 000014"})},
       1,
       1,
       {{"091000001", "Старый", "", {"+374 91 000001", "091 000001", "091 000014"}, "старые заметки", "1980-01-01"}},
       2},
      {"the later of two holders", {Row("Обновлён", {"091 000003"})}, 0, 1,
       {{"091000003", "Ранний", "", {"091 000003"}}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    auto s = WithLists(tmp, contacts, orgs);
    ASSERT_TRUE(s);
    std::vector<std::string> written;
    // Notes the order of the files and still writes them, because the checks further down read
    // them back from disk.
    s->setWriterForTesting([&](const std::filesystem::path& p, std::string_view text) {
      written.push_back(p.filename().string());
      return vault::WriteFileAtomic(p, text);
    });
    auto n = s->SaveMany(c.rows);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(n->added, c.added);
    EXPECT_EQ(n->updated, c.updated);
    EXPECT_EQ(s->All({}).size(), contacts.size() + static_cast<std::size_t>(c.added));
    EXPECT_EQ(s->Orgs({}).size(), c.orgs);
    for (const Want& w : c.want) {
      // Where two contacts hold the number, this finds the earlier one, while the batch updates
      // the later. That case therefore expects "Ранний" unchanged here, and the updated holder is
      // checked by id after the loop.
      auto got = s->Lookup(w.number);
      ASSERT_TRUE(got) << w.number;
      EXPECT_EQ(got->name, w.name) << w.number;
      EXPECT_EQ(got->org_id.empty() ? "" : s->GetOrg(got->org_id)->name, w.org) << w.number;
      EXPECT_EQ(std::vector<std::string>(got->phones.begin(), got->phones.end()), w.phones) << w.number;
      EXPECT_EQ(got->notes, w.notes) << w.number;
      EXPECT_EQ(got->birthday, w.birthday) << w.number;
    }
    // Both files are written once, organisations first, also for an empty batch.
    EXPECT_EQ(written, (std::vector<std::string>{"orgs.json", "contacts.json"}));
    const auto disk = OnDisk<Contact>(s->Path());
    EXPECT_EQ(disk.size(), s->All({}).size());
    // With the equal sizes above, this shows that disk and memory hold the same records.
    for (const Contact& d : disk) EXPECT_TRUE(s->Get(d.id) == d) << d.id;
    EXPECT_EQ(OnDisk<Org>(s->OrgsPath()).size(), c.orgs);
  }
  // The later holder is the one updated.
  testutil::TempDir tmp;
  auto s = WithLists(tmp, contacts, orgs);
  ASSERT_TRUE(s->SaveMany({Row("Обновлён", {"091 000003"})}));
  EXPECT_EQ(s->Get("s4")->name, "Обновлён");
  EXPECT_EQ(s->Get("s3")->name, "Ранний");
}

// A batch cleans the lists of a new contact but does not trim its name, unlike a single save,
// which passes through clean.
TEST(SaveMany, NewContactsCarryTheBatchTimeAndCleanLists) {
  testutil::TempDir tmp;
  auto s = WithLists(tmp, {}, {});
  ASSERT_TRUE(s);
  Contact r = Row(" Имя ", {" 091 000001 ", "091 000001"});
  r.emails = {"a@b.am", "A@B.am"};
  // All three collapse into "vip": the second repeats it once trimmed and lower-cased, the third
  // is empty.
  r.tags = {"vip", " VIP", ""};
  r.birthday = "--02-29";
  r.salutation = "Госпожа";
  const Time before = Time::Now();
  ASSERT_TRUE(s->SaveMany({r, Row("Другой", {"091 000002"})}));
  const auto all = OnDisk<Contact>(s->Path());
  ASSERT_EQ(all.size(), 2u);
  const Contact& c = all[0];
  EXPECT_EQ(c.id.size(), 10u);
  EXPECT_EQ(c.name, " Имя ") << "no clean: stored as the row has it";
  EXPECT_EQ(c.phones, (base::List<std::string>{"091 000001"}));
  EXPECT_EQ(c.emails, (base::List<std::string>{"a@b.am"}));
  EXPECT_EQ(c.tags, (base::List<std::string>{"vip"}));
  EXPECT_EQ(c.birthday, "--02-29");
  EXPECT_EQ(c.salutation, "Госпожа");
  // The time was read back from the file, so the JSON must keep it precisely enough not to fall
  // before the moment noted above.
  EXPECT_FALSE(c.created.Before(before));
  EXPECT_EQ(c.created, c.updated);
  EXPECT_EQ(all[1].created, c.created) << "one time for the whole batch";
}

TEST(ImportOrders, Table) {
  Contact anna = Person("a", "Анна", {"+374 91 000001"});
  // Two orders share N1 to show that an overwrite reaches both, and the one without a number must
  // survive each batch.
  anna.orders = {MakeOrder("keep1", "N1", "старый"), MakeOrder("keep2", "N1", "старый дубль"),
                 MakeOrder("keep3", "", "без номера")};
  Contact boris = Person("b", "Борис", {"091 000002"});
  const base::List<Contact> contacts = {anna, boris};

  Order n1 = MakeOrder("", "N1", "новый", 10);
  n1.date = "2024-03-05";
  n1.status = "оплачен";
  // Without a number there is nothing to match by, so this is appended even though Anna already
  // has an order with no number.
  const Order bare = MakeOrder("", "", "без номера");
  const Order n2 = MakeOrder("", "N2", "", 5);
  const Order n2b = MakeOrder("", "N2", "второй", 7);
  const struct {
    const char* name;
    Contacts::OrderBatch batch;
    // Both count orders of the batch. An overwriting order counts as added once, however many
    // stored ones it replaces: n1 changes two and, with the bare one, gives 2. An unknown client
    // counts all its orders: n1, n2 and the bare one give 3.
    std::int64_t added, unknown;
    std::vector<std::pair<std::string, std::string>> annaOrders;  // id (or "new") and description
    // An amount of 0 means that the amount is not compared.
    std::vector<std::pair<std::string, double>> borisOrders;      // number and amount
  } cases[] = {
      {"empty batch", {}, 0, 0, {{"keep1", "старый"}, {"keep2", "старый дубль"}, {"keep3", "без номера"}}, {}},
      {"a number overwrites every order with it, ids kept; a bare order is appended",
       {{"091 000001", {n1, bare}}},
       2,
       0,
       {{"keep1", "новый"}, {"keep2", "новый"}, {"keep3", "без номера"}, {"new", "без номера"}},
       {}},
      {"two orders with one number: the second overwrites the first",
       {{"+37491000002", {n2, n2b}}},
       2,
       0,
       {{"keep1", "старый"}, {"keep2", "старый дубль"}, {"keep3", "без номера"}},
       {{"N2", 7}}},
      {"unknown numbers count their orders",
       {{"091 000009", {n1, n2}}, {"", {bare}}, {"091 000002", {n2}}},
       1,
       3,
       {{"keep1", "старый"}, {"keep2", "старый дубль"}, {"keep3", "без номера"}},
       {{"N2", 5}}},
      {"two spellings of one number are two groups of one client",
       {{"091 000002", {n2}}, {"091000002", {n2b}}},
       2,
       0,
       {{"keep1", "старый"}, {"keep2", "старый дубль"}, {"keep3", "без номера"}},
       {{"N2", 0}}},  // checked below: either group may come first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    auto s = WithLists(tmp, contacts, {});
    ASSERT_TRUE(s);
    const Time before = Time::Now();
    auto n = s->ImportOrders(c.batch);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(n->added, c.added);
    EXPECT_EQ(n->unknown, c.unknown);
    const auto disk = OnDisk<Contact>(s->Path());
    ASSERT_EQ(disk.size(), 2u);
    // The file must agree with memory even for clients the batch did not touch.
    EXPECT_EQ(disk[0], *s->Get("a"));
    EXPECT_EQ(disk[1], *s->Get("b"));
    const auto& ao = disk[0].orders;
    // Must stop the test on a mismatch, as the loop below indexes both lists by one counter.
    ASSERT_EQ(ao.size(), c.annaOrders.size());
    for (std::size_t i = 0; i < ao.size(); ++i) {
      if (c.annaOrders[i].first == "new") {
        EXPECT_EQ(ao[i].id.size(), 10u);
      } else {
        EXPECT_EQ(ao[i].id, c.annaOrders[i].first);
      }
      EXPECT_EQ(ao[i].description, c.annaOrders[i].second);
    }
    // Only the overwriting case leaves Anna with four orders, so the size picks it out.
    if (c.annaOrders.size() == 4) {
      EXPECT_EQ(ao[0].status, "оплачен");
      EXPECT_EQ(ao[0].date, "2024-03-05");
      EXPECT_EQ(ao[0].amount, 10);
      EXPECT_FALSE(disk[0].updated.Before(before));
    } else {
      EXPECT_TRUE(disk[0].updated.IsZero()) << "an untouched client keeps its time";
    }
    const auto& bo = disk[1].orders;
    ASSERT_EQ(bo.size(), c.borisOrders.size());
    for (std::size_t i = 0; i < bo.size(); ++i) {
      EXPECT_EQ(bo[i].number, c.borisOrders[i].first);
      if (c.borisOrders[i].second != 0) {
        EXPECT_EQ(bo[i].amount, c.borisOrders[i].second);
      }
      // Boris starts without orders, so whatever he has now came from the batch and needed a
      // generated id.
      EXPECT_EQ(bo[i].id.size(), 10u);
    }
  }
}

// Repeating an import is harmless only for numbered orders: N1 is overwritten in place, while the
// bare order is appended again, which takes Anna from two orders to three.
TEST(ImportOrders, TheSameSheetTwice) {
  testutil::TempDir tmp;
  auto s = WithLists(tmp, {Person("a", "Анна", {"091 000001"})}, {});
  ASSERT_TRUE(s);
  const Contacts::OrderBatch batch = {{"091000001", {MakeOrder("", "N1", "", 1), MakeOrder("", "", "без номера")}}};
  // The second import reports 2 as well, because overwriting counts as adding.
  ASSERT_EQ(s->ImportOrders(batch)->added, 2);
  const auto first = s->Get("a")->orders;
  ASSERT_EQ(s->ImportOrders(batch)->added, 2);
  const auto second = s->Get("a")->orders;
  ASSERT_EQ(second.size(), 3u);
  // The overwritten order keeps the id of the first import, although the sheet brings it without
  // one.
  EXPECT_EQ(second[0].id, first[0].id);
  EXPECT_EQ(second[1], first[1]);
  EXPECT_EQ(second[2].description, "без номера");
  // The repeated bare order is a record of its own, with a new id.
  EXPECT_NE(second[2].id, first[1].id);
}

}  // namespace
}  // namespace orbalt::store

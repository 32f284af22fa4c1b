// The indexed store against a plain reading of the same lists: every lookup and search scans
// in list order and applies Canon on the fly, which is what the indexes must answer alike.
// Random stores mix the number forms that canonicalise alike, numbers shared by contacts and
// organisations, and the flags that Caller merges.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/testutil/temp_dir.h"
#include "base/utf8.h"
#include "store/contacts.h"
#include "store/phone.h"
#include "store/store.h"
#include "store/testing/contacts_test_support.h"

namespace orbalt::store {
namespace {

namespace fs = std::filesystem;
using test::OnDisk;
using test::Person;
using base::Time;

// Holds a snapshot of the stored lists and the country code they are to be read under. Nothing is
// cached between calls, so a answer depends on these three fields alone and each lookup walks the
// lists afresh.
struct Reference {
  base::List<Contact> contacts;
  base::List<Org> orgs;
  std::string country;

  // Returns a pointer into orgs, valid while that list is unchanged. An empty id is turned away
  // before the scan, so a contact without an organisation cannot be paired with an organisation
  // whose id is empty.
  const Org* org(std::string_view id) const {
    if (id.empty()) return nullptr;
    for (const Org& o : orgs) {
      if (o.id == id) return &o;
    }
    return nullptr;
  }

  // Shared by Lookup and LookupOrg. The outer loop runs over records, so when two records hold the
  // same number the earlier record wins, wherever the number stands in its own phone list.
  template <class T>
  static std::optional<T> first(const base::List<T>& list, std::string_view number,
                                std::string_view country) {
    if (number.empty()) return std::nullopt;
    const std::string canon = Canon(number, country);
    // Without this, a number with an empty canonical form would match the first record holding a
    // phone that also canonicalises to nothing.
    if (canon.empty()) return std::nullopt;
    for (const T& r : list) {
      for (const std::string& p : r.phones) {
        if (Canon(p, country) == canon) return r;
      }
    }
    return std::nullopt;
  }

  std::optional<Contact> Lookup(std::string_view n) const { return first(contacts, n, country); }
  std::optional<Org> LookupOrg(std::string_view n) const { return first(orgs, n, country); }

  // A contact takes precedence: organisations are searched by number only when no contact has it.
  // The braces fill CallerMatch by position, so their order has to follow its field order.
  CallerMatch Caller(std::string_view number) const {
    CallerMatch m;
    if (auto c = Lookup(number)) {
      const Org* o = org(c->org_id);
      m = {c->id, c->org_id, c->name, c->vip, c->black, c->manager};
      // An org_id that names no organisation stays in the answer, but adds no flags. Otherwise the
      // flags are joined with OR: a contact with vip false in an organisation with vip true is
      // reported as VIP. The organisation's manager is used only if the contact has none.
      if (o) {
        m.VIP = m.VIP || o->vip;
        m.Black = m.Black || o->black;
        if (m.Manager.empty()) m.Manager = o->manager;
      }
    } else if (auto o = LookupOrg(number)) {
      // The contact id stays empty here, which is how Check tells an organisation hit from a
      // contact hit.
      m = {"", o->id, o->name, o->vip, o->black, o->manager};
    }
    return m;
  }

  std::optional<Contact> Get(std::string_view id) const {
    for (const Contact& c : contacts) {
      if (c.id == id) return c;
    }
    return std::nullopt;
  }

  std::optional<Org> GetOrg(std::string_view id) const {
    const Org* o = org(id);
    return o ? std::optional<Org>(*o) : std::nullopt;
  }

  static std::string join(const base::List<std::string>& l) {
    std::string s;
    for (std::size_t i = 0; i < l.size(); ++i) s += (i ? " " : "") + l[i];
    return s;
  }

  // Expects q already lower-cased, since only the text side is folded here. The fields are
  // searched as one string joined by spaces, so a query may match across a boundary: name "Вера
  // Alfa" with salutation "b" contains "a b".
  template <class T>
  bool textHit(const T& r, const std::string& text, const std::string& q,
               const std::string& digits) const {
    std::string t = text + " " + join(r.emails) + " " + join(r.tags);
    for (const Messenger& m : r.messengers) t += " " + m.value;
    if (base::ToLower(t).find(q) != std::string::npos) return true;
    // Fewer than three characters of canonical form are not tried against phones, as so short a
    // piece would match numbers almost at random. The text search above has no such limit.
    if (digits.size() < 3) return false;
    for (const std::string& p : r.phones) {
      if (Canon(p, country).find(digits) != std::string::npos) return true;
    }
    return false;
  }

  // Compares whole tags without regard to case; part of a tag is not a match.
  static bool hasTag(const base::List<std::string>& tags, std::string_view tag) {
    for (const std::string& t : tags) {
      if (base::EqualFold(t, tag)) return true;
    }
    return false;
  }

  // Filters first, then orders by lower-cased name. The key is computed once per kept record, and
  // the pointers refer into list, which must stay unchanged until the copies are made.
  template <class T, class Keep>
  static base::List<T> sorted(const base::List<T>& list, Keep keep) {
    std::vector<std::pair<std::string, const T*>> kept;
    for (const T& r : list) {
      if (keep(r)) kept.emplace_back(base::ToLower(r.name), &r);
    }
    // Stability is part of the expected answer: names that differ only in case, or several empty
    // names, have equal keys and must keep their order in the list. An unstable sort could make
    // equal lists compare as different.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    base::List<T> out = base::List<T>::Empty();
    for (const auto& k : kept) out.push_back(*k.second);
    return out;
  }

  // Every condition set in the filter must hold, and an empty string or a false flag switches its
  // condition off. A query of spaces alone is trimmed to nothing and so matches everything.
  base::List<Contact> All(const Filter& f) const {
    const std::string q = base::ToLower(base::TrimSpace(f.query));
    const std::string digits = Canon(q, country);
    // Read once, so that all records of one search are judged against the same moment.
    const Time now = Time::Now();
    return sorted(contacts, [&](const Contact& c) {
      const Org* o = org(c.org_id);
      // The linked organisation's name is searchable through its contacts. A contact whose org_id
      // names nothing adds an empty piece instead, yet can still be found by f.org, which compares
      // ids without looking for the organisation.
      const std::string text = c.name + " " + c.salutation + " " + c.company + " " +
                               (o ? o->name : "") + " " + c.position + " " + c.notes + " " +
                               join(c.addresses);
      return (q.empty() || textHit(c, text, q, digits)) && (f.tag.empty() || hasTag(c.tags, f.tag)) &&
             (f.org.empty() || c.org_id == f.org) && (f.manager.empty() || c.manager == f.manager) &&
             (!f.vip || c.vip) && (!f.black || c.black) && (!f.due || DueNow(c.next_at, now));
    });
  }

  // Works as All does, over the organisation's own fields. f.org is not consulted, so a filter
  // that names an organisation does not narrow this list.
  base::List<Org> Orgs(const Filter& f) const {
    const std::string q = base::ToLower(base::TrimSpace(f.query));
    const std::string digits = Canon(q, country);
    const Time now = Time::Now();
    return sorted(orgs, [&](const Org& o) {
      const std::string text =
          o.name + " " + o.tax_id + " " + o.website + " " + o.notes + " " + join(o.addresses);
      return (q.empty() || textHit(o, text, q, digits)) && (f.tag.empty() || hasTag(o.tags, f.tag)) &&
             (f.manager.empty() || o.manager == f.manager) && (!f.vip || o.vip) &&
             (!f.black || o.black) && (!f.due || DueNow(o.next_at, now));
    });
  }
};

// National numbers (without the leading 0) and the forms they are typed in.
const char* const kNational[] = {"91234567", "10555555", "77123456", "93000000", "55112233"};

// Expects the eight digits of a kNational entry; the substr offsets rely on that length. For
// "91234567", case 1 gives "091 234 567", case 5 "374 91-23-4567" and case 9 "8 (091) 234567".
std::string Form(std::mt19937& rng, const std::string& n) {
  switch (rng() % 12) {
    case 0: return "0" + n;
    case 1: return "0" + n.substr(0, 2) + " " + n.substr(2, 3) + " " + n.substr(5);
    case 2: return "+374 " + n.substr(0, 2) + " " + n.substr(2);
    case 3: return "00374" + n;
    case 4: return "374" + n;
    case 5: return "374 " + n.substr(0, 2) + "-" + n.substr(2, 2) + "-" + n.substr(4);
    case 6: return n;  // eight digits alone
    case 7: return "+7 " + n;
    case 8: return "7" + n;
    case 9: return "8 (0" + n.substr(0, 2) + ") " + n.substr(2);
    // The last two cases ignore n: a country code with no number after it, a short number, or a
    // word with no digits.
    case 10: return rng() % 2 ? "+374" : "374";
    default: return rng() % 2 ? "123" : "нет";
  }
}

// The list must not be empty, as its size is the divisor. A value repeated in a list is drawn more
// often, which is how the empty entries below are made more frequent.
template <class T>
const T& Pick(std::mt19937& rng, const std::vector<T>& from) {
  return from[rng() % from.size()];
}

// Gives zero to three numbers. With five national numbers to draw from, records often share one,
// and a record may hold the same number twice in different forms.
base::List<std::string> Phones(std::mt19937& rng) {
  base::List<std::string> out;
  for (unsigned i = rng() % 4; i > 0; --i) out.push_back(Form(rng, kNational[rng() % 5]));
  return out;
}

const std::vector<std::string> kNames = {"Анна", "анна", "ANNA Smith", "Борис", "boris", "Zed",
                                         "", "Вера Alfa", "Жанна"};
const std::vector<std::string> kTags = {"VIP", "vip", " Опт", "опт", "Zeta", ""};
// "101" is a prefix of "1010", so a manager filter that compared only the beginning would give a
// different answer.
const std::vector<std::string> kManagers = {"", "", "101", "102", "1010"};
// The dates lie far from the present on both sides. The store and the reference read the clock
// separately, and a date close to now could fall between the two readings.
const std::vector<std::string> kNext = {"", "", "2020-01-01", "2999-01-01 10:00", "2020-1-1"};
const std::vector<std::string> kCompanies = {"", "Alfa", "alfa ", "Beta", "Гамма"};

// Ids run from o0 to o(n-1), the range that RandomContacts and Filters draw their links from. The
// name joins two random pieces, either of which may be empty.
base::List<Org> RandomOrgs(std::mt19937& rng, int n) {
  base::List<Org> out = base::List<Org>::Empty();
  for (int i = 0; i < n; ++i) {
    Org o;
    o.id = "o" + std::to_string(i);
    o.name = Pick(rng, kCompanies) + Pick(rng, kNames);
    // Up to five digits, so that digit queries such as "555" or "45" can hit an organisation by
    // its text as well as by phone.
    o.tax_id = std::to_string(rng() % 100000);
    o.phones = Phones(rng);
    if (rng() % 3 == 0) o.tags = {Pick(rng, kTags)};
    o.website = rng() % 2 ? "site.am" : "";
    o.vip = rng() % 3 == 0;
    o.black = rng() % 4 == 0;
    o.manager = Pick(rng, kManagers);
    o.next_at = Pick(rng, kNext);
    out.push_back(o);
  }
  return out;
}

// orgs must be above zero, because it is a divisor, and should equal the number of organisations
// written beside these contacts.
base::List<Contact> RandomContacts(std::mt19937& rng, int n, int orgs) {
  base::List<Contact> out = base::List<Contact>::Empty();
  for (int i = 0; i < n; ++i) {
    Contact c;
    c.id = "c" + std::to_string(i);
    c.name = Pick(rng, kNames);
    c.salutation = rng() % 3 == 0 ? "b" : "";
    c.company = Pick(rng, kCompanies);
    // A quarter of the contacts have no organisation, a quarter name "ghost", which RandomOrgs
    // does not create, and the other half point to one of the orgs ids.
    const unsigned link = rng() % 4;
    c.org_id = link == 0 ? "" : link == 1 ? "ghost" : "o" + std::to_string(rng() % orgs);
    c.position = rng() % 2 ? "кассир" : "";
    c.phones = Phones(rng);
    if (rng() % 3 == 0) c.emails = {"x" + std::to_string(i) + "@mail.am"};
    if (rng() % 4 == 0) c.messengers = {{.type = "telegram", .value = "@z" + std::to_string(i)}};
    if (rng() % 3 == 0) c.tags = {Pick(rng, kTags), Pick(rng, kTags)};
    c.notes = rng() % 4 == 0 ? "заказ 12345" : "";
    c.vip = rng() % 4 == 0;
    c.black = rng() % 5 == 0;
    c.manager = Pick(rng, kManagers);
    c.next_at = Pick(rng, kNext);
    out.push_back(c);
  }
  return out;
}

// Most conditions are set rarely, since they combine with AND and a filter with all of them would
// seldom find anything. A drawn tag or manager may itself be empty, which leaves that condition
// off.
std::vector<Filter> Filters(std::mt19937& rng, int n, int orgs) {
  const std::vector<std::string> queries = {"",      "",    "анна", "ANNA", "alfa", "123", "12",
                                            "0912",  "+374 91", "a b", "vip", "опт", "@", "  ",
                                            "45",    "555", "mail", "o1",   "кассир"};
  std::vector<Filter> out;
  for (int i = 0; i < n; ++i) {
    Filter f;
    f.query = Pick(rng, queries);
    if (rng() % 4 == 0) f.tag = Pick(rng, kTags);
    if (rng() % 5 == 0) f.org = rng() % 3 ? "o" + std::to_string(rng() % orgs) : "ghost";
    if (rng() % 5 == 0) f.manager = Pick(rng, kManagers);
    f.vip = rng() % 5 == 0;
    f.black = rng() % 6 == 0;
    f.due = rng() % 6 == 0;
    out.push_back(f);
  }
  return out;
}

// Keeps the configuration and the contact files in one temporary directory per test. The
// configuration is opened first, because the contact store reads its country code through it.
class ContactsReference : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = Store::Open(tmp_.Path());
    ASSERT_TRUE(o) << o.error().Message();
    config_ = o->store;
  }

  // Returns null after recording a failure, so callers must assert the pointer before using it.
  // Reads whatever files are in the directory at that moment, so they have to be written
  // beforehand.
  std::shared_ptr<Contacts> Open() {
    auto r = OpenContacts(tmp_ / "contacts.json", CountryOf(config_));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : nullptr;
  }

  // A store of 80 random contacts and 12 organisations, with the country code 374.
  std::shared_ptr<Contacts> OpenRandom(std::mt19937& rng) {
    SetCountry("374");
    tmp_.Write("contacts.json", base::json::Encode(RandomContacts(rng, 80, 12)));
    tmp_.Write("orgs.json", base::json::Encode(RandomOrgs(rng, 12)));
    return Open();
  }

  // Changes the configuration under a contact store that may already be open; its next answers
  // must follow the new code. The assertion leaves only this helper, not the calling test.
  void SetCountry(const std::string& code) {
    ASSERT_TRUE(config_->Update([&](Config& c) {
      c.network.country = code;
      return base::Result<>{};
    }));
  }

  // Every answer of the store equals the reference's over the files it wrote.
  void Check(const Contacts& s, std::mt19937& rng, const std::string& when) {
    SCOPED_TRACE(when);
    // Built from the files, not from the store's memory, so a change that reached one but not the
    // other shows up as a difference. Nothing may write to the store or change the country while
    // Check runs.
    const Reference ref{OnDisk<Contact>(s.Path()), OnDisk<Org>(s.OrgsPath()),
                        config_->Get().network.country};
    // Seven edge inputs and twelve random forms of each of the five national numbers make 67
    // lookups per call.
    std::vector<std::string> numbers = {"", "нет", "+", "0", "374", "+374", "123"};
    for (const char* n : kNational) {
      for (int i = 0; i < 12; ++i) numbers.push_back(Form(rng, n));
    }
    for (const std::string& n : numbers) {
      const CallerMatch m = ref.Caller(n);
      if (!m.ContactID.empty()) ++contactHits_;
      // Counts organisation answers reached because no contact had the number.
      if (m.ContactID.empty() && !m.OrgID.empty()) ++orgHits_;
      EXPECT_TRUE(s.Lookup(n) == ref.Lookup(n)) << n;
      EXPECT_TRUE(s.LookupOrg(n) == ref.LookupOrg(n)) << n;
      EXPECT_TRUE(s.Caller(n) == ref.Caller(n)) << n;
    }
    // Counts by org_id as stored, whether or not such an organisation exists. Organisations
    // without contacts get no entry, so a zero count in the store's map would be a mismatch.
    std::map<std::string, std::size_t, std::less<>> members;
    for (const Contact& c : ref.contacts) {
      if (!c.org_id.empty()) ++members[c.org_id];
    }
    EXPECT_EQ(s.MemberCounts(), members);
    std::vector<std::string> ids = {"", "ghost", "c999"};
    for (const Contact& c : ref.contacts) ids.push_back(c.id);
    for (const Org& o : ref.orgs) ids.push_back(o.id);
    // Contact ids are also asked of GetOrg and organisation ids of Get, which must find nothing
    // across the two kinds.
    for (const std::string& id : ids) {
      EXPECT_TRUE(s.Get(id) == ref.Get(id)) << id;
      EXPECT_TRUE(s.GetOrg(id) == ref.GetOrg(id)) << id;
    }
    for (const Filter& f : Filters(rng, 40, 12)) {
      const auto contacts = ref.All(f);
      // Counted from two results up, since a list of one says nothing about the order.
      if (contacts.size() > 1) ++searchHits_;
      EXPECT_TRUE(s.All(f) == contacts) << f.query << "|" << f.tag << "|" << f.org;
      const auto orgs = ref.Orgs(f);
      EXPECT_TRUE(s.Orgs(f) == orgs) << f.query << "|" << f.tag;
      // A limited search must be the beginning of the full one, not just any few matches. With a
      // limit of 4 and 2 matches, both are expected.
      const std::size_t limit = 1 + rng() % 5;
      auto cut = s.All(f, limit);
      EXPECT_TRUE(std::equal(cut.begin(), cut.end(), contacts.begin(),
                             contacts.begin() + std::min(limit, contacts.size())) &&
                  cut.size() == std::min(limit, contacts.size()))
          << f.query << " limit " << limit;
      EXPECT_EQ(s.Orgs(f, limit).size(), std::min(limit, orgs.size()));
    }
  }

  testutil::TempDir tmp_;
  std::shared_ptr<Store> config_;
  // How often the reference found something, so that a run of misses cannot pass for a check.
  int contactHits_ = 0, orgHits_ = 0, searchHits_ = 0;
};

// No code is set beforehand, so the first expectation also fixes "374" as what a fresh
// configuration holds.
TEST_F(ContactsReference, CountryIsReadAgainOnlyAfterASavedChange) {
  const CountrySource country = CountryOf(config_);
  EXPECT_EQ(country(), "374");
  // Get inside a change function aborts the program, so the code answered there must be the
  // one kept, without asking the configuration.
  ASSERT_TRUE(config_->Update([&](Config& c) {
    EXPECT_EQ(country(), "374");
    c.network.country = "7";
    return base::Result<>{};
  }));
  EXPECT_EQ(country(), "7");
  EXPECT_FALSE(config_->Update([&](Config& c) -> base::Result<> {
    EXPECT_EQ(country(), "7");
    c.network.country = "1";
    // The function has already written "1" into its argument, but returning a failure must discard
    // that, so the source goes on answering "7".
    return base::Fail("отменено");
  }));
  EXPECT_EQ(country(), "7");
}

TEST_F(ContactsReference, RandomStoresAnswerAsThePlainScan) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto s = OpenRandom(rng);
    ASSERT_TRUE(s);
    Check(*s, rng, "opened");

    // Ids may repeat among the ten draws. Deleting a contact that is already gone must succeed, as
    // the unknown id below also shows.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(s->Delete("c" + std::to_string(rng() % 80)));
    ASSERT_TRUE(s->Delete("unknown"));
    Check(*s, rng, "after deletes");

    ASSERT_TRUE(s->DeleteOrg("o" + std::to_string(rng() % 12)));
    ASSERT_TRUE(s->DeleteOrg("o" + std::to_string(rng() % 12)));
    Check(*s, rng, "after deleting organisations");

    // The files stay the same while the canonical forms change, so entries indexed under 374 must
    // not be used to answer here.
    SetCountry("7");
    Check(*s, rng, "country 7");
    SetCountry("");
    Check(*s, rng, "no country");
    // Put back before the store is reopened, so that the rebuild runs under the code the data was
    // made for.
    SetCountry("374");

    // Organisations rebuilt from the company names of what is left.
    fs::remove(tmp_ / "orgs.json");
    s = Open();
    ASSERT_TRUE(s);
    Check(*s, rng, "rebuilt");
  }
  // The minimums cover all four seeds together: six checks each, 24 in all, make 1608 number
  // lookups and 960 searches.
  EXPECT_GT(contactHits_, 500);
  EXPECT_GT(orgHits_, 10);
  EXPECT_GT(searchHits_, 200);
}

// Saves, changes, merges and batches keep the indexes as a plain scan of the files would
// answer: most of them update only the changed record's entries.
TEST_F(ContactsReference, EditsAndMergesAnswerAsThePlainScan) {
  for (unsigned seed = 11; seed <= 14; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto s = OpenRandom(rng);
    ASSERT_TRUE(s);
    // The store starts with c0 to c79, so about one draw in nine names a contact it does not have.
    const auto id = [&] { return "c" + std::to_string(rng() % 90); };

    for (int i = 0; i < 30; ++i) {
      auto stored = s->Get(id());
      Contact c = stored ? *stored : RandomContacts(rng, 1, 12)[0];
      // A generated contact comes with the id "c0" and would overwrite that one, so it gets an
      // empty id or one outside the c-number range.
      if (!stored) c.id = rng() % 2 ? "" : "0123456789";
      switch (rng() % 4) {
        case 0: c.phones = Phones(rng); break;
        case 1: c.name = Pick(rng, kNames) + " x"; break;
        case 2: c.org_id = rng() % 2 ? "" : "o" + std::to_string(rng() % 12); break;
        default: c.tags = {Pick(rng, kTags)}; break;
      }
      c.next_at = "";
      if (c.name.empty() && c.phones.empty()) c.name = "имя";
      // An org_id that names no organisation is refused; that is a case too.
      (void)s->Save(c);
    }
    Check(*s, rng, "after saves");

    for (int i = 0; i < 20; ++i) {
      const std::string target = id();
      switch (rng() % 4) {
        case 0: (void)s->AddNote(target, "101", "заметка"); break;
        case 1: (void)s->Greeted(target, Time::Date(2025, 1, 1)); break;
        case 2:
          (void)s->Update(target, [&](Contact& c) {
            c.phones = Phones(rng);
            return base::Result<>{};
          });
          break;
        // The change function fails, so the contact must stay as it was in both the file and the
        // indexes.
        default: (void)s->Update(target, [](Contact&) { return base::Fail("нет"); }); break;
      }
    }
    Check(*s, rng, "after changes");

    for (int i = 0; i < 3; ++i) {
      Org o = RandomOrgs(rng, 1)[0];
      // o12 and o13 lie beyond the initial twelve, so this mixes replacing organisations with
      // saving under new ids.
      o.id = "o" + std::to_string(rng() % 14);
      o.name = Pick(rng, kNames) + " " + std::to_string(rng() % 5);
      o.next_at = "";
      (void)s->SaveOrg(o);
    }
    Check(*s, rng, "after organisations");

    for (int i = 0; i < 4; ++i) {
      // Asked again each round, because a merge changes the groups. The list of ids passed on
      // includes the target itself.
      const auto groups = s->Duplicates();
      if (groups.empty()) break;
      const auto& g = groups[rng() % groups.size()];
      std::vector<std::string> ids;
      for (const Contact& c : g) ids.push_back(c.id);
      ASSERT_TRUE(s->Merge(g[0].id, ids));
    }
    Check(*s, rng, "after merges");

    std::vector<Contact> rows;
    for (int i = 0; i < 15; ++i) {
      Contact r = RandomContacts(rng, 1, 12)[0];
      // Without an id or a link, a row can be tied to an existing contact only by its contents,
      // and the line below ensures at least one phone entry.
      r.id.clear();
      r.org_id.clear();
      if (r.phones.empty()) r.phones = {Form(rng, kNational[rng() % 5])};
      rows.push_back(r);
    }
    ASSERT_TRUE(s->SaveMany(rows));
    Check(*s, rng, "after a batch");

    Contacts::OrderBatch orders;
    // Keys are typed forms, so one number may appear under several keys. The second argument
    // repeats after three orders, giving "0", "1", "2" twice.
    for (int i = 0; i < 6; ++i) orders[Form(rng, kNational[rng() % 5])].push_back(test::MakeOrder("", std::to_string(i % 3)));
    ASSERT_TRUE(s->ImportOrders(orders));
    Check(*s, rng, "after orders");

    // Changed before the save, so the new contact is indexed under 7 while the others were entered
    // under 374; the lookups must agree for both.
    SetCountry("7");
    (void)s->Save(Person("", "После смены кода", {"+7 912 000 00 01"}));
    Check(*s, rng, "saved under another country code");
  }
  EXPECT_GT(contactHits_, 500);
  EXPECT_GT(searchHits_, 200);
}

// Readers, writers and changes of the country code at once; the run itself is the check
// (ThreadSanitizer), and afterwards the files hold what the store holds.
TEST_F(ContactsReference, ReadersAndWritersTogether) {
  std::mt19937 rng(42);
  tmp_.Write("contacts.json", base::json::Encode(RandomContacts(rng, 200, 12)));
  tmp_.Write("orgs.json", base::json::Encode(RandomOrgs(rng, 12)));
  auto s = Open();
  ASSERT_TRUE(s);

  // Must equal the number of writing threads: two that delete and greet, one that changes the
  // country and one that edits. Each subtracts one when it ends, and the readers stop at zero.
  std::atomic<int> writersLeft = 4;
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      // Each thread has its own generator, as std::mt19937 must not be shared without locking.
      std::mt19937 local(r);
      // Bounded, so that the writers are not starved by readers that never pause.
      for (int i = 0; i < 400 && writersLeft.load() > 0; ++i) {
        const std::string n = Form(local, kNational[local() % 5]);
        (void)s->Lookup(n);
        (void)s->Caller(n);
        if (auto c = s->Get("c" + std::to_string(local() % 200))) (void)s->CompanyOf(*c);
        (void)s->All({.query = "анна"}, 10);
        (void)s->MemberCounts();
      }
    });
  }
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      // Thread 0 takes 0, 4, 8 and so on, thread 1 takes 1, 5, 9. Within these, i % 8 below 4
      // selects deletion, so 0 and 8 are deleted while 4 and 12 are greeted, and no contact is
      // touched twice.
      for (int i = w; i < 200; i += 4) {
        EXPECT_TRUE(i % 8 < 4 ? s->Delete("c" + std::to_string(i))
                              : s->Greeted("c" + std::to_string(i), Time::Date(2025, 1, 1)));
      }
      EXPECT_TRUE(s->DeleteOrg("o" + std::to_string(w)));
      --writersLeft;
    });
  }
  threads.emplace_back([&] {
    // Six rounds end on "374", the code under which the final Check reads the files.
    for (int i = 0; i < 6; ++i) SetCountry(i % 2 ? "374" : "7");
    --writersLeft;
  });
  // Edits of every kind, on the contacts the writers above leave alone (they greet some of
  // theirs, which must still be there).
  threads.emplace_back([&] {
    std::mt19937 local(99);
    // Gives ids whose remainder by 4 is 2 or 3, from c2 to c199, while the writers above use
    // remainders 0 and 1. A merge here therefore cannot remove a contact that must still be
    // greeted.
    const auto other = [&] { return "c" + std::to_string(4 * (local() % 50) + 2 + local() % 2); };
    for (int i = 0; i < 40; ++i) {
      const std::string id = other();
      switch (i % 4) {
        case 0: (void)s->AddNote(id, "101", "заметка"); break;
        case 1:
          if (auto c = s->Get(id)) {
            c->phones = Phones(local);
            c->next_at.clear();
            (void)s->Save(*c);
          }
          break;
        case 2: (void)s->Save(Person("", "новый", {Form(local, kNational[local() % 5])})); break;
        default: (void)s->Merge(id, std::vector<std::string>{other()}); break;
      }
    }
    EXPECT_TRUE(s->SaveMany({Person("", "пакет", {Form(local, kNational[0])})}));
    --writersLeft;
  });
  // All threads must have ended before the files are read, or the file and the store could be
  // compared at different moments.
  for (auto& t : threads) t.join();

  const auto disk = OnDisk<Contact>(s->Path());
  // Each contact on disk must be in the store unchanged; the equal sizes below then rule out extra
  // ones that were never written.
  for (const Contact& c : disk) EXPECT_TRUE(s->Get(c.id) == c) << c.id;
  EXPECT_EQ(disk.size(), s->All({}).size());
  EXPECT_EQ(OnDisk<Org>(s->OrgsPath()).size(), s->Orgs({}).size());
  std::mt19937 check(7);
  Check(*s, check, "after the race");
}

}  // namespace
}  // namespace orbalt::store

// The CRM's client records: contacts (people) and organisations, held in memory and mirrored
// whole in "contacts.json" and "orgs.json" of the data folder, and the answer to "who is
// calling" for every number the exchange shows or routes.
//
// Lookups run for every call, every SMS shown and every row of the operators' views, so they
// go through indexes (canonical number and id to position) instead of scanning; searches scan
// cached lower-cased texts and canonical phones. The indexes are rebuilt after every change of
// a list and whenever the country code differs from the one they were built for; the answers
// are those of a plain scan in list order.
//
// Lock order: this store's mu_, then the country source (its cache mutex, or the configuration
// store's lock, never both at once), then a file mutex. The configuration store never calls
// back into this one. A change holds mu_ exclusively only while it edits the lists and rebuilds
// the indexes; it encodes the lists under mu_ held shared and writes them with mu_ released, so
// lookups wait neither for the encoding nor for the disk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/snapshot_file.h"

namespace orbalt::store {

class Store;

struct Messenger {
  std::string type{};   // the id of a messenger definition of the CRM settings
  std::string value{};  // number or user name in that messenger
  std::string label{};

  bool operator==(const Messenger&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("type", &Messenger::type),
      base::json::Field("value", &Messenger::value),
      base::json::OmitEmpty("label", &Messenger::label));
};

// A dated note on a client card.
struct Note {
  std::string id;
  base::Time time;
  std::string by;  // the author's extension; empty for the administrator panel
  std::string text;

  bool operator==(const Note&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &Note::id),
      base::json::Field("time", &Note::time),
      base::json::Field("by", &Note::by),
      base::json::Field("text", &Note::text));
};

struct Order {
  std::string id;
  std::string date;    // YYYY-MM-DD as imported; not checked here
  std::string number;  // order imports match on it
  std::string description;
  double amount = 0;
  std::string status;

  bool operator==(const Order&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &Order::id),
      base::json::Field("date", &Order::date),
      base::json::Field("number", &Order::number),
      base::json::Field("description", &Order::description),
      base::json::Field("amount", &Order::amount),
      base::json::Field("status", &Order::status));
};

struct Contact {
  std::string id{};
  std::string name{};
  std::string salutation{};  // how greetings and missed-call texts address the person
  std::string company{};     // as typed or imported; kept even when org_id is set
  std::string org_id{};
  std::string position{};
  base::List<std::string> phones{};  // as typed; compared only through Canon
  base::List<std::string> emails{};
  base::List<Messenger> messengers{};
  base::List<std::string> addresses{};
  std::string notes{};
  base::List<std::string> tags{};
  bool vip = false;
  bool black = false;
  std::string manager{};  // the personal manager's extension
  std::string next_at{};  // YYYY-MM-DD or YYYY-MM-DD HH:MM
  std::string next_note{};
  std::string birthday{};  // YYYY-MM-DD, or --MM-DD without a year
  bool no_greeting = false;
  base::List<Note> note_log{};  // oldest first
  base::List<Order> orders{};
  base::Time created{};
  base::Time updated{};
  std::string last_greet{};  // the year of the last birthday greeting

  bool operator==(const Contact&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &Contact::id),
      base::json::Field("name", &Contact::name),
      base::json::Field("salutation", &Contact::salutation),
      base::json::Field("company", &Contact::company),
      base::json::Field("org_id", &Contact::org_id),
      base::json::Field("position", &Contact::position),
      base::json::Field("phones", &Contact::phones),
      base::json::Field("emails", &Contact::emails),
      base::json::Field("messengers", &Contact::messengers),
      base::json::Field("addresses", &Contact::addresses),
      base::json::Field("notes", &Contact::notes),
      base::json::Field("tags", &Contact::tags),
      base::json::Field("vip", &Contact::vip),
      base::json::Field("black", &Contact::black),
      base::json::Field("manager", &Contact::manager),
      base::json::Field("next_at", &Contact::next_at),
      base::json::Field("next_note", &Contact::next_note),
      base::json::Field("birthday", &Contact::birthday),
      base::json::Field("no_greeting", &Contact::no_greeting),
      base::json::Field("note_log", &Contact::note_log),
      base::json::Field("orders", &Contact::orders),
      base::json::Field("created", &Contact::created),
      base::json::Field("updated", &Contact::updated),
      base::json::OmitEmpty("last_greet", &Contact::last_greet));
};

struct Org {
  std::string id{};
  std::string name{};  // unique among organisations ignoring case
  std::string tax_id{};
  base::List<std::string> phones{};
  base::List<std::string> emails{};
  base::List<Messenger> messengers{};
  std::string website{};
  base::List<std::string> addresses{};
  std::string notes{};
  base::List<std::string> tags{};
  bool vip = false;    // its contacts count as VIP callers
  bool black = false;  // its contacts count as black-listed callers
  std::string manager{};  // inherited by its contacts without a manager of their own
  std::string next_at{};
  std::string next_note{};
  base::List<Note> note_log{};
  base::Time created{};
  base::Time updated{};

  bool operator==(const Org&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &Org::id),
      base::json::Field("name", &Org::name),
      base::json::Field("tax_id", &Org::tax_id),
      base::json::Field("phones", &Org::phones),
      base::json::Field("emails", &Org::emails),
      base::json::Field("messengers", &Org::messengers),
      base::json::Field("website", &Org::website),
      base::json::Field("addresses", &Org::addresses),
      base::json::Field("notes", &Org::notes),
      base::json::Field("tags", &Org::tags),
      base::json::Field("vip", &Org::vip),
      base::json::Field("black", &Org::black),
      base::json::Field("manager", &Org::manager),
      base::json::Field("next_at", &Org::next_at),
      base::json::Field("next_note", &Org::next_note),
      base::json::Field("note_log", &Org::note_log),
      base::json::Field("created", &Org::created),
      base::json::Field("updated", &Org::updated));
};

// What the store knows about a caller's number; all empty when nobody has it.
struct CallerMatch {
  std::string ContactID;  // empty when the number is an organisation's only
  std::string OrgID;      // the contact's org_id (existing or not), or the organisation's id
  std::string Name;
  bool VIP = false;
  bool Black = false;
  std::string Manager;

  bool operator==(const CallerMatch&) const = default;
};

// The conditions of a search; empty texts and false flags impose nothing.
struct Filter {
  std::string query{};    // text anywhere in the card, or from 3 digits a part of a phone
  std::string tag{};      // ignoring case
  std::string org{};      // exact org_id (contacts only)
  std::string manager{};  // exact
  bool vip = false;
  bool black = false;
  bool due = false;  // next contact today or earlier
};

// The current country code, asked at every operation that compares numbers.
using CountrySource = std::function<std::string()>;

// The country code of the configuration's network section. Get copies the whole
// configuration, so the code is kept with the store's Generation and read again only after a
// change was saved.
CountrySource CountryOf(std::shared_ptr<const Store> config);

// Whether a next-contact date is due at `now`: its first 10 characters (after trimming) are a
// date not after now's date. The time of day plays no part; shorter texts are never due.
bool DueNow(std::string_view next, const base::Time& now);

// The form of address for greetings: the salutation, or the name when it is blank.
std::string SalutationOf(const Contact& c);

class Contacts {
 public:
  // How a list reaches its file; tests put one in that blocks or fails.
  using WriteFunc = SnapshotFile::WriteFunc;

  Contacts(const Contacts&) = delete;
  Contacts& operator=(const Contacts&) = delete;

  // Reads both files (a missing or blank file is an empty list). Without "orgs.json", builds
  // the organisations from the contacts' company names and writes both files. A read or
  // decoding error ("path: cause") or a failed write stops the opening.
  friend base::Result<std::shared_ptr<Contacts>> OpenContacts(const std::filesystem::path& path,
                                                              CountrySource country);

  std::optional<Contact> Get(std::string_view id) const;
  // None at once for an empty id.
  std::optional<Org> GetOrg(std::string_view id) const;
  // Copies of the matching records sorted by lower-cased name; with a limit only the first
  // `limit` of that order. Orgs ignores the filter's organisation.
  base::List<Contact> All(const Filter& f, std::size_t limit = 0) const;
  base::List<Org> Orgs(const Filter& f, std::size_t limit = 0) const;
  // The number of contacts per non-empty org_id.
  std::map<std::string, std::size_t, std::less<>> MemberCounts() const;
  // Every tag in use, trimmed, once ignoring case (the first spelling met), sorted.
  base::List<std::string> Tags() const;
  // The contacts to greet on now's day.
  base::List<Contact> Birthdays(const base::Time& now) const;

  // Marks the birthday greeting of now's year as sent ("клиент не найден" for an unknown id).
  base::Result<> Greeted(std::string_view id, const base::Time& now);
  // Removes the contact; an unknown id is no error and the file is written all the same.
  base::Result<> Delete(std::string_view id);
  // Removes the organisation and clears its members' org_id (their company text stays).
  base::Result<> DeleteOrg(std::string_view id);

  // The first contact in list order with a phone equal to the number in canonical form.
  std::optional<Contact> Lookup(std::string_view number) const;
  std::optional<Org> LookupOrg(std::string_view number) const;
  // The contact's facts merged with its own organisation's, else the organisation's.
  CallerMatch Caller(std::string_view number) const;
  // The name of the contact's organisation, or its own company text.
  std::string CompanyOf(const Contact& c) const;

  // ---- Edits of single records (contact_edits.cpp). Failures are Russian texts; a check
  // failure stores nothing, a failed write is returned with the change kept in memory.

  // Whether an id already names something outside this store (a ticket, an attachment folder).
  using TakenFunc = std::function<bool(std::string_view id)>;
  // Stores the contact as the client card sends it, after clean(). An existing id keeps the
  // stored created, note_log and last_greet. An unknown id is kept only when it has the form of
  // NewID and neither an organisation nor `taken` has it (one id names one attachment folder);
  // otherwise the contact is stored under a fresh id, as for an empty one. `taken` is asked
  // before the lock is taken.
  base::Result<Contact> Save(Contact c, const TakenFunc& taken = {});
  // A change of one stored contact, run under the lock on a copy (it must not call back into
  // the store); a failing change stores nothing. No clean(): the change is trusted.
  using Change = std::function<base::Result<>(Contact&)>;
  base::Result<Contact> Update(std::string_view id, const Change& change);
  // Appends a note by `author` (an extension; empty for the administrator panel).
  base::Result<Contact> AddNote(std::string_view id, std::string_view author, std::string_view text);
  // Stores an organisation; its name is unique ignoring case. An unknown id is discarded.
  base::Result<Org> SaveOrg(Org o);
  base::Result<Org> AddOrgNote(std::string_view id, std::string_view author, std::string_view text);

  // ---- Duplicates and merge (duplicates.cpp).

  // Groups of two or more contacts linked by shared numbers of at least 5 canonical digits,
  // members oldest first, groups by the lower-cased name of their oldest member.
  std::vector<base::List<Contact>> Duplicates() const;
  struct Merged {
    Contact contact;
    std::vector<std::string> removed;  // in list order
  };
  // Folds the contacts of `ids` into `keep`, field by field, and removes them; one write.
  base::Result<Merged> Merge(std::string_view keep, std::span<const std::string> ids);

  // ---- Batches of the spreadsheet imports (contact_batches.cpp): one lock, one write each,
  // also for an empty batch.

  struct SaveManyCounts {
    std::int64_t added = 0;
    std::int64_t updated = 0;
  };
  // Matches each row to a contact by its phones (a later contact wins) and updates it, or
  // creates one; company names find or create organisations ignoring case.
  base::Result<SaveManyCounts> SaveMany(std::vector<Contact> rows);
  struct OrderCounts {
    std::int64_t added = 0;
    std::int64_t unknown = 0;  // orders whose number matched no contact
  };
  // Orders by telephone number as written in the sheet; an order with a number overwrites the
  // contact's orders with that number (keeping their ids), others are appended.
  using OrderBatch = std::map<std::string, std::vector<Order>, std::less<>>;
  base::Result<OrderCounts> ImportOrders(const OrderBatch& batch);

  // For work over the lists under one lock (purges): holds mu_ for writing, which the
  // ...Locked operations expect. A change made under it ends with reindexLocked().
  std::unique_lock<std::shared_mutex> Lock() { return std::unique_lock(mu_); }
  // Write "contacts.json", "orgs.json", or both (organisations first, stopping at the first
  // failure), from the lists as they are now. They write while the caller holds the lock.
  base::Result<> saveLocked();
  base::Result<> saveOrgsLocked();
  base::Result<> saveAllLocked();

  // Deletes the contacts that `filter` accepts, in store order, and writes "contacts.json"; a
  // dry run changes nothing. The deleted ids; a failed write leaves the deletion in memory and
  // is returned.
  base::Result<> PurgeContacts(const std::function<bool(const Contact&)>& filter, bool dry,
                               std::vector<std::string>& ids);
  // The same for organisations; their contacts stay, without an organisation, and both files
  // are written.
  base::Result<> PurgeOrgs(const std::function<bool(const Org&)>& filter, bool dry, std::vector<std::string>& ids);

  const std::filesystem::path& Path() const { return path_; }
  const std::filesystem::path& OrgsPath() const { return orgsPath_; }

  // Replaces the file writer (vault::WriteFileAtomic); only for tests.
  void setWriterForTesting(WriteFunc w);

 private:
  Contacts(std::filesystem::path path, CountrySource country);

  // Rebuilds the indexes and search caches from the lists, for the current country code; every
  // change of the lists ends with it, or with reindexContactLocked.
  void reindexLocked() const;
  // The same after a change of one contact only: contacts_[pos] replaced in place (its id
  // unchanged, `oldOrg` its previous org_id) or appended at the end (`oldOrg` null). Touches
  // that record's entries alone where it can, so lookups wait microseconds rather than for a
  // rebuild of every entry.
  void reindexContactLocked(std::uint32_t pos, const std::string* oldOrg) const;
  // Rebuilds the phone index from the cache's canonical phones.
  void indexContactPhonesLocked() const;
  // What a search compares of a contact, as written (the organisation's name included).
  std::string contactCardLocked(const Contact& c) const;
  // Adds `delta` to the member count of an org_id (nothing for an empty one).
  void countMember(std::string_view orgID, int delta) const;

  // After a change, with mu_ released: encodes the changed lists under the shared lock, so
  // lookups go on meanwhile, then writes them (organisations first) without it.
  base::Result<> saveChanged(bool contacts, bool orgs);

  // Runs `answer` under the shared lock once the indexes match the current country code,
  // rebuilding them under the write lock first when they do not.
  template <class F>
  auto indexed(F answer) const;

  std::string_view orgNameLocked(std::string_view id) const;
  const Org* orgLocked(std::string_view id) const;
  const Contact* lookupLocked(std::string_view number) const;
  const Org* lookupOrgLocked(std::string_view number) const;
  // Positions of the records that pass `keep`, in name order, cut to `limit`.
  template <class Keep>
  std::vector<std::uint32_t> searchLocked(const std::vector<std::string>& lowerNames,
                                          std::size_t count, Keep keep, std::size_t limit) const;

  // A hash table from text to the first position given for it, over views of strings that the
  // lists or the caches own. Rebuilt whole by reindexLocked after every change of the lists,
  // before which the views may dangle: nothing looks anything up in between.
  class ViewIndex {
   public:
    void reset(std::size_t n);
    // Keeps the first position given for a key.
    void insertFirst(std::string_view key, std::uint32_t pos);
    std::optional<std::uint32_t> find(std::string_view key) const;

   private:
    static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> slots_;  // into entries_, or kEmpty
    std::vector<std::pair<std::string_view, std::uint32_t>> entries_;
  };

  // What a search compares, per record, in list order.
  struct SearchCache {
    std::vector<std::string> ids;        // to find a record's previous entry
    std::vector<std::string> card;       // the joined card as written
    std::vector<std::string> text;       // the same, lower-cased
    std::vector<std::string> lowerName;  // the sort key
    std::vector<std::string> phones;     // canonical forms of every record's phones
    std::vector<std::uint32_t> phoneEnd;  // record i's are [phoneEnd[i-1], phoneEnd[i])
    std::span<const std::string> phonesOf(std::size_t i) const {
      const std::size_t from = i == 0 ? 0 : phoneEnd[i - 1];
      return {phones.data() + from, phoneEnd[i] - from};
    }
  };
  template <class T, class Card>
  static SearchCache buildCache(const base::List<T>& list, SearchCache& old,
                                std::string_view country, Card card);

  const std::filesystem::path path_;
  const std::filesystem::path orgsPath_;
  const CountrySource country_;

  mutable std::shared_mutex mu_;
  base::List<Contact> contacts_;  // file order
  base::List<Org> orgs_;          // file order

  // Derived from the lists by reindexLocked; guarded by mu_. Mutable because a reader that
  // finds them built for another country code rebuilds them (under the write lock).
  mutable std::string indexCountry_;
  mutable ViewIndex contactByID_, orgByID_;        // first in list order
  mutable ViewIndex contactByPhone_, orgByPhone_;  // canonical number to first in list order
  mutable SearchCache contactCache_, orgCache_;
  // Contacts per organisation position (its first with that id), and per org_id that names
  // no organisation.
  mutable std::vector<std::size_t> members_;
  mutable std::map<std::string, std::size_t, std::less<>> strayMembers_;

  SnapshotFile contactsFile_, orgsFile_;
};

base::Result<std::shared_ptr<Contacts>> OpenContacts(const std::filesystem::path& path,
                                                     CountrySource country);

template <class F>
auto Contacts::indexed(F answer) const {
  {
    std::shared_lock lock(mu_);
    const std::string cc = country_();
    if (cc == indexCountry_) return answer(cc);
  }
  std::unique_lock lock(mu_);
  reindexLocked();
  return answer(indexCountry_);
}

}  // namespace orbalt::store

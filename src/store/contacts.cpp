/*
 * Keeps contacts and organisations in memory, answers lookups and searches over them, and saves
 * them to two JSON files. Opening reads both lists, derives organisations from company names when
 * their file is absent, and builds the indexes. A change edits a list under the exclusive lock,
 * refreshes the derived data (id and phone indexes, search caches, member counts) and then writes
 * the affected files. Reads that compare numbers first check that the indexes were built for the
 * current country code, because stored and queried numbers match only when both were made
 * canonical with the same one. Indexes hold positions and text views, so they must be refreshed
 * before the lock is released.
 */
#include "store/contacts.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/utf8.h"
#include "store/contact_edits.h"
#include "store/jsonfile.h"
#include "store/password.h"
#include "store/phone.h"
#include "store/purge.h"
#include "store/store.h"
#include "vault/file.h"

namespace orbalt::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContactsName = "contacts.json";
constexpr std::string_view kOrgsName = "orgs.json";
// A search for digits shorter than this would match nearly every phone.
constexpr std::size_t kMinPhoneDigits = 3;

// Swaps only the file name's ending, so the organisations lie beside the contacts:
// "data/contacts.json" gives "data/orgs.json", and "data/old-contacts.json" gives
// "data/old-orgs.json".
fs::path orgsPathFor(const fs::path& contacts) {
  std::string p = contacts.string();
  if (p.ends_with(kContactsName)) {
    p.resize(p.size() - kContactsName.size());
  }
  return fs::path(p + std::string(kOrgsName));
}

bool hasTag(const base::List<std::string>& tags, std::string_view tag) {
  return std::ranges::any_of(tags, [&](const std::string& t) { return base::EqualFold(t, tag); });
}

void appendJoined(std::string& out, const base::List<std::string>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
}

// The card's searchable text: the given fields joined by spaces, then the emails, the tags and
// each messenger's value; searches compare it lower-cased as a whole, so a query may span two
// neighbouring fields.
std::string searchCard(std::initializer_list<std::string_view> fields,
                       const base::List<std::string>& addresses,
                       const base::List<std::string>& emails,
                       const base::List<std::string>& tags,
                       const base::List<Messenger>& messengers) {
  std::string t;
  t.reserve(256);
  for (std::string_view f : fields) {
    t += f;
    t.push_back(' ');
  }
  appendJoined(t, addresses);
  t.push_back(' ');
  appendJoined(t, emails);
  t.push_back(' ');
  appendJoined(t, tags);
  for (const Messenger& m : messengers) {
    t.push_back(' ');
    t += m.value;
  }
  return t;
}

// Organisations for the contacts' company names, for a data folder that has contacts but no
// organisations yet: one per name ignoring case, spelled as the first contact has it.
void orgsFromCompanies(base::List<Contact>& contacts, base::List<Org>& orgs) {
  std::map<std::string, std::string, std::less<>> byName;
  const base::Time now = base::Time::Now();
  for (Contact& c : contacts) {
    const std::string_view company = base::TrimSpace(c.company);
    // A contact that already has an org_id keeps it, even if its company text names something
    // else.
    if (company.empty() || !c.org_id.empty()) continue;
    // The lower-cased, trimmed name is the key, so " Alpha" and "ALPHA" share one organisation,
    // spelled "Alpha" because that was met first.
    const std::string key = base::ToLower(company);
    auto it = byName.find(key);
    if (it == byName.end()) {
      orgs.push_back(orgNamed(company, now));
      it = byName.emplace(key, orgs.back().id).first;
    }
    c.org_id = it->second;
  }
}

}  // namespace

CountrySource CountryOf(std::shared_ptr<const Store> config) {
  struct Cache {
    std::mutex mu;
    bool read = false;
    std::uint64_t generation = 0;
    std::string code;
  };
  // The cache is shared through a pointer because std::function may be copied: every copy of the
  // returned source then uses the same mutex and the same stored code.
  auto cache = std::make_shared<Cache>();
  return [config = std::move(config), cache] {
    // The generation first: a change saved between it and Get is caught by the next call.
    const std::uint64_t g = config->Generation();
    {
      std::lock_guard lock(cache->mu);
      if (cache->read && cache->generation == g) return cache->code;
    }
    // Asked without the cache's mutex, which is so never held around the configuration's lock.
    std::string code = config->Get().network.country;
    std::lock_guard lock(cache->mu);
    // Two callers may read the configuration at once. One that started at generation 5 and
    // finishes after another stored generation 6 must not put its older code back, so only an
    // equal or newer generation replaces the entry.
    if (!cache->read || g >= cache->generation) {
      cache->code = code;
      cache->generation = g;
      cache->read = true;
    }
    return code;
  };
}

bool DueNow(std::string_view next, const base::Time& now) {
  next = base::TrimSpace(next);
  // The comparison is plain text, which gives date order only while both sides are zero-padded and
  // start with the year. The length test runs first, so an empty or partial date is rejected
  // rather than compared as a small text.
  return next.size() >= 10 && next.substr(0, 10) <= now.DateString();
}

std::string SalutationOf(const Contact& c) {
  if (!base::TrimSpace(c.salutation).empty()) return c.salutation;
  return c.name;
}

// The organisations' path and both file objects are built from path_, not from the moved-from
// parameter. This relies on path_ being declared before them, since members are initialised in
// declaration order.
Contacts::Contacts(fs::path path, CountrySource country)
    : path_(std::move(path)),
      orgsPath_(orgsPathFor(path_)),
      country_(std::move(country)),
      contactsFile_(path_),
      orgsFile_(orgsPath_) {}

void Contacts::setWriterForTesting(WriteFunc w) {
  contactsFile_.setWriterForTesting(w);
  orgsFile_.setWriterForTesting(std::move(w));
}

base::Result<std::shared_ptr<Contacts>> OpenContacts(const fs::path& path, CountrySource country) {
  // The constructor is private and open only to this friend, so std::make_shared could not call
  // it.
  std::shared_ptr<Contacts> s(new Contacts(path, std::move(country)));
  if (auto r = readJSONFile(s->path_, s->contacts_); !r) return base::Fail(r.error());
  // Only a missing file means "never had organisations"; an emptied one is kept empty.
  std::error_code ec;
  // symlink_status does not follow links, so a link to a missing target still counts as present.
  // With the error code passed in, other failures do not throw and yield a type other than
  // not_found, which leaves the migration off.
  const bool noOrgs = fs::symlink_status(s->orgsPath_, ec).type() == fs::file_type::not_found;
  if (auto r = readJSONFile(s->orgsPath_, s->orgs_); !r) return base::Fail(r.error());
  // A file without records is written back as [], not null.
  if (s->contacts_.IsNull()) s->contacts_.SetEmpty();
  if (s->orgs_.IsNull()) s->orgs_.SetEmpty();

  // Declared after s, so on an early return the lock is released before the store that owns the
  // mutex can be destroyed.
  auto lock = s->Lock();
  // Must run before the indexing below, which reads the new organisations and the org_id values
  // set here.
  if (noOrgs) orgsFromCompanies(s->contacts_, s->orgs_);
  s->reindexLocked();
  if (noOrgs) {
    if (auto r = s->saveAllLocked(); !r) return base::Fail(r.error());
  }
  lock.unlock();
  return s;
}

// The table size is a power of two, so a mask can replace the modulo, and at least twice the
// number of keys. For n = 20 it grows 16, 32, 64, as 32 is still below 40. Being at most half
// full, it has an empty slot to end each probe.
void Contacts::ViewIndex::reset(std::size_t n) {
  std::size_t size = 16;
  while (size < 2 * n) size *= 2;
  slots_.assign(size, kEmpty);
  entries_.clear();
  entries_.reserve(n);
}

// Linear probing: starts at the hashed slot and steps on, wrapping at the end, until it meets an
// empty slot or the same key. The key is stored as a view, so the string behind it must stay in
// place until the next reset.
void Contacts::ViewIndex::insertFirst(std::string_view key, std::uint32_t pos) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = std::hash<std::string_view>{}(key) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == kEmpty) {
      slots_[i] = static_cast<std::uint32_t>(entries_.size());
      entries_.emplace_back(key, pos);
      // With 16 slots the ninth key triggers this, since 18 exceeds 16. The reset for 9 entries
      // gives 32 slots, so reinserting them cannot trigger another growth.
      if (2 * entries_.size() > slots_.size()) {
        // More keys than announced: grow, keeping the entries (and so the first positions).
        std::vector<std::pair<std::string_view, std::uint32_t>> entries;
        entries.swap(entries_);
        reset(entries.size());
        for (const auto& [k, p] : entries) insertFirst(k, p);
      }
      return;
    }
    // The key is already present: the earlier position stays, which makes the index answer as a
    // scan from the front would.
    if (entries_[slots_[i]].first == key) return;
  }
}

std::optional<std::uint32_t> Contacts::ViewIndex::find(std::string_view key) const {
  // A table that was never reset has no slots; without this test the mask would wrap round and the
  // first access would be out of bounds.
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = std::hash<std::string_view>{}(key) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == kEmpty) return std::nullopt;
    if (entries_[slots_[i]].first == key) return entries_[slots_[i]].second;
  }
}

// Builds a fresh cache in list order, one entry per record in each vector. It moves reusable texts
// out of `old`, which is therefore only fit to be replaced by the result afterwards.
template <class T, class Card>
Contacts::SearchCache Contacts::buildCache(const base::List<T>& list, SearchCache& old,
                                           std::string_view country, Card card) {
  SearchCache next;
  const std::size_t n = list.size();
  // Room for records added one at a time later: the indexes view these strings, and a vector
  // that moves them costs a rebuild of an index.
  const std::size_t room = n + n / 8 + 16;
  next.ids.reserve(room);
  next.card.reserve(room);
  next.text.reserve(room);
  next.lowerName.reserve(room);
  next.phoneEnd.reserve(room);
  next.phones.reserve(2 * room);
  // Lower-casing is the dearest part, and most changes touch one record: a record whose card
  // reads as before takes its old lower-cased text. Records keep their order (changes remove
  // records or add them at the end), so the old entries are met by walking forward.
  std::size_t j = 0;
  // An id missing from the old cache makes the walk run to its end without advancing j, which
  // repeated for many records would cost quadratic time. The budget is shared by all records: 1000
  // of them get 4064 steps, after which the remaining texts are lower-cased afresh.
  std::size_t budget = 4 * n + 64;  // a walk that goes on longer gives up reusing
  for (const T& r : list) {
    std::string raw = card(r);
    std::string text;
    for (std::size_t k = j; budget > 0 && k < old.ids.size(); ++k, --budget) {
      if (old.ids[k] != r.id) continue;
      if (old.card[k] == raw) text = std::move(old.text[k]);
      j = k + 1;
      break;
    }
    // Empty here means no old entry, a changed card or a spent budget. An empty card needs no
    // work, as its lower-cased text is empty too.
    if (text.empty() && !raw.empty()) text = base::ToLower(raw);
    next.ids.push_back(r.id);
    next.card.push_back(std::move(raw));
    next.text.push_back(std::move(text));
    next.lowerName.push_back(base::ToLower(r.name));
    // A number whose canonical form is empty is stored all the same, so each record's range is as
    // long as its phone list; the indexing loops skip such entries.
    for (const std::string& p : r.phones) next.phones.push_back(Canon(p, country));
    next.phoneEnd.push_back(static_cast<std::uint32_t>(next.phones.size()));
  }
  return next;
}

// Needs mu_ held exclusively although it is const, because it replaces the mutable derived data.
// Each cache is assigned before its indexes are reset and filled, as the phone views point into
// the new cache's strings.
void Contacts::reindexLocked() const {
  indexCountry_ = country_();
  const std::string& cc = indexCountry_;

  orgCache_ = buildCache(orgs_, orgCache_, cc, [](const Org& o) {
    return searchCard({o.name, o.tax_id, o.website, o.notes}, o.addresses, o.emails, o.tags,
                      o.messengers);
  });
  // Ids are viewed in the list itself here, so any change to orgs_ that could move or replace a
  // record has to be followed by this full rebuild.
  orgByID_.reset(orgs_.size());
  orgByPhone_.reset(orgCache_.phones.size());
  for (std::uint32_t i = 0; i < orgs_.size(); ++i) {
    orgByID_.insertFirst(orgs_[i].id, i);
    for (const std::string& p : orgCache_.phonesOf(i)) {
      if (!p.empty()) orgByPhone_.insertFirst(p, i);
    }
  }

  // The organisation's name is part of a contact's card, so organisations come first.
  contactCache_ = buildCache(contacts_, contactCache_, cc,
                             [this](const Contact& c) { return contactCardLocked(c); });
  // Over the cache's ids, not the list's: replacing a record in place leaves them be.
  contactByID_.reset(contacts_.size());
  for (std::uint32_t i = 0; i < contacts_.size(); ++i) contactByID_.insertFirst(contactCache_.ids[i], i);
  indexContactPhonesLocked();
  // Sized by organisation and zeroed before counting. orgByID_ must be complete by now, as
  // countMember uses it to tell existing organisations from stray ids.
  members_.assign(orgs_.size(), 0);
  strayMembers_.clear();
  for (const Contact& c : contacts_) countMember(c.org_id, 1);
}

std::string Contacts::contactCardLocked(const Contact& c) const {
  return searchCard({c.name, c.salutation, c.company, orgNameLocked(c.org_id), c.position, c.notes},
                    c.addresses, c.emails, c.tags, c.messengers);
}

void Contacts::countMember(std::string_view orgID, int delta) const {
  if (orgID.empty()) return;
  if (auto o = orgByID_.find(orgID)) {
    // Casting -1 to an unsigned type gives its largest value, and adding that wraps round to a
    // subtraction: 3 becomes 2. A count must therefore be above zero before it is lowered.
    members_[*o] += static_cast<std::size_t>(delta);
    return;
  }
  auto it = strayMembers_.find(orgID);
  if (it == strayMembers_.end()) it = strayMembers_.emplace(std::string(orgID), 0).first;
  it->second += static_cast<std::size_t>(delta);
  // Zero entries are dropped, so MemberCounts can copy this map without filtering it.
  if (it->second == 0) strayMembers_.erase(it);
}

void Contacts::indexContactPhonesLocked() const {
  contactByPhone_.reset(contactCache_.phones.size());
  for (std::uint32_t i = 0; i < contactCache_.phoneEnd.size(); ++i) {
    for (const std::string& p : contactCache_.phonesOf(i)) {
      if (!p.empty()) contactByPhone_.insertFirst(p, i);
    }
  }
}

// Updates one contact's derived data in place if the cache still lines up with the list, and
// otherwise falls back to the full rebuild. The caller must hold mu_ exclusively and have already
// changed contacts_.
void Contacts::reindexContactLocked(std::uint32_t pos, const std::string* oldOrg) const {
  const bool appended = oldOrg == nullptr;
  SearchCache& cache = contactCache_;
  // An append fits when the cache has exactly the records before pos and the list exactly one
  // more. A replacement fits when both have the same length and the id at pos is unchanged.
  const bool fits = appended ? pos == cache.ids.size() && contacts_.size() == pos + std::size_t{1}
                             : contacts_.size() == cache.ids.size() && pos < cache.ids.size() &&
                                   cache.ids[pos] == contacts_[pos].id;
  // A new country code would change the canonical form of every number, not just this contact's,
  // so it too needs the full rebuild.
  if (!fits || country_() != indexCountry_) {
    reindexLocked();
    return;
  }
  const Contact& c = contacts_[pos];
  std::string card = contactCardLocked(c);
  std::string text = base::ToLower(card);
  std::string lowerName = base::ToLower(c.name);
  std::vector<std::string> phones;
  phones.reserve(c.phones.size());
  for (const std::string& p : c.phones) phones.push_back(Canon(p, indexCountry_));

  if (appended) {
    // A vector that must grow moves every string the indexes view: those are rebuilt.
    const bool idsMove = cache.ids.size() == cache.ids.capacity();
    const bool phonesMove = cache.phones.size() + phones.size() > cache.phones.capacity();
    cache.ids.push_back(c.id);
    cache.card.push_back(std::move(card));
    cache.text.push_back(std::move(text));
    cache.lowerName.push_back(std::move(lowerName));
    for (std::string& p : phones) cache.phones.push_back(std::move(p));
    cache.phoneEnd.push_back(static_cast<std::uint32_t>(cache.phones.size()));
    if (idsMove) {
      contactByID_.reset(cache.ids.size());
      for (std::uint32_t i = 0; i < cache.ids.size(); ++i) contactByID_.insertFirst(cache.ids[i], i);
    } else {
      contactByID_.insertFirst(cache.ids[pos], pos);
    }
    if (phonesMove) {
      indexContactPhonesLocked();
    } else {
      // The last record: a number it shares keeps pointing at the earlier holder.
      for (const std::string& p : cache.phonesOf(pos)) {
        if (!p.empty()) contactByPhone_.insertFirst(p, pos);
      }
    }
    countMember(c.org_id, 1);
    return;
  }

  cache.card[pos] = std::move(card);
  cache.text[pos] = std::move(text);
  cache.lowerName[pos] = std::move(lowerName);
  // This span points into cache.phones and is valid only until the erase below; its size is taken
  // into delta before that.
  const auto old = cache.phonesOf(pos);
  if (!std::ranges::equal(old, phones)) {
    // Another holder of a removed number may become its first: the phone index is rebuilt,
    // which is one pass over the cached numbers and no Canon.
    const auto from = static_cast<std::ptrdiff_t>(pos == 0 ? 0 : cache.phoneEnd[pos - 1]);
    // The ends from pos onward shift by the change in length. With ends 2, 3, 5 and record 1 going
    // from one number to three, delta is 2 and the ends become 2, 5, 7. It is signed because a
    // contact may also lose numbers.
    const auto delta = static_cast<std::ptrdiff_t>(phones.size()) - static_cast<std::ptrdiff_t>(old.size());
    cache.phones.erase(cache.phones.begin() + from,
                       cache.phones.begin() + from + static_cast<std::ptrdiff_t>(old.size()));
    cache.phones.insert(cache.phones.begin() + from, std::make_move_iterator(phones.begin()),
                        std::make_move_iterator(phones.end()));
    for (std::size_t i = pos; i < cache.phoneEnd.size(); ++i) {
      cache.phoneEnd[i] = static_cast<std::uint32_t>(static_cast<std::ptrdiff_t>(cache.phoneEnd[i]) + delta);
    }
    indexContactPhonesLocked();
  }
  if (*oldOrg != c.org_id) {
    countMember(*oldOrg, -1);
    countMember(c.org_id, 1);
  }
}

// Writing ---------------------------------------------------------------------------------

base::Result<> Contacts::saveChanged(bool contacts, bool orgs) {
  SnapshotFile::Snapshot c, o;
  {
    std::shared_lock lock(mu_);
    if (orgs) o = orgsFile_.Take(orgs_);
    if (contacts) c = contactsFile_.Take(contacts_);
  }
  if (orgs) {
    if (auto r = SnapshotFile::Write(std::move(o)); !r) return r;
  }
  if (contacts) return SnapshotFile::Write(std::move(c));
  return {};
}

base::Result<> Contacts::saveLocked() { return SnapshotFile::Write(contactsFile_.Take(contacts_)); }

base::Result<> Contacts::saveOrgsLocked() { return SnapshotFile::Write(orgsFile_.Take(orgs_)); }

base::Result<> Contacts::saveAllLocked() {
  if (auto r = saveOrgsLocked(); !r) return r;
  return saveLocked();
}

base::Result<> Contacts::Greeted(std::string_view id, const base::Time& now) {
  std::unique_lock lock(mu_);
  auto pos = contactByID_.find(id);
  if (!pos) return base::Fail("клиент не найден");
  Contact& c = contacts_[*pos];
  // Written in the same four-digit form that Birthdays compares with, so the contact drops out of
  // that list for the rest of the year.
  c.last_greet = fmt::format("{:04d}", now.Year());
  c.updated = base::Time::Now();
  // The organisation did not change, so the contact's own org_id serves as the previous one and
  // the member counts stay as they are.
  reindexContactLocked(*pos, &c.org_id);
  lock.unlock();
  return saveChanged(true, false);
}

base::Result<> Contacts::Delete(std::string_view id) {
  std::unique_lock lock(mu_);
  std::erase_if(contacts_, [&](const Contact& c) { return c.id == id; });
  // Erasing shifts the positions of the records behind it, so a single-record update is not
  // enough.
  reindexLocked();
  lock.unlock();
  return saveChanged(true, false);
}

base::Result<> Contacts::DeleteOrg(std::string_view id) {
  std::unique_lock lock(mu_);
  std::erase_if(orgs_, [&](const Org& o) { return o.id == id; });
  // Done before the reindexing, which takes the organisation's name into each contact's card and
  // counts members by org_id.
  for (Contact& c : contacts_) {
    if (c.org_id == id) c.org_id.clear();
  }
  reindexLocked();
  lock.unlock();
  return saveChanged(true, true);
}

// Reading ---------------------------------------------------------------------------------

std::string_view Contacts::orgNameLocked(std::string_view id) const {
  const Org* o = orgLocked(id);
  return o ? std::string_view(o->name) : std::string_view();
}

const Org* Contacts::orgLocked(std::string_view id) const {
  if (id.empty()) return nullptr;
  auto pos = orgByID_.find(id);
  return pos ? &orgs_[*pos] : nullptr;
}

std::optional<Contact> Contacts::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto pos = contactByID_.find(id);
  if (!pos) return std::nullopt;
  return contacts_[*pos];
}

std::optional<Org> Contacts::GetOrg(std::string_view id) const {
  if (id.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  const Org* o = orgLocked(id);
  if (o == nullptr) return std::nullopt;
  return *o;
}

// Looks the name up at the time of the call, so a renamed organisation shows its current name. The
// contact's own text is the fallback when the org_id is empty, names nothing, or names an
// organisation without a name.
std::string Contacts::CompanyOf(const Contact& c) const {
  std::shared_lock lock(mu_);
  const std::string_view name = orgNameLocked(c.org_id);
  return name.empty() ? c.company : std::string(name);
}

std::map<std::string, std::size_t, std::less<>> Contacts::MemberCounts() const {
  std::shared_lock lock(mu_);
  // Starts from the ids that name no organisation, then adds the existing organisations that have
  // members.
  std::map<std::string, std::size_t, std::less<>> out = strayMembers_;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i] > 0) out[orgs_[i].id] += members_[i];
  }
  return out;
}

// Sorts positions rather than records, so only the records finally returned get copied by the
// callers. With a limit it orders just the leading part, and a limit of 0 means all.
template <class Keep>
std::vector<std::uint32_t> Contacts::searchLocked(const std::vector<std::string>& lowerNames,
                                                  std::size_t count, Keep keep,
                                                  std::size_t limit) const {
  std::vector<std::uint32_t> pos;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (keep(i)) pos.push_back(i);
  }
  // Equal names stay in list order, so a cut list is the start of the whole one.
  const auto less = [&](std::uint32_t a, std::uint32_t b) {
    if (int c = lowerNames[a].compare(lowerNames[b]); c != 0) return c < 0;
    return a < b;
  };
  if (limit > 0 && pos.size() > limit) {
    std::partial_sort(pos.begin(), pos.begin() + static_cast<std::ptrdiff_t>(limit), pos.end(),
                      less);
    pos.resize(limit);
  } else {
    std::sort(pos.begin(), pos.end(), less);
  }
  return pos;
}

namespace {

// The query as searches compare it, and its digits when there are enough to look in phones.
struct Query {
  std::string text;
  std::string digits;

  Query(std::string_view q, std::string_view country)
      : text(base::ToLower(base::TrimSpace(q))) {
    if (std::string d = Canon(text, country); d.size() >= kMinPhoneDigits) digits = std::move(d);
  }

  bool hit(const std::string& card, std::span<const std::string> phones) const {
    if (card.find(text) != std::string::npos) return true;
    // An empty text is found in any string, so without this test a query with too few digits would
    // match every contact that has a phone.
    if (digits.empty()) return false;
    return std::ranges::any_of(
        phones, [&](const std::string& p) { return p.find(digits) != std::string::npos; });
  }
};

}  // namespace

// The whole answer, copies included, is made inside `indexed`, under the lock that keeps list and
// cache positions in step. The conditions are joined by "and"; an empty query skips the text test.
base::List<Contact> Contacts::All(const Filter& f, std::size_t limit) const {
  const base::Time now = base::Time::Now();
  return indexed([&](const std::string& cc) {
    const Query q(f.query, cc);
    const auto keep = [&](std::uint32_t i) {
      const Contact& c = contacts_[i];
      // Position i means the same record in contacts_ and in the cache, as both are kept in list
      // order.
      if (!q.text.empty() && !q.hit(contactCache_.text[i], contactCache_.phonesOf(i))) return false;
      if (!f.tag.empty() && !hasTag(c.tags, f.tag)) return false;
      if (!f.org.empty() && c.org_id != f.org) return false;
      if (!f.manager.empty() && c.manager != f.manager) return false;
      if (f.vip && !c.vip) return false;
      if (f.black && !c.black) return false;
      if (f.due && !DueNow(c.next_at, now)) return false;
      return true;
    };
    const auto pos = searchLocked(contactCache_.lowerName, contacts_.size(), keep, limit);
    base::List<Contact> out = base::List<Contact>::Empty();
    out.reserve(pos.size());
    for (std::uint32_t i : pos) out.push_back(contacts_[i]);
    return out;
  });
}

base::List<Org> Contacts::Orgs(const Filter& f, std::size_t limit) const {
  const base::Time now = base::Time::Now();
  return indexed([&](const std::string& cc) {
    const Query q(f.query, cc);
    const auto keep = [&](std::uint32_t i) {
      const Org& o = orgs_[i];
      if (!q.text.empty() && !q.hit(orgCache_.text[i], orgCache_.phonesOf(i))) return false;
      if (!f.tag.empty() && !hasTag(o.tags, f.tag)) return false;
      if (!f.manager.empty() && o.manager != f.manager) return false;
      if (f.vip && !o.vip) return false;
      if (f.black && !o.black) return false;
      if (f.due && !DueNow(o.next_at, now)) return false;
      return true;
    };
    const auto pos = searchLocked(orgCache_.lowerName, orgs_.size(), keep, limit);
    base::List<Org> out = base::List<Org>::Empty();
    out.reserve(pos.size());
    for (std::uint32_t i : pos) out.push_back(orgs_[i]);
    return out;
  });
}

base::List<std::string> Contacts::Tags() const {
  std::shared_lock lock(mu_);
  struct Tag {
    std::string lower;
    std::string text;
  };
  std::vector<Tag> tags;
  std::unordered_set<std::string> seen;
  const auto gather = [&](const base::List<std::string>& list) {
    for (const std::string& t : list) {
      const std::string_view trimmed = base::TrimSpace(t);
      if (trimmed.empty()) continue;
      std::string lower = base::ToLower(trimmed);
      // Insertion fails for a spelling already seen in another case, so "Urgent " followed by
      // "urgent" yields the single tag "Urgent". Contacts are gathered before organisations, so
      // their spelling wins.
      if (!seen.insert(lower).second) continue;
      tags.push_back({std::move(lower), std::string(trimmed)});
    }
  };
  for (const Contact& c : contacts_) gather(c.tags);
  for (const Org& o : orgs_) gather(o.tags);
  // The tags are copies by now, so the sorting need not hold up writers.
  lock.unlock();
  std::stable_sort(tags.begin(), tags.end(),
                   [](const Tag& a, const Tag& b) { return a.lower < b.lower; });
  base::List<std::string> out = base::List<std::string>::Empty();
  for (Tag& t : tags) out.push_back(std::move(t.text));
  return out;
}

base::List<Contact> Contacts::Birthdays(const base::Time& now) const {
  const std::string year = fmt::format("{:04d}", now.Year());
  const std::string day = fmt::format("{:02d}-{:02d}", now.Month(), now.Day());
  std::shared_lock lock(mu_);
  base::List<Contact> out = base::List<Contact>::Empty();
  for (const Contact& c : contacts_) {
    // The length test has to precede the substr: for a shorter text, size() - 5 would wrap round
    // and substr would throw. Comparing the last five characters covers both birthday forms, with
    // and without a year.
    if (c.birthday.empty() || c.no_greeting || c.black || c.last_greet == year ||
        c.phones.empty() || c.birthday.size() < 5 ||
        std::string_view(c.birthday).substr(c.birthday.size() - 5) != day) {
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Uses the code the index was built with, not a fresh one, so the number and the stored keys are
// made canonical alike. Callers go through `indexed`, which has checked that this code is current.
const Contact* Contacts::lookupLocked(std::string_view number) const {
  const std::string canon = Canon(number, indexCountry_);
  if (canon.empty()) return nullptr;
  auto pos = contactByPhone_.find(canon);
  return pos ? &contacts_[*pos] : nullptr;
}

const Org* Contacts::lookupOrgLocked(std::string_view number) const {
  const std::string canon = Canon(number, indexCountry_);
  if (canon.empty()) return nullptr;
  auto pos = orgByPhone_.find(canon);
  return pos ? &orgs_[*pos] : nullptr;
}

std::optional<Contact> Contacts::Lookup(std::string_view number) const {
  if (number.empty()) return std::nullopt;
  return indexed([&](const std::string&) -> std::optional<Contact> {
    const Contact* c = lookupLocked(number);
    if (c == nullptr) return std::nullopt;
    return *c;
  });
}

std::optional<Org> Contacts::LookupOrg(std::string_view number) const {
  if (number.empty()) return std::nullopt;
  return indexed([&](const std::string&) -> std::optional<Org> {
    const Org* o = lookupOrgLocked(number);
    if (o == nullptr) return std::nullopt;
    return *o;
  });
}

CallerMatch Contacts::Caller(std::string_view number) const {
  if (number.empty()) return {};
  // One lock for both steps: the organisation facts come from the same moment as the contact.
  return indexed([&](const std::string&) {
    CallerMatch m;
    if (const Contact* c = lookupLocked(number)) {
      // Null when the contact has no organisation or its org_id names none; the tests of `o` below
      // then leave the contact's own values.
      const Org* o = orgLocked(c->org_id);
      m.ContactID = c->id;
      m.OrgID = c->org_id;
      m.Name = c->name;
      // Either side is enough: a contact without the flag still counts as VIP if its organisation
      // has it, and the black list works the same way. The manager differs: the contact's own one
      // wins, and the organisation's only fills a gap.
      m.VIP = c->vip || (o && o->vip);
      m.Black = c->black || (o && o->black);
      m.Manager = c->manager;
      if (m.Manager.empty() && o) m.Manager = o->manager;
    } else if (const Org* o = lookupOrgLocked(number)) {
      m.OrgID = o->id;
      m.Name = o->name;
      m.VIP = o->vip;
      m.Black = o->black;
      m.Manager = o->manager;
    }
    return m;
  });
}

base::Result<> Contacts::PurgeContacts(const std::function<bool(const Contact&)>& filter, bool dry,
                                       std::vector<std::string>& ids) {
  std::unique_lock lock(mu_);
  ids = purgeSelect(contacts_, filter, !dry);
  // `ids` is filled by now, so a dry run reports what would go. Without any match nothing changed,
  // and both the rebuild and the write are skipped.
  if (dry || ids.empty()) return {};
  reindexLocked();
  // mu_ is still held here, as saveLocked reads the list itself; lookups wait until the write is
  // done.
  return saveLocked();
}

base::Result<> Contacts::PurgeOrgs(const std::function<bool(const Org&)>& filter, bool dry,
                                   std::vector<std::string>& ids) {
  std::unique_lock lock(mu_);
  ids = purgeSelect(orgs_, filter, !dry);
  if (dry || ids.empty()) return {};
  const std::set<std::string, std::less<>> gone(ids.begin(), ids.end());
  // Detaches the members before the rebuild; otherwise their ids would be counted as stray ones.
  // Contacts change too, which is why both files are written.
  for (auto& c : contacts_) {
    if (gone.contains(c.org_id)) c.org_id.clear();
  }
  reindexLocked();
  return saveAllLocked();
}

}  // namespace orbalt::store

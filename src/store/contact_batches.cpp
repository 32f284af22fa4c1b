// The imports' batches: contact rows and orders matched to stored contacts by number, under
// one lock and with one write.
#include <deque>
#include <unordered_map>

#include "base/utf8.h"
#include "store/contact_edits.h"
#include "store/contacts.h"
#include "store/password.h"
#include "store/phone.h"

namespace orbalt::store {

namespace {

// Canonical number to a contact's position, built once per batch; a later holder of a number
// wins (unlike Lookup). Keys view the search cache's numbers or the batch's own.
class BatchPhones {
 public:
  void add(std::string_view canon, std::uint32_t pos) {
    if (!canon.empty()) byCanon_[canon] = pos;
  }
  // A number computed for the batch, kept as long as the index.
  void addOwned(std::string canon, std::uint32_t pos) { add(owned_.emplace_back(std::move(canon)), pos); }
  std::optional<std::uint32_t> find(std::string_view canon) const {
    if (canon.empty()) return std::nullopt;
    auto it = byCanon_.find(canon);
    if (it == byCanon_.end()) return std::nullopt;
    return it->second;
  }
  void reserve(std::size_t n) { byCanon_.reserve(n); }

 private:
  std::deque<std::string> owned_;  // never moves what it holds
  std::unordered_map<std::string_view, std::uint32_t> byCanon_;
};

}  // namespace

base::Result<Contacts::SaveManyCounts> Contacts::SaveMany(std::vector<Contact> rows) {
  SaveManyCounts n;
  std::unique_lock lock(mu_);
  if (country_() != indexCountry_) reindexLocked();
  const std::string cc = indexCountry_;
  BatchPhones phones;
  phones.reserve(contactCache_.phones.size() + rows.size());
  for (std::uint32_t i = 0; i < contacts_.size(); ++i) {
    for (const std::string& p : contactCache_.phonesOf(i)) phones.add(p, i);
  }
  std::unordered_map<std::string, std::string> orgByName;
  for (const Org& o : orgs_) orgByName[base::ToLower(o.name)] = o.id;
  const base::Time now = base::Time::Now();

  const auto orgFor = [&](std::string_view company) -> std::string {
    const std::string_view name = base::TrimSpace(company);
    if (name.empty()) return {};
    const auto [it, added] = orgByName.try_emplace(base::ToLower(name));
    if (added) {
      orgs_.push_back(orgNamed(name, now));
      it->second = orgs_.back().id;
    }
    return it->second;
  };

  for (Contact& row : rows) {
    std::optional<std::uint32_t> found;
    for (const std::string& p : row.phones) {
      if ((found = phones.find(Canon(p, cc)))) break;
    }
    if (!found) {
      if (!row.company.empty()) row.org_id = orgFor(row.company);
      row.birthday = validBirthday(row.birthday).value_or("");
      row.phones = cleanList(row.phones);
      row.emails = cleanList(row.emails);
      row.addresses = cleanList(row.addresses);
      row.tags = cleanList(row.tags);
      // Lists the importer left unset are written as [] like every other card's.
      if (row.messengers.IsNull()) row.messengers.SetEmpty();
      if (row.note_log.IsNull()) row.note_log.SetEmpty();
      if (row.orders.IsNull()) row.orders.SetEmpty();
      row.id = NewID();
      row.created = now;
      row.updated = now;
      const auto pos = static_cast<std::uint32_t>(contacts_.size());
      for (const std::string& p : row.phones) phones.addOwned(Canon(p, cc), pos);
      contacts_.push_back(std::move(row));
      ++n.added;
      continue;
    }
    Contact& c = contacts_[*found];
    for (auto field : {&Contact::name, &Contact::salutation, &Contact::notes}) {
      if (!(row.*field).empty()) c.*field = row.*field;
    }
    if (!row.company.empty() && c.org_id.empty()) c.org_id = orgFor(row.company);
    if (!row.birthday.empty()) {
      if (auto b = validBirthday(row.birthday)) c.birthday = *b;
    }
    for (auto field : {&Contact::addresses, &Contact::phones, &Contact::emails, &Contact::tags}) {
      base::List<std::string> all = c.*field;
      all.insert(all.end(), (row.*field).begin(), (row.*field).end());
      c.*field = cleanList(all);
    }
    c.updated = now;
    ++n.updated;
  }
  reindexLocked();
  lock.unlock();
  if (auto r = saveChanged(true, true); !r) return base::Fail(r.error());
  return n;
}

base::Result<Contacts::OrderCounts> Contacts::ImportOrders(const OrderBatch& batch) {
  OrderCounts n;
  std::unique_lock lock(mu_);
  if (country_() != indexCountry_) reindexLocked();
  const std::string cc = indexCountry_;
  BatchPhones phones;
  phones.reserve(contactCache_.phones.size());
  for (std::uint32_t i = 0; i < contacts_.size(); ++i) {
    for (const std::string& p : contactCache_.phonesOf(i)) phones.add(p, i);
  }
  const base::Time now = base::Time::Now();
  for (const auto& [number, orders] : batch) {
    const auto pos = phones.find(Canon(number, cc));
    if (!pos) {
      n.unknown += static_cast<std::int64_t>(orders.size());
      continue;
    }
    Contact& c = contacts_[*pos];
    for (Order o : orders) {
      o.id = NewID();
      bool overwritten = false;
      if (!o.number.empty()) {
        for (Order& stored : c.orders) {
          if (stored.number != o.number) continue;
          const std::string id = stored.id;
          stored = o;
          stored.id = id;
          overwritten = true;
        }
      }
      if (!overwritten) c.orders.push_back(std::move(o));
      ++n.added;
    }
    c.updated = now;
  }
  // Orders and times are neither in the cards nor in the indexes, which so stay current.
  lock.unlock();
  if (auto r = saveChanged(true, false); !r) return base::Fail(r.error());
  return n;
}

}  // namespace orbalt::store

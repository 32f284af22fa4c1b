// Contacts that share a telephone number, and the merge of several into one.
#include <algorithm>
#include <numeric>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/utf8.h"
#include "store/contact_edits.h"
#include "store/contacts.h"

namespace orbalt::store {

namespace {

// Shorter numbers are extensions and service codes, which many clients share by chance.
constexpr std::size_t kDuplicateDigits = 5;

// The kept value unless it is blank; neither is trimmed.
const std::string& firstNonEmpty(const std::string& kept, const std::string& other) {
  return base::TrimSpace(kept).empty() ? other : kept;
}

base::List<std::string> joined(const base::List<std::string>& kept, const base::List<std::string>& other) {
  base::List<std::string> all = kept;
  all.insert(all.end(), other.begin(), other.end());
  return cleanList(all);
}

// Folds `o` into the merged record `m`: the first non-empty text wins, lists are joined
// without repeats, flags add up.
void fold(Contact& m, const Contact& o) {
  for (auto field : {&Contact::name, &Contact::salutation, &Contact::company, &Contact::org_id, &Contact::position,
                     &Contact::manager, &Contact::birthday}) {
    m.*field = firstNonEmpty(m.*field, o.*field);
  }
  if (m.next_at.empty()) {
    m.next_at = o.next_at;
    m.next_note = o.next_note;
  }
  if (!o.notes.empty() && m.notes.find(o.notes) == std::string::npos) {
    m.notes = std::string(base::TrimSpace(m.notes + "\n" + o.notes));
  }
  m.phones = joined(m.phones, o.phones);
  m.emails = joined(m.emails, o.emails);
  m.addresses = joined(m.addresses, o.addresses);
  m.tags = joined(m.tags, o.tags);
  base::List<Messenger> messengers = base::List<Messenger>::Empty();
  std::set<std::pair<std::string, std::string>> seen;
  for (const base::List<Messenger>* list : {&std::as_const(m.messengers), &o.messengers}) {
    for (const Messenger& x : *list) {
      if (seen.emplace(x.type, base::ToLower(x.value)).second) messengers.push_back(x);
    }
  }
  m.messengers = std::move(messengers);
  m.vip = m.vip || o.vip;
  m.black = m.black || o.black;
  m.no_greeting = m.no_greeting || o.no_greeting;
  m.note_log.insert(m.note_log.end(), o.note_log.begin(), o.note_log.end());
  m.orders.insert(m.orders.end(), o.orders.begin(), o.orders.end());
  if (o.created.Before(m.created)) m.created = o.created;
}

}  // namespace

std::vector<base::List<Contact>> Contacts::Duplicates() const {
  return indexed([&](const std::string&) {
    const std::size_t n = contacts_.size();
    std::vector<std::uint32_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0u);
    const auto find = [&](std::uint32_t x) {
      while (parent[x] != x) {
        parent[x] = parent[parent[x]];  // path halving
        x = parent[x];
      }
      return x;
    };
    // The phone index holds the first holder of every number in list order, which is what one
    // pass that records first holders would have met by then.
    for (std::uint32_t i = 0; i < n; ++i) {
      for (const std::string& p : contactCache_.phonesOf(i)) {
        if (p.size() < kDuplicateDigits) continue;
        const auto first = contactByPhone_.find(p);
        if (!first || *first == i) continue;
        const std::uint32_t a = find(i), b = find(*first);
        if (a != b) parent[a] = b;
      }
    }
    std::vector<std::uint32_t> root(n), size(n, 0);
    for (std::uint32_t i = 0; i < n; ++i) ++size[root[i] = find(i)];
    std::unordered_map<std::uint32_t, std::size_t> groupOf;
    std::vector<std::vector<std::uint32_t>> groups;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (size[root[i]] < 2) continue;
      const auto [it, added] = groupOf.try_emplace(root[i], groups.size());
      if (added) groups.emplace_back();
      groups[it->second].push_back(i);
    }
    for (auto& members : groups) {
      std::ranges::stable_sort(members, [&](std::uint32_t a, std::uint32_t b) {
        return contacts_[a].created.Before(contacts_[b].created);
      });
    }
    std::ranges::sort(groups, [&](const auto& a, const auto& b) {
      if (int c = contactCache_.lowerName[a[0]].compare(contactCache_.lowerName[b[0]]); c != 0) return c < 0;
      return a[0] < b[0];
    });
    std::vector<base::List<Contact>> out;
    out.reserve(groups.size());
    for (const auto& g : groups) {
      base::List<Contact>& list = out.emplace_back(base::List<Contact>::Empty());
      for (std::uint32_t i : g) list.push_back(contacts_[i]);
    }
    return out;
  });
}

base::Result<Contacts::Merged> Contacts::Merge(std::string_view keep, std::span<const std::string> ids) {
  std::unique_lock lock(mu_);
  const auto kept = contactByID_.find(keep);
  if (!kept) return base::Fail("клиент не найден");
  Merged out{contacts_[*kept], {}};
  Contact& m = out.contact;
  std::set<std::uint32_t> folded;
  for (const std::string& id : ids) {
    if (id == keep) continue;
    const auto pos = contactByID_.find(id);
    if (!pos || !folded.insert(*pos).second) continue;
    fold(m, contacts_[*pos]);
  }
  if (folded.empty()) return base::Fail("нечего объединять");
  std::ranges::sort(m.note_log, [](const Note& a, const Note& b) { return a.time.Before(b.time); });
  m.updated = base::Time::Now();

  base::List<Contact> rest = base::List<Contact>::Empty();
  rest.reserve(contacts_.size() - folded.size());
  for (std::uint32_t i = 0; i < contacts_.size(); ++i) {
    if (folded.contains(i)) {
      out.removed.push_back(contacts_[i].id);
    } else {
      rest.push_back(i == *kept ? m : std::move(contacts_[i]));
    }
  }
  contacts_ = std::move(rest);
  reindexLocked();
  lock.unlock();
  if (auto r = saveChanged(true, false); !r) return base::Fail(r.error());
  return out;
}

}  // namespace orbalt::store

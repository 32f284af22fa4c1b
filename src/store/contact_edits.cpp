// Saves and changes of single contacts and organisations, and the checks they pass first.
#include "store/contact_edits.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/utf8.h"
#include "store/password.h"

namespace orbalt::store {

base::List<std::string> cleanList(const base::List<std::string>& list) {
  // Starts from an empty list rather than a null one, so the result is not null even when nothing
  // is kept.
  base::List<std::string> out = base::List<std::string>::Empty();
  std::unordered_set<std::string> seen;
  for (const std::string& v : list) {
    const std::string_view t = base::TrimSpace(v);
    if (t.empty() || !seen.insert(base::ToLower(t)).second) continue;
    out.emplace_back(t);
  }
  return out;
}

base::List<Messenger> cleanMessengers(const base::List<Messenger>& list) {
  base::List<Messenger> out = base::List<Messenger>::Empty();
  for (const Messenger& m : list) {
    Messenger t{std::string(base::TrimSpace(m.type)), std::string(base::TrimSpace(m.value)),
                std::string(base::TrimSpace(m.label))};
    if (!t.type.empty() && !t.value.empty()) out.push_back(std::move(t));
  }
  return out;
}

base::Result<std::string> validNext(std::string_view text) {
  std::string s(text);
  // Replaced before parsing, so the text returned or quoted in the error has the space. Only one T
  // is changed: "2025-03-01TT18:00" still has a T before the hour and is refused.
  if (const auto t = s.find('T'); t != std::string::npos) s[t] = ' ';
  std::string out(base::TrimSpace(s));
  if (out.empty()) return out;
  const std::string_view v = out;
  // The date fills positions 0 to 9 and the separator position 10, so a time needs more than 11
  // characters. The size test comes first because it guards the index and both substrings.
  const bool dateTime = v.size() > 11 && v[10] == ' ' && base::ParseDate(v.substr(0, 10)) &&
                        base::ParseTimeOfDay(v.substr(11));
  if (dateTime || base::ParseDate(v)) return out;
  return base::Fail(fmt::format("неверная дата следующего контакта: {}", out));
}

base::Result<std::string> validBirthday(std::string_view text, base::Time now) {
  std::string out(base::TrimSpace(text));
  if (out.empty()) return out;
  const std::string_view v = out;
  // Text with this prefix is judged only as a birthday without a year: "--02-29" has 7 characters
  // and is read as "2000-02-29", while "--2-29" is refused for its length.
  if (v.starts_with("--")) {
    // Read in a leap year, so that 29 February is a birthday too.
    if (v.size() == 7 && base::ParseDate("2000-" + std::string(v.substr(2)))) return out;
  } else if (auto d = base::ParseDate(v); d && d->Before(now)) {
    return out;
  }
  return base::Fail(fmt::format("неверная дата рождения: {}", out));
}

// A failure leaves the contact partly normalised, with the fields handled so far already changed;
// the refused date itself stays as it was.
base::Result<> clean(Contact& c) {
  c.name = std::string(base::TrimSpace(c.name));
  c.salutation = std::string(base::TrimSpace(c.salutation));
  c.position = std::string(base::TrimSpace(c.position));
  c.phones = cleanList(c.phones);
  c.emails = cleanList(c.emails);
  c.addresses = cleanList(c.addresses);
  c.tags = cleanList(c.tags);
  c.messengers = cleanMessengers(c.messengers);
  auto next = validNext(c.next_at);
  if (!next) return base::Fail(next.error());
  c.next_at = std::move(*next);
  auto birthday = validBirthday(c.birthday);
  if (!birthday) return base::Fail(birthday.error());
  c.birthday = std::move(*birthday);
  // Tested after the clean-up, so a name of spaces and phones of spaces count as missing.
  if (c.name.empty() && c.phones.empty()) return base::Fail("укажите имя или телефон клиента");
  for (Order& o : c.orders) {
    // Only missing ids are filled in, so an order keeps its identity through later saves.
    if (o.id.empty()) o.id = NewID();
  }
  return {};
}

// The name is stored as given; trimming it and looking for a namesake are left to the caller.
Org orgNamed(std::string_view name, const base::Time& now) {
  Org o;
  o.id = NewID();
  o.name = std::string(name);
  o.created = now;
  o.updated = now;
  return o;
}

bool recordIDForm(std::string_view id) {
  // The length test also refuses the empty id, which all_of alone would accept.
  return id.size() == 10 && std::ranges::all_of(id, [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

namespace {

Note newNote(std::string_view author, std::string_view text) {
  return Note{NewID(), base::Time::Now(), std::string(author), std::string(text)};
}

}  // namespace

// Cleans the contact, then replaces the one with its id or appends a new one. A replacement takes
// everything from the request, orders included, except the creation time, the note log and the
// last greeting, which stay as stored.
base::Result<Contact> Contacts::Save(Contact c, const TakenFunc& taken) {
  if (auto r = clean(c); !r) return base::Fail(r.error());
  // A posted id that no contact has may still name a ticket's or an organisation's files; it
  // is kept only when it is free everywhere. The outside test may read the disk: no lock yet.
  const bool takenOutside = !c.id.empty() && taken && taken(c.id);

  std::unique_lock lock(mu_);
  // An organisation without a name is refused like an unknown one, as both give an empty name
  // here.
  if (!c.org_id.empty() && orgNameLocked(c.org_id).empty()) return base::Fail("организация не найдена");
  c.updated = base::Time::Now();
  if (auto pos = c.id.empty() ? std::nullopt : contactByID_.find(c.id)) {
    Contact& stored = contacts_[*pos];
    c.created = stored.created;
    // Moving out of the stored record is fine because it is overwritten as a whole just below.
    c.note_log = std::move(stored.note_log);
    c.last_greet = std::move(stored.last_greet);
    // Copied before the assignment replaces it, since reindexing needs the previous link; a new
    // contact has none and passes nullptr.
    const std::string oldOrg = stored.org_id;
    stored = c;
    reindexContactLocked(*pos, &oldOrg);
  } else {
    // For example, "../x" fails the form and an organisation's id is found in the index, so both
    // get a new id. An empty id fails the form too.
    const bool keepID = recordIDForm(c.id) && !takenOutside && orgByID_.find(c.id) == std::nullopt;
    if (!keepID) {
      c.id = NewID();
      // A log that came with a discarded id is dropped with it; a kept id keeps its log.
      c.note_log = base::List<Note>::Empty();
    }
    c.created = c.updated;
    contacts_.push_back(c);
    reindexContactLocked(static_cast<std::uint32_t>(contacts_.size() - 1), nullptr);
  }
  lock.unlock();
  if (auto r = saveChanged(true, false); !r) return base::Fail(r.error());
  return c;
}

// The change runs with mu_ held, so it must not call methods that lock it, such as Save. Its
// result is stored without passing through clean.
base::Result<Contact> Contacts::Update(std::string_view id, const Change& change) {
  std::unique_lock lock(mu_);
  auto pos = contactByID_.find(id);
  if (!pos) return base::Fail("клиент не найден");
  // A copy with lists of its own: the change may append to them and still fail.
  Contact c = contacts_[*pos];
  if (auto r = change(c); !r) return base::Fail(r.error());
  c.updated = base::Time::Now();
  const std::string oldOrg = contacts_[*pos].org_id;
  contacts_[*pos] = c;
  reindexContactLocked(*pos, &oldOrg);
  lock.unlock();
  if (auto r = saveChanged(true, false); !r) return base::Fail(r.error());
  return c;
}

// Blank text is refused before the contact is looked up, so that error wins over an unknown id.
base::Result<Contact> Contacts::AddNote(std::string_view id, std::string_view author, std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return base::Fail("пустая заметка");
  return Update(id, [&](Contact& c) -> base::Result<> {
    c.note_log.push_back(newNote(author, t));
    return {};
  });
}

base::Result<Org> Contacts::SaveOrg(Org o) {
  o.name = std::string(base::TrimSpace(o.name));
  if (o.name.empty()) return base::Fail("укажите название организации");
  o.phones = cleanList(o.phones);
  o.emails = cleanList(o.emails);
  o.addresses = cleanList(o.addresses);
  o.tags = cleanList(o.tags);
  o.messengers = cleanMessengers(o.messengers);
  o.tax_id = std::string(base::TrimSpace(o.tax_id));
  o.website = std::string(base::TrimSpace(o.website));
  auto next = validNext(o.next_at);
  if (!next) return base::Fail(next.error());
  o.next_at = std::move(*next);

  std::unique_lock lock(mu_);
  o.updated = base::Time::Now();
  // Checked under the same lock as the insertion, so two simultaneous saves cannot both take one
  // name. Skipping its own id lets an organisation change the case of its name.
  for (const Org& other : orgs_) {
    if (other.id != o.id && base::EqualFold(other.name, o.name)) {
      return base::Fail(fmt::format("организация «{}» уже есть", o.name));
    }
  }
  if (auto pos = o.id.empty() ? std::nullopt : orgByID_.find(o.id)) {
    o.created = orgs_[*pos].created;
    o.note_log = orgs_[*pos].note_log;
    orgs_[*pos] = o;
  } else {
    // Unlike a contact's, an unknown id is never kept here.
    o.id = NewID();
    o.created = o.updated;
    o.note_log = base::List<Note>::Empty();
    orgs_.push_back(o);
  }
  // The name is part of every member's card: everything is rebuilt.
  reindexLocked();
  lock.unlock();
  if (auto r = saveChanged(false, true); !r) return base::Fail(r.error());
  return o;
}

base::Result<Org> Contacts::AddOrgNote(std::string_view id, std::string_view author, std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return base::Fail("пустая заметка");
  std::unique_lock lock(mu_);
  auto pos = id.empty() ? std::nullopt : orgByID_.find(id);
  if (!pos) return base::Fail("организация не найдена");
  // Changed in place: notes are not part of the card, and the id the indexes view stays.
  Org& stored = orgs_[*pos];
  stored.note_log.push_back(newNote(author, t));
  stored.updated = base::Time::Now();
  // Copied while the lock is held: after unlocking, another thread may change or move the stored
  // record.
  Org o = stored;
  lock.unlock();
  if (auto r = saveChanged(false, true); !r) return base::Fail(r.error());
  return o;
}

}  // namespace orbalt::store

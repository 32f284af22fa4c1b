/*
 * Keeps the tickets in one list guarded by a shared mutex and writes the whole list to its file
 * after changes. Opening fills the list and works out the next number; readers then take the lock
 * shared and hand out copies, while changes take it exclusively, edit the list and pass the lock
 * to saveAfter, which releases it before the slow write. Purges differ in writing while the lock
 * is still held. A failed write does not undo the change in memory, so the next successful save
 * carries it along.
 */
#include "store/tickets.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/utf8.h"
#include "store/jsonfile.h"
#include "store/password.h"
#include "store/purge.h"

namespace orbalt::store {

namespace fs = std::filesystem;

// These tables also decide which values are valid, so a new key here is accepted by Create and
// Change at once; a new priority also needs its place in priorityRank. The transparent comparison
// allows lookups by string_view.
const std::map<std::string, std::string, std::less<>> ticketPriorityLabels = {
    {"critical", "критический"}, {"high", "высокий"}, {"medium", "средний"}, {"low", "низкий"}};
const std::map<std::string, std::string, std::less<>> ticketStatusLabels = {
    {"new", "новое"}, {"work", "в работе"}, {"done", "решено"}};

namespace {

constexpr const char* kNotFound = "заявка не найдена";
constexpr const char* kBadPriority = "неверный приоритет";
constexpr const char* kBadStatus = "неверный статус";

// The work order's rank of a priority; one outside the table ranks with "critical".
int priorityRank(std::string_view p) {
  // Lower ranks come first in the list.
  if (p == "high") return 1;
  if (p == "medium") return 2;
  if (p == "low") return 3;
  return 0;
}

// A key outside the table gives an empty text, so a history entry can still be built for a ticket
// whose stored value is unknown.
std::string labelOf(const std::map<std::string, std::string, std::less<>>& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

// "02.01.2006 15:04" at the time's own offset, the one it was given in.
std::string dueText(const base::Time& t) {
  // Padded to a fixed width, for example "05.03.2024 09:07".
  return fmt::format("{:02d}.{:02d}.{:04d} {:02d}:{:02d}", t.Day(), t.Month(), t.Year(), t.Hour(), t.Minute());
}

}  // namespace

bool Ticket::Overdue(const base::Time& now) const {
  // The comparison is strict: a ticket due exactly at `now` is not overdue yet.
  return status != "done" && !due.IsZero() && now.After(due);
}

// Calling an empty std::function throws, so a missing clock is replaced here and the methods can
// call now_ without a check.
Tickets::Tickets(fs::path path, Clock now)
    : now_(now ? std::move(now) : Clock([] { return base::Time::Now(); })), file_(std::move(path)) {}

base::Result<std::shared_ptr<Tickets>> OpenTickets(const fs::path& path, Tickets::Clock now) {
  // The constructor is private and open to this friend function, which std::make_shared could not
  // use. No lock is needed below, as nobody else has the store yet.
  std::shared_ptr<Tickets> t(new Tickets(path, std::move(now)));
  if (auto r = readJSONFile(path, t->list_); !r) return base::Fail(r.error());
  // A store without tickets is written back as [], not null.
  if (t->list_.IsNull()) t->list_.SetEmpty();
  // With stored numbers 4, 9 and 7 the next ticket gets 10; with none, next_ keeps its initial 1.
  for (const Ticket& x : t->list_) t->next_ = std::max(t->next_, x.num + 1);
  return t;
}

// The pointer leads into list_, so it is good only while the caller holds the lock and adds or
// removes no tickets.
Ticket* Tickets::findLocked(std::string_view id) {
  auto it = std::ranges::find_if(list_, [&](const Ticket& t) { return t.id == id; });
  return it == list_.end() ? nullptr : &*it;
}

base::Result<> Tickets::saveAfter(std::unique_lock<std::shared_mutex>& lock) {
  // The snapshot must be taken before unlocking, so that it holds exactly the caller's change.
  // After this call the caller no longer has the lock and must not touch list_ or pointers into
  // it.
  SnapshotFile::Snapshot s = file_.Take(list_);
  lock.unlock();
  return SnapshotFile::Write(std::move(s));
}

base::Result<> Tickets::saveLocked() { return SnapshotFile::Write(file_.Take(list_)); }

base::Result<> Tickets::PurgeTickets(const std::function<bool(const Ticket&)>& filter, bool dry,
                                     std::vector<std::string>& ids) {
  std::unique_lock lock(mu_);
  // `ids` is replaced in a dry run too, which is how the caller learns what would be deleted; the
  // last argument decides whether the selected tickets are removed.
  ids = purgeSelect(list_, filter, !dry);
  if (dry || ids.empty()) return {};
  return saveLocked();
}

// Reading ---------------------------------------------------------------------------------

base::List<Ticket> Tickets::List(const TicketFilter& f) const {
  // Read once, so every ticket is judged against the same moment.
  const base::Time now = now_();
  // A query of blanks alone becomes empty and selects everything.
  const std::string query = base::ToLower(base::TrimSpace(f.query));

  // What the work order compares, taken once per selected ticket.
  struct Key {
    const Ticket* t;
    bool done;
    bool overdue;
    int rank;
  };
  // Held to the end, because the keys point into list_ until the tickets are copied out.
  std::shared_lock lock(mu_);
  std::vector<Key> keys;
  for (const Ticket& t : list_) {
    const bool done = t.status == "done";
    // "open" is not a stored status: it matches whatever is not done, while other values must
    // match exactly.
    if (!f.status.empty() && !(f.status == "open" ? !done : f.status == t.status)) continue;
    if (!f.assignee.empty() && f.assignee != t.assignee) continue;
    if (!f.contact.empty() && f.contact != t.contact_id) continue;
    if (!f.org.empty() && f.org != t.org_id) continue;
    const bool overdue = t.Overdue(now);
    if (f.overdue && !overdue) continue;
    if (!f.own.empty() && f.own != t.assignee && f.own != t.created_by) continue;
    if (!query.empty()) {
      // The fields are searched as one text, so ticket 12 titled "Printer" is found by "12 pri" as
      // well as by "2".
      const std::string text = base::ToLower(fmt::format("{} {} {} {}", t.num, t.title, t.text, t.phone));
      if (text.find(query) == std::string::npos) continue;
    }
    keys.push_back({&t, done, overdue, priorityRank(t.priority)});
  }
  // Each test is reached only when the earlier ones tie. An overdue "low" ticket therefore comes
  // before a "critical" one that still has time, and among two "high" ones the one with a deadline
  // comes first. Full ties keep the store's order.
  std::ranges::stable_sort(keys, [](const Key& a, const Key& b) {
    if (a.done != b.done) return !a.done;
    if (a.done) return a.t->resolved.After(b.t->resolved);
    if (a.overdue != b.overdue) return a.overdue;
    if (a.rank != b.rank) return a.rank < b.rank;
    const bool dueA = !a.t->due.IsZero(), dueB = !b.t->due.IsZero();
    if (dueA != dueB) return dueA;
    // Also true when neither ticket has a due time, so those fall back to the newest first.
    if (a.t->due.Equal(b.t->due)) return a.t->created.After(b.t->created);
    return a.t->due.Before(b.t->due);
  });
  base::List<Ticket> out;
  out.reserve(keys.size());
  for (const Key& k : keys) out.push_back(*k.t);
  return out;
}

std::optional<Ticket> Tickets::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  for (const Ticket& t : list_) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

TicketCounts Tickets::Counts(std::string_view ext) const {
  const base::Time now = now_();
  TicketCounts c;
  std::shared_lock lock(mu_);
  for (const Ticket& t : list_) {
    // An empty `ext` counts everybody's tickets; otherwise only those assigned to that extension
    // count.
    if (t.status == "done" || (!ext.empty() && t.assignee != ext)) continue;
    ++c.open;
    if (t.Overdue(now)) ++c.overdue;
  }
  return c;
}

// Changes ---------------------------------------------------------------------------------

base::Result<> Tickets::Create(std::string_view ext, Ticket& t) {
  // The checks run before the lock is taken, so a refused ticket uses up no number. The caller's
  // object may already be trimmed or completed by then.
  t.title = std::string(base::TrimSpace(t.title));
  if (t.title.empty()) return base::Fail("напишите, в чём проблема или запрос");
  if (t.priority.empty()) t.priority = "medium";
  if (!ticketPriorityLabels.contains(t.priority)) return base::Fail(kBadPriority);
  // Whatever status the caller brought is overwritten: a ticket with somebody responsible starts
  // as being worked on.
  t.status = t.assignee.empty() ? "new" : "work";

  const base::Time now = now_();
  std::unique_lock lock(mu_);
  t.id = NewID();
  // Number and increment happen under the same exclusive lock, so two tickets created at once
  // cannot share a number.
  t.num = next_;
  t.created = now;
  t.updated = now;
  t.created_by = std::string(ext);
  // Comments, resolution and warning are reset, so a caller cannot bring its own values for what
  // the store keeps.
  t.comments = base::List<TicketComment>();
  t.resolved = {};
  t.warned = {};
  t.history = base::List<TicketEvent>{
      {now, std::string(ext), "Заявка создана, приоритет: " + labelOf(ticketPriorityLabels, t.priority)}};
  if (!t.assignee.empty()) t.history.push_back({now, std::string(ext), "Ответственный: " + t.assignee});
  ++next_;
  list_.push_back(t);
  return saveAfter(lock);
}

base::Result<std::pair<Ticket, std::vector<std::string>>> Tickets::Change(std::string_view id,
                                                                          std::string_view ext,
                                                                          const TicketChange& ch) {
  const base::Time now = now_();
  std::unique_lock lock(mu_);
  Ticket* stored = findLocked(id);
  if (stored == nullptr) return base::Fail(kNotFound);
  // The edits go to a copy. An invalid priority or status returns halfway through, and the stored
  // ticket must then be unchanged, including its history.
  Ticket t = *stored;
  std::vector<std::string> changes;
  auto note = [&](std::string text) {
    // Copied here and moved on the next line; the other way round, the history would get an
    // emptied text.
    t.history.push_back({now, std::string(ext), text});
    changes.push_back(std::move(text));
  };

  if (ch.title) {
    const std::string_view title = base::TrimSpace(*ch.title);
    // A blank title is ignored, as a ticket must keep one.
    if (!title.empty() && title != t.title) {
      t.title = std::string(title);
      note("Тема изменена");
    }
  }
  if (ch.text && *ch.text != t.text) {
    t.text = *ch.text;
    note("Описание изменено");
  }
  if (ch.priority && *ch.priority != t.priority) {
    if (!ticketPriorityLabels.contains(*ch.priority)) return base::Fail(kBadPriority);
    const std::string old = labelOf(ticketPriorityLabels, t.priority);
    t.priority = *ch.priority;
    note("Приоритет: " + old + " → " + labelOf(ticketPriorityLabels, t.priority));
  }
  if (ch.assignee && *ch.assignee != t.assignee) {
    t.assignee = *ch.assignee;
    // This happens before the status step, so a status in the same request has the last word: a
    // "new" ticket given both an assignee and the status "new" goes to "work" here and back to
    // "new" below.
    if (!t.assignee.empty() && t.status == "new") t.status = "work";
    note(t.assignee.empty() ? std::string("Ответственный снят") : "Ответственный: " + t.assignee);
  }
  if (ch.due && !ch.due->Equal(t.due)) {
    t.due = *ch.due;
    // The earlier warning belonged to the old deadline; clearing it marks the new one as not yet
    // warned about.
    t.warned = {};
    note(t.due.IsZero() ? std::string("Срок снят") : "Срок: " + dueText(t.due));
  }
  if (ch.status && *ch.status != t.status) {
    if (!ticketStatusLabels.contains(*ch.status)) return base::Fail(kBadStatus);
    const std::string old = labelOf(ticketStatusLabels, t.status);
    t.status = *ch.status;
    // Reopening a ticket clears the time of resolution, which List uses to order done tickets.
    t.resolved = t.status == "done" ? now : base::Time();
    note("Статус: " + old + " → " + labelOf(ticketStatusLabels, t.status));
  }
  if (ch.contact_id && *ch.contact_id != t.contact_id) {
    t.contact_id = *ch.contact_id;
    note("Клиент изменён");
  }
  if (ch.org_id && *ch.org_id != t.org_id) {
    t.org_id = *ch.org_id;
    note("Организация изменена");
  }
  // The phone is the one field here that changes without a history entry.
  if (ch.phone && *ch.phone != t.phone) t.phone = std::string(base::TrimSpace(*ch.phone));

  // Reached even when no field differed, so such a request still renews the time and writes the
  // file.
  t.updated = now;
  *stored = t;
  auto saved = saveAfter(lock);
  if (!saved) return base::Fail(saved.error());
  // `t` is this call's own copy and may be used after the lock is gone, unlike `stored`.
  return std::pair{std::move(t), std::move(changes)};
}

base::Result<Ticket> Tickets::Comment(std::string_view id, std::string_view ext, std::string_view text,
                                      const base::List<std::string>& files) {
  const std::string_view trimmed = base::TrimSpace(text);
  // Attachments without any text are enough for a comment.
  if (trimmed.empty() && files.empty()) return base::Fail("пустой комментарий");
  const base::Time now = now_();
  std::unique_lock lock(mu_);
  Ticket* t = findLocked(id);
  if (t == nullptr) return base::Fail(kNotFound);
  t->comments.push_back({NewID(), now, std::string(ext), std::string(trimmed), files});
  t->updated = now;
  // A comment from the responsible extension shows that work has begun. The test for an empty
  // `ext` keeps an administrator's comment from matching a ticket that has no assignee.
  if (t->status == "new" && !ext.empty() && ext == t->assignee) t->status = "work";
  // Copied before saving, because saveAfter releases the lock and `t` points into the list.
  Ticket out = *t;
  if (auto r = saveAfter(lock); !r) return base::Fail(r.error());
  return out;
}

void Tickets::MarkWarned(const std::vector<std::string>& ids, const base::Time& at) {
  std::unique_lock lock(mu_);
  bool marked = false;
  for (const std::string& id : ids) {
    if (Ticket* t = findLocked(id); t != nullptr) {
      t->warned = at;
      marked = true;
    }
  }
  if (marked) (void)saveAfter(lock);
}

base::Result<> Tickets::Delete(std::string_view id) {
  std::unique_lock lock(mu_);
  std::erase_if(list_, [&](const Ticket& t) { return t.id == id; });
  return saveAfter(lock);
}

void Tickets::MoveContact(const std::vector<std::string>& from, std::string_view to) {
  // Holds views of the strings in `from`, which outlive the set, so each ticket is checked without
  // copying its contact id.
  const std::unordered_set<std::string_view> merged(from.begin(), from.end());
  std::unique_lock lock(mu_);
  bool moved = false;
  for (Ticket& t : list_) {
    if (!merged.contains(t.contact_id)) continue;
    // Neither the history nor the time of the last update is touched: the client is the same
    // person under another id.
    t.contact_id = std::string(to);
    moved = true;
  }
  if (moved) (void)saveAfter(lock);
}

}  // namespace orbalt::store

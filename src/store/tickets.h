// The CRM's service tickets: a client's request or problem that staff work on, with a running
// number, a priority, a status, a responsible extension, a deadline, comments and a history
// that the store writes itself. Held in memory and mirrored whole in "tickets.json".
//
// Lock order: this store's mu_, then its file's mutex. The store calls no other store. A change
// holds mu_ exclusively while it edits the list and encodes it, and writes the file after
// releasing it; the snapshot numbering keeps an older list from landing over a newer one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/snapshot_file.h"

namespace orbalt::store {

struct TicketComment {
  std::string id;
  base::Time time;
  std::string by;  // the writer's extension; empty for the administrator
  std::string text;
  base::List<std::string> files;  // attachments of the same ticket that the comment refers to

  bool operator==(const TicketComment&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &TicketComment::id),
      base::json::Field("time", &TicketComment::time),
      base::json::Field("by", &TicketComment::by),
      base::json::Field("text", &TicketComment::text),
      base::json::OmitEmpty("files", &TicketComment::files));
};

struct TicketEvent {
  base::Time time;
  std::string by;  // whose action caused it; empty for the administrator
  std::string text;

  bool operator==(const TicketEvent&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("time", &TicketEvent::time),
      base::json::Field("by", &TicketEvent::by),
      base::json::Field("text", &TicketEvent::text));
};

struct Ticket {
  std::string id{};
  std::int64_t num = 0;  // shown after "№"; unique in the store
  std::string title{};
  std::string text{};
  std::string contact_id{};
  std::string org_id{};
  std::string phone{};
  std::string call_id{};   // the call record the ticket was opened from
  std::string priority{};  // "low", "medium", "high" or "critical"
  std::string status{};    // "new", "work" or "done"
  std::string assignee{};  // the responsible extension
  base::Time due{};        // zero: none
  base::Time created{};
  std::string created_by{};  // empty when the administrator panel created it
  base::Time updated{};
  base::Time resolved{};  // when the status last became "done"; zero while not done
  base::List<TicketComment> comments{};
  base::List<TicketEvent> history{};
  base::Time warned{};  // the last overdue warning for the current due time; zero: none

  bool operator==(const Ticket&) const = default;

  // Not done, with a due time that `now` has passed.
  bool Overdue(const base::Time& now) const;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &Ticket::id),
      base::json::Field("num", &Ticket::num),
      base::json::Field("title", &Ticket::title),
      base::json::Field("text", &Ticket::text),
      base::json::Field("contact_id", &Ticket::contact_id),
      base::json::Field("org_id", &Ticket::org_id),
      base::json::Field("phone", &Ticket::phone),
      base::json::OmitEmpty("call_id", &Ticket::call_id),
      base::json::Field("priority", &Ticket::priority),
      base::json::Field("status", &Ticket::status),
      base::json::Field("assignee", &Ticket::assignee),
      base::json::Field("due", &Ticket::due),
      base::json::Field("created", &Ticket::created),
      base::json::Field("created_by", &Ticket::created_by),
      base::json::Field("updated", &Ticket::updated),
      base::json::Field("resolved", &Ticket::resolved),
      base::json::Field("comments", &Ticket::comments),
      base::json::Field("history", &Ticket::history),
      base::json::Field("warned", &Ticket::warned));
};

// A request to change a ticket: an absent field (or null) leaves it as it is.
struct TicketChange {
  std::optional<std::string> title;
  std::optional<std::string> text;
  std::optional<std::string> priority;
  std::optional<std::string> status;
  std::optional<std::string> assignee;
  std::optional<base::Time> due;
  std::optional<std::string> contact_id;
  std::optional<std::string> org_id;
  std::optional<std::string> phone;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("title", &TicketChange::title),
      base::json::Field("text", &TicketChange::text),
      base::json::Field("priority", &TicketChange::priority),
      base::json::Field("status", &TicketChange::status),
      base::json::Field("assignee", &TicketChange::assignee),
      base::json::Field("due", &TicketChange::due),
      base::json::Field("contact_id", &TicketChange::contact_id),
      base::json::Field("org_id", &TicketChange::org_id),
      base::json::Field("phone", &TicketChange::phone));
};

// The people's names of the priorities and statuses; a value is valid exactly when it is a key.
extern const std::map<std::string, std::string, std::less<>> ticketPriorityLabels;
extern const std::map<std::string, std::string, std::less<>> ticketStatusLabels;

// What List selects; empty texts and a false flag select everything.
struct TicketFilter {
  std::string query{};   // in the number, title, description and phone, ignoring case
  std::string status{};  // a status, or "open" for every one but "done"
  std::string assignee{};
  std::string contact{};  // contact_id
  std::string org{};      // org_id
  bool overdue = false;  // overdue ones only
  std::string own{};     // an extension that is the assignee or the author
};

// Tickets not done and, among them, the overdue ones.
struct TicketCounts {
  std::int64_t open = 0;
  std::int64_t overdue = 0;
  bool operator==(const TicketCounts&) const = default;
};

class Tickets {
 public:
  using Clock = std::function<base::Time()>;

  Tickets(const Tickets&) = delete;
  Tickets& operator=(const Tickets&) = delete;

  // Reads the file (missing or blank: no tickets; a decoding error as "path: cause"). The next
  // number is the highest one plus one, at least 1. `now` tells the store the time (Time::Now
  // when empty).
  friend base::Result<std::shared_ptr<Tickets>> OpenTickets(const std::filesystem::path& path, Clock now);

  // Copies of the selected tickets in work order: open before done; done ones by resolution,
  // latest first; open ones overdue first, then by priority, those with a due time first, then
  // the same due time (or none) newest created first, else the earlier due time first.
  base::List<Ticket> List(const TicketFilter& f) const;
  std::optional<Ticket> Get(std::string_view id) const;
  TicketCounts Counts(std::string_view ext) const;

  // Completes and stores a new ticket (`t` comes back completed): trimmed title, priority
  // "medium" when empty, status by the assignee, number, times, author and the first history.
  base::Result<> Create(std::string_view ext, Ticket& t);
  // Applies the present fields that differ, in a fixed order, each with its history entry; the
  // ticket after the change and the texts of the new entries. Nothing is applied when the
  // priority or the status is not valid.
  base::Result<std::pair<Ticket, std::vector<std::string>>> Change(std::string_view id, std::string_view ext,
                                                                   const TicketChange& ch);
  base::Result<Ticket> Comment(std::string_view id, std::string_view ext, std::string_view text,
                               const base::List<std::string>& files);
  // Notes an overdue warning on every listed ticket with one write of the file; unknown ids do
  // nothing (none known: no write) and a failed write is not reported.
  void MarkWarned(const std::vector<std::string>& ids, const base::Time& at);
  // An unknown id is no error; the file is written all the same.
  base::Result<> Delete(std::string_view id);
  // Moves the tickets of the merged contacts to the target; writes only when one moved, and a
  // failed write is not reported.
  void MoveContact(const std::vector<std::string>& from, std::string_view to);

  // For work over the list under one lock (purges): holds mu_ for writing, which saveLocked
  // expects.
  std::unique_lock<std::shared_mutex> Lock() { return std::unique_lock(mu_); }
  // Writes the file from the list as it is now, while the caller holds the lock.
  base::Result<> saveLocked();

  // Deletes the tickets that `filter` accepts, in store order, and writes the file; a dry run
  // changes nothing. The deleted ids; a failed write leaves the deletion in memory and is
  // returned.
  base::Result<> PurgeTickets(const std::function<bool(const Ticket&)>& filter, bool dry,
                              std::vector<std::string>& ids);

  const std::filesystem::path& Path() const { return file_.Path(); }
  // Replaces the file writer (vault::WriteFileAtomic); only for tests.
  void setWriterForTesting(SnapshotFile::WriteFunc w) { file_.setWriterForTesting(std::move(w)); }

 private:
  Tickets(std::filesystem::path path, Clock now);

  Ticket* findLocked(std::string_view id);
  // Encodes the list under the lock the caller holds and writes it after releasing the lock.
  base::Result<> saveAfter(std::unique_lock<std::shared_mutex>& lock);

  const Clock now_;
  mutable std::shared_mutex mu_;
  base::List<Ticket> list_;  // in creation order, as in the file
  std::int64_t next_ = 1;
  SnapshotFile file_;
};

base::Result<std::shared_ptr<Tickets>> OpenTickets(const std::filesystem::path& path,
                                                   Tickets::Clock now = {});

}  // namespace orbalt::store

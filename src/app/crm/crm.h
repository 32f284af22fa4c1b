// The CRM API's shared pieces: who may see and change tickets, the list filter of a request, and
// the rows and cards that the contact, organisation and ticket routes answer with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/audit.h"
#include "app/crm/files.h"
#include "base/json.h"
#include "base/time.h"
#include "http/request.h"
#include "store/cdr.h"
#include "store/contacts.h"
#include "store/sms.h"
#include "store/tickets.h"

namespace orbalt::app {

// Operators see this many contacts of a list at most, the administrator panel more.
inline constexpr std::size_t kContactsCapOp = 500;
inline constexpr std::size_t kContactsCapAdmin = 2000;
inline constexpr std::size_t kTicketsCap = 1000;
// A card's history: the newest calls and messages of the last two years.
inline constexpr int kHistoryCalls = 300;
inline constexpr int kHistorySMS = 500;
// A comment's notice text, in code points.
inline constexpr std::size_t kCommentNoticeText = 120;

// Every ticket, not only the actor's own.
bool seesAllTickets(const Actor& a);
// May change the ticket: sees every ticket, or is its assignee or author.
bool canEditTicket(const Actor& a, const store::Ticket& t);
// Who uploaded a file, as ".meta.json" and the listings name them.
std::string byName(const Actor& a);
// The text trimmed and, when longer than `n` code points, its first `n` and "…".
std::string cutText(std::string_view text, std::size_t n);
// The contact and organisation lists' filter from the query: "q", "tag", "org", "manager", and
// the flags "vip", "black", "due", each set only by "1".
store::Filter filterFrom(const http::Request& r);

// What the routes shared by a contact and an organisation need of the record found.
struct crmRecord {
  std::string id;
  // Answers the card.
  std::function<void(http::Response&)> card;
  // The deletion, refused with `deleteDenied` to anyone but the administrator, and its audit entry.
  std::string_view deleteDenied;
  std::function<base::Result<>()> remove;
  std::string removedAudit;
  // Appends a note by `author` and answers the updated record, or 400 with the store's error.
  std::function<void(http::Response&, std::string_view author, std::string_view text)> note;
};

// A contact as lists show it: the record, then the name of its organisation (or its company).
struct contactRow : store::Contact {
  std::string org_name;
  static constexpr auto kJsonFields = std::tuple_cat(
      store::Contact::kJsonFields, base::json::Fields(base::json::Field("org_name", &contactRow::org_name)));
};

// An organisation as lists show it, with the number of its contacts.
struct orgRow : store::Org {
  std::int64_t members = 0;
  static constexpr auto kJsonFields =
      std::tuple_cat(store::Org::kJsonFields, base::json::Fields(base::json::Field("members", &orgRow::members)));
};

// A ticket as lists show it.
struct ticketRow {
  std::string id;
  std::int64_t num = 0;
  std::string title;
  std::string priority;
  std::string status;
  std::string assignee;
  base::Time due;
  base::Time created;
  bool overdue = false;
  std::string contact;  // the contact's name
  std::string org;      // the organisation's name
  std::string phone;
  bool mine = false;  // the actor is its assignee or author
  std::int64_t comments = 0;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &ticketRow::id), base::json::Field("num", &ticketRow::num),
      base::json::Field("title", &ticketRow::title), base::json::Field("priority", &ticketRow::priority),
      base::json::Field("status", &ticketRow::status), base::json::Field("assignee", &ticketRow::assignee),
      base::json::Field("due", &ticketRow::due), base::json::Field("created", &ticketRow::created),
      base::json::Field("overdue", &ticketRow::overdue), base::json::Field("contact", &ticketRow::contact),
      base::json::Field("org", &ticketRow::org), base::json::Field("phone", &ticketRow::phone),
      base::json::Field("mine", &ticketRow::mine), base::json::Field("comments", &ticketRow::comments));
};

// The calls and messages of a set of numbers: [] for no numbers, null when none matched.
struct crmHistory {
  base::List<store::CDR> calls;
  base::List<store::SMS> sms;
};

// The organisation a contact card names.
struct cardOrg {
  std::string id;
  std::string name;
  bool vip = false;
  bool black = false;
  std::string manager;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &cardOrg::id), base::json::Field("name", &cardOrg::name),
      base::json::Field("vip", &cardOrg::vip), base::json::Field("black", &cardOrg::black),
      base::json::Field("manager", &cardOrg::manager));
};

// A contact's card; the optional parts follow the actor's permissions.
struct contactCardView {
  store::Contact contact;
  base::List<store::CDR> calls;
  std::optional<cardOrg> org;
  std::optional<base::List<store::SMS>> sms;
  std::optional<base::List<FileInfo>> files;
  std::optional<base::List<ticketRow>> tickets;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("contact", &contactCardView::contact), base::json::Field("calls", &contactCardView::calls),
      base::json::OmitEmpty("org", &contactCardView::org), base::json::OmitEmpty("sms", &contactCardView::sms),
      base::json::OmitEmpty("files", &contactCardView::files),
      base::json::OmitEmpty("tickets", &contactCardView::tickets));
};

// An organisation's card: its members and the history of its and their numbers.
struct orgCardView {
  store::Org org;
  base::List<contactRow> members;
  base::List<store::CDR> calls;
  std::optional<base::List<store::SMS>> sms;
  std::optional<base::List<FileInfo>> files;
  std::optional<base::List<ticketRow>> tickets;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("org", &orgCardView::org), base::json::Field("members", &orgCardView::members),
      base::json::Field("calls", &orgCardView::calls), base::json::OmitEmpty("sms", &orgCardView::sms),
      base::json::OmitEmpty("files", &orgCardView::files), base::json::OmitEmpty("tickets", &orgCardView::tickets));
};

}  // namespace orbalt::app

// The CRM API's dispatcher with the sections' permission gates, and what the sections share:
// the rights on tickets, the list filter, the rows and the call and SMS history of a card.
#include <algorithm>
#include <map>
#include <set>

#include "app/app.h"
#include "app/crm/crm.h"
#include "app/panel/web.h"
#include "base/utf8.h"
#include "store/phone.h"

namespace orbalt::app {

// An actor without the admin flag needs tickets_all, even one who holds the administrator's own
// extension.
bool seesAllTickets(const Actor& a) { return a.admin || a.perms.tickets_all; }

// The check for an empty extension matters: a ticket nobody is assigned to has an empty assignee,
// and without the check an actor with no extension would match it and could edit it.
bool canEditTicket(const Actor& a, const store::Ticket& t) {
  return seesAllTickets(a) || (!a.ext.empty() && (a.ext == t.assignee || a.ext == t.created_by));
}

std::string byName(const Actor& a) { return a.ext.empty() ? "администратор" : a.ext; }

// Trims before it counts, so outer spaces neither use up the limit nor cause an ellipsis. With n =
// 120, a text of 130 code points gives its first 120 plus "…", while one of exactly 120 comes back
// whole.
std::string cutText(std::string_view text, std::size_t n) {
  const std::string_view trimmed = base::TrimSpace(text);
  const std::string_view cut = base::CutRunes(trimmed, n);
  return cut.size() == trimmed.size() ? std::string(trimmed) : std::string(cut) + "…";
}

// The three flags are set by the exact value "1"; "true", "0" or a missing parameter leaves them
// off.
store::Filter filterFrom(const http::Request& r) {
  store::Filter f;
  f.query = r.Query("q");
  f.tag = r.Query("tag");
  f.org = r.Query("org");
  f.manager = r.Query("manager");
  f.vip = r.Query("vip") == "1";
  f.black = r.Query("black") == "1";
  f.due = r.Query("due") == "1";
  return f;
}

// Returns true once the section is one of its four, even when the answer is a refusal, as the
// response is then written. False means that nothing was written and the caller still has to
// answer.
bool App::apiCRM(http::Response& w, http::Request& r, const std::vector<std::string>& seg, const Actor& actor) {
  if (seg.empty()) return false;
  const std::string& section = seg[0];
  const std::vector<std::string> rest(seg.begin() + 1, seg.end());
  if (section == "contacts" || section == "orgs") {
    // Unlike the tickets gate below, this one has no pass for the admin flag: an administrator
    // gets in by the contacts permission too.
    if (!actor.perms.contacts) {
      fail(w, 403, "нет прав: клиенты");
    } else if (section == "contacts") {
      crmContacts(w, r, rest, actor);
    } else {
      crmOrgs(w, r, rest, actor);
    }
    return true;
  }
  if (section == "tickets") {
    if (!actor.admin && !actor.perms.tickets) {
      fail(w, 403, "нет прав: заявки");
    } else {
      crmTickets(w, r, rest, actor);
    }
    return true;
  }
  // Every route of "crm" applies its own rule.
  if (section == "crm") {
    crmMisc(w, r, rest, actor);
    return true;
  }
  return false;
}

namespace {

struct noteBody {
  std::string text;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("text", &noteBody::text));
};

}  // namespace

// Answers the request itself when it returns false, so the caller must write nothing more then. On
// true the response is still open and the caller finishes it.
bool App::crmDelete(http::Response& w, const Actor& actor, std::string_view id, std::string_view denied,
                    const std::function<base::Result<>()>& remove, std::string_view audited) {
  if (!actor.admin) {
    fail(w, 403, denied);
    return false;
  }
  // The record goes first: if its removal fails, the files folder stays and nothing is audited. A
  // folder that can't be removed afterwards doesn't turn the deletion into an error.
  if (auto d = remove(); !d) {
    fail(w, 500, d.error().Message());
    return false;
  }
  (void)removeOwnerFolder(id);
  // The text goes in as an argument, not as the format, so braces inside a name or a title are
  // printed as they are.
  audit(actor, "{}", audited);
  return true;
}

// Expects at least one segment, the record's id: an empty path would skip the first branch and
// read seg[1] out of range.
void App::recordRoutes(http::Response& w, http::Request& r, const std::vector<std::string>& seg, const Actor& actor,
                       const crmRecord& rec) {
  const std::string& method = r.Method();
  if (seg.size() == 1) {
    if (method == "GET") return rec.card(w);
    if (method != "DELETE") return fail(w, 404, "нет такого действия");
    if (crmDelete(w, actor, rec.id, rec.deleteDenied, rec.remove, rec.removedAudit)) writeOK(w);
    return;
  }
  const std::string& sub = seg[1];
  if (sub == "files") {
    if (!actor.perms.files) return fail(w, 403, "нет прав на файлы клиентов");
    return serveFiles(w, r, rec.id, {seg.begin() + 2, seg.end()}, byName(actor), true, true);
  }
  // The note gets the bare extension, which is empty for an actor without one, whereas the files
  // route above passes byName's text.
  if (seg.size() == 2 && sub == "notes" && method == "POST") {
    noteBody b;
    if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
    return rec.note(w, actor.ext, b.text);
  }
  fail(w, 404, "нет такого действия");
}

// A cap of 0 means no limit. Otherwise the first rows are kept in the order given, so the caller
// has to sort before the cut.
base::List<contactRow> App::contactRows(const base::List<store::Contact>& contacts, std::size_t cap) {
  const std::size_t n = cap == 0 ? contacts.size() : std::min(cap, contacts.size());
  base::List<contactRow> rows = base::List<contactRow>::Empty();
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    contactRow row{contacts[i], contacts_->CompanyOf(contacts[i])};
    rows.push_back(std::move(row));
  }
  return rows;
}

base::List<ticketRow> App::ticketRows(const base::List<store::Ticket>& tickets, std::string_view ext) {
  const base::Time at = now();
  // Many tickets name the same client: each name is read from the store once per answer.
  std::map<std::string, std::string, std::less<>> contactNames, orgNames;
  // A record that isn't found is cached too, as an empty name, so a ticket list full of a deleted
  // client asks the store once. Map nodes don't move, so the returned reference survives later
  // insertions.
  auto nameOf = [](auto& cache, const std::string& id, auto get) -> const std::string& {
    auto it = cache.find(id);
    if (it == cache.end()) {
      auto rec = get(id);
      it = cache.emplace(id, rec ? rec->name : std::string()).first;
    }
    return it->second;
  };
  base::List<ticketRow> rows = base::List<ticketRow>::Empty();
  rows.reserve(tickets.size());
  for (const auto& t : tickets) {
    ticketRow row;
    row.id = t.id;
    row.num = t.num;
    row.title = t.title;
    row.priority = t.priority;
    row.status = t.status;
    row.assignee = t.assignee;
    row.due = t.due;
    row.created = t.created;
    row.overdue = t.Overdue(at);
    if (!t.contact_id.empty()) {
      row.contact = nameOf(contactNames, t.contact_id, [&](const std::string& id) { return contacts_->Get(id); });
    }
    if (!t.org_id.empty()) {
      row.org = nameOf(orgNames, t.org_id, [&](const std::string& id) { return contacts_->GetOrg(id); });
    }
    row.phone = t.phone;
    row.mine = !ext.empty() && (ext == t.assignee || ext == t.created_by);
    row.comments = static_cast<std::int64_t>(t.comments.size());
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// The canonical numbers of a card with a quick refusal in front: a canonical form ends with the
// last digits of the number as written, so a record whose last digits end none of the card's
// numbers is passed over without its canonical form being made (most records of a call log).
// The tails are one digit shorter than the shortest number, as the canonical form may put a
// "0" in front of what follows the country code.
class cardNumbers {
 public:
  // Needs canonical, non-empty numbers: an empty one would make the shortest length 0 and wrap
  // tail_ around. For 0800 and 077123456 the shortest has 4 digits, so tail_ is 3 and the tails
  // are 800 and 456.
  cardNumbers(std::set<std::string, std::less<>> numbers, std::string country)
      : numbers_(std::move(numbers)), country_(std::move(country)) {
    // Starting from kTail + 1 keeps tail_ within the buffer that Has() fills, however long the
    // numbers are.
    std::size_t shortest = kTail + 1;
    for (const auto& n : numbers_) shortest = std::min(shortest, n.size());
    tail_ = shortest - 1;
    for (const auto& n : numbers_) tails_.push_back(n.substr(n.size() - tail_));
  }

  bool Has(std::string_view written) const {
    if (tail_ > 0) {
      char last[kTail];
      std::size_t got = 0;
      // Collects digits from the end backwards and fills the buffer from its right side, skipping
      // spaces, dashes and brackets. With tail_ = 3, "+374 800" leaves "800" in it.
      for (std::size_t i = written.size(); i-- > 0 && got < tail_;) {
        if (written[i] >= '0' && written[i] <= '9') last[tail_ - 1 - got++] = written[i];
      }
      // Fewer digits make a canonical form shorter than every number of the card.
      if (got < tail_) return false;
      const std::string_view mine(last, tail_);
      if (std::ranges::find(tails_, mine) == tails_.end()) return false;
    }
    // An equal tail only lets the number through to this point; the full canonical form decides.
    return numbers_.contains(store::Canon(written, country_));
  }
  bool Empty() const { return numbers_.empty(); }

 private:
  static constexpr std::size_t kTail = 8;
  std::set<std::string, std::less<>> numbers_;
  std::string country_;
  std::size_t tail_ = 0;
  std::vector<std::string> tails_;
};

}  // namespace

// The lists tell two cases apart: empty when the card has no usable number, null when it has
// numbers but nothing was found. SMS also stay null for an actor without sms_read.
crmHistory App::historyOf(const std::vector<std::string>& phones, const Actor& actor) {
  const std::string country = store_->Get().network.country;
  std::set<std::string, std::less<>> numbers;
  for (const auto& p : phones) {
    if (std::string c = store::Canon(p, country); !c.empty()) numbers.insert(std::move(c));
  }
  const cardNumbers card(std::move(numbers), country);
  crmHistory h;
  if (card.Empty()) {
    h.calls.SetEmpty();
    h.sms.SetEmpty();
    return h;
  }
  const base::Time to = now();
  // The same date and clock time two years back: 15 June 2026 12:00 gives 15 June 2024 12:00.
  const base::Time from = base::Time::Date(to.Year() - 2, to.Month(), to.Day(), to.Hour(), to.Minute(),
                                           to.Second(), to.Nanosecond(), to.Offset());
  auto calls = cdr_->Query(
      from, to, [&](const store::CDR& c) { return card.Has(c.number); },
      kHistoryCalls);
  if (!actor.perms.recordings) {
    for (auto& c : calls) c.recording.clear();
  }
  if (!calls.empty()) h.calls = std::move(calls);
  if (actor.perms.sms_read) {
    auto sms = sms_->Query(
        from, to, [&](const store::SMS& m) { return card.Has(m.number); },
        kHistorySMS);
    // Messages go oldest first, and those of the same moment keep the order the query gave them.
    // Calls are left in the query's order.
    std::ranges::stable_sort(sms, [](const store::SMS& a, const store::SMS& b) { return a.time.Before(b.time); });
    if (!sms.empty()) h.sms = std::move(sms);
  }
  return h;
}

}  // namespace orbalt::app

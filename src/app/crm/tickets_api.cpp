// The section "tickets" of the CRM API: the list held to the actor's own tickets unless it sees
// all, creation with the default deadline, the card, changes, comments, attachments and
// deletion, with the staff notices, the audit entries and the "tickets" event of each change.
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/app.h"
#include "app/crm/crm.h"
#include "app/panel/web.h"

namespace orbalt::app {
namespace {

// A new ticket as the pages send it: the ticket's fields, and whether it has no deadline.
struct ticketBody : store::Ticket {
  // Tells a deadline deliberately left off from one merely not sent: both arrive with a zero due,
  // and createTicket fills in the default only for the second.
  bool no_due = false;
  // The base's fields are joined with no_due, so one flat JSON object fills both the ticket and
  // the flag.
  static constexpr auto kJsonFields =
      std::tuple_cat(store::Ticket::kJsonFields, base::json::Fields(base::json::Field("no_due", &ticketBody::no_due)));
};

struct commentBody {
  std::string text;
  base::List<std::string> files;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("text", &commentBody::text),
                                                         base::json::Field("files", &commentBody::files));
};

struct ticketContact {
  std::string id;
  std::string name;
  base::List<std::string> phones;
  bool vip = false;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &ticketContact::id), base::json::Field("name", &ticketContact::name),
      base::json::Field("phones", &ticketContact::phones), base::json::Field("vip", &ticketContact::vip));
};

struct ticketOrg {
  std::string id;
  std::string name;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("id", &ticketOrg::id), base::json::Field("name", &ticketOrg::name));
};

struct ticketCard {
  store::Ticket ticket;
  bool can_edit = false;
  base::List<FileInfo> files;
  // Stays unset, and is left out of the JSON, when the ticket's contact id finds no contact; org
  // works the same way.
  std::optional<ticketContact> contact;
  std::optional<ticketOrg> org;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("ticket", &ticketCard::ticket), base::json::Field("can_edit", &ticketCard::can_edit),
      base::json::Field("files", &ticketCard::files), base::json::OmitEmpty("contact", &ticketCard::contact),
      base::json::OmitEmpty("org", &ticketCard::org));
};

struct ticketEvent {
  std::string id;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("id", &ticketEvent::id));
};

// An empty extension means nobody is assigned, so callers test for that before asking here.
bool configured(const store::Config& cfg, std::string_view ext) { return cfg.Ext(ext) != nullptr; }

}  // namespace

// Without segments this lists or creates. Otherwise the ticket is loaded once, and that copy is
// handed on to the card, the permission checks and changeTicket, which needs the state before the
// change to compare with.
void App::crmTickets(http::Response& w, http::Request& r, const std::vector<std::string>& seg,
                     const Actor& actor) {
  const std::string& method = r.Method();
  if (seg.empty()) {
    if (method == "POST") return createTicket(w, r, actor);
    if (method != "GET") return fail(w, 404, "нет такого действия");
    store::TicketFilter f;
    f.query = r.Query("q");
    f.status = r.Query("status");
    f.assignee = r.Query("assignee");
    f.contact = r.Query("contact");
    f.org = r.Query("org");
    f.overdue = r.Query("overdue") == "1";
    // The restriction comes first and does not depend on the query, so an actor without the right
    // to see all tickets cannot widen the list by leaving out "mine".
    if (!seesAllTickets(actor)) {
      f.own = actor.ext;
    } else if (r.Query("mine") == "1") {
      // The administrator panel's own tickets are those of the administrator's extension.
      f.own = actor.ext.empty() ? store_->Get().admin.ext : actor.ext;
    }
    auto list = tickets_->List(f);
    // The cut comes after filtering and keeps the front of the list in the order List gave; the
    // answer does not say that rows were dropped.
    if (list.size() > kTicketsCap) list.resize(kTicketsCap);
    return writeJSON(w, ticketRows(list, actor.ext));
  }

  const std::string& id = seg[0];
  const auto t = tickets_->Get(id);
  if (!t) return fail(w, 404, "заявка не найдена");
  if (seg.size() == 1) {
    if (method == "GET") {
      ticketCard card;
      card.ticket = *t;
      card.can_edit = canEditTicket(actor, *t);
      card.files = ContactFiles(id);
      if (auto c = contacts_->Get(t->contact_id)) card.contact = ticketContact{c->id, c->name, c->phones, c->vip};
      if (auto o = contacts_->GetOrg(t->org_id)) card.org = ticketOrg{o->id, o->name};
      return writeJSON(w, card);
    }
    if (method == "PUT") return changeTicket(w, r, *t, actor);
    if (method != "DELETE") return fail(w, 404, "нет такого действия");
    // The audit text is built from the copy in t before the deletion runs. On false this method
    // writes nothing more and sends no event.
    if (!crmDelete(w, actor, id, "удалять заявки может только администратор", [&] { return tickets_->Delete(id); },
                   fmt::format("удалил заявку №{} «{}»", t->num, t->title))) {
      return;
    }
    notify("tickets", ticketEvent{id});
    return writeOK(w);
  }
  const std::string& sub = seg[1];
  if (sub == "files") {
    // Any reader attaches; a file goes again only by who may edit the ticket, or its uploader.
    return serveFiles(w, r, id, {seg.begin() + 2, seg.end()}, byName(actor), true, canEditTicket(actor, *t));
  }
  if (seg.size() == 2 && sub == "comments" && method == "POST") return commentTicket(w, r, *t, actor);
  fail(w, 404, "нет такого действия");
}

// The checks and defaults all come before Create, so a refused request stores nothing; the audit
// entry, the notice and the event follow only once it has succeeded.
void App::createTicket(http::Response& w, http::Request& r, const Actor& actor) {
  ticketBody b;
  if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
  const store::Config cfg = store_->Get();
  if (!b.assignee.empty() && !configured(cfg, b.assignee)) return fail(w, 400, "ответственный не найден");
  // A due date that was sent is kept. Otherwise the priority picks the hours: with no priority and
  // 24 configured for "medium", the ticket falls due 24 hours from now. A priority missing from
  // the table, or one with zero or fewer hours, leaves the ticket without a deadline.
  if (b.due.IsZero() && !b.no_due) {
    const auto hours = cfg.crm.due_hours.find(b.priority.empty() ? "medium" : b.priority);
    if (hours != cfg.crm.due_hours.end() && hours->second > 0) b.due = now().Add(std::chrono::hours(hours->second));
  }
  // An organization sent in the body wins; only when it is absent is it taken from the contact,
  // and an unknown contact leaves it empty.
  if (!b.contact_id.empty() && b.org_id.empty()) {
    if (auto c = contacts_->Get(b.contact_id)) b.org_id = c->org_id;
  }
  // Only the ticket part of the body goes on; no_due has done its work. The number and id used
  // below are read from t after Create, not from its result.
  store::Ticket t = std::move(static_cast<store::Ticket&>(b));
  if (auto created = tickets_->Create(actor.ext, t); !created) return fail(w, 400, created.error().Message());
  audit(actor, "создал заявку №{} «{}»", t.num, t.title);
  // Nobody is told of a ticket they assigned to themselves.
  if (!t.assignee.empty() && t.assignee != actor.ext) {
    ticketNotice(t.assignee, fmt::format("Новая заявка №{}", t.num), t, t.title);
  }
  notify("tickets", ticketEvent{t.id});
  writeJSON(w, t);
}

// Permission is judged on the ticket as it was before the change, so an assignee may hand it to
// someone else in the same request.
void App::changeTicket(http::Response& w, http::Request& r, const store::Ticket& before, const Actor& actor) {
  if (!canEditTicket(actor, before)) {
    return fail(w, 403, "эту заявку может менять только ответственный, автор или сотрудник с правом «все заявки»");
  }
  store::TicketChange ch;
  if (auto read = readJSON(r, ch); !read) return fail(w, 400, read.error().Message());
  // A missing or empty assignee passes without a lookup; only a named one has to exist in the
  // configuration.
  if (ch.assignee && !ch.assignee->empty() && !configured(store_->Get(), *ch.assignee)) {
    return fail(w, 400, "ответственный не найден");
  }
  auto changed = tickets_->Change(before.id, actor.ext, ch);
  if (!changed) return fail(w, 400, changed.error().Message());
  // These names refer into changed, which has to outlive them.
  const auto& [t, texts] = *changed;
  // No change texts means nothing to report: no audit entry, notice or event, yet the caller still
  // gets the ticket back.
  if (!texts.empty()) {
    audit(actor, "заявка №{}: {}", t.num, fmt::join(texts, "; "));
    // Only a new assignee is told: if extension 100 moves a ticket from 101 to 102, 102 gets the
    // notice, while 102 taking it over itself gets none.
    if (t.assignee != before.assignee && !t.assignee.empty() && t.assignee != actor.ext) {
      ticketNotice(t.assignee, fmt::format("Вам назначена заявка №{}", t.num), t, t.title);
    }
    // Compared with the earlier status, so saving a ticket that is already done does not announce
    // it again. One request can send both this notice and the one above.
    if (t.status == "done" && before.status != "done" && t.created_by != actor.ext) {
      ticketNotice(t.created_by, fmt::format("Заявка №{} решена", t.num), t, t.title);
    }
    notify("tickets", ticketEvent{t.id});
  }
  writeJSON(w, t);
}

// Unlike changeTicket, this does not ask canEditTicket, so commenting does not require the right
// to edit.
void App::commentTicket(http::Response& w, http::Request& r, const store::Ticket& before, const Actor& actor) {
  commentBody b;
  if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
  auto commented = tickets_->Comment(before.id, actor.ext, b.text, b.files);
  if (!commented) return fail(w, 400, commented.error().Message());
  const store::Ticket& t = *commented;
  const std::string title = fmt::format("Комментарий в заявке №{}", t.num);
  // Only the notice gets the shortened text; Comment was given the full one.
  const std::string text = cutText(b.text, kCommentNoticeText);
  // A ticket nobody is responsible for is the administrator's (the empty recipient); the
  // administrator panel's own extension is empty too, so it is not told of its own comment.
  if (t.assignee != actor.ext) ticketNotice(t.assignee, title, t, text);
  // When one extension is both author and assignee, the notice above already covers it, so it is
  // not told twice. With author 101, assignee 102 and a comment from 103, both 101 and 102 are
  // told.
  if (t.created_by != t.assignee && !t.created_by.empty() && t.created_by != actor.ext) {
    ticketNotice(t.created_by, title, t, text);
  }
  notify("tickets", ticketEvent{t.id});
  writeJSON(w, t);
}

// The ticket's id travels with the notice, tying it to the ticket whatever the title and text say.
void App::ticketNotice(std::string_view to, std::string title, const store::Ticket& t, std::string text) {
  Notice n;
  n.ext = std::string(to);
  n.kind = "ticket";
  n.title = std::move(title);
  n.text = std::move(text);
  n.ticket = t.id;
  pushNotice(std::move(n));
}

}  // namespace orbalt::app

// The section "contacts" of the CRM API: the list, saving, lookup by number, the card, notes,
// orders, attachments, deletion, and the administrator's export, imports and recipient lists.
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/app.h"
#include "app/crm/crm.h"
#include "app/crm/filename.h"
#include "app/panel/sheet.h"
#include "app/panel/web.h"
#include "base/utf8.h"
#include "store/password.h"

namespace orbalt::app {
namespace {

// At most one field is set: the organisation is searched only when no contact has the number, and
// a number unknown to both leaves the two unset.
struct lookupAnswer {
  std::optional<contactRow> contact;
  std::optional<store::Org> org;
  static constexpr auto kJsonFields = base::json::Fields(base::json::OmitEmpty("contact", &lookupAnswer::contact),
                                                         base::json::OmitEmpty("org", &lookupAnswer::org));
};

struct asListBody {
  std::string tag;
  bool vip = false;
  std::string manager;
  std::string org;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("tag", &asListBody::tag), base::json::Field("vip", &asListBody::vip),
      base::json::Field("manager", &asListBody::manager), base::json::Field("org", &asListBody::org));
};

// False gives an empty cell, so only the set flags stand out in the sheet.
std::string yesNo(bool v) { return v ? "да" : ""; }

// Works for any range fmt can format; an empty one gives an empty string, with no stray separator.
template <class List>
std::string joined(const List& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items, sep));
}

}  // namespace

// Routes by the number of segments: none means the list or a save, a lone one may be a route name,
// and whatever is left takes seg[0] as a contact id. The order matters, because a route name
// matched first hides a contact with the same id.
void App::crmContacts(http::Response& w, http::Request& r, const std::vector<std::string>& seg,
                      const Actor& actor) {
  const std::string& method = r.Method();
  if (seg.empty()) {
    if (method == "GET") {
      const std::size_t cap = actor.admin ? kContactsCapAdmin : kContactsCapOp;
      return writeJSON(w, contactRows(contacts_->All(filterFrom(r), cap), 0));
    }
    if (method != "POST") return fail(w, 404, "нет такого действия");
    if (!actor.perms.contacts_edit) return fail(w, 403, "нет прав изменять клиентов");
    store::Contact c;
    if (auto read = readJSON(r, c); !read) return fail(w, 400, read.error().Message());
    // Read before the move below, which may leave c.id empty. It only picks the audit wording: a
    // body with an id logs a change, one without logs an addition.
    const bool existing = !c.id.empty();
    // A new contact's id must not name a ticket or someone's leftover attachments.
    auto saved = contacts_->Save(std::move(c), [this](std::string_view id) {
      // With the error code, exists() reports a file system error as false instead of throwing.
      // validID comes first, so no path is built from a malformed id.
      std::error_code ec;
      return tickets_->Get(id).has_value() || (validID(id) && std::filesystem::exists(filesDir(id), ec));
    });
    if (!saved) return fail(w, 400, saved.error().Message());
    if (existing) {
      audit(actor, "изменил клиента «{}»", saved->name);
    } else {
      audit(actor, "добавил клиента «{}»", saved->name);
    }
    return writeJSON(w, *saved);
  }

  // Route names count only as the one segment after "contacts"; the administrator's are
  // contact ids for anyone else.
  if (seg.size() == 1) {
    const std::string& name = seg[0];
    if (name == "lookup") {
      lookupAnswer a;
      const std::string number = r.Query("number");
      // A person wins over an organisation with the same number; LookupOrg runs only when no
      // contact matched.
      if (auto c = contacts_->Lookup(number)) {
        a.contact = contactRow{*c, contacts_->CompanyOf(*c)};
      } else {
        a.org = contacts_->LookupOrg(number);
      }
      return writeJSON(w, a);
    }
    if (actor.admin) {
      if (name == "xlsx") return exportContacts(w);
      if (name == "import" || name == "orders-import") {
        // They change data: a GET changes nothing.
        if (method != "POST") return failMethod(w);
        return name == "import" ? importContacts(w, r) : importOrders(w, r);
      }
      // Unlike the imports, another method is not refused here: it falls through and "as-list" is
      // looked up as a contact id.
      if (name == "as-list" && method == "POST") return contactsAsList(w, r);
    }
  }

  const std::string& id = seg[0];
  // This copy outlives the deletion's steps: the audit text takes its name before anything is
  // removed. The callbacks below hold it, the id and the actor by reference, so they must not be
  // kept past this call.
  const auto c = contacts_->Get(id);
  if (!c) return fail(w, 404, "клиент не найден");
  // The body replaces the whole list, so an order left out of it is dropped. Other methods on
  // "orders" go on to recordRoutes.
  if (seg.size() == 2 && seg[1] == "orders" && method == "PUT") {
    if (!actor.perms.contacts_edit) return fail(w, 403, "нет прав изменять клиентов");
    base::List<store::Order> orders;
    if (auto read = readJSON(r, orders); !read) return fail(w, 400, read.error().Message());
    for (auto& o : orders) {
      // Ids sent by the client are kept, so an edited order stays the same order; only new ones,
      // sent without an id, get one before the save.
      if (o.id.empty()) o.id = store::NewID();
    }
    auto updated = contacts_->Update(id, [&](store::Contact& stored) -> base::Result<> {
      // Only the orders are assigned, on the record Update hands over rather than on the copy read
      // earlier, so other fields are not overwritten with older values.
      stored.orders = orders;
      return {};
    });
    if (!updated) return fail(w, 400, updated.error().Message());
    return writeJSON(w, *updated);
  }
  // Tickets keep the ids of deleted contacts.
  recordRoutes(w, r, seg, actor,
               {id, [&](http::Response& out) { writeJSON(out, contactCard(*c, actor)); },
                "удалять клиентов может только администратор", [&] { return contacts_->Delete(id); },
                fmt::format("удалил клиента «{}»", c->name),
                [&](http::Response& out, std::string_view author, std::string_view text) {
                  auto updated = contacts_->AddNote(id, author, text);
                  if (!updated) return fail(out, 400, updated.error().Message());
                  writeJSON(out, *updated);
                }});
}

// Calls are filled for every actor, while messages, files and tickets stay unset without the
// permission. Being an administrator stands in for the ticket permission only; the other two
// follow their own flags.
contactCardView App::contactCard(const store::Contact& c, const Actor& actor) {
  crmHistory h = historyOf({c.phones.begin(), c.phones.end()}, actor);
  contactCardView card;
  card.contact = c;
  card.calls = std::move(h.calls);
  // An org_id that finds no organisation leaves the field unset and the card is still answered.
  if (auto o = contacts_->GetOrg(c.org_id)) card.org = cardOrg{o->id, o->name, o->vip, o->black, o->manager};
  if (actor.perms.sms_read) card.sms = std::move(h.sms);
  if (actor.perms.files) card.files = ContactFiles(c.id);
  if (actor.admin || actor.perms.tickets) {
    store::TicketFilter f;
    f.contact = c.id;
    card.tickets = ticketRows(tickets_->List(f), actor.ext);
  }
  return card;
}

// The header, each row and the widths passed to sendXLSX are matched by position, 15 of each, so a
// new column has to be added at the same place in all three.
void App::exportContacts(http::Response& w) {
  const auto all = contacts_->All({});
  std::map<std::string, std::string, std::less<>> labels;
  for (const auto& m : store_->Get().crm.messengers) labels.emplace(m.id, m.name);
  std::vector<std::vector<std::string>> rows;
  rows.reserve(all.size() + 1);
  rows.push_back({"Имя", "Обращение", "Организация", "Должность", "Телефоны", "E-mail", "Мессенджеры", "Адреса",
                  "Теги", "VIP", "Чёрный список", "Менеджер", "День рождения", "Следующий контакт", "Заметки"});
  for (const auto& c : all) {
    std::vector<std::string> messengers;
    for (const auto& m : c.messengers) {
      const auto label = labels.find(m.type);
      // A type missing from the settings is written as it is: with "a1" labelled "Work", value "x"
      // gives "Work: x", and without the label "a1: x".
      messengers.push_back((label != labels.end() ? label->second : m.type) + ": " + m.value);
    }
    // Addresses are joined with a semicolon because they often contain commas themselves.
    rows.push_back({c.name, c.salutation, contacts_->CompanyOf(c), c.position, joined(c.phones, ", "),
                    joined(c.emails, ", "), joined(messengers, ", "), joined(c.addresses, "; "),
                    joined(c.tags, ", "), yesNo(c.vip), yesNo(c.black), c.manager, c.birthday, c.next_at,
                    c.notes});
  }
  sendXLSX(w, "Клиенты", "clients.xlsx", rows, {24, 24, 22, 16, 28, 26, 30, 30, 18, 6, 8, 10, 12, 16, 40});
}

// Makes one row per contact, with its first phone only: a contact with phones A and B is listed
// once, under A.
void App::contactsAsList(http::Response& w, http::Request& r) {
  asListBody b;
  if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
  store::Filter f;
  f.tag = b.tag;
  f.org = b.org;
  f.manager = b.manager;
  f.vip = b.vip;
  xlsx::Sheet sheet;
  sheet.Name = b.tag.empty() ? "Клиенты" : "Клиенты · " + b.tag;
  sheet.Rows.push_back({"Телефон", "Имя", "Обращение", "Организация"});
  for (const auto& c : contacts_->All(f)) {
    // Blacklisted contacts never reach the list. The check for phones also guards front() below,
    // which is undefined on an empty list.
    if (c.black || c.phones.empty()) continue;
    sheet.Rows.push_back({c.phones.front(), c.name, store::SalutationOf(c), contacts_->CompanyOf(c)});
  }
  // Copied first, because the sheet is moved into the call below and its Name goes with it.
  std::string name = sheet.Name;
  respondUpload(w, {std::move(sheet)}, name);
}

}  // namespace orbalt::app

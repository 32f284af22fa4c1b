// The section "orgs" of the CRM API: the list with member counts, saving, the card, notes,
// attachments and deletion.
#include <set>

#include <fmt/format.h>

#include "app/app.h"
#include "app/crm/crm.h"
#include "app/panel/web.h"

namespace orbalt::app {
// An empty path serves the list and saving, and anything longer names an organization by its first
// segment. That organization is loaded before the method is looked at, so an unknown id gets 404
// whatever was asked. From there recordRoutes does the work, with this method supplying the card,
// the deletion and the note as callbacks.
void App::crmOrgs(http::Response& w, http::Request& r, const std::vector<std::string>& seg, const Actor& actor) {
  const std::string& method = r.Method();
  if (seg.empty()) {
    if (method == "GET") {
      const auto orgs = contacts_->Orgs(filterFrom(r));
      const auto counts = contacts_->MemberCounts();
      base::List<orgRow> rows = base::List<orgRow>::Empty();
      rows.reserve(orgs.size());
      for (const auto& o : orgs) {
        // The counts are looked up by organization id, and one missing from the map is listed with
        // 0 members.
        const auto n = counts.find(o.id);
        rows.push_back(orgRow{o, n == counts.end() ? 0 : static_cast<std::int64_t>(n->second)});
      }
      return writeJSON(w, rows);
    }
    if (method != "POST") return fail(w, 404, "нет такого действия");
    if (!actor.perms.contacts_edit) return fail(w, 403, "нет прав изменять клиентов");
    store::Org o;
    if (auto read = readJSON(r, o); !read) return fail(w, 400, read.error().Message());
    // Taken before the move empties o; it only chooses the wording of the audit entry.
    const bool existing = !o.id.empty();
    auto saved = contacts_->SaveOrg(std::move(o));
    if (!saved) return fail(w, 400, saved.error().Message());
    if (existing) {
      audit(actor, "изменил организацию «{}»", saved->name);
    } else {
      audit(actor, "добавил организацию «{}»", saved->name);
    }
    return writeJSON(w, *saved);
  }

  const std::string& id = seg[0];
  const auto o = contacts_->GetOrg(id);
  if (!o) return fail(w, 404, "организация не найдена");
  // The callbacks hold id, o and actor by reference, so they may run only before this method
  // returns and must not be kept.
  recordRoutes(w, r, seg, actor,
               {id, [&](http::Response& out) { writeJSON(out, orgCard(*o, actor)); },
                "удалять организации может только администратор", [&] { return contacts_->DeleteOrg(id); },
                fmt::format("удалил организацию «{}»", o->name),
                [&](http::Response& out, std::string_view author, std::string_view text) {
                  auto updated = contacts_->AddOrgNote(id, author, text);
                  if (!updated) return fail(out, 400, updated.error().Message());
                  writeJSON(out, *updated);
                }});
}

// Gathers the members first, because the history and the tickets both depend on them: their
// numbers join the organization's own, and their ids pick out tickets.
orgCardView App::orgCard(const store::Org& o, const Actor& actor) {
  store::Filter f;
  f.org = o.id;
  const auto members = contacts_->All(f);
  std::vector<std::string> phones(o.phones.begin(), o.phones.end());
  std::set<std::string, std::less<>> memberIDs;
  for (const auto& c : members) {
    phones.insert(phones.end(), c.phones.begin(), c.phones.end());
    memberIDs.insert(c.id);
  }
  crmHistory h = historyOf(phones, actor);
  orgCardView card;
  card.org = o;
  card.members = contactRows(members, 0);
  card.calls = std::move(h.calls);
  if (actor.perms.sms_read) card.sms = std::move(h.sms);
  if (actor.perms.files) card.files = ContactFiles(o.id);
  if (actor.admin || actor.perms.tickets) {
    base::List<store::Ticket> own = base::List<store::Ticket>::Empty();
    for (auto& t : tickets_->List({})) {
      // One condition covers both links, so a ticket tied to the organization and to a member is
      // listed once.
      if (t.org_id == o.id || memberIDs.contains(t.contact_id)) own.push_back(std::move(t));
    }
    card.tickets = ticketRows(own, actor.ext);
  }
  return card;
}

}  // namespace orbalt::app

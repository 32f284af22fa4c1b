// The section "crm" of the CRM API: duplicates and their merge (with the tickets and the
// attachments of the merged contacts), the reference data of the card pages, the badges'
// counters, the staff notices and the clients due for a next contact.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "app/app.h"
#include "app/crm/crm.h"
#include "app/crm/filename.h"
#include "app/panel/web.h"
#include "base/files.h"

namespace orbalt::app {

namespace fs = std::filesystem;

namespace {

struct mergeRequest {
  std::string keep;
  base::List<std::string> ids;

  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("keep", &mergeRequest::keep), base::json::Field("ids", &mergeRequest::ids));
};

struct staffRow {
  std::string number;
  std::string name;

  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("number", &staffRow::number), base::json::Field("name", &staffRow::name));
};

// What the card pages load once.
struct crmMeta {
  base::List<store::MessengerDef> messengers = base::List<store::MessengerDef>::Empty();
  base::List<std::string> tags;
  base::List<staffRow> staff = base::List<staffRow>::Empty();
  std::string country;
  base::Map<std::int64_t> due_hours;
  std::string me;
  bool admin = false;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("messengers", &crmMeta::messengers), base::json::Field("tags", &crmMeta::tags),
      base::json::Field("staff", &crmMeta::staff), base::json::Field("country", &crmMeta::country),
      base::json::Field("due_hours", &crmMeta::due_hours), base::json::Field("me", &crmMeta::me),
      base::json::Field("admin", &crmMeta::admin));
};

struct noticesAnswer {
  std::int64_t boot = 0;
  base::List<Notice> list;

  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("boot", &noticesAnswer::boot), base::json::Field("list", &noticesAnswer::list));
};

// A decimal integer, or 0 when the text is anything else.
std::int64_t decimalOr0(std::string_view s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// The regular files of a folder but the uploader map; none when it cannot be read.
std::vector<std::string> folderFiles(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    struct stat st{};
    if (name == kMetaName || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

void App::moveFiles(std::string_view from, std::string_view to) {
  if (!validID(from) || !validID(to)) return;
  const fs::path src = filesDir(from);
  const fs::path dst = filesDir(to);
  // Listed under the lock: an upload that finishes meanwhile is moved with the rest, never
  // left behind in a folder about to go.
  std::lock_guard lock(filesMu_);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(src, ec))) return;
  const std::vector<std::string> names = folderFiles(src);
  if (!base::MakeDirs(dst)) return;
  base::Map<std::string> srcMeta = readMeta(from);
  base::Map<std::string> dstMeta = readMeta(to);
  bool moved = false;
  for (const std::string& name : names) {
    auto free = freeName(dst, name);
    if (!free) continue;
    fs::rename(src / name, dst / *free, ec);
    if (ec) continue;
    moved = true;
    const auto by = srcMeta.find(name);
    dstMeta[*free] = by != srcMeta.end() ? by->second : std::string();
    if (by != srcMeta.end()) srcMeta.erase(by);
  }
  if (moved) {
    base::SyncDir(dst / kMetaName);
    base::SyncDir(src / kMetaName);
  }
  writeMeta(to, dstMeta);
  // A file that did not move stays, with its uploader; the folder goes only once it is empty.
  std::size_t left = 0;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != kMetaName) ++left;
  }
  if (ec || left > 0) {
    if (moved) writeMeta(from, srcMeta);
    return;
  }
  fs::remove(src / kMetaName, ec);
  fs::remove(src, ec);
}

base::List<reminder> App::reminders(const Actor& actor) {
  base::List<reminder> out = base::List<reminder>::Empty();
  if (!actor.perms.contacts) return out;
  store::Filter f;
  f.due = true;
  if (!actor.admin && !actor.perms.tickets_all) f.manager = actor.ext;
  const base::Time t = now();
  const std::string today = t.DateString();
  const auto row = [&](std::string kind, const auto& rec) {
    // The store's due flag reads the system's date; the application's own clock decides.
    if (!store::DueNow(rec.next_at, t)) return;
    reminder r;
    r.kind = std::move(kind);
    r.id = rec.id;
    r.name = rec.name;
    r.phone = rec.phones.empty() ? std::string() : rec.phones.front();
    r.at = rec.next_at;
    r.note = rec.next_note;
    r.manager = rec.manager;
    r.late = r.at.substr(0, std::min<std::size_t>(r.at.size(), 10)) < today;
    r.vip = rec.vip;
    out.push_back(std::move(r));
  };
  for (const auto& c : contacts_->All(f)) row("contact", c);
  for (const auto& o : contacts_->Orgs(f)) row("org", o);
  std::ranges::stable_sort(out, [](const reminder& a, const reminder& b) { return a.at < b.at; });
  return out;
}

crmCounters App::crmCounts(const Actor& actor) {
  crmCounters c;
  c.reminders = static_cast<std::int64_t>(reminders(actor).size());
  if (actor.admin || actor.perms.tickets) {
    // Only the administrator counts every ticket; everyone else, tickets_all or not, counts
    // those assigned to the own extension.
    const store::TicketCounts t = tickets_->Counts(actor.admin ? std::string_view() : std::string_view(actor.ext));
    c.tickets = t.open;
    c.overdue = t.overdue;
  }
  return c;
}

void App::crmMisc(http::Response& w, http::Request& r, const std::vector<std::string>& seg, const Actor& actor) {
  const std::string_view route = seg.empty() ? std::string_view() : std::string_view(seg[0]);
  if (route == "dups") {
    if (!actor.perms.contacts_edit) return fail(w, 403, "нет прав изменять клиентов");
    if (!actor.perms.contacts) return fail(w, 403, "нет прав: клиенты");
    base::List<base::List<contactRow>> groups = base::List<base::List<contactRow>>::Empty();
    for (const auto& g : contacts_->Duplicates()) groups.push_back(contactRows(g, 0));
    return writeJSON(w, groups);
  }
  if (route == "merge") {
    if (!actor.perms.contacts_edit || r.Method() != "POST") return fail(w, 403, "нет прав изменять клиентов");
    if (!actor.perms.contacts) return fail(w, 403, "нет прав: клиенты");
    mergeRequest req;
    if (auto d = readJSON(r, req); !d) return fail(w, 400, d.error().Message());
    auto merged = contacts_->Merge(req.keep, req.ids);
    if (!merged) return fail(w, 400, merged.error().Message());
    tickets_->MoveContact(merged->removed, merged->contact.id);
    for (const auto& id : merged->removed) moveFiles(id, merged->contact.id);
    audit(actor, "объединил клиентов в «{}» ({})", merged->contact.name, merged->removed.size() + 1);
    return writeJSON(w, merged->contact);
  }
  if (route == "meta") {
    const store::Config cfg = store_->Get();
    crmMeta m;
    for (const auto& d : cfg.crm.messengers) {
      if (d.enabled) m.messengers.push_back(d);
    }
    m.tags = contacts_->Tags();
    for (const auto& e : cfg.extensions) m.staff.push_back({e.number, e.name});
    m.country = cfg.network.country;
    m.due_hours = cfg.crm.due_hours;
    m.me = actor.ext;
    m.admin = actor.admin;
    return writeJSON(w, m);
  }
  if (route == "counts") return writeJSON(w, crmCounts(actor));
  if (route == "notices") {
    noticesAnswer a;
    a.boot = started().Unix();
    a.list = base::List<Notice>(noticesFor(actor.ext, decimalOr0(r.Query("after"))));
    return writeJSON(w, a);
  }
  if (route == "reminders") return writeJSON(w, reminders(actor));
  fail(w, 404, "нет такого действия");
}

}  // namespace orbalt::app

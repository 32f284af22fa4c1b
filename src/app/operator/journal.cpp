// The operator's call journal: the operator's own calls, everybody's missed callers, or every
// call for an operator allowed to see them, named from the contacts.
#include <unordered_map>

#include "app/app.h"
#include "app/panel/web.h"
#include "base/utf8.h"
#include "store/phone.h"

namespace orbalt::app {
namespace {

// The journal shows at most the newest this many rows.
constexpr int kJournalLimit = 1000;

bool missedIn(const store::CDR& c) { return c.dir == "in" && (c.result == "missed" || c.result == "abandoned"); }

}  // namespace

void App::opCDR(http::Response& w, http::Request& r, const std::string& ext, const store::Perms& perms) {
  const base::Time t = now();
  const base::Time from = parseDay(r.Query("from"), false, t);
  const base::Time to = parseDay(r.Query("to"), true, t);
  const std::string scope = r.Query("scope");
  const std::string q = base::ToLower(base::TrimSpace(r.Query("q")));
  const std::string country = store_->Get().network.country;
  const std::string qDigits = store::Canon(q, country);

  const auto own = [&](const store::CDR& c) {
    return c.ext == ext || (c.dir == "internal" && (c.number == ext || c.called == ext));
  };
  const auto pass = [&](const store::CDR& c) {
    // Every operator sees every missed caller: somebody has to call them back.
    const bool in = scope == "all" ? perms.journal_all || own(c) : scope == "missed" ? missedIn(c) : own(c);
    if (!in) return false;
    if (q.empty()) return true;
    if (base::ToLower(c.number + " " + c.name + " " + c.ext).find(q) != std::string::npos) return true;
    return !qDigits.empty() && store::Canon(c.number, country).find(qDigits) != std::string::npos;
  };
  const auto found = cdr_->QueryShared(from, to, pass, kJournalLimit);

  // The latest answered call of each number, any direction and extension, from `from` on.
  std::unordered_map<std::string, base::Time> answered;
  if (scope == "missed" && !found.empty()) {
    const auto calls = cdr_->QueryShared(from, t, [](const store::CDR& c) { return c.result == "answered"; }, 0);
    for (const auto& c : calls) {
      base::Time& latest = answered[store::Canon(c->number, country)];
      if (c->start.After(latest)) latest = c->start;
    }
  }

  base::List<journalRow> rows = base::List<journalRow>::Empty();
  rows.reserve(found.size());
  for (const auto& c : found) {
    journalRow row;
    static_cast<store::CDR&>(row) = *c;
    // A recording is heard only by whom it belongs to, or by who may see every call.
    if (!perms.recordings || (!perms.journal_all && c->ext != ext)) row.recording.clear();
    if (perms.contacts) {
      if (auto contact = contacts_->Lookup(c->number)) {
        row.contact = contact->id;
        if (row.name.empty()) row.name = contact->name;
      }
    }
    if (scope == "missed") {
      const auto it = answered.find(store::Canon(c->number, country));
      row.called_back = it != answered.end() && it->second.After(c->start);
    }
    rows.push_back(std::move(row));
  }
  writeJSON(w, rows);
}

}  // namespace orbalt::app

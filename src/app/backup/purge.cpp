// Purges by period and the panel's "purge" section.
#include "app/backup/purge.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/app.h"
#include "app/duties.h"
#include "app/panel/web.h"
#include "base/files.h"
#include "base/utf8.h"
#include "store/purge.h"

namespace orbalt::app {

namespace fs = std::filesystem;

namespace {

// The kinds "all" runs, in this order.
constexpr std::string_view kAllPurgeParts[] = {"calls",   "sms",     "campaigns", "chats", "clients",
                                               "orgs",    "tickets", "notes",     "logs"};
// Names a purge of logs accepts, and the set it runs when a request lists none; each one reports
// under the counter "log_" plus its name.
constexpr std::string_view kLogNames[] = {"events", "audit", "debug"};

// Keyed by counter, not by request kind: "recordings", "messages" and the "log_" keys are counters
// that no request names as its kind.
const std::map<std::string_view, std::string_view>& purgeLabels() {
  static const std::map<std::string_view, std::string_view> labels = {
      {"calls", "звонки"},
      {"recordings", "записи разговоров"},
      {"sms", "SMS"},
      {"campaigns", "рассылки и автообзвоны"},
      {"messages", "сообщения чата"},
      {"chats", "чаты"},
      {"clients", "клиенты"},
      {"orgs", "организации"},
      {"tickets", "заявки"},
      {"notes", "заметки"},
      {"log_events", "строки журнала событий"},
      {"log_audit", "строки журнала действий"},
      {"log_debug", "строки журнала отладки"},
  };
  return labels;
}

// A local time written "YYYY-MM-DD HH:MM:SS", with ".mmm" when `millis`, at the start of `s`.
std::optional<base::Time> localStamp(std::string_view s, bool millis) {
  // 19 characters run up to the seconds, and ".mmm" adds 4. The length is tested first, since the
  // fixed positions below are read without further checks.
  const std::size_t n = millis ? 23 : 19;
  if (s.size() < n || s[10] != ' ' || s[13] != ':' || s[16] != ':' || (millis && s[19] != '.')) return std::nullopt;
  // Takes digits only, so a sign or a space inside a field rejects the stamp. Fields have at most
  // 3 digits, which keeps the sum far from overflow.
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto day = base::ParseDate(s.substr(0, 10));
  const auto h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  const auto ms = millis ? num(20, 3) : std::optional<int>(0);
  // A second of 60 is refused as well; a line with such a stamp counts as having no time.
  if (!day || !h || !m || !sec || !ms || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
  // At the offset of the day's start, then at the one in force at that instant: a day with a
  // clock change has two.
  const int guess = base::Time::LocalMidnight(day->Year(), day->Month(), day->Day()).Offset();
  auto at = [&](int offset) {
    return base::Time::Date(day->Year(), day->Month(), day->Day(), *h, *m, *sec, *ms * 1000000, offset);
  };
  // Example: the day starts at +01:00 and the clock goes to +02:00 at 02:00. "12:00:00" read at
  // +01:00 is 11:00 UTC, where +02:00 is in force, so the second reading gives 10:00 UTC, the
  // right instant.
  return at(at(guess).Local().Offset()).Local();
}

struct chatRef {
  std::string id;
  std::string kind;
  std::string name;
  base::List<std::string> members;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("id", &chatRef::id), base::json::Field("kind", &chatRef::kind),
                         base::json::Field("name", &chatRef::name), base::json::Field("members", &chatRef::members));
};

struct orgRef {
  std::string id;
  std::string name;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("id", &orgRef::id), base::json::Field("name", &orgRef::name));
};

// What the panel needs to offer the purge filters: the chats, organizations and tags to choose
// from, and whether a copy before the purge can be encrypted with a readable backup key.
struct purgeInfo {
  base::List<chatRef> chats;
  base::List<orgRef> orgs;
  base::List<std::string> tags;
  bool backup = false;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("chats", &purgeInfo::chats), base::json::Field("orgs", &purgeInfo::orgs),
                         base::json::Field("tags", &purgeInfo::tags), base::json::Field("backup", &purgeInfo::backup));
};

// The answer to a dry run and to a real purge alike; the counters then mean what would go or what
// went.
struct purgeAnswer {
  purgeCounts counts;
  std::string summary;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("counts", &purgeAnswer::counts),
                                                         base::json::Field("summary", &purgeAnswer::summary));
};

// A "yes"/other flag filter: empty tests nothing.
bool flagMatches(std::string_view want, bool have) { return want.empty() || have == (want == "yes"); }

// Compares digits alone and accepts a match anywhere in the number: "912-34" becomes "91234" and
// finds "+7 (912) 345". A filter without a digit tests nothing.
bool numberMatches(std::string_view want, std::string_view number) {
  const std::string digits = digitsOf(want);
  return digits.empty() || digitsOf(number).find(digits) != std::string::npos;
}

template <class R>
bool tagged(const R& r, std::string_view tag) {
  // An empty tag tests nothing; otherwise one tag equal to it without regard to case is enough.
  return tag.empty() ||
         std::any_of(r.tags.begin(), r.tags.end(), [&](const std::string& t) { return base::EqualFold(t, tag); });
}

// Adds instead of assigning, so the counters of the earlier parts of an "all" run are kept.
void addCounts(purgeCounts& to, const purgeCounts& from) {
  for (const auto& [k, v] : from) to[k] += v;
}

}  // namespace

// The log purge and the contact, organization and ticket filters test time through here, so they
// share the store's rule for the bounds.
bool inRange(base::Time t, base::Time from, base::Time to) { return store::inPeriod(t, from, to); }

std::string digitsOf(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Going byte by byte is fine for UTF-8: the bytes of a multi-byte character are all above the
    // ASCII digits.
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::string purgeSummary(const purgeCounts& counts) {
  std::string out;
  for (const auto& [key, n] : counts) {
    // A counter at 0 stays in the answer's counts but not in the text: 12 calls and 0 SMS give
    // "звонки: 12".
    if (n <= 0) continue;
    if (!out.empty()) out += ", ";
    const auto label = purgeLabels().find(key);
    // A counter without a label is shown by its key, so a new counter still appears in the
    // summary.
    out += fmt::format("{}: {}", label != purgeLabels().end() ? label->second : std::string_view(key), n);
  }
  return out.empty() ? "ничего" : out;
}

base::Result<std::pair<base::Time, base::Time>> purgeReq::period() const {
  // Both start as the zero time, which stands for an open side; a missing day simply leaves its
  // bound untouched.
  base::Time start, end;
  if (!from.empty()) {
    auto d = base::ParseDate(from);
    if (!d) return base::Fail("неверная дата «с»");
    start = base::Time::LocalMidnight(d->Year(), d->Month(), d->Day());
  }
  if (!to.empty()) {
    auto d = base::ParseDate(to);
    if (!d) return base::Fail("неверная дата «по»");
    // The midnight that ends the day, wherever a clock change puts it.
    end = base::Time::LocalMidnight(d->Year(), d->Month(), d->Day() + 1);
  }
  // The end is already the next midnight, so one day given as both bounds passes: the 5th to the
  // 5th is the 5th 00:00 to the 6th 00:00. From the 6th to the 5th both bounds are the 6th 00:00,
  // and that is refused.
  if (!from.empty() && !to.empty() && !end.After(start)) return base::Fail("дата «по» раньше даты «с»");
  return std::pair{start, end};
}

// ---- The App's side.

void App::dropFiles(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    // The id is used to find a folder on disk. Neither '.' nor '/' is in the allowed set, so an id
    // cannot spell a path to another place; one that does not fit is skipped without an error.
    const bool usable = !id.empty() && id.size() <= 40 && std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (usable) (void)removeOwnerFolder(id);
  }
}

namespace {

// Every entry of the folder removed; the folder stays.
void clearDir(const fs::path& dir) {
  // The loop's own error code ends it, and a missing folder sets it at once. Each removal has a
  // separate code, so one entry that cannot be removed does not stop the rest.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// Every direct sub-folder that holds nothing removed.
void removeEmptyDirs(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    // is_directory follows links, so a link to a folder has to be ruled out on its own. If the
    // folder cannot be read, is_empty gives false and the folder stays.
    if (it->is_directory(ignored) && !it->is_symlink(ignored) && fs::is_empty(it->path(), ignored)) {
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

// Goes through one log line by line and drops those whose time is in the period, or only counts
// them when `dry`. The count is added to `n`, not assigned. The audit log is handled under its own
// lock, the other two under logMu_ with their writer closed around the rewrite.
base::Result<> App::purgeLog(std::string_view name, base::Time from, base::Time to, bool dry, std::int64_t& n) {
  if (std::find(std::begin(kLogNames), std::end(kLogNames), name) == std::end(kLogNames)) {
    return base::Fail(fmt::format("неизвестный журнал {}", base::Quote(name)));
  }
  const bool debug = name == "debug";
  auto timeOf = [&](std::string_view line) -> std::optional<base::Time> {
    // Lines of the event and debug logs begin with a local stamp, with milliseconds only in the
    // debug log; an audit line is a JSON entry that carries its time.
    if (name != "audit") return localStamp(line, debug);
    AuditEntry e;
    if (!base::json::Decode(line, e)) return std::nullopt;
    return e.time;
  };
  auto selected = [&](std::string_view line) {
    const auto t = timeOf(line);
    // A line whose time cannot be read is never selected, so it stays even when the period is open
    // on both sides.
    return t && inRange(*t, from, to);
  };
  base::Result<> last;
  auto purgeFile = [&](const fs::path& path) {
    base::Result<> done;
    // Counted apart from `n`, so a file whose rewrite failed adds nothing to the total.
    std::int64_t here = 0;
    if (dry) {
      done = store::readSealed(path, [&](std::string_view line) { here += selected(line) ? 1 : 0; });
    } else {
      // An empty result drops the line, a string keeps it; kept lines are handed back unchanged.
      done = store::RewriteLines(path, [&](std::string_view line) -> std::optional<std::string> {
        if (!selected(line)) return std::string(line);
        ++here;
        return std::nullopt;
      });
    }
    if (done) {
      n += here;
    } else {
      // A failure is remembered but does not stop the run: the current log file is still handled
      // after its ".1" file failed.
      last = done;
    }
  };

  if (name == "audit") {
    // Held until the return, so it covers the whole pass over the file.
    const auto lock = lockAuditLog();
    purgeFile(logPath("audit.log"));
    return last;
  }
  const std::string file = debug ? "debug.log" : "orbalt.log";
  base::Result<> reopened;
  {
    // Every line logged meanwhile waits here and lands in the rewritten file; nothing in here
    // may log, or it would wait for itself.
    std::lock_guard g(logMu_);
    // A reference to the member itself, so closing and reopening below act on the writer the log
    // uses.
    std::optional<base::FileWriter>& open = debug ? dbgF_ : logF_;
    // Closed before the rewrite so that no writer opened on the earlier file outlives it. A dry
    // run only reads and leaves the writer open.
    if (!dry && open) {
      (void)open->Close();
      open.reset();
    }
    purgeFile(logPath(file + ".1"));
    purgeFile(logPath(file));
    if (dry) return last;
    // Runs even if the rewrite failed, because the writer was closed above either way. Append mode
    // keeps the lines that the rewrite left.
    if (auto f = base::FileWriter::Open(logPath(file), base::FileWriter::Mode::kAppend)) {
      open.emplace(std::move(*f));
    } else {
      reopened = base::Fail(f.error());
    }
    if (debug) {
      std::error_code ec;
      // The rewrite changed the file's length, so the debug log's size count is taken anew from
      // the disk; it falls back to 0 if the size cannot be read.
      const auto size = fs::file_size(logPath(file), ec);
      dbgN_ = ec ? 0 : static_cast<std::int64_t>(size);
    } else {
      // The lines held in memory go by the same period as those in the file, or the purged ones
      // would still be found there.
      std::erase_if(recent_, [&](const LogLine& l) { return inRange(l.time, from, to); });
    }
  }
  // Without its file the log would take lines into nothing until the next start: the
  // administrator hears of it here, since the log itself cannot say so.
  const std::string key = "log:" + std::string(name);
  // Done after logMu_ is released, as nothing under it may log. Success resolves the same key that
  // a failure raises, so an alert from an earlier purge is cleared.
  if (reopened) {
    Resolve(key);
  } else {
    Raise(key, "error", debug ? "Журнал отладки не пишется" : "Журнал событий не пишется",
          fmt::format("после очистки не удалось снова открыть {}: {}", logPath(file).string(),
                      reopened.error().Message()),
          "", {"Проверьте свободное место на диске и права на папку logs в папке данных, затем перезапустите "
               "Orbalt: до перезапуска строки этого журнала теряются."});
  }
  // Carries only failures of reading or rewriting; a failed reopening is reported by the alert
  // alone.
  return last;
}

// Picks the store by `kind` and turns the request's filters into a predicate for it; an empty
// filter tests nothing. Counters are set before a failure is returned, so the caller can report
// what went up to then. Files on disk are removed after their records, and not at all in a dry
// run.
base::Result<> App::purge(base::Time from, base::Time to, const purgeReq& req, purgeCounts& counts) {
  const std::string& kind = req.kind;
  const bool dry = req.dry;
  if (kind == "calls") {
    store::CDRLog::Purged got;
    auto done = cdr_->PurgeCalls(
        from, to,
        [&req](const store::CDR& c) {
          if (!req.dir.empty() && c.dir != req.dir) return false;
          if (!req.result.empty() && c.result != req.result) return false;
          // An extension matches if it is the call's own, the one called, or any one on the call's
          // path.
          if (!req.ext.empty() && c.ext != req.ext && c.called != req.ext &&
              std::find(c.path.begin(), c.path.end(), req.ext) == c.path.end()) {
            return false;
          }
          if (!req.line.empty() && c.imei != req.line) return false;
          if (!numberMatches(req.number, c.number)) return false;
          // Both limits are inclusive and 0 switches one off: with 10 and 60, calls of exactly 10
          // and 60 pass.
          if (req.min_dur > 0 && c.duration < req.min_dur) return false;
          return !(req.max_dur > 0 && c.duration > req.max_dur);
        },
        req.only_rec, dry, got);
    // Calls without a recording may come back with an empty path, so only non-empty ones are
    // counted.
    counts["recordings"] = static_cast<std::int64_t>(
        std::count_if(got.recordings.begin(), got.recordings.end(), [](const std::string& p) { return !p.empty(); }));
    if (!req.only_rec) counts["calls"] = got.count;
    if (!dry) {
      const fs::path recordings = dir_ / "recordings";
      for (const auto& rel : got.recordings) {
        // A path from a record never leaves the recordings folder, whatever it says.
        auto p = base::SafeJoin(recordings, rel);
        if (!p) continue;
        std::error_code ec;
        fs::remove(*p, ec);
      }
      // Removing the files can leave sub-folders with nothing in them.
      removeEmptyDirs(recordings);
    }
    return done;
  }
  if (kind == "sms") {
    std::int64_t n = 0;
    // Lowered once here, since the filter runs for each message it is given.
    const std::string text = base::ToLower(req.text);
    auto done = sms_->PurgeSMS(
        from, to,
        [&](const store::SMS& m) {
          if (!req.dir.empty() && m.dir != req.dir) return false;
          if (!req.status.empty() && m.status != req.status) return false;
          if (!req.line.empty() && m.imei != req.line) return false;
          if (!req.ext.empty() && m.by != req.ext) return false;
          if (!numberMatches(req.number, m.number)) return false;
          return text.empty() || base::ToLower(m.text).find(text) != std::string::npos;
        },
        dry, n);
    counts["sms"] = n;
    return done;
  }
  if (kind == "chats") return purgeChats(from, to, req, counts);
  if (kind == "notes") {
    std::int64_t n = 0;
    auto done = stickies_->Purge(req.ext, from, to, dry, n);
    counts["notes"] = n;
    return done;
  }
  // For contacts the period applies to the creation time. The organization "none" selects contacts
  // that belong to no organization; any other value is compared as an id.
  auto contactFilter = [&](const store::Contact& c) {
    return inRange(c.created, from, to) && flagMatches(req.vip, c.vip) && flagMatches(req.black, c.black) &&
           tagged(c, req.tag) && (req.manager.empty() || c.manager == req.manager) &&
           (req.org.empty() || (req.org == "none" ? c.org_id.empty() : c.org_id == req.org));
  };
  if (kind == "clients") {
    std::vector<std::string> ids;
    auto done = contacts_->PurgeContacts(contactFilter, dry, ids);
    counts["clients"] = static_cast<std::int64_t>(ids.size());
    if (!dry) dropFiles(ids);
    return done;
  }
  if (kind == "orgs") {
    auto orgFilter = [&](const store::Org& o) {
      return inRange(o.created, from, to) && flagMatches(req.vip, o.vip) && flagMatches(req.black, o.black) &&
             tagged(o, req.tag) && (req.manager.empty() || o.manager == req.manager);
    };
    std::vector<std::string> ids;
    // Always a dry pass first, even for a real purge: the ids are needed to find the members while
    // the organizations still exist.
    if (auto found = contacts_->PurgeOrgs(orgFilter, true, ids); !found) return found;
    if (req.with_members && !ids.empty()) {
      const std::set<std::string, std::less<>> orgs(ids.begin(), ids.end());
      std::vector<std::string> members;
      // Members are chosen by organization alone. One created outside the period, or without the
      // requested tag, goes along with its organization.
      auto done = contacts_->PurgeContacts(
          [&orgs](const store::Contact& c) { return orgs.contains(c.org_id); }, dry, members);
      counts["clients"] = static_cast<std::int64_t>(members.size());
      if (!dry) dropFiles(members);
      // Leaves before the organizations are touched, so they are not removed when removing their
      // members failed.
      if (!done) return done;
    }
    if (!dry) {
      // Emptied so that the counter holds what the second, deleting pass removed, without the ids
      // of the dry one.
      ids.clear();
      auto done = contacts_->PurgeOrgs(orgFilter, false, ids);
      counts["orgs"] = static_cast<std::int64_t>(ids.size());
      return done;
    }
    counts["orgs"] = static_cast<std::int64_t>(ids.size());
    return {};
  }
  if (kind == "tickets") {
    std::vector<std::string> ids;
    auto done = tickets_->PurgeTickets(
        [&](const store::Ticket& t) {
          if (!inRange(t.created, from, to)) return false;
          // "open" is not compared literally: it selects every ticket whose status is not "done".
          // Any other non-empty value must match exactly.
          if (req.status == "open" ? t.status == "done" : !req.status.empty() && t.status != req.status) return false;
          if (!req.ext.empty() && t.assignee != req.ext) return false;
          return req.priority.empty() || t.priority == req.priority;
        },
        dry, ids);
    counts["tickets"] = static_cast<std::int64_t>(ids.size());
    if (!dry) {
      dropFiles(ids);
      // One notice with an empty id covers the whole purge, instead of one for each ticket.
      if (!ids.empty()) notify("tickets", base::Map<std::string>{{"id", ""}});
    }
    return done;
  }
  if (kind == "campaigns") {
    // Without a campaign manager there is nothing to purge: this succeeds and sets no counter.
    if (!camp_) return {};
    counts["campaigns"] = camp_->Purge(from, to, dry);
    return {};
  }
  if (kind == "logs") {
    std::vector<std::string> logs(req.logs.begin(), req.logs.end());
    if (logs.empty()) logs.assign(std::begin(kLogNames), std::end(kLogNames));
    for (const auto& name : logs) {
      std::int64_t n = 0;
      auto done = purgeLog(name, from, to, dry, n);
      // Set before the result is tested, so a log that failed halfway still reports the lines that
      // went.
      counts["log_" + name] = n;
      if (!done) return done;
    }
    return {};
  }
  if (kind == "all") {
    std::vector<std::string> parts(req.parts.begin(), req.parts.end());
    if (parts.empty()) parts.assign(std::begin(kAllPurgeParts), std::end(kAllPurgeParts));
    for (const auto& part : parts) {
      // "all" is not among the parts, so the recursion below goes one level deep.
      if (std::find(std::begin(kAllPurgeParts), std::end(kAllPurgeParts), part) == std::end(kAllPurgeParts)) {
        return base::Fail(fmt::format("неизвестный раздел {}", base::Quote(part)));
      }
      // Each part gets a fresh request: only `dry` is carried over, and filters such as an
      // extension or a tag do not narrow an "all" run. `whole` makes the chats part count and
      // purge chats, not just messages.
      purgeReq sub;
      sub.kind = part;
      sub.dry = dry;
      sub.whole = true;
      purgeCounts got;
      auto done = purge(from, to, sub, got);
      addCounts(counts, got);
      if (!done) return done;
    }
    // With both sides open the folders are emptied too, which also takes files that no record
    // names. "files" needs both clients and tickets to have been purged, as either kind may own
    // folders there.
    if (!dry && from.IsZero() && to.IsZero()) {
      auto has = [&parts](std::string_view p) { return std::find(parts.begin(), parts.end(), p) != parts.end(); };
      if (has("calls")) clearDir(dir_ / "recordings");
      if (has("clients") && has("tickets")) clearDir(dir_ / "files");
      if (has("chats")) clearDir(dir_ / "chatfiles");
    }
    return {};
  }
  return base::Fail("неизвестный вид очистки");
}

// Hands the request's filters to the chat store in one structure. The period bounds are passed on
// as they are, zero meaning an open side.
base::Result<> App::purgeChats(base::Time from, base::Time to, const purgeReq& req, purgeCounts& counts) {
  store::Chats::PurgeWhat what;
  if (!req.chat.empty()) what.ids = {req.chat};
  what.member = req.ext;
  what.kind = req.chat_kind;
  what.whole = req.whole;
  what.from = from;
  what.to = to;
  what.author = req.author;
  what.filesOnly = req.files_only;
  what.dry = req.dry;
  store::Chats::Purged got;
  auto done = chats_->Purge(what, got);
  counts["messages"] = got.messages;
  // The "chats" counter appears only when whole chats were asked for; otherwise the answer speaks
  // of messages alone.
  if (req.whole) counts["chats"] = got.chats;
  if (!req.dry && (got.messages > 0 || got.chats > 0)) {
    // Every open chat page reads its chats again.
    chatEvent e;
    e.type = "purge";
    std::vector<std::string> receivers;
    // Goes to every configured extension, not just to members of the purged chats.
    for (const auto& ext : store_->Get().extensions) receivers.push_back(ext.number);
    notify("chat", e, std::move(receivers));
  }
  return done;
}

// Serves the GET that fills the purge form and the POST that runs a purge. A real purge passes its
// steps in a fixed order: address limit, administrator's password, optional copy, deletion. A
// refusal at any of them returns with nothing deleted.
void App::apiPurge(http::Response& w, http::Request& r, const std::vector<std::string>& seg) {
  if (seg.size() == 2 && seg[1] == "info" && r.Method() == "GET") {
    purgeInfo info;
    info.chats = base::List<chatRef>::Empty();
    info.orgs = base::List<orgRef>::Empty();
    std::set<std::string, std::less<>> seen;
    for (const auto& ext : store_->Get().extensions) {
      for (auto& c : chats_->List(ext.number)) {
        // A chat is listed once for each extension that has it; the set of ids lets only the first
        // one in.
        if (seen.insert(c.id).second) info.chats.push_back(chatRef{c.id, c.kind, c.name, std::move(c.members)});
      }
    }
    for (const auto& o : contacts_->Orgs(store::Filter{})) info.orgs.push_back(orgRef{o.id, o.name});
    info.tags = contacts_->Tags();
    // Turns a null list into an empty one, matching the chats and organizations that start as
    // empty lists above.
    if (info.tags.IsNull()) info.tags.SetEmpty();
    // False for a damaged key as well as for a missing one, since backupKey fails on both.
    info.backup = backupKey(store_->Get()).has_value();
    return writeJSON(w, info);
  }
  if (seg.size() != 1 || r.Method() != "POST") return fail(w, 404, "нет такого действия");
  purgeReq req;
  if (auto read = readJSON(r, req); !read) return fail(w, 400, read.error().Message());
  auto period = req.period();
  if (!period) return fail(w, 400, period.error().Message());
  // A dry run deletes nothing, so it skips the password and the copy.
  if (!req.dry) {
    const std::string ip = remoteText(r);
    // Comes before the password is compared, so a blocked address gets no further try; wrong
    // passwords are reported to the same limiter below.
    if (const auto v = ipg_->Check(ip); !v.allowed) return fail(w, 429, v.reason);
    if (!store_->Get().CheckPassword(req.password)) {
      ipg_->Failed(ip, "очистка данных, пароль администратора");
      audit(adminActor(), "неверный пароль администратора при очистке данных");
      return fail(w, 403, "неверный пароль администратора — ничего не удалено");
    }
    if (req.backup) {
      auto copy = backupNamed("before-cleanup-" + backupStamp(now(), true));
      // The copy has to exist before anything goes, so its failure ends the request here.
      if (!copy) {
        return fail(w, 500, "не удалось сделать копию перед удалением — ничего не удалено: " + copy.error().Message());
      }
      Logf("💾 Копия перед очисткой: {}", *copy);
    }
  }
  purgeCounts counts = purgeCounts::Empty();
  auto done = purge(period->first, period->second, req, counts);
  const std::string summary = purgeSummary(counts);
  if (!req.dry) {
    // Written after the purge, so these two entries are not removed by a purge of the logs
    // themselves. They also come before the failure test, because a purge that failed may have
    // deleted part of the data.
    Logf("🗑 Очистка данных: удалено {}", summary);
    audit(adminActor(), "очистил данные: {}", summary);
  }
  if (!done) return fail(w, 500, done.error().Message());
  writeJSON(w, purgeAnswer{std::move(counts), summary});
}

}  // namespace orbalt::app

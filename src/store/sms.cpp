/*
 * Keeps messages as lines appended to month files and rebuilds them by replaying those lines in
 * order. SetStatus registers the parts of a send under line and reference, and Report looks
 * delivery reports up there; a final report goes through applyLocked whichever of the two came
 * first, as long as it is not too old. The files and both tables are guarded by mu_, and write
 * errors are gathered under it but logged after its release. Only PurgeSMS rewrites existing
 * lines.
 */
#include "store/sms.h"

#include <set>
#include <unordered_map>

#include "store/jsonl.h"
#include "store/purge.h"
#include "store/password.h"

namespace orbalt::store {

namespace {

// "L1" and 17 give "L1|17". The number comes last and contains no '|', so different pairs cannot
// share a key even if the line's name has one.
std::string pendingKey(std::string_view line, std::int64_t mr) {
  std::string key(line);
  key += '|';
  key += std::to_string(mr);
  return key;
}

// Update lines begin with the key "update"; a record line begins with "id" and cannot hold
// the quoted word that early.
bool isUpdateLine(std::string_view line) {
  return line.substr(0, 20).find("\"update\"") != std::string_view::npos;
}

}  // namespace

smsLine decodeSMSLine(std::string_view line, SMS& record, smsUpdate& update) {
  // The prefix decides the kind before decoding, so a damaged update line is kNone and is never
  // tried as a record. A record without an id is kNone too, as no update could refer to it.
  if (isUpdateLine(line)) return base::json::Decode(line, update) ? smsLine::kUpdate : smsLine::kNone;
  return base::json::Decode(line, record) && !record.id.empty() ? smsLine::kRecord : smsLine::kNone;
}

template <class T>
base::Result<> SMSLog::append(base::Time t, const T& value) {
  // `t` is the message's own time, not the present: a message of 31 January delivered on 1
  // February gets its update in the January file, beside its record.
  return appendJSONL(monthFile(dir_, t), base::json::Encode(value));
}

void SMSLog::report(const base::Result<>& r) const {
  if (!r && log_) log_("⚠ журнал SMS: " + r.error().Message());
}

std::string SMSLog::Add(SMS m) {
  if (m.id.empty()) m.id = NewID();
  if (m.time.IsZero()) m.time = base::Time::Now();
  // Declared outside the locked block so that the log function runs without mu_. The id is
  // returned even when the write failed.
  base::Result<> r;
  {
    std::lock_guard lock(mu_);
    r = append(m.time, m);
  }
  report(r);
  return m.id;
}

std::optional<bool> SMSLog::SetStatus(std::string_view id, base::Time time, std::string_view status,
                                      std::string_view err, const std::vector<std::int64_t>& mr,
                                      std::string_view line) {
  smsUpdate u;
  u.update = id;
  u.status = status;
  u.error = err;
  u.mr = base::List<std::int64_t>(mr.begin(), mr.end());
  base::Result<> r, applied;
  std::optional<bool> first;
  {
    std::lock_guard lock(mu_);
    u.time = base::Time::Now();
    r = append(time, u);
    for (const std::int64_t ref : mr) {
      if (ref < 0) continue;
      pending_[pendingKey(line, ref)] = pendingSMS{std::string(id), time, static_cast<int>(mr.size()), 0};
    }
    // Every part waits before any early report is applied, so that one part's delivery counts
    // for all of them.
    const auto now = clock_.Now();
    // With references 7 and 8 both reported early as delivered, the first pass raises the count of
    // part 8 to 1, and the second reaches 2 of 2 and writes the "delivered" line.
    for (const std::int64_t ref : mr) {
      if (ref < 0) continue;
      const std::string key = pendingKey(line, ref);
      auto early = early_.find(key);
      if (early == early_.end()) continue;
      const earlyReport rep = early->second;
      // Used up whether or not it is applied, so an outdated report cannot match a later send with
      // the same reference.
      early_.erase(early);
      auto it = pending_.find(key);
      if (now - rep.at > kEarlyReportKeep || it == pending_.end() || it->second.id != id) continue;
      if (!first) first = rep.delivered;
      applyLocked(it, rep.delivered, applied);
    }
  }
  report(r);
  report(applied);
  return first;
}

void SMSLog::MarkRead(std::string_view id, base::Time time) {
  // The status stays empty, and readers skip empty fields of an update, so the message keeps the
  // status it had.
  smsUpdate u;
  u.update = id;
  u.read = true;
  base::Result<> r;
  {
    std::lock_guard lock(mu_);
    u.time = base::Time::Now();
    r = append(time, u);
  }
  report(r);
}

void SMSLog::applyLocked(std::map<std::string, pendingSMS, std::less<>>::iterator it, bool delivered,
                         base::Result<>& r) {
  // A copy, because the erase below invalidates the iterator and the values are still needed.
  const pendingSMS p = it->second;
  pending_.erase(it);
  if (delivered) {
    // Each waiting part carries the message's running count. With three parts, the first report
    // writes 1 into the other two, the second writes 2 into the last, and the third reaches 3 and
    // goes on to the update line.
    const int count = p.got + 1;
    if (count < p.parts) {
      for (auto& [key, other] : pending_) {
        if (other.id == p.id) other.got = count;
      }
      return;
    }
  }
  smsUpdate u;
  u.update = p.id;
  // A failure gets here at once, whatever the count. It does not raise the count of the other
  // parts, so their later deliveries stop short of `parts` and cannot turn "failed" into
  // "delivered".
  u.status = delivered ? "delivered" : "failed";
  u.time = base::Time::Now();
  if (delivered) u.delivered = u.time;
  r = append(p.month, u);
}

std::string SMSLog::Report(std::string_view line, std::int64_t mr, bool delivered, bool failed) {
  std::string id;
  base::Result<> r;
  {
    std::lock_guard lock(mu_);
    std::string key = pendingKey(line, mr);
    auto it = pending_.find(key);
    if (it == pending_.end()) {
      if (!delivered && !failed) return {};
      // Kept for the send being recorded now; what no send claims in time is dropped.
      const auto now = clock_.Now();
      // Clearing on each insertion keeps the table from growing with reports that no send ever
      // claims.
      std::erase_if(early_, [&](const auto& e) { return now - e.second.at > kEarlyReportKeep; });
      early_.insert_or_assign(std::move(key), earlyReport{delivered, now});
      return {};
    }
    // Taken before applyLocked, which erases the entry.
    id = it->second.id;
    // Neither: the service centre is still trying, and the part keeps waiting.
    if (delivered || failed) applyLocked(it, delivered, r);
  }
  report(r);
  return id;
}

std::vector<SMS> SMSLog::Query(base::Time from, base::Time to,
                               const std::function<bool(const SMS&)>& filter, int limit) {
  std::unordered_map<std::string, SMS> byID;
  // The messages in the order their first record line was read; a map's elements stay where
  // they are while it grows, and a later record of the same id is stored in the same element.
  std::vector<SMS*> order;
  std::vector<SMS> out;
  std::lock_guard lock(mu_);
  walkMonths(dir_, from, to, [&](const std::filesystem::path& file) {
    readJSONL(file, [&](std::string_view line) {
      SMS m;
      smsUpdate u;
      const smsLine kind = decodeSMSLine(line, m, u);
      if (kind == smsLine::kUpdate) {
        auto it = byID.find(u.update);
        // An update whose record has not been read so far has nothing to change and is skipped.
        if (it == byID.end()) return;
        SMS& m = it->second;
        if (!u.status.empty()) m.status = std::move(u.status);
        if (!u.error.empty()) m.error = std::move(u.error);
        if (!u.mr.IsNull()) m.mr = std::move(u.mr);
        if (!u.delivered.IsZero()) m.delivered = u.delivered;
        if (u.read) m.read = true;
        return;
      }
      if (kind != smsLine::kRecord) return;
      // A later record of the same id replaces the earlier one but is listed once.
      std::string id = m.id;
      // The later record replaces the whole message, including what earlier updates had set; only
      // updates after it apply from here on.
      auto [it, inserted] = byID.insert_or_assign(std::move(id), std::move(m));
      if (inserted) order.push_back(&it->second);
    });
  });
  for (SMS* p : order) {
    SMS& m = *p;
    // The walk chooses whole month files, so the exact bounds are checked here; both ends are
    // included.
    if (m.time.Before(from) || m.time.After(to)) continue;
    if (filter && !filter(m)) continue;
    out.push_back(std::move(m));
  }
  newestFirst(out, [](const SMS& r) { return r.time; }, limit);
  return out;
}

namespace {

// What a purge needs of any line to know whose it is.
struct smsOwner {
  std::string id;
  std::string update;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("id", &smsOwner::id), base::json::Field("update", &smsOwner::update));
};

}  // namespace

base::Result<> SMSLog::PurgeSMS(base::Time from, base::Time to, const std::function<bool(const SMS&)>& filter,
                                bool dry, std::int64_t& count) {
  std::lock_guard lock(mu_);
  // Each month can be settled on its own, because a message's updates are written to the same file
  // as its record.
  for (const auto& file : monthsIn(dir_, from, to)) {
    std::unordered_map<std::string, SMS> byID;
    std::vector<std::string> order;
    auto read = readSealed(file, [&](std::string_view line) {
      SMS m;
      smsUpdate u;
      const smsLine kind = decodeSMSLine(line, m, u);
      if (kind == smsLine::kUpdate) {
        // Only what a filter may ask of: the status and the read mark.
        auto it = byID.find(u.update);
        if (it == byID.end()) return;
        if (!u.status.empty()) it->second.status = std::move(u.status);
        if (u.read) it->second.read = true;
        return;
      }
      if (kind != smsLine::kRecord) return;
      std::string id = m.id;
      if (byID.insert_or_assign(id, std::move(m)).second) order.push_back(std::move(id));
    });
    // Nothing of this file has been written or counted yet; months already rewritten stay so.
    if (!read) return read;
    std::set<std::string, std::less<>> selected;
    for (const auto& id : order) {
      const SMS& m = byID.at(id);
      // Tested only after the whole file is read, so the filter sees the final status. The end of
      // the period is excluded here, unlike in Query.
      if (inPeriod(m.time, from, to) && (!filter || filter(m))) selected.insert(id);
    }
    count += static_cast<std::int64_t>(selected.size());
    if (dry || selected.empty()) continue;
    auto done = RewriteLines(file, [&selected](std::string_view line) -> std::optional<std::string> {
      smsOwner o;
      // A record line matches by `id`, an update line by `update`. The field a line lacks stays
      // empty and matches nothing, since records without an id are never selected.
      if (base::json::Decode(line, o) && (selected.contains(o.id) || selected.contains(o.update))) return std::nullopt;
      return std::string(line);
    });
    if (!done) return done;
  }
  return {};
}

std::shared_ptr<SMSLog> NewSMSLog(std::filesystem::path dir, SMSLog::LogFunc log, base::Clock* clock) {
  return std::make_shared<SMSLog>(std::move(dir), std::move(log), clock);
}

}  // namespace orbalt::store

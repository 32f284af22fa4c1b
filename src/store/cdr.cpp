#include "store/cdr.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <thread>

#include "store/jsonl.h"
#include "store/purge.h"
#include "vault/key.h"

namespace orbalt::store {

base::Result<> CDRLog::Add(const CDR& c) {
  const std::string line = base::json::Encode(c);
  std::lock_guard lock(mu_);
  return appendJSONL(monthFile(dir_, c.start), line);
}

namespace {

// How many threads at most open and decode a month file read afresh.
std::size_t readParts() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4); }

// The record of a line, or none when it does not decode.
std::shared_ptr<const CDR> decodeRecord(std::string_view line) {
  auto c = std::make_shared<CDR>();
  if (!base::json::Decode(line, *c)) return nullptr;
  return c;
}

}  // namespace

std::vector<CDR> CDRLog::Query(base::Time from, base::Time to, const std::function<bool(const CDR&)>& filter,
                               int limit) {
  const auto shared = QueryShared(from, to, filter, limit);
  std::vector<CDR> out;
  out.reserve(shared.size());
  for (const auto& c : shared) out.push_back(*c);
  return out;
}

std::vector<std::shared_ptr<const CDR>> CDRLog::QueryShared(base::Time from, base::Time to,
                                                            const std::function<bool(const CDR&)>& filter,
                                                            int limit) {
  // The matches stay where they are (the kept records, the unfinished ones) until sorted: only
  // those returned are shared.
  std::vector<const std::shared_ptr<const CDR>*> hits;
  // Records of last lines still without their line feed: read every time, never kept.
  std::deque<std::shared_ptr<const CDR>> unfinished;
  const std::size_t parts = readParts();
  std::vector<std::vector<std::shared_ptr<const CDR>>> read(parts);
  std::lock_guard lock(mu_);
  const std::uint64_t query = ++queries_;
  const std::shared_ptr<const vault::Key> key = vault::Active();
  auto take = [&](const std::shared_ptr<const CDR>& c) {
    if (!c->start.Before(from) && !c->start.After(to) && (!filter || filter(*c))) hits.push_back(&c);
  };
  walkMonths(dir_, from, to, [&](const std::filesystem::path& file) {
    monthRecords& m = months_[file];
    // Lines that did not open without the key open with it, and the other way round.
    if (m.key != key) {
      m = monthRecords{};
      m.key = key;
    }
    m.used = query;
    for (auto& r : read) r.clear();
    std::size_t unfinishedFrom = unfinished.size();
    const std::size_t counted = readJSONLSince(
        file, m.mark, [&m] { m.records.clear(); }, parts,
        [&read](std::size_t part, std::string_view line) {
          if (auto c = decodeRecord(line)) read[part].push_back(std::move(c));
        },
        [&unfinished](std::string_view line) {
          if (auto c = decodeRecord(line)) unfinished.push_back(std::move(c));
        });
    for (std::size_t k = 0; k < counted; ++k) {
      m.records.insert(m.records.end(), std::make_move_iterator(read[k].begin()),
                       std::make_move_iterator(read[k].end()));
    }
    // The records stay where they are until the query ends: it only reads them.
    for (const auto& c : m.records) take(c);
    for (; unfinishedFrom < unfinished.size(); ++unfinishedFrom) take(unfinished[unfinishedFrom]);
    if (m.mark.size < 0) months_.erase(file);  // no such file
  });
  newestFirst(hits, [](const std::shared_ptr<const CDR>* c) { return (*c)->start; }, limit);
  std::vector<std::shared_ptr<const CDR>> out;
  out.reserve(hits.size());
  for (const auto* c : hits) out.push_back(*c);
  trimLocked();
  return out;
}

void CDRLog::trimLocked() {
  std::size_t kept = 0;
  for (const auto& [_, m] : months_) kept += m.records.size();
  while (kept > keepRecords_ && !months_.empty()) {
    auto oldest = months_.begin();
    for (auto it = months_.begin(); it != months_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    kept -= oldest->second.records.size();
    months_.erase(oldest);
  }
}

base::Result<> CDRLog::PurgeCalls(base::Time from, base::Time to, const std::function<bool(const CDR&)>& filter,
                                  bool onlyRecordings, bool dry, Purged& out) {
  std::lock_guard lock(mu_);
  for (const auto& file : monthsIn(dir_, from, to)) {
    Purged here;
    auto fn = [&](std::string_view line) -> std::optional<std::string> {
      CDR c;
      if (!base::json::Decode(line, c) || !inPeriod(c.start, from, to) || (filter && !filter(c))) {
        return std::string(line);
      }
      if (!onlyRecordings) {
        if (!c.recording.empty()) here.recordings.push_back(c.recording);
        ++here.count;
        return std::nullopt;
      }
      if (c.recording.empty()) return std::string(line);
      here.recordings.push_back(std::move(c.recording));
      ++here.count;
      c.recording.clear();
      return base::json::Encode(c);
    };
    auto done = dry ? readSealed(file, [&fn](std::string_view line) { (void)fn(line); }) : RewriteLines(file, fn);
    // The kept records of a file that changed are read again.
    if (!dry) months_.erase(file);
    if (!done) return done;
    out.count += here.count;
    out.recordings.insert(out.recordings.end(), std::make_move_iterator(here.recordings.begin()),
                          std::make_move_iterator(here.recordings.end()));
  }
  return {};
}

std::shared_ptr<CDRLog> NewCDRLog(std::filesystem::path dir) {
  return std::make_shared<CDRLog>(std::move(dir));
}

}  // namespace orbalt::store

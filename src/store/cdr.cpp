#include "store/cdr.h"

#include <deque>

#include "store/jsonl.h"
#include "vault/key.h"

namespace orbalt::store {

base::Result<> CDRLog::Add(const CDR& c) {
  const std::string line = base::json::Encode(c);
  std::lock_guard lock(mu_);
  return appendJSONL(monthFile(dir_, c.start), line);
}

std::vector<CDR> CDRLog::Query(base::Time from, base::Time to,
                               const std::function<bool(const CDR&)>& filter, int limit) {
  std::vector<const CDR*> hits;
  // Records of last lines still without their line feed: read every time, never kept.
  std::deque<CDR> unfinished;
  std::lock_guard lock(mu_);
  const std::uint64_t query = ++queries_;
  const std::shared_ptr<const vault::Key> key = vault::Active();
  auto take = [&](const CDR& c) {
    if (!c.start.Before(from) && !c.start.After(to) && (!filter || filter(c))) hits.push_back(&c);
  };
  walkMonths(dir_, from, to, [&](const std::filesystem::path& file) {
    monthRecords& m = months_[file];
    // Lines that did not open without the key open with it, and the other way round.
    if (m.key != key) m = monthRecords{.key = key};
    m.used = query;
    std::size_t unfinishedFrom = unfinished.size();
    readJSONLSince(
        file, m.mark, [&m] { m.records.clear(); },
        [&m](std::string_view line) {
          CDR c;
          if (base::json::Decode(line, c)) m.records.push_back(std::move(c));
        },
        [&unfinished](std::string_view line) {
          CDR c;
          if (base::json::Decode(line, c)) unfinished.push_back(std::move(c));
        });
    // The records stay where they are until the next query: this one only reads them.
    for (const CDR& c : m.records) take(c);
    for (; unfinishedFrom < unfinished.size(); ++unfinishedFrom) take(unfinished[unfinishedFrom]);
    if (m.mark.size < 0) months_.erase(file);  // no such file
  });
  newestFirst(hits, [](const CDR* r) { return r->start; }, limit);
  std::vector<CDR> out;
  out.reserve(hits.size());
  for (const CDR* c : hits) out.push_back(*c);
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

std::shared_ptr<CDRLog> NewCDRLog(std::filesystem::path dir) {
  return std::make_shared<CDRLog>(std::move(dir));
}

}  // namespace orbalt::store

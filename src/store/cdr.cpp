#include "store/cdr.h"

#include "store/jsonl.h"

namespace orbalt::store {

base::Result<> CDRLog::Add(const CDR& c) {
  const std::string line = base::json::Encode(c);
  std::lock_guard lock(mu_);
  return appendJSONL(monthFile(dir_, c.start), line);
}

std::vector<CDR> CDRLog::Query(base::Time from, base::Time to,
                               const std::function<bool(const CDR&)>& filter, int limit) {
  std::vector<CDR> out;
  std::lock_guard lock(mu_);
  walkMonths(dir_, from, to, [&](const std::filesystem::path& file) {
    readJSONL(file, [&](std::string_view line) {
      // Decoded in its place in the result, which spares moving a large record there.
      CDR& c = out.emplace_back();
      if (!base::json::Decode(line, c) || c.start.Before(from) || c.start.After(to) ||
          (filter && !filter(c))) {
        out.pop_back();
      }
    });
  });
  newestFirst(out, [](const CDR& r) { return r.start; }, limit);
  return out;
}

std::shared_ptr<CDRLog> NewCDRLog(std::filesystem::path dir) {
  return std::make_shared<CDRLog>(std::move(dir));
}

}  // namespace orbalt::store

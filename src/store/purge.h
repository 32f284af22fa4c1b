// What the purges of old data share: the period, the month files that can hold it, and the
// rewriting of a file of lines that drops some of them. Each store's own purge lives beside
// the store; each runs under that store's lock and has a dry run that selects and counts
// exactly as the real one and changes nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace orbalt::store {

// Whether `t` lies in the period: not before `from` and before `to`; a zero bound leaves its
// side open.
bool inPeriod(base::Time t, base::Time from, base::Time to);

// The month files ("YYYY-MM.jsonl") of `dir` that can hold records of the period, sorted by
// name, which is their order in time. Files with other names are never listed.
std::vector<std::filesystem::path> monthsIn(const std::filesystem::path& dir, base::Time from, base::Time to);

// What becomes of one line's plaintext: its replacement, or nothing to drop it.
using LineFunc = std::function<std::optional<std::string>(std::string_view)>;

// Rewrites the file of lines: empty lines go, a line that does not open (sealed under another
// key, or damaged) stays exactly as it was, every other line's plaintext goes through `fn` and
// what it returns is sealed afresh. A line over kMaxJSONLine or a read failure leaves the file
// untouched and is returned; a file left without lines is deleted.
base::Result<> RewriteLines(const std::filesystem::path& path, const LineFunc& fn);

// Hands `fn` the plaintext of every non-empty line of the file that opens, in file order, as
// RewriteLines would; a missing file has no lines. Fails as RewriteLines does.
base::Result<> readSealed(const std::filesystem::path& path, const std::function<void(std::string_view)>& fn);

// The ids of the records of `list` that `filter` selects, in list order; with `remove` the
// list keeps only the others (and is left alone when none was selected).
template <class T>
std::vector<std::string> purgeSelect(base::List<T>& list, const std::function<bool(const T&)>& filter, bool remove) {
  std::vector<std::string> ids;
  base::List<T> kept = base::List<T>::Empty();
  for (auto& r : list) {
    if (filter(r)) {
      ids.push_back(r.id);
    } else if (remove) {
      kept.push_back(r);
    }
  }
  if (remove && !ids.empty()) list = std::move(kept);
  return ids;
}

}  // namespace orbalt::store

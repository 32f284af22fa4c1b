// Files of JSON lines: the monthly logs and every other append-only record file. Each line is
// one record, sealed by itself when a data key is loaded, so appending never rewrites a file
// and plain and sealed lines may follow each other.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace orbalt::store {

// The longest line the readers take; a longer one is passed over.
inline constexpr std::size_t kMaxJSONLine = std::size_t{4} << 20;

// Hands every line of the file to `fn`, in file order, as plaintext: a line ends at a line feed
// or at the end of the file, a carriage return before its end is dropped, empty lines are
// skipped, sealed lines are opened with the active key and skipped when they do not open, and a
// line longer than kMaxJSONLine is skipped without being held in memory. A file that cannot be
// opened gives no lines; a read error ends the file.
void readJSONL(const std::filesystem::path& path, const std::function<void(std::string_view)>& fn);

// The same over the first `size` bytes of an open file, read from its start without moving its
// position, with lines longer than `maxLine` skipped: a reader that noted a file's size under its
// writer's lock reads it outside the lock, and a file renamed or removed meanwhile stays readable
// through the descriptor.
void readLines(int fd, std::int64_t size, std::size_t maxLine, const std::function<void(std::string_view)>& fn);

// Where a reader of a growing file of lines stopped, and which file it was: its device, inode,
// size and modification time when it was read, the offset just past the last whole line, and
// the bytes just before that offset.
struct LinesMark {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = -1;  // -1: nothing read yet
  std::int64_t mtime = 0;  // nanoseconds
  std::uint64_t offset = 0;
  std::string tail;
};

// Hands `fn` the lines of `path` that were added since `mark`, as readJSONL does, and moves
// the mark past them. A file that is no longer the one the mark was made on (another inode, a
// smaller size, the same size with another modification time, other bytes before the mark) or
// that has gone makes `restart` run first, and is then read from its start. A last line
// without its line feed is left for the next read, when it is whole; `unfinished`, when given,
// gets it meanwhile (as readJSONL would give it), without moving the mark.
void readJSONLSince(const std::filesystem::path& path, LinesMark& mark, const std::function<void()>& restart,
                    const std::function<void(std::string_view)>& fn,
                    const std::function<void(std::string_view)>& unfinished = {});

// The same with the new lines cut at line starts into up to `parts` stretches that are read at
// once, each on a thread of its own (the first on the caller's): opening and decoding a month
// of sealed lines is work for several cores. `fn` gets each line with its stretch's number; it
// is called from several threads at once, but sees the lines of one stretch in file order, so
// the stretches' results put one after the other are the file's. Only a read of several MiB is
// cut. Returns how many stretches count: after a read error the lines of the later ones (read
// past the failure) are to be dropped.
std::size_t readJSONLSince(const std::filesystem::path& path, LinesMark& mark, const std::function<void()>& restart,
                           std::size_t parts, const std::function<void(std::size_t, std::string_view)>& fn,
                           const std::function<void(std::string_view)>& unfinished = {});

// Hands `fn` the whole lines of the file from the last one back towards the first, opened and
// skipped as readJSONL does, until `fn` returns false: for a reader that needs only the newest
// records of a long file. A last line without its line feed, one torn by a crash, is left out.
void readJSONLBackward(const std::filesystem::path& path,
                       const std::function<bool(std::string_view)>& fn);

// Appends `line` (one record, without its line feed), sealed when a data key is loaded, with a
// line feed, in one write; creates the file when missing. When the file does not end with a
// line feed (a line torn by a crash) one is written first, so that the torn line does not
// swallow this one.
base::Result<> appendJSONL(const std::filesystem::path& path, std::string_view line);

// The month file of `t`: "YYYY-MM.jsonl" by the year and month in the time's own zone.
std::filesystem::path monthFile(const std::filesystem::path& dir, base::Time t);

// Calls `fn` with the month file of every calendar month from the one holding `from` (its first
// day at midnight at the offset of `from`) while that month's start is not after `to`.
void walkMonths(const std::filesystem::path& dir, base::Time from, base::Time to,
                const std::function<void(const std::filesystem::path&)>& fn);

// Orders query results newest first by `timeOf` (records of equal times keep their order) and
// keeps the first `limit` of them when limit > 0. Sorts positions rather than the records
// themselves, which are large and many.
template <class T, class TimeOf>
void newestFirst(std::vector<T>& records, TimeOf timeOf, int limit) {
  struct Pos {
    std::int64_t sec;
    int nsec;
    std::size_t i;
  };
  std::vector<Pos> order;
  order.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const base::Time t = timeOf(records[i]);
    order.push_back({t.Unix(), t.Nanosecond(), i});
  }
  std::stable_sort(order.begin(), order.end(), [](const Pos& a, const Pos& b) {
    return a.sec != b.sec ? a.sec > b.sec : a.nsec > b.nsec;
  });
  std::size_t keep = order.size();
  if (limit > 0 && static_cast<std::size_t>(limit) < keep) keep = static_cast<std::size_t>(limit);
  std::vector<T> out;
  out.reserve(keep);
  for (std::size_t k = 0; k < keep; ++k) out.push_back(std::move(records[order[k].i]));
  records = std::move(out);
}

}  // namespace orbalt::store

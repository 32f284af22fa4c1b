// ZIP packages in memory: reading named entries of an uploaded workbook with a bound on what one
// entry may inflate to, and writing deflated entries without modification times.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace orbalt::xlsx {

// The most one entry may inflate to. A workbook part is read whole, and a few kilobytes of
// deflated data can claim gigabytes.
inline constexpr std::size_t kMaxPartSize = std::size_t{200} << 20;

class ZipReader {
 public:
  // Indexes the entries of `data`, which must outlive the reader. Fails when `data` is no ZIP
  // archive; the error carries the archive library's text.
  static base::Result<ZipReader> Open(std::string_view data);

  // The content of entry `name` (a leading "/" of the stored name does not count); "в файле нет
  // <name>" when there is none, and an error when it inflates to more than `limit` bytes.
  base::Result<std::string> Read(const std::string& name,
                                 std::size_t limit = kMaxPartSize) const;

 private:
  explicit ZipReader(std::string_view data) : data_(data) {}

  std::string_view data_;
  // Name to position in the archive; a later entry of the same name wins.
  std::unordered_map<std::string, std::size_t> index_;
};

struct ZipEntry {
  std::string_view name;
  std::string_view content;
};

// A ZIP archive of `entries` in order, each deflated, with no modification time recorded.
base::Result<std::string> WriteZip(std::span<const ZipEntry> entries);

}  // namespace orbalt::xlsx

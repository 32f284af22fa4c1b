// Files attached to contacts, organisations and tickets: one folder per owner under "files" of
// the data folder, with ".meta.json" naming who uploaded each file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/time.h"
#include "http/request.h"

namespace orbalt::app {

// One row of a listing, and the answer to an upload.
struct FileInfo {
  std::string name;
  std::int64_t size = 0;  // of the content (the plaintext of an encrypted file)
  base::Time time;        // modified; for an upload, when it finished
  std::string by;         // the uploader, when known

  bool operator==(const FileInfo&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("name", &FileInfo::name), base::json::Field("size", &FileInfo::size),
      base::json::Field("time", &FileInfo::time), base::json::OmitEmpty("by", &FileInfo::by));
};

// The uploaders of an owner's files, by stored name, in its folder.
inline constexpr std::string_view kMetaName = ".meta.json";

// The first of "name", "stem (2).ext", "stem (3).ext", ... that no entry of the folder holds. An
// entry whose presence cannot be told counts as taken, and its error is what a fruitless search
// reports.
base::Result<std::string> freeName(const std::filesystem::path& dir, std::string_view name);

// The largest attachment, in MiB.
inline constexpr std::int64_t kMaxFileMiB = 50;

// Copies the request's body in pieces into `out` and closes it: the bytes copied, or the first
// failure of the copy, then of the close, then "файл больше 50 МБ" (a body the server refuses
// as too large included) or "файл пустой". At most one byte past the limit is read.
base::Result<std::int64_t> receiveBody(http::Request& r, base::WriteCloser& out);

}  // namespace orbalt::app

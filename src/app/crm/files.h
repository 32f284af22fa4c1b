// Files attached to contacts, organisations and tickets: one folder per owner under "files" of
// the data folder, with ".meta.json" naming who uploaded each file.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/time.h"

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

// The largest attachment, in MiB.
inline constexpr std::int64_t kMaxFileMiB = 50;

}  // namespace orbalt::app

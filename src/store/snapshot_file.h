// A JSON document that a store rewrites whole after each change: the store encodes its records
// while it holds its own lock and writes them after releasing it, so that readers wait neither
// for the disk nor for each other's writes. Snapshots are numbered as they are taken, and a
// snapshot is never written over a newer one: when two changes race to the disk, the file ends
// up holding the later, which holds both.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orbalt::store {

class SnapshotFile {
 public:
  // How a snapshot reaches the disk; tests put one in that blocks or fails.
  using WriteFunc = std::function<base::Result<>(const std::filesystem::path&, std::string_view)>;

  // How the records are laid out: indented with one space (documents people may read), or
  // compact (an index rewritten on every message, where size counts).
  enum class Form { Indented, Compact };

  // Written through vault::WriteFileAtomic.
  explicit SnapshotFile(std::filesystem::path path, Form form = Form::Indented);
  SnapshotFile(const SnapshotFile&) = delete;
  SnapshotFile& operator=(const SnapshotFile&) = delete;

  // The records encoded under the owner's lock, or the reason they could not be encoded.
  struct Snapshot {
    SnapshotFile* file = nullptr;
    std::uint64_t seq = 0;
    base::Result<std::string> text;
  };

  // Encodes `value` in the file's form. The owner holds its lock, shared or not: snapshots
  // taken under one shared hold see the same records, so their order among themselves does not
  // matter, and a change (exclusive) separates them from later ones.
  template <class T>
  Snapshot Take(const T& value) {
    return Snapshot{this, encoded_.fetch_add(1) + 1,
                    form_ == Form::Compact ? base::json::TryEncode(value) : base::json::TryEncodeIndent(value, "", " ")};
  }

  // Writes the snapshot unless a newer one of the same file is already on disk (which counts
  // as written, since it holds this change too). A snapshot that could not be encoded leaves
  // the file as it was and returns why.
  static base::Result<> Write(Snapshot s);

  const std::filesystem::path& Path() const { return path_; }
  void setWriterForTesting(WriteFunc w) { write_ = std::move(w); }

 private:
  const std::filesystem::path path_;
  const Form form_;
  WriteFunc write_;
  std::mutex mu_;  // held while the file is written; after the owner's lock in the order
  std::atomic<std::uint64_t> encoded_ = 0;  // the last number given out
  std::uint64_t written_ = 0;               // the newest snapshot on disk; guarded by mu_
};

}  // namespace orbalt::store

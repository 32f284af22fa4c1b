/*
 * Puts a store's numbered snapshots on disk one at a time, remembering the newest number only
 * after its write succeeds.
 */
#include "store/snapshot_file.h"

#include <utility>

#include "vault/file.h"

namespace orbalt::store {

SnapshotFile::SnapshotFile(std::filesystem::path path, Form form)
    : path_(std::move(path)), form_(form), write_([](const std::filesystem::path& p, std::string_view text) {
        return vault::WriteFileAtomic(p, text);
      }) {}

base::Result<> SnapshotFile::Write(Snapshot s) {
  SnapshotFile& f = *s.file;
  std::lock_guard lock(f.mu_);
  if (f.written_ >= s.seq) return {};
  // Checked after the number, so a superseded snapshot succeeds even if its encoding failed.
  if (!s.text) return base::Fail(s.text.error());
  if (auto r = f.write_(f.path_, *s.text); !r) return r;
  f.written_ = s.seq;
  return {};
}

}  // namespace orbalt::store

// Conversions of data files between the plain and the encrypted forms: a folder written
// without a key is encrypted in place while the program uses it, a stream whose writer stopped
// before closing it is repaired, and line files are turned into plain text (for exports and
// backups) or sealed while they are written (for restores).
//
// Every rewrite goes through a temporary file in the same folder and a rename, so a reader that
// opens the file at any moment finds either its old or its new form, both readable. None of
// these take a lock: they run on files that no task is appending to.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace orbalt::vault {

// Lines of DecryptLines must be shorter than this (16 MiB).
inline constexpr std::size_t kMaxLine = 16 << 20;

// Turns a plain file into a stream under the active key, keeping its modification time. False
// without a key or for a file that is already a stream. On failure the file is left as it was.
base::Result<bool> EncryptFile(const std::filesystem::path& path);

// Seals every plain line of a line file under the active key (empty lines and trailing CRs go),
// keeping its modification time. False, with the file untouched, without a key or when every
// line was already sealed.
base::Result<bool> EncryptLines(const std::filesystem::path& path);

// Writes the plain text of every line that opens, each followed by LF, to `target`; lines that
// do not open (damaged, another key, no key loaded) are left out. Fails on a line of 16 MiB or
// more (the lines before it are written) and on the first failed write to `target`.
base::Result<> DecryptLines(const std::filesystem::path& path, base::Writer& target);

// Rewrites a stream that lacks its last chunk up to its last whole chunk, so that it ends
// properly again, keeping its modification time. False without a key, for a plain file and for
// a stream that ends properly. On failure the file is left as it was.
base::Result<bool> RepairFile(const std::filesystem::path& path);

// Cuts the bytes written to it into lines and writes each line, sealed under the active key
// (unchanged without one), followed by LF, to the target; trailing CRs and empty lines go,
// lines already sealed pass as they are. Close writes an unterminated last line and closes the
// target. One thread at a time.
class LineSplitter : public base::WriteCloser {
 public:
  explicit LineSplitter(base::WriteCloser& w) : w_(&w) {}
  using base::Writer::Write;
  // The input's full length, or the target's error.
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  base::Result<> Close() override;

 private:
  base::Result<> Emit(std::string_view line);

  base::WriteCloser* w_;
  std::string buf_;  // bytes after the last line end
};

// A LineSplitter over `w`, which must outlive it.
std::unique_ptr<LineSplitter> NewLineSplitter(base::WriteCloser& w);

}  // namespace orbalt::vault

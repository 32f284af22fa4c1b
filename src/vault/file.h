// Whole data files: read, written atomically, created for streaming and opened for random
// access. With the active key loaded they are encrypted streams; without it, plain files.
// Plain files stay readable either way, so a folder can be encrypted while it is in use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "vault/stream.h"

namespace orbalt::vault {

// An opened data file; Read, ReadAt and Seek see its plaintext.
class File : public base::Reader, public base::ReaderAt, public base::Closer {
 public:
  // whence: 0 from the start, 1 from the position, 2 from the end.
  virtual base::Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
  // The plaintext size, fixed when the file was opened.
  virtual std::int64_t Size() const = 0;
  // Whether an encrypted file lacked its last chunk and reads only up to its last whole one;
  // plain files are never cut.
  virtual bool Cut() const { return false; }
};

// The file's content, decrypted when it is a stream (ErrNoKey without a key; a decryption
// failure as "path: cause"); anything else as it is.
base::Result<std::string> ReadFile(const std::filesystem::path& path);
// The content written atomically, as one stream when a key is loaded.
base::Result<> WriteFileAtomic(const std::filesystem::path& path, std::string_view content);
// The bytes written atomically as they are, never encrypted as a whole: files sealed line by
// line, markers and entries that are no data files. An exclusive temporary file beside the
// target, flushed, renamed over it, the folder flushed.
base::Result<> WriteFileAtomicPlain(const std::filesystem::path& path, std::string_view content);
// Whether Close of a created file flushes it to disk before closing it: a file that something
// else will be trusted to hold once it is renamed (a staged restore) asks for it; recordings,
// closed at the end of a call, do not wait for the disk.
enum class Flush { kNo, kOnClose };

// Creates or truncates the file (mode 0600): an encrypting writer when a key is loaded (its
// Close writes the last chunk, then closes the file), else the plain file. `hold` is what the
// encrypting writer gathers before it writes (Key::NewWriter): less than a chunk for files
// that stay open long while many others are (recordings).
base::Result<std::unique_ptr<base::WriteCloser>> Create(const std::filesystem::path& path,
                                                        std::size_t hold = kChunkPlain,
                                                        Flush flush = Flush::kNo);
// The same, plain whatever the key: files kept unencrypted or sealed line by line.
base::Result<std::unique_ptr<base::WriteCloser>> CreatePlain(const std::filesystem::path& path,
                                                             Flush flush = Flush::kNo);
// Opens the file for reading: a decrypting reader for a stream, the file as it is otherwise.
base::Result<std::unique_ptr<File>> Open(const std::filesystem::path& path);
// The plaintext size from the file size alone, without the key and without decrypting.
base::Result<std::int64_t> Size(const std::filesystem::path& path);
// Whether the file begins with the stream signature; false when it cannot be read.
bool IsEncrypted(const std::filesystem::path& path);

}  // namespace orbalt::vault

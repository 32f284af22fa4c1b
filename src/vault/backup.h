// The password-keyed container of backups (".orbk") and exports (".orexp"): a 28-byte header
// with the signature, the salt and the PBKDF2 iteration count of the password, followed by one
// encrypted stream under the derived key. What the stream holds is the caller's business.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "vault/keyfile.h"
#include "vault/stream.h"

namespace orbalt::vault {

// A container header is missing or wrong.
inline const base::Error ErrNotBackup =
    base::Error::Sentinel("это не зашифрованная резервная копия Orbalt");

inline constexpr std::string_view kBackupSignature = "oRLTbak1";
inline constexpr std::int64_t kBackupHeaderSize = 28;
inline constexpr std::size_t kBackupSaltSize = 16;

// Writes the container header and the stream header to `target` and returns the stream's
// writer; its Close writes the last chunk, and the caller closes the target. `key` is PBKDF2 of
// the password with `salt` (16 bytes) and `iterations` (from kMinIterations to kMaxIterations),
// 32 bytes long. Nothing is written when an argument is refused.
base::Result<std::unique_ptr<Writer>> NewBackupWriter(base::Writer& target, std::string_view key,
                                                      std::string_view salt,
                                                      std::int64_t iterations);

// Whether the source begins with the container signature; read errors count as no.
bool IsBackup(base::ReaderAt& source);

struct BackupParams {
  std::string salt;
  std::int64_t iterations = 0;
};
// The salt and iteration count of the container header. ErrNotBackup for a source too short,
// another signature, or a count outside the accepted range.
base::Result<BackupParams> BackupSalt(base::ReaderAt& source);

// The stream behind a container header, read at plaintext positions.
class BackupReader : public base::Reader, public base::ReaderAt {
 public:
  base::IoResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    return r_->ReadAt(out, offset);
  }
  base::IoResult Read(std::span<std::uint8_t> out) override { return r_->Read(out); }
  base::Result<std::int64_t> Seek(std::int64_t offset, int whence) {
    return r_->Seek(offset, whence);
  }
  std::int64_t Size() const { return r_->Size(); }
  // A cut stream: the container was not written to its end (the backups refuse such a copy).
  bool Cut() const { return r_->Cut(); }

 private:
  friend base::Result<std::unique_ptr<BackupReader>> OpenBackup(base::ReaderAt&, std::int64_t,
                                                                std::string_view);
  // The source seen from the end of the container header on.
  class Section : public base::ReaderAt {
   public:
    explicit Section(base::ReaderAt& source) : source_(&source) {}
    base::IoResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override;

   private:
    base::ReaderAt* source_;
  };

  explicit BackupReader(base::ReaderAt& source) : section_(source) {}
  Section section_;
  std::unique_ptr<vault::Reader> r_;
};

// Opens the stream of a container of `size` bytes in `source` (which must outlive the reader)
// with the derived key. A wrong password and a damaged container are not told apart: both are
// ErrBadPassword. The signature is not checked here: callers check it with BackupSalt first.
base::Result<std::unique_ptr<BackupReader>> OpenBackup(base::ReaderAt& source, std::int64_t size,
                                                       std::string_view key);

}  // namespace orbalt::vault

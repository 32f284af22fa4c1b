#include "vault/backup.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "vault/detail.h"
#include "vault/key.h"

namespace orbalt::vault {

base::Result<std::unique_ptr<Writer>> NewBackupWriter(base::Writer& target, std::string_view key,
                                                      std::string_view salt,
                                                      std::int64_t iterations) {
  if (salt.size() != kBackupSaltSize) return base::Fail("соль должна быть 16 байт");
  // A count that BackupSalt would refuse makes a copy nobody can restore.
  if (auto r = detail::CheckIterations(iterations); !r) return base::Fail(r.error());
  auto k = NewKey(key);
  if (!k) return base::Fail(k.error());

  std::array<std::uint8_t, kBackupHeaderSize> header;
  std::copy(kBackupSignature.begin(), kBackupSignature.end(), header.begin());
  std::copy(salt.begin(), salt.end(), header.begin() + 8);
  const auto n = static_cast<std::uint32_t>(iterations);
  header[24] = static_cast<std::uint8_t>(n >> 24);
  header[25] = static_cast<std::uint8_t>(n >> 16);
  header[26] = static_cast<std::uint8_t>(n >> 8);
  header[27] = static_cast<std::uint8_t>(n);
  if (auto r = target.Write(header); !r) return base::Fail(r.error());
  return k->NewWriter(target);
}

bool IsBackup(base::ReaderAt& source) {
  std::array<std::uint8_t, 8> sig;
  const base::IoResult got = source.ReadAt(sig, 0);
  return got.n == sig.size() &&
         std::memcmp(sig.data(), kBackupSignature.data(), sig.size()) == 0;
}

base::Result<BackupParams> BackupSalt(base::ReaderAt& source) {
  std::array<std::uint8_t, kBackupHeaderSize> header;
  const base::IoResult got = source.ReadAt(header, 0);
  if (got.n != header.size() ||
      std::memcmp(header.data(), kBackupSignature.data(), kBackupSignature.size()) != 0) {
    return base::Fail(ErrNotBackup);
  }
  BackupParams p;
  p.salt.assign(reinterpret_cast<const char*>(header.data()) + 8, kBackupSaltSize);
  p.iterations = (std::int64_t{header[24]} << 24) | (std::int64_t{header[25]} << 16) |
                 (std::int64_t{header[26]} << 8) | std::int64_t{header[27]};
  if (!detail::CheckIterations(p.iterations)) return base::Fail(ErrNotBackup);
  return p;
}

base::IoResult BackupReader::Section::ReadAt(std::span<std::uint8_t> out, std::int64_t offset) {
  if (offset < 0) return {0, base::SysError("read", EINVAL)};
  return source_->ReadAt(out, offset + kBackupHeaderSize);
}

base::Result<std::unique_ptr<BackupReader>> OpenBackup(base::ReaderAt& source, std::int64_t size,
                                                       std::string_view key) {
  auto k = NewKey(key);
  if (!k) return base::Fail(k.error());
  if (size < kBackupHeaderSize) return base::Fail(ErrBadPassword);
  std::unique_ptr<BackupReader> br(new BackupReader(source));
  auto r = k->NewReader(br->section_, size - kBackupHeaderSize);
  if (!r) return base::Fail(ErrBadPassword);
  br->r_ = std::move(*r);
  return br;
}

}  // namespace orbalt::vault

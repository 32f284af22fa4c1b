// Package-internal pieces shared by the stream, the sealed lines, the files and the key file:
// the AES-256-GCM primitive, unpadded Base64 and the atomic write. Not for other packages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <unistd.h>

#include "base/aes_gcm.h"
#include "base/error.h"
#include "base/files.h"
#include "vault/key.h"

namespace orbalt::vault::detail {

inline constexpr std::size_t kNonceSize = base::kGcmNonceSize;
inline constexpr std::size_t kTagSize = base::kGcmTagSize;

// The bytes of a string, for the cipher and the encoders.
inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The key bytes (for the key file); never log them.
std::span<const std::uint8_t, kKeySize> RawBytes(const Key& key);

// Encrypts `data` in place and puts the tag into `tag`. The cipher cannot fail on valid
// arguments; if OpenSSL does, the process stops rather than write unprotected data.
void SealInPlace(const Key& key, std::span<const std::uint8_t, kNonceSize> nonce,
                 std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                 std::span<std::uint8_t, kTagSize> tag);
// Decrypts `data` in place; false when the tag does not match (the data is then garbage).
bool OpenInPlace(const Key& key, std::span<const std::uint8_t, kNonceSize> nonce,
                 std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                 std::span<const std::uint8_t, kTagSize> tag);

// Standard Base64 (RFC 4648, "+" and "/") without "=" padding.
std::string Base64RawEncode(std::span<const std::uint8_t> data);
// The same appended to `out`.
void Base64RawEncodeTo(std::string& out, std::span<const std::uint8_t> data);
// Refuses any character outside the alphabet ("=" included) and impossible lengths.
std::optional<std::string> Base64RawDecode(std::string_view text);

// A new, empty temporary file beside `path`: its base name, ".", random digits and ".tmp",
// created exclusively with mode 0600 and open for reading and writing.
struct TempFile {
  base::Fd fd;
  std::filesystem::path path;
};
base::Result<TempFile> CreateTemp(const std::filesystem::path& path);

// Refuses a PBKDF2 iteration count outside kMinIterations..kMaxIterations (keyfile.h) with a
// Russian message: a wrap or a container written with it could never be opened again.
base::Result<> CheckIterations(std::int64_t n);

// The system calls of the atomic write, replaceable so that tests can make one of them fail.
struct AtomicWriteOps {
  ssize_t (*write)(int fd, const void* buf, std::size_t count);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};
const AtomicWriteOps& DefaultAtomicWriteOps();

// Writes `content` to `path` through a temporary file in the same folder (the base name, ".",
// random digits, ".tmp"; mode 0600), flushed and renamed over the target: the target holds its
// old or its new content, never a mixture, and no temporary file is left on failure. The bytes
// are written as they are, never encrypted: the key file goes through here.
base::Result<> WriteAtomic(const std::filesystem::path& path, std::string_view content,
                           const AtomicWriteOps& ops = DefaultAtomicWriteOps());

}  // namespace orbalt::vault::detail

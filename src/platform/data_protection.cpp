/*
 * Encrypts small pieces of data with AES-GCM under a random secret kept in a file on this machine,
 * so that a copied blob cannot be opened elsewhere without that file. A blob is a version byte, a
 * nonce, the ciphertext and the tag, and the caller must pass the same entropy to open it as to
 * seal it. Protecting creates the secret when it is missing; unprotecting never does. The path of
 * the secret is the only shared state, and changing it after data was protected leaves that data
 * unreadable until the old path is set again.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/aes_gcm.h"
#include "base/files.h"
#include "base/random.h"

namespace orbalt::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kNonceSize = base::kGcmNonceSize;
constexpr std::size_t kTagSize = base::kGcmTagSize;
// Stored as the first byte of each blob; a change of layout needs a new value, since UnprotectData
// refuses any other.
constexpr std::uint8_t kVersion = 1;

// Guards secret_path only. Callers work on a copy, so no file access happens under the lock.
std::mutex path_mu;
fs::path secret_path{std::string(kDefaultMachineSecretPath)};

// Wipes the secret when it goes out of scope.
struct Secret {
  std::array<std::uint8_t, kSecretSize> bytes{};
  // A plain memset just before the object dies may be dropped by the compiler; OPENSSL_cleanse is
  // not.
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Kept apart from "does not exist" on purpose: the callers create a secret only for a missing
// file, so a damaged one is reported and never overwritten.
base::Error SecretDamaged(const fs::path& path) {
  return base::Error("секрет компьютера " + path.string() + " повреждён");
}

// Reads the secret; a missing file keeps the identity "does not exist".
base::Result<> ReadSecret(const fs::path& path, Secret& out) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return base::Fail(base::SysError("секрет компьютера " + path.string()));
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::SysError("stat " + path.string()));
  // Only a regular file of exactly 32 bytes counts; one of 31 or 33 is damaged, not padded or cut.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kSecretSize)) {
    return base::Fail(SecretDamaged(path));
  }
  std::size_t done = 0;
  // A read may return less than asked, say 20 bytes and then 12, or be interrupted by a signal. An
  // end of file inside the loop means that the file shrank after fstat.
  while (done < kSecretSize) {
    const ssize_t n = ::read(fd.Get(), out.bytes.data() + done, kSecretSize - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("read " + path.string()));
    }
    if (n == 0) return base::Fail(SecretDamaged(path));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Makes the secret appear whole or not at all: written and flushed under a temporary name,
// then linked into place. link refuses an existing target, so two processes that start at the
// same moment agree on one secret and neither ever replaces the other's.
base::Result<> CreateSecret(const fs::path& path) {
  const fs::path dir = path.parent_path();
  if (auto r = base::MakeDirs(dir); !r) return r;
  Secret fresh;
  if (auto r = base::RandomBytes(fresh.bytes); !r) return r;

  // The temporary file lies in the target's own directory because a hard link cannot cross file
  // systems.
  const fs::path tmp = dir / (path.filename().string() + "." + base::RandomHex(8) + ".tmp");
  base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kFileMode));
  if (!fd.Valid()) return base::Fail(base::SysError("open " + tmp.string()));
  // The error is built as the argument, before the body runs, so closing and unlinking cannot
  // disturb the errno it reports.
  auto fail = [&](base::Error err) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return base::Fail(std::move(err));
  };
  if (auto r = base::WriteAll(fd.Get(), fresh.bytes, tmp.string()); !r) return fail(r.error());
  // The flush comes before the link, or a crash could leave the final name on a file without its
  // contents.
  if (::fsync(fd.Get()) != 0) return fail(base::SysError("sync " + tmp.string()));
  fd.Reset();
  // EEXIST counts as success: another process was first, and the secret made here is dropped. A
  // caller therefore has to read the file again to learn the one in force.
  if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    return fail(base::SysError("link " + path.string()));
  }
  ::unlink(tmp.c_str());
  base::SyncDir(path);
  return {};
}

}  // namespace

fs::path UserMachineSecretPath(const fs::path& home) { return home / ".local/state/orbalt/machine-secret"; }

fs::path DefaultMachineSecretPath() {
  const fs::path system{std::string(kDefaultMachineSecretPath)};
  std::error_code ec;
  // The system directory wins if it exists or can be made; the per-user places are tried only
  // after that.
  if (fs::is_directory(system.parent_path(), ec) || base::MakeDirs(system.parent_path())) return system;
  // Only an absolute path is taken: /data/state gives /data/state/orbalt/machine-secret, while a
  // relative or empty value falls through to HOME.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
    return fs::path(state) / "orbalt/machine-secret";
  }
  const char* home = std::getenv("HOME");
  return UserMachineSecretPath(home != nullptr && *home != '\0' ? home : ".");
}

void SetMachineSecretPath(fs::path path) {
  std::lock_guard lock(path_mu);
  secret_path = std::move(path);
}

fs::path MachineSecretPath() {
  std::lock_guard lock(path_mu);
  return secret_path;
}

base::Result<> EnsureMachineSecret() {
  const fs::path path = MachineSecretPath();
  Secret secret;
  auto got = ReadSecret(path, secret);
  // Success and every error except a missing file are returned as they are.
  if (got || !got.error().Is(base::ErrNotExist)) return got;
  return CreateSecret(path);
}

base::Result<std::string> ProtectData(std::string_view data, std::string_view entropy) {
  const fs::path path = MachineSecretPath();
  Secret secret;
  auto got = ReadSecret(path, secret);
  if (!got && got.error().Is(base::ErrNotExist)) {
    if (auto made = CreateSecret(path); !made) return base::Fail(made.error());
    // Reads back what is on disk instead of using the bytes just made, since another process may
    // have won the link.
    got = ReadSecret(path, secret);
  }
  if (!got) return base::Fail(got.error());

  std::string blob(1 + kNonceSize + data.size() + kTagSize, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(blob.data());
  p[0] = kVersion;
  // Each blob needs its own nonce: repeating one under the same key breaks GCM's secrecy and its
  // authentication.
  if (auto r = base::RandomBytes(std::span(p + 1, kNonceSize)); !r) return base::Fail(r.error());
  std::uint8_t* body = p + 1 + kNonceSize;
  // The data is copied into the blob first and then sealed in place, with the tag written right
  // behind it.
  std::copy(data.begin(), data.end(), body);
  base::AesGcmSeal(secret.bytes, std::span<const std::uint8_t, kNonceSize>(p + 1, kNonceSize),
                   AsBytes(entropy), std::span(body, data.size()),
                   std::span<std::uint8_t, kTagSize>(body + data.size(), kTagSize));
  return blob;
}

base::Result<std::string> UnprotectData(std::string_view blob, std::string_view entropy) {
  const fs::path path = MachineSecretPath();
  Secret secret;
  if (auto got = ReadSecret(path, secret); !got) return base::Fail(got.error());
  const base::Error foreign("данные защищены на другом компьютере или повреждены");
  // The length test comes first: it keeps blob[0] within bounds and the subtraction below from
  // wrapping around. A blob of exactly the minimum size holds empty data.
  if (blob.size() < 1 + kNonceSize + kTagSize || static_cast<std::uint8_t>(blob[0]) != kVersion) {
    return base::Fail(foreign);
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(blob.data());
  const std::size_t len = blob.size() - 1 - kNonceSize - kTagSize;
  std::string plain(blob.substr(1 + kNonceSize, len));
  if (!base::AesGcmOpen(secret.bytes, std::span<const std::uint8_t, kNonceSize>(p + 1, kNonceSize),
                       AsBytes(entropy),
                       std::span(reinterpret_cast<std::uint8_t*>(plain.data()), len),
                       std::span<const std::uint8_t, kTagSize>(p + 1 + kNonceSize + len, kTagSize))) {
    // After a failed tag check the buffer may hold unauthenticated plaintext, so it is wiped
    // before the error is returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return base::Fail(foreign);
  }
  return plain;
}

}  // namespace orbalt::platform

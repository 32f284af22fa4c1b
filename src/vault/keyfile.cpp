#include "vault/keyfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "platform/data_protection.h"
#include "vault/detail.h"

namespace orbalt::vault {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// The optional entropy of every protected key. Changing it makes every existing key file
// unreadable, so it is fixed for good.
constexpr std::string_view kEntropy = "Calmora Orbalt: data key, machine.";
static_assert(kEntropy.size() == 34);

constexpr std::string_view kWrapAad = "wrap";

// The password-wrapped key: salt and count of the PBKDF2 derivation, and the Base64 of nonce,
// ciphertext and tag of the 32 key bytes.
struct Wrap {
  std::string salt;
  std::int64_t iter = 0;
  std::string ct;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("salt", &Wrap::salt), json::Field("iter", &Wrap::iter),
                   json::Field("ct", &Wrap::ct));
};

struct KeyFile {
  std::int64_t v = 0;
  std::string dpapi;  // Base64 of the protected key
  std::string plain;  // Base64 of the key itself, only where protection does not work
  std::optional<Wrap> wrap;
  std::int64_t ui_port = 0;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("v", &KeyFile::v), json::OmitEmpty("dpapi", &KeyFile::dpapi),
      json::OmitEmpty("plain", &KeyFile::plain), json::OmitEmpty("wrap", &KeyFile::wrap),
      json::OmitEmpty("ui_port", &KeyFile::ui_port));
};

// Lock order: key_file_mu, then the data folder's flock.
std::mutex key_file_mu;
std::atomic<bool> key_protected{false};

base::Error CorruptKeyFile() { return base::Error("файл ключа повреждён"); }

// Wipes key bytes held in a string when it goes out of scope.
struct Wiped {
  std::string bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string_view Text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

using detail::Bytes;

fs::path KeyPath(const fs::path& dir) { return dir / "key.dat"; }
fs::path CopyPath(const fs::path& dir) { return dir / "key.dat.bak"; }

// The exclusive flock on the data folder, released when the descriptor closes.
class FolderLock {
 public:
  static base::Result<FolderLock> Take(const fs::path& dir) {
    FolderLock l;
    l.fd_ = base::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!l.fd_.Valid()) return base::Fail(base::SysError("open " + dir.string()));
    while (::flock(l.fd_.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) return base::Fail(base::SysError("flock " + dir.string()));
    }
    return l;
  }

 private:
  base::Fd fd_;
};

std::string MustJSON(const KeyFile& kf) { return json::EncodeIndent(kf, "", " "); }

base::Result<KeyFile> ParseKF(const fs::path& path) {
  auto data = base::ReadWholeFile(path);
  if (!data) return base::Fail(data.error());
  KeyFile kf;
  if (!json::Decode(*data, kf) || (kf.dpapi.empty() && kf.plain.empty())) {
    return base::Fail(CorruptKeyFile());
  }
  return kf;
}

// The record of "key.dat", or of the copy (restoring "key.dat" from it). A missing "key.dat"
// whose copy exists but does not read is not "no key": its error is returned, so that nobody
// makes a new key over a copy that may still be saved.
base::Result<KeyFile> ReadKF(const fs::path& dir) {
  auto main = ParseKF(KeyPath(dir));
  if (main) return main;
  auto copy = ParseKF(CopyPath(dir));
  if (!copy) {
    if (main.error().Is(base::ErrNotExist) && !copy.error().Is(base::ErrNotExist)) return copy;
    return main;
  }
  copy->v = 1;
  (void)detail::WriteAtomic(KeyPath(dir), MustJSON(*copy));
  return copy;
}

// "key.dat" first, then the copy, so that the copy is never newer than the main file.
base::Result<> WriteKF(const fs::path& dir, KeyFile& kf) {
  kf.v = 1;
  const std::string text = MustJSON(kf);
  if (auto r = detail::WriteAtomic(KeyPath(dir), text); !r) return r;
  return detail::WriteAtomic(CopyPath(dir), text);
}

// Puts the key into the record under protection when protecting round-trips here, else in
// plain form. Never fails; the wrap and the panel port stay.
void ProtectInto(KeyFile& kf, const Key& key) {
  const std::string_view raw = Text(detail::RawBytes(key));
  if (auto blob = Protect(raw, true)) {
    if (auto back = Unprotect(*blob)) {
      Wiped w{std::move(*back)};
      if (w.bytes.size() == raw.size() &&
          CRYPTO_memcmp(w.bytes.data(), raw.data(), raw.size()) == 0) {
        kf.dpapi = Base64(*blob);
        kf.plain.clear();
        key_protected.store(true);
        return;
      }
    }
  }
  kf.dpapi.clear();
  kf.plain = Base64(raw);
  key_protected.store(false);
}

// The data key wrapped in `w`, opened with the derived key.
base::Result<Key> UnwrapKey(const Wrap& w, std::string_view derived) {
  auto ct = Unbase64(w.ct);
  if (!ct || ct->size() < detail::kNonceSize + detail::kTagSize) return base::Fail(ErrBadPassword);
  auto wk = NewKey(derived);
  if (!wk) return base::Fail(wk.error());
  auto* p = reinterpret_cast<std::uint8_t*>(ct->data());
  const std::size_t len = ct->size() - detail::kNonceSize - detail::kTagSize;
  std::span<std::uint8_t> body(p + detail::kNonceSize, len);
  if (!detail::OpenInPlace(*wk, std::span<const std::uint8_t, detail::kNonceSize>(p, detail::kNonceSize),
                           Bytes(kWrapAad), body,
                           std::span<const std::uint8_t, detail::kTagSize>(p + detail::kNonceSize + len,
                                                                           detail::kTagSize))) {
    return base::Fail(ErrBadPassword);
  }
  auto key = NewKey(std::span<const std::uint8_t>(body));
  OPENSSL_cleanse(ct->data(), ct->size());
  return key;
}

bool IterationsAccepted(std::int64_t n) { return n >= kMinIterations && n <= kMaxIterations; }

}  // namespace

std::string Base64(std::string_view data) {
  std::string out = detail::Base64RawEncode(Bytes(data));
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

std::optional<std::string> Unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  // The padding must be exactly what the length of the data calls for.
  if ((pad == 0) != (body.size() % 4 == 0)) return std::nullopt;
  if (pad > 0 && 4 - body.size() % 4 != pad) return std::nullopt;
  return detail::Base64RawDecode(body);
}


namespace detail {

base::Result<> CheckIterations(std::int64_t n) {
  if (IterationsAccepted(n)) return {};
  return base::Fail("число итераций PBKDF2 должно быть от " + std::to_string(kMinIterations) +
                    " до " + std::to_string(kMaxIterations));
}

}  // namespace detail

bool HasKey(const fs::path& dir) {
  struct stat st{};
  return ::stat(KeyPath(dir).c_str(), &st) == 0 || ::stat(CopyPath(dir).c_str(), &st) == 0;
}

base::Result<Key> LoadOrCreate(const fs::path& dir) {
  std::lock_guard lock(key_file_mu);
  // Made first so that it can be locked; a folder without a key file gets a key anyway.
  if (auto r = base::MakeDirs(dir); !r) return base::Fail(r.error());
  auto flock = FolderLock::Take(dir);
  if (!flock) return base::Fail(flock.error());

  auto kf = ReadKF(dir);
  if (!kf) {
    if (!kf.error().Is(base::ErrNotExist)) return base::Fail(kf.error());
    Key key = RandomKey();
    KeyFile fresh;
    ProtectInto(fresh, key);
    if (auto w = WriteKF(dir, fresh); !w) return base::Fail(w.error());
    return key;
  }

  std::optional<Wiped> raw;
  if (!kf->dpapi.empty()) {
    if (auto blob = Unbase64(kf->dpapi)) {
      if (auto bytes = Unprotect(*blob)) raw.emplace(std::move(*bytes));
    }
  } else {
    // A plain value that is not the Base64 of 32 bytes fails below as a wrong key length.
    raw.emplace(Unbase64(kf->plain).value_or(""));
    if (auto key = NewKey(raw->bytes)) {
      ProtectInto(*kf, *key);
      // The plain key leaves the file as soon as protection works here; when the rewrite
      // fails the file still holds it in plain form, and the next start tries again.
      if (!kf->dpapi.empty() && !WriteKF(dir, *kf)) kf->dpapi.clear();
    }
  }
  if (!raw) return base::Fail(kf->wrap ? ErrOtherComputer : ErrNoRecovery);
  auto key = NewKey(raw->bytes);
  if (key) key_protected.store(!kf->dpapi.empty());
  return key;
}

base::Result<Key> Unlock(const fs::path& dir, std::string_view password) {
  std::lock_guard lock(key_file_mu);
  auto flock = FolderLock::Take(dir);
  if (!flock) return base::Fail(flock.error());
  auto kf = ReadKF(dir);
  if (!kf) return base::Fail(kf.error());
  if (!kf->wrap) return base::Fail(ErrNoRecovery);
  const Wrap& w = *kf->wrap;
  auto salt = Unbase64(w.salt);
  if (!salt || !IterationsAccepted(w.iter)) return base::Fail(ErrBadPassword);
  Wiped derived{PBKDF2(password, *salt, static_cast<int>(w.iter), kKeySize)};
  auto key = UnwrapKey(w, derived.bytes);
  if (!key) return key;
  ProtectInto(*kf, *key);
  if (auto r = WriteKF(dir, *kf); !r) return base::Fail(r.error());
  return key;
}

base::Result<> SetRecovery(const fs::path& dir, const Key& key, std::string_view derived,
                           std::string_view salt, std::int64_t iterations) {
  // A wrap that Unlock would refuse is no recovery copy at all.
  if (auto r = detail::CheckIterations(iterations); !r) return r;
  std::lock_guard lock(key_file_mu);
  auto flock = FolderLock::Take(dir);
  if (!flock) return base::Fail(flock.error());
  auto kf = ReadKF(dir);
  if (!kf) return base::Fail(kf.error());

  const std::string salt64 = Base64(salt);
  const auto raw = detail::RawBytes(key);
  if (kf->wrap && kf->wrap->salt == salt64 && kf->wrap->iter == iterations) {
    if (auto had = UnwrapKey(*kf->wrap, derived);
        had && std::ranges::equal(detail::RawBytes(*had), raw)) {
      return {};
    }
  }

  auto wk = NewKey(derived);
  if (!wk) return base::Fail(wk.error());
  std::string ct(detail::kNonceSize + kKeySize + detail::kTagSize, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(ct.data());
  if (auto r = base::RandomBytes(std::span(p, detail::kNonceSize)); !r) return r;
  std::copy(raw.begin(), raw.end(), p + detail::kNonceSize);
  detail::SealInPlace(*wk, std::span<const std::uint8_t, detail::kNonceSize>(p, detail::kNonceSize),
                      Bytes(kWrapAad), std::span(p + detail::kNonceSize, kKeySize),
                      std::span<std::uint8_t, detail::kTagSize>(p + detail::kNonceSize + kKeySize,
                                                                detail::kTagSize));
  kf->wrap = Wrap{salt64, iterations, Base64(ct)};
  return WriteKF(dir, *kf);
}

void SetUIPort(const fs::path& dir, int port) {
  std::lock_guard lock(key_file_mu);
  auto flock = FolderLock::Take(dir);
  if (!flock) return;
  auto kf = ReadKF(dir);
  if (!kf || kf->ui_port == port) return;
  kf->ui_port = port;
  (void)WriteKF(dir, *kf);
}

int UIPort(const fs::path& dir) {
  std::lock_guard lock(key_file_mu);
  auto flock = FolderLock::Take(dir);
  if (!flock) return 0;
  auto kf = ReadKF(dir);
  if (!kf || kf->ui_port < INT_MIN || kf->ui_port > INT_MAX) return 0;
  return static_cast<int>(kf->ui_port);
}

bool SystemProtected() { return key_protected.load(); }

base::Result<std::string> Protect(std::string_view data, bool machine_scope) {
  if (!machine_scope) {
    return base::Fail("DPAPI: защита для одного пользователя на этой системе не поддерживается");
  }
  auto blob = platform::ProtectData(data, kEntropy);
  if (!blob) return base::Fail(blob.error().Wrap("DPAPI"));
  return blob;
}

base::Result<std::string> Unprotect(std::string_view blob) {
  auto data = platform::UnprotectData(blob, kEntropy);
  if (!data) return base::Fail(data.error().Wrap("DPAPI"));
  return data;
}

}  // namespace orbalt::vault

/*
 * Holds the key bytes and the one active key of the process, derives keys from passwords and
 * passes the raw bytes to AES-GCM. Keys are made by NewKey or RandomKey; SetActive publishes a
 * copy behind a mutex, and Active hands out shared ownership of it. A failure inside OpenSSL's key
 * derivation ends the process, so callers get no error to handle.
 */
#include "vault/key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/aes_gcm.h"
#include "base/random.h"
#include "vault/detail.h"
#include "vault/testing.h"

namespace orbalt::vault {

namespace {

[[noreturn]] void CipherFailed(const char* what) {
  std::fprintf(stderr, "orbalt: сбой шифрования OpenSSL (%s), работа невозможна\n", what);
  std::abort();
}

// A plain mutex rather than std::atomic<std::shared_ptr>: the library's atomic shared pointer
// guards itself with a lock bit the race detector cannot see, and the key is read a few times per
// file or log line, where an uncontended lock costs nothing measurable.
std::mutex active_mu;
// Guarded by active_mu. The pointer is replaced whole and the Key behind it is const, so a caller
// of Active keeps its key even if another is set meanwhile.
std::shared_ptr<const Key> active_key;

}  // namespace

Key::Key(std::span<const std::uint8_t, kKeySize> raw) {
  std::copy(raw.begin(), raw.end(), raw_.begin());
}

// OPENSSL_cleanse is not optimized away as a plain memset before destruction may be. Each copy of
// a key wipes its own bytes.
Key::~Key() { OPENSSL_cleanse(raw_.data(), raw_.size()); }

base::Result<Key> NewKey(std::span<const std::uint8_t> raw) {
  if (raw.size() != kKeySize) return base::Fail("ключ должен быть 32 байта");
  return Key(raw.first<kKeySize>());
}

base::Result<Key> NewKey(std::string_view raw) {
  return NewKey(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

Key RandomKey() {
  std::array<std::uint8_t, kKeySize> raw;
  base::MustRandomBytes(raw);
  Key key(raw);
  // The key has its own copy by now; this wipes the one on the stack.
  OPENSSL_cleanse(raw.data(), raw.size());
  return key;
}

std::shared_ptr<const Key> Active() {
  std::lock_guard g(active_mu);
  return active_key;
}

void SetActive(const Key& key) {
  // Copied before the lock is taken, so the allocation does not hold up readers.
  auto fresh = std::make_shared<const Key>(key);
  std::lock_guard g(active_mu);
  active_key = std::move(fresh);
}

bool Enabled() { return Active() != nullptr; }

void ClearActiveKeyForTesting() {
  // Declared before the guard and so destroyed after it: the last reference may go, and the key be
  // wiped, with the mutex already released.
  std::shared_ptr<const Key> old;
  std::lock_guard g(active_mu);
  old.swap(active_key);
}

std::string PBKDF2(std::string_view password, std::string_view salt, int iterations,
                   std::size_t key_length) {
  std::string out(key_length, '\0');
  if (key_length == 0) return out;
  // OpenSSL takes these lengths as int; a larger one would change in the casts below.
  if (password.size() > INT_MAX || salt.size() > INT_MAX || key_length > INT_MAX) {
    CipherFailed("PBKDF2: слишком длинные данные");
  }
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), std::max(iterations, 1), EVP_sha256(),
                        static_cast<int>(key_length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    CipherFailed("PBKDF2");
  }
  return out;
}

namespace detail {

// A view into the key, valid only as long as that Key object lives.
std::span<const std::uint8_t, kKeySize> RawBytes(const Key& key) { return key.raw_; }

void SealInPlace(const Key& key, std::span<const std::uint8_t, kNonceSize> nonce,
                 std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                 std::span<std::uint8_t, kTagSize> tag) {
  base::AesGcmSeal(RawBytes(key), nonce, aad, data, tag);
}

bool OpenInPlace(const Key& key, std::span<const std::uint8_t, kNonceSize> nonce,
                 std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                 std::span<const std::uint8_t, kTagSize> tag) {
  return base::AesGcmOpen(RawBytes(key), nonce, aad, data, tag);
}

}  // namespace detail

}  // namespace orbalt::vault

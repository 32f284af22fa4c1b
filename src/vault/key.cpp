#include "vault/key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/random.h"
#include "vault/detail.h"
#include "vault/testing.h"

namespace orbalt::vault {

namespace {

[[noreturn]] void CipherFailed(const char* what) {
  std::fprintf(stderr, "orbalt: сбой шифрования OpenSSL (%s), работа невозможна\n", what);
  std::abort();
}

const EVP_CIPHER* Aes256Gcm() {
  // Fetched once: an implicit fetch on every initialisation costs a provider look-up.
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (c == nullptr) CipherFailed("AES-256-GCM недоступен");
    return c;
  }();
  return cipher;
}

// One cipher context per thread: a Key is shared between threads, an EVP context is not.
// The context keeps its cipher between operations; only the key and nonce are set each time,
// which spares a context reset per sealed line.
struct ThreadCipher {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ready = false;  // the context holds AES-256-GCM
  ~ThreadCipher() { EVP_CIPHER_CTX_free(ctx); }
};

ThreadCipher& ThreadContext() {
  thread_local ThreadCipher tc;
  if (tc.ctx == nullptr) CipherFailed("EVP_CIPHER_CTX_new");
  return tc;
}

// GCM itself takes any length; EVP takes an int, so long inputs go through in pieces.
template <class Fn>
bool InPieces(std::span<std::uint8_t> data, Fn update) {
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t off = 0; off < data.size(); off += kPiece) {
    const int len = static_cast<int>(std::min(kPiece, data.size() - off));
    int out = 0;
    if (!update(data.data() + off, len, &out) || out != len) return false;
  }
  return true;
}

// Runs the cipher over the additional data and `data` in place: the whole of GCM but its end.
bool CryptInPlace(ThreadCipher& tc, const Key& key, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> aad, std::span<std::uint8_t> data, int enc) {
  if (EVP_CipherInit_ex2(tc.ctx, tc.ready ? nullptr : Aes256Gcm(), detail::RawBytes(key).data(),
                         nonce.data(), enc, nullptr) != 1) {
    tc.ready = false;
    return false;
  }
  tc.ready = true;
  int n = 0;
  return EVP_CipherUpdate(tc.ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
         InPieces(data, [&](std::uint8_t* p, int len, int* out) {
           return EVP_CipherUpdate(tc.ctx, p, out, p, len) == 1;
         });
}

std::atomic<std::shared_ptr<const Key>> active_key;

}  // namespace

Key::Key(std::span<const std::uint8_t, kKeySize> raw) {
  std::copy(raw.begin(), raw.end(), raw_.begin());
}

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
  OPENSSL_cleanse(raw.data(), raw.size());
  return key;
}

std::shared_ptr<const Key> Active() { return active_key.load(std::memory_order_acquire); }

void SetActive(const Key& key) {
  active_key.store(std::make_shared<const Key>(key), std::memory_order_release);
}

bool Enabled() { return Active() != nullptr; }

void ClearActiveKeyForTesting() { active_key.store(nullptr, std::memory_order_release); }

std::string PBKDF2(std::string_view password, std::string_view salt, int iterations,
                   std::size_t key_length) {
  std::string out(key_length, '\0');
  if (key_length == 0) return out;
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

std::span<const std::uint8_t, kKeySize> RawBytes(const Key& key) { return key.raw_; }

void SealInPlace(const Key& key, std::span<const std::uint8_t, kNonceSize> nonce,
                 std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                 std::span<std::uint8_t, kTagSize> tag) {
  ThreadCipher& tc = ThreadContext();
  EVP_CIPHER_CTX* ctx = tc.ctx;
  unsigned char scratch[16];
  int n = 0;
  if (!CryptInPlace(tc, key, nonce, aad, data, 1) || EVP_EncryptFinal_ex(ctx, scratch, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1) {
    CipherFailed("AES-GCM");
  }
}

bool OpenInPlace(const Key& key, std::span<const std::uint8_t, kNonceSize> nonce,
                 std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                 std::span<const std::uint8_t, kTagSize> tag) {
  ThreadCipher& tc = ThreadContext();
  EVP_CIPHER_CTX* ctx = tc.ctx;
  std::array<std::uint8_t, kTagSize> expected;
  std::copy(tag.begin(), tag.end(), expected.begin());
  if (!CryptInPlace(tc, key, nonce, aad, data, 0) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, expected.data()) != 1) {
    return false;
  }
  // The tag is compared here, in constant time.
  unsigned char scratch[16];
  int n = 0;
  return EVP_DecryptFinal_ex(ctx, scratch, &n) == 1;
}

}  // namespace detail

}  // namespace orbalt::vault

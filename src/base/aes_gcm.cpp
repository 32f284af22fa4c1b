#include "base/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace orbalt::base {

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

// One cipher context per thread: keys are shared between threads, an EVP context is not.
// The context keeps its cipher between operations, which spares a context reset per sealed
// line, and the schedule of the last key it was given: a log is read line after line under one
// key, and expanding the key again costs about as much as decrypting a short line. The key's
// bytes are kept beside the context (which holds its schedule anyway) to tell whether the next
// call brings the same key, and are wiped when the thread ends.
struct ThreadCipher {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ready = false;  // the context holds AES-256-GCM
  bool keyed = false;  // ... and the schedule of `key`
  std::array<std::uint8_t, kAesKeySize> key{};
  ~ThreadCipher() {
    OPENSSL_cleanse(key.data(), key.size());
    EVP_CIPHER_CTX_free(ctx);
  }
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
bool CryptInPlace(ThreadCipher& tc, std::span<const std::uint8_t, kAesKeySize> key,
                  std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                  std::span<std::uint8_t> data, int enc) {
  if (aad.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  // GCM encrypts and decrypts with the same schedule, so a kept key serves either direction.
  const bool sameKey = tc.keyed && CRYPTO_memcmp(tc.key.data(), key.data(), kAesKeySize) == 0;
  if (EVP_CipherInit_ex2(tc.ctx, tc.ready ? nullptr : Aes256Gcm(), sameKey ? nullptr : key.data(),
                         nonce.data(), enc, nullptr) != 1) {
    tc.ready = tc.keyed = false;
    return false;
  }
  tc.ready = tc.keyed = true;
  if (!sameKey) std::copy(key.begin(), key.end(), tc.key.begin());
  int n = 0;
  return EVP_CipherUpdate(tc.ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
         InPieces(data, [&](std::uint8_t* p, int len, int* out) {
           return EVP_CipherUpdate(tc.ctx, p, out, p, len) == 1;
         });
}

}  // namespace

void AesGcmSeal(std::span<const std::uint8_t, kAesKeySize> key,
                std::span<const std::uint8_t, kGcmNonceSize> nonce,
                std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                std::span<std::uint8_t, kGcmTagSize> tag) {
  ThreadCipher& tc = ThreadContext();
  unsigned char scratch[16];
  int n = 0;
  if (!CryptInPlace(tc, key, nonce, aad, data, 1) || EVP_EncryptFinal_ex(tc.ctx, scratch, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(tc.ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag.data()) != 1) {
    CipherFailed("AES-GCM");
  }
}

bool AesGcmOpen(std::span<const std::uint8_t, kAesKeySize> key,
                std::span<const std::uint8_t, kGcmNonceSize> nonce,
                std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                std::span<const std::uint8_t, kGcmTagSize> tag) {
  ThreadCipher& tc = ThreadContext();
  std::array<std::uint8_t, kGcmTagSize> expected;
  std::copy(tag.begin(), tag.end(), expected.begin());
  if (!CryptInPlace(tc, key, nonce, aad, data, 0) ||
      EVP_CIPHER_CTX_ctrl(tc.ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, expected.data()) != 1) {
    return false;
  }
  unsigned char scratch[16];
  int n = 0;
  return EVP_DecryptFinal_ex(tc.ctx, scratch, &n) == 1;
}

AesGcmSealer::AesGcmSealer() : ctx_(EVP_CIPHER_CTX_new()) {
  if (ctx_ == nullptr) CipherFailed("EVP_CIPHER_CTX_new");
}

AesGcmSealer::~AesGcmSealer() { EVP_CIPHER_CTX_free(ctx_); }

void AesGcmSealer::Begin(std::span<const std::uint8_t, kAesKeySize> key,
                         std::span<const std::uint8_t, kGcmNonceSize> nonce,
                         std::span<const std::uint8_t> aad) {
  // After the first message only the nonce changes: the context keeps the key's schedule.
  if (EVP_EncryptInit_ex2(ctx_, keyed_ ? nullptr : Aes256Gcm(), keyed_ ? nullptr : key.data(),
                          nonce.data(), nullptr) != 1) {
    CipherFailed("AES-GCM");
  }
  keyed_ = true;
  int n = 0;
  if (aad.size() > static_cast<std::size_t>(INT32_MAX) ||
      EVP_EncryptUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    CipherFailed("AES-GCM");
  }
}

void AesGcmSealer::Update(std::span<const std::uint8_t> in, std::uint8_t* out) {
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t off = 0; off < in.size(); off += kPiece) {
    const int len = static_cast<int>(std::min(kPiece, in.size() - off));
    int n = 0;
    if (EVP_EncryptUpdate(ctx_, out + off, &n, in.data() + off, len) != 1 || n != len) {
      CipherFailed("AES-GCM");
    }
  }
}

void AesGcmSealer::Finish(std::span<std::uint8_t, kGcmTagSize> tag) {
  unsigned char scratch[16];
  int n = 0;
  if (EVP_EncryptFinal_ex(ctx_, scratch, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag.data()) != 1) {
    CipherFailed("AES-GCM");
  }
}

}  // namespace orbalt::base

// AES-256-GCM in place, with 12-byte nonces and 16-byte tags: the one cipher of the data files,
// the sealed log lines and the machine-protected key. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// OpenSSL's cipher context (EVP_CIPHER_CTX), kept out of this header.
struct evp_cipher_ctx_st;

namespace orbalt::base {

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// Encrypts `data` in place and writes the tag. OpenSSL failing here is a broken process, not a
// bad input: it stops the process with a message rather than hand out unencrypted bytes.
void AesGcmSeal(std::span<const std::uint8_t, kAesKeySize> key,
                std::span<const std::uint8_t, kGcmNonceSize> nonce,
                std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                std::span<std::uint8_t, kGcmTagSize> tag);

// Decrypts `data` in place; false when the tag does not match (the data is then garbage). The
// tag is compared in constant time.
bool AesGcmOpen(std::span<const std::uint8_t, kAesKeySize> key,
                std::span<const std::uint8_t, kGcmNonceSize> nonce,
                std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                std::span<const std::uint8_t, kGcmTagSize> tag);

// One message sealed piece by piece, for output that is written while it is encrypted rather
// than held whole. Each object keeps a cipher context of its own (the key's schedule stays in it
// from one message to the next); one thread at a time. Failures stop the process as AesGcmSeal's
// do.
class AesGcmSealer {
 public:
  AesGcmSealer();
  ~AesGcmSealer();
  AesGcmSealer(const AesGcmSealer&) = delete;
  AesGcmSealer& operator=(const AesGcmSealer&) = delete;

  // Starts a message under `key` (the same key for every message of one sealer).
  void Begin(std::span<const std::uint8_t, kAesKeySize> key,
             std::span<const std::uint8_t, kGcmNonceSize> nonce, std::span<const std::uint8_t> aad);
  // Encrypts the next piece of the message into `out` (as long as `in`; it may be `in` itself).
  void Update(std::span<const std::uint8_t> in, std::uint8_t* out);
  // Ends the message and gives its tag.
  void Finish(std::span<std::uint8_t, kGcmTagSize> tag);

 private:
  ::evp_cipher_ctx_st* ctx_;
  bool keyed_ = false;
};

}  // namespace orbalt::base

// AES-256-GCM in place, with 12-byte nonces and 16-byte tags: the one cipher of the data files,
// the sealed log lines and the machine-protected key. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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

}  // namespace orbalt::base

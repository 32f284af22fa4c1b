// Record identifiers, generated phone passwords and the digests of the administrator's and
// the operators' passwords.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orbalt::store {

// A record identifier: 10 lower-case hexadecimal characters from 5 random bytes.
std::string NewID();

// A phone's SIP password: 10 characters without the look-alikes l, o, I, O, 0 and 1.
std::string RandPassword();

struct SaltedHash {
  std::string salt;  // 32 lower-case hexadecimal characters
  std::string hash;  // 64 lower-case hexadecimal characters
};

// A fresh salt and the digest of `password` under it.
SaltedHash HashPassword(std::string_view password);

// The salted digest: SHA-256 of salt ":" password, then 50000 rounds over the digest and the
// salt, as 64 lower-case hexadecimal characters. Deliberately slow.
std::string hashWith(std::string_view salt, std::string_view password);

// Whether `password` matches a stored "pbkdf2-sha256$<iterations>$<salt>$<key>" digest (salt
// and key in standard Base64, padded or not; 1000 to 10000000 iterations).
bool CheckPBKDF2(std::string_view stored, std::string_view password);

// PBKDF2 (RFC 8018) with HMAC-SHA-256, `length` bytes.
std::string pbkdf2SHA256(std::string_view password, std::string_view salt, int iterations,
                         std::size_t length);

// Whether two secrets are equal, in time that does not depend on where they differ; texts of
// different length never are.
bool SecretEqual(std::string_view a, std::string_view b);

}  // namespace orbalt::store

#include "store/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/random.h"
#include "vault/key.h"

namespace orbalt::store {

namespace {

constexpr std::string_view kPBKDF2Prefix = "pbkdf2-sha256";

// Standard-alphabet Base64 without padding (trailing "=" already removed). Leftover bits of
// the last character are not required to be zero.
std::optional<std::string> DecodeBase64(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string_view TrimPadding(std::string_view s) {
  while (s.ends_with('=')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string NewID() { return base::RandomHex(5); }

std::string RandPassword() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  static_assert(kAlphabet.size() == 56);
  std::array<std::uint8_t, 10> b;
  base::MustRandomBytes(b);
  std::string s;
  for (std::uint8_t x : b) s.push_back(kAlphabet[x % kAlphabet.size()]);
  return s;
}

std::string hashWith(std::string_view salt, std::string_view password) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sha256();
  auto ok = [&](int r) {
    if (r != 1) {
      // Only an allocation failure inside OpenSSL gets here; a wrong digest must never be
      // stored or accepted, so stop rather than answer.
      std::fputs("orbalt: SHA-256 недоступен\n", stderr);
      std::abort();
    }
  };
  ok(ctx != nullptr);
  ok(EVP_DigestInit_ex(ctx, md, nullptr));
  ok(EVP_DigestUpdate(ctx, salt.data(), salt.size()));
  ok(EVP_DigestUpdate(ctx, ":", 1));
  ok(EVP_DigestUpdate(ctx, password.data(), password.size()));
  ok(EVP_DigestFinal_ex(ctx, d.data(), nullptr));
  for (int i = 0; i < 50000; ++i) {
    ok(EVP_DigestInit_ex(ctx, md, nullptr));
    ok(EVP_DigestUpdate(ctx, d.data(), d.size()));
    ok(EVP_DigestUpdate(ctx, salt.data(), salt.size()));
    ok(EVP_DigestFinal_ex(ctx, d.data(), nullptr));
  }
  EVP_MD_CTX_free(ctx);
  return base::Hex(std::span<const std::uint8_t>(d.data(), d.size()));
}

SaltedHash HashPassword(std::string_view password) {
  SaltedHash h;
  h.salt = base::RandomHex(16);
  h.hash = hashWith(h.salt, password);
  return h;
}

std::string pbkdf2SHA256(std::string_view password, std::string_view salt, int iterations,
                         std::size_t length) {
  return vault::PBKDF2(password, salt, iterations, length);
}

bool SecretEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool CheckPBKDF2(std::string_view stored, std::string_view password) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto d = stored.find('$', start);
    parts.push_back(stored.substr(start, d == std::string_view::npos ? d : d - start));
    if (d == std::string_view::npos) break;
    start = d + 1;
  }
  if (parts.size() != 4 || parts[0] != kPBKDF2Prefix) return false;
  std::int64_t iterations = 0;
  if (parts[1].empty() || parts[1].size() > 8) return false;
  for (char c : parts[1]) {
    if (c < '0' || c > '9') return false;
    iterations = iterations * 10 + (c - '0');
  }
  if (iterations < 1000 || iterations > 10000000) return false;
  const auto salt = DecodeBase64(TrimPadding(parts[2]));
  const auto want = DecodeBase64(TrimPadding(parts[3]));
  if (!salt || !want || want->empty()) return false;
  return SecretEqual(pbkdf2SHA256(password, *salt, static_cast<int>(iterations), want->size()),
                     *want);
}

}  // namespace orbalt::store

#include "sip/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstdio>

#include "base/random.h"
#include "base/utf8.h"
#include "sip/message.h"
#include "sip/text.h"

namespace orbalt::sip {

std::string MD5Hex(std::string_view s) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  if (EVP_Digest(s.data(), s.size(), md.data(), &n, EVP_md5(), nullptr) != 1) {
    // MD5 is always in OpenSSL's default provider; its absence is a broken installation.
    std::fputs("orbalt: MD5 недоступен в OpenSSL\n", stderr);
    std::abort();
  }
  return base::Hex(std::span<const std::uint8_t>(md.data(), n));
}

std::map<std::string, std::string> DigestParams(std::string_view value) {
  std::string_view v = Trim(value);
  if (v.size() > 5 && AsciiEqualFold(v.substr(0, 6), "digest")) v.remove_prefix(6);
  std::map<std::string, std::string> out;
  for (const auto& piece : SplitComma(v)) {
    const std::string_view p = Trim(piece);
    const auto eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view val = Trim(p.substr(eq + 1));
    while (!val.empty() && val.front() == '"') val.remove_prefix(1);
    while (!val.empty() && val.back() == '"') val.remove_suffix(1);
    out[base::ToLower(Trim(p.substr(0, eq)))] = std::string(val);
  }
  return out;
}

namespace {

std::string Get(const std::map<std::string, std::string>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto p : parts) {
    if (!first) out.push_back(':');
    out.append(p);
    first = false;
  }
  return out;
}

}  // namespace

Auth::Auth(std::string realm, base::Clock& clock, std::function<std::string()> nonces)
    : realm_(std::move(realm)), clock_(clock), newNonce_(std::move(nonces)) {}

std::shared_ptr<Auth> NewAuth(std::string realm) { return std::make_shared<Auth>(std::move(realm)); }

std::string Auth::Challenge(bool stale) {
  const std::string nonce = newNonce_ ? newNonce_() : RandHex(16);
  {
    std::lock_guard g(mu_);
    const auto now = clock_.Now();
    pruneLocked(now);
    nonces_[nonce] = now;
    issued_.emplace_back(now, nonce);
  }
  std::string v = "Digest realm=\"" + realm_ + "\", nonce=\"" + nonce + "\", algorithm=MD5, qop=\"auth\"";
  if (stale) v += ", stale=true";
  return v;
}

void Auth::pruneLocked(base::Clock::TimePoint now) {
  while (!issued_.empty() &&
         (now - issued_.front().first > kNonceLife || issued_.size() >= kMaxNonces)) {
    auto& [at, nonce] = issued_.front();
    // A nonce issued again later keeps its newer entry.
    if (auto it = nonces_.find(nonce); it != nonces_.end() && it->second == at) nonces_.erase(it);
    issued_.pop_front();
  }
}

CheckOutcome Auth::Check(std::string_view value, std::string_view method, const PasswordLookup& lookup) {
  if (value.empty()) return {CheckResult::kNoCredentials, {}};
  const auto p = DigestParams(value);
  std::string user = Get(p, "username");
  const auto password = lookup(user);
  if (!password) return {CheckResult::kRefused, std::move(user)};

  const std::string nonce = Get(p, "nonce");
  {
    std::lock_guard g(mu_);
    const auto it = nonces_.find(nonce);
    if (it == nonces_.end() || clock_.Now() - it->second > kNonceLife) {
      return {CheckResult::kStale, std::move(user)};
    }
  }
  std::string realm = Get(p, "realm");
  if (realm.empty()) realm = realm_;
  const std::string ha1 = MD5Hex(Join({user, realm, *password}));
  const std::string ha2 = MD5Hex(Join({method, Get(p, "uri")}));
  const std::string qop = Get(p, "qop");
  const std::string expected =
      qop.empty() ? MD5Hex(Join({ha1, nonce, ha2}))
                  : MD5Hex(Join({ha1, nonce, Get(p, "nc"), Get(p, "cnonce"), qop, ha2}));
  // Hex digits only differ from their upper case in ASCII, so lowering the answer is a full
  // case-insensitive comparison; the comparison itself does not stop at the first difference.
  const std::string got = AsciiLower(Get(p, "response"));
  const bool ok = got.size() == expected.size() &&
                  CRYPTO_memcmp(got.data(), expected.data(), expected.size()) == 0;
  return {ok ? CheckResult::kValid : CheckResult::kRefused, std::move(user)};
}

std::string Answer(std::string_view challenge, std::string_view method, std::string_view uri,
                   std::string_view user, std::string_view password, std::string_view cnonce) {
  const auto p = DigestParams(challenge);
  const std::string realm = Get(p, "realm"), nonce = Get(p, "nonce");
  const std::string ha1 = MD5Hex(Join({user, realm, password}));
  const std::string ha2 = MD5Hex(Join({method, uri}));
  std::string v = "Digest username=\"" + std::string(user) + "\", realm=\"" + realm + "\", nonce=\"" +
                  nonce + "\", uri=\"" + std::string(uri) + "\", response=\"";
  if (Get(p, "qop").find("auth") != std::string::npos) {
    const std::string cn = cnonce.empty() ? RandHex(4) : std::string(cnonce);
    v += MD5Hex(Join({ha1, nonce, "00000001", cn, "auth", ha2}));
    v += "\", algorithm=MD5, cnonce=\"" + cn + "\", qop=auth, nc=00000001";
  } else {
    v += MD5Hex(Join({ha1, nonce, ha2}));
    v += "\", algorithm=MD5";
  }
  return v;
}

}  // namespace orbalt::sip

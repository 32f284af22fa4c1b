// HTTP digest authentication as SIP uses it (MD5, qop "auth"), in both roles: challenging and
// checking phones and trunks, and answering the challenges of our own providers.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace orbalt::sip {

enum class CheckResult {
  kNoCredentials = 0,  // empty value: challenge
  kValid = 1,          // accept as that user
  kStale = 2,          // nonce unknown or expired: challenge again with stale=true
  kRefused = 3,        // unknown user or wrong answer
};

struct CheckOutcome {
  CheckResult result = CheckResult::kNoCredentials;
  std::string user;
};

// A user's password, or nothing when there is no such user.
using PasswordLookup = std::function<std::optional<std::string>(std::string_view user)>;

class Auth {
 public:
  static constexpr auto kNonceLife = std::chrono::seconds(600);
  // Every challenge issues a nonce, and scanners send requests by the hundred a second: past
  // this many live nonces the oldest go first (their owners are simply challenged again).
  static constexpr std::size_t kMaxNonces = 200000;

  // `nonces` makes the nonces (tests give fixed ones); by default 16 random bytes in hex.
  explicit Auth(std::string realm, base::Clock& clock = base::SystemClock(),
                std::function<std::string()> nonces = {});
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  const std::string& Realm() const { return realm_; }

  // The value of a WWW-Authenticate (401) or Proxy-Authenticate (407) header with a new nonce.
  std::string Challenge(bool stale);

  // Checks an Authorization or Proxy-Authorization value of a request with `method`. The lookup
  // runs without any lock of this object held.
  CheckOutcome Check(std::string_view value, std::string_view method, const PasswordLookup& lookup);

 private:
  const std::string realm_;
  base::Clock& clock_;
  const std::function<std::string()> newNonce_;
  std::mutex mu_;  // guards nonces_ and issued_; held only for the table work
  std::unordered_map<std::string, base::Clock::TimePoint> nonces_;
  // The same nonces in the order they were issued, so that pruning looks only at the old end
  // instead of sweeping the whole table on every challenge.
  std::deque<std::pair<base::Clock::TimePoint, std::string>> issued_;
  void pruneLocked(base::Clock::TimePoint now);
};

std::shared_ptr<Auth> NewAuth(std::string realm);

// The Authorization or Proxy-Authorization value that answers `challenge`. `cnonce` is for
// tests; empty makes a new random one.
std::string Answer(std::string_view challenge, std::string_view method, std::string_view uri,
                   std::string_view user, std::string_view password, std::string_view cnonce = {});

// The parameters of a digest header value: lower-case names, values without quotes.
std::map<std::string, std::string> DigestParams(std::string_view value);

// MD5 of the bytes as 32 lower-case hexadecimal characters.
std::string MD5Hex(std::string_view s);

}  // namespace orbalt::sip

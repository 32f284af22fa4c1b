// Addresses and the rules of the allow and deny lists, as the administrator writes them: a
// network ("192.168.1.0/24", "fd00::/8"), a mask ("192.168.1.*"), a range of IPv4 addresses
// ("192.168.1.10-192.168.1.50") or one address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/config.h"

namespace orbalt::ipguard {

// A client address. IPv4 addresses are held in their IPv4-mapped IPv6 form, so that an address
// and its mapped form are one and the same.
struct IP {
  std::array<std::uint8_t, 16> bytes{};

  // Dotted IPv4 or any IPv6 text (no zone); nothing for anything else.
  static std::optional<IP> Parse(std::string_view text);
  static IP V4(std::uint32_t host);

  bool Is4() const;
  // The IPv4 address in host order; meaningful only when Is4.
  std::uint32_t V4Bits() const;
  bool Loopback() const;
  // A private (10/8, 172.16/12, 192.168/16, fc00::/7) or link-local (169.254/16, fe80::/10)
  // address: the office's own network.
  bool Local() const;
  // Dotted decimal for IPv4, the shortest RFC 5952 form for IPv6.
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;
};

// One parsed rule.
class Rule {
 public:
  bool Matches(const IP& ip) const;

 private:
  friend base::Result<Rule> ParseRule(std::string_view text);
  enum class Kind { kMasked4, kRange4, kMasked6 };
  Kind kind_ = Kind::kMasked4;
  // kMasked4: (address & mask4_) == value4_; kRange4: lo4_ <= address <= hi4_.
  std::uint32_t value4_ = 0, mask4_ = 0, lo4_ = 0, hi4_ = 0;
  // kMasked6, IPv6 addresses only (an IPv4 one never matches an IPv6 network).
  std::array<std::uint8_t, 16> value6_{}, mask6_{};
};

// The rule, trimmed, or the Russian message that names it. A mask matches position by
// position: "10.*.5.*" is 10.x.5.y, never 10.1.200.3.
base::Result<Rule> ParseRule(std::string_view text);

// Every rule of both lists parses and no number is negative.
base::Result<> Validate(const store::Security& s);

}  // namespace orbalt::ipguard

/*
 * Turns the texts of addresses and rules into values that can be compared bit by bit. An address
 * is held as 16 bytes, with IPv4 under the IPv4-mapped prefix, so the dotted and the mapped
 * spelling become equal. ParseRule reduces a network, a star pattern, a range or a single address
 * to a masked IPv4, ranged IPv4 or masked IPv6 rule, and Rule::Matches needs nothing else to
 * decide. Validate runs the same parser over both lists of the settings. The guard files its bans
 * under the text IP::String gives, so changing that form would orphan stored entries.
 */
#include "ipguard/rules.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "base/utf8.h"

namespace orbalt::ipguard {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The address of a text that must be nothing else (inet_pton needs a terminated string).
std::optional<IP> parseExact(std::string_view text) {
  // A zero byte inside the text would end the C string early, and inet_pton would accept the part
  // before it as the whole address.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IP ip;
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) return IP::V4(ntohl(a4.s_addr));
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    // An IPv4-mapped text gets the same bytes here as V4 builds, so Is4 is true for it.
    std::memcpy(ip.bytes.data(), a6.s6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

// The decimal number at the start of `s` and whether all of `s` was digits (at least one).
std::optional<int> prefixLength(std::string_view s) {
  // Three digits are enough for 128 and keep the sum from overflowing; the caller checks the upper
  // limit.
  if (s.empty() || s.size() > 3) return std::nullopt;
  int n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Shifting a 32-bit value by 32 is undefined, so prefix 0 needs its own case. Prefix 24 gives
// 0xffffff00; the prefix must lie within 0 to 32.
std::uint32_t maskBits(int prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const auto dot = s.find('.', from);
    // Empty pieces are kept, so "1..*" gives three parts and a doubled dot cannot go unnoticed.
    parts.push_back(s.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) return parts;
    from = dot + 1;
  }
}

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) { return parseExact(text); }

// Takes the number in host order, the first octet in the highest bits.
IP IP::V4(std::uint32_t host) {
  IP ip;
  std::memcpy(ip.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
  ip.bytes[12] = static_cast<std::uint8_t>(host >> 24);
  ip.bytes[13] = static_cast<std::uint8_t>(host >> 16);
  ip.bytes[14] = static_cast<std::uint8_t>(host >> 8);
  ip.bytes[15] = static_cast<std::uint8_t>(host);
  return ip;
}

bool IP::Is4() const { return std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0; }

// Meaningful only when Is4 holds; otherwise these are just the last four bytes of an IPv6 address.
std::uint32_t IP::V4Bits() const {
  return std::uint32_t{bytes[12]} << 24 | std::uint32_t{bytes[13]} << 16 | std::uint32_t{bytes[14]} << 8 | bytes[15];
}

bool IP::Loopback() const {
  if (Is4()) return bytes[12] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback6;
}

bool IP::Local() const {
  if (Is4()) {
    const std::uint32_t a = V4Bits();
    // Each shift leaves just the network bits: 10/8, 172.16/12 (172.16 to 172.31), 192.168/16 and
    // the link-local 169.254/16.
    return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168) ||
           (a >> 16) == (169u << 8 | 254);
  }
  // fc00::/7, the unique local addresses, and fe80::/10, the link-local ones.
  return (bytes[0] & 0xfe) == 0xfc || (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80);
}

std::string IP::String() const {
  if (Is4()) return fmt::format("{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(bytes[2 * i]) << 8 | bytes[2 * i + 1];
  // The longest run of two or more zero groups (the first of equal ones) becomes "::".
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // As bestLen starts at 1, a single zero group is not shortened, and the strict comparison
    // keeps the first of equal runs. In 2001:db8:0:0:0:0:0:7 the run starts at group 2 with length
    // 6, which gives 2001:db8::7.
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // One less than the run, because the loop adds the last step itself.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

bool Rule::Matches(const IP& ip) const {
  switch (kind_) {
    case Kind::kMasked4:
      // The parser has already masked value4_, so only the address needs masking here.
      return ip.Is4() && (ip.V4Bits() & mask4_) == value4_;
    case Kind::kRange4: {
      if (!ip.Is4()) return false;
      const std::uint32_t a = ip.V4Bits();
      return a >= lo4_ && a <= hi4_;
    }
    case Kind::kMasked6:
      // An IPv6 rule does not apply to IPv4 addresses, mapped ones included, so "::/0" covers IPv6
      // only.
      if (ip.Is4()) return false;
      for (int i = 0; i < 16; ++i) {
        if ((ip.bytes[i] & mask6_[i]) != value6_[i]) return false;
      }
      return true;
  }
  return false;
}

// The forms are tried in the order slash, star, dash, single address, and the first sign found
// decides which error a bad text gets.
base::Result<Rule> ParseRule(std::string_view text) {
  const std::string_view r = base::TrimSpace(text);
  Rule rule;
  if (r.empty()) return base::Fail("пустое правило");

  if (const auto slash = r.find('/'); slash != std::string_view::npos) {
    const auto addr = parseExact(r.substr(0, slash));
    const auto bits = prefixLength(r.substr(slash + 1));
    // A network written in IPv6 form inside the IPv4-mapped space is an IPv4 network.
    const bool six = addr && r.substr(0, slash).find(':') != std::string_view::npos;
    if (!addr || !bits || *bits > (six ? 128 : 32)) {
      return base::Fail(fmt::format("«{}»: неверная сеть (пример 192.168.1.0/24)", r));
    }
    if (!six || (*bits >= 96 && addr->Is4())) {
      rule.kind_ = Rule::Kind::kMasked4;
      rule.mask4_ = maskBits(six ? *bits - 96 : *bits);
      rule.value4_ = addr->V4Bits() & rule.mask4_;
      return rule;
    }
    rule.kind_ = Rule::Kind::kMasked6;
    for (int i = 0, left = *bits; i < 16; ++i, left -= 8) {
      // For /20, `left` runs 20, 12, 4, -4, giving the bytes ff, ff, f0 and then zeros.
      rule.mask6_[i] = left >= 8 ? 0xff : left <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - left));
      rule.value6_[i] = addr->bytes[i] & rule.mask6_[i];
    }
    return rule;
  }

  if (r.find('*') != std::string_view::npos) {
    const auto parts = splitDots(r);
    if (parts.size() != 4) return base::Fail(fmt::format("«{}»: маска пишется как 192.168.1.*", r));
    std::string low, high;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) low += '.', high += '.';
      // Only a piece that is exactly a star is replaced. One like "1*" stays as it is, and the
      // nested call then finds a star among seven pieces and fails, so the recursion ends there.
      low += parts[i] == "*" ? "0" : std::string(parts[i]);
      high += parts[i] == "*" ? "255" : std::string(parts[i]);
    }
    // The range of the lowest and highest address checks the written numbers, and its errors
    // quote that range.
    auto range = ParseRule(low + "-" + high);
    if (!range) return base::Fail(range.error());
    // Each written number must match in its own position: a star stands for its position
    // only, so "10.*.5.*" never lets in 10.1.200.3.
    rule.kind_ = Rule::Kind::kMasked4;
    for (std::size_t i = 0; i < 4; ++i) {
      // "10.*.5.*" gives the mask 0xff00ff00 and, below, the value 10.0.5.0.
      if (parts[i] != "*") rule.mask4_ |= 0xffu << (8 * (3 - i));
    }
    rule.value4_ = range->lo4_ & rule.mask4_;
    return rule;
  }

  // A text that starts with a dash is not a range; it falls through and fails as a single address.
  if (const auto dash = r.find('-'); dash != std::string_view::npos && dash > 0) {
    const auto a = parseExact(base::TrimSpace(r.substr(0, dash)));
    const auto b = parseExact(base::TrimSpace(r.substr(dash + 1)));
    if (!a || !b || !a->Is4() || !b->Is4()) {
      return base::Fail(fmt::format("«{}»: неверный диапазон (пример 192.168.1.10-192.168.1.50)", r));
    }
    rule.kind_ = Rule::Kind::kRange4;
    // The ends may be written in either order, and both belong to the range.
    rule.lo4_ = std::min(a->V4Bits(), b->V4Bits());
    rule.hi4_ = std::max(a->V4Bits(), b->V4Bits());
    return rule;
  }

  const auto addr = parseExact(r);
  if (!addr) return base::Fail(fmt::format("«{}»: неверный IP-адрес", r));
  if (addr->Is4()) {
    rule.kind_ = Rule::Kind::kMasked4;
    // A full mask makes a single address a network of one, so Matches needs no separate kind for
    // it.
    rule.mask4_ = ~std::uint32_t{0};
    rule.value4_ = addr->V4Bits();
  } else {
    rule.kind_ = Rule::Kind::kMasked6;
    rule.mask6_.fill(0xff);
    rule.value6_ = addr->bytes;
  }
  return rule;
}

base::Result<> Validate(const store::Security& s) {
  for (const auto* list : {&s.white, &s.black}) {
    for (const auto& r : *list) {
      // Stops at the first bad rule, the allow list before the deny list, and passes on its
      // message.
      if (auto parsed = ParseRule(r.rule); !parsed) return base::Fail(parsed.error());
    }
  }
  // Zero is allowed because the guard gives it a meaning: no counting for max_fails, ten minutes
  // for window, and a ban without end for ban_minutes.
  if (s.max_fails < 0 || s.window < 0 || s.ban_minutes < 0) {
    return base::Fail("значения не могут быть отрицательными");
  }
  return {};
}

}  // namespace orbalt::ipguard

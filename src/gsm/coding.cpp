// The text and octet conversions that the PDU codec and the USSD decoder share.
#include <fmt/format.h>

#include "base/random.h"
#include "base/utf8.h"
#include "gsm/detail.h"

namespace orbalt::gsm::detail {

Alphabet dcsAlphabet(int dcs) {
  if (dcs >= 0x00 && dcs <= 0x7F) {
    switch ((dcs >> 2) & 3) {
      case 1: return Alphabet::kEightBit;
      case 2: return Alphabet::kUCS2;
      default: return Alphabet::kGSM7;
    }
  }
  if (dcs >= 0xE0 && dcs <= 0xEF) return Alphabet::kUCS2;
  if (dcs >= 0xF0 && dcs <= 0xFF) return (dcs & 0x04) ? Alphabet::kEightBit : Alphabet::kGSM7;
  return Alphabet::kGSM7;
}

std::vector<char16_t> utf16Units(std::string_view text) {
  std::vector<char16_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const base::Rune r = base::DecodeRune(text, i);
    i += r.size;
    if (r.cp >= 0x10000) {
      const char32_t v = r.cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r.cp));
    }
  }
  return out;
}

std::string decodeUCS2(std::span<const std::uint8_t> octets) {
  const std::size_t n = octets.size() / 2;
  const auto unit = [&](std::size_t i) -> char32_t { return octets[2 * i] << 8 | octets[2 * i + 1]; };
  const auto high = [](char32_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  const auto low = [](char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
  std::string out;
  out.reserve(octets.size() + octets.size() / 2);
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t u = unit(i);
    if (high(u) && i + 1 < n && low(unit(i + 1))) {
      base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else {
      base::AppendRune(out, u);  // a lone surrogate becomes U+FFFD there
    }
  }
  return out;
}

namespace {

// Cuts `all` into a first part of up to `single` items, or parts of `size` items, one fewer
// where the part would end on an item that must stay with the next one.
template <class T, class Bound>
std::vector<std::span<const T>> Split(std::span<const T> all, std::size_t single, std::size_t size,
                                      Bound opensPair) {
  std::vector<std::span<const T>> parts;
  if (all.size() <= single) {
    parts.push_back(all);
    return parts;
  }
  parts.reserve(all.size() / (size - 1) + 1);
  while (!all.empty()) {
    std::size_t n = all.size();
    if (n > size) n = opensPair(all[size - 1]) ? size - 1 : size;
    parts.push_back(all.first(n));
    all = all.subspan(n);
  }
  return parts;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> splitSeptets(std::span<const std::uint8_t> septets) {
  return Split(septets, 160, 153, [](std::uint8_t s) { return s == kEscape; });
}

std::vector<std::span<const char16_t>> splitUCS2(std::span<const char16_t> units) {
  return Split(units, 70, 67, [](char16_t u) { return u >= 0xD800 && u <= 0xDBFF; });
}

base::Result<std::vector<std::uint8_t>> fromHex(std::string_view hex) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = i + 1 < hex.size() ? nibble(hex[i + 1]) : 0;
    const std::size_t bad = hi < 0 ? i : lo < 0 ? i + 1 : hex.size();
    if (bad < hex.size()) {
      const auto r = base::DecodeRune(hex, bad);
      return base::Fail(fmt::format("недопустимый символ {}", base::Quote(hex.substr(bad, r.size))));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (hex.size() % 2 != 0) return base::Fail("нечётное число цифр");
  return out;
}

std::string upperHex(std::span<const std::uint8_t> octets) {
  std::string out = base::Hex(octets);
  for (char& c : out) {
    if (c >= 'a') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace orbalt::gsm::detail

#include "gsm/alphabet.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "base/utf8.h"

namespace orbalt::gsm {

namespace {

// Indexed by septet value.
constexpr char32_t kBasic[] = {
    U'@', U'£', U'$', U'¥', U'è', U'é', U'ù', U'ì', U'ò', U'Ç', U'\n', U'Ø', U'ø', U'\r', U'Å', U'å',
    U'Δ', U'_', U'Φ', U'Γ', U'Λ', U'Ω', U'Π', U'Ψ', U'Σ', U'Θ', U'Ξ', U'\x1B', U'Æ', U'æ', U'ß', U'É',
    U' ', U'!', U'"', U'#', U'¤', U'%', U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-', U'.', U'/',
    U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',
    U'¡', U'A', U'B', U'C', U'D', U'E', U'F', U'G', U'H', U'I', U'J', U'K', U'L', U'M', U'N', U'O',
    U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W', U'X', U'Y', U'Z', U'Ä', U'Ö', U'Ñ', U'Ü', U'§',
    U'¿', U'a', U'b', U'c', U'd', U'e', U'f', U'g', U'h', U'i', U'j', U'k', U'l', U'm', U'n', U'o',
    U'p', U'q', U'r', U's', U't', U'u', U'v', U'w', U'x', U'y', U'z', U'ä', U'ö', U'ñ', U'ü', U'à',
};
static_assert(std::size(kBasic) == 128, "gsm: basic table must have 128 entries");

// The printable entries of the extension table and nothing else: a network that sends another
// escaped septet gets a space for it.
constexpr std::pair<std::uint8_t, char32_t> kExtension[] = {
    {0x0A, U'\f'}, {0x14, U'^'}, {0x28, U'{'}, {0x29, U'}'}, {0x2F, U'\\'},
    {0x3C, U'['},  {0x3D, U'~'}, {0x3E, U']'}, {0x40, U'|'}, {0x65, U'€'},
};

constexpr auto kExtensionBySeptet = [] {
  std::array<char32_t, 128> t{};
  for (auto [septet, cp] : kExtension) t[septet] = cp;
  return t;
}();

// The reverse maps, character to septet, are computed by the compiler: read-only from the
// start, so any number of tasks may use them at once. A code is 0 for a character outside
// both tables, kBasicCode | septet or kExtensionCode | septet. Every character of the tables
// but the euro sign lies below U+0400, so a dense table covers those and a short list the rest.
constexpr std::uint16_t kBasicCode = 0x100;
constexpr std::uint16_t kExtensionCode = 0x200;
constexpr char32_t kDense = 0x400;

struct Reverse {
  std::array<std::uint16_t, kDense> dense{};
  std::array<std::pair<char32_t, std::uint16_t>, std::size(kBasic) + std::size(kExtension)> rest{};
  std::size_t restSize = 0;

  constexpr void Put(char32_t cp, std::uint16_t code) {
    if (cp < kDense) {
      dense[cp] = code;
    } else {
      rest[restSize++] = {cp, code};
    }
  }
};

constexpr Reverse kReverse = [] {
  Reverse r;
  for (std::uint16_t s = 0; s < 128; ++s) {
    if (s != kEscape) r.Put(kBasic[s], kBasicCode | s);
  }
  for (auto [septet, cp] : kExtension) r.Put(cp, kExtensionCode | septet);
  return r;
}();

std::uint16_t Code(char32_t cp) {
  if (cp < kDense) return kReverse.dense[cp];
  for (std::size_t i = 0; i < kReverse.restSize; ++i) {
    if (kReverse.rest[i].first == cp) return kReverse.rest[i].second;
  }
  return 0;
}

// Calls f(code) for each character of `text`; stops early when f returns false.
template <class F>
bool EachCode(std::string_view text, F f) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (!f(kReverse.dense[c])) return false;
      continue;
    }
    const base::Rune r = base::DecodeRune(text, i);
    i += r.size;
    if (!f(Code(r.cp))) return false;
  }
  return true;
}

}  // namespace

bool IsGSM7(std::string_view text) {
  return EachCode(text, [](std::uint16_t code) { return code != 0; });
}

Septets ToSeptets(std::string_view text) {
  Septets out;
  out.reserve(text.size() + 8);
  EachCode(text, [&](std::uint16_t code) {
    if (code & kExtensionCode) {
      out.push_back(kEscape);
      out.push_back(static_cast<std::uint8_t>(code & 0x7F));
    } else if (code & kBasicCode) {
      out.push_back(static_cast<std::uint8_t>(code & 0x7F));
    } else {
      out.push_back('?');
    }
    return true;
  });
  return out;
}

std::vector<std::uint8_t> Pack(std::span<const std::uint8_t> septets, int fill) {
  if (fill < 0) fill = 0;
  const std::size_t bits = 7 * septets.size() + static_cast<std::size_t>(fill);
  std::vector<std::uint8_t> out;
  out.reserve((bits + 7) / 8);
  out.resize(static_cast<std::size_t>(fill) / 8);
  std::uint32_t acc = 0;
  int have = fill % 8;
  for (std::uint8_t s : septets) {
    acc |= static_cast<std::uint32_t>(s & 0x7F) << have;
    have += 7;
    if (have >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc));
      acc >>= 8;
      have -= 8;
    }
  }
  if (have > 0) out.push_back(static_cast<std::uint8_t>(acc));
  return out;
}

Septets Unpack(std::span<const std::uint8_t> octets, int count, int fill) {
  Septets out;
  if (count <= 0 || fill < 0) return out;
  const std::size_t total = octets.size() * 8;
  const auto want = static_cast<std::size_t>(count);
  const auto f = static_cast<std::size_t>(fill);
  if (f + 7 > total) return out;
  out.reserve(std::min(want, (total - f) / 7));
  for (std::size_t i = 0; i < want; ++i) {
    const std::size_t p = f + 7 * i;
    if (p + 7 > total) break;
    const std::size_t o = p / 8, shift = p % 8;
    std::uint32_t window = octets[o];
    if (shift > 1) window |= static_cast<std::uint32_t>(octets[o + 1]) << 8;
    out.push_back(static_cast<std::uint8_t>((window >> shift) & 0x7F));
  }
  return out;
}

std::string FromSeptets(std::span<const std::uint8_t> septets) {
  std::string out;
  out.reserve(septets.size() + septets.size() / 4);
  for (std::size_t i = 0; i < septets.size(); ++i) {
    const std::uint8_t s = septets[i] & 0x7F;
    if (s == kEscape && i + 1 < septets.size()) {
      const char32_t ext = kExtensionBySeptet[septets[++i] & 0x7F];
      base::AppendRune(out, ext != 0 ? ext : U' ');
    } else {
      base::AppendRune(out, kBasic[s]);
    }
  }
  return out;
}

}  // namespace orbalt::gsm

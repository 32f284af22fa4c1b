#include "gsm/ussd.h"

#include <optional>
#include <vector>

#include "base/utf8.h"
#include "gsm/alphabet.h"
#include "gsm/detail.h"

namespace orbalt::gsm {

namespace {

using detail::Alphabet;

// The 7-bit reading of a packed answer, or nothing when it does not look like text.
std::optional<std::string> Packed(const std::vector<std::uint8_t>& octets) {
  std::string text = FromSeptets(Unpack(octets, static_cast<int>(octets.size() * 8 / 7), 0));
  // Zero spare bits read as "@"; some networks pad with carriage returns instead.
  while (!text.empty() && (text.back() == '@' || text.back() == '\r')) text.pop_back();
  if (printable(text)) return text;
  return std::nullopt;
}

// Octets that may be UCS-2 without saying so: taken as UCS-2 only when that reads as text and
// the octets read as UTF-8 do not.
std::string Guess(std::string_view trimmed, const std::optional<std::vector<std::uint8_t>>& octets) {
  if (!octets || octets->size() < 2 || octets->size() % 2 != 0) return std::string(trimmed);
  std::string ucs2 = detail::decodeUCS2(*octets);
  const std::string_view raw(reinterpret_cast<const char*>(octets->data()), octets->size());
  if (printable(ucs2) && !printable(raw)) return ucs2;
  return std::string(trimmed);
}

}  // namespace

std::string EncodeUSSD(std::string_view request) {
  return detail::upperHex(Pack(ToSeptets(request), 0));
}

std::string DecodeUSSD(std::string_view text, int scheme) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return {};
  std::optional<std::vector<std::uint8_t>> octets;
  if (auto o = detail::fromHex(trimmed)) octets = std::move(*o);

  if ((scheme >= 0x48 && scheme <= 0x4B) || scheme == 0x11) {
    if (!octets) return std::string(trimmed);
    std::span<const std::uint8_t> ucs2 = *octets;
    // 0x11 puts the language in front of the text as two octets.
    if (scheme == 0x11 && ucs2.size() >= 2) ucs2 = ucs2.subspan(2);
    return detail::decodeUCS2(ucs2);
  }
  if (octets) {
    switch (detail::dcsAlphabet(scheme)) {
      case Alphabet::kGSM7:
        if (auto t = Packed(*octets)) return *t;
        break;
      case Alphabet::kUCS2: return detail::decodeUCS2(*octets);
      case Alphabet::kEightBit: break;
    }
  }
  return Guess(trimmed, octets);
}

bool printable(std::string_view text) {
  if (text.empty()) return false;
  std::size_t chars = 0, bad = 0;
  for (std::size_t i = 0; i < text.size();) {
    const base::Rune r = base::DecodeRune(text, i);
    i += r.size;
    ++chars;
    // An invalid byte reads as U+FFFD, a symbol: it counts as printable.
    if (!base::IsPrint(r.cp) && r.cp != '\r' && r.cp != '\n') ++bad;
  }
  return chars >= 10 * bad;
}

}  // namespace orbalt::gsm

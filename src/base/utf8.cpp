/*
 * Decodes, encodes and rewrites UTF-8 text that may hold any bytes. Functions that walk the text
 * advance by the size DecodeRune returns, which is at least 1 before the end, so their loops
 * finish even on broken input. They tell a broken byte from a genuine U+FFFD by that size, 1
 * against 3, and decide for themselves whether to copy, replace or escape it. ICU supplies case
 * mapping, folding, white space and character categories beyond ASCII, while control stripping
 * works directly on bytes.
 */
#include "base/utf8.h"

#include <unicode/uchar.h>

namespace orbalt::base {

Rune DecodeRune(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  const std::size_t left = s.size() - pos;
  // The bounds test comes first, so a sequence cut off by the end of the text fails here without
  // reading past it.
  const auto cont = [&](std::size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only begin two-byte forms of ASCII characters.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t cp = (c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
      // Refuses values that fit in fewer bytes (E0 80 80 would give 0) and surrogates (ED A0 80
      // would give D800).
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t cp = (c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
      // The lead byte F4 can still reach too far: F4 90 80 80 would give 110000.
      if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
    }
  }
  // One byte is taken however long the sequence claimed to be, so the next call may find a good
  // character right after it. A cut E2 82 therefore gives two errors.
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so the substitute takes the three-byte branch. For
  // comparison, U+20AC becomes E2 82 AC there.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kRuneError;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {
// An invalid byte decodes as U+FFFD of size 1; a real U+FFFD has size 3.
bool Invalid(const Rune& r) { return r.cp == kRuneError && r.size == 1; }
}  // namespace

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (Invalid(r)) return false;
    i += r.size;
  }
  return true;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).size;
  return n;
}

// The result is a view into the caller's bytes and must not outlive them.
std::string_view CutRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  // True while inside a run of invalid bytes, so that a FF FE b receives one replacement and not
  // two.
  bool inBad = false;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (Invalid(r)) {
      if (!inBad) out.append(replacement);
      inBad = true;
    } else {
      out.append(s.substr(i, r.size));
      inBad = false;
    }
    i += r.size;
  }
  return out;
}

namespace {
// Invalid bytes are copied raw, since passing them through AppendRune would turn them into EF BF
// BD. The output may differ in length from the input: the Kelvin sign takes three bytes and its
// lower case "k" one.
template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (Invalid(r)) {
      out.push_back(s[i]);
    } else {
      AppendRune(out, static_cast<char32_t>(map(static_cast<UChar32>(r.cp))));
    }
    i += r.size;
  }
  return out;
}
}  // namespace

std::string ToLower(std::string_view s) { return MapRunes(s, [](UChar32 c) { return u_tolower(c); }); }
std::string ToUpper(std::string_view s) { return MapRunes(s, [](UChar32 c) { return u_toupper(c); }); }

bool IsSpace(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

// Decoding goes forward only, so the end is found by noting the position after each character that
// is not a space. For " a b " start is 1 and end moves to 2, then 4, giving "a b". In a text of
// spaces alone start reaches the size and the result is empty. Invalid bytes count as text and
// stop the trimming.
std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    if (Invalid(r) || !IsSpace(r.cp)) break;
    start += r.size;
  }
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    Rune r = DecodeRune(s, i);
    i += r.size;
    if (Invalid(r) || !IsSpace(r.cp)) end = i;
  }
  return s.substr(start, end - start);
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Two positions are needed because equal characters may differ in length, as the Kelvin sign and
  // "k" do.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = DecodeRune(a, i), rb = DecodeRune(b, j);
    if (Invalid(ra) || Invalid(rb)) {
      // Invalid bytes match only the very same byte.
      if (!(Invalid(ra) && Invalid(rb) && a[i] == b[j])) return false;
    } else if (ra.cp != rb.cp &&
               u_foldCase(static_cast<UChar32>(ra.cp), U_FOLD_CASE_DEFAULT) !=
                   u_foldCase(static_cast<UChar32>(rb.cp), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += ra.size;
    j += rb.size;
  }
  // Both texts must be used up, otherwise "ab" would equal "abc".
  return i == a.size() && j == b.size();
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    Rune r{c, 1};
    if (c >= 0x80) r = DecodeRune(s, i);
    // A genuine U+FFFD has size 3, passes this test and is copied as a printable symbol.
    if (r.size == 1 && r.cp == kRuneError) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    const char32_t cp = r.cp;
    // Has to come before the printable test, which would let both characters through unescaped.
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (IsPrint(cp)) {
      out.append(s.substr(i, r.size));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < ' ' || cp == 0x7f) {
            out += "\\x";
            out.push_back(kHex[cp >> 4]);
            out.push_back(kHex[cp & 0xF]);
          } else if (cp < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(cp >> sh) & 0xF]);
          } else {
            out += "\\U";
            // Shifts 28 down to 0 in steps of 4 give eight digits: U+E0001 becomes \U000e0001.
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(cp >> sh) & 0xF]);
          }
      }
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

void AppendWithoutControls(std::string& out, std::string_view s, bool keepLineFeeds) {
  // Byte by byte rather than rune by rune: a control is an ASCII byte, or the two bytes C2 80 to
  // C2 9F of a C1 control, and neither byte can be the continuation of another character, so
  // every other byte is kept as it is and runs of them are copied whole.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t kept = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    std::size_t drop = 0;
    if (c < 0x20 || c == 0x7F) {
      drop = keepLineFeeds && c == '\n' ? 0 : 1;
    } else if (c == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
      drop = 2;
    }
    if (drop == 0) continue;
    out.append(s.data() + kept, i - kept);
    // The loop's own ++i takes the last dropped byte. For a C2 85 b the drop is found at i = 1,
    // "a" is copied, i becomes 2 and kept 3, so the final append starts at "b".
    i += drop - 1;
    kept = i + 1;
  }
  out.append(s.data() + kept, n - kept);
}

std::string StripControls(std::string_view s, bool keepLineFeeds) {
  std::string out;
  // Stripping never lengthens the text, so this one reservation is enough.
  out.reserve(s.size());
  AppendWithoutControls(out, s, keepLineFeeds);
  return out;
}

}  // namespace orbalt::base

/*
 * Trims, splits, parses and recases byte strings that may hold UTF-8, keeping no state between
 * calls. ASCII is settled here; where Unicode matters, a byte of 0x80 or above hands over to the
 * base helpers. Trim and the field splitters return views into the caller's text, which must
 * outlive them, while the case changers and StripLineBreaks return new strings.
 */
#include "sip/text.h"

#include <climits>
#include <cstring>

#include "base/utf8.h"

namespace orbalt::sip {

namespace {

bool AsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) < 0x80 && AsciiSpace(s[b])) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) < 0x80 && AsciiSpace(s[e - 1])) --e;
  // Only a byte of 0x80 or above left at an edge can belong to a wider space. If everything was
  // trimmed, b equals e and neither byte is read.
  const bool edgeMulti = (b < e && static_cast<unsigned char>(s[b]) >= 0x80) ||
                         (e > b && static_cast<unsigned char>(s[e - 1]) >= 0x80);
  if (!edgeMulti) return s.substr(b, e - b);
  return base::TrimSpace(s.substr(b, e - b));
}

std::optional<std::int64_t> Atoi(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  std::uint64_t v = 0;
  // The magnitude is gathered unsigned because the negative side reaches one further: 2^63 against
  // 2^63 - 1.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v cannot wrap. For 9223372036854775808, v is
    // 922337203685477580 when d is 8; (limit - 8) / 10 gives 922337203685477579, so the digit is
    // refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // 2^63 has no positive int64_t to negate, hence its own case.
  if (neg) return v == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

std::optional<int> AtoiInt(std::string_view s) {
  auto v = Atoi(s);
  if (!v || *v < INT_MIN || *v > INT_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

bool HasLineBreaks(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

std::string StripLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  }
  return out;
}

std::optional<std::string_view> NextField(std::string_view s, std::size_t& pos) {
  std::size_t start = 0;
  bool in = false;
  while (pos < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos]);
    std::size_t size = 1;
    bool space;
    if (c < 0x80) {
      space = AsciiSpace(c);
    } else {
      const base::Rune r = base::DecodeRune(s, pos);
      size = r.size;
      // A broken byte decodes as kRuneError with size 1 and counts as text, so it stays in its
      // field.
      space = !(r.size == 1 && r.cp == base::kRuneError) && base::IsSpace(r.cp);
    }
    if (space) {
      // pos stays on the space that ended the field, and the next call skips it: in "1 INVITE" the
      // first call leaves pos at 1, the second at 8.
      if (in) return s.substr(start, pos - start);
    } else if (!in) {
      in = true;
      start = pos;
    }
    pos += size;
  }
  if (in) return s.substr(start);
  return std::nullopt;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (auto f = NextField(s, pos)) out.push_back(*f);
  return out;
}

std::string Upper(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return base::ToUpper(s);
  }
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && AsciiEqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace orbalt::sip

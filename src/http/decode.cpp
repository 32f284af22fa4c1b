/*
 * Splits a request target into path and query, and query strings and Cookie headers into name and
 * value pairs. A bad path fails as a whole, while a bad pair is skipped and the rest kept.
 * Delimiters are found before percent-decoding, so an encoded one stays data.
 */
#include "http/decode.h"

#include <cstring>

#include "base/escape.h"
#include "sip/text.h"

namespace orbalt::http {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also matches the terminating NUL, so 0 is ruled out first.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> DecodePath(std::string_view target) {
  std::string_view rest = target;
  if (sip::HasPrefixFold(rest, "http://") || sip::HasPrefixFold(rest, "https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    const auto slash = rest.find_first_of("/?#");
    if (slash == std::string_view::npos || rest[slash] != '/') return std::string("/");
    rest.remove_prefix(slash);
  } else if (rest.empty() || rest.front() != '/') {
    return std::nullopt;
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto path = base::PercentDecode(rest, false);
  // An encoded NUL would cut the path short in any C string call.
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// The result points into `target`. It is empty both without a "?" and with nothing after it.
std::string_view RawQuery(std::string_view target) {
  // The fragment goes first, so a "?" inside it starts no query.
  target = target.substr(0, target.find('#'));
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  return target.substr(q + 1);
}

Pairs ParseQuery(std::string_view query) {
  Pairs out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // A ";" once separated pairs too; taking it either way would let a proxy and this server
    // read different parameters from one query.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const auto eq = piece.find('=');
    auto key = base::PercentDecode(piece.substr(0, eq), true);
    // Only the first "=" splits: "a=b=c" gives "b=c", and a bare "a" an empty value.
    auto value = base::PercentDecode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Values are not percent-decoded. Pairs keep header order, duplicates included.
Pairs ParseCookies(const std::vector<std::string_view>& headerValues) {
  Pairs out;
  for (std::string_view line : headerValues) {
    while (!line.empty()) {
      const auto semi = line.find(';');
      std::string_view part = TrimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      if (part.empty()) continue;
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view name = part.substr(0, eq);
      std::string_view value = part.substr(eq + 1);
      bool nameOK = !name.empty();
      for (unsigned char c : name) nameOK = nameOK && IsTokenChar(c);
      if (!nameOK) continue;
      // A lone quote is both front and back; without the size check it would become an empty value
      // instead of being rejected below.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valueOK = true;
      for (unsigned char c : value) valueOK = valueOK && IsCookieValueByte(c);
      if (!valueOK) continue;
      out.emplace_back(std::string(name), std::string(value));
    }
  }
  return out;
}

}  // namespace orbalt::http

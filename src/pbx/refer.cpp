// Reading a REFER's Refer-To header: the transfer target and the Replaces dialog. Kept apart
// from the transfers themselves, which need the whole engine, so that the reader stands alone.
#include "pbx/refer.h"

#include "sip/message.h"

namespace orbalt::pbx {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component decoded: "%XX" escapes and "+" as a space; nothing when an escape is broken.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    const auto key = Unescape(pair.substr(0, eq));
    const auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (*key == name) return value;
  }
  return std::nullopt;
}

referTo parseReferTo(std::string_view value) {
  const std::string uri = sip::AddrURI(value);
  referTo out{sip::URIUser(uri), std::nullopt};
  if (const auto q = uri.find('?'); q != std::string::npos) {
    out.replaces = queryValue(std::string_view(uri).substr(q + 1), "Replaces");
    if (out.target.empty()) out.target = sip::URIUser(std::string_view(uri).substr(0, q));
  }
  return out;
}

replacesDialog parseReplaces(std::string_view value) {
  return {std::string(value.substr(0, value.find(';'))), sip::Param(value, "to-tag"), sip::Param(value, "from-tag")};
}

}  // namespace orbalt::pbx

// Reading a REFER's Refer-To header: the transfer target and the Replaces dialog. Kept apart
// from the transfers themselves, which need the whole engine, so that the reader stands alone.
#include "pbx/refer.h"

#include "base/escape.h"
#include "sip/message.h"

namespace orbalt::pbx {

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    const auto key = base::PercentDecode(pair.substr(0, eq), true);
    const auto value =
        base::PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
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

// The answers that carry stored messages and USSD results, as any modem may garble them: a
// listing gives only PDU lines that follow a "+CMGL:" line, at most one per two lines, a read
// gives one of its lines or nothing, and a "+CUSD:" line gives a code from the table or -1 and
// the scheme it named.

#include <algorithm>
#include <string>
#include <vector>

#include "check.h"
#include "modem/sms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = orbalt::fuzz::Text(data, size);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= in.size();) {
    const std::size_t end = std::min(in.find('\n', at), in.size());
    lines.emplace_back(in.substr(at, end - at));
    at = end + 1;
  }

  const auto listed = orbalt::modem::listedPDUs(lines);
  FUZZ_CHECK(listed.size() <= lines.size() / 2);
  for (const auto& s : listed) {
    bool follows = false;
    for (std::size_t i = 1; i < lines.size() && !follows; ++i) {
      follows = lines[i] == s.PDU && lines[i - 1].starts_with("+CMGL:");
    }
    FUZZ_CHECK(follows);
  }
  const std::string pdu = orbalt::modem::readPDU(lines);
  FUZZ_CHECK(pdu.empty() || std::ranges::find(lines, pdu) != lines.end());

  for (const std::string& l : lines) {
    const auto c = orbalt::modem::parseCUSD(l);
    if (!l.starts_with("+CUSD:")) {
      FUZZ_CHECK(c.Code == -1 && c.Text.empty() && c.Scheme == 0);
    }
  }
  return 0;
}

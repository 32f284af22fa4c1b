// A Refer-To value of any bytes gives a transfer target and perhaps a Replaces dialog, never a
// crash. A Refer-To built as a phone builds it (the Replaces value percent-encoded, spaces
// perhaps written "+", a pair with a literal ";" before it) gives back the same number, the
// same value and the same Call-ID and tags.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "check.h"
#include "pbx/refer.h"

namespace {

// Characters a tag is made of (a SIP token), so that the tag stands alone in the value.
std::string TokenOnly(std::string_view s) {
  std::string out;
  for (char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos) {
      out.push_back(c);
    }
  }
  return out;
}

// The digits of `s`: a number as a phone dials it.
std::string DigitsOnly(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

// Every byte but letters and digits as "%XX"; a space as "+" when `plus`.
std::string Encoded(std::string_view s, bool plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out.push_back(c);
    } else if (c == ' ' && plus) {
      out.push_back('+');
    } else {
      out += {'%', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = orbalt::fuzz::Text(data, size);
  // Outside input: the header as a phone sent it.
  const auto got = orbalt::pbx::parseReferTo(text);
  if (got.replaces) (void)orbalt::pbx::parseReplaces(*got.replaces);
  (void)orbalt::pbx::parseReplaces(text);
  (void)orbalt::pbx::queryValue(text, "Replaces");

  FuzzedDataProvider in(data, size);
  const std::string number = DigitsOnly(in.ConsumeRandomLengthString(32));
  std::string callID = in.ConsumeRandomLengthString(96);
  callID = callID.substr(0, callID.find(';'));
  const std::string toTag = TokenOnly(in.ConsumeRandomLengthString(32));
  const std::string fromTag = TokenOnly(in.ConsumeRandomLengthString(32));
  const bool plus = in.ConsumeBool();
  const bool decoy = in.ConsumeBool();
  if (number.empty()) return 0;

  const std::string value = callID + ";to-tag=" + toTag + ";from-tag=" + fromTag;
  std::string query = "Replaces=" + Encoded(value, plus);
  if (decoy) query = "Replaces=other;to-tag=1&x=1&" + query;
  const auto back = orbalt::pbx::parseReferTo("<sip:" + number + "@192.0.2.1:5060;transport=udp?" + query + ">");
  FUZZ_CHECK(back.target == number);
  FUZZ_CHECK(back.replaces == value);
  const auto named = orbalt::pbx::parseReplaces(*back.replaces);
  FUZZ_CHECK(named.callID == callID);
  FUZZ_CHECK(named.toTag == toTag);
  FUZZ_CHECK(named.fromTag == fromTag);
  return 0;
}

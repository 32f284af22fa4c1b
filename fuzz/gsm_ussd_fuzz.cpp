// A USSD answer of any text and any coding scheme decodes to some text, never a crash; answers
// that are valid UTF-8 stay valid UTF-8. The first input byte is the scheme (0xFF and above
// reach the out-of-range values a broken modem may report); a second byte "x" makes the rest
// hexadecimal of the octets, as modems mostly send them. Any text also encodes as a request.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "base/random.h"
#include "base/utf8.h"
#include "check.h"
#include "gsm/ussd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  int scheme = in.ConsumeIntegral<std::uint8_t>();
  if (scheme == 0xFF) scheme = in.ConsumeIntegralInRange<int>(-2, 1000);
  const bool hex = in.ConsumeBool();
  const std::string rest = in.ConsumeRemainingBytesAsString();
  const std::string text = hex ? orbalt::base::Hex(rest) : rest;

  const std::string out = orbalt::gsm::DecodeUSSD(text, scheme);
  FUZZ_CHECK(out.size() <= 2 * text.size() + 8);
  if (orbalt::base::ValidUTF8(text)) FUZZ_CHECK(orbalt::base::ValidUTF8(out));
  (void)orbalt::gsm::printable(rest);

  const std::string request = orbalt::gsm::EncodeUSSD(rest);
  FUZZ_CHECK(request.size() % 2 == 0);
  for (char c : request) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
  return 0;
}

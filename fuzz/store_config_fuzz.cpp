// A configuration document of any bytes decodes or gives an error, never a crash; a failed
// decoding leaves the configuration exactly as it was, and decoding what a decoded configuration
// encodes to gives the same text again.

#include <string>

#include "base/json.h"
#include "check.h"
#include "store/config.h"

using orbalt::store::Config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Config c;
  if (!orbalt::base::json::Decode(orbalt::fuzz::Text(data, size), c)) {
    FUZZ_CHECK(c == Config{});
    return 0;
  }
  const std::string text = orbalt::base::json::EncodeIndent(c, "", "  ");
  Config again;
  FUZZ_CHECK(orbalt::base::json::Decode(text, again).has_value());
  FUZZ_CHECK(orbalt::base::json::EncodeIndent(again, "", "  ") == text);
  return 0;
}

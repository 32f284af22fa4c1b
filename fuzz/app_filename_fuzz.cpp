// Any uploaded name cleans to a name that cleans to itself, holds no path separator, does not
// begin with a dot, fits 120 characters and 200 bytes of valid UTF-8, and may be downloaded.

#include <string>

#include "app/crm/filename.h"
#include "base/utf8.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string clean = orbalt::app::cleanFileName(orbalt::fuzz::Text(data, size));
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(orbalt::app::cleanFileName(clean) == clean);
  FUZZ_CHECK(clean.find('/') == std::string::npos && clean.find('\\') == std::string::npos);
  FUZZ_CHECK(clean.front() != '.');
  FUZZ_CHECK(clean.size() <= 200);
  FUZZ_CHECK(orbalt::base::RuneCount(clean) <= 120);
  FUZZ_CHECK(orbalt::base::ValidUTF8(clean));
  FUZZ_CHECK(orbalt::app::acceptableFileName(clean));
  return 0;
}

// A log line of any bytes opens under the fixed key or gives ErrCorrupt, never a crash; a sealed
// line changed in one byte never opens to other text than was sealed.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "check.h"
#include "vault/key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto key = *orbalt::vault::NewKey(std::string_view("0123456789abcdef0123456789abcdef"));
  FuzzedDataProvider in(data, size);
  if (!in.ConsumeBool()) {
    (void)key.OpenLine(in.ConsumeRemainingBytesAsString());
    return 0;
  }
  const auto at = in.ConsumeIntegral<std::uint16_t>();
  const auto mask = in.ConsumeIntegral<std::uint8_t>();
  const std::string text = in.ConsumeRemainingBytesAsString();
  std::string line = key.SealLine(text);
  FUZZ_CHECK(line.size() > 1 && line[0] == '~');
  FUZZ_CHECK(line.find_first_of("\r\n", 1) == std::string::npos);
  auto open = key.OpenLine(line);
  FUZZ_CHECK(open.has_value() && *open == text);
  line[at % line.size()] ^= static_cast<char>(mask);
  if (auto changed = key.OpenLine(line)) FUZZ_CHECK(*changed == text);
  return 0;
}

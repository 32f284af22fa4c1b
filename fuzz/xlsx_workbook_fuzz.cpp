// An uploaded ".xlsx" file of any bytes gives its sheets or an error, never a crash or unbounded
// memory. These are the archive's own bytes, so most runs stop in the ZIP layer; the package
// parts themselves are fuzzed by xlsx_parts_fuzz.

#include "check.h"
#include "xlsx/xlsx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sheets = orbalt::xlsx::Read(orbalt::fuzz::Text(data, size), "контакты.xlsx");
  if (sheets) FUZZ_CHECK(!sheets->empty());
  return 0;
}

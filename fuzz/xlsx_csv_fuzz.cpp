// An uploaded CSV file of any bytes gives rows or an error, never a crash or unbounded memory;
// the texts of its cells are always UTF-8, whatever the file's encoding was.

#include "base/utf8.h"
#include "check.h"
#include "xlsx/xlsx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sheets = orbalt::xlsx::Read(orbalt::fuzz::Text(data, size), "контакты.csv");
  if (!sheets) return 0;
  FUZZ_CHECK(sheets->size() == 1 && (*sheets)[0].Name == "CSV");
  for (const auto& row : (*sheets)[0].Rows) {
    for (const auto& cell : row) FUZZ_CHECK(orbalt::base::ValidUTF8(cell));
  }
  return 0;
}

// The parts of a workbook package, each of any bytes, packed into a sound ZIP archive: the
// reader gives sheets or an error, never a crash or unbounded memory. The input is the parts'
// texts in FuzzedDataProvider's string form (a backslash and another character end one):
// workbook, its relationships, shared strings, then pairs of entry name and content.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "check.h"
#include "xlsx/xlsx.h"
#include "xlsx/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> names = {"xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                                    "xl/sharedStrings.xml"};
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < names.size(); ++i) texts.push_back(in.ConsumeRandomLengthString());
  while (in.remaining_bytes() > 0 && names.size() < 8) {
    names.push_back(in.ConsumeRandomLengthString(64));
    texts.push_back(in.ConsumeRandomLengthString());
  }
  std::vector<orbalt::xlsx::ZipEntry> entries;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A ZIP entry name is a C string to the archive library: NUL cannot be in it.
    if (names[i].empty() || texts[i].empty() || names[i].find('\0') != std::string::npos) continue;
    entries.push_back({names[i], texts[i]});
  }
  auto zip = orbalt::xlsx::WriteZip(entries);
  if (!zip) return 0;  // a name the archive cannot hold
  FUZZ_CHECK(zip->starts_with("PK"));
  auto sheets = orbalt::xlsx::Read(*zip, "контакты.xlsx");
  if (sheets) FUZZ_CHECK(!sheets->empty());
  return 0;
}

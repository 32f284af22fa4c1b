#include "xlsx/zip.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testutil/temp_dir.h"
#include "xlsx/testing/test_support.h"

namespace orbalt::xlsx {
namespace {

using testing::Fixture;
using testing::RunPython;

TEST(ZipReader, ReadsEntriesByNameWithoutLeadingSlash) {
  const std::string data = Fixture("prefixed.xlsx");
  auto zip = ZipReader::Open(data);
  ASSERT_TRUE(zip.has_value()) << zip.error().Message();
  // Stored as "/xl/worksheets/second.xml".
  auto second = zip->Read("xl/worksheets/second.xml");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_NE(second->find("<t>two</t>"), std::string::npos);

  auto missing = zip->Read("xl/nothing.xml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "в файле нет xl/nothing.xml");
}

TEST(ZipReader, StopsAtTheLimitEvenWhenTheDirectoryUnderstatesTheSize) {
  const std::string data = Fixture("lying_size.zip");
  auto zip = ZipReader::Open(data);
  ASSERT_TRUE(zip.has_value()) << zip.error().Message();
  auto big = zip->Read("big.xml", 1000);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "big.xml: часть файла больше 1000 байт");
  // Within the limit the archive library notices the lie itself.
  EXPECT_FALSE(zip->Read("big.xml").has_value());
}

TEST(ZipReader, RefusesWhatIsNoArchive) {
  EXPECT_FALSE(ZipReader::Open("PK\x03\x04 but nothing else").has_value());
  EXPECT_FALSE(ZipReader::Open("").has_value());
}

TEST(WriteZip, EntriesInOrderDeflatedWithoutTimes) {
  const std::string big(5000, 'x');
  const ZipEntry entries[] = {{"b.xml", "<b/>"}, {"a/c.txt", big}, {"e", ""}};
  auto zip = WriteZip(entries);
  ASSERT_TRUE(zip.has_value()) << zip.error().Message();
  testutil::TempDir dir;
  auto path = dir.Write("out.zip", *zip);
  auto out = RunPython(R"(
import json, struct, sys, zipfile
data = open(sys.argv[1], "rb").read()
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
entries = []
for i in z.infolist():
    extra, times = i.extra, []
    while len(extra) >= 4:
        tag, size = struct.unpack("<HH", extra[:4])
        if tag == 0x5455:  # extended timestamp: flags say which times follow
            times.append(extra[4])
        extra = extra[4 + size:]
    entries.append({"name": i.filename, "method": i.compress_type, "date": list(i.date_time),
                    "ut_flags": times, "content": z.read(i).decode()})
print(json.dumps({"entries": entries, "ends_with_directory": data[-22:-18] == b"PK\x05\x06"}))
)",
                       {path.string()});
  auto got = nlohmann::json::parse(out);
  ASSERT_EQ(got["entries"].size(), 3u) << out;
  const char* names[] = {"b.xml", "a/c.txt", "e"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& e = got["entries"][i];
    EXPECT_EQ(e["name"], names[i]);
    EXPECT_EQ(e["method"], 8) << "deflate";
    // No modification time: the DOS field holds its smallest value, the extended field none.
    EXPECT_EQ(e["date"], nlohmann::json::parse("[1980,1,1,0,0,0]"));
    for (const auto& flags : e["ut_flags"]) EXPECT_EQ(flags, 0);
    EXPECT_EQ(e["content"], std::string(entries[i].content));
  }
  EXPECT_TRUE(got["ends_with_directory"].get<bool>()) << "no padding after the archive";

  auto again = WriteZip(entries);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *zip) << "same entries, same bytes";
}

}  // namespace
}  // namespace orbalt::xlsx

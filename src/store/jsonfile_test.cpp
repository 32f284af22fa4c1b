#include "store/jsonfile.h"

#include <gtest/gtest.h>

#include "base/testutil/temp_dir.h"

namespace orbalt::store {
namespace {

struct Doc {
  std::string name = "по умолчанию";
  std::int64_t n = 7;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("name", &Doc::name),
                                                         base::json::Field("n", &Doc::n));
};

TEST(ReadJSONFile, MissingOrBlankFilesLeaveTheDefaults) {
  testutil::TempDir tmp;
  Doc d;
  ASSERT_TRUE(readJSONFile(tmp / "none.json", d));
  tmp.Write("blank.json", " \n\t\xc2\xa0\n");
  ASSERT_TRUE(readJSONFile(tmp / "blank.json", d));
  EXPECT_EQ(d.name, "по умолчанию");
  EXPECT_EQ(d.n, 7);
}

TEST(ReadJSONFile, DecodesOverTheValue) {
  testutil::TempDir tmp;
  Doc d;
  ASSERT_TRUE(readJSONFile(tmp.Write("d.json", R"({"N": 9})"), d));
  EXPECT_EQ(d.name, "по умолчанию");
  EXPECT_EQ(d.n, 9);
}

TEST(ReadJSONFile, ErrorsNameThePathAndKeepTheValue) {
  testutil::TempDir tmp;
  Doc d;
  auto path = tmp.Write("bad.json", R"({"n": "x"})");
  auto r = readJSONFile(path, d);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(path.string() + ": ")) << r.error().Message();
  EXPECT_EQ(d.n, 7);

  std::filesystem::create_directory(tmp / "dir.json");
  EXPECT_FALSE(readJSONFile(tmp / "dir.json", d));
}

}  // namespace
}  // namespace orbalt::store

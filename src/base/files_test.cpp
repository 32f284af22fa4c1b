#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testutil/temp_dir.h"

namespace orbalt::base {
namespace {

TEST(SafeJoin, RefusesEscapes) {
  const std::filesystem::path base = "/data/sounds";
  using namespace std::string_view_literals;
  for (std::string_view bad : {""sv, "/etc/passwd"sv, "../key.dat"sv, "a/../../b"sv, "a\\b"sv,
                               "a\0b"sv, ".."sv, "."sv, "./"sv}) {
    EXPECT_FALSE(SafeJoin(base, bad)) << bad;
  }
}

TEST(SafeJoin, JoinsRelativeNames) {
  EXPECT_EQ(SafeJoin("/data", "hello.wav").value(), "/data/hello.wav");
  EXPECT_EQ(SafeJoin("/data", "2026-12-14/a.wav").value(), "/data/2026-12-14/a.wav");
  EXPECT_EQ(SafeJoin("/data", "./x//y").value(), "/data/x/y");
  EXPECT_EQ(SafeJoin("/data", "a..b").value(), "/data/a..b");
}

TEST(MakeDirs, CreatesOwnerOnlyFolders) {
  testutil::TempDir tmp;
  auto dir = tmp / "a/b/c";
  ASSERT_TRUE(MakeDirs(dir));
  ASSERT_TRUE(MakeDirs(dir));  // existing is fine
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto file = tmp.Write("f", "x");
  auto r = MakeDirs(file);
  ASSERT_FALSE(r);
}

TEST(ReadWholeFile, ReadsAndReportsMissing) {
  testutil::TempDir tmp;
  std::string big(200000, 'z');
  EXPECT_EQ(ReadWholeFile(tmp.Write("big", big)).value(), big);
  auto r = ReadWholeFile(tmp / "none");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotExist));
}

}  // namespace
}  // namespace orbalt::base

#include "base/modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file_writer.h"
#include "base/files.h"
#include "base/testutil/temp_dir.h"

namespace orbalt::base {
namespace {

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Sets the process's umask for the test's length.
struct Umask {
  explicit Umask(mode_t m) : was(::umask(m)) {}
  ~Umask() {
    ::umask(was);
    ResetModes();
  }
  mode_t was;
};

// A data folder of the service's group with the setgid bit: what is made in it later is the
// group's, whatever the umask; any other folder stays owner only.
TEST(Modes, TheServiceGroupsFolderKeepsItsFilesShared) {
  testutil::TempDir dir;
  const Umask umask(022);
  const auto data = dir / "data";
  ASSERT_TRUE(MakeDirs(data));
  EXPECT_EQ(ModeOf(data), 0700u);
  EXPECT_FALSE(ChooseModes(data, ::getgid()));

  ASSERT_EQ(::chmod(data.c_str(), 02770), 0);
  EXPECT_FALSE(ChooseModes(data, ::getgid() + 1));
  EXPECT_EQ(FileMode(), 0600u);
  ASSERT_TRUE(ChooseModes(data, ::getgid()));
  ASSERT_TRUE(MakeDirs(data / "cdr" / "old"));
  EXPECT_EQ(ModeOf(data / "cdr"), 02770u);
  EXPECT_EQ(ModeOf(data / "cdr" / "old"), 02770u);
  auto w = FileWriter::Open(data / "cdr" / "2026-12.jsonl", FileWriter::Mode::kAppend);
  ASSERT_TRUE(w);
  EXPECT_EQ(ModeOf(data / "cdr" / "2026-12.jsonl"), 0660u);

  ResetModes();
  ASSERT_TRUE(MakeDirs(data / "sms"));
  EXPECT_EQ(ModeOf(data / "sms") & 0777, 0700u);
}

}  // namespace
}  // namespace orbalt::base

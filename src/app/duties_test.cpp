// The sign-in start entry, the free-space probe and the removal of old recordings.
#include "app/duties.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <mutex>

#include "app/test_support.h"
#include "base/testutil/command.h"

namespace orbalt::app {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, EntryPassesTheValidator) {
  testutil::TempDir tmp;
  const fs::path program = "/opt/my \"orbalt\" $HOME 100%/bin\\x/orbalt";
  auto text = autostartEntry(program);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_THAT(*text, ::testing::HasSubstr(
                         "Exec=\"/opt/my \\\\\"orbalt\\\\\" \\\\$HOME 100%%/bin\\\\\\\\x/orbalt\" --background\n"));
  const fs::path file = tmp.Write("calmora-orbalt.desktop", *text);
  EXPECT_EQ(testutil::RunCommand("desktop-file-validate '" + file.string() + "' 2>&1"), "");
  EXPECT_FALSE(autostartEntry("/opt/a\nb"));
}

TEST(Autostart, OnAndOffTwice) {
  testutil::TempDir tmp;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_CONFIG_HOME", tmp.Path().c_str(), 1);
  const fs::path entry = tmp / "autostart/calmora-orbalt.desktop";
  ASSERT_TRUE(setAutostart(true));
  const auto text = base::ReadWholeFile(entry);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::HasSubstr("Exec=\"" + fs::read_symlink("/proc/self/exe").string() + "\" --background"));
  EXPECT_TRUE(setAutostart(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(setAutostart(false)) << "nothing to remove is no error";
  if (old != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(DiskFree, FolderAndFailure) {
  testutil::TempDir tmp;
  EXPECT_GT(diskFree(tmp.Path()), 0);
  EXPECT_EQ(diskFree(tmp / "missing"), -1);
}

// The wall clock outlives the application, which reads it until it is closed.
class CleanRecordingsTest : public AppTest {
 protected:
  void Set(base::Time t) {
    std::lock_guard g(mu);
    now = t;
  }
  std::mutex mu;
  base::Time now = base::Time::Date(2026, 12, 13, 0, 30, 0, 0, 4 * 3600);
};

TEST_F(CleanRecordingsTest, CalendarCutOff) {
  Prepare();
  Options opts;
  opts.now = [this] {
    std::lock_guard g(mu);
    return now;
  };
  Start(std::move(opts));
  for (const char* d : {"2026-11-12", "2026-11-13", "2025-01-01", "2026-11-1"}) dir.Write(std::string("recordings/") + d + "/a.wav", "x");
  dir.Write("recordings/2026-01-01", "a file named like a day");
  dir.Write("outside/keep.wav", "x");
  fs::create_directory_symlink(dir / "outside", dir / "recordings/2026-01-02");

  app->cleanRecordings(0);
  app->cleanRecordings(-5);
  EXPECT_TRUE(fs::exists(dir / "recordings/2025-01-01"));
  app->cleanRecordings(30);
  EXPECT_FALSE(fs::exists(dir / "recordings/2026-11-12"));
  EXPECT_FALSE(fs::exists(dir / "recordings/2025-01-01"));
  EXPECT_TRUE(fs::exists(dir / "recordings/2026-11-13"));
  EXPECT_TRUE(fs::exists(dir / "recordings/2026-11-1"));
  EXPECT_TRUE(fs::is_regular_file(dir / "recordings/2026-01-01"));
  EXPECT_TRUE(fs::is_symlink(dir / "recordings/2026-01-02"));
  EXPECT_TRUE(fs::exists(dir / "outside/keep.wav"));
  EXPECT_EQ(app->Recent(1).at(0).text, "Удалены записи старше 30 дней (2 папок)");

  // Across the turn of a month and a year, by the calendar.
  Set(base::Time::Date(2027, 3, 1, 23, 0, 0, 0, 4 * 3600));
  dir.Write("recordings/2027-01-30/a.wav", "x");
  dir.Write("recordings/2027-01-31/a.wav", "x");
  app->cleanRecordings(29);
  EXPECT_FALSE(fs::exists(dir / "recordings/2027-01-30"));
  EXPECT_TRUE(fs::exists(dir / "recordings/2027-01-31"));
}

}  // namespace
}  // namespace orbalt::app

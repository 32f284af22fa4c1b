#include "desktop/window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/spawn.h"
#include "base/testutil/command.h"
#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"

namespace orbalt::desktop {
namespace {

namespace fs = std::filesystem;

TEST(OpenerTest, OneLaunchWhileTheBrowserStarts) {
  base::FakeClock clock;
  bool open = false;
  std::vector<std::string> launched;
  Opener opener([&] { return open; }, [&](std::string_view part) { launched.emplace_back(part); }, clock);

  opener.Show("");
  opener.Show("#/workplace");  // a second click while the browser starts
  EXPECT_EQ(launched, (std::vector<std::string>{""}));
  clock.Advance(Opener::kLaunchGuard - std::chrono::milliseconds(1));
  opener.Show("");
  EXPECT_EQ(launched.size(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  opener.Show("#/workplace");  // the browser never showed a window: start it again
  EXPECT_EQ(launched, (std::vector<std::string>{"", "#/workplace"}));

  // A window found is brought forward, and the guard is forgotten: once it is closed, the next
  // request opens a new one at once.
  open = true;
  opener.Show("#/x");
  EXPECT_EQ(launched.size(), 2u);
  open = false;
  opener.Show("#/y");
  EXPECT_EQ(launched, (std::vector<std::string>{"", "#/workplace", "#/y"}));
}

TEST(BrowserArgsTest, AppWindowWithItsOwnProfile) {
  EXPECT_EQ(panelAddress(1995, ""), "http://127.0.0.1:1995/");
  EXPECT_EQ(browserArgs(2001, "/data", "#/workplace", false),
            (std::vector<std::string>{"--app=http://127.0.0.1:2001/#/workplace", "--user-data-dir=/data/ui-window",
                                      "--no-first-run", "--no-default-browser-check", "--window-size=1440,900",
                                      "--disable-features=Translate"}));
  EXPECT_EQ(browserArgs(1995, "/data", "", true).back(), "--no-sandbox");
}

TEST(ReapLaterTest, EndedChildrenLeaveNoZombie) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    auto child = base::Spawn({"/bin/true"});
    ASSERT_TRUE(child);
    reapLater(child->pid);
    pids.push_back(child->pid);
  }
  // A zombie keeps its entry until it is reaped.
  for (pid_t pid : pids) {
    EXPECT_TRUE(testutil::Eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); },
                                     std::chrono::seconds(60)));
  }
}

// Fake browsers in a folder that is alone on PATH: each records its name, its arguments and its
// open descriptors into a file of its own.
class OpenWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    ::setenv("PATH", bin.c_str(), 1);
    fs::create_directories(bin);
    fs::create_directories(out);
    fs::permissions(tmp.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(bin, fs::perms::all);
    fs::permissions(out, fs::perms::all);
  }
  void TearDown() override {
    if (oldPath_) ::setenv("PATH", oldPath_->c_str(), 1);
  }

  void Fake(const std::string& name) {
    const auto path = bin / name;
    // The descriptors are found without opening any, before the record is written.
    std::ofstream(path) << "#!/usr/bin/python3\n"
                        << "import os, sys\n"
                        << "fds = []\n"
                        << "for fd in range(1024):\n"
                        << "    try:\n"
                        << "        os.fstat(fd)\n"
                        << "        fds.append(str(fd))\n"
                        << "    except OSError:\n"
                        << "        pass\n"
                        << "f = '" << (out / name).string() << "'\n"
                        << "lines = [sys.argv[0]] + ['arg ' + a for a in sys.argv[1:]] + fds\n"
                        << "open(f + '.part', 'w').write(''.join(l + '\\n' for l in lines))\n"
                        << "os.rename(f + '.part', f)\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }

  // What the fake `name` recorded, once it has run.
  std::vector<std::string> Recorded(const std::string& name) {
    const auto f = out / name;
    EXPECT_TRUE(testutil::Eventually([&] { return fs::exists(f); }, std::chrono::seconds(60))) << name;
    std::vector<std::string> lines;
    std::ifstream in(f);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  testutil::TempDir tmp;
  fs::path bin = tmp / "bin";
  fs::path out = tmp / "out";
  fs::path data = tmp / "data";

 private:
  std::optional<std::string> oldPath_;
};

std::vector<std::string> Expected(const fs::path& exe, const fs::path& data, bool root) {
  std::vector<std::string> want{exe.string()};
  for (const auto& a : browserArgs(1995, data, "#/workplace", root)) want.push_back("arg " + a);
  for (const char* fd : {"0", "1", "2"}) want.emplace_back(fd);
  return want;
}

TEST_F(OpenWindowTest, FirstBrowserFoundGetsTheArgumentsAndOnlyTheStandardDescriptors) {
  Fake("google-chrome");
  Fake("chromium");
  openWindow(1995, data, "#/workplace");
  // Only the first browser found starts; the other is known not to run once it has.
  EXPECT_EQ(Recorded("google-chrome"), Expected(bin / "google-chrome", data, ::geteuid() == 0));
  EXPECT_FALSE(fs::exists(out / "chromium"));

  Fake("microsoft-edge");
  openWindow(1995, data, "#/workplace");
  EXPECT_EQ(Recorded("microsoft-edge"), Expected(bin / "microsoft-edge", data, ::geteuid() == 0));
}

TEST_F(OpenWindowTest, WithoutBrowsersTheDefaultBrowserOpensTheAddress) {
  Fake("xdg-open");
  // A candidate that is not executable is passed over.
  std::ofstream(bin / "chromium") << "#!/bin/sh\nexit 0\n";
  openWindow(2001, data, "");
  const auto got = Recorded("xdg-open");
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1], "arg http://127.0.0.1:2001/");
  EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()), (std::vector<std::string>{"0", "1", "2"}));
}

// Run as an ordinary user, the browser keeps its sandbox. As root this runs the test above
// under runuser as the user "nobody"; as anyone else the test above already was that run.
TEST_F(OpenWindowTest, OrdinaryUserKeepsTheSandbox) {
  if (::geteuid() != 0) {
    Fake("chromium");
    openWindow(1995, data, "#/workplace");
    EXPECT_EQ(Recorded("chromium"), Expected(bin / "chromium", data, false));
    return;
  }
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  const std::string report = testutil::RunCommand(
      std::string("TMPDIR=/tmp /usr/sbin/runuser -u nobody -- '") + exe +
      "' --gtest_filter=OpenWindowTest.OrdinaryUserKeepsTheSandbox 2>&1; echo \"exit $?\"");
  EXPECT_NE(report.find("[  PASSED  ] 1 test"), std::string::npos) << report;
  EXPECT_NE(report.find("exit 0"), std::string::npos) << report;
}

}  // namespace
}  // namespace orbalt::desktop

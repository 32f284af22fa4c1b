// The README's run command on a fresh checkout: the data folder the program reports lies outside
// the build folder, so that removing build/ to rebuild loses nothing; data that earlier versions
// of the script left inside the build folder move out once. Only the build itself is stood in
// for (it would take minutes): a stand-in CMake puts the program built for the tests where the
// Release build puts it, so the program runs from inside build/ as it does for a user.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testutil/temp_dir.h"
#include "store/store.h"
#include "support/process.h"

namespace orbalt::tests {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStandInCMake = R"(#!/bin/sh
# Configuring does nothing; building puts the program built for the tests where the Release
# build would put it.
for a in "$@"; do
  if [ "$a" = "--build" ]; then
    mkdir -p build/release/cmd/orbalt && cp "$ORBALT_TEST_PROGRAM" build/release/cmd/orbalt/orbalt
    exit $?
  fi
done
)";

bool Inside(const fs::path& path, const fs::path& dir) {
  const auto rel = fs::weakly_canonical(path).lexically_relative(fs::weakly_canonical(dir));
  return !rel.empty() && *rel.begin() != "..";
}

class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(checkout);
    fs::create_directories(home);
    fs::copy(testutil::SourceDir() / "scripts", checkout / "scripts", fs::copy_options::recursive);
    // The machine's packages are set up already; checking them again is slow on a loaded
    // machine and not what these tests are about.
    std::ofstream(checkout / "scripts/setup.sh", std::ios::trunc) << "exit 0\n";
    fs::permissions(tmp.Write("tools/cmake", kStandInCMake), fs::perms::owner_all);
  }

  // A data folder whose configuration takes a free SIP port and a free panel port, so that the
  // program starts whatever else holds the standard ports on this machine; the SIP port.
  static std::int64_t Prepare(const fs::path& dir) {
    auto opened = store::Store::Open(dir);
    EXPECT_TRUE(opened) << opened.error().Message();
    if (!opened) return 0;
    const std::int64_t port = testutil::FreeUDPPort();
    auto r = opened->store->Update([&](store::Config& c) {
      c.network.sip_port = port;
      c.network.ui_port = testutil::FreeTCPPort();
      return base::Result<>{};
    });
    EXPECT_TRUE(r) << r.error().Message();
    return port;
  }

  // Runs the script until the program reports its data folder, stops it as a service manager
  // would and returns the folder it reported.
  fs::path RunAndStop(std::string* output = nullptr) {
    Program run({"bash", (checkout / "scripts/run.sh").string()}, tmp.Path(),
                {{"HOME", home.string()},
                 {"PATH", (tmp / "tools").string() + ":" + std::getenv("PATH")},
                 {"ORBALT_TEST_PROGRAM", ORBALT_PROGRAM},
                 {"ORBALT_MACHINE_SECRET", (tmp / "secret").string()}});
    EXPECT_TRUE(run.WaitOutput("Запуск Orbalt")) << run.Output();
    const std::string line = run.LineAfter(", данные: ");
    EXPECT_TRUE(run.Signal(SIGTERM));
    EXPECT_EQ(run.Wait(), 0) << run.Output();
    if (output != nullptr) *output = run.Output();
    return line;
  }

  testutil::TempDir tmp;
  const fs::path checkout = tmp / "orbalt";
  const fs::path home = tmp / "home";
  const fs::path earlier = checkout / "build/release/cmd/orbalt/data";
};

TEST_F(RunScript, KeepsTheDataOutsideTheBuildFolder) {
  Prepare(home / ".orbalt");
  const fs::path reported = RunAndStop();
  EXPECT_EQ(fs::weakly_canonical(reported), fs::weakly_canonical(home / ".orbalt"));
  EXPECT_FALSE(Inside(reported, checkout / "build")) << reported;
  EXPECT_FALSE(fs::exists(earlier));
}

TEST_F(RunScript, MovesTheDataOfEarlierRunsOutOfTheBuildFolder) {
  Prepare(earlier);
  std::string output;
  const fs::path reported = RunAndStop(&output);
  EXPECT_EQ(fs::weakly_canonical(reported), fs::weakly_canonical(home / ".orbalt"));
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_NE(output.find("Данные прежних запусков перенесены из"), std::string::npos) << output;
  // The program found the configuration moved there (it encrypts it at start, so it is not read
  // back here).
  EXPECT_TRUE(fs::exists(home / ".orbalt/config.json"));
  EXPECT_EQ(output.find("Создана новая база настроек"), std::string::npos) << output;

  // Once the user's folder is in use, later data beside the program stay where they are.
  Prepare(earlier);
  const fs::path again = RunAndStop(&output);
  EXPECT_EQ(fs::weakly_canonical(again), fs::weakly_canonical(home / ".orbalt"));
  EXPECT_TRUE(fs::exists(earlier / "config.json"));
  EXPECT_NE(output.find("остались данные прежних запусков"), std::string::npos) << output;
}

}  // namespace
}  // namespace orbalt::tests

// The program as a user runs it: started on a data folder, it starts the exchange, and a SIGTERM
// ends it cleanly with both lines in its event log.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"
#include "store/config.h"
#include "vault/file.h"

namespace orbalt {
namespace {

using namespace std::chrono_literals;

std::string Read(const std::filesystem::path& p) { return base::ReadWholeFile(p).value_or(""); }

TEST(Program, StartsAndStopsOnSIGTERM) {
  testutil::TempDir dir;
  const auto data = dir / "data";
  // A configuration of its own, so that the run takes ports nobody else uses.
  store::Config cfg = store::Default();
  cfg.network.sip_port = testutil::FreeUDPPort();
  const int base = 40000 + static_cast<int>(getpid() % 20) * 100;
  cfg.network.rtp_min = base;
  cfg.network.rtp_max = base + 98;
  ASSERT_TRUE(base::MakeDirs(data));
  ASSERT_TRUE(vault::WriteFileAtomic(data / "config.json", base::json::EncodeIndent(cfg, "", "  ")));

  testutil::Process program({ORBALT_PROGRAM, "--data", data.string()}, dir.Path());
  // The signal is sent once the program says it has started: before that it would not yet be
  // waiting for it.
  ASSERT_TRUE(testutil::Eventually([&] { return Read(dir / "output.txt").find("Запуск Orbalt") != std::string::npos; },
                                   120s))
      << Read(dir / "output.txt");
  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.Wait(120s), 0) << Read(dir / "output.txt");

  const std::string log = Read(data / "logs/orbalt.log");
  const std::string start = "Запуск Orbalt 1.9.2, данные: " + data.string() + "\n";
  EXPECT_NE(log.find(start), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(" Orbalt остановлен\n")) << log;
  EXPECT_NE(Read(dir / "output.txt").find("Orbalt остановлен"), std::string::npos);
}

}  // namespace
}  // namespace orbalt

// The program as a user runs it: started on a data folder, it opens the data key (made on a fresh
// folder, under a machine secret of the test's own), starts the exchange, and a SIGTERM ends it
// cleanly with both lines in its event log; encrypted data without their key file stop it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/files.h"
#include "base/utf8.h"
#include "base/json.h"
#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"
#include "store/config.h"
#include "platform/data_protection.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/keyfile.h"
#include "vault/line.h"
#include "vault/testing.h"

namespace orbalt {
namespace {

using namespace std::chrono_literals;

std::string Read(const std::filesystem::path& p) { return base::ReadWholeFile(p).value_or(""); }

// A file of sealed lines with each line opened.
std::string ReadSealed(const std::filesystem::path& p) {
  std::string out;
  const std::string text = Read(p);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto opened = vault::OpenLine(rest.substr(0, nl));
    EXPECT_TRUE(opened) << rest.substr(0, nl);
    out += opened.value_or("") + "\n";
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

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

  testutil::Process program({ORBALT_PROGRAM, "--data", data.string()}, dir.Path(), "output.txt",
                            {{"ORBALT_MACHINE_SECRET", (dir / "secret").string()}});
  // The signal is sent once the program says it has started: before that it would not yet be
  // waiting for it.
  ASSERT_TRUE(testutil::Eventually([&] { return Read(dir / "output.txt").find("Запуск Orbalt") != std::string::npos; },
                                   120s))
      << Read(dir / "output.txt");
  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.Wait(120s), 0) << Read(dir / "output.txt");

  // The key was made under the test's machine secret, and the data are encrypted with it.
  EXPECT_TRUE(std::filesystem::exists(dir / "secret"));
  EXPECT_TRUE(vault::IsEncrypted(data / "config.json"));
  platform::SetMachineSecretPath(dir / "secret");
  auto key = vault::LoadOrCreate(data);
  ASSERT_TRUE(key) << key.error().Message();
  vault::SetActive(*key);
  const std::string log = ReadSealed(data / "logs/orbalt.log");
  vault::ClearActiveKeyForTesting();
  const std::string start = "Запуск Orbalt 1.9.2, данные: " + data.string() + "\n";
  EXPECT_NE(log.find(start), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(" Orbalt остановлен\n")) << log;
  EXPECT_NE(Read(dir / "output.txt").find("Orbalt остановлен"), std::string::npos);
}

TEST(Program, EncryptedDataWithoutTheirKeyAreRefused) {
  testutil::TempDir dir;
  const auto data = dir / "data";
  dir.Write("data/cdr/2026-11.jsonl", "~AAAA\n");
  const testutil::Process::Env secret{{"ORBALT_MACHINE_SECRET", (dir / "secret").string()}};
  testutil::Process program({ORBALT_PROGRAM, "--data", data.string()}, dir.Path(), "output.txt", secret);
  EXPECT_EQ(program.Wait(120s), 1);
  EXPECT_NE(Read(dir / "output.txt").find("нет файла ключа key.dat, а данные зашифрованы: без него их не открыть"),
            std::string::npos)
      << Read(dir / "output.txt");
  EXPECT_FALSE(std::filesystem::exists(data / "key.dat"));
}

}  // namespace
}  // namespace orbalt

// The application on a temporary data folder, with its engine on a port of its own on loopback,
// and readers of its two log files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"
#include "http/recorder.h"
#include "store/config.h"
#include "vault/file.h"
#include "vault/line.h"
#include "vault/testing.h"

namespace orbalt::app {

inline constexpr const char* kVersion = "1.9.2";

// The default configuration with the SIP port left to the system and an RTP range of this test
// program's own (programs run side by side), so that nothing collides.
inline store::Config TestConfig() {
  store::Config cfg = store::Default();
  cfg.network.sip_port = 0;
  // The claim also covers the operators' softphones and the desk phone above the range.
  const int base = testutil::ClaimPortRange(30000, 13, 700);
  cfg.network.rtp_min = base;
  cfg.network.rtp_max = base + 198;
  return cfg;
}

// A configuration that a change can save: its ports are real ones, free when it is made.
inline store::Config SavableConfig() {
  store::Config cfg = TestConfig();
  cfg.network.sip_port = testutil::FreeUDPPort();
  cfg.network.ui_port = testutil::FreeTCPPort();
  return cfg;
}

// What a handler answered.
struct Answer {
  int status = 0;
  std::string body;
  http::Headers header;
};

// The bodies of a refusal and of a plain success, as the API writes them.
inline std::string ErrBody(std::string_view message) { return fmt::format("{{\"error\":\"{}\"}}\n", message); }
inline constexpr const char* kOKBody = "{\"ok\":true}\n";
inline constexpr const char* kAdminPassword = "Very-Secret-1";

// The lines of a log file, each opened when sealed; a line that does not open fails the test.
inline std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  auto text = base::ReadWholeFile(path);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    auto opened = vault::OpenLine(line);
    EXPECT_TRUE(opened) << line;
    out.push_back(opened ? *opened : std::string(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

class AppTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (app) app->Close();
    app.reset();
    vault::ClearActiveKeyForTesting();
  }

  // Writes the configuration the application will find.
  void Prepare(const store::Config& cfg = TestConfig()) {
    ASSERT_TRUE(base::MakeDirs(dir.Path()));
    ASSERT_TRUE(vault::WriteFileAtomic(dir / "config.json", base::json::EncodeIndent(cfg, "", "  ")));
    prepared = cfg;
  }

  void Start(Options opts = {}) {
    opts.engine.sipHost = "127.0.0.1";
    auto a = Open(std::move(opts));
    ASSERT_TRUE(a) << a.error().Message();
    app = *a;
  }

  // The application on the folder. A SavableConfig's SIP port was free when it was chosen, but
  // the system also hands free numbers to other programs' sockets (a browser's, a peer's), and
  // one may take it before the application opens it. On the first start after Prepare, the
  // written configuration then gets another free port and the start is tried again; later
  // starts find the configuration the application saved, which is left alone.
  base::Result<std::shared_ptr<App>> Open(Options opts, bool service = false) {
    for (int tries = 1;; ++tries) {
      auto a = newApp(dir.Path(), kVersion, service, opts);
      if (a || !prepared || prepared->network.sip_port == 0 || tries == 10 ||
          !a.error().Message().starts_with(
              fmt::format("не удалось открыть SIP-порт {}:", prepared->network.sip_port))) {
        prepared.reset();
        return a;
      }
      prepared->network.sip_port = testutil::FreeUDPPort();
      Prepare(*prepared);
    }
  }

  // One request through the application's handler, guard included.
  Answer Do(http::TestRequest t) {
    http::Recorder rec;
    auto req = http::Request::ForTest(std::move(t), rec);
    app->Handler()(rec.Writer(), req);
    return {rec.Status(), rec.Body(), rec.Header()};
  }

  // Blocks until housekeeping and the CRM loop wait for their first step, 30 s after the start
  // on `clock`; the application's other loops wait on it too, for other times.
  static bool AwaitFirstSteps(base::FakeClock& clock) {
    return clock.AwaitWaitsUntil(clock.Now() + std::chrono::seconds(30), 2);
  }

  // A request whose handler waits on the fake clock: the clock is moved by `pause` once the
  // handler's own thread waits (the application's loops begin and end waits of their own
  // meanwhile), and the answer must not come before the whole pause has passed.
  Answer Paused(base::FakeClock& clock, http::TestRequest t, base::Clock::Duration pause) {
    http::Recorder rec;
    auto req = http::Request::ForTest(std::move(t), rec);
    std::thread handler([&] { app->Handler()(rec.Writer(), req); });
    EXPECT_TRUE(clock.AwaitWaitOf(handler.get_id())) << "the handler does not wait on the clock";
    clock.Advance(pause - std::chrono::milliseconds(1));
    EXPECT_TRUE(clock.AwaitSettled());
    EXPECT_EQ(rec.Status(), 0) << "answered before the pause ended";
    clock.Advance(std::chrono::milliseconds(1));
    handler.join();
    return {rec.Status(), rec.Body(), rec.Header()};
  }

  // The audit log as "who | what", oldest first.
  std::vector<std::string> AuditTexts() {
    std::vector<std::string> out;
    for (const auto& e : app->auditLog("", 100)) out.insert(out.begin(), e.who + " | " + e.what);
    return out;
  }

  // The texts of the event log's lines, without their time.
  std::vector<std::string> EventTexts() {
    std::vector<std::string> out;
    for (const auto& l : ReadLines(dir / "logs/orbalt.log")) out.push_back(l.size() > 20 ? l.substr(20) : l);
    return out;
  }
  // The debug log's records of one kind, without their time and kind.
  std::vector<std::string> DebugTexts(std::string_view kind, const std::string& file = "logs/debug.log") {
    std::vector<std::string> out;
    for (const auto& l : ReadLines(dir / file)) {
      if (l.size() > 30 && l.substr(24, 5) == fmt::format("{:<5}", kind)) out.push_back(l.substr(30));
    }
    return out;
  }

  // The event log's recent lines, one a line, for the messages of failed checks.
  std::string RecentLog() {
    std::string all;
    for (const auto& l : app->Recent(App::kRingKeep)) all += l.text + "\n";
    return all;
  }

  testutil::TempDir dir;
  std::shared_ptr<App> app;
  // The configuration last written by Prepare, until the application's first start on it.
  std::optional<store::Config> prepared;
};

}  // namespace orbalt::app

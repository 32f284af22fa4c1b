// The sign-in start entry, the free-space probe, housekeeping on a hand-driven clock and the
// discovery responder on loopback.
#include "app/duties.h"

#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "app/testing/test_support.h"
#include "base/clock.h"
#include "base/testutil/command.h"
#include "base/testutil/process.h"
#include "vault/key.h"

namespace orbalt::app {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The raw path holds each character quoteExec treats specially, so one string exercises all its
// branches. A quote or a dollar sign gains two backslashes, the percent sign is doubled, and the
// single backslash in bin\x becomes four.
TEST(Autostart, EntryPassesTheValidator) {
  testutil::TempDir tmp;
  const fs::path program = "/opt/my \"orbalt\" $HOME 100%/bin\\x/orbalt";
  auto text = autostartEntry(program);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_THAT(*text, ::testing::HasSubstr(
                         "Exec=\"/opt/my \\\\\"orbalt\\\\\" \\\\$HOME 100%%/bin\\\\\\\\x/orbalt\" --background\n"));
  const fs::path file = tmp.Write("calmora-orbalt.desktop", *text);
  // The validator prints only when it has something to report, and 2>&1 folds its error stream in,
  // so an empty string means no complaints at all.
  EXPECT_EQ(testutil::RunCommand("desktop-file-validate '" + file.string() + "' 2>&1"), "");
  // A newline is 0x0a, below the 0x20 limit, so autostartEntry returns an error instead of text.
  EXPECT_FALSE(autostartEntry("/opt/a\nb"));
}

TEST(Autostart, OnAndOffTwice) {
  testutil::TempDir tmp;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_CONFIG_HOME", tmp.Path().c_str(), 1);
  // The autostart folder is not created here: setAutostart has to make it before it writes the
  // entry.
  const fs::path entry = tmp / "autostart/calmora-orbalt.desktop";
  ASSERT_TRUE(setAutostart(true));
  const auto text = base::ReadWholeFile(entry);
  ASSERT_TRUE(text);
  // The running program is the test binary itself. The plain comparison holds as long as its path
  // has no character that quoteExec escapes.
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
  // statvfs fails on a path that does not exist, which diskFree turns into -1, a value distinct
  // from a full disk's 0.
  EXPECT_EQ(diskFree(tmp / "missing"), -1);
}

// The application on a steady clock of the test's own, which only the duties wait on (the
// engine keeps the system's), and a wall clock set by hand; both outlive the application.
class DutiesTest : public AppTest {
 protected:
  Options Opts() {
    Options opts;
    opts.clock = &clock;
    opts.engine.clock = &base::SystemClock();
    // Takes the lock because housekeeping may ask for the time while the test is setting it.
    opts.now = [this] {
      std::lock_guard g(mu);
      return wall;
    };
    return opts;
  }
  // A fake backup that makes a file named by the wall clock, or fails with `failure`.
  Options WithBackup() {
    Options opts = Opts();
    opts.backup = [this]() -> base::Result<std::string> {
      std::lock_guard g(mu);
      // Counted before the failure check, so Backups() gives attempts, not successes.
      ++backups;
      if (failure) return base::Fail(*failure);
      return fmt::format("orbalt-{}_{:02d}{:02d}.orbk", wall.DateString(), wall.Hour(), wall.Minute());
    };
    opts.backupDoneToday = [this](const store::Config&) {
      std::lock_guard g(mu);
      return doneToday;
    };
    return opts;
  }
  void StartDuties(Options opts) {
    // The previous application is destroyed before the next one starts, so two never share the
    // clock and the data folder.
    app.reset();
    Start(std::move(opts));
    if (app) ASSERT_TRUE(AwaitFirstSteps(clock));
  }
  void Set(base::Time t) {
    std::lock_guard g(mu);
    wall = t;
  }
  // One housekeeping step, done once it waits for the next.
  void Tick() {
    // Equal to kHousekeepingStep, so one advance completes exactly one sleep; the two must change
    // together. The wall clock does not move with it: a new day comes only through Set.
    clock.Advance(30s);
    ASSERT_TRUE(clock.AwaitSettled()) << "housekeeping waits on something else than its clock";
  }
  int Backups() {
    std::lock_guard g(mu);
    return backups;
  }
  // The event-log lines about backups, oldest first.
  std::vector<std::string> BackupLines() {
    std::vector<std::string> out;
    for (const auto& l : app->Recent(App::kRingMax)) {
      // Matches both the success and the failure line. The title of the password alert uses
      // another form of the words and is not caught.
      if (l.text.find("Резервная копия") != std::string::npos) out.push_back(l.text);
    }
    return out;
  }

  // The offset is in seconds, four hours east of UTC, so the dates do not depend on the zone of
  // the machine.
  static base::Time At(int y, int mo, int d, int h, int mi) { return base::Time::Date(y, mo, d, h, mi, 0, 0, 4 * 3600); }

  base::FakeClock clock;
  // Guards wall, backups, doneToday and failure while an application runs, since the option
  // callbacks read or change them.
  std::mutex mu;
  base::Time wall = At(2026, 12, 13, 10, 0);
  int backups = 0;
  bool doneToday = false;
  std::optional<base::Error> failure;
  // The keys of the alerts the application holds now.
  std::vector<std::string> AlertKeys() {
    std::vector<std::string> keys;
    for (const auto& a : app->Alerts()) keys.push_back(a.key);
    return keys;
  }
};

store::Config BackupAt(std::string time, bool enabled = true) {
  store::Config cfg = TestConfig();
  cfg.backup.enabled = enabled;
  cfg.backup.time = std::move(time);
  // Zero makes cleanRecordings return at once, so only the backup half of a step has any effect.
  cfg.recording.keep_days = 0;
  return cfg;
}

TEST_F(DutiesTest, BackupOnceADayOnceItsTimeHasCome) {
  Prepare(BackupAt("03:00"));
  StartDuties(WithBackup());
  EXPECT_EQ(Backups(), 0) << "nothing before the first step";
  Tick();
  EXPECT_EQ(Backups(), 1);
  // The name comes from the wall clock, still at 10:00 on the 13th, seven hours past the set time:
  // a late start still makes the day's backup.
  EXPECT_THAT(BackupLines(), ElementsAre("💾 Резервная копия создана: orbalt-2026-12-13_1000.orbk"));
  Tick();
  EXPECT_EQ(Backups(), 1) << "once a day";

  // The next day: not before 03:00, compared as text.
  Set(At(2026, 12, 14, 2, 59));
  Tick();
  EXPECT_EQ(Backups(), 1);
  // Equality is enough: "03:00" >= "03:00" holds, while "02:59" a minute earlier did not.
  Set(At(2026, 12, 14, 3, 0));
  Tick();
  EXPECT_EQ(Backups(), 2);

  // A second start the same day finds today's backup: none is made, and the day counts as done.
  app->Close();
  {
    std::lock_guard g(mu);
    doneToday = true;
  }
  StartDuties(WithBackup());
  Tick();
  {
    std::lock_guard g(mu);
    // With the callback now denying a backup, only the day remembered by housekeeping can stop a
    // second one. This shows the day is marked even when nothing was made.
    doneToday = false;
  }
  Tick();
  EXPECT_EQ(Backups(), 2);
  // Also shows that the new application's event log starts without the lines of the earlier one.
  EXPECT_THAT(BackupLines(), IsEmpty());
}

TEST_F(DutiesTest, BackupTimeAndSwitch) {
  Prepare(BackupAt(""));
  StartDuties(WithBackup());
  Set(At(2026, 12, 13, 23, 59));
  Tick();
  // As text, "23:59" >= "" is true, so without its separate check for an empty time housekeeping
  // would make a backup here.
  EXPECT_EQ(Backups(), 0) << "an empty time never comes";
  struct Case {
    const char* time;
    bool enabled;
    int backups;
  };
  // The count runs on from case to case, and a backup closes the day, so the case that expects
  // none has to come first. At 23:59 the first is stopped by the switch alone, the second is due
  // on the very minute.
  for (const Case c : {Case{"00:00", false, 0}, Case{"23:59", true, 1}}) {
    const auto changed = app->applyConfig([&](store::Config& cfg) -> base::Result<> {
      cfg.network.sip_port = app->engine()->SIPPort();  // the test's port 0 is no valid setting
      cfg.backup.enabled = c.enabled;
      cfg.backup.time = c.time;
      return {};
    });
    ASSERT_TRUE(changed) << changed.error().Message();
    // Housekeeping reads the configuration anew at each step, so the change counts without a
    // restart.
    Tick();
    EXPECT_EQ(Backups(), c.backups) << c.time << " " << c.enabled;
  }
}

TEST_F(DutiesTest, WithoutABackupTheStepIsSkipped) {
  Prepare(BackupAt("03:00"));
  // The time has passed and backups are on; only the unset callbacks hold the step back, as
  // housekeeping checks both before calling either.
  StartDuties(Opts());
  Tick();
  EXPECT_THAT(BackupLines(), IsEmpty());
}

TEST_F(DutiesTest, FailedBackupsAreReportedAndNotRetriedTheSameDay) {
  Prepare(BackupAt("03:00"));
  // Wrapped on purpose: housekeeping must recognise the sentinel through added context, not by
  // comparing messages.
  failure = ErrNoBackupPassword.Wrap("резервная копия");
  StartDuties(WithBackup());
  Tick();
  Tick();
  EXPECT_EQ(Backups(), 1);
  EXPECT_THAT(BackupLines(), IsEmpty()) << "a missing password is an alert, not a log line";
  EXPECT_THAT(AlertKeys(), Contains("backup:password"));
  {
    std::lock_guard g(mu);
    failure = base::Error("нет места на диске");
  }
  // The failed attempt closed the 13th, so the new error can show only on another day.
  Set(At(2026, 12, 14, 10, 0));
  Tick();
  Tick();
  EXPECT_EQ(Backups(), 2);
  EXPECT_THAT(BackupLines(), ElementsAre("⚠ Резервная копия: нет места на диске"));
}

TEST_F(DutiesTest, PasswordAlertAtStartOnlyWithADataKey) {
  store::Config cfg = BackupAt("03:00");
  // The start with a key seals the configuration, so it is one that keeps the rules of a saved one.
  cfg.network = SavableConfig().network;
  Prepare(cfg);
  StartDuties(Opts());
  // No step is run in this test and no backup callback is set, so the alert can come only from the
  // start itself.
  EXPECT_THAT(AlertKeys(), Not(Contains("backup:password")));
  app->Close();
  app.reset();
  vault::SetActive(vault::RandomKey());
  StartDuties(Opts());
  EXPECT_THAT(AlertKeys(), Contains("backup:password"));
}

TEST_F(DutiesTest, OldRecordingsGoAtTheFirstStepOfEachDay) {
  store::Config cfg = BackupAt("");
  cfg.recording.keep_days = 30;
  Prepare(cfg);
  dir.Write("recordings/2026-11-01/a.wav", "x");
  StartDuties(Opts());
  // The cut-off is 13 December less 30 days, 13 November, so the folder of 1 November goes.
  Tick();
  EXPECT_FALSE(fs::exists(dir / "recordings/2026-11-01"));
  // Older than the cut-off too, so only the once-a-day rule keeps it through the next step.
  dir.Write("recordings/2026-11-02/a.wav", "x");
  Tick();
  EXPECT_TRUE(fs::exists(dir / "recordings/2026-11-02")) << "once a day";
  Set(At(2026, 12, 14, 0, 1));
  Tick();
  EXPECT_FALSE(fs::exists(dir / "recordings/2026-11-02"));
}

TEST_F(DutiesTest, RecordingsCutOffByTheCalendar) {
  Prepare();
  Set(At(2026, 12, 13, 0, 30));
  // No step is run afterwards, so the removals below come only from the direct calls.
  StartDuties(Opts());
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
  // As text "2026-11-1" sorts before the cut-off "2026-11-13"; the ten-character length check is
  // what spares it.
  EXPECT_TRUE(fs::exists(dir / "recordings/2026-11-1"));
  EXPECT_TRUE(fs::is_regular_file(dir / "recordings/2026-01-01"));
  EXPECT_TRUE(fs::is_symlink(dir / "recordings/2026-01-02"));
  EXPECT_TRUE(fs::exists(dir / "outside/keep.wav"));
  EXPECT_EQ(app->Recent(1).at(0).text, "Удалены записи старше срока хранения (дней: 30, папок: 2)");

  // Across the turn of a month and a year, by the calendar.
  Set(At(2027, 3, 1, 23, 0));
  dir.Write("recordings/2027-01-30/a.wav", "x");
  dir.Write("recordings/2027-01-31/a.wav", "x");
  // Day 1 less 29 is day -28 of March, which normalises through the 28 days of February 2027 to 31
  // January. That day itself is kept, since only earlier names are removed.
  app->cleanRecordings(29);
  EXPECT_FALSE(fs::exists(dir / "recordings/2027-01-30"));
  EXPECT_TRUE(fs::exists(dir / "recordings/2027-01-31"));
}

// The port a socket is bound to.
std::uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  return ntohs(sa.sin_port);
}

// Returns void because ASSERT_EQ needs a function that can return without a value.
void SendTo(int fd, std::uint16_t port, std::string_view text) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ASSERT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(text.size()));
}

TEST_F(AppTest, DiscoveryAnswersTheExactRequestOnly) {
  Prepare();
  Start();
  auto sock = discoverySocket(0);
  ASSERT_TRUE(sock) << sock.error().Message();
  // Port 0 let the kernel choose, so the real number is read back here, before the socket is moved
  // into the thread.
  const std::uint16_t port = PortOf(sock->Get());
  // The thread's own stop request would not end discovery, which listens to the application's
  // token instead.
  std::jthread responder([&, s = std::move(*sock)]() mutable { app->discovery(std::move(s), port); });
  // However the test ends, the quit ends the responder before it is joined.
  struct Quit {
    App& a;
    // Locals are destroyed in reverse order, so this object must stay declared after responder. On
    // the normal path Shutdown has already run once by then.
    ~Quit() { a.Shutdown(false); }
  } quit{*app};

  std::uint16_t ignoredPort = 0, askingPort = 0;
  base::Fd ignored(testutil::LoopbackUDP(ignoredPort)), asking(testutil::LoopbackUDP(askingPort));
  // The socket is already bound, so both requests queue in it even if the responder has not
  // reached its loop yet.
  SendTo(ignored.Get(), port, "orbalt?");
  // The trailing newline is trimmed before the comparison, whereas the letter case above has to
  // match.
  SendTo(asking.Get(), port, "ORBALT?\n");
  pollfd pfd{asking.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10'000), 1) << "no answer";
  char buf[512];
  const ssize_t n = ::recv(asking.Get(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), fmt::format("ORBALT {} {}", port, host));
  // The two requests were taken in order, and an answer to the first would have been sent
  // before the second's.
  EXPECT_EQ(::recv(ignored.Get(), buf, sizeof buf, MSG_DONTWAIT), -1) << "\"orbalt?\" was answered";

  app->Shutdown(false);
  // Returns only if the quit woke the responder from its poll, which has no timeout.
  responder.join();
}

TEST_F(AppTest, DiscoveryWithoutItsPortIsOneDebugRecord) {
  Prepare();
  Start();
  // Held open to the end, so the second bind to the same port fails. Had it succeeded, the
  // discovery call below would block in its loop.
  auto taken = discoverySocket(0);
  ASSERT_TRUE(taken);
  const std::uint16_t port = PortOf(taken->Get());
  app->discovery(port);  // returns at once
  // Only the start is compared, because the system's own error text follows the port.
  EXPECT_THAT(DebugTexts("event"), Contains(StartsWith(fmt::format("поиск сервера в сети недоступен: UDP-порт {}: ", port))));
}

}  // namespace
}  // namespace orbalt::app

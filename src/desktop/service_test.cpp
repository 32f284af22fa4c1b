/*
 * Exercises background mode from the text of the systemd unit up to installing it. The unit text
 * is checked as strings and by systemd itself, and the supervisor's loop runs on a fake clock that
 * the test moves by hand. The switch starts shell scripts standing in for pkexec and for the
 * program, found through a changed PATH and a given path. Installing needs root and works on a
 * temporary root folder with an account named after the process. PATH, the service system, the
 * machine secret path and PKEXEC_UID are shared by the whole process, so the fixtures set them
 * before the code under test reads them.
 */
#include "desktop/service.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include <gmock/gmock.h>

#include "base/testutil/clock_task.h"
#include "base/testutil/command.h"
#include "base/testutil/temp_dir.h"
#include "platform/data_protection.h"
#include "vault/keyfile.h"

namespace orbalt::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST(Unit, WordsAreQuotedBySystemdRules) {
  // Backslash, quote, percent and dollar gain an escape, while space, ampersand, apostrophe and
  // Cyrillic letters pass unchanged inside the quotes. The Cyrillic row also holds the unsigned
  // comparison in systemdQuote: as signed chars its bytes would fall below 0x20 and be refused.
  const struct {
    std::string word;
    std::string quoted;
  } cases[] = {
      {"/opt/orbalt/data", R"("/opt/orbalt/data")"},
      {"/srv/a b", R"("/srv/a b")"},
      {R"(/srv/"x"\y)", R"("/srv/\"x\"\\y")"},
      {"/srv/100%", R"("/srv/100%%")"},
      {"/srv/$HOME", R"("/srv/$$HOME")"},
      {"/srv/Данные & 'копии'", R"("/srv/Данные & 'копии'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(systemdQuote(c.word).value_or("?"), c.quoted) << c.word;
  // A raw newline would end the ExecStart line and let the rest of the path be read as another
  // directive, so control characters are refused, not escaped. unitText must pass that refusal on.
  for (const std::string& bad : {std::string("/srv/a\nb"), std::string("/srv/\t"), std::string("/srv/\x7f")}) {
    EXPECT_FALSE(systemdQuote(bad)) << bad;
    EXPECT_FALSE(unitText("/usr/bin/orbalt", bad, "orbalt"));
  }
}

TEST(Unit, NamesTheProgramTheFolderAndTheAccount) {
  // The percent sign is doubled in both ExecStart and WorkingDirectory, where systemd expands
  // specifiers. The dollar is doubled only on the command line, and the working folder carries no
  // quotes although it has a space.
  const auto text = unitText("/opt/Orbalt 100%/orbalt", "/srv/$d", "orbalt");
  ASSERT_TRUE(text);
  // The newlines around each expected text make it match a whole line, so an extra word or a
  // missing line break fails too.
  for (const std::string line :
       {"\nExecStart=\"/opt/Orbalt 100%%/orbalt\" --service --data \"/srv/$$d\"\n",
        "\nWorkingDirectory=/opt/Orbalt 100%%\n", "\nAfter=network.target\n", "\nStartLimitIntervalSec=0\n",
        "\nUser=orbalt\n", "\nGroup=orbalt\n", "\nSupplementaryGroups=dialout\n", "\nUMask=0007\n",
        "\nRestart=on-failure\n", "\nRestartSec=60\n", "\nWantedBy=multi-user.target\n"}) {
    EXPECT_THAT(*text, HasSubstr(line));
  }
  // systemd takes this key in the [Unit] section, so it must come before the [Service] heading.
  EXPECT_LT(text->find("StartLimitIntervalSec"), text->find("[Service]"));
}

// systemd itself reads the unit of a data folder with every character that needs quoting.
TEST(Unit, SystemdReadsItWithoutWarnings) {
  testutil::TempDir dir;
  const fs::path data = dir / "Данные 1 & 'a' 100% $x \"q\" \\b";
  fs::create_directories(data);
  std::error_code ec;
  // The test's own binary serves as the program, because the verification also checks that the
  // command of ExecStart exists and can be executed.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  const auto text = unitText(exe, data, "root");
  ASSERT_TRUE(text);
  const fs::path unit = dir.Write(std::string(kUnitName), *text);
  // Errors are sent to the same output ahead of the exit code, so a warning that leaves the code
  // at 0 still makes the text differ from "rc=0".
  const std::string said =
      testutil::RunCommand("systemd-analyze verify --man=no '" + unit.string() + "' 2>&1; echo \"rc=$?\"");
  EXPECT_EQ(said, "rc=0\n") << *text;
}

// ---- The supervisor's loop on a fake clock.

struct SupervisorCase {
  std::string name;
  std::vector<int> codes;  // exit codes of the cores in turn; the next start ends the loop
  std::vector<std::pair<int, int>> answered;  // seconds [from, to) in which a copy answers
  std::vector<int> starts;  // seconds at which cores start
};

TEST(Supervisor, StartsCoresByTheirExitCodes) {
  // Without answers the checks run at 0, 5 and 10 s and the core starts at 15. After code 1 come a
  // pause of 15 s and three more checks: 15 + 15 + 15 = 45. A handover nobody follows up waits 24
  // times 5 s, from 15 to 135, and the checks then give 150. After code 5 the loop looks every 10
  // s, at 15, 25, 35 and 45; it meets the copy at 45, counts quiet checks at 50, 55 and 60 and
  // starts at 65.
  const SupervisorCase cases[] = {
      {"three quiet checks, then after a failure a pause", {1}, {}, {15, 45}},
      {"a cut-off or unknown end is a failure", {-1, 0}, {}, {15, 45, 75}},
      {"an answer starts the count again", {}, {{0, 12}}, {30}},
      {"a restart starts the next core at once", {3, 3}, {}, {15, 15, 15}},
      {"after a handover the desktop program holds the core back", {4}, {{20, 100}}, {15, 115}},
      {"a handover without a desktop program", {4}, {}, {15, 150}},
      {"a stopped core waits for a copy to come and go", {5}, {{40, 50}}, {15, 65}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    const auto zero = clock.Now();
    auto at = [&] { return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - zero).count()); };
    std::mutex mu;
    std::vector<int> starts;
    std::deque<int> codes(c.codes.begin(), c.codes.end());
    std::stop_source stop;
    SupervisorHooks h;
    h.clock = &clock;
    h.port = [] { return 1995; };
    h.running = [&](int port) {
      EXPECT_EQ(port, 1995);
      const int t = at();
      for (const auto& [from, to] : c.answered) {
        // The end is exclusive: with {20, 100} the check at 100 s is already quiet, those at 105
        // and 110 follow, and the core starts at 115.
        if (t >= from && t < to) return true;
      }
      return false;
    };
    h.runCore = [&](std::stop_token) {
      std::lock_guard g(mu);
      starts.push_back(at());
      // The start after the last listed code asks for the stop. superviseLoop looks at the stop
      // before it looks at the code, so this 5 has no effect, and `starts` holds one entry more
      // than `codes`.
      if (codes.empty()) {
        stop.request_stop();
        return 5;
      }
      const int code = codes.front();
      codes.pop_front();
      return code;
    };
    auto done = testutil::GoOnClock(clock, [&] { superviseLoop(h, stop.get_token()); });
    // The loop's sleeps last 5, 10 or 15 s, so steps of 5 s meet each wake-up at its exact second.
    // The limit of 200 steps, 1000 s of fake time, turns a loop that never ends into a failure
    // instead of a hang.
    for (int i = 0; i < 200 && done.wait_for(0s) != std::future_status::ready; ++i) {
      ASSERT_TRUE(clock.AwaitSettled());
      // The loop may have finished while the clock settled; then no sleeper is left to move on.
      if (done.wait_for(0s) == std::future_status::ready) break;
      clock.Advance(5s);
    }
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    std::lock_guard g(mu);
    EXPECT_THAT(starts, ElementsAreArray(c.starts));
  }
}

// A stop while waiting ends the loop without a core.
TEST(Supervisor, StopsWhileWaiting) {
  base::FakeClock clock;
  std::stop_source stop;
  int cores = 0;
  // A port that always answers resets the quiet count at each check, so the loop stays in its
  // first wait and the stop must reach it inside SleepFor.
  SupervisorHooks h{&clock, [] { return 1995; }, [](int) { return true; }, [&](std::stop_token) { return ++cores; }};
  auto done = testutil::GoOnClock(clock, [&] { superviseLoop(h, stop.get_token()); });
  ASSERT_TRUE(clock.AwaitSettled());
  clock.Advance(60s);
  ASSERT_TRUE(clock.AwaitSettled());
  stop.request_stop();
  // Waits for the loop's task to finish, so `cores` is read without a lock.
  done.get();
  EXPECT_EQ(cores, 0);
}

// ---- The panel's switch, with a stand-in pkexec on PATH.

class Switch : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::getenv("PATH");
    // Control starts "pkexec" by its bare name, so a folder in front of PATH lets a test's script
    // take its place.
    fs::create_directories(dir / "bin");
    ::setenv("PATH", ((dir / "bin").string() + ":" + path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", path_.c_str(), 1); }

  // Takes a full path but writes through the temporary folder, which wants a relative one. The
  // file must be executable, or starting it fails before the script says anything.
  void Script(const fs::path& p, const std::string& body) {
    dir.Write(fs::relative(p, dir.Path()).string(), "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }
  // Runs the switch and waits for the role; with `stop`, that stop is requested once the role
  // has been started.
  std::vector<std::string> Run(bool on, bool root, std::stop_source* stop = nullptr) {
    std::vector<std::string> reports;
    std::mutex mu;
    ServiceSwitch sw({.root = root,
                      .report = [&](std::string_view t) {
                        // The report comes from the switch's task, not from the test's thread.
                        std::lock_guard g(mu);
                        reports.emplace_back(t);
                      },
                      .exe = dir / "orbalt",
                      .stop = stop != nullptr ? std::optional(stop->get_token()) : std::nullopt});
    EXPECT_TRUE(sw.Control(on, "/srv/данные"));
    // The task may not have registered its stop callback yet. A callback made after the request
    // runs at once, so the child gets SIGTERM in either order.
    if (stop != nullptr) stop->request_stop();
    // Joins the task, after which no report can arrive and `reports` can be returned without the
    // lock.
    sw.Close();
    return reports;
  }

  testutil::TempDir dir;
  std::string path_;
};

TEST_F(Switch, ReportsWhatTheRoleSays) {
  Script(dir / "bin/pkexec", "exec \"$@\"\n");
  // Records its arguments beside itself, so the test can check that pkexec passed on the role and
  // the data folder unchanged.
  Script(dir / "orbalt", "echo \"$@\" > \"$(dirname \"$0\")/args\"\necho 'systemctl: код 1 сломалось' >&2\nexit 1\n");
  EXPECT_THAT(Run(true, false), ElementsAreArray({"Не удалось включить работу до входа в систему:\n\nsystemctl: код 1 сломалось"}));
  EXPECT_EQ(testutil::RunCommand("cat '" + (dir / "args").string() + "'"), "--install-service --data /srv/данные\n");
  Script(dir / "orbalt", "exit 0\n");
  EXPECT_TRUE(Run(false, false).empty());
}

// The real role heads its failure itself, in Russian or, translated, in Armenian: the switch
// shows that message once, without a heading of its own above it.
TEST_F(Switch, TheRolesOwnHeadingIsNotRepeated) {
  Script(dir / "bin/pkexec", "exec \"$@\"\n");
  // The second text must equal the catalogue's Armenian translation of the first. Otherwise the
  // switch would not recognise it and would put the Russian heading above it.
  for (const std::string heading : {"Не удалось включить работу до входа в систему:",
                                    "Չհաջողվեց միացնել աշխատանքը մինչև համակարգ մուտք գործելը։"}) {
    SCOPED_TRACE(heading);
    Script(dir / "orbalt", "printf '%s\\n\\n%s\\n' '" + heading + "' 'systemctl: код 1 сломалось' >&2\nexit 1\n");
    EXPECT_THAT(Run(true, false), ElementsAreArray({heading + "\n\nsystemctl: код 1 сломалось"}));
  }
}

// As root the role runs without pkexec, and without the display as pkexec would start it: it
// reports on its output, and the switch shows that once, rather than the role a dialog of its
// own and the switch an empty second one.
TEST_F(Switch, RootStartsTheRoleWithoutTheDisplay) {
  const char* had = std::getenv("DISPLAY");
  const std::string saved = had != nullptr ? had : "";
  ::setenv("DISPLAY", ":99", 1);
  // Exit code 3 with a message would become a report, so an empty list of reports shows that both
  // display variables were dropped.
  Script(dir / "orbalt", "[ -z \"$DISPLAY$WAYLAND_DISPLAY\" ] || { echo \"экран $DISPLAY\" >&2; exit 3; }\nexit 0\n");
  const auto reports = Run(true, true);
  // An unset variable is not the same as an empty one, so the pointer decides how the environment
  // is put back for later tests.
  if (had != nullptr) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  EXPECT_THAT(reports, ::testing::IsEmpty());
}

// A stop (SIGINT, SIGTERM) while pkexec still asks for the password ends it and reports nothing:
// the program does not wait for a person to answer a dialog before it exits.
TEST_F(Switch, AStopEndsAWaitingPasswordDialogQuietly) {
  // With exec the sleep keeps the pid that the switch signals. As a child of the shell it would
  // outlive the SIGTERM and hold the output pipe open, and the switch would go on reading.
  Script(dir / "bin/pkexec", "exec sleep 600\n");
  Script(dir / "orbalt", "exit 0\n");
  std::stop_source stop;
  // The killed child counts as code -1, a failure, but the requested stop is checked before
  // anything is reported.
  EXPECT_THAT(Run(true, false, &stop), ::testing::IsEmpty());
}

TEST_F(Switch, RefusedRightsAreReported) {
  Script(dir / "bin/pkexec", "exit 126\n");
  Script(dir / "orbalt", "exit 0\n");
  EXPECT_THAT(Run(false, false), ElementsAreArray({"система не дала прав администратора — повторите и введите пароль"}));
}

TEST_F(Switch, RootRunsTheRoleItselfAndAProgramThatDoesNotStartFails) {
  Script(dir / "bin/pkexec", "exit 126\n");
  // 126 means refused rights only when pkexec was used. As root it is the role's own code, so its
  // output is shown under the heading, and that output also proves that the pkexec script was not
  // run.
  Script(dir / "orbalt", "echo сломалось >&2\nexit 126\n");
  EXPECT_THAT(Run(false, true), ElementsAreArray({"Не удалось выключить работу до входа в систему:\n\nсломалось"}));
  ServiceSwitch sw({.root = true, .report = [](std::string_view) {}, .exe = dir / "missing"});
  const auto started = sw.Control(true, "/srv");
  ASSERT_FALSE(started);
  // Code 2 is ENOENT. The failure comes back from Control itself, with no task started and so no
  // report.
  EXPECT_EQ(started.error().Message(), "не удалось запустить с правами администратора (код 2)");
}

// ---- Installing and removing on a root folder of the test's own (needs root).

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The pid keeps runs at the same time apart, and the short prefix stays within the length that
    // useradd accepts.
    account = "orbt" + std::to_string(::getpid());
    SetServiceSystem({.root = dir / "root", .account = account});
    platform::SetMachineSecretPath(dir / "root/var/lib/orbalt-machine/secret");
  }
  void TearDown() override {
    SetServiceSystem({});
    // TearDown also runs after a skip in SetUp, when no account name was set.
    if (::geteuid() != 0) return;
    // The user goes first, because groupdel refuses a group that is still some user's primary one.
    // A test may have ended before the account was made, so errors are ignored.
    testutil::RunCommand("userdel " + account + " 2>/dev/null; groupdel " + account + " 2>/dev/null; true");
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // Keeps the setgid bit along with the permissions, so a folder compares as 02770 and not 0770.
    return st.st_mode & 07777;
  }
  static gid_t Group(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_gid;
  }

  testutil::TempDir dir;
  std::string account;
};

TEST_F(Install, GivesTheFolderToTheGroupAndEnablesTheUnit) {
  const fs::path data = dir / "home/Данные & 'копии'";
  dir.Write("home/Данные & 'копии'/config.json", "{}");
  // A file one level down shows that the group is given through the whole tree.
  dir.Write("home/Данные & 'копии'/cdr/2026-12.jsonl", "");
  // The test's own folder is closed to others, as a home folder is.
  ::chmod(dir.Path().c_str(), 0700);
  // ReachableByGroup climbs from the data folder's parent and stops at the closed folder. The
  // account exists by then, but the data's modes and the unit files are still untouched.
  const auto refused = installTask(data);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "служба не может открыть папку данных " + data.string() + ": папка " +
                                           dir.Path().string() + " закрыта для группы");
  EXPECT_FALSE(serviceInstalled());

  ::chmod(dir.Path().c_str(), 0755);
  const auto done = installTask(data);
  ASSERT_TRUE(done) << done.error().Message();
  const group* g = ::getgrnam(account.c_str());
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(serviceInstalled());
  EXPECT_EQ(testutil::RunCommand("systemctl --root='" + (dir / "root").string() + "' is-enabled " + std::string(kUnitName)),
            "enabled\n");
  for (const fs::path& p : {data, data / "cdr"}) {
    EXPECT_EQ(Mode(p), 02770u) << p;
    EXPECT_EQ(Group(p), g->gr_gid) << p;
  }
  for (const fs::path& p : {data / "config.json", data / "cdr/2026-12.jsonl"}) {
    EXPECT_EQ(Mode(p), 0660u) << p;
    EXPECT_EQ(Group(p), g->gr_gid) << p;
  }
  const fs::path secret = dir / "root/var/lib/orbalt-machine/secret";
  EXPECT_EQ(Mode(secret), 0640u);
  EXPECT_EQ(Group(secret), g->gr_gid);
  EXPECT_EQ(Mode(secret.parent_path()), 0750u);
  // Read from the test's root, where only the unit files change and no service is started.
  const std::string unit = testutil::RunCommand("cat '" + (dir / "root/etc/systemd/system").string() + "/" +
                                                std::string(kUnitName) + "'");
  EXPECT_THAT(unit, HasSubstr("--service --data \"" + data.string() + "\"\n"));
  EXPECT_THAT(unit, HasSubstr("\nUser=" + account + "\n"));
  const fs::path rule = dir / "root/etc/udev/rules.d/79-orbalt-modems.rules";
  EXPECT_EQ(testutil::RunCommand("cat '" + rule.string() + "'"), udevRule());
  EXPECT_THAT(udevRule(), HasSubstr("ATTRS{idVendor}==\"12d1\", ENV{ID_MM_DEVICE_IGNORE}=\"1\""));

  ASSERT_TRUE(removeTask());
  EXPECT_FALSE(serviceInstalled());
  EXPECT_FALSE(fs::exists(dir / "root/etc/systemd/system" / kUnitName));
  EXPECT_TRUE(fs::exists(rule)) << "the desktop program uses the modems too";
}

// A key protected under the asking user's own secret: that secret becomes the system one, and
// never replaces a different one.
TEST_F(Install, TakesOverTheAskingUsersSecret) {
  const std::string user = account + "u";
  const fs::path home = dir / "home" / user;
  ASSERT_EQ(testutil::RunCommand("useradd -M -N -d '" + home.string() + "' " + user + " && echo ok"), "ok\n");
  // The newline has to go: AskingUser accepts only digits up to the end of the variable, and
  // otherwise the adoption would be skipped.
  const std::string uid = testutil::RunCommand("id -u " + user + " | tr -d '\\n'");
  ::setenv("PKEXEC_UID", uid.c_str(), 1);
  // Runs also when an assertion leaves the test early, and before TearDown deletes the group, so
  // PKEXEC_UID does not reach later tests.
  struct Cleanup {
    std::string user;
    ~Cleanup() {
      ::unsetenv("PKEXEC_UID");
      testutil::RunCommand("userdel " + user + " 2>/dev/null; true");
    }
  } cleanup{user};
  const fs::path data = dir / "data";
  const fs::path own = platform::UserMachineSecretPath(home);
  const fs::path system = dir / "root/var/lib/orbalt-machine/secret";
  // While the key is made, the user's own secret plays the machine secret, so the key is protected
  // under it. The path then returns to the system one, as installTask expects.
  platform::SetMachineSecretPath(own);
  ASSERT_TRUE(vault::LoadOrCreate(data));
  platform::SetMachineSecretPath(system);
  ::chmod(dir.Path().c_str(), 0755);
  ASSERT_TRUE(fs::exists(own)) << own;
  ASSERT_NE(uid, "") << uid;
  // For an empty or zero id AskingUser returns nobody, and the checks below would fail for a
  // reason hard to see.
  ASSERT_NE(uid, "0");

  // Another secret already there protects other keys: refused, nothing changed.
  dir.Write("root/var/lib/orbalt-machine/secret", std::string(32, 'x'));
  const auto refused = installTask(data);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("у компьютера уже есть другой секрет"));
  EXPECT_EQ(testutil::RunCommand("cat '" + system.string() + "'"), std::string(32, 'x'));

  fs::remove(system);
  // With no system secret in the way the user's bytes are copied there with mode 0600; ShareSecret
  // then opens the file to the group, which gives the 0640 below.
  ASSERT_TRUE(installTask(data));
  EXPECT_EQ(testutil::RunCommand("cmp '" + own.string() + "' '" + system.string() + "' && echo same"), "same\n");
  EXPECT_EQ(Mode(system), 0640u);
  EXPECT_TRUE(vault::LoadOrCreate(data)) << "the service opens the key under the system secret";
}

}  // namespace
}  // namespace orbalt::desktop

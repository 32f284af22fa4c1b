#include "desktop/service.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "app/app.h"
#include "app/datakey.h"
#include "base/files.h"
#include "base/json.h"
#include "base/spawn.h"
#include "base/sync.h"
#include "base/utf8.h"
#include "desktop/loopback.h"
#include "desktop/roles.h"
#include "desktop/run.h"
#include "desktop/stop.h"
#include "desktop/tray.h"
#include "i18n/i18n.h"
#include "platform/data_protection.h"
#include "vault/file.h"
#include "vault/keyfile.h"

namespace orbalt::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::mutex systemMu;
ServiceSystem current;  // guarded by systemMu

fs::path Exe() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

fs::path UnitPath(const ServiceSystem& s) { return s.root / "etc/systemd/system" / kUnitName; }
fs::path UdevPath(const ServiceSystem& s) { return s.root / "etc/udev/rules.d/79-orbalt-modems.rules"; }

// systemctl for the system in use: offline on a root of its own, where only the unit files
// change.
std::vector<std::string> Systemctl(const ServiceSystem& s, std::vector<std::string> args) {
  std::vector<std::string> argv = {"systemctl"};
  if (s.root != "/") argv.push_back("--root=" + s.root.string());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool Live(const ServiceSystem& s) { return s.root == "/"; }

// Writes `text` whole to `path` with `mode`, replacing it atomically.
base::Result<> WriteSystemFile(const fs::path& path, std::string_view text, mode_t mode) {
  if (auto made = base::MakeDirs(path.parent_path()); !made) return made;
  const fs::path tmp = path.string() + ".tmp";
  base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.Valid()) return base::Fail(base::SysError("open " + tmp.string()));
  if (::fchmod(fd.Get(), mode) != 0) return base::Fail(base::SysError("chmod " + tmp.string()));
  if (auto w = base::WriteAll(fd.Get(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, tmp.string());
      !w) {
    return w;
  }
  if (::fsync(fd.Get()) != 0) return base::Fail(base::SysError("sync " + tmp.string()));
  fd.Reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Fail(base::SysError("rename " + path.string()));
  base::SyncDir(path);
  return {};
}

// The account's group and user, made when missing.
base::Result<std::pair<uid_t, gid_t>> EnsureAccount(const std::string& name) {
  if (::getgrnam(name.c_str()) == nullptr) {
    if (auto r = runProgram({"groupadd", "--system", name}); r.code != 0) {
      return base::Fail(fmt::format("groupadd: {}", base::TrimSpace(r.output)));
    }
  }
  const group* g = ::getgrnam(name.c_str());
  if (g == nullptr) return base::Fail(fmt::format("нет группы {}", name));
  const gid_t gid = g->gr_gid;
  if (::getpwnam(name.c_str()) == nullptr) {
    if (auto r = runProgram({"useradd", "--system", "--gid", name, "--no-create-home", "--home-dir", "/nonexistent",
                             "--shell", "/usr/sbin/nologin", name});
        r.code != 0) {
      return base::Fail(fmt::format("useradd: {}", base::TrimSpace(r.output)));
    }
  }
  const passwd* p = ::getpwnam(name.c_str());
  if (p == nullptr) return base::Fail(fmt::format("нет пользователя {}", name));
  return std::pair{p->pw_uid, gid};
}

// The user who asked for the elevation: name and home folder; nothing for root or when unknown.
struct Asker {
  std::string name;
  fs::path home;
};
std::optional<Asker> AskingUser() {
  for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    char* end = nullptr;
    const unsigned long uid = std::strtoul(v, &end, 10);
    if (*end != '\0') return std::nullopt;
    const passwd* p = ::getpwuid(static_cast<uid_t>(uid));
    if (p == nullptr || p->pw_uid == 0) return std::nullopt;
    return Asker{p->pw_name, p->pw_dir};
  }
  return std::nullopt;
}

// Whether the key of `dir` opens under the machine secret `secret`.
bool OpensKey(const fs::path& dir, const fs::path& secret) {
  const fs::path was = platform::MachineSecretPath();
  platform::SetMachineSecretPath(secret);
  const bool opens = vault::LoadOrCreate(dir).has_value();
  platform::SetMachineSecretPath(was);
  return opens;
}

// A key protected under the user's own secret (made before background mode existed) opens for
// the service only under the same secret, which becomes the system one; never over a different
// one, which protects other keys.
base::Result<> AdoptUserSecret(const fs::path& dataDir, const fs::path& userSecret) {
  const fs::path system = platform::MachineSecretPath();
  std::error_code ec;
  if (userSecret == system || !fs::exists(userSecret, ec) || !vault::HasKey(dataDir)) return {};
  if (fs::exists(system, ec) && OpensKey(dataDir, system)) return {};
  if (!OpensKey(dataDir, userSecret)) return {};
  auto bytes = base::ReadWholeFile(userSecret);
  if (!bytes) return base::Fail(bytes.error());
  if (auto there = base::ReadWholeFile(system); there) {
    if (*there == *bytes) return {};
    return base::Fail(fmt::format("ключ данных защищён секретом {}, а у компьютера уже есть другой секрет {}: откройте "
                                  "данные паролем резервных копий в программе на рабочем столе и повторите",
                                  userSecret.string(), system.string()));
  }
  return WriteSystemFile(system, *bytes, 0600);
}

// Whether the service's user reaches into `dir` through every folder above it.
base::Result<> ReachableByGroup(const fs::path& dir, uid_t uid, gid_t gid) {
  for (fs::path p = dir.parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return base::Fail(base::SysError(p.string()));
    const bool ok = (st.st_mode & S_IXOTH) != 0 || (st.st_gid == gid && (st.st_mode & S_IXGRP) != 0) ||
                    (st.st_uid == uid && (st.st_mode & S_IXUSR) != 0);
    if (!ok) return base::Fail(fmt::format("папка {} закрыта для группы", p.string()));
    if (p == p.parent_path()) break;
  }
  return {};
}

// Gives the data folder to the group: folders 2770 (new files take the group), files 0660.
base::Result<> GiveToGroup(const fs::path& dir, gid_t gid) {
  auto give = [gid](const fs::path& p, mode_t mode) -> base::Result<> {
    if (::lchown(p.c_str(), static_cast<uid_t>(-1), gid) != 0) return base::Fail(base::SysError("chown " + p.string()));
    if (::chmod(p.c_str(), mode) != 0) return base::Fail(base::SysError("chmod " + p.string()));
    return {};
  };
  if (auto r = give(dir, 02770); !r) return r;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      if (auto r = give(it->path(), 02770); !r) return r;
    } else if (fs::is_regular_file(st)) {
      if (auto r = give(it->path(), 0660); !r) return r;
    }
  }
  if (ec) return base::Fail(base::SysError(dir.string(), ec.value()));
  return {};
}

// The machine secret, readable by the group: the service opens the same data key.
base::Result<> ShareSecret(gid_t gid) {
  if (auto made = platform::EnsureMachineSecret(); !made) return made;
  const fs::path secret = platform::MachineSecretPath();
  if (::chown(secret.parent_path().c_str(), 0, gid) != 0 || ::chmod(secret.parent_path().c_str(), 0750) != 0 ||
      ::chown(secret.c_str(), 0, gid) != 0 || ::chmod(secret.c_str(), 0640) != 0) {
    return base::Fail(base::SysError("секрет компьютера " + secret.string()));
  }
  return {};
}

}  // namespace

void SetServiceSystem(ServiceSystem s) {
  std::lock_guard g(systemMu);
  current = std::move(s);
}

ServiceSystem CurrentServiceSystem() {
  std::lock_guard g(systemMu);
  return current;
}

base::Result<std::string> systemdQuote(std::string_view word) {
  std::string out = "\"";
  for (const char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return base::Fail(fmt::format("недопустимый символ в пути: {}", word));
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

base::Result<std::string> unitText(const fs::path& exe, const fs::path& dataDir, std::string_view account) {
  auto cmd = systemdQuote(exe.string());
  if (!cmd) return cmd;
  auto data = systemdQuote(dataDir.string());
  if (!data) return data;
  // The working folder is a plain path: only specifiers are expanded in it.
  std::string work;
  for (const char c : exe.parent_path().string()) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return base::Fail(fmt::format("недопустимый символ в пути: {}", exe.string()));
    work += c == '%' ? std::string("%%") : std::string(1, c);
  }
  return fmt::format(
      "[Unit]\n"
      "Description=Calmora Orbalt\n"
      "After=network.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "ExecStart={} --service --data {}\n"
      "WorkingDirectory={}\n"
      "User={}\n"
      "Group={}\n"
      "SupplementaryGroups=dialout\n"
      "UMask=0007\n"
      "Restart=on-failure\n"
      "RestartSec=60\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      *cmd, *data, work, account, account);
}

std::string udevRule() {
  return "# Calmora Orbalt: ModemManager leaves the modems to the exchange.\n"
         "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"12d1\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n";
}

Ran runProgram(const std::vector<std::string>& argv) {
  Ran r;
  auto s = base::Spawn(argv, {.captureOutput = true});
  if (!s) {
    r.output = s.error().Message();
    return r;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(s->output.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

base::Result<> installTask(const fs::path& dataDir) {
  const ServiceSystem s = CurrentServiceSystem();
  const fs::path exe = Exe();
  if (exe.empty()) return base::Fail("не найден путь программы");
  auto unit = unitText(exe, dataDir, s.account);
  if (!unit) return base::Fail(unit.error());
  auto account = EnsureAccount(s.account);
  if (!account) return base::Fail(account.error());
  const auto [uid, gid] = *account;
  const auto asker = AskingUser();
  // The asking user joins the group, from their next sign-in.
  if (asker) (void)runProgram({"usermod", "--append", "--groups", s.account, asker->name});
  if (auto made = base::MakeDirs(dataDir); !made) return made;
  if (auto reach = ReachableByGroup(dataDir, uid, gid); !reach) {
    return base::Fail(fmt::format("служба не может открыть папку данных {}: {}", dataDir.string(), reach.error().Message()));
  }
  if (auto given = GiveToGroup(dataDir, gid); !given) return given;
  if (asker) {
    if (auto adopted = AdoptUserSecret(dataDir, platform::UserMachineSecretPath(asker->home)); !adopted) return adopted;
  }
  if (auto shared = ShareSecret(gid); !shared) return shared;
  if (auto written = WriteSystemFile(UnitPath(s), *unit, 0644); !written) return written;
  if (Live(s)) (void)runProgram(Systemctl(s, {"daemon-reload"}));
  if (auto r = runProgram(Systemctl(s, {"enable", std::string(kUnitName)})); r.code != 0) {
    return base::Fail(fmt::format("systemctl: код {} {}", r.code, base::TrimSpace(r.output)));
  }
  // ModemManager would otherwise open the modems before the exchange does.
  if (auto written = WriteSystemFile(UdevPath(s), udevRule(), 0644); !written) return written;
  if (Live(s)) {
    (void)runProgram(Systemctl(s, {"start", std::string(kUnitName)}));
    (void)runProgram({"udevadm", "control", "--reload"});
    (void)runProgram({"udevadm", "trigger", "--subsystem-match=tty"});
  }
  return {};
}

base::Result<> removeTask() {
  const ServiceSystem s = CurrentServiceSystem();
  // Offline on a root of its own there is nothing running to stop.
  auto args = Live(s) ? std::vector<std::string>{"disable", "--now", std::string(kUnitName)}
                      : std::vector<std::string>{"disable", std::string(kUnitName)};
  if (auto r = runProgram(Systemctl(s, args)); r.code != 0) {
    return base::Fail(fmt::format("systemctl: код {} {}", r.code, base::TrimSpace(r.output)));
  }
  std::error_code ec;
  fs::remove(UnitPath(s), ec);
  if (ec) return base::Fail(base::SysError(UnitPath(s).string(), ec.value()));
  if (Live(s)) (void)runProgram(Systemctl(s, {"daemon-reload"}));
  return {};
}

bool serviceInstalled() {
  return runProgram(Systemctl(CurrentServiceSystem(), {"is-enabled", "--quiet", std::string(kUnitName)})).code == 0;
}

namespace {
std::string_view RoleHeading(bool on) {
  return on ? "Не удалось включить работу до входа в систему:" : "Не удалось выключить работу до входа в систему:";
}
}  // namespace

std::string roleFailure(bool on, std::string_view error) { return fmt::format("{}\n\n{}", RoleHeading(on), error); }

// ---- The panel's switch.

ServiceSwitch::ServiceSwitch(Options o) : o_(std::move(o)) {
  if (!o_.report) o_.report = [](std::string_view text) { fatal(text); };
  if (o_.exe.empty()) o_.exe = Exe();
  if (!o_.stop) o_.stop = StopToken();
}

ServiceSwitch::ServiceSwitch() : ServiceSwitch(Options{.root = ::geteuid() == 0, .report = {}, .exe = {}, .stop = {}}) {}

ServiceSwitch::~ServiceSwitch() { Close(); }

base::Result<> ServiceSwitch::Control(bool on, const fs::path& dataDir) {
  std::vector<std::string> argv;
  if (!o_.root) argv.push_back("pkexec");
  argv.push_back(o_.exe.string());
  argv.push_back(on ? "--install-service" : "--remove-service");
  argv.push_back("--data");
  argv.push_back(dataDir.string());
  // The role reports its failure on its output when it has no display, and the switch shows it;
  // pkexec gives it none, and as root it must not get ours either, or it would show a dialog of
  // its own and the switch a second, empty one.
  auto started = base::Spawn(argv, {.captureOutput = true, .dropEnv = {"DISPLAY", "WAYLAND_DISPLAY"}});
  if (!started) {
    const int err = errno != 0 ? errno : -1;
    return base::Fail(fmt::format("не удалось запустить с правами администратора (код {})", err));
  }
  std::lock_guard g(mu_);
  tasks_.emplace_back([this, on, child = std::move(*started)] {
    // A stop while pkexec asks for the password would otherwise wait for the person to answer
    // it. Once pkexec has become the role, running as root, the signal is refused and the short
    // role ends by itself.
    const pid_t pid = child.pid;
    std::stop_callback end(*o_.stop, [pid] { ::kill(pid, SIGTERM); });
    std::string output;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(child.output.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 0 || o_.stop->stop_requested()) return;
    // pkexec's own codes: the password was refused or the dialog closed.
    if (!o_.root && (code == 126 || code == 127)) {
      o_.report("система не дала прав администратора — повторите и введите пароль");
      return;
    }
    // The role heads its own message, in the language it speaks: shown once, not under a
    // second heading.
    const std::string_view said = base::TrimSpace(output);
    const std::string_view heading = RoleHeading(on);
    if (said.starts_with(heading) || said.starts_with(i18n::To("hy", heading))) {
      o_.report(said);
    } else {
      o_.report(roleFailure(on, said));
    }
  });
  return {};
}

void ServiceSwitch::Close() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard g(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();
}

// ---- The supervisor and the core.

void superviseLoop(const SupervisorHooks& h, std::stop_token stop) {
  base::Clock& clock = h.clock != nullptr ? *h.clock : base::SystemClock();
  int last = 0;
  while (!stop.stop_requested()) {
    const int port = h.port();
    if (last != 3) {
      // Three quiet checks in a row, five seconds apart, before a core may take the port.
      for (int quiet = 0; quiet < 3;) {
        quiet = h.running(port) ? 0 : quiet + 1;
        if (!clock.SleepFor(5s, stop)) return;
      }
    }
    last = h.runCore(stop);
    if (stop.stop_requested()) return;
    switch (last) {
      case 3:
        break;
      case 4:
        // The desktop program is coming: wait until it answers, then the quiet checks hold the
        // next core back while it runs.
        for (int i = 0; i < 24 && !h.running(port); ++i) {
          if (!clock.SleepFor(5s, stop)) return;
        }
        break;
      case 5:
        while (!h.running(port)) {
          if (!clock.SleepFor(10s, stop)) return;
        }
        break;
      default:
        if (!clock.SleepFor(15s, stop)) return;
    }
  }
}

int runSupervisor(const fs::path& dataDir) {
  const fs::path exe = Exe();
  if (exe.empty()) return 1;
  std::mutex mu;
  pid_t core = -1;  // guarded by mu
  SupervisorHooks h;
  h.port = [&] { return uiPort(dataDir); };
  h.running = [](int port) { return running(port); };
  h.runCore = [&](std::stop_token stop) {
    auto s = base::Spawn({exe.string(), "--core", "--data", dataDir.string()});
    if (!s) return -1;
    {
      std::lock_guard g(mu);
      core = s->pid;
    }
    // A stop that came while the core started still reaches it.
    if (stop.stop_requested()) ::kill(s->pid, SIGTERM);
    int status = 0;
    while (::waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard g(mu);
      core = -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::jthread loop([&h](std::stop_token stop) { superviseLoop(h, stop); });

  base::Signal stopped;
  {
    std::stop_callback onStop(StopToken(), [&stopped] { stopped.Fire(); });
    stopped.Wait();
  }
  {
    std::lock_guard g(mu);
    loop.request_stop();
    if (core > 0) ::kill(core, SIGTERM);
  }
  loop.join();
  return 0;
}

int runCore(const fs::path& dataDir) {
  // The core ends with its supervisor, also when the supervisor was already gone before this.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 5;
  if (auto opened = app::OpenVault(dataDir); !opened) {
    fmt::print(stderr, "Orbalt не запущен ({}): {}\n", dataDir.string(), opened.error().Message());
    return 1;
  }
  ServiceSwitch sw;
  auto built = app::newApp(dataDir, kVersion, true, serviceOptions(sw));
  if (!built) {
    fmt::print(stderr, "Orbalt не запущен ({}): {}\n", dataDir.string(), built.error().Message());
    return 1;
  }
  const auto a = *built;
  auto served = a->Serve();
  if (!served) {
    a->Close();
    fmt::print(stderr, "Orbalt не запущен ({}): {}\n", dataDir.string(), served.error().Message());
    return 1;
  }
  fmt::print("Панель управления: {}\n", *served);
  Echo echo(*a);
  waitForEnd(*a);
  const bool handedOver = a->HandedOver();
  const bool restart = a->WantsRestart();
  a->Close();
  echo.Close();
  sw.Close();
  return handedOver ? 4 : restart ? 3 : 5;
}

// ---- The handover.

std::string ServiceToken(const fs::path& dataDir) {
  auto text = vault::ReadFile(dataDir / "service.token");
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

namespace {
struct handoverRequest {
  std::string token;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("token", &handoverRequest::token));
};
}  // namespace

bool takeOver(const fs::path& dataDir, int port) {
  if (!app::OpenVault(dataDir)) return false;
  const std::string token = ServiceToken(dataDir);
  if (token.empty()) return false;
  auto answer = loopbackCall(port, "POST", "/api/handover", base::json::Encode(handoverRequest{token}), 5s);
  if (!answer || answer->status != 200) return false;
  // A stop while the core leaves ends the wait: the supervisor starts the core again.
  const std::stop_token stop = StopToken();
  for (int i = 0; i < 60 && running(port); ++i) {
    if (!base::SystemClock().SleepFor(500ms, stop)) return false;
  }
  if (!base::SystemClock().SleepFor(2s, stop)) return false;
  return !running(port);
}

}  // namespace orbalt::desktop

/*
 * Turns the command line into one role and runs it in this process. Dispatch parses the flags,
 * prints help, the version or a usage error straight away, and otherwise picks the role and sets
 * up its signals. A management command leaves early; for the other roles the path of the machine
 * secret, the data folder and its file modes are settled first, because the role's code starts
 * from them. The folder and port helpers work before the configuration is opened.
 */
#include "desktop/roles.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "app/command.h"
#include "base/files.h"
#include "base/json.h"
#include "base/modes.h"
#include "desktop/run.h"
#include "desktop/service.h"
#include "desktop/stop.h"
#include "desktop/tray.h"
#include "i18n/i18n.h"
#include "platform/data_protection.h"
#include "vault/keyfile.h"

namespace orbalt::desktop {

namespace fs = std::filesystem;

namespace {

// Usage errors end with this text too. The tests compare its opening word and the spacing of the
// "--background" line, so a change of layout shows up there.
constexpr const char* kUsage =
    "использование: orbalt [--data ПАПКА] [--background]\n"
    "       orbalt [--data ПАПКА] --server-command < команда.json\n"
    "       orbalt [--data ПАПКА] --install-service | --remove-service | --service | --core\n"
    "       orbalt --help | --version\n"
    "\n"
    "  --background       запустить без окна\n"
    "  --data ПАПКА       папка данных\n"
    "  --service          фоновый режим: Orbalt работает и до входа в систему (запускается службой "
    "systemd)\n"
    "  --core             фоновая часть Orbalt (запускается из --service)\n"
    "  --install-service  включить фоновый режим (нужны права администратора)\n"
    "  --remove-service   выключить фоновый режим (нужны права администратора)\n"
    "  --server-command   передать работающей станции команду со стандартного ввода\n"
    "  -h, --help         эта справка\n"
    "  --version          версия программы\n";

// The Boolean words the parser takes after "=".
std::optional<bool> ParseBool(std::string_view v) {
  // The match is exact: "yes" or "tRUE" gives nothing, and parseFlags makes a usage error of it.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Gives a pointer into the caller's Flags, so that one piece of code in parseFlags can set any
// Boolean flag. Null means the name is unknown; "data", "help" and "version" are dealt with before
// this is asked.
bool* BoolField(Flags& f, std::string_view name) {
  if (name == "background") return &f.background;
  if (name == "service") return &f.service;
  if (name == "core") return &f.core;
  if (name == "install-service") return &f.installService;
  if (name == "remove-service") return &f.removeService;
  if (name == "server-command") return &f.serverCommand;
  return nullptr;
}

Parsed UsageError(std::string what) {
  Parsed p;
  p.exitCode = 2;
  p.text = what + "\n" + kUsage;
  return p;
}

// Just enough of the configuration to reach "network.ui_port". The default 0 stands for a port
// that was not given, since uiPort takes only positive ones.
struct uiNetwork {
  int ui_port = 0;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("ui_port", &uiNetwork::ui_port));
};
struct uiConfig {
  uiNetwork network;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("network", &uiConfig::network));
};

// One management command from standard input to the exchange running on `dir`.
int ServerCommand(const fs::path& dir) {
  std::string command;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fmt::print(stderr, "стандартный ввод: {}\n", std::strerror(errno));
      return 1;
    }
    if (n == 0) break;
    command.append(buf, static_cast<std::size_t>(n));
    // Endless input ends here, at most one buffer past the limit, instead of filling the memory.
    if (command.size() > app::kMaxCommand) break;  // sendCommand refuses it
  }
  if (auto sent = app::sendCommand(dir, command); !sent) {
    fmt::print(stderr, "{}\n", sent.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace

// Goes through the arguments once, from left to right, and the first mistake or the first help or
// version flag ends it: "--help --window" prints the help, "--window --help" is an error. A flag
// given twice keeps its last value.
Parsed parseFlags(const std::vector<std::string>& args) {
  Parsed p;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // The program takes no arguments but its flags: a stray word is a mistake to be told of,
    // not a start on the default folder.
    if (a == "--") {
      // Nothing may follow "--", as the program takes no plain arguments.
      if (i + 1 < args.size()) return UsageError(fmt::format("лишний аргумент: {}", args[i + 1]));
      break;
    }
    // The size test comes first, so an empty argument is refused before its first character is
    // read. A lone "-" is refused here as well.
    if (a.size() < 2 || a[0] != '-') return UsageError(fmt::format("лишний аргумент: {}", args[i]));
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    // Catches a third dash, as in "---core", and a missing name, as in "--=1".
    if (a.empty() || a[0] == '-' || a[0] == '=') return UsageError(fmt::format("неизвестный параметр: {}", args[i]));
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "-data=/x=y" gives the folder "/x=y".
    if (const auto eq = a.find('='); eq != std::string_view::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    if (a == "help" || a == "h") {
      p.exitCode = 0;
      p.text = kUsage;
      return p;
    }
    if (a == "version") {
      p.exitCode = 0;
      p.text = fmt::format("Orbalt {}\n", kVersion);
      return p;
    }
    if (a == "data") {
      if (!value) {
        // The next argument is taken whatever it looks like: "--data --core" names a folder
        // "--core" and does not set the core flag.
        if (i + 1 >= args.size()) return UsageError(fmt::format("после {} нужна папка данных", args[i]));
        value = args[++i];
      }
      p.flags.data = std::string(*value);
      continue;
    }
    bool* field = BoolField(p.flags, a);
    if (field == nullptr) return UsageError(fmt::format("неизвестный параметр: {}", args[i]));
    // A Boolean flag never takes the next argument as its value: in "--background false" the
    // second word is a stray argument.
    if (!value) {
      *field = true;
      continue;
    }
    const auto b = ParseBool(*value);
    if (!b) return UsageError(fmt::format("неверное значение параметра: {}", args[i]));
    *field = *b;
  }
  return p;
}

Role chooseRole(const Flags& f) {
  if (f.serverCommand) return Role::serverCommand;
  if (f.installService) return Role::installService;
  if (f.removeService) return Role::removeService;
  if (f.service) return Role::supervisor;
  if (f.core) return Role::core;
  return Role::desktop;
}

// Tries the folder by really making a file in it. A true answer therefore also means that the
// folder now exists.
bool writable(const fs::path& dir) {
  // Made owner-only, as every folder of the data is: it will hold the key and the recordings.
  if (!base::MakeDirs(dir)) return false;
  // mkstemp writes the chosen name over the X's in place, so the string must be modifiable, and it
  // is this changed name that is unlinked.
  std::string probe = (dir / ".wXXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

fs::path defaultDataDir() {
  std::error_code ec;
  // The link leads to the running executable whatever the working directory or argv[0] is.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = exe.parent_path() / "data";
    if (writable(beside)) return beside;
  }
  const char* home = std::getenv("HOME");
  // This folder is returned without being made or tried. Without HOME it is relative to the
  // working directory.
  return fs::path(home != nullptr ? home : ".") / ".orbalt";
}

int uiPort(const fs::path& dir) {
  if (const int p = vault::UIPort(dir); p > 0) return p;
  uiConfig cfg;
  // A missing file, one that does not decode and a port of 0 or below all end in the default.
  if (auto text = base::ReadWholeFile(dir / "config.json"); text && base::json::Decode(*text, cfg) &&
                                                              cfg.network.ui_port > 0) {
    return cfg.network.ui_port;
  }
  return 1995;
}

int Dispatch(int argc, char** argv) {
  // Skips the program's name, and copes with an argc of 0, where there is none to skip.
  const Parsed parsed = parseFlags(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.exitCode >= 0) {
    // No configuration is read for these: they speak the default language, as a start's first
    // messages do.
    std::fputs(i18n::T(parsed.text).c_str(), parsed.exitCode == 0 ? stdout : stderr);
    return parsed.exitCode;
  }
  const Flags& f = parsed.flags;
  const Role role = chooseRole(f);
  switch (role) {
    case Role::supervisor:
    case Role::core:
    case Role::desktop:
      WatchStopSignals();
      break;
    default:
      // The roles that pass one command on end as a console program does: they hold nothing
      // that a stop must put away.
      sigset_t stop;
      sigemptyset(&stop);
      sigaddset(&stop, SIGINT);
      sigaddset(&stop, SIGTERM);
      // The caller has blocked both signals. Unblocked in this thread, they can end a command that
      // is still waiting for its standard input.
      pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  }
  if (role == Role::serverCommand) return ServerCommand(f.data.empty() ? defaultDataDir() : fs::path(f.data));
  // This computer's secret, unless a test gave one of its own.
  if (platform::MachineSecretPath() == platform::kDefaultMachineSecretPath) {
    // Done before the roles below start, and only while the path is still the built-in one, so a
    // path set earlier stays.
    platform::SetMachineSecretPath(platform::DefaultMachineSecretPath());
  }
  // A relative folder is resolved against the working directory of this moment, so the roles get a
  // path that a later change of directory does not move.
  const fs::path dir = f.data.empty() ? defaultDataDir() : fs::absolute(fs::path(f.data));
  // A folder shared with the background service keeps its files open to the service's group.
  if (const group* g = ::getgrnam(CurrentServiceSystem().account.c_str()); g != nullptr) {
    // Where the service's group does not exist, the modes are left as they are.
    base::ChooseModes(dir, g->gr_gid);
  }
  switch (role) {
    case Role::serverCommand:
      break;
    case Role::installService:
      if (auto done = installTask(dir); !done) {
        // The Boolean tells the message whether turning the service on (true) or off (false) has
        // failed.
        fatal(roleFailure(true, done.error().Message()));
        return 1;
      }
      return 0;
    case Role::removeService:
      if (auto done = removeTask(); !done) {
        fatal(roleFailure(false, done.error().Message()));
        return 1;
      }
      return 0;
    case Role::supervisor:
      return runSupervisor(dir);
    case Role::core:
      return runCore(dir);
    case Role::desktop:
      return runDesktop(f, dir);
  }
  return 1;
}

}  // namespace orbalt::desktop

// The exchange's entry point: chooses the data folder, builds the application, serves its panel,
// echoes its event log to the console, and runs until a signal or the application itself asks
// it to stop; a restart starts the program again in the same process. With "--server-command"
// it only passes one management command from its standard input to the running exchange; with
// "--help" or "--version" it prints its usage or its version and ends.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <sys/resource.h>
#include <unistd.h>

#include "app/app.h"
#include "app/command.h"
#include "app/datakey.h"
#include "base/files.h"
#include "base/json.h"
#include "base/sync.h"
#include "desktop/tray.h"
#include "media/media_clock.h"
#include "pbx/pbx.h"
#include "rtp/loop.h"
#include "platform/data_protection.h"
#include "platform/devices.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kVersion = "1.9.2";

constexpr const char* kUsage =
    "использование: orbalt [--data ПАПКА] [--background]\n"
    "       orbalt [--data ПАПКА] --server-command < команда.json\n"
    "       orbalt --help | --version\n"
    "\n"
    "  --data ПАПКА       папка данных (по умолчанию data рядом с программой, если в неё можно\n"
    "                     писать, иначе ~/.orbalt)\n"
    "  --background       запуск без окна панели управления\n"
    "  --server-command   передать работающей станции команду со стандартного ввода\n"
    "  -h, --help         эта справка\n"
    "  --version          версия программы\n";

// A command line the program cannot follow: what is wrong and the usage, with the code that
// scripts take for a usage error.
int UsageError(std::string_view what) {
  fmt::print(stderr, "{}\n{}", what, kUsage);
  return 2;
}

// A folder is usable when it can be created and written into.
bool Writable(const fs::path& dir) {
  if (!orbalt::base::MakeDirs(dir)) return false;
  std::string probe = (dir / ".wXXXXXX").string();
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// The folder "data" beside the executable when it is writable, else ".orbalt" in the home folder.
fs::path DefaultDataDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = exe.parent_path() / "data";
    if (Writable(beside)) return beside;
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : ".") / ".orbalt";
}

// Every connection of the panel is a descriptor: the soft limit goes up to what the system
// allows this process.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) == 0) return;
  // An unlimited hard limit is still bounded by the kernel's own.
  std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "r");
  unsigned long long most = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%llu", &most) != 1) most = 0;
    std::fclose(f);
  }
  if (most == 0) return;
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, most);
  (void)setrlimit(RLIMIT_NOFILE, &lim);
}

// One command from standard input to the exchange running on `dir`; the process's exit code.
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
    if (command.size() > orbalt::app::kMaxCommand) break;  // sendCommand refuses it
  }
  if (auto sent = orbalt::app::sendCommand(dir, command); !sent) {
    fmt::print(stderr, "{}\n", sent.error().Message());
    return 1;
  }
  return 0;
}

// One line of the media threads' figures for the load benchmark, summed over the shards:
// datagrams received, sent and refused, short frames, and the media clocks' lateness histogram
// (microseconds of each step: count).
void PrintMediaStats(const orbalt::pbx::PBX& engine) {
  using Lateness = orbalt::media::MediaClock::Lateness;
  orbalt::rtp::IOLoop::Counters c;
  Lateness late;
  for (const auto& shard : engine.mediaShards()) {
    const auto n = shard.loop->Count();
    c.received += n.received;
    c.sent += n.sent;
    c.sendErrors += n.sendErrors;
    c.shortFrames += n.shortFrames;
    const auto l = shard.clock->Late();
    for (int i = 0; i < Lateness::kSteps; ++i) late.counts[i] += l.counts[i];
    late.worst = std::max(late.worst, l.worst);
  }
  std::string hist;
  for (int i = 0; i < Lateness::kSteps; ++i) {
    if (late.counts[i] == 0) continue;
    if (!hist.empty()) hist += ',';
    hist += fmt::format("\"{}\":{}", i * Lateness::kStep.count(), late.counts[i]);
  }
  fmt::print("media-stats {{\"shards\":{},\"received\":{},\"sent\":{},\"send_errors\":{},\"short_frames\":{},"
             "\"late_worst_us\":{},\"late_us\":{{{}}}}}\n",
             engine.mediaShards().size(), c.received, c.sent, c.sendErrors, c.shortFrames, late.worst.count(), hist);
  std::fflush(stdout);
}

void PrintLine(const orbalt::app::LogLine& l) {
  fmt::print("{} {:02d}:{:02d}:{:02d} {}\n", l.time.DateString(), l.time.Hour(), l.time.Minute(), l.time.Second(), l.text);
}

}  // namespace

int main(int argc, char** argv) {
  // The media threads, started with the engine, carry the audio above every other thread
  // wherever the system lets them.
  orbalt::base::AllowRealTime(true);
  fs::path dataDir;
  bool serverCommand = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    } else if (arg == "--version") {
      fmt::print("Orbalt {}\n", kVersion);
      return 0;
    } else if (arg == "--data" || arg == "-data") {
      if (i + 1 >= argc) return UsageError(fmt::format("после {} нужна папка данных", arg));
      dataDir = argv[++i];
    } else if (arg.starts_with("--data=")) {
      dataDir = std::string(arg.substr(7));
    } else if (arg == "--background") {
      // The desktop role without opening the panel window: there is no window yet.
    } else if (arg == "--server-command") {
      serverCommand = true;
    } else {
      return UsageError(fmt::format("неизвестный параметр: {}", arg));
    }
  }
  if (dataDir.empty()) dataDir = DefaultDataDir();
  // A client that leaves while its answer is written is an error of that write, not the end of
  // the exchange.
  std::signal(SIGPIPE, SIG_IGN);
  if (serverCommand) return ServerCommand(dataDir);
  RaiseDescriptorLimit();

  // Blocked before any thread starts, so that every thread leaves the two signals to this one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The load benchmark asks for the media figures with SIGUSR1.
  const bool stats = std::getenv("ORBALT_MEDIA_STATS") != nullptr;
  if (stats) sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // For tests only: a machine secret of their own instead of this computer's.
  if (const char* secret = std::getenv("ORBALT_MACHINE_SECRET"); secret != nullptr && *secret != '\0') {
    orbalt::platform::SetMachineSecretPath(secret);
  }
  // For tests only: the device folder and the device tree of a modem simulator.
  if (const char* dev = std::getenv("ORBALT_DEV_ROOT"); dev != nullptr && *dev != '\0') {
    orbalt::platform::SetDeviceRoot(dev);
  }
  if (const char* sys = std::getenv("ORBALT_SYSFS_ROOT"); sys != nullptr && *sys != '\0') {
    orbalt::platform::SetSysfsRoot(sys);
  }
  if (auto opened = orbalt::app::OpenVault(dataDir); !opened) {
    fmt::print(stderr, "Orbalt не запущен ({}): {}\n", dataDir.string(), opened.error().Message());
    return 1;
  }

  auto built = orbalt::app::newApp(dataDir, kVersion, false);
  if (!built) {
    fmt::print(stderr, "Orbalt не запущен ({}): {}\n", dataDir.string(), built.error().Message());
    return 1;
  }
  const auto app = *built;
  // Alert and notice balloons become desktop notifications once a tray runs; until then they
  // show nothing.
  app->setBalloon(orbalt::desktop::balloon);
  auto served = app->Serve();
  if (!served) {
    fmt::print(stderr, "Orbalt не запущен ({}): {}\n", dataDir.string(), served.error().Message());
    app->Close();
    return 1;
  }
  fmt::print("Панель управления: {}\n", *served);

  // The event log on the console: the lines so far, then each as it comes. A line logged
  // between subscribing and reading the ring is in both; the echo skips what was printed.
  auto lines = app->subscribe();
  const auto shown = app->Recent(orbalt::app::App::kRingMax);
  for (const auto& l : shown) PrintLine(l);
  std::fflush(stdout);
  std::jthread echo([lines, last = shown.empty() ? std::optional<orbalt::app::LogLine>() : shown.back()]() mutable {
    while (auto m = lines->Recv()) {
      orbalt::app::LogLine l;
      if ((*m)->name != "log" || !orbalt::base::json::Decode((*m)->data, l)) continue;
      if (last) {
        const bool seen = l.time.Before(last->time) || l == *last;
        if (l == *last || !seen) last.reset();
        if (seen) continue;
      }
      PrintLine(l);
      std::fflush(stdout);
    }
  });

  // A signal asks for the stop; the application may also ask (a restart from the panel).
  while (!app->Done().Fired()) {
    const timespec step{0, 200'000'000};
    const int sig = sigtimedwait(&stop, nullptr, &step);
    if (sig == SIGINT || sig == SIGTERM) app->Shutdown(false);
    if (sig == SIGUSR1 && app->engine()) PrintMediaStats(*app->engine());
  }
  app->Close();
  // The queue is closed after the last line: the echo prints what is queued, then ends.
  app->unsubscribe(lines);
  lines->Close();
  echo.join();

  if (app->WantsRestart()) {
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    ::execv("/proc/self/exe", args.data());
    fmt::print(stderr, "перезапуск не удался: {}\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

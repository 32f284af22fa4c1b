// The exchange's entry point: chooses the data folder, prepares it and runs until told to stop.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <unistd.h>

#include "base/files.h"

namespace {

namespace fs = std::filesystem;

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

}  // namespace

int main(int argc, char** argv) {
  fs::path dataDir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--data" || arg == "-data") && i + 1 < argc) {
      dataDir = argv[++i];
    } else if (arg.starts_with("--data=")) {
      dataDir = std::string(arg.substr(7));
    } else {
      fmt::print(stderr, "неизвестный параметр: {}\nиспользование: orbalt [--data ПАПКА]\n", arg);
      return 2;
    }
  }
  if (dataDir.empty()) dataDir = DefaultDataDir();
  if (auto r = orbalt::base::MakeDirs(dataDir); !r) {
    fmt::print(stderr, "папка данных {}: {}\n", dataDir.string(), r.error().Message());
    return 1;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fmt::print("Orbalt запущен, папка данных: {}\n", dataDir.string());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  fmt::print("Orbalt остановлен\n");
  return 0;
}

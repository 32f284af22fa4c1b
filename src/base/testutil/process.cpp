#include "base/testutil/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace orbalt::testutil {

int LoopbackUDP(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

int ClaimPortRange(int first, int slots, int width) {
  static std::mutex mu;
  static std::map<std::pair<int, int>, int> claimed;  // (first, width) -> the range's first port
  std::lock_guard g(mu);
  if (auto it = claimed.find({first, width}); it != claimed.end()) return it->second;
  const auto dir = std::filesystem::temp_directory_path();
  // Opens the lock of one range; its descriptor stays open, unclosed, until the program ends.
  auto lock = [&](int start, bool wait) {
    const auto path = dir / ("orbalt-test-ports-" + std::to_string(start) + "-" + std::to_string(width));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    ::close(fd);
    return false;
  };
  const int own = static_cast<int>(::getpid() % slots);
  int start = -1;
  for (int i = 0; i < slots && start < 0; ++i) {
    const int s = first + ((own + i) % slots) * width;
    if (lock(s, false)) start = s;
  }
  if (start < 0) {
    // Every range is held: wait for this program's own. Without a lock file at all (no
    // temporary folder) the range is taken unlocked, as it was before the locks.
    start = first + own * width;
    (void)lock(start, true);
  }
  claimed[{first, width}] = start;
  return start;
}

int FreePortRun(int first, int last, int count) {
  const auto free = [](int port) {
    if (port <= 0 || port > 65535) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  };
  if (count < 1) return 0;
  // A run starts over after each busy port.
  for (int start = first, n = 0, p = first; p <= last; p += 2) {
    if (!free(p)) {
      start = p + 2;
      n = 0;
      continue;
    }
    if (++n == count) return start;
  }
  return 0;
}

std::uint16_t FreeUDPPort() {
  std::uint16_t port = 0;
  ::close(LoopbackUDP(port));
  return port;
}

std::uint16_t FreeTCPPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof sa;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

std::uint16_t FreeTCPAndUDPPort() {
  for (int tries = 0; tries < 100; ++tries) {
    const std::uint16_t port = FreeTCPPort();
    if (port == 0) continue;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

Process::Process(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                 const std::string& output, const Env& env) {
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    const auto name = var.substr(0, var.find('='));
    if (std::none_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; })) vars.emplace_back(var);
  }
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> cvars;
  for (auto& v : vars) cvars.push_back(v.data());
  cvars.push_back(nullptr);
  const std::string wd = dir.string();
  const std::string out = (dir / output).string();
  // posix_spawn, not fork: a child forked from a test program of many threads may hang before
  // its exec on a lock another thread held at the fork (the thread sanitizer's own locks are
  // taken by every open and dup2), and the peer then never starts.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, wd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), cvars.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Process::Signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

int Process::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (!Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PortHolder::PortHolder(int first, int last) {
  // Python's sockets, so that the ports are held by a process of its own, as another program
  // holds them; it says "ready" once it holds them all and then waits to be killed.
  const std::string script =
      "import socket, sys, time\n"
      "held = []\n"
      "for port in range(int(sys.argv[1]), int(sys.argv[2]) + 1):\n"
      "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "    try:\n"
      "        s.bind(('0.0.0.0', port))\n"
      "        held.append(s)\n"
      "    except OSError:\n"
      "        s.close()\n"
      "print('ready', flush=True)\n"
      "while True:\n"
      "    time.sleep(3600)\n";
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"python3", "-c", script, std::to_string(first), std::to_string(last)}, dir_.Path());
  const auto out = dir_ / "output.txt";
  holding_ = Eventually(
      [&] {
        std::ifstream f(out);
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return text.find("ready") != std::string::npos;
      },
      std::chrono::seconds(60));
}

}  // namespace orbalt::testutil

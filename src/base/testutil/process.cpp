#include "base/testutil/process.h"

#include <algorithm>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::uint16_t FreeUDPPort() {
  std::uint16_t port = 0;
  ::close(LoopbackUDP(port));
  return port;
}

Process::Process(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                 const std::string& output, const std::vector<std::string>& env) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> vars = env;
  std::vector<char*> cenv;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view have(*e);
    const bool replaced = std::any_of(vars.begin(), vars.end(), [&](const std::string& v) {
      const auto eq = v.find('=');
      return have.starts_with(std::string_view(v).substr(0, eq + 1));
    });
    if (!replaced) cenv.push_back(*e);
  }
  for (auto& v : vars) cenv.push_back(v.data());
  cenv.push_back(nullptr);
  const std::string wd = dir.string();
  const std::string out = (dir / output).string();
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(wd.c_str()) != 0) _exit(126);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execvpe(cargs[0], cargs.data(), cenv.data());
    _exit(127);
  }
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

}  // namespace orbalt::testutil

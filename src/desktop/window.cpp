#include "desktop/window.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/core.h>

#include "base/files.h"
#include "base/spawn.h"

namespace orbalt::desktop {

namespace fs = std::filesystem;

namespace {

// The executable named `name` in a folder of PATH; empty when there is none.
fs::path onPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Waits for the children handed to it on their process descriptors; an eventfd wakes it for a
// new child or for the end.
class Reaper {
 public:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Reaper() {
    thread_.request_stop();
    poke();
    thread_.join();
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  void Add(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
      // Already gone (or no process descriptors): reap it now if it has ended.
      (void)::waitpid(pid, nullptr, WNOHANG);
      return;
    }
    {
      std::lock_guard g(mu_);
      children_.push_back({pid, base::Fd(fd)});
    }
    poke();
  }

 private:
  struct Child {
    pid_t pid;
    base::Fd fd;
  };

  void poke() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
  }

  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds{{wake_.Get(), POLLIN, 0}};
      std::vector<pid_t> pids;
      {
        std::lock_guard g(mu_);
        for (const auto& c : children_) {
          fds.push_back({c.fd.Get(), POLLIN, 0});
          pids.push_back(c.pid);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t n;
        (void)!::read(wake_.Get(), &n, sizeof n);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        (void)::waitpid(pids[i - 1], nullptr, 0);
        std::lock_guard g(mu_);
        std::erase_if(children_, [&](const Child& c) { return c.pid == pids[i - 1]; });
      }
    }
  }

  base::Fd wake_;
  std::mutex mu_;
  std::vector<Child> children_;  // guarded by mu_
  std::jthread thread_;
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

}  // namespace

void reapLater(pid_t pid) { reaper().Add(pid); }

std::string panelAddress(int port, std::string_view addressPart) {
  return fmt::format("http://127.0.0.1:{}/{}", port, addressPart);
}

std::vector<std::string> browserArgs(int port, const fs::path& dataDir, std::string_view addressPart, bool root) {
  std::vector<std::string> args{
      "--app=" + panelAddress(port, addressPart),
      "--user-data-dir=" + (dataDir / "ui-window").string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--window-size=1440,900",
      "--disable-features=Translate",
  };
  if (root) args.emplace_back("--no-sandbox");
  return args;
}

void openWindow(int port, const fs::path& dataDir, std::string_view addressPart) {
  const bool root = ::geteuid() == 0;
  for (const auto name : kBrowsers) {
    const auto exe = onPath(name);
    if (exe.empty()) continue;
    std::vector<std::string> argv{exe.string()};
    for (auto& a : browserArgs(port, dataDir, addressPart, root)) argv.push_back(std::move(a));
    auto started = base::Spawn(argv);
    if (!started) continue;
    if (root) {
      fmt::print(stderr, "Окно панели открыто без песочницы браузера: программа работает от имени root\n");
    }
    reapLater(started->pid);
    return;
  }
  // No application-mode browser: the default browser opens the panel in an ordinary tab.
  if (auto started = base::Spawn({"xdg-open", panelAddress(port, addressPart)})) reapLater(started->pid);
}

Opener::Opener(Find find, Launch launch, base::Clock& clock)
    : find_(std::move(find)), launch_(std::move(launch)), clock_(clock) {}

void Opener::Show(std::string_view addressPart) {
  std::lock_guard g(mu_);
  if (find_ && find_()) {
    // A closed window is opened again at once on the next request.
    lastLaunch_.reset();
    return;
  }
  const auto now = clock_.Now();
  if (lastLaunch_ && now - *lastLaunch_ < kLaunchGuard) return;
  if (launch_) launch_(addressPart);
  lastLaunch_ = now;
}

}  // namespace orbalt::desktop

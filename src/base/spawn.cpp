#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/core.h>

extern char** environ;

namespace orbalt::base {

namespace {

// Releases what posix_spawn's set-up allocated, however the start ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<Spawned> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return Fail("не указана программа для запуска");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnSetup s;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  Fd readEnd;
  Fd writeEnd;
  if (options.captureOutput) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(fmt::format("канал для вывода программы: {}", std::strerror(errno)));
    readEnd.Reset(fds[0]);
    writeEnd.Reset(fds[1]);
    // dup2 clears close-on-exec on the copies 1 and 2; the pipe's own descriptors go with the
    // rest below.
    posix_spawn_file_actions_adddup2(&s.actions, writeEnd.Get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&s.actions, writeEnd.Get(), STDERR_FILENO);
  }
  // Descriptors opened without close-on-exec by a library, and those another thread opens
  // while this one starts the child, are closed in the child too.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool dropped = std::ranges::any_of(options.dropEnv, [&](const std::string& name) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
    if (!dropped) env.push_back(*e);
  }
  env.push_back(nullptr);

  pid_t pid = -1;
  const bool path = argv[0].find('/') == std::string::npos;
  const int rc = path ? ::posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), env.data())
                      : ::posix_spawn(&pid, args[0], &s.actions, &s.attr, args.data(), env.data());
  if (rc != 0) {
    const std::string why = std::strerror(rc);
    errno = rc;  // callers that report the code read it here
    return Fail(fmt::format("не удалось запустить {}: {}", argv[0], why));
  }
  Spawned out;
  out.pid = pid;
  out.output = std::move(readEnd);
  return out;
}

}  // namespace orbalt::base

#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orbalt::base {
namespace {

std::string ReadAllFrom(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(SpawnTest, ChildGetsOnlyTheStandardDescriptorsAndDefaultSignals) {
  // What the exchange's main program holds when it starts a browser: a descriptor without
  // close-on-exec (as a library may leave one), SIGTERM and SIGINT blocked, SIGPIPE ignored.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  struct sigaction ign {}, oldPipe {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &oldPipe);

  // The shell reports its signals with its own built-in commands before it starts anything:
  // while it starts a command it blocks every signal for a moment, and a command of its own
  // reading its status then may see that moment. Its descriptors are listed while it waits for
  // `ls`, so nothing it starts is seen.
  auto child = Spawn({"/bin/sh", "-c",
                      "while IFS= read -r l; do case $l in SigBlk*|SigIgn*) echo \"$l\";; esac; "
                      "done < /proc/$$/status; ls /proc/$$/fd"},
                     {.captureOutput = true});

  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  ASSERT_TRUE(child) << child.error().Message();
  const std::string report = ReadAllFrom(child->output.Get());
  const int status = Reap(child->pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;

  std::istringstream in(report);
  std::vector<std::string> fds;
  std::string blocked, ignored;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigBlk:")) {
      blocked = line.substr(line.find_first_not_of(" \t", 7));
    } else if (line.starts_with("SigIgn:")) {
      ignored = line.substr(line.find_first_not_of(" \t", 7));
    } else {
      fds.push_back(line);
    }
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << report;
  EXPECT_EQ(blocked, "0000000000000000") << report;
  // The C library leaves its own two internal signals (32 and 33) ignored in a child it
  // starts, and sets them up again in every program it starts: the signals of programs are
  // what counts.
  ASSERT_FALSE(ignored.empty()) << report;
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & ~0x180000000ull, 0u) << report;
}

TEST(SpawnTest, OutputAndErrorComeThroughOnePipe) {
  auto child = Spawn({"/bin/sh", "-c", "echo out; echo err >&2; ls /proc/self/fd >/dev/null"},
                     {.captureOutput = true});
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(child->output.Valid());
  EXPECT_TRUE(::fcntl(child->output.Get(), F_GETFD) & FD_CLOEXEC);
  // The child holds the only writing end: the pipe ends with the child.
  EXPECT_EQ(ReadAllFrom(child->output.Get()), "out\nerr\n");
  const int status = Reap(child->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SpawnTest, MissingProgramIsAnError) {
  for (const char* name : {"orbalt-no-such-program", "/nonexistent/orbalt-program"}) {
    auto child = Spawn({name});
    ASSERT_FALSE(child) << name;
    EXPECT_NE(child.error().Message().find(name), std::string::npos) << child.error().Message();
  }
  EXPECT_FALSE(Spawn({}));
}

}  // namespace
}  // namespace orbalt::base

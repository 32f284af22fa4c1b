// Child processes and real-time waits for tests that talk to independent peers (sipp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace orbalt::testutil {

// Waits in real time, bounded, for something another thread or process does.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A UDP port on loopback that nobody holds right now.
std::uint16_t FreeUDPPort();
// A UDP socket bound on loopback to a port the system picks, which is stored in `port`.
int LoopbackUDP(std::uint16_t& port);

// A program run in `dir` with no input and its output appended to `dir`/`output`, with the
// variables of `env` ("NAME=value") added to the test's environment; killed when the object
// goes, if it still runs.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::filesystem::path& dir,
          const std::string& output = "output.txt", const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Its exit code; -1 when it did not end by itself within `limit` (it is then killed) or was
  // ended by a signal.
  int Wait(std::chrono::milliseconds limit);
  // Sends the signal; false once the program has been waited for.
  bool Signal(int sig);
  // The child's process id; -1 once it has been waited for.
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace orbalt::testutil

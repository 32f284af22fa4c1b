// Child processes and real-time waits for tests that talk to independent peers (sipp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/testutil/temp_dir.h"

namespace orbalt::testutil {

// Waits in real time, bounded, for something another thread or process does. A test passes
// every time, on a loaded machine and on two cores, only if it follows these rules:
// - It waits for the event or state it needs (this, a signal, a channel, a record collector)
//   and then asserts content and order; it never reads state another thread is still producing.
// - `limit` is generous and only ends a test that has already failed: it is never asserted as a
//   duration, and no test counts events that happen in real time (frames, ticks, retries).
//   Behaviour about time runs on an injected clock (base::FakeClock, the manual media clock).
// - A sleep is never the signal that something has happened or has not: "nothing happens" is
//   checked once something that must come after it has come, or with a fake clock settled.
// - No retries and no disabled tests; speed is measured in bench/, never in a test.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A UDP port on loopback that nobody holds right now.
std::uint16_t FreeUDPPort();
// A TCP port on every IPv4 address that nobody holds right now (a server's port for a test).
std::uint16_t FreeTCPPort();
// A port number free for both TCP and UDP on every IPv4 address right now (a server that
// listens on both, as the panel and its discovery responder do).
std::uint16_t FreeTCPAndUDPPort();
// A UDP socket bound on loopback to a port the system picks, which is stored in `port`.
int LoopbackUDP(std::uint16_t& port);

// The first port of a range of `width` ports that this test program holds alone among the test
// programs of the machine (of every checkout), for as long as it runs: one of the `slots`
// ranges laid side by side from `first`. Test programs run side by side, and a port one of them
// gives back must not be taken by another before it checks that the port is free. The claim is
// a lock on a file in the temporary folder, given up by the system when the program ends; when
// every range is held, the program waits for its own (by process number) to be given up. The
// same (first, width) always gives the same answer within a program.
int ClaimPortRange(int first, int slots, int width);

// The claim keeps the test programs apart, but not other programs: an exchange or SIPp on the
// same machine may hold any port of it. Whether a port is free is known only by trying it:
// the first port p of `count` ports p, p + 2, p + 4, ... that are all free for UDP on every
// address right now, lying from `first` to `last`; 0 when no such run is there. Ports that
// this program holds itself are busy too.
int FreePortRun(int first, int last, int count);

// A program run in `dir` with no input and its output appended to `dir`/`output`; killed when
// the object goes, if it still runs. `env` sets or replaces variables of the test's own
// environment for it.
class Process {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  Process(const std::vector<std::string>& argv, const std::filesystem::path& dir,
          const std::string& output = "output.txt", const Env& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Its exit code; -1 when it did not end by itself within `limit` (it is then killed) or was
  // ended by a signal.
  int Wait(std::chrono::milliseconds limit);
  // The child's process id; -1 once it has been waited for.
  pid_t Pid() const { return pid_; }
  // Sends it a signal; false once it has been waited for.
  bool Signal(int sig);

 private:
  pid_t pid_ = -1;
};

// Another program holding every UDP port from `first` to `last` on every address (but those
// that others held already) until the object goes: the machine's other programs (an exchange,
// SIPp) as a test meets them. Made, it holds them.
class PortHolder {
 public:
  PortHolder(int first, int last);
  // Whether it holds them; false when the program did not start or come up.
  bool Holding() const { return holding_; }

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  bool holding_ = false;
};

}  // namespace orbalt::testutil

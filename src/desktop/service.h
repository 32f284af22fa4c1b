// Background mode: a systemd unit starts the supervisor ("--service") at boot, the supervisor
// runs the exchange without a desktop as the core ("--core") and starts it again by its exit
// code, and a desktop program that a user starts takes the exchange over from the core.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace orbalt::desktop {

inline constexpr std::string_view kUnitName = "calmora-orbalt.service";

// Where background mode is installed and under which account it runs; tests point the root at a
// temporary folder and name a group of their own.
struct ServiceSystem {
  std::filesystem::path root = "/";
  std::string account = "orbalt";  // the service's user and group
};
void SetServiceSystem(ServiceSystem s);
ServiceSystem CurrentServiceSystem();

// A word of a unit's command line, quoted by systemd's rules; control characters are refused.
base::Result<std::string> systemdQuote(std::string_view word);
// The unit that runs `exe` as the supervisor of `dataDir` under `account`.
base::Result<std::string> unitText(const std::filesystem::path& exe, const std::filesystem::path& dataDir,
                                   std::string_view account);
// The udev rule that keeps ModemManager off the modems.
std::string udevRule();

// The two roles that run as root. installTask makes the account, gives the data folder and
// the machine secret to its group, writes, enables and starts the unit, and writes the udev
// rule; removeTask stops, disables and deletes the unit.
base::Result<> installTask(const std::filesystem::path& dataDir);
base::Result<> removeTask();
// Whether the unit is enabled.
bool serviceInstalled();

// A child's exit code (−1 when it could not be started or did not exit) and its output.
struct Ran {
  int code = -1;
  std::string output;
};
Ran runProgram(const std::vector<std::string>& argv);

// The panel's switch: starts the role with administrator rights (through pkexec, or directly as
// root) and returns at once; a task waits for it and reports a failure.
class ServiceSwitch {
 public:
  struct Options {
    bool root;  // this process already has administrator rights
    // Shows a failure of the started role (the error dialog by default).
    std::function<void(std::string_view text)> report;
    std::filesystem::path exe;  // this program ("/proc/self/exe" resolved by default)
    // Ends a started role that still waits (pkexec's password dialog) and drops its report; the
    // process's stop (SIGINT, SIGTERM) when not given.
    std::optional<std::stop_token> stop{};
  };
  explicit ServiceSwitch(Options o);
  ServiceSwitch();
  ~ServiceSwitch();
  base::Result<> Control(bool on, const std::filesystem::path& dataDir);
  // Waits for the started roles.
  void Close();

 private:
  Options o_;
  std::mutex mu_;
  std::vector<std::jthread> tasks_;  // guarded by mu_
};

// The heading of a failed role's message ("…до входа в систему:").
std::string roleFailure(bool on, std::string_view error);

// The supervisor's loop, with what it waits on injected.
struct SupervisorHooks {
  base::Clock* clock = nullptr;
  std::function<int()> port;                  // the panel port, read afresh at every pass
  std::function<bool(int port)> running;      // whether a copy answers the port
  std::function<int(std::stop_token)> runCore;  // one core, to its end; its exit code
};
void superviseLoop(const SupervisorHooks& h, std::stop_token stop);
// The "--service" role: runs cores until SIGINT or SIGTERM, which it passes to the running core.
int runSupervisor(const std::filesystem::path& dataDir);
// The "--core" role: the exchange without a desktop; 1 start failed, 3 restart, 4 handed over,
// 5 stopped.
int runCore(const std::filesystem::path& dataDir);

// The core's handover token of `dataDir`; empty when it cannot be read.
std::string ServiceToken(const std::filesystem::path& dataDir);
// Asks the core on `port` to hand the exchange over; true once it has let the port go.
bool takeOver(const std::filesystem::path& dataDir, int port);

}  // namespace orbalt::desktop

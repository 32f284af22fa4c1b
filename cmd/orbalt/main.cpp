// The exchange's entry point: the process-wide set-up every role shares, then the role the
// command line asks for (the desktop program by default; see desktop/roles.h).
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include "base/sync.h"
#include "desktop/roles.h"
#include "desktop/service.h"
#include "platform/data_protection.h"
#include "platform/devices.h"

namespace {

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

}  // namespace

// Under the leak checker of the sanitizer builds: fontconfig, loaded by GTK, keeps a cache it
// never frees, which is not a leak of this program.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
  // Every thread that allocates would otherwise get an arena of its own, up to eight per
  // processor, and memory freed in one stays there: under a flood of SIP requests and a few
  // hundred calls a second the resident size more than doubled and was not given back. Two
  // arenas keep it level at the cost of a little contention.
  mallopt(M_ARENA_MAX, 2);
  // The media threads, started with the engine, carry the audio above every other thread
  // wherever the system lets them.
  orbalt::base::AllowRealTime(true);
  // A client that leaves while its answer is written is an error of that write, not the end of
  // the exchange.
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  // Blocked before any thread starts, so that every thread leaves the two signals to the one
  // that waits for them: both ask the running role to end.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The load benchmark asks for the media figures with SIGUSR1.
  if (std::getenv("ORBALT_MEDIA_STATS") != nullptr) sigaddset(&stop, SIGUSR1);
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
  // For tests only: background mode installed under a root folder of their own, for an account
  // of their own.
  if (const char* root = std::getenv("ORBALT_SERVICE_ROOT"); root != nullptr && *root != '\0') {
    orbalt::desktop::ServiceSystem s;
    s.root = root;
    if (const char* account = std::getenv("ORBALT_SERVICE_ACCOUNT"); account != nullptr && *account != '\0') {
      s.account = account;
    }
    orbalt::desktop::SetServiceSystem(std::move(s));
  }
  return orbalt::desktop::Dispatch(argc, argv);
}

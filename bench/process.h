// What a benchmark reads of its own process (processor time, resident memory, threads), and
// the open-file limit raised for benchmarks that open thousands of sockets or files.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

// Processor time of the whole process so far, in seconds: all of it, and the part spent in
// user space (the exchange's own code, without the system calls).
struct CPU {
  double all = 0, user = 0;
  CPU operator-(const CPU& o) const { return {all - o.all, user - o.user}; }
};
inline CPU cpuTimes() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return {s(ru.ru_utime) + s(ru.ru_stime), s(ru.ru_utime)};
}

// User and system time of the whole process, in seconds.
inline double cpuSeconds() { return cpuTimes().all; }

// A field of /proc/self/status as a number: "VmRSS" in KiB, "Threads" as a count; -1 when
// missing.
inline long statusField(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// Raises the soft limit of open files to 65536, or to the hard limit when that is lower.
inline void raiseFileLimit() {
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = std::max<rlim_t>(nofile.rlim_cur, std::min<rlim_t>(nofile.rlim_max, 65536));
  ::setrlimit(RLIMIT_NOFILE, &nofile);
}

// What a benchmark reads of its own process (processor time, resident memory, threads), and
// the open-file limit raised for benchmarks that open thousands of sockets or files.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

// User and system time of the whole process, in seconds.
inline double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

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

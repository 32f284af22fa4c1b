// Running the independent tools that tests check our formats against (sox, Debian's python3).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace orbalt::testutil {

// Runs a shell command and returns what it wrote to stdout; a failing command fails the test.
inline std::string RunCommand(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return {};
  }
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

}  // namespace orbalt::testutil

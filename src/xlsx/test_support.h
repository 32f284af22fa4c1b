// Helpers for this package's tests: the committed workbooks, and Debian's Python (zipfile,
// openpyxl, codecs) as a checker independent of the code under test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/testutil/temp_dir.h"

namespace orbalt::xlsx::testing {

// Runs `script` with /usr/bin/python3 and `args` (plain paths, no quotes); returns what it printed.
// A failing script fails the test and shows its output.
inline std::string RunPython(const std::string& script, const std::vector<std::string>& args = {}) {
  testutil::TempDir dir;
  std::string cmd = "/usr/bin/python3 " + dir.Write("script.py", script).string();
  for (const auto& arg : args) cmd += " '" + arg + "'";
  cmd += " 2>&1";
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen failed: " << cmd;
    return out;
  }
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << out;
  return out;
}

// The content of src/xlsx/testdata/<name>.
inline std::string Fixture(const std::string& name) {
  auto data = base::ReadWholeFile(testutil::SourceDir() / "src/xlsx/testdata" / name);
  EXPECT_TRUE(data.has_value()) << name;
  return data.value_or("");
}

}  // namespace orbalt::xlsx::testing

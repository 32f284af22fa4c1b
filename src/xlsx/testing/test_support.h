// Helpers for this package's tests: the committed workbooks, and Debian's Python (zipfile,
// openpyxl, codecs) as a checker independent of the code under test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/testutil/command.h"
#include "base/testutil/temp_dir.h"

namespace orbalt::xlsx::testing {

// Runs `script` with /usr/bin/python3 and `args` (plain paths, no quotes); returns what it printed.
// A failing script fails the test and shows its output.
inline std::string RunPython(const std::string& script, const std::vector<std::string>& args = {}) {
  testutil::TempDir dir;
  std::string cmd = "/usr/bin/python3 " + dir.Write("script.py", script).string();
  for (const auto& arg : args) cmd += " '" + arg + "'";
  return testutil::RunCommand(cmd + " 2>&1");
}

// The content of src/xlsx/testdata/<name>.
inline std::string Fixture(const std::string& name) {
  auto data = base::ReadWholeFile(testutil::SourceDir() / "src/xlsx/testdata" / name);
  EXPECT_TRUE(data.has_value()) << name;
  return data.value_or("");
}

}  // namespace orbalt::xlsx::testing

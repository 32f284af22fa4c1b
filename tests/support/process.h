// A program run by a black-box test: started in a folder of its own with arguments and extra
// environment, its output (standard output and errors together) readable while it runs,
// signalled as a service manager would, and waited for with a generous limit. Nothing here
// measures how fast the program does anything.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/testutil/process.h"

namespace orbalt::tests {

using namespace std::chrono_literals;

class Program {
 public:
  // Limits for waits on a real process: long enough for a loaded machine and a sanitizer build,
  // so that only a program that never gets there fails.
  static constexpr std::chrono::seconds kPatience{60};

  Program(const std::vector<std::string>& argv, const std::filesystem::path& dir,
          const testutil::Process::Env& env = {})
      : output_(Fresh(dir / "program.out")), process_(argv, dir, output_.filename().string(), env) {}

  // Everything it has written so far.
  std::string Output() const {
    std::ifstream in(output_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Waits until its output holds `text`; false when it does not within `limit`.
  bool WaitOutput(std::string_view text, std::chrono::milliseconds limit = kPatience) const {
    return testutil::Eventually([&] { return Output().find(text) != std::string::npos; }, limit);
  }
  // The rest of the first output line that holds `marker`, after it; empty when there is none.
  std::string LineAfter(std::string_view marker) const {
    std::istringstream lines(Output());
    for (std::string line; std::getline(lines, line);) {
      if (const auto at = line.find(marker); at != std::string::npos) return line.substr(at + marker.size());
    }
    return {};
  }

  bool Signal(int sig) { return process_.Signal(sig); }
  // Its exit code; -1 when it ended by a signal, or did not end within `limit` and was killed.
  int Wait(std::chrono::milliseconds limit = kPatience) { return process_.Wait(limit); }

 private:
  // The output of an earlier program run in the same folder is not this one's.
  static std::filesystem::path Fresh(std::filesystem::path file) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return file;
  }

  std::filesystem::path output_;
  testutil::Process process_;
};

}  // namespace orbalt::tests

// What the tests of the modem package share: the trace the session and the driver write to,
// read from the test's thread while the reader writes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orbalt::modem {

struct Trace {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string_view dir, std::string_view text) {
    std::lock_guard g(mu);
    lines.push_back(std::string(dir) + " " + std::string(text));
  }
  std::vector<std::string> all() {
    std::lock_guard g(mu);
    return lines;
  }
};

}  // namespace orbalt::modem

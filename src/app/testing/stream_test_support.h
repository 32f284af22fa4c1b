// An event stream read over a socket by Python's own HTTP client (events_client.py), one
// printed line at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/testutil/temp_dir.h"

namespace orbalt::app {

class StreamClient {
 public:
  // The administrator's stream, or with `path` and `cookie` (the cookie's name) another.
  StreamClient(std::uint16_t port, const std::string& session, const std::string& mode, const std::string& path = "",
               const std::string& cookie = "") {
    const auto script = testutil::SourceDir() / "src/app/testing/events_client.py";
    const std::string extra = path.empty() ? std::string() : fmt::format(" '{}' '{}'", path, cookie);
    p_ = ::popen(fmt::format("/usr/bin/python3 '{}' {} {} {}{} 2>&1", script.string(), mode, port, session, extra).c_str(),
                 "r");
    EXPECT_NE(p_, nullptr);
  }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;
  ~StreamClient() {
    if (p_ != nullptr) {
      EXPECT_EQ(::pclose(p_), 0);
    }
  }
  std::string Line() {
    char buf[1 << 16];
    if (std::fgets(buf, sizeof buf, p_) == nullptr) return "<eof>";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  FILE* p_ = nullptr;
};

}  // namespace orbalt::app

// Helpers shared by the tests of this package (header only; not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "rtp/session.h"

namespace orbalt::rtp::test {

using Bytes = std::vector<std::uint8_t>;

// A session on loopback from `p`; a failure fails the test and gives null.
inline std::shared_ptr<Session> listen(Ports& p) {
  auto s = p.Listen("127.0.0.1");
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return s ? *s : nullptr;
}

// A packet's sequence number, and the big-endian word at byte `at`.
inline std::uint16_t seqOf(const Bytes& b) { return static_cast<std::uint16_t>(b[2] << 8 | b[3]); }
inline std::uint32_t u32(const Bytes& b, int at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace orbalt::rtp::test

#include "audio/pcm.h"

#include <gtest/gtest.h>

#include "audio/ring.h"

#include <deque>
#include <numeric>
#include <vector>

namespace orbalt::audio {
namespace {

// Bytes numbered in arrival order, so the kept tail shows exactly what was dropped.
std::vector<std::uint8_t> numbered(std::size_t from, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), static_cast<std::uint8_t>(from));
  return v;
}

TEST(Samples, LittleEndianBothWays) {
  const std::int16_t values[] = {0, 1, -1, 256, -256, 32767, -32768};
  std::vector<std::uint8_t> pcm(2 * std::size(values));
  for (std::size_t i = 0; i < std::size(values); ++i) PutSample(pcm, i, values[i]);
  EXPECT_EQ(pcm[2 * 3], 0x00);  // 256: low byte first
  EXPECT_EQ(pcm[2 * 3 + 1], 0x01);
  EXPECT_EQ(pcm[2 * 6 + 1], 0x80);
  for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(SampleAt(pcm, i), values[i]) << i;
}

TEST(AppendLimited, KeepsTheNewestWholeSamples) {
  struct Case {
    const char* name;
    std::size_t held, added, cap;
    std::size_t keptFrom;  // arrival number of the first byte kept
  };
  const Case cases[] = {
      {"under the cap", 4, 2, 8, 0},
      {"exactly at the cap", 6, 2, 8, 0},
      {"over by an even count", 8, 2, 8, 2},
      // 11 bytes against 8: dropping 3 would split a sample, so 4 go and 7 stay.
      {"over by an odd count", 8, 3, 8, 4},
      {"one append past the cap", 0, 11, 4, 8},
      {"empty append at the cap", 8, 0, 8, 0},
      {"empty append to nothing", 0, 0, 8, 0},
      {"empty append over the cap", 10, 0, 8, 2},
      {"zero cap, odd total", 0, 3, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto all = numbered(0, c.held + c.added);
    const std::vector<std::uint8_t> want(all.begin() + static_cast<std::ptrdiff_t>(c.keptFrom), all.end());
    const auto added = numbered(c.held, c.added);

    std::vector<std::uint8_t> vec(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.held));
    AppendLimited(vec, added, c.cap);
    EXPECT_EQ(vec, want);

    std::deque<std::uint8_t> deq(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.held));
    AppendLimited(deq, added, c.cap);
    EXPECT_EQ(std::vector<std::uint8_t>(deq.begin(), deq.end()), want);

    // A ring whose content wraps round the end of its memory.
    Ring ring(16);
    std::vector<std::uint8_t> out(16);
    ring.append(numbered(0, 13));
    ring.take(out);  // all 13: the next byte goes to the 14th of 16
    ring.append(std::span(all).first(c.held));
    ring.appendLimited(added, c.cap);
    out.resize(ring.size());
    EXPECT_EQ(ring.take(out), want.size());
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace orbalt::audio

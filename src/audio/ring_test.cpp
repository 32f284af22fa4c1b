#include "audio/ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "audio/pcm.h"

namespace orbalt::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Everything the ring holds, taken out.
Bytes drain(Ring& r) {
  Bytes out(r.size());
  out.resize(r.take(out));
  return out;
}

TEST(Ring, TakesWhatWasAppendedInOrderAcrossTheEnd) {
  Ring r(8);
  EXPECT_EQ(r.capacity(), 8u);
  Bytes out(3);
  std::uint8_t next = 0, want = 0;
  // Appends of 3 and takes of 3, a byte always held, walk the content round the 8 bytes of
  // memory many times (an emptied ring would start again at the front).
  r.append(Bytes{next++});
  for (int i = 0; i < 40; ++i) {
    const Bytes in{next, static_cast<std::uint8_t>(next + 1), static_cast<std::uint8_t>(next + 2)};
    next += 3;
    r.append(in);
    ASSERT_EQ(r.take(out), 3u);
    for (std::uint8_t b : out) EXPECT_EQ(b, want++);
  }
  EXPECT_EQ(r.capacity(), 8u) << "never more than it held";
  EXPECT_EQ(drain(r), Bytes{want});
  // Taking from an empty ring takes nothing and leaves the buffer as it was.
  out = {7, 7, 7};
  EXPECT_EQ(r.take(out), 0u);
  EXPECT_EQ(out, (Bytes{7, 7, 7}));
}

TEST(Ring, ATakeLargerThanTheContentTakesWhatThereIs) {
  Ring r(8);
  r.append(Bytes{1, 2, 3, 4, 5, 6});
  Bytes skip(5);
  r.take(skip);
  r.append(Bytes{7, 8, 9});  // wraps: 9 goes to the start of the memory
  Bytes out(10, 0);
  EXPECT_EQ(r.take(out), 4u);
  EXPECT_EQ(out, (Bytes{6, 7, 8, 9, 0, 0, 0, 0, 0, 0}));
}

TEST(Ring, GrowsWhileWrappedAndClearGivesTheMemoryBack) {
  Ring r(8);
  r.append(Bytes{1, 2, 3, 4, 5, 6});
  Bytes skip(4);
  r.take(skip);
  r.append(Bytes{7, 8, 9, 10, 11});  // wraps
  r.append(Bytes{12, 13, 14, 15, 16, 17, 18});  // does not fit: grows
  EXPECT_EQ(r.capacity(), 16u);
  EXPECT_EQ(drain(r), (Bytes{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
  r.append(Bytes(40, 1));
  EXPECT_EQ(r.capacity(), 64u);
  r.clear();
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.capacity(), 8u);
  r.append(Bytes{3, 4});
  EXPECT_EQ(drain(r), (Bytes{3, 4}));
}

TEST(Ring, LimitedAppendsNeverGrowARingAsLargeAsTheCap) {
  Ring r(16);
  for (const std::size_t n : {std::size_t{10}, std::size_t{16}, std::size_t{40}, std::size_t{3}}) {
    r.appendLimited(Bytes(n, 1), 16);
    EXPECT_LE(r.size(), 16u);
    EXPECT_EQ(r.capacity(), 16u);
  }
}

// A long run of appends (limited and not), takes and clears checked byte by byte against the
// same operations on a deque: every byte comes out once, in order, wherever the ring wrapped
// or grew.
TEST(Ring, BehavesAsADequeSampleBySample) {
  std::mt19937 gen(7);
  auto upTo = [&](int n) { return static_cast<std::size_t>(std::uniform_int_distribution<int>(0, n)(gen)); };
  Ring r(64);
  std::deque<std::uint8_t> model;
  std::uint8_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    Bytes in(upTo(200));
    for (auto& b : in) b = next++;
    switch (upTo(9)) {
      case 0:
        r.append(in);
        model.insert(model.end(), in.begin(), in.end());
        break;
      case 1:
        r.clear();
        model.clear();
        break;
      case 2:
      case 3:
      case 4:
      case 5: {
        const std::size_t cap = 60 + upTo(40);
        r.appendLimited(in, cap);
        AppendLimited(model, in, cap);
        break;
      }
      default: {
        Bytes out(upTo(120));
        const std::size_t n = r.take(out);
        ASSERT_EQ(n, std::min(out.size(), model.size())) << "step " << step;
        for (std::size_t i = 0; i < n; ++i, model.pop_front()) ASSERT_EQ(out[i], model.front()) << "step " << step;
      }
    }
    ASSERT_EQ(r.size(), model.size()) << "step " << step;
  }
  EXPECT_EQ(drain(r), Bytes(model.begin(), model.end()));
}

}  // namespace
}  // namespace orbalt::audio

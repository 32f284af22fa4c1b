#include "media/tones.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <numbers>
#include <vector>

namespace orbalt::media {
namespace {

using namespace std::chrono_literals;

std::int16_t at(const PCM& p, std::size_t i) {
  return static_cast<std::int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
}

bool silentFrom(const PCM& p, std::size_t sample) {
  for (std::size_t i = sample; i < p.size() / 2; ++i) {
    if (at(p, i) != 0) return false;
  }
  return true;
}

TEST(Tones, Cadences) {
  const PCM ring = Ringback();
  ASSERT_EQ(ring.size(), 80000u);
  EXPECT_TRUE(silentFrom(ring, 8000));
  EXPECT_NE(at(ring, 7999), 0);
  const PCM busy = Busy();
  ASSERT_EQ(busy.size(), 11200u);
  EXPECT_TRUE(silentFrom(busy, 2800));
  EXPECT_EQ(Beep().size(), 3200u);
  // Every cycle starts at phase 0 and each sample is cut toward zero.
  EXPECT_EQ(at(ring, 0), 0);
  for (std::size_t i : {1u, 5u, 100u, 7999u}) {
    const double want = std::sin(2 * std::numbers::pi * 425 * double(i) / 8000) * 0.25 * 32767;
    EXPECT_EQ(at(ring, i), static_cast<std::int16_t>(want)) << i;
  }
}

TEST(Tones, DTMFToneMixesTheKeysFrequencies) {
  const PCM hash = DTMFTone('#', 100ms);
  ASSERT_EQ(hash.size(), 1600u);
  for (std::size_t i : {1u, 17u, 799u}) {
    const double t = double(i) / 8000;
    const double want = (std::sin(2 * std::numbers::pi * 941 * t) +
                         std::sin(2 * std::numbers::pi * 1477 * t)) / 2 * 0.5 * 32767;
    EXPECT_EQ(at(hash, i), static_cast<std::int16_t>(want)) << i;
  }
  const PCM x = DTMFTone('x', 100ms);
  EXPECT_EQ(x, PCM(1600, 0));
  // Durations are cut to whole samples.
  EXPECT_EQ(DTMFTone('1', 1ms + 100us).size(), 16u);
  EXPECT_EQ(DTMFTone('1', -5ms).size(), 0u);
}

TEST(Tones, DefaultMOHIsBuiltOnceForEveryone) {
  std::vector<std::future<const PCM*>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [] { return &DefaultMOH(); }));
  }
  const PCM* first = &DefaultMOH();
  for (auto& c : calls) EXPECT_EQ(c.get(), first);
  ASSERT_EQ(first->size(), 126720u);
  for (std::size_t note = 0; note < 24; ++note) EXPECT_EQ(at(*first, note * 2640), 0) << note;
  // The attack: quiet at the start of a note, louder a little later.
  int early = 0, later = 0;
  for (std::size_t i = 1; i < 40; ++i) early = std::max(early, std::abs(int(at(*first, i))));
  for (std::size_t i = 200; i < 240; ++i) later = std::max(later, std::abs(int(at(*first, i))));
  EXPECT_LT(early * 2, later);
}

}  // namespace
}  // namespace orbalt::media

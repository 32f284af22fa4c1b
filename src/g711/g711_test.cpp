#include "g711/g711.h"

#include <gtest/gtest.h>

#include "base/testutil/command.h"

#include <set>
#include <string>
#include <vector>

namespace orbalt::g711 {
namespace {

// Runs a Python snippet with Debian's interpreter and returns what it wrote to stdout.
std::string python(const std::string& code) {
  return testutil::RunCommand("/usr/bin/python3 -W ignore -c '" + code + "'");
}

std::vector<std::uint8_t> everySample() {
  std::vector<std::uint8_t> pcm;
  for (int s = -32768; s <= 32767; ++s) {
    pcm.push_back(static_cast<std::uint8_t>(s & 0xFF));
    pcm.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
  }
  return pcm;
}

constexpr const char* kAllSamples =
    "import audioop,struct,sys; pcm=struct.pack(\"<65536h\",*range(-32768,32768)); ";

TEST(G711, ALawMatchesAudioopForEverySample) {
  const std::string ref = python(std::string(kAllSamples) +
                                 "sys.stdout.buffer.write(audioop.lin2alaw(pcm,2))");
  ASSERT_EQ(ref.size(), 65536u);
  const auto got = Encode(kPCMA, everySample());
  ASSERT_EQ(got.size(), 65536u);
  for (int i = 0; i < 65536; ++i) {
    ASSERT_EQ(got[i], static_cast<std::uint8_t>(ref[i])) << "sample " << i - 32768;
  }
}

// audioop drops the two low bits before coding mu-law (floor division, so negative samples move
// away from zero); our coder keeps the full 16 bits. The two agree except on 381 negative
// samples, where audioop's answer is exactly ours for the sample rounded down to a multiple of 4.
TEST(G711, ULawMatchesAudioopExceptWhereItTruncatesTo14Bits) {
  const std::string ref = python(std::string(kAllSamples) +
                                 "sys.stdout.buffer.write(audioop.lin2ulaw(pcm,2))");
  ASSERT_EQ(ref.size(), 65536u);
  const auto pcm = everySample();
  const auto got = Encode(kPCMU, pcm);
  ASSERT_EQ(got.size(), 65536u);
  std::set<int> differ;
  for (int i = 0; i < 65536; ++i) {
    const int s = i - 32768;
    const auto want = static_cast<std::uint8_t>(ref[i]);
    if (got[i] == want) continue;
    differ.insert(s);
    EXPECT_LT(s, 0);
    EXPECT_EQ(std::abs(int(got[i]) - int(want)), 1) << "sample " << s;
    const int truncated = s >= 0 ? s & ~3 : -(((-s) + 3) & ~3);
    const int j = truncated + 32768;
    EXPECT_EQ(got[j], want) << "sample " << s;
  }
  EXPECT_EQ(differ.size(), 381u);
  // The set is exactly the negative samples whose 14-bit truncation changes their code.
  std::set<int> expected;
  for (int s = -32768; s < 0; ++s) {
    const int t = -(((-s) + 3) & ~3);
    if (got[s + 32768] != got[t + 32768]) expected.insert(s);
  }
  EXPECT_EQ(differ, expected);
}

TEST(G711, DecodeMatchesAudioopForEveryCode) {
  for (int pt : {kPCMU, kPCMA}) {
    const std::string fn = pt == kPCMA ? "alaw2lin" : "ulaw2lin";
    const std::string ref =
        python("import audioop,sys; sys.stdout.buffer.write(audioop." + fn + "(bytes(range(256)),2))");
    std::vector<std::uint8_t> codes(256);
    for (int i = 0; i < 256; ++i) codes[i] = static_cast<std::uint8_t>(i);
    const auto got = Decode(pt, codes);
    ASSERT_EQ(got.size(), 512u);
    EXPECT_EQ(std::string(got.begin(), got.end()), ref) << fn;
  }
}

TEST(G711, RoundTripOfEveryCodeIsStable) {
  std::vector<std::uint8_t> codes(256);
  for (int i = 0; i < 256; ++i) codes[i] = static_cast<std::uint8_t>(i);
  // A-law has no code pair with the same value; mu-law's 0x7F and 0xFF both mean 0.
  EXPECT_EQ(Encode(kPCMA, Decode(kPCMA, codes)), codes);
  auto mu = Encode(kPCMU, Decode(kPCMU, codes));
  mu[0x7F] = 0x7F;
  EXPECT_EQ(mu, codes);
}

TEST(G711, Basics) {
  const std::vector<std::uint8_t> zero = {0, 0};
  EXPECT_EQ(Encode(kPCMU, zero), std::vector<std::uint8_t>{0xFF});
  EXPECT_EQ(Encode(kPCMA, zero), std::vector<std::uint8_t>{0xD5});
  EXPECT_EQ(Decode(kPCMU, std::vector<std::uint8_t>{0xFF}), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(Decode(kPCMA, std::vector<std::uint8_t>{0xD5}), (std::vector<std::uint8_t>{8, 0}));
  EXPECT_EQ(EncodeALaw(0), 0xD5);
  EXPECT_EQ(EncodeALaw(-1), 0x55);
  // Payload types other than 8 are mu-law.
  EXPECT_EQ(Encode(18, zero), Encode(kPCMU, zero));
  // A trailing odd byte carries no sample.
  EXPECT_EQ(Encode(kPCMU, std::vector<std::uint8_t>(321)).size(), 160u);
}

}  // namespace
}  // namespace orbalt::g711

#include "media/dtmf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "base/testutil/command.h"
#include "base/testutil/temp_dir.h"
#include "media/tones.h"

namespace orbalt::media {
namespace {

using namespace std::chrono_literals;

using testutil::RunCommand;

PCM bytes(const std::string& s) { return PCM(s.begin(), s.end()); }

constexpr const char* kRaw = " -r 8000 -c 1 -b 16 -e signed-integer -t raw ";

// A dual tone made by sox, one of its tones (the row or the column) scaled by `vol` before
// sox mixes in the other.
PCM soxKey(char key, double seconds, double rowVol = 1, double colVol = 1) {
  const auto pos = dtmfKeys.find(key);
  const std::string len = std::to_string(seconds);
  double first = dtmfCols[pos % 4], second = dtmfRows[pos / 4], vol = colVol;
  if (rowVol < colVol) {
    std::swap(first, second);
    vol = rowVol;
  }
  return bytes(RunCommand("sox -R -n" + std::string(kRaw) + "- synth " + len + " sine " +
                   std::to_string(first) + " vol " + std::to_string(vol) + " synth " + len +
                   " sine mix " + std::to_string(second)));
}

std::int16_t sampleAt(const PCM& p, std::size_t i) {
  return static_cast<std::int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
}

PCM scaled(const PCM& p, double gain) {
  PCM out(p.size());
  for (std::size_t i = 0; i < p.size() / 2; ++i) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(sampleAt(p, i) * gain));
    out[2 * i] = v & 0xFF;
    out[2 * i + 1] = v >> 8;
  }
  return out;
}

// Gaussian noise of the given RMS added to `p` (fixed seed: the same every run).
PCM withNoise(const PCM& p, double rms, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0, rms);
  PCM out(p.size());
  for (std::size_t i = 0; i < p.size() / 2; ++i) {
    const double v = std::clamp(sampleAt(p, i) + noise(gen), -32768.0, 32767.0);
    const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    out[2 * i] = s & 0xFF;
    out[2 * i + 1] = s >> 8;
  }
  return out;
}

PCM silence(int blocks) { return PCM(320 * blocks, 0); }

PCM cat(std::initializer_list<PCM> parts) {
  PCM out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

double rms(const PCM& p) {
  double e = 0;
  for (std::size_t i = 0; i < p.size() / 2; ++i) e += double(sampleAt(p, i)) * sampleAt(p, i);
  return std::sqrt(e / double(p.size() / 2));
}

std::string detect(const PCM& p) { return NewDTMFDetector().Process(p); }

TEST(DTMF, EveryKeyFromOurToneAndFromSox) {
  for (char key : dtmfKeys) {
    const PCM ours = DTMFTone(key, 100ms);
    EXPECT_EQ(detect(ours), std::string(1, key)) << "ours " << key;
    EXPECT_EQ(detect(withNoise(ours, rms(ours) / 3)), std::string(1, key)) << "noisy " << key;
    const PCM sox = soxKey(key, 0.1);
    ASSERT_EQ(sox.size(), 1600u);
    EXPECT_EQ(detect(sox), std::string(1, key)) << "sox " << key;
  }
}

TEST(DTMF, SoxToneWithSoxNoise) {
  testutil::TempDir dir;
  const std::string fmt = " -t raw -r 8000 -c 1 -b 16 -e signed-integer ";
  const auto tone = dir / "tone.raw";
  const auto noise = dir / "noise.raw";
  for (char key : std::string("159D*#")) {
    const PCM t = soxKey(key, 0.2);
    dir.Write("tone.raw", std::string(t.begin(), t.end()));
    RunCommand("sox -R -n" + std::string(kRaw) + noise.string() + " synth 0.2 whitenoise");
    // Noise at a third of the tone's amplitude (about 10 dB below it) leaves the key.
    EXPECT_EQ(detect(bytes(RunCommand("sox -R -m -v 1" + fmt + tone.string() + " -v 0.3" + fmt +
                               noise.string() + fmt + "-"))),
              std::string(1, key))
        << key;
    // Noise stronger than the tone drowns it.
    EXPECT_EQ(detect(bytes(RunCommand("sox -R -m -v 0.2" + fmt + tone.string() + " -v 1" + fmt +
                               noise.string() + fmt + "-"))),
              "")
        << key;
  }
}

TEST(DTMF, TwistLimits) {
  struct Case {
    double rowVol, colVol;
    bool found;
  };
  // Limits in power: the column up to 6.3 times the row, the row up to 4 times the column.
  const Case cases[] = {
      {0.45, 1, true},   // column 4.9 times the row
      {0.35, 1, false},  // column 8.2 times the row
      {1, 0.6, true},    // row 2.8 times the column
      {1, 0.4, false},   // row 6.3 times the column
  };
  for (const auto& c : cases) {
    for (char key : std::string("1593D*")) {
      const PCM p = soxKey(key, 0.1, c.rowVol, c.colVol);
      EXPECT_EQ(detect(p), c.found ? std::string(1, key) : "")
          << key << " row " << c.rowVol << " col " << c.colVol;
    }
  }
}

TEST(DTMF, NoKeyInSilenceSingleToneQuietToneOrNoise) {
  const double f[] = {1000};
  EXPECT_EQ(detect(silence(50)), "");
  EXPECT_EQ(detect(sine(f, 8000, 0, 0.5)), "");
  const PCM quiet = scaled(DTMFTone('1', 1s), 0.02);
  ASSERT_LT(rms(quiet), 200);
  EXPECT_EQ(detect(quiet), "");
  EXPECT_EQ(detect(withNoise(silence(50), 3000)), "");
  // A key's two tones inside a chord of five (music) carry too little of the energy; with one
  // tone more they would pass.
  const double chord[] = {697, 1209, 400, 2000, 3000};
  EXPECT_EQ(detect(sine(chord, 8000, 0, 0.6)), "");
  const double fewer[] = {697, 1209, 400};
  EXPECT_EQ(detect(sine(fewer, 8000, 0, 0.6)), "1");
}

TEST(DTMF, ReportingOfHeldRepeatedAndFollowingKeys) {
  const PCM one = DTMFTone('1', 40ms);  // two blocks
  const PCM two = DTMFTone('2', 40ms);
  struct Case {
    const char* name;
    PCM audio;
    std::string keys;
  };
  const Case cases[] = {
      {"one block is not enough", DTMFTone('1', 20ms), ""},
      {"two blocks", one, "1"},
      {"held for a second", DTMFTone('1', 1s), "1"},
      {"two silent blocks between bursts", cat({one, silence(2), one}), "11"},
      {"one silent block between bursts", cat({one, silence(1), one}), "1"},
      {"another key right after: needs three blocks",
       cat({one, DTMFTone('2', 40ms), silence(3)}), "1"},
      {"another key right after, three blocks", cat({one, DTMFTone('2', 60ms)}), "12"},
      {"another key after a pause", cat({one, silence(2), two}), "12"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect(c.audio), c.keys) << c.name;
}

TEST(DTMF, ReportedAtTheSecondBlock) {
  DTMFDetector d;
  const PCM tone = DTMFTone('7', 1s);
  EXPECT_EQ(d.Process(std::span(tone).subspan(0, 320)), "");
  EXPECT_EQ(d.Process(std::span(tone).subspan(320, 320)), "7");
  EXPECT_EQ(d.Process(std::span(tone).subspan(640)), "");
}

TEST(DTMF, PiecesGiveTheSameKeysAsOneBuffer) {
  const PCM audio = cat({DTMFTone('5', 60ms), silence(3), DTMFTone('#', 50ms), silence(2),
                         DTMFTone('5', 45ms), DTMFTone('0', 70ms)});
  const std::string whole = detect(audio);
  EXPECT_EQ(whole, "5#50");
  for (std::size_t piece : {2u, 100u, 318u, 322u, 1000u}) {
    DTMFDetector d;
    std::string keys;
    for (std::size_t i = 0; i < audio.size(); i += piece) {
      keys += d.Process(std::span(audio).subspan(i, std::min(piece, audio.size() - i)));
    }
    EXPECT_EQ(keys, whole) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace orbalt::media

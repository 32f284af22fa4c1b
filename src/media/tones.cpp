#include "media/tones.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/pcm.h"
#include "media/dtmf.h"

namespace orbalt::media {

namespace {

constexpr double kRate = 8000;

void put(PCM& out, std::size_t i, double v) { audio::PutSample(out, i, static_cast<std::int16_t>(v)); }

// A tone of `on` samples followed by `off` samples of silence.
PCM cadence(double freq, std::size_t on, std::size_t off) {
  const double f[] = {freq};
  PCM out = sine(f, on, 0, 0.25);
  out.resize(out.size() + 2 * off, 0);
  return out;
}

}  // namespace

PCM sine(std::span<const double> freqs, std::size_t n, std::size_t start, double amplitude) {
  PCM out(2 * n, 0);
  if (freqs.empty()) return out;
  for (std::size_t i = 0; i < n; ++i) {
    double sum = 0;
    for (double f : freqs) {
      sum += std::sin(2 * std::numbers::pi * f * static_cast<double>(start + i) / kRate);
    }
    put(out, i, sum / static_cast<double>(freqs.size()) * amplitude * 32767);
  }
  return out;
}

PCM Ringback() { return cadence(425, 8000, 32000); }

PCM Busy() { return cadence(425, 2800, 2800); }

PCM DTMFTone(char key, std::chrono::nanoseconds d) {
  const long long ns = std::max<long long>(d.count(), 0);
  // Samples = 8000 × seconds, cut to a whole number, without overflowing for long durations.
  const auto n = static_cast<std::size_t>(ns / 1'000'000'000 * 8000 + ns % 1'000'000'000 * 8000 /
                                                                           1'000'000'000);
  const auto pos = dtmfKeys.find(key);
  if (key == 0 || pos == dtmfKeys.npos) return PCM(2 * n, 0);
  const double f[] = {dtmfRows[pos / 4], dtmfCols[pos % 4]};
  return sine(f, n, 0, 0.5);
}

PCM Beep() {
  const double f[] = {1000};
  return sine(f, 1600, 0, 0.25);
}

namespace {

PCM buildMOH() {
  constexpr double notes[] = {261.6, 329.6, 392.0, 523.3, 392.0, 329.6, 293.7, 349.2,
                              440.0, 587.3, 440.0, 349.2, 246.9, 293.7, 392.0, 493.9,
                              392.0, 293.7, 261.6, 329.6, 392.0, 523.3, 392.0, 329.6};
  constexpr std::size_t kNote = 2640;
  PCM out(2 * kNote * std::size(notes), 0);
  std::size_t i = 0;
  for (double f : notes) {
    for (std::size_t j = 0; j < kNote; ++j, ++i) {
      const double t = static_cast<double>(j);
      // A 25 ms linear attack and an exponential decay over the note.
      const double env = std::min(1.0, t / 200) * std::exp(-3 * t / kNote) * 0.18;
      const double v = std::sin(2 * std::numbers::pi * f * t / kRate) +
                       0.3 * std::sin(4 * std::numbers::pi * f * t / kRate);
      put(out, i, v * env * 32767);
    }
  }
  return out;
}

}  // namespace

const PCM& DefaultMOH() {
  // Built on first use; the language makes concurrent first calls wait for one build.
  static const PCM moh = buildMOH();
  return moh;
}

}  // namespace orbalt::media

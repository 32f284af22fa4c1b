#include "media/dtmf.h"

#include <cmath>
#include <numbers>

namespace orbalt::media {

DTMFDetector::DTMFDetector() {
  for (int i = 0; i < 4; ++i) {
    rowK_[i] = 2 * std::cos(2 * std::numbers::pi * dtmfRows[i] / 8000);
    colK_[i] = 2 * std::cos(2 * std::numbers::pi * dtmfCols[i] / 8000);
  }
  buf_.reserve(kBlock);
}

std::string DTMFDetector::Process(std::span<const std::uint8_t> pcm) {
  std::string keys;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    buf_.push_back(static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8)));
    if (buf_.size() == kBlock) {
      if (block(classify())) keys.push_back(rep_);
      buf_.clear();
    }
  }
  return keys;
}

namespace {

double goertzel(const std::vector<double>& x, double k) {
  double s1 = 0, s2 = 0;  // s(n-1), s(n-2)
  for (double v : x) {
    const double s = v + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s2 * s2 + s1 * s1 - k * s1 * s2;
}

// The strongest filter, the lower frequency winning a tie; -1 when another filter comes within
// 5 times (in power) of it.
int strongest(const std::array<double, 4>& p) {
  int best = 0;
  for (int i = 1; i < 4; ++i) {
    if (p[i] > p[best]) best = i;
  }
  for (int i = 0; i < 4; ++i) {
    if (i != best && 5 * p[i] > p[best]) return -1;
  }
  return best;
}

}  // namespace

char DTMFDetector::classify() const {
  constexpr double n = kBlock;
  double energy = 0;
  for (double v : buf_) energy += v * v;
  if (energy / n < 40000) return 0;  // below an RMS level of 200

  std::array<double, 4> rowP{}, colP{};
  for (int i = 0; i < 4; ++i) {
    rowP[i] = goertzel(buf_, rowK_[i]);
    colP[i] = goertzel(buf_, colK_[i]);
  }
  const int r = strongest(rowP);
  const int c = strongest(colP);
  if (r < 0 || c < 0) return 0;
  // Twist: the column tone may be up to 6.3 times, the row tone up to 4 times the other.
  if (colP[c] > 6.3 * rowP[r] || rowP[r] > 4 * colP[c]) return 0;
  // Speech, music and noise spread their energy; a key puts nearly all of it into two tones.
  if ((rowP[r] + colP[c]) / (0.5 * n * energy) < 0.45) return 0;
  return dtmfKeys[r * 4 + c];
}

bool DTMFDetector::block(char k) {
  if (k != 0 && k == last_) {
    ++count_;
  } else {
    last_ = k;
    count_ = 1;
  }
  if (reported_) {
    if (k == rep_) {
      gap_ = 0;
    } else if (++gap_ >= 2) {
      reported_ = false;
    }
    return false;
  }
  if (k != 0 && count_ >= 2) {
    reported_ = true;
    gap_ = 0;
    rep_ = k;
    return true;
  }
  return false;
}

}  // namespace orbalt::media

// In-band DTMF: finds keypad tones in the exchange's PCM (GSM voice ports, G.711 streams that
// carry no telephone events) with eight Goertzel filters over 20 ms blocks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orbalt::media {

// The keys in row-major order over the grid of row (697..941 Hz) and column (1209..1633 Hz) tones.
inline constexpr std::string_view dtmfKeys = "123A456B789C*0#D";
inline constexpr std::array<double, 4> dtmfRows = {697, 770, 852, 941};
inline constexpr std::array<double, 4> dtmfCols = {1209, 1336, 1477, 1633};

// One detector per audio source, used by one thread.
class DTMFDetector {
 public:
  DTMFDetector();

  // The keys newly pressed in `pcm` (16-bit little-endian, any length), in order. Samples that do
  // not complete a block wait for the next call; a trailing odd byte is ignored.
  std::string Process(std::span<const std::uint8_t> pcm);

 private:
  static constexpr int kBlock = 160;

  char classify() const;
  bool block(char k);

  std::array<double, 4> rowK_{};
  std::array<double, 4> colK_{};
  std::vector<double> buf_;
  char last_ = 0;     // key of the previous block
  int count_ = 0;     // consecutive blocks that found last_
  bool reported_ = false;
  int gap_ = 0;       // blocks since the reported key was last seen
  char rep_ = 0;
};

inline DTMFDetector NewDTMFDetector() { return DTMFDetector(); }

}  // namespace orbalt::media

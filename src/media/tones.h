// The tones the exchange plays itself, as PCM (16-bit little-endian, 8000 Hz, mono). Callers loop
// the ringback and busy cycles for as long as the tone should sound.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace orbalt::media {

using PCM = std::vector<std::uint8_t>;

// One 5 s cycle: 425 Hz for 1 s, then 4 s of silence.
PCM Ringback();
// One 0.7 s cycle: 425 Hz for 0.35 s, then 0.35 s of silence.
PCM Busy();
// The key's two frequencies for `d` (8000 samples a second, cut to whole samples); silence of
// that length for a character that is not a key.
PCM DTMFTone(char key, std::chrono::nanoseconds d);
// 1000 Hz for 0.2 s.
PCM Beep();
// The built-in hold melody, 7.92 s, built on first use and shared (read-only) by every caller.
const PCM& DefaultMOH();

// n samples of the average of sines at `freqs`, from sample index `start`, scaled by `amplitude`
// of full scale and cut toward zero.
PCM sine(std::span<const double> freqs, std::size_t n, std::size_t start, double amplitude);

}  // namespace orbalt::media

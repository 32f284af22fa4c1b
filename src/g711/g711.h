// G.711 (ITU-T) between the exchange's PCM (signed 16-bit little-endian, 8000 Hz, mono) and the
// one-byte-per-sample codes that RTP carries: payload type 8 is A-law, every other type mu-law.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orbalt::g711 {

inline constexpr int kPCMU = 0;
inline constexpr int kPCMA = 8;

// One code byte per whole sample of `pcm` (a trailing odd byte is ignored).
std::vector<std::uint8_t> Encode(int pt, std::span<const std::uint8_t> pcm);

// Two PCM bytes per code byte.
std::vector<std::uint8_t> Decode(int pt, std::span<const std::uint8_t> codes);

// The same into the caller's buffer, for the media threads, which allocate nothing per frame:
// as much as `out` holds; returns the bytes written.
std::size_t EncodeTo(int pt, std::span<const std::uint8_t> pcm, std::span<std::uint8_t> out);
std::size_t DecodeTo(int pt, std::span<const std::uint8_t> codes, std::span<std::uint8_t> out);

// The A-law code of one sample.
std::uint8_t EncodeALaw(std::int16_t sample);

}  // namespace orbalt::g711

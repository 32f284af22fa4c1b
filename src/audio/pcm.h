// 16-bit little-endian PCM held as bytes, as every channel, tone and recording carries it:
// reading and writing single samples, and buffers of live audio that must not grow without
// bound (a producer that runs ahead of its consumer loses its oldest audio, never its newest,
// so what is heard stays current).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

namespace orbalt::audio {

// Sample `i` of `pcm` (a byte array, vector, span or deque holding at least 2 * i + 2 bytes).
template <class Buf>
std::int16_t SampleAt(const Buf& pcm, std::size_t i) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i]) |
                                   static_cast<std::uint16_t>(pcm[2 * i + 1]) << 8);
}

// Writes `v` as sample `i` of `pcm`.
template <class Buf>
void PutSample(Buf& pcm, std::size_t i, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  pcm[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
  pcm[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
}

// How many of the oldest bytes go when `total` bytes are held against `cap`: the overshoot,
// rounded up to whole samples so what stays starts on a sample boundary (an odd overshoot
// therefore leaves one byte under the cap), and never more than there are.
inline std::size_t LimitDrop(std::size_t total, std::size_t cap) {
  if (total <= cap) return 0;
  std::size_t drop = total - cap;
  drop += drop % 2;
  return std::min(drop, total);  // a zero cap must not run past the end
}

// Appends `pcm` to `buf` (a vector or deque of bytes), then drops the oldest bytes beyond
// `cap` as LimitDrop says.
template <class Buf>
void AppendLimited(Buf& buf, std::span<const std::uint8_t> pcm, std::size_t cap) {
  buf.insert(buf.end(), pcm.begin(), pcm.end());
  const std::size_t drop = LimitDrop(buf.size(), cap);
  buf.erase(buf.begin(), std::next(buf.begin(), static_cast<std::ptrdiff_t>(drop)));
}

}  // namespace orbalt::audio

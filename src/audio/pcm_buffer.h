// Buffers of live 16-bit PCM that must not grow without bound: a producer that runs ahead of
// its consumer loses its oldest audio, never its newest, so what is heard stays current.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

namespace orbalt::audio {

// Appends `pcm` to `buf` (a vector or deque of bytes), then drops the oldest bytes beyond
// `cap`. The drop is rounded up to whole samples so the buffer keeps starting on a sample
// boundary; an odd overshoot therefore leaves one byte under the cap.
template <class Buf>
void AppendLimited(Buf& buf, std::span<const std::uint8_t> pcm, std::size_t cap) {
  buf.insert(buf.end(), pcm.begin(), pcm.end());
  if (buf.size() <= cap) return;
  std::size_t drop = buf.size() - cap;
  drop += drop % 2;
  drop = std::min(drop, buf.size());  // a zero cap must not run past the end
  buf.erase(buf.begin(), std::next(buf.begin(), static_cast<std::ptrdiff_t>(drop)));
}

}  // namespace orbalt::audio

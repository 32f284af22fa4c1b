#include "audio/ring.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "audio/pcm.h"

namespace orbalt::audio {

Ring::Ring(std::size_t capacity)
    : base_(std::bit_ceil(std::max<std::size_t>(capacity, 1))),
      buf_(new std::uint8_t[base_]),
      mask_(base_ - 1) {}

void Ring::append(std::span<const std::uint8_t> pcm) {
  if (pcm.empty()) return;
  if (size_ + pcm.size() > capacity()) grow(size_ + pcm.size());
  const std::size_t tail = (head_ + size_) & mask_;
  const std::size_t first = std::min(pcm.size(), capacity() - tail);
  std::memcpy(&buf_[tail], pcm.data(), first);
  std::memcpy(&buf_[0], pcm.data() + first, pcm.size() - first);
  size_ += pcm.size();
}

void Ring::appendLimited(std::span<const std::uint8_t> pcm, std::size_t cap) {
  const std::size_t drop = LimitDrop(size_ + pcm.size(), cap);
  if (drop <= size_) {
    this->drop(drop);
    append(pcm);
    return;
  }
  // Everything held goes, and the start of `pcm` with it.
  const std::size_t skip = drop - size_;
  this->drop(size_);
  append(pcm.subspan(skip));
}

std::size_t Ring::take(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), size_);
  if (n == 0) return 0;
  const std::size_t first = std::min(n, capacity() - head_);
  std::memcpy(out.data(), &buf_[head_], first);
  std::memcpy(out.data() + first, &buf_[0], n - first);
  drop(n);
  return n;
}

void Ring::clear() {
  head_ = size_ = 0;
  if (capacity() == base_) return;
  buf_.reset(new std::uint8_t[base_]);
  mask_ = base_ - 1;
}

void Ring::drop(std::size_t n) {
  size_ -= n;
  // Emptied, it starts again at the front: live audio, taken as fast as it comes, then keeps
  // to the first few hundred bytes, which stay in the processor's cache, instead of walking
  // through the whole buffer.
  head_ = size_ == 0 ? 0 : (head_ + n) & mask_;
}

void Ring::grow(std::size_t need) {
  const std::size_t cap = std::bit_ceil(need);
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[cap]);
  const std::size_t n = size_;
  take(std::span(buf.get(), n));
  buf_ = std::move(buf);
  mask_ = cap - 1;
  head_ = 0;
  size_ = n;
}

}  // namespace orbalt::audio

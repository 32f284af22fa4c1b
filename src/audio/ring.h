// A queue of PCM bytes in one ring of memory, for audio that one task appends and another takes
// a frame at a time (a channel's play queue). Appending and taking copy whole runs, and nothing
// is allocated as long as it holds no more than its capacity: live audio kept under a cap never
// allocates once the ring is as large as the cap. Not thread-safe; its owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace orbalt::audio {

class Ring {
 public:
  // Room for `capacity` bytes (rounded up to a power of two) before it first grows.
  explicit Ring(std::size_t capacity);

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return mask_ + 1; }

  // Appends all of `pcm`, growing when it does not fit.
  void append(std::span<const std::uint8_t> pcm);
  // Appends `pcm` and drops the oldest bytes beyond `cap` as AppendLimited does, without ever
  // holding more than the result: within a capacity of at least `cap` it never allocates.
  void appendLimited(std::span<const std::uint8_t> pcm, std::size_t cap);
  // Moves the oldest bytes into `out`, as many as are held up to its size; returns how many.
  std::size_t take(std::span<std::uint8_t> out);
  // Empties the ring and gives back memory it grew beyond its first capacity.
  void clear();
  // Drops the oldest `n` bytes (all of them when fewer are held), on any boundary.
  void discard(std::size_t n) { drop(n < size_ ? n : size_); }

 private:
  void drop(std::size_t n);
  void grow(std::size_t need);

  std::size_t base_;  // the first capacity, which clear returns to
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t mask_;  // capacity - 1
  std::size_t head_ = 0;  // the oldest byte
  std::size_t size_ = 0;
};

}  // namespace orbalt::audio

// Byte-stream interfaces shared by the packages: a read reports how many bytes it delivered and,
// separately, why it stopped (ErrEOF at the end), so that the bytes of a last short read are
// never lost with its error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace orbalt::base {

// The outcome of one read: `n` bytes were delivered, then `err` stopped it (none for a full read).
struct IoResult {
  std::size_t n = 0;
  std::optional<Error> err;

  bool Eof() const { return err && err->Is(ErrEOF); }
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to out.size() bytes; a read that delivers 0 bytes always has an error.
  virtual IoResult Read(std::span<std::uint8_t> out) = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Fills `out` from `offset`; fewer bytes than asked always come with an error (ErrEOF at the end).
  virtual IoResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails; on failure nothing is promised about how much was written.
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;

  Result<std::size_t> Write(std::string_view s) {
    return Write(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Result<> Close() = 0;
};

class WriteCloser : public Writer, public Closer {};

// A sink in memory.
class BufferWriter : public Writer {
 public:
  using Writer::Write;
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    buf_.insert(buf_.end(), data.begin(), data.end());
    return data.size();
  }
  std::string& Buffer() { return buf_; }

 private:
  std::string buf_;
};

}  // namespace orbalt::base

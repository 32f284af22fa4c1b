// A data file of any bytes opens as an encrypted stream or gives ErrCorrupt, and reads at any
// position give bytes, end of file or ErrCorrupt, never a crash. Half of the inputs are real
// streams of the fixed key, cut short or with one byte changed: every byte the reader hands out
// from them is the byte that was written there.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "vault/key.h"
#include "vault/stream.h"

namespace {

using orbalt::vault::Key;

const Key& FixedKey() {
  static const Key key = *orbalt::vault::NewKey(std::string_view("0123456789abcdef0123456789abcdef"));
  return key;
}

class Source : public orbalt::base::ReaderAt {
 public:
  explicit Source(std::string_view data) : data_(data) {}
  orbalt::base::IoResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    if (offset < 0) return {0, orbalt::base::Error("отрицательное смещение")};
    if (static_cast<std::uint64_t>(offset) >= data_.size()) return {0, orbalt::base::ErrEOF};
    const std::size_t n = std::min(out.size(), data_.size() - static_cast<std::size_t>(offset));
    std::memcpy(out.data(), data_.data() + offset, n);
    if (n < out.size()) return {n, orbalt::base::ErrEOF};
    return {n, std::nullopt};
  }

 private:
  std::string_view data_;
};

}  // namespace

struct Op {
  int kind;  // 0 ReadAt, 1 Read at the position, 2 Seek
  std::size_t len;
  std::int64_t at;
  int whence;
};

// The input: the stream's bytes (or, for a stream of ours, its plaintext), then the reads, how
// the stream is damaged and which kind it is, taken from the end.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool ours = in.ConsumeBool();
  std::vector<Op> ops(in.ConsumeIntegralInRange(0, 8));
  for (auto& op : ops) {
    op.kind = in.ConsumeIntegralInRange(0, 2);
    op.len = in.ConsumeIntegralInRange<std::size_t>(0, 3 * 65536);
    op.at = in.ConsumeIntegral<std::int64_t>();
    op.whence = in.ConsumeIntegralInRange(0, 2);
  }
  std::string plain;  // what was written, when the stream is ours
  std::string stream;
  if (ours) {
    // A few kilobytes repeated make streams of several chunks.
    const int copies = in.ConsumeIntegralInRange(1, 40);
    const auto cut = in.ConsumeIntegral<std::uint32_t>();
    const auto flip = in.ConsumeIntegral<std::uint32_t>();
    const auto mask = in.ConsumeIntegral<std::uint8_t>();
    const std::string piece = in.ConsumeRemainingBytesAsString();
    for (int i = 0; i < copies; ++i) plain += piece;
    stream = FixedKey().Encrypt(plain);
    if (cut % 3 == 0) stream.resize(cut / 3 % (stream.size() + 1));
    if (!stream.empty()) stream[flip % stream.size()] ^= static_cast<char>(mask);
  } else {
    stream = in.ConsumeRemainingBytesAsString();
  }

  Source source(stream);
  auto reader = FixedKey().NewReader(source, static_cast<std::int64_t>(stream.size()));
  if (!reader) return 0;
  auto& r = **reader;
  FUZZ_CHECK(r.Size() >= 0 && r.Size() <= static_cast<std::int64_t>(stream.size()));
  const auto same = [&](std::span<const std::uint8_t> got, std::int64_t at) {
    if (!ours) return;
    FUZZ_CHECK(at >= 0 && at + static_cast<std::int64_t>(got.size()) <=
                              static_cast<std::int64_t>(plain.size()));
    FUZZ_CHECK(std::memcmp(got.data(), plain.data() + at, got.size()) == 0);
  };

  std::vector<std::uint8_t> buf;
  for (const auto& op : ops) {
    buf.assign(op.len, 0);
    switch (op.kind) {
      case 0: {
        const auto got = r.ReadAt(buf, op.at);
        FUZZ_CHECK(got.n <= op.len);
        FUZZ_CHECK(got.n == op.len || got.err);
        if (got.n > 0) same(std::span(buf.data(), got.n), op.at);
        break;
      }
      case 1: {
        const auto at = r.Seek(0, 1);
        FUZZ_CHECK(at.has_value());
        const auto got = r.Read(buf);
        FUZZ_CHECK(got.n <= op.len);
        if (got.n > 0) same(std::span(buf.data(), got.n), *at);
        break;
      }
      default:
        (void)r.Seek(op.at, op.whence);
        break;
    }
  }
  return 0;
}

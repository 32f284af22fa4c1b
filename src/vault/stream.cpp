/*
 * Turns plaintext into a stream of separately sealed chunks and reads it back at any offset.
 * Key::NewWriter writes the header with a random nonce prefix, and Writer then derives each
 * chunk's nonce from that prefix and the chunk index. Key::NewReader takes the prefix from the
 * header, works out the chunk layout from the file size alone, and proves it by opening the final
 * chunk. Reader afterwards keeps one decrypted chunk in memory and replaces it as offsets move.
 * Key::Encrypt and Key::Decrypt run the same two classes over memory buffers, and Decrypt accepts
 * finished streams only.
 */
#include "vault/stream.h"

#include <algorithm>
#include <cstring>

#include "base/aes_gcm.h"
#include "base/random.h"
#include "vault/detail.h"

namespace orbalt::vault {

namespace {

// This byte is the whole additional data of a chunk. The tag covers it, so a chunk sealed as a
// middle one does not open as the last, which is how a missing end is recognised.
constexpr std::uint8_t kNotLast = 0x00;
constexpr std::uint8_t kLast = 0x01;
// Chunk indexes are 32 bits wide in the nonce; one more chunk would repeat a nonce.
constexpr std::uint64_t kMaxChunks = std::uint64_t{1} << 32;

// The index fills the last four bytes, highest byte first: i = 258 gives 00 00 01 02. Higher bits
// are dropped, so callers must keep i below kMaxChunks.
std::array<std::uint8_t, detail::kNonceSize> ChunkNonce(std::span<const std::uint8_t, 8> prefix,
                                                         std::uint64_t i) {
  std::array<std::uint8_t, detail::kNonceSize> nonce;
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  nonce[8] = static_cast<std::uint8_t>(i >> 24);
  nonce[9] = static_cast<std::uint8_t>(i >> 16);
  nonce[10] = static_cast<std::uint8_t>(i >> 8);
  nonce[11] = static_cast<std::uint8_t>(i);
  return nonce;
}

// A whole stream held in memory, as a random-access source.
class BytesReaderAt : public base::ReaderAt {
 public:
  explicit BytesReaderAt(std::string_view data) : data_(data) {}
  // Follows the rule that a short read returns its bytes together with ErrEOF. The negative check
  // has to come before the cast to unsigned, which would turn -1 into a huge offset.
  base::IoResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    if (offset < 0) return {0, base::Error("vault: negative offset")};
    if (static_cast<std::uint64_t>(offset) >= data_.size()) return {0, base::ErrEOF};
    const std::size_t n = std::min(out.size(), data_.size() - static_cast<std::size_t>(offset));
    std::memcpy(out.data(), data_.data() + offset, n);
    if (n < out.size()) return {n, base::ErrEOF};
    return {n, std::nullopt};
  }

 private:
  std::string_view data_;
};

std::array<std::uint8_t, kHeaderSize> StreamHeader(std::span<const std::uint8_t, 8> prefix) {
  std::array<std::uint8_t, kHeaderSize> header;
  std::memcpy(header.data(), kStreamSignature.data(), kStreamSignature.size());
  std::copy(prefix.begin(), prefix.end(), header.begin() + 8);
  return header;
}

}  // namespace

bool IsStream(std::string_view data) { return data.starts_with(kStreamSignature); }

std::string Seal(std::string_view data) {
  if (auto key = Active()) return key->Encrypt(data);
  return std::string(data);
}

// Rounds up to whole chunks, with at least one because an empty stream still carries a sealed
// empty chunk: 0 gives 32, and 65537 needs two tags and gives 16 + 65537 + 32 = 65585.
std::int64_t StreamSize(std::int64_t plain) {
  const std::int64_t chunks = std::max<std::int64_t>(1, (plain + kChunkPlain - 1) / kChunkPlain);
  return kHeaderSize + plain + 16 * chunks;
}

std::int64_t PlainSize(std::int64_t file_size) {
  // A stream of n chunks whose last holds r bytes is 32 + (n - 1) * 65552 + r long. Adding 65535
  // makes that n * 65552 + r + 15, and r + 15 is at most 65551, so the division yields exactly n.
  // For 65585 bytes it gives 131120 / 65552 = 2.
  const std::int64_t n = (file_size + kChunkPlain - 1) / kChunkSealed;
  if (n < 1) return 0;
  // 17 to 31 bytes: a signature with no room for even an empty chunk; nothing to read.
  return std::max<std::int64_t>(0, file_size - kHeaderSize - 16 * n);
}

// ---- Writer ----

struct Writer::Sealers {
  // Both run under the same key and nonce, and only one of them is ever finished, so a single tag
  // per nonce leaves the writer.
  base::AesGcmSealer notLast, last;
};

// The clamp raises a hold of 0 to 1, since with no room in the buffer the loop in Write would take
// nothing and never end. Larger values than a chunk mean whole chunks.
Writer::Writer(const Key& key, base::Writer& target, std::span<const std::uint8_t, 8> prefix,
               std::size_t hold)
    : key_(key), w_(&target), hold_(std::clamp<std::size_t>(hold, 1, kChunkPlain)) {
  std::copy(prefix.begin(), prefix.end(), prefix_.begin());
  if (hold_ < static_cast<std::size_t>(kChunkPlain)) sealers_ = std::make_unique<Sealers>();
  // Room for the tag is included so that SealChunk can append it without moving the buffer.
  buf_.reserve(hold_ + detail::kTagSize);
}

Writer::~Writer() = default;

base::Result<std::unique_ptr<Writer>> Key::NewWriter(base::Writer& target, std::size_t hold) const {
  std::array<std::uint8_t, 8> prefix;
  if (auto r = base::RandomBytes(prefix); !r) return base::Fail(r.error());
  // The header goes out before the Writer exists, so a target that fails at once yields an error
  // and no writer. The target must outlive the writer, which keeps only a pointer.
  if (auto r = target.Write(StreamHeader(prefix)); !r) return base::Fail(r.error());
  return std::unique_ptr<Writer>(new Writer(*this, target, prefix, hold));
}

// Leaves err_ untouched; both callers store the error themselves. The limit of 2^32 chunks of 2^16
// bytes allows 2^48 plaintext bytes per stream.
base::Result<> Writer::OpenChunk() {
  if (n_ >= kMaxChunks) return base::Fail("vault: поток слишком длинный");
  if (sealers_) {
    const auto nonce = ChunkNonce(prefix_, n_);
    sealers_->notLast.Begin(detail::RawBytes(key_), nonce, std::span(&kNotLast, 1));
    sealers_->last.Begin(detail::RawBytes(key_), nonce, std::span(&kLast, 1));
  }
  open_ = true;
  inChunk_ = 0;
  return {};
}

base::Result<> Writer::WritePending() {
  auto r = w_->Write(std::span<const std::uint8_t>(buf_));
  // Cleared even when the write failed: the bytes are not retried, and err_ stops every later
  // call.
  buf_.clear();
  if (!r) {
    err_ = r.error();
    return base::Fail(*err_);
  }
  return {};
}

base::Result<> Writer::SealChunk(bool last) {
  // Write leaves its final chunk open, so without an earlier error this is reached only by Close
  // on a stream that received no data; it produces the empty last chunk.
  if (!open_) {
    if (auto r = OpenChunk(); !r) {
      err_ = r.error();
      return r;
    }
  }
  const std::size_t len = buf_.size();
  buf_.resize(len + detail::kTagSize);
  // Points into buf_, so it must be taken after the resize, and buf_ must not grow again until the
  // tag is written.
  const std::span<std::uint8_t, detail::kTagSize> tag(buf_.data() + len, detail::kTagSize);
  if (sealers_) {
    (last ? sealers_->last : sealers_->notLast).Finish(tag);
  } else {
    const std::uint8_t aad = last ? kLast : kNotLast;
    detail::SealInPlace(key_, ChunkNonce(prefix_, n_), std::span(&aad, 1),
                        std::span(buf_.data(), len), tag);
  }
  open_ = false;
  // The index advances before the write, so this chunk's nonce is not used again whatever the
  // target returns.
  ++n_;
  return WritePending();
}

// With a hold of 4096, a call with 5000 bytes takes 4096, writes them on the next pass and keeps
// 904 pending. An empty input returns 0 without opening a chunk.
base::Result<std::size_t> Writer::Write(std::span<const std::uint8_t> data) {
  if (err_) return base::Fail(*err_);
  if (closed_) return base::Fail("vault: write after close");
  std::size_t done = 0;
  while (done < data.size()) {
    if (open_ && inChunk_ == static_cast<std::size_t>(kChunkPlain)) {
      if (auto r = SealChunk(false); !r) return base::Fail(r.error());
    }
    if (!open_) {
      if (auto r = OpenChunk(); !r) {
        err_ = r.error();
        return base::Fail(*err_);
      }
    }
    // Must stay after the full-chunk check above. When whole chunks are held, a full buffer is
    // plaintext, and that check has already sealed and emptied it; in the other order it would be
    // written unencrypted.
    if (buf_.size() == hold_) {
      if (auto r = WritePending(); !r) return base::Fail(r.error());
    }
    // Each of the three limits is at least 1 after the checks above, so every pass makes progress
    // and no piece crosses a chunk border.
    const std::size_t take = std::min({data.size() - done,
                                       static_cast<std::size_t>(kChunkPlain) - inChunk_,
                                       hold_ - buf_.size()});
    const auto piece = data.subspan(done, take);
    const std::size_t at = buf_.size();
    if (sealers_) {
      buf_.resize(at + take);
      // The same ciphertext twice: only the tags differ.
      sealers_->last.Update(piece, buf_.data() + at);
      sealers_->notLast.Update(piece, buf_.data() + at);
    } else {
      buf_.insert(buf_.end(), piece.begin(), piece.end());
    }
    inChunk_ += take;
    done += take;
  }
  return data.size();
}

base::Result<> Writer::Close() {
  if (closed_) {
    if (err_) return base::Fail(*err_);
    return {};
  }
  // Set before sealing, so a failed last chunk is not sealed a second time; SealChunk has stored
  // the error for later calls.
  closed_ = true;
  if (err_) return base::Fail(*err_);
  return SealChunk(true);
}

// ---- Reader ----

Reader::Reader(const Key& key, base::ReaderAt& source, std::span<const std::uint8_t, 8> prefix)
    : key_(key), r_(&source) {
  std::copy(prefix.begin(), prefix.end(), prefix_.begin());
  plain_.reserve(kChunkSealed);
}

base::Result<std::unique_ptr<Reader>> Key::NewReader(base::ReaderAt& source,
                                                     std::int64_t size) const {
  std::array<std::uint8_t, kHeaderSize> header;
  if (size < kHeaderSize) return base::Fail(ErrCorrupt);
  if (auto got = source.ReadAt(header, 0); got.err || got.n != header.size()) {
    return base::Fail(ErrCorrupt);
  }
  if (std::memcmp(header.data(), kStreamSignature.data(), kStreamSignature.size()) != 0) {
    return base::Fail(ErrCorrupt);
  }
  std::unique_ptr<Reader> r(
      new Reader(*this, source, std::span<const std::uint8_t, 8>(header.data() + 8, 8)));
  // No other thread can know this reader yet; the lock keeps the rule that OpenChunkLocked runs
  // with mu_ held.
  std::lock_guard lock(r->mu_);

  // A complete stream: its last chunk opens with the last-chunk marker.
  const std::int64_t n = (size + kChunkPlain - 1) / kChunkSealed;
  if (n >= 1 && static_cast<std::uint64_t>(n) <= kMaxChunks) {
    // For 65585 bytes n is 2 and this is 65585 - 32 - 65552 = 1. It is negative when 1 to 15 bytes
    // follow the header or a whole chunk, too few for a tag, and the chunk is then not tried.
    const std::int64_t last_len = size - 2 * kHeaderSize - (n - 1) * kChunkSealed;
    if (last_len >= 0 && r->OpenChunkLocked(n - 1, last_len + 16, true)) {
      r->chunks_ = n;
      r->size_ = (n - 1) * kChunkPlain + last_len;
      return r;
    }
  }
  // A cut stream: the writer stopped before its last chunk; readable up to its last whole one.
  const std::int64_t k = (size - kHeaderSize) / kChunkSealed;
  if (k >= 1 && static_cast<std::uint64_t>(k) <= kMaxChunks &&
      r->OpenChunkLocked(k - 1, kChunkSealed, false)) {
    r->chunks_ = k;
    r->size_ = k * kChunkPlain;
    r->cut_ = true;
    return r;
  }
  return base::Fail(ErrCorrupt);
}

bool Reader::OpenChunkLocked(std::int64_t i, std::int64_t sealed_len, bool last) {
  // The buffer is about to be overwritten, so the cache is marked empty first; a failure below
  // then cannot leave an old index over new bytes.
  cur_ = -1;
  plain_.resize(static_cast<std::size_t>(sealed_len));
  auto got = r_->ReadAt(plain_, kHeaderSize + i * kChunkSealed);
  // A source may report the end together with the bytes it delivered, so ErrEOF alone is no
  // failure; the length and the tag decide.
  if (got.err && !got.Eof()) return false;
  if (got.n < detail::kTagSize) return false;
  const std::size_t len = got.n - detail::kTagSize;
  const auto nonce = ChunkNonce(prefix_, static_cast<std::uint64_t>(i));
  const std::uint8_t aad = last ? kLast : kNotLast;
  if (!detail::OpenInPlace(key_, nonce, std::span(&aad, 1), std::span(plain_.data(), len),
                           std::span<const std::uint8_t, detail::kTagSize>(
                               plain_.data() + len, detail::kTagSize))) {
    plain_.clear();
    return false;
  }
  plain_.resize(len);
  cur_ = i;
  return true;
}

bool Reader::LoadLocked(std::int64_t i) {
  if (i == cur_) return true;
  const bool last = !cut_ && i == chunks_ - 1;
  // In a cut stream every readable chunk is full and sealed as not last. Otherwise the final one
  // holds what remains of size_, plus its tag.
  const std::int64_t sealed_len = last ? size_ - i * kChunkPlain + 16 : kChunkSealed;
  return OpenChunkLocked(i, sealed_len, last);
}

// Holds the lock throughout, so no other thread can replace the chunk between loading and copying.
// Reading 20 bytes at 65530 copies 6 from chunk 0 and 14 from chunk 1. On an error the count still
// tells how many bytes are valid.
base::IoResult Reader::ReadAt(std::span<std::uint8_t> out, std::int64_t offset) {
  std::lock_guard lock(mu_);
  if (offset < 0) return {0, base::Error("vault: negative offset")};
  std::size_t done = 0;
  while (done < out.size()) {
    if (offset >= size_) return {done, base::ErrEOF};
    if (!LoadLocked(offset / kChunkPlain)) return {done, ErrCorrupt};
    const auto in_chunk = static_cast<std::size_t>(offset % kChunkPlain);
    // A chunk shorter than the size promised is damage, never an endless loop.
    if (in_chunk >= plain_.size()) return {done, ErrCorrupt};
    const std::size_t take = std::min(out.size() - done, plain_.size() - in_chunk);
    std::memcpy(out.data() + done, plain_.data() + in_chunk, take);
    done += take;
    offset += static_cast<std::int64_t>(take);
  }
  return {done, std::nullopt};
}

base::IoResult Reader::Read(std::span<std::uint8_t> out) {
  if (pos_ >= size_) return {0, base::ErrEOF};
  auto got = ReadAt(out, pos_);
  pos_ += static_cast<std::int64_t>(got.n);
  // Bytes are handed over without ErrEOF, and the end is reported alone by the next call. Other
  // errors stay, with the position moved past what was delivered.
  if (got.n > 0 && got.Eof()) got.err.reset();
  return got;
}

base::Result<std::int64_t> Reader::Seek(std::int64_t offset, int whence) {
  std::int64_t pos = offset;
  // Offsets come from requested byte ranges; a sum past the 64-bit range is refused, not wrapped.
  if ((whence == 1 && __builtin_add_overflow(pos_, offset, &pos)) ||
      (whence == 2 && __builtin_add_overflow(size_, offset, &pos))) {
    return base::Fail("vault: position out of range");
  }
  if (pos < 0) return base::Fail("vault: negative position");
  // Assigned only after all checks, so a refused Seek keeps the old position. Positions past the
  // end are accepted, and Read answers them with ErrEOF.
  pos_ = pos;
  return pos;
}

// ---- whole buffers ----

std::string Key::Encrypt(std::string_view plaintext) const {
  const auto p = static_cast<std::int64_t>(plaintext.size());
  base::BufferWriter out;
  // Header, final tag and one tag per full chunk: exact for 65537 bytes (65585), and 16 bytes more
  // than needed at nonzero multiples of the chunk size.
  out.Buffer().reserve(static_cast<std::size_t>(p + 16 * (p / kChunkPlain) + 32));
  std::array<std::uint8_t, 8> prefix;
  base::MustRandomBytes(prefix);
  (void)out.Write(StreamHeader(prefix));
  // A memory sink does not fail, so neither does the writer over it.
  Writer w(*this, out, prefix, kChunkPlain);
  (void)w.Write(plaintext);
  (void)w.Close();
  return std::move(out.Buffer());
}

base::Result<std::string> Key::Decrypt(std::string_view stream) const {
  BytesReaderAt source(stream);
  auto r = NewReader(source, static_cast<std::int64_t>(stream.size()));
  if (!r) return base::Fail(r.error());
  // A document is never taken from a stream whose writer did not finish.
  if ((*r)->Cut()) return base::Fail(ErrCorrupt);
  std::string out(static_cast<std::size_t>((*r)->Size()), '\0');
  // Opening checked only the final chunk; this read authenticates the rest, and an error in the
  // middle discards the whole output.
  auto got = (*r)->ReadAt(
      std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()), 0);
  if (got.err && !got.Eof()) return base::Fail(*got.err);
  out.resize(got.n);
  return out;
}

}  // namespace orbalt::vault

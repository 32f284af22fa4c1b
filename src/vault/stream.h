// The encrypted stream: a 16-byte header (signature and nonce prefix) and AES-256-GCM chunks of
// 65536 plaintext bytes, the last one marked, so that files of any size are written in one pass
// and read at random positions.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "vault/key.h"

namespace orbalt::vault {

// "oRLTv1s" and a zero byte.
inline constexpr std::string_view kStreamSignature{"oRLTv1s\0", 8};
inline constexpr std::int64_t kHeaderSize = 16;
inline constexpr std::int64_t kChunkPlain = 65536;
inline constexpr std::int64_t kChunkSealed = kChunkPlain + 16;

// Whether `data` begins with the stream signature.
bool IsStream(std::string_view data);
// The whole stream of `data` under the active key; `data` unchanged when none is loaded.
std::string Seal(std::string_view data);

// File size of a stream holding `plain` bytes.
std::int64_t StreamSize(std::int64_t plain);
// Plaintext size of a stream file of `file_size` bytes, without decrypting. Files too short to
// be a stream at all give 0.
std::int64_t PlainSize(std::int64_t file_size);

// Encrypts one stream into a target it does not own. A full chunk is sealed only when more data
// arrives, so the final chunk always carries the last-chunk marker; the first failure sticks.
// One thread at a time.
//
// By default a chunk is kept whole until it is sealed and written in one piece. A writer that
// holds less (a recording, of which hundreds are written at once) encrypts as the data arrives
// and writes the ciphertext whenever `hold` bytes of it have gathered; only the tag waits for
// the end of the chunk. Whether a chunk is the last one is not known until then, and the marker
// goes into the tag, so such a writer runs the cipher twice over every byte, once for either
// marker (the ciphertext is the same), and keeps the tag that turns out right. The file is the
// same byte for byte either way.
class Writer : public base::WriteCloser {
 public:
  ~Writer() override;
  using base::Writer::Write;
  // Returns the whole input length, or the sticky error.
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  // Seals the last chunk (also when empty). Never closes the target; a second call repeats
  // the first one's result.
  base::Result<> Close() override;

 private:
  friend class Key;
  // The two sealings of the open chunk, when the writer holds less than a chunk.
  struct Sealers;
  Writer(const Key& key, base::Writer& target, std::span<const std::uint8_t, 8> prefix,
         std::size_t hold);
  // Starts chunk n_ (its sealings, when streaming); fails past the last possible chunk.
  base::Result<> OpenChunk();
  // Seals the open chunk with the marker and writes what is pending with its tag.
  base::Result<> SealChunk(bool last);
  // Writes what is pending and empties the buffer; the failure sticks.
  base::Result<> WritePending();

  Key key_;
  base::Writer* w_;
  std::array<std::uint8_t, 8> prefix_;
  std::size_t hold_;                  // kChunkPlain: whole chunks; less: streaming
  std::unique_ptr<Sealers> sealers_;  // streaming only
  std::vector<std::uint8_t> buf_;     // pending plaintext (whole chunks) or ciphertext; room for a tag
  std::size_t inChunk_ = 0;           // plaintext bytes of the open chunk taken so far
  bool open_ = false;                 // chunk n_ has begun
  std::uint64_t n_ = 0;               // index of the open chunk, or of the next one
  std::optional<base::Error> err_;
  bool closed_ = false;
};

// Decrypts one stream at random positions from a source it does not own. ReadAt may be called
// from several threads at once; Read and Seek move one position and belong to one thread.
class Reader : public base::Reader, public base::ReaderAt {
 public:
  base::IoResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override;
  base::IoResult Read(std::span<std::uint8_t> out) override;
  // whence: 0 from the start, 1 from the position, 2 from the end.
  base::Result<std::int64_t> Seek(std::int64_t offset, int whence);
  std::int64_t Size() const { return size_; }
  // Whether the stream lacked its last chunk and was opened up to its last whole chunk.
  bool Cut() const { return cut_; }

 private:
  friend class Key;
  Reader(const Key& key, base::ReaderAt& source, std::span<const std::uint8_t, 8> prefix);
  // Loads chunk i into the cache; false when it cannot be read or does not open.
  bool LoadLocked(std::int64_t i);
  bool OpenChunkLocked(std::int64_t i, std::int64_t sealed_len, bool last);

  Key key_;
  base::ReaderAt* r_;
  std::array<std::uint8_t, 8> prefix_;
  std::int64_t chunks_ = 0;
  std::int64_t size_ = 0;
  bool cut_ = false;
  std::int64_t pos_ = 0;

  std::mutex mu_;  // guards the chunk cache
  std::int64_t cur_ = -1;
  std::vector<std::uint8_t> plain_;  // sealed chunk, then its plaintext in place
};

}  // namespace orbalt::vault

/*
 * Checks the chunked stream format from both ends: sizes, the bytes a Writer emits and when it
 * emits them, and what a Reader accepts. Streams are made with Key::Encrypt or with a Writer over
 * a memory sink, then read back through MemSource, whose bytes can be cut or altered first.
 * ChunkOpens repeats the nonce and marker rules by itself, so an error shared by Writer and Reader
 * would still be seen. The sizes cluster around 65536, where chunk count, last-chunk marking and
 * flushing change.
 */
#include "vault/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "vault/detail.h"
#include "vault/testing/test_support.h"

namespace orbalt::vault {
namespace {

using test::Pattern;
using test::Span;

// A stream in memory as a random-access source.
class MemSource : public base::ReaderAt {
 public:
  explicit MemSource(std::string data) : data(std::move(data)) {}
  // Has no check for negative offsets because Reader asks only for the header at 0 and for chunks
  // behind it. A short read returns its bytes along with ErrEOF, which Reader has to tolerate.
  base::IoResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    if (offset >= static_cast<std::int64_t>(data.size())) return {0, base::ErrEOF};
    const std::size_t n = std::min(out.size(), data.size() - static_cast<std::size_t>(offset));
    std::memcpy(out.data(), data.data() + offset, n);
    return {n, n < out.size() ? std::optional(base::ErrEOF) : std::nullopt};
  }
  std::int64_t Size() const { return static_cast<std::int64_t>(data.size()); }
  // Open to the tests, which flip bytes in it after sealing.
  std::string data;
};

// Opens chunk i of `stream` independently of the Reader, with the given last-chunk marker.
bool ChunkOpens(const Key& key, const std::string& stream, std::int64_t i, std::size_t sealed_len,
                std::uint8_t marker) {
  // Works on a copy, since opening decrypts in place; the same chunk can therefore be tried with
  // both markers. A stream that ends early gives a shorter piece, which is refused next.
  std::string chunk = stream.substr(kHeaderSize + i * kChunkSealed, sealed_len);
  if (chunk.size() != sealed_len) return false;
  std::array<std::uint8_t, 12> nonce{};
  std::memcpy(nonce.data(), stream.data() + 8, 8);
  // Only the two low index bytes are filled in, enough for the handful of chunks used here; the
  // two above them stay zero.
  nonce[11] = static_cast<std::uint8_t>(i);
  nonce[10] = static_cast<std::uint8_t>(i >> 8);
  auto bytes = Span(chunk);
  const std::size_t len = sealed_len - 16;
  return detail::OpenInPlace(key, nonce, std::span(&marker, 1), bytes.first(len),
                             bytes.subspan(len).first<16>());
}

TEST(VaultStream, RoundTripsAtChunkBoundaries) {
  const Key key = RandomKey();
  // Each size is 16 for the header, plus the plaintext, plus 16 per chunk: 65536 still fits one
  // chunk (65568), one byte more needs a second tag (65585).
  struct Case {
    std::size_t plain;
    std::int64_t stream;
  } cases[] = {{0, 32},         {1, 33},          {65535, 65567},
               {65536, 65568},  {65537, 65585},   {131072, 131120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const std::string plain = Pattern(c.plain, static_cast<std::uint32_t>(c.plain));
    const std::string stream = key.Encrypt(plain);
    EXPECT_EQ(static_cast<std::int64_t>(stream.size()), c.stream);
    EXPECT_EQ(StreamSize(static_cast<std::int64_t>(c.plain)), c.stream);
    EXPECT_EQ(PlainSize(c.stream), static_cast<std::int64_t>(c.plain));
    EXPECT_TRUE(IsStream(stream));
    EXPECT_EQ(key.Decrypt(stream).value(), plain);

    // The same plaintext through a Writer in uneven pieces gives a stream of the same shape.
    base::BufferWriter sink;
    auto w = key.NewWriter(sink).value();
    // 7777 does not divide 65536, so the ninth piece, covering 62216 to 69993, straddles the first
    // border. For an empty plaintext the loop does not run and Close alone makes the chunk.
    for (std::size_t off = 0; off < plain.size(); off += 7777) {
      ASSERT_EQ(w->Write(std::string_view(plain).substr(off, 7777)).value(),
                std::min<std::size_t>(7777, plain.size() - off));
    }
    ASSERT_TRUE(w->Close());
    EXPECT_EQ(static_cast<std::int64_t>(sink.Buffer().size()), c.stream);
    MemSource src(sink.Buffer());
    auto r = key.NewReader(src, src.Size()).value();
    EXPECT_EQ(r->Size(), static_cast<std::int64_t>(c.plain));
    EXPECT_FALSE(r->Cut());
    std::string back(c.plain, '\0');
    auto got = r->ReadAt(Span(back), 0);
    EXPECT_EQ(got.n, c.plain);
    // Asking for exactly Size() bytes is satisfied in full, so no end is reported.
    EXPECT_FALSE(got.err);
    EXPECT_EQ(back, plain);
  }
}

TEST(VaultStream, SizeFormulaAndPlaintextRuleAgree) {
  // Walks every length from an empty stream to one with six chunks, so both sides of each border
  // are covered. ASSERT stops at the first mismatch instead of reporting hundreds of thousands.
  for (std::int64_t p = 0; p <= 5 * kChunkPlain + 1; ++p) {
    const std::int64_t f = StreamSize(p);
    ASSERT_EQ(PlainSize(f), p) << p;
    ASSERT_EQ(f, kHeaderSize + p + 16 * std::max<std::int64_t>(1, (p + 65535) / 65536)) << p;
  }
  // Files too short to hold a stream: no negative sizes.
  for (std::int64_t f = 0; f < 32; ++f) EXPECT_EQ(PlainSize(f), 0) << f;
}

TEST(StreamWriter, SealsAFullChunkOnlyWhenMoreDataArrives) {
  const Key key = RandomKey();
  const std::string full = Pattern(65536);
  {
    base::BufferWriter sink;
    auto w = key.NewWriter(sink).value();
    ASSERT_TRUE(w->Write(full));
    EXPECT_EQ(sink.Buffer().size(), 16u);  // still pending: it may turn out to be the last
    ASSERT_TRUE(w->Close());
    ASSERT_EQ(sink.Buffer().size(), 65568u);
    EXPECT_TRUE(ChunkOpens(key, sink.Buffer(), 0, 65552, 0x01));
    // The bytes are the same as in the check before; only the marker differs, which shows that the
    // tag depends on it.
    EXPECT_FALSE(ChunkOpens(key, sink.Buffer(), 0, 65552, 0x00));
  }
  {
    base::BufferWriter sink;
    auto w = key.NewWriter(sink).value();
    ASSERT_TRUE(w->Write(full));
    ASSERT_TRUE(w->Write("z"));
    // The extra byte settles that chunk 0 is not the last, so it goes out with its tag, while "z"
    // waits for Close.
    EXPECT_EQ(sink.Buffer().size(), 16u + 65552u);
    ASSERT_TRUE(w->Close());
    ASSERT_EQ(sink.Buffer().size(), 65585u);
    EXPECT_TRUE(ChunkOpens(key, sink.Buffer(), 0, 65552, 0x00));
    EXPECT_TRUE(ChunkOpens(key, sink.Buffer(), 1, 17, 0x01));
    EXPECT_EQ(key.Decrypt(sink.Buffer()).value(), full + "z");
  }
}

TEST(StreamWriter, EveryStreamHasItsOwnNoncePrefix) {
  const Key key = RandomKey();
  const std::string a = key.Encrypt("same"), b = key.Encrypt("same");
  EXPECT_EQ(a.substr(0, 8), std::string("oRLTv1s\0", 8));
  // The signature is constant, but the prefix is drawn anew for each stream, so equal plaintexts
  // under one key give different ciphertexts.
  EXPECT_NE(a.substr(8, 8), b.substr(8, 8));
  EXPECT_NE(a.substr(16), b.substr(16));
}

TEST(StreamWriter, TargetFailuresStick) {
  const Key key = RandomKey();
  {
    // Refuses the very first write, which is the header, so the failure comes from NewWriter
    // itself.
    test::FailingWriter sink(0);
    auto w = key.NewWriter(sink);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "диск переполнен");
  }
  for (std::size_t hold : {std::size_t{65536}, std::size_t{4096}}) {
    // The header goes through; writing what the writer holds (a whole chunk, or the first
    // piece of one) fails when more arrives.
    SCOPED_TRACE(hold);
    test::FailingWriter sink(1);
    auto w = key.NewWriter(sink, hold).value();
    // Fills the buffer exactly and still succeeds, because a full buffer is written only when
    // another byte arrives; the next call is therefore the one that fails.
    ASSERT_TRUE(w->Write(Pattern(hold)));
    auto r = w->Write("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "диск переполнен");
    const int calls = sink.calls;
    EXPECT_EQ(w->Write("y").error().Message(), "диск переполнен");
    EXPECT_EQ(w->Close().error().Message(), "диск переполнен");
    EXPECT_EQ(w->Close().error().Message(), "диск переполнен");
    EXPECT_EQ(sink.calls, calls);  // nothing more was written after the failure
  }
  {
    // The last chunk fails in Close; a second Close repeats that result.
    test::FailingWriter sink(1);
    auto w = key.NewWriter(sink).value();
    ASSERT_TRUE(w->Write("short"));
    EXPECT_FALSE(w->Close());
    EXPECT_EQ(w->Close().error().Message(), "диск переполнен");
    // The stored failure is checked before the closed state, so the disk error is returned here
    // and not "vault: write after close".
    EXPECT_EQ(w->Write("more").error().Message(), "диск переполнен");
  }
}

TEST(StreamWriter, AWriterHoldingLessGivesTheSameStream) {
  const Key key = RandomKey();
  // 1 writes every byte by itself, 320 matches the pieces fed in below, and 65535 is the largest
  // hold that still encrypts as data arrives.
  for (std::size_t hold : {1u, 320u, 4096u, 65535u}) {
    for (std::size_t n : {0u, 1u, 4096u, 65535u, 65536u, 65537u, 200000u}) {
      SCOPED_TRACE(testing::Message() << "hold " << hold << ", " << n << " bytes");
      const std::string plain = Pattern(n, static_cast<std::uint32_t>(n + hold));
      base::BufferWriter sink;
      auto w = key.NewWriter(sink, hold).value();
      for (std::size_t off = 0; off < n; off += 320) {
        ASSERT_TRUE(w->Write(std::string_view(plain).substr(off, 320)));
      }
      ASSERT_TRUE(w->Close());
      const std::string& stream = sink.Buffer();
      ASSERT_EQ(static_cast<std::int64_t>(stream.size()), StreamSize(static_cast<std::int64_t>(n)));
      // Prefixes are random, so two streams cannot be compared byte for byte. Instead the length,
      // each chunk's marker and the decrypted text are checked; this is the expected chunk count,
      // rounded up and at least one.
      const std::int64_t chunks = std::max<std::int64_t>(1, (static_cast<std::int64_t>(n) + 65535) / 65536);
      for (std::int64_t i = 0; i < chunks; ++i) {
        const bool last = i == chunks - 1;
        // Sealed length, tag included: full chunks are 65552 bytes, and the last one is whatever
        // follows the header and the chunks before it.
        const std::size_t len = last ? stream.size() - kHeaderSize - i * kChunkSealed : kChunkSealed;
        EXPECT_TRUE(ChunkOpens(key, stream, i, len, last ? 0x01 : 0x00)) << "chunk " << i;
      }
      EXPECT_EQ(key.Decrypt(stream).value(), plain);
    }
  }
}

TEST(StreamWriter, AWriterHoldingLessWritesAsItGoes) {
  const Key key = RandomKey();
  const std::string plain = Pattern(65536 + 5000);
  base::BufferWriter sink;
  auto w = key.NewWriter(sink, 4096).value();
  ASSERT_TRUE(w->Write(std::string_view(plain).substr(0, 5000)));
  EXPECT_EQ(sink.Buffer().size(), 16u + 4096);  // the ciphertext so far; the tag waits
  ASSERT_TRUE(w->Write(std::string_view(plain).substr(5000, 65536 - 5000)));
  // The chunk is complete, but its sixteenth piece of 4096 is still held, since only further data
  // or Close decides which tag follows it. Fifteen pieces, 61440 bytes, are out.
  EXPECT_EQ(sink.Buffer().size(), 16u + 65536 - 4096);
  ASSERT_TRUE(w->Write(std::string_view(plain).substr(65536)));
  // The first chunk is sealed as not the last one; its successor is on its way.
  EXPECT_EQ(sink.Buffer().size(), 16u + 65552 + 4096);

  // A writer that never closes (the program ended mid-recording) leaves a cut stream that
  // reads up to its last whole chunk.
  MemSource src(sink.Buffer());
  // The copy has 69664 bytes, which as a finished stream would mean a second chunk of 4080 bytes.
  // That does not open with the last-chunk marker, so the reader falls back to the one whole
  // chunk.
  auto r = key.NewReader(src, src.Size()).value();
  EXPECT_TRUE(r->Cut());
  ASSERT_EQ(r->Size(), 65536);
  std::string back(65536, '\0');
  EXPECT_EQ(r->ReadAt(Span(back), 0).n, 65536u);
  EXPECT_EQ(back, plain.substr(0, 65536));

  // The source above holds its own copy, so the writer can go on and finish the same stream.
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(key.Decrypt(sink.Buffer()).value(), plain);
}

TEST(StreamWriter, RefusesWritesAfterClose) {
  const Key key = RandomKey();
  base::BufferWriter sink;
  auto w = key.NewWriter(sink).value();
  ASSERT_TRUE(w->Close());
  const std::size_t size = sink.Buffer().size();
  EXPECT_EQ(w->Write("late").error().Message(), "vault: write after close");
  // Repeats the first result, success, without appending another last chunk, as the unchanged size
  // below confirms.
  EXPECT_TRUE(w->Close());
  EXPECT_EQ(sink.Buffer().size(), size);
  EXPECT_EQ(key.Decrypt(sink.Buffer()).value(), "");
}

// Provides a finished stream of four chunks, the last with 100 bytes, and an open reader over it.
// The reader keeps a pointer to src, so src is declared before it and destroyed after it.
class StreamReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plain = Pattern(3 * 65536 + 100);
    src.data = key.Encrypt(plain);
    reader = key.NewReader(src, src.Size()).value();
  }
  Key key = RandomKey();
  std::string plain;
  MemSource src{""};
  std::unique_ptr<Reader> reader;
};

TEST_F(StreamReaderTest, ReadsAtAnyOffsetAcrossChunks) {
  const auto size = static_cast<std::int64_t>(plain.size());
  // The second case takes 6 bytes from chunk 0 and 14 from chunk 1; the third takes 1, then all
  // 65536 of chunk 1, then 1 more.
  struct Case {
    std::int64_t offset;
    std::size_t len;
    std::size_t want;
    bool eof;
  } cases[] = {
      {0, 10, 10, false},
      {65530, 20, 20, false},              // across the first border
      {65535, 65538, 65538, false},        // spans three chunks
      {2 * 65536 - 1, 2, 2, false},
      {0, plain.size(), plain.size(), false},
      {size - 5, 5, 5, false},             // ends exactly at the end: no error
      {size - 5, 10, 5, true},
      {size, 1, 0, true},
      {size + 1000, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string buf(c.len, '\0');
    auto got = reader->ReadAt(Span(buf), c.offset);
    EXPECT_EQ(got.n, c.want);
    EXPECT_EQ(got.Eof(), c.eof);
    EXPECT_EQ(got.err.has_value(), c.eof);
    // Also keeps substr away from the offset beyond the end, where it would throw.
    if (c.want > 0) {
      EXPECT_EQ(buf.substr(0, got.n), plain.substr(static_cast<std::size_t>(c.offset), c.want));
    }
  }
  std::string one(1, '\0');
  auto neg = reader->ReadAt(Span(one), -1);
  EXPECT_EQ(neg.n, 0u);
  ASSERT_TRUE(neg.err);
  EXPECT_EQ(neg.err->Message(), "vault: negative offset");
}

TEST_F(StreamReaderTest, ReadAndSeekMoveOnePosition) {
  std::string all;
  std::string buf(10000, '\0');
  // 196708 bytes come as 19 full reads and one of 6708; the read after that returns nothing but
  // the end.
  for (;;) {
    auto got = reader->Read(Span(buf));
    all.append(buf, 0, got.n);
    if (got.err) {
      EXPECT_TRUE(got.Eof());
      EXPECT_EQ(got.n, 0u);  // the tail came without error; the end comes alone
      break;
    }
  }
  EXPECT_EQ(all, plain);

  EXPECT_EQ(reader->Seek(65530, 0).value(), 65530);
  EXPECT_EQ(reader->Seek(2, 1).value(), 65532);
  std::string four(4, '\0');
  // Stops exactly at the first chunk border, 65536, so this read needs chunk 0 only.
  EXPECT_EQ(reader->Read(Span(four)).n, 4u);
  EXPECT_EQ(four, plain.substr(65532, 4));
  EXPECT_EQ(reader->Seek(-3, 2).value(), reader->Size() - 3);
  auto tail = reader->Read(Span(four));
  EXPECT_EQ(tail.n, 3u);
  EXPECT_FALSE(tail.err);

  auto neg = reader->Seek(-1, 0);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Message(), "vault: negative position");
  // A move by 0 from the current position reports it: the tail read had reached the end, and the
  // refused Seek did not change that.
  EXPECT_EQ(reader->Seek(0, 1).value(), reader->Size());  // position left as it was
  EXPECT_EQ(reader->Seek(1 << 30, 0).value(), 1 << 30);
  EXPECT_TRUE(reader->Read(Span(four)).Eof());

  const auto max = std::numeric_limits<std::int64_t>::max();
  // The position is 2^30 here, so adding the largest 64-bit value overflows; from the end, the
  // stream size does the same.
  auto past = reader->Seek(max, 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Message(), "vault: position out of range");
  EXPECT_FALSE(reader->Seek(max, 2));
  EXPECT_EQ(reader->Seek(0, 1).value(), 1 << 30);  // position left as it was
}

TEST_F(StreamReaderTest, ServesConcurrentReadAt) {
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Steps of 65521, just under a chunk, make successive reads of a thread nearly always land
        // in another chunk, so the threads keep replacing the one cached chunk under each other.
        const std::int64_t off = (t * 40503 + i * 65521) % static_cast<std::int64_t>(plain.size());
        std::string buf(3000, '\0');
        auto got = reader->ReadAt(Span(buf), off);
        // Reads near the end are shorter than 3000 bytes, so only the delivered part is compared.
        if (buf.substr(0, got.n) != plain.substr(static_cast<std::size_t>(off), got.n)) ++wrong;
      }
    });
  }
  // Destroying a jthread joins it, so all threads have finished before the counter is read.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(StreamReaderTest, DamageInsideIsFoundByTheReadThatReachesIt) {
  // Skips the header and the sealed chunk 0, then hits byte 100 of chunk 1. Opening tests only the
  // final chunk, so the damage stays unnoticed until a read gets there.
  src.data[16 + kChunkSealed + 100] ^= 0x04;  // inside chunk 1
  auto r = key.NewReader(src, src.Size()).value();  // the last chunk is intact
  std::string buf(plain.size(), '\0');
  auto got = r->ReadAt(Span(buf), 0);
  EXPECT_EQ(got.n, 65536u);  // the bytes before the damage are delivered
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err->Is(ErrCorrupt));
  EXPECT_EQ(buf.substr(0, 65536), plain.substr(0, 65536));
  // Decrypt returns everything or an error, never the intact beginning.
  EXPECT_FALSE(key.Decrypt(src.data));
}

TEST(StreamReader, OpensACutStreamUpToItsLastWholeChunk) {
  const Key key = RandomKey();
  const std::string plain = Pattern(3 * 65536 + 500);
  const std::string stream = key.Encrypt(plain);
  for (std::int64_t k : {1, 2, 3}) {
    // Remainders of 1 to 15 cannot hold a tag and are not tried as a last chunk; with 16 the
    // reader tries an empty one and fails. 65551 is one byte short of another whole chunk.
    for (std::int64_t extra : {0, 1, 15, 16, 17, 100, 65551}) {
      SCOPED_TRACE(testing::Message() << k << " chunks + " << extra);
      // The last chunk is 500 + 16 = 516 bytes, so of these values only 65551 is skipped, and only
      // for k = 3.
      if (k == 3 && extra >= 500 + 16) continue;  // that much is the whole stream
      MemSource src(stream.substr(0, static_cast<std::size_t>(16 + k * kChunkSealed + extra)));
      auto r = key.NewReader(src, src.Size());
      ASSERT_TRUE(r);
      EXPECT_TRUE((*r)->Cut());
      EXPECT_EQ((*r)->Size(), k * 65536);
      std::string buf(static_cast<std::size_t>(k * 65536), '\0');
      auto got = (*r)->ReadAt(Span(buf), 0);
      EXPECT_EQ(got.n, buf.size());
      EXPECT_EQ(buf, plain.substr(0, buf.size()));
      EXPECT_TRUE((*r)->ReadAt(Span(buf), k * 65536).Eof());
      // The same bytes that a Reader serves up to the cut are refused here as a document.
      auto whole = key.Decrypt(src.data);
      ASSERT_FALSE(whole);
      EXPECT_TRUE(whole.error().Is(ErrCorrupt));
    }
  }
}

TEST(StreamReader, RefusesWhatHoldsNoWholeChunk) {
  const Key key = RandomKey();
  const std::string one = key.Encrypt("один фрагмент");
  // Makes two chunks, so cutting 1000 bytes into the first leaves not one whole chunk to fall back
  // on.
  const std::string big = key.Encrypt(Pattern(70000));
  std::string other_sig = one;
  other_sig[6] = 'x';
  std::string flipped_prefix = one, flipped_body = one, flipped_tag = one;
  // Byte 9 lies in the nonce prefix, byte 20 in the ciphertext and the final byte in the tag. The
  // signature still matches in all three, so it is the tag check that refuses them.
  flipped_prefix[9] ^= 1;
  flipped_body[20] ^= 0x80;
  flipped_tag[one.size() - 1] ^= 1;
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"inside the header", one.substr(0, 10)},
      {"header alone", one.substr(0, 16)},
      {"inside the only chunk", one.substr(0, one.size() - 1)},
      {"inside the first of two chunks", big.substr(0, 16 + 1000)},
      {"wrong signature", other_sig},
      {"flipped prefix bit", flipped_prefix},
      {"flipped ciphertext bit", flipped_body},
      {"flipped tag bit", flipped_tag},
      {"another key", RandomKey().Encrypt("один фрагмент")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemSource src(c.data);
    auto r = key.NewReader(src, src.Size());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCorrupt));
    // A wrong key and damaged bytes both show only as a tag that does not match, so one message
    // has to name both causes.
    EXPECT_EQ(r.error().Message(), "файл повреждён или зашифрован другим ключом");
    EXPECT_TRUE(key.Decrypt(c.data).error().Is(ErrCorrupt));
  }
}

}  // namespace
}  // namespace orbalt::vault

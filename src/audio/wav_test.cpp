#include "audio/wav.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "base/testutil/command.h"
#include "base/testutil/temp_dir.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/testing.h"

namespace orbalt::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testutil::RunCommand;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::uint32_t le32(std::string_view s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return b;
}

std::string chunk(std::string_view id, std::string_view body) {
  std::string c(id);
  const auto n = static_cast<std::uint32_t>(body.size());
  c.append(reinterpret_cast<const char*>(&n), 4).append(body);
  if (body.size() % 2) c.push_back('\0');
  return c;
}

std::string fmtChunk(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  std::string f(16, '\0');
  const std::uint16_t pcm = 1, align = static_cast<std::uint16_t>(channels * bits / 8);
  const std::uint32_t byteRate = rate * align;
  std::memcpy(&f[0], &pcm, 2);
  std::memcpy(&f[2], &channels, 2);
  std::memcpy(&f[4], &rate, 4);
  std::memcpy(&f[8], &byteRate, 4);
  std::memcpy(&f[12], &align, 2);
  std::memcpy(&f[14], &bits, 2);
  return chunk("fmt ", f);
}

std::string riff(const std::string& chunks) {
  std::string s = "RIFF";
  const auto n = static_cast<std::uint32_t>(4 + chunks.size());
  s.append(reinterpret_cast<const char*>(&n), 4).append("WAVE").append(chunks);
  return s;
}

TEST(WAV, HeaderFieldsAndClamping) {
  const auto h = WAVHeader(16000);
  const std::string s(h.begin(), h.end());
  EXPECT_EQ(s.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(s, 4), 36u + 16000);
  EXPECT_EQ(s.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(s, 16), 16u);
  EXPECT_EQ(le32(s, 24), 8000u);
  EXPECT_EQ(le32(s, 28), 16000u);
  EXPECT_EQ(s.substr(36, 4), "data");
  EXPECT_EQ(le32(s, 40), 16000u);
  // 75 hours of audio do not wrap the 32-bit fields round to a short file.
  const auto big = WAVHeader(75ull * 3600 * 16000);
  const std::string b(big.begin(), big.end());
  EXPECT_EQ(le32(b, 4), 0xFFFFFFFFu);
  EXPECT_EQ(le32(b, 40), 0xFFFFFFFFu);
}

TEST(WAV, PlainFileGetsItsSizesOnClose) {
  testutil::TempDir dir;
  const auto path = dir / "rec.wav";
  auto w = CreateWAV(path);
  ASSERT_TRUE(w) << w.error().Message();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 44);  // the header is there from the start
  const Bytes audio = pattern(16000);
  for (std::size_t i = 0; i < audio.size(); i += 320) {
    auto r = (*w)->Write(std::span(audio).subspan(i, 320));
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.n, 320u);
  }
  EXPECT_DOUBLE_EQ((*w)->Seconds(), 1.0);
  ASSERT_TRUE((*w)->Close());
  EXPECT_TRUE((*w)->Close()) << "a second Close repeats the first result";
  EXPECT_TRUE((*w)->Write(audio).err) << "no write after Close";

  const std::string file = *base::ReadWholeFile(path);
  ASSERT_EQ(file.size(), 16044u);
  EXPECT_EQ(le32(file, 4), 36u + 16000);
  EXPECT_EQ(le32(file, 40), 16000u);
  EXPECT_EQ(file.substr(44), str(audio));
  auto back = ReadWAV(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, audio);

  // Independent readers agree.
  EXPECT_EQ(RunCommand("/usr/bin/python3 -c 'import wave,sys; w=wave.open(sys.argv[1]); "
                "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()); "
                "sys.stdout.flush(); sys.stdout.buffer.write(w.readframes(w.getnframes()))' " +
                path.string()),
            "1 2 8000 8000\n" + str(audio));
  EXPECT_EQ(RunCommand("soxi -r " + path.string()), "8000\n");
  EXPECT_EQ(RunCommand("soxi -c " + path.string()), "1\n");
  EXPECT_EQ(RunCommand("soxi -s " + path.string()), "8000\n");
  EXPECT_EQ(RunCommand("soxi -p " + path.string()), "16\n");
}

TEST(WAV, CreateTruncatesAnOldFile) {
  testutil::TempDir dir;
  const auto path = dir.Write("old.wav", std::string(100000, 'x'));
  auto w = CreateWAV(path);
  ASSERT_TRUE(w);
  (*w)->Write(pattern(320));
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(base::ReadWholeFile(path)->size(), 364u);
}

TEST(WAV, CreateFailsCleanly) {
  testutil::TempDir dir;
  EXPECT_FALSE(CreateWAV(dir / "missing" / "a.wav"));
  std::filesystem::create_directory(dir / "folder.wav");
  EXPECT_FALSE(CreateWAV(dir / "folder.wav"));
}

// A stream that records what reaches it and can be told to fail.
class Stream : public base::WriteCloser {
 public:
  explicit Stream(std::string* sink, int okWrites = 1 << 30, bool* closed = nullptr)
      : sink_(sink), left_(okWrites), closed_(closed) {}
  using base::Writer::Write;
  base::Result<std::size_t> Write(std::span<const std::uint8_t> d) override {
    if (left_-- <= 0) return base::Fail("диск переполнен");
    sink_->append(reinterpret_cast<const char*>(d.data()), d.size());
    return d.size();
  }
  base::Result<> Close() override {
    if (closed_) *closed_ = true;
    return closeErr_ ? base::Result<>(base::Fail("ошибка закрытия")) : base::Result<>();
  }
  bool closeErr_ = false;

 private:
  std::string* sink_;
  int left_;
  bool* closed_;
};

TEST(WAV, StreamKeepsItsZeroHeader) {
  std::string sink;
  bool closed = false;
  auto w = NewWAVStream(std::make_unique<Stream>(&sink, 1 << 30, &closed));
  ASSERT_TRUE(w);
  EXPECT_EQ(sink.size(), 44u);
  const Bytes audio = pattern(50000);
  EXPECT_EQ((*w)->Write(audio).n, audio.size());
  ASSERT_TRUE((*w)->Close());
  EXPECT_TRUE(closed);
  ASSERT_EQ(sink.size(), 44u + audio.size());
  EXPECT_EQ(le32(sink, 4), 36u);
  EXPECT_EQ(le32(sink, 40), 0u);
  EXPECT_EQ(sink.substr(44), str(audio));
  EXPECT_DOUBLE_EQ((*w)->Seconds(), 50000.0 / 16000);
}

TEST(WAV, StreamErrors) {
  std::string sink;
  bool closed = false;
  // The header cannot be written: the stream is closed again and the error returned.
  auto w = NewWAVStream(std::make_unique<Stream>(&sink, 0, &closed));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "диск переполнен");
  EXPECT_TRUE(closed);
  // A failing write adds nothing to the size; the close error comes back.
  auto s = std::make_unique<Stream>(&sink, 2);
  s->closeErr_ = true;
  auto w2 = NewWAVStream(std::move(s));
  ASSERT_TRUE(w2);
  EXPECT_FALSE((*w2)->Write(pattern(320)).err);
  auto bad = (*w2)->Write(pattern(320));
  EXPECT_TRUE(bad.err);
  EXPECT_EQ((*w2)->Size(), 320u);
  auto c = (*w2)->Close();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "ошибка закрытия");
  EXPECT_FALSE((*w2)->Close()) << "the same result again";
}

TEST(WAV, ReadWAVWalksChunks) {
  testutil::TempDir dir;
  const std::string audio = str(pattern(1000));
  const std::string fmt = fmtChunk(1, 8000, 16);
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> audio;  // nothing: an error is expected
    const base::Error* err = nullptr;
  };
  std::string longData = riff(fmt + chunk("data", audio));
  const std::uint32_t huge = 1 << 20;
  std::memcpy(&longData[40], &huge, 4);
  std::string truncatedLIST = riff(fmt + "LIST");
  truncatedLIST += std::string("\xff\xff\xff\x7f", 4) + "abc";
  const Case cases[] = {
      {"plain", riff(fmt + chunk("data", audio)), audio},
      {"odd LIST chunk, padded, between fmt and data",
       riff(fmt + chunk("LIST", "INFOISFT\x05\0\0\0sox!\0") + chunk("data", audio)), audio},
      {"chunks before fmt", riff(chunk("JUNK", "x") + fmt + chunk("data", audio)), audio},
      {"data size beyond the end of the file", longData, audio},
      {"odd data chunk", riff(fmt + chunk("data", "abc")), "abc"},
      {"fmt after data counts as no format", riff(chunk("data", audio) + fmt), std::nullopt,
       &ErrWAVFormat},
      {"stereo", riff(fmtChunk(2, 8000, 16) + chunk("data", audio)), std::nullopt, &ErrWAVFormat},
      {"16 kHz", riff(fmtChunk(1, 16000, 16) + chunk("data", audio)), std::nullopt,
       &ErrWAVFormat},
      {"8 bits", riff(fmtChunk(1, 8000, 8) + chunk("data", audio)), std::nullopt, &ErrWAVFormat},
      {"short fmt is no format", riff(chunk("fmt ", std::string(14, '\1')) + chunk("data", audio)),
       std::nullopt, &ErrWAVFormat},
      {"the last fmt counts",
       riff(fmtChunk(2, 8000, 16) + fmt + chunk("data", audio)), audio},
      {"no data chunk", riff(fmt + chunk("LIST", std::string(30, 'x'))), std::nullopt,
       &ErrWAVNoData},
      {"chunk running past the end", truncatedLIST, std::nullopt, &ErrWAVNoData},
      {"43 bytes", riff(fmt + chunk("data", "")).substr(0, 43), std::nullopt, &ErrNotWAV},
      {"no RIFF", "RIFX" + riff(fmt + chunk("data", audio)).substr(4), std::nullopt, &ErrNotWAV},
      {"no WAVE", riff(fmt + chunk("data", audio)).replace(8, 4, "AVI "), std::nullopt,
       &ErrNotWAV},
  };
  for (const auto& c : cases) {
    const auto path = dir.Write("case.wav", c.file);
    auto got = ReadWAV(path);
    if (c.audio) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(str(*got), *c.audio) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(*c.err)) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got.error().Message(), c.err->Message()) << c.name;
    }
  }
  auto missing = ReadWAV(dir / "none.wav");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
}

TEST(WAV, ReadsWhatSoxWrites) {
  testutil::TempDir dir;
  const std::string synth = " synth 0.5 sine 440";
  const auto path = (dir / "sox.wav").string();
  RunCommand("sox -R -n -r 8000 -c 1 -b 16 -e signed-integer " + path + synth);
  const std::string raw = RunCommand("sox -R -n -r 8000 -c 1 -b 16 -e signed-integer -t raw -" + synth);
  ASSERT_EQ(raw.size(), 8000u);
  auto got = ReadWAV(path);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(str(*got), raw);

  // The same file with an odd LIST chunk (and its padding byte) put in before the data.
  std::string file = *base::ReadWholeFile(path);
  const std::size_t data = file.find("data");
  ASSERT_NE(data, std::string::npos);
  file.insert(data, chunk("LIST", "INFOICMT\x07\0\0\0comment\0"));
  const auto riffSize = static_cast<std::uint32_t>(file.size() - 8);
  std::memcpy(&file[4], &riffSize, 4);
  auto withList = ReadWAV(dir.Write("list.wav", file));
  ASSERT_TRUE(withList) << withList.error().Message();
  EXPECT_EQ(str(*withList), raw);
  // sox itself still reads the file we spliced, so the chunk is well formed.
  EXPECT_EQ(RunCommand("soxi -s " + (dir / "list.wav").string()), "4000\n");

  for (const std::string opts : {"-r 8000 -c 2 -b 16", "-r 16000 -c 1 -b 16", "-r 8000 -c 1 -b 8",
                                 "-r 8000 -c 1 -e u-law", "-r 8000 -c 1 -b 32"}) {
    const auto p = (dir / "other.wav").string();
    RunCommand("sox -R -n " + opts + " " + p + synth);
    auto r = ReadWAV(p);
    ASSERT_FALSE(r) << opts;
    EXPECT_EQ(r.error().Message(), "нужен WAV 8000 Гц, 16 бит, моно") << opts;
  }
}

class EncryptedWAV : public ::testing::Test {
 protected:
  void SetUp() override { vault::SetActive(vault::RandomKey()); }
  void TearDown() override { vault::ClearActiveKeyForTesting(); }
};

TEST_F(EncryptedWAV, ReadsAnEncryptedSound) {
  testutil::TempDir dir;
  const Bytes audio = pattern(70000);  // more than one encrypted chunk
  const auto h = WAVHeader(audio.size());
  const std::string file = std::string(h.begin(), h.end()) + str(audio);
  ASSERT_TRUE(vault::WriteFileAtomic(dir / "enc.wav", file));
  ASSERT_TRUE(vault::IsEncrypted(dir / "enc.wav"));
  auto got = ReadWAV(dir / "enc.wav");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, audio);

  vault::ClearActiveKeyForTesting();
  auto noKey = ReadWAV(dir / "enc.wav");
  ASSERT_FALSE(noKey);
  EXPECT_TRUE(noKey.error().Is(vault::ErrNoKey));
}

TEST_F(EncryptedWAV, StreamOverAnEncryptedFile) {
  testutil::TempDir dir;
  auto f = vault::Create(dir / "rec.wav");
  ASSERT_TRUE(f);
  auto w = NewWAVStream(std::move(*f));
  ASSERT_TRUE(w);
  const Bytes audio = pattern(100000);
  EXPECT_FALSE((*w)->Write(audio).err);
  ASSERT_TRUE((*w)->Close());
  ASSERT_TRUE(vault::IsEncrypted(dir / "rec.wav"));
  auto plain = vault::ReadFile(dir / "rec.wav");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 44u + audio.size());
  EXPECT_EQ(le32(*plain, 4), 36u);
  EXPECT_EQ(le32(*plain, 40), 0u);
  EXPECT_EQ(plain->substr(44), str(audio));
}

}  // namespace
}  // namespace orbalt::audio

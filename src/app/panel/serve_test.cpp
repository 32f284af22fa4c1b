// Recordings served over a real socket to curl, and what curl got checked with Python's own
// readers of multipart bodies and WAV files.
#include "app/panel/serve.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include "app/panel/content.h"
#include "audio/wav.h"
#include "base/files.h"
#include "base/random.h"
#include "base/testutil/command.h"
#include "base/testutil/temp_dir.h"
#include "http/server.h"
#include "vault/key.h"
#include "vault/stream.h"
#include "vault/testing.h"

namespace orbalt::app {
namespace {

using ::testing::HasSubstr;

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault::SetActive(vault::RandomKey());
    // Three chunks and a bit of 8 kHz audio, each sample its own value.
    for (std::size_t i = 0; i < 200000; ++i) pcm_ += static_cast<char>((i * 31) >> 3);
    writeRecording("rec.wav", pcm_);
    // The same stream cut by a crash: the last chunk never reached the disk.
    writeRecording("cut.wav", pcm_);
    ASSERT_EQ(::truncate((dir / "cut.wav").c_str(), 16 + 3 * vault::kChunkSealed), 0);
    mod_ = *modifiedAt(dir / "rec.wav");

    auto srv = http::Server::Start("127.0.0.1", 0, [this](http::Response& w, http::Request& r) {
      auto f = vault::Open(dir / r.Path().substr(1));
      if (!f) {
        (void)w.Send(404, f.error().Message());
        return;
      }
      w.Header().Set("Content-Type", "audio/wav");
      w.Header().Set("Content-Disposition", contentDisposition("attachment", "запись.wav"));
      auto file = fixWAV(std::move(*f));
      serveContent(w, r, *file, modifiedAt(dir / r.Path().substr(1)));
    });
    ASSERT_TRUE(srv) << srv.error().Message();
    server_ = std::move(*srv);
  }
  void TearDown() override {
    if (server_) server_->Close();
    vault::ClearActiveKeyForTesting();
  }

  void writeRecording(const std::string& name, const std::string& pcm) {
    auto out = vault::Create(dir / name);
    ASSERT_TRUE(out);
    auto wav = audio::NewWAVStream(std::move(*out));
    ASSERT_TRUE(wav);
    ASSERT_FALSE((*wav)->Write(std::span(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size())).err);
    ASSERT_TRUE((*wav)->Close());
  }

  // curl's answer: the head in "head", the body in the file "body".
  struct Answer {
    std::string head;
    std::string body;
  };
  Answer Curl(const std::string& args, const std::string& path = "rec.wav") {
    const auto head = dir / "head";
    const auto body = dir / "body";
    std::filesystem::remove(body);
    testutil::RunCommand(fmt::format("curl -sS {} -D {} -o {} http://127.0.0.1:{}/{}", args, head.string(),
                                     body.string(), server_->Port(), path));
    return {*base::ReadWholeFile(head), base::ReadWholeFile(body).value_or("")};
  }

  static std::string Header(std::uint32_t size) {
    std::string h = "RIFF";
    auto le = [&h](std::uint32_t v, int w) {
      for (int i = 0; i < w; ++i) h += static_cast<char>(v >> (8 * i));
    };
    le(size - 8, 4);
    h += "WAVEfmt ";
    le(16, 4), le(1, 2), le(1, 2), le(8000, 4), le(16000, 4), le(2, 2), le(16, 2);
    h += "data";
    le(size - 44, 4);
    return h;
  }

  testutil::TempDir dir;
  std::string pcm_;
  base::Time mod_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(ServeTest, RangesOfAnEncryptedRecording) {
  const std::string want = Header(200044) + pcm_;

  auto a = Curl("-r 0-43");
  EXPECT_THAT(a.head, HasSubstr("HTTP/1.1 206"));
  EXPECT_THAT(a.head, HasSubstr("Content-Range: bytes 0-43/200044\r\n"));
  EXPECT_THAT(a.head, HasSubstr("Accept-Ranges: bytes\r\n"));
  EXPECT_THAT(a.head, HasSubstr("Content-Type: audio/wav\r\n"));
  EXPECT_THAT(a.head, HasSubstr("Last-Modified: " + mod_.RFC1123() + "\r\n"));
  EXPECT_EQ(a.body, want.substr(0, 44));

  a = Curl("-r 40-47");
  EXPECT_EQ(a.body, want.substr(40, 8));
  EXPECT_EQ(a.body.substr(0, 4), std::string("\x40\x0d\x03\x00", 4));  // 200000, the data size

  // A range across two of the stream's chunks.
  a = Curl("-r 65530-65549");
  EXPECT_EQ(a.body, want.substr(65530, 20));

  // The whole recording in one piece, read by Python's own WAV reader.
  a = Curl("");
  EXPECT_THAT(a.head, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(a.head, HasSubstr("Content-Length: 200044\r\n"));
  EXPECT_THAT(a.head, HasSubstr("Content-Disposition: attachment; filename=\"______.wav\"; "
                                "filename*=UTF-8''%D0%B7%D0%B0%D0%BF%D0%B8%D1%81%D1%8C.wav\r\n"));
  EXPECT_TRUE(a.body == want);
  EXPECT_EQ(testutil::RunCommand(fmt::format(
                "/usr/bin/python3 -c \"import wave; w = wave.open('{}'); "
                "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), "
                "w.readframes(3).hex())\"",
                (dir / "body").string())),
            "1 2 8000 100000 0003070b0f13\n");
}

TEST_F(ServeTest, TwoRangesAsMultipartForPython) {
  const std::string want = Header(200044) + pcm_;
  auto a = Curl("-r 0-3,100000-100009");
  EXPECT_THAT(a.head, HasSubstr("HTTP/1.1 206"));
  const auto ct = a.head.find("Content-Type: multipart/byteranges; boundary=");
  ASSERT_NE(ct, std::string::npos);
  const std::string type = a.head.substr(ct, a.head.find("\r\n", ct) - ct);
  std::ofstream(dir / "mail", std::ios::binary) << type << "\r\n\r\n" << a.body;  // plain, for Python
  // Python's mail parser reads the parts back: their ranges and their bytes.
  EXPECT_EQ(testutil::RunCommand(fmt::format(
                "/usr/bin/python3 -c \"import email, sys; "
                "m = email.message_from_bytes(open('{}', 'rb').read()); "
                "[print(p['Content-Range'], p['Content-Type'], p.get_payload(decode=True).hex()) "
                "for p in m.get_payload()]\"",
                (dir / "mail").string())),
            fmt::format("bytes 0-3/200044 audio/wav 52494646\nbytes 100000-100009/200044 audio/wav {}\n",
                        base::Hex(want.substr(100000, 10))));
}

TEST_F(ServeTest, ConditionsAndHead) {
  const std::string date = mod_.RFC1123();
  auto a = Curl("-r 500- -H 'If-Range: Sun, 06 Nov 1994 08:49:37 GMT'");
  EXPECT_THAT(a.head, HasSubstr("HTTP/1.1 200"));
  EXPECT_EQ(a.body.size(), 200044u);

  a = Curl(fmt::format("-r 500-501 -H 'If-Range: {}'", date));
  EXPECT_THAT(a.head, HasSubstr("HTTP/1.1 206"));
  EXPECT_EQ(a.body.size(), 2u);

  a = Curl(fmt::format("-H 'If-Modified-Since: {}'", date));
  EXPECT_THAT(a.head, HasSubstr("HTTP/1.1 304"));
  EXPECT_THAT(a.head, ::testing::Not(HasSubstr("Content-Type")));
  EXPECT_THAT(a.head, ::testing::Not(HasSubstr("Content-Disposition")));
  EXPECT_EQ(a.body, "");

  a = Curl("-H 'If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT'");
  EXPECT_THAT(a.head, HasSubstr("HTTP/1.1 412"));

  a = Curl("-r 300000-");
  EXPECT_THAT(a.head, HasSubstr("HTTP/1.1 416"));
  EXPECT_THAT(a.head, HasSubstr("Content-Range: bytes */200044\r\n"));

  // HEAD: the plaintext length and no body (curl writes the head as its output).
  a = Curl("-I");
  EXPECT_THAT(a.head, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(a.head, HasSubstr("Content-Length: 200044\r\n"));
  EXPECT_EQ(a.body, a.head);
}

// A recording cut by a crash is served up to its last whole chunk, with sizes that say so.
TEST_F(ServeTest, RecordingCutByACrash) {
  auto a = Curl("", "cut.wav");
  ASSERT_EQ(a.body.size(), 3u * 65536u);
  EXPECT_EQ(a.body.substr(0, 44), Header(3 * 65536));
  EXPECT_TRUE(a.body.substr(44) == pcm_.substr(0, 3 * 65536 - 44));
  a = Curl("-r -4", "cut.wav");
  EXPECT_EQ(a.body, pcm_.substr(3 * 65536 - 48, 4));
}

}  // namespace
}  // namespace orbalt::app

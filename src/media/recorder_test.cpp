#include "media/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/sync.h"
#include "base/testutil/temp_dir.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/stream.h"
#include "vault/testing.h"

namespace orbalt::media {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes samples(std::initializer_list<int> v) {
  Bytes b;
  for (int s : v) {
    b.push_back(static_cast<std::uint8_t>(s & 0xFF));
    b.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
  }
  return b;
}

Bytes constant(std::size_t n, int value) {
  Bytes b;
  for (std::size_t i = 0; i < n / 2; ++i) {
    b.push_back(static_cast<std::uint8_t>(value & 0xFF));
    b.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  }
  return b;
}

Bytes ramp(std::size_t n, int from = 0) {
  Bytes b;
  for (std::size_t i = 0; i < n / 2; ++i) {
    const int v = (from + static_cast<int>(i)) % 30000;
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  }
  return b;
}

int at(const std::string& s, std::size_t i) {
  return static_cast<std::int16_t>(std::uint8_t(s[2 * i]) | (std::uint8_t(s[2 * i + 1]) << 8));
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// A recorder on a manual clock: the test decides when each 20 ms pass runs.
struct Rec {
  testutil::TempDir dir;
  std::filesystem::path path = dir / "call.wav";
  std::shared_ptr<MediaClock> clock;
  std::shared_ptr<Recorder> r;

  explicit Rec(std::shared_ptr<MediaClock> c = MediaClock::Manual()) : clock(std::move(c)) {
    auto made = NewRecorder(path, clock);
    EXPECT_TRUE(made) << made.error().Message();
    if (made) r = *made;
  }
  // The audio of the finished file.
  std::string Audio() { return vault::ReadFile(path)->substr(44); }
};

TEST(Recorder, OneSideAloneIsWrittenAsItIs) {
  Rec t;
  const Bytes a = ramp(3200);
  for (std::size_t i = 0; i < a.size(); i += 320) {
    t.r->A(std::span(a).subspan(i, 320));
    t.clock->Tick();
  }
  const auto res = t.r->Close();
  EXPECT_FALSE(res.err);
  EXPECT_DOUBLE_EQ(res.seconds, 0.2);
  EXPECT_EQ(t.Audio(), std::string(a.begin(), a.end()));
  const std::string file = *vault::ReadFile(t.path);
  EXPECT_EQ(le32(file, 4), 36u + 3200);
  EXPECT_EQ(le32(file, 40), 3200u);
}

TEST(Recorder, SidesAreSummedAndClamped) {
  Rec t;
  t.r->A(samples({32767, -32768, 1000, -5, 20000}));
  t.r->B(samples({1, -1, -3000, 5, 20000}));
  t.r->A(constant(310, 0));
  t.clock->Tick();  // A holds a whole frame
  t.r->Close();
  const std::string audio = t.Audio();
  ASSERT_EQ(audio.size(), 320u);
  EXPECT_EQ(at(audio, 0), 32767);
  EXPECT_EQ(at(audio, 1), -32768);
  EXPECT_EQ(at(audio, 2), -2000);
  EXPECT_EQ(at(audio, 3), 0);
  EXPECT_EQ(at(audio, 4), 32767);
}

TEST(Recorder, AShortSideGoesToTheStartOfTheFrame) {
  Rec t;
  t.r->A(constant(320, 100));
  t.r->B(constant(100, 7));
  t.clock->Tick();
  t.r->Close();
  const std::string audio = t.Audio();
  ASSERT_EQ(audio.size(), 320u);
  for (std::size_t i = 0; i < 160; ++i) EXPECT_EQ(at(audio, i), i < 50 ? 107 : 100) << i;
}

TEST(Recorder, NothingIsMixedUntilASideHoldsAWholeFrame) {
  Rec t;
  t.r->A(constant(300, 1));
  t.r->B(constant(300, 2));
  t.clock->Tick();
  t.clock->Tick();
  // Close drains what the ticks left.
  const auto res = t.r->Close();
  EXPECT_DOUBLE_EQ(res.seconds, 300.0 / 16000);
  const Bytes mixed = constant(300, 3);
  EXPECT_EQ(t.Audio(), std::string(mixed.begin(), mixed.end()));
}

TEST(Recorder, ALatePassCatchesUpWithTheSkippedOnes) {
  // A stalled clock skips passes; the audio that came meanwhile must not stay behind, or one
  // side is delayed against the other for the rest of the file.
  base::FakeClock fake;
  Rec t(MediaClock::Manual(fake));
  t.r->A(constant(320 * 10, 1));
  t.clock->Tick();
  fake.Advance(9 * MediaClock::kTick);
  t.clock->Tick();  // stands for nine passes
  t.r->B(constant(320, 2));
  t.clock->Tick();
  t.r->Close();
  Bytes want = constant(320 * 10, 1);
  const Bytes b = constant(320, 2);
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(t.Audio(), std::string(want.begin(), want.end()));
}

TEST(Recorder, EachSideKeepsItsNewestSecond) {
  Rec t;
  const Bytes two = ramp(32000);
  t.r->A(two);
  const auto res = t.r->Close();
  EXPECT_DOUBLE_EQ(res.seconds, 1.0);
  EXPECT_EQ(t.Audio(), std::string(two.end() - 16000, two.end()));
}

TEST(Recorder, OddAppendsKeepTheSampleBoundary) {
  Rec t;
  const Bytes big = ramp(16000);
  t.r->A(big);
  t.r->A(Bytes{1});  // 16001 bytes: two are dropped, 15999 remain
  const auto res = t.r->Close();
  EXPECT_EQ(res.seconds * 16000, 15998);
  const std::string audio = t.Audio();
  EXPECT_EQ(audio, std::string(big.begin() + 2, big.end()));
}

TEST(Recorder, FinalDrainWritesTheLastTick) {
  Rec t;
  t.r->A(constant(1000, 3));
  t.r->B(constant(700, 4));
  const auto res = t.r->Close();
  const std::string audio = t.Audio();
  ASSERT_EQ(audio.size(), 1000u);
  EXPECT_DOUBLE_EQ(res.seconds, 1000.0 / 16000);
  for (std::size_t i = 0; i < 500; ++i) {
    // Passes of 320 bytes per side: B's 700 bytes cover the first 2 frames and 60 bytes of the
    // third; A's last 40 bytes come alone.
    const int want = i < 350 ? 7 : 3;
    ASSERT_EQ(at(audio, i), want) << i;
  }
  // Audio fed after Close is never written; Close reports the same result again.
  t.r->A(constant(320, 9));
  const auto again = t.r->Close();
  EXPECT_EQ(again.seconds, res.seconds);
  EXPECT_EQ(t.Audio().size(), 1000u);
}

TEST(Recorder, NothingFedGivesAnEmptyWAV) {
  Rec t;
  const auto res = t.r->Close();
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.seconds, 0);
  EXPECT_EQ(vault::ReadFile(t.path)->size(), 44u);
  EXPECT_EQ(t.r->Close().seconds, 0);
}

TEST(Recorder, CreationErrorsComeBack) {
  testutil::TempDir dir;
  auto r = NewRecorder(dir / "missing" / "call.wav", MediaClock::Manual());
  EXPECT_FALSE(r);
}

// A stream that takes `ok` writes and then fails; while `stalled` is set, writes wait.
class Sink : public base::WriteCloser {
 public:
  Sink(std::shared_ptr<std::string> data, int ok) : data_(std::move(data)), ok_(ok) {}
  using base::Writer::Write;
  base::Result<std::size_t> Write(std::span<const std::uint8_t> d) override {
    while (stalled && *stalled) std::this_thread::sleep_for(1ms);
    if (ok_-- <= 0) return base::Fail("диск переполнен");
    data_->append(reinterpret_cast<const char*>(d.data()), d.size());
    return d.size();
  }
  base::Result<> Close() override {
    return closeErr_ ? base::Result<>(base::Fail("не закрылся")) : base::Result<>();
  }
  bool closeErr_ = false;
  std::shared_ptr<std::atomic<bool>> stalled;

 private:
  std::shared_ptr<std::string> data_;
  int ok_;
};

TEST(Recorder, CloseReportsTheFirstWriteError) {
  auto data = std::make_shared<std::string>();
  auto w = audio::NewWAVStream(std::make_unique<Sink>(data, 3));  // the header and two frames
  ASSERT_TRUE(w);
  auto clock = MediaClock::Manual();
  auto r = NewRecorder(std::move(*w), clock);
  ASSERT_TRUE(r);
  for (int i = 0; i < 4; ++i) {
    (*r)->A(constant(320, i));
    clock->Tick();
  }
  const auto res = (*r)->Close();
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->Message(), "диск переполнен");
  EXPECT_DOUBLE_EQ(res.seconds, 640.0 / 16000);  // what the writer accepted
  EXPECT_EQ(data->size(), 44u + 640);
}

TEST(Recorder, CloseReportsTheCloseError) {
  auto data = std::make_shared<std::string>();
  auto sink = std::make_unique<Sink>(data, 100);
  sink->closeErr_ = true;
  auto w = audio::NewWAVStream(std::move(sink));
  ASSERT_TRUE(w);
  auto r = NewRecorder(std::move(*w), MediaClock::Manual());
  ASSERT_TRUE(r);
  (*r)->A(constant(320, 1));
  const auto res = (*r)->Close();
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->Message(), "не закрылся");
  EXPECT_EQ((*r)->Close().err->Message(), "не закрылся");
}

TEST(Recorder, TheClockNeverWaitsForAStalledDisk) {
  auto data = std::make_shared<std::string>();
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  auto sink = std::make_unique<Sink>(data, 1000);
  sink->stalled = stalled;
  auto w = audio::NewWAVStream(std::move(sink));
  ASSERT_TRUE(w);
  *stalled = true;
  auto clock = MediaClock::Manual();
  auto r = NewRecorder(std::move(*w), clock);
  ASSERT_TRUE(r);
  const Bytes a = ramp(320 * 30);
  // 30 passes while the disk does not move: they only queue, so they all finish.
  base::Signal passed;
  std::thread ticks([&] {
    for (std::size_t i = 0; i < a.size(); i += 320) {
      (*r)->A(std::span(a).subspan(i, 320));
      clock->Tick();
    }
    passed.Fire();
  });
  EXPECT_TRUE(passed.WaitFor(10s));
  ticks.join();
  EXPECT_EQ(data->size(), 44u);
  *stalled = false;
  (*r)->Close();
  // Close waited for the writer to drain the queue.
  EXPECT_EQ(data->substr(44), std::string(a.begin(), a.end()));
}

TEST(Recorder, RecordsOnTheRealClockFromTwoThreads) {
  testutil::TempDir dir;
  auto r = NewRecorder(dir / "live.wav", MediaClock::New());
  ASSERT_TRUE(r);
  auto feed = [&](bool sideA) {
    for (int i = 0; i < 10; ++i) {
      const Bytes f = constant(320, sideA ? 1 : 2);
      sideA ? (*r)->A(f) : (*r)->B(f);
      std::this_thread::sleep_for(20ms);
    }
  };
  std::thread a(feed, true), b(feed, false);
  a.join();
  b.join();
  const auto res = (*r)->Close();
  EXPECT_FALSE(res.err);
  // However the two sides met in the mix, every sample of each side is in the file.
  const std::string audio = vault::ReadFile(dir / "live.wav")->substr(44);
  long long sum = 0;
  for (std::size_t i = 0; i < audio.size() / 2; ++i) sum += at(audio, i);
  EXPECT_EQ(sum, 10 * 160 * 1 + 10 * 160 * 2);
  // Its length is what was written, at least each side's 0.2 s; how far apart the sides fell in
  // real time (and so how much longer) is the machine's doing, not the recorder's.
  EXPECT_GE(res.seconds, 0.2);
  EXPECT_NEAR(res.seconds, double(audio.size()) / 16000, 0.001);
}

// Full-range samples that differ at every position, so that a misplaced or clamped sample shows.
Bytes noise(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// What the file must hold when both sides were fed a frame before every pass: the two sides
// summed sample by sample (a side that ended adds nothing), clamped.
std::string expectedMix(const Bytes& a, const Bytes& b) {
  const std::size_t n = std::max(a.size(), b.size()) & ~std::size_t{1};
  std::string out(n, '\0');
  auto s = [](const Bytes& p, std::size_t i) {
    return 2 * i + 1 < p.size() ? static_cast<int>(static_cast<std::int16_t>(p[2 * i] | (p[2 * i + 1] << 8))) : 0;
  };
  for (std::size_t i = 0; i < n / 2; ++i) {
    const int v = std::clamp(s(a, i) + s(b, i), -32768, 32767);
    out[2 * i] = static_cast<char>(v & 0xFF);
    out[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  return out;
}

// 40 s of a call, both sides with unequal tails for the final drain: the file holds exactly
// the mix, whether plain or encrypted (ten chunks, written piece by piece during the call).
void checkLongCall(bool encrypted) {
  constexpr std::size_t kFrames = 2000, kBatch = 200;
  Rec t;
  const Bytes a = noise(kFrames * 320 + 1000, 1), b = noise(kFrames * 320 + 700, 2);
  for (std::size_t i = 0; i < kFrames; ++i) {
    t.r->A(std::span(a).subspan(i * 320, 320));
    t.r->B(std::span(b).subspan(i * 320, 320));
    t.clock->Tick();
    if ((i + 1) % kBatch != 0) continue;
    // The passes run far faster than speech here; the writer is given the time to keep up (a
    // recording keeps 10 s for it), so that none of the audio is dropped as it would be
    // behind a disk that stalls.
    const std::uintmax_t want = 44 + 320 * (i + 1) - 8192;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::filesystem::file_size(t.path) < want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(std::filesystem::file_size(t.path), want) << "the writer did not keep up";
  }
  t.r->A(std::span(a).subspan(kFrames * 320));
  t.r->B(std::span(b).subspan(kFrames * 320));
  const auto res = t.r->Close();
  EXPECT_FALSE(res.err);
  const std::string want = expectedMix(a, b);
  EXPECT_DOUBLE_EQ(res.seconds, double(want.size()) / 16000);
  EXPECT_EQ(vault::IsEncrypted(t.path), encrypted);
  const std::string file = *vault::ReadFile(t.path);
  EXPECT_TRUE(file.substr(44) == want) << "the mix differs";
  if (encrypted) {
    EXPECT_EQ(std::filesystem::file_size(t.path),
              static_cast<std::uintmax_t>(vault::StreamSize(static_cast<std::int64_t>(44 + want.size()))));
  }
}

TEST(Recorder, ALongCallIsTheExactMix) { checkLongCall(false); }


// A stream that tells when the first audio reached it (the header is written before).
class WatchedSink : public base::WriteCloser {
 public:
  using base::Writer::Write;
  base::Result<std::size_t> Write(std::span<const std::uint8_t> d) override {
    std::lock_guard g(mu);
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    if (data.size() > 44) audio.Fire();
    return d.size();
  }
  base::Result<> Close() override { return {}; }
  std::mutex mu;
  std::string data;
  base::Signal audio;
};

TEST(Recorder, AudioIsWrittenWhileTheCallGoesOn) {
  // Not all at Close: what was mixed reaches the file during the call, and what comes after
  // follows it in order.
  auto sink = std::make_unique<WatchedSink>();
  WatchedSink* s = sink.get();
  auto clock = MediaClock::Manual();
  auto r = NewRecorder(audio::NewWAVStream(std::move(sink)).value(), clock).value();
  const Bytes a = noise(40 * 320, 7), b = noise(40 * 320, 8);
  for (std::size_t i = 0; i < 20; ++i) {
    r->A(std::span(a).subspan(i * 320, 320));
    r->B(std::span(b).subspan(i * 320, 320));
    clock->Tick();
  }
  EXPECT_TRUE(s->audio.WaitFor(30s));
  for (std::size_t i = 20; i < 40; ++i) {
    r->A(std::span(a).subspan(i * 320, 320));
    r->B(std::span(b).subspan(i * 320, 320));
    clock->Tick();
  }
  EXPECT_FALSE(r->Close().err);
  std::lock_guard g(s->mu);
  EXPECT_TRUE(s->data.substr(44) == expectedMix(a, b)) << "the mix differs";
}

class EncryptedRecorder : public ::testing::Test {
 protected:
  void SetUp() override { vault::SetActive(vault::RandomKey()); }
  void TearDown() override { vault::ClearActiveKeyForTesting(); }
};

TEST_F(EncryptedRecorder, WritesAnEncryptedStreamWithAZeroHeader) {
  Rec t;
  const Bytes a = ramp(640);
  t.r->A(a);
  t.clock->Tick();
  const auto res = t.r->Close();
  EXPECT_FALSE(res.err);
  EXPECT_DOUBLE_EQ(res.seconds, 0.04);
  ASSERT_TRUE(vault::IsEncrypted(t.path));
  const std::string plain = *vault::ReadFile(t.path);
  EXPECT_EQ(le32(plain, 4), 36u);
  EXPECT_EQ(le32(plain, 40), 0u);
  EXPECT_EQ(plain.substr(44), std::string(a.begin(), a.end()));
}

TEST_F(EncryptedRecorder, ALongCallIsTheExactMix) { checkLongCall(true); }

TEST_F(EncryptedRecorder, ManyRecordingsAtOnceEachKeepTheirOwnAudio) {
  // The recordings share one writer thread: each file holds its own call and nothing else.
  constexpr int kCalls = 40;
  constexpr std::size_t kFrames = 250;  // 5 s, past the first chunk
  testutil::TempDir dir;
  auto clock = MediaClock::Manual();
  std::vector<std::shared_ptr<Recorder>> recs;
  std::vector<Bytes> as, bs;
  for (int i = 0; i < kCalls; ++i) {
    recs.push_back(NewRecorder(dir / (std::to_string(i) + ".wav"), clock).value());
    as.push_back(noise(kFrames * 320 + 2 * static_cast<std::size_t>(i), 100 + i));
    bs.push_back(noise(kFrames * 320, 200 + i));
  }
  for (std::size_t f = 0; f < kFrames; ++f) {
    for (int i = 0; i < kCalls; ++i) {
      recs[i]->A(std::span(as[i]).subspan(f * 320, 320));
      recs[i]->B(std::span(bs[i]).subspan(f * 320, 320));
    }
    clock->Tick();
  }
  // They end in another order than they began, each with its own tail.
  for (int i = kCalls - 1; i >= 0; --i) {
    recs[i]->A(std::span(as[i]).subspan(kFrames * 320));
    EXPECT_FALSE(recs[i]->Close().err);
  }
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    const std::string file = *vault::ReadFile(dir / (std::to_string(i) + ".wav"));
    EXPECT_TRUE(file.substr(44) == expectedMix(as[i], bs[i])) << "the mix differs";
  }
}

}  // namespace
}  // namespace orbalt::media

#include "platform/sound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "base/testutil/process.h"
#include "platform/testing/sound_card.h"

namespace orbalt::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// `n` bytes that tell their own position apart.
Bytes counted(std::size_t n, std::size_t from = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((from + i) % 251);
  return b;
}

// A second of 1 kHz tone, as 16-bit little-endian samples.
Bytes tone() {
  Bytes b;
  for (int i = 0; i < 8000; ++i) {
    const auto s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / 8000.0) + (i % 7));
    b.push_back(static_cast<std::uint8_t>(s & 0xff));
    b.push_back(static_cast<std::uint8_t>((s >> 8) & 0xff));
  }
  return b;
}

TEST(AlsaAudio, QueueKeepsTheNewestHalfSecond) {
  struct Case {
    std::vector<std::size_t> pushes;
    std::size_t left;  // bytes queued at the end: the newest ones
  };
  const Case cases[] = {
      {{10000}, 8000},           // the last 8000 of one large push
      {{10000, 320}, 8000},      // then the newest 8000 again
      {{8000}, 8000},            // exactly the cap stays whole
      {{7999, 2}, 7999},         // an odd total keeps whole samples: one byte less
      {{320, 320, 320}, 960},    // below the cap nothing goes
  };
  for (const auto& c : cases) {
    PlaybackQueue q;
    std::size_t total = 0;
    for (std::size_t n : c.pushes) {
      q.Push(counted(n, total));
      total += n;
    }
    EXPECT_EQ(q.Bytes(), counted(c.left, total - c.left)) << "after " << c.pushes.size() << " pushes of " << total;
  }
}

TEST(AlsaAudio, FillTakesFromTheFrontAndPadsWithSilence) {
  PlaybackQueue q;
  q.Push(counted(400));
  Bytes out(320, 0xee);
  q.Fill(out);
  EXPECT_EQ(out, counted(320));
  q.Fill(out);
  Bytes want = counted(80, 320);
  want.resize(320, 0);
  EXPECT_EQ(out, want);
  EXPECT_TRUE(q.Bytes().empty());
  q.Push(counted(10));
  q.Clear();
  q.Fill(out);
  EXPECT_EQ(out, Bytes(320, 0));
}

TEST(AlsaAudio, DeviceErrorTexts) {
  struct Case {
    int err;
    std::string text;
  };
  const Case cases[] = {
      {ENOENT, "микрофон: устройство не найдено"},
      {ENODEV, "микрофон: устройство не найдено"},
      {EBUSY, "микрофон: устройство занято другой программой"},
      {ENXIO, "микрофон: нет драйвера"},
      {EIO, "микрофон: ошибка звуковой карты 5"},
      {EINVAL, "микрофон: ошибка звуковой карты 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceError("микрофон", c.err).Message(), c.text) << c.err;
}

// The microphone's buffers as the device delivers them.
class Mic {
 public:
  MicFn Fn() {
    return [this](std::span<const std::uint8_t> pcm) {
      std::lock_guard g(mu_);
      got_.emplace_back(pcm.begin(), pcm.end());
    };
  }
  // The first `n` buffers, waiting for them.
  std::vector<Bytes> First(std::size_t n) {
    std::vector<Bytes> out;
    testutil::Eventually([&] {
      std::lock_guard g(mu_);
      if (got_.size() < n) return false;
      out.assign(got_.begin(), got_.begin() + static_cast<std::ptrdiff_t>(n));
      return true;
    });
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Bytes> got_;
};

// The input, cut into the 320-byte buffers the microphone should deliver.
std::vector<Bytes> buffers(const Bytes& in) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i + 320 <= in.size(); i += 320) out.emplace_back(in.begin() + i, in.begin() + i + 320);
  return out;
}

TEST(AlsaAudio, RecordsTheInputAndPlaysTheQueueInOrder) {
  const Bytes in = tone();
  testing::SoundCard card(in);
  auto audio = NewAudio(std::string(testing::SoundCard::kPlayback), std::string(testing::SoundCard::kCapture));
  Mic mic;
  auto started = audio->Start(mic.Fn());
  ASSERT_TRUE(started) << started.error().Message();

  const auto want = buffers(in);
  EXPECT_EQ(mic.First(want.size()), want);

  // Two marked pieces, the second queued once the first was played: between them and around
  // them the card gets silence.
  const Bytes a(320, 0x11);
  const Bytes b(640, 0x22);
  auto nonzero = [&] {
    Bytes played = card.Played();
    std::erase(played, 0);
    return played;
  };
  audio->Play(a);
  ASSERT_TRUE(testutil::Eventually([&] { return nonzero().size() >= a.size(); }));
  audio->Play(b);
  ASSERT_TRUE(testutil::Eventually([&] { return nonzero().size() >= a.size() + b.size(); }));
  audio->Close();
  Bytes order = a;
  order.insert(order.end(), b.begin(), b.end());
  EXPECT_EQ(nonzero(), order);
  const Bytes played = card.Played();
  EXPECT_EQ(played.size() % 320, 0u);
  EXPECT_GT(played.size(), order.size());
}

TEST(AlsaAudio, MissingPlaybackLeavesTheMicrophoneWorking) {
  const Bytes in = tone();
  testing::SoundCard card(in);
  auto audio = NewAudio("orbalt_no_such_device", std::string(testing::SoundCard::kCapture));
  Mic mic;
  auto started = audio->Start(mic.Fn());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "наушники/динамик: устройство не найдено");
  const auto want = buffers(in);
  EXPECT_EQ(mic.First(want.size()), want);
  audio->Play(Bytes(320, 7));
  audio->Close();
}

TEST(AlsaAudio, BothMissingJoinsTheErrorsPlaybackFirst) {
  testing::SoundCard card;
  auto audio = NewAudio("orbalt_no_such_device", "orbalt_no_such_mic");
  auto started = audio->Start(nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "наушники/динамик: устройство не найдено\nмикрофон: устройство не найдено");
  audio->Close();
}

TEST(AlsaAudio, CloseTwiceAndUseAfterClose) {
  testing::SoundCard card;
  auto audio = NewAudio(std::string(testing::SoundCard::kPlayback), std::string(testing::SoundCard::kCapture));
  ASSERT_TRUE(audio->Start(nullptr));
  audio->Close();
  audio->Close();
  audio->Play(Bytes(320, 1));
  audio->Clear();
  EXPECT_TRUE(audio->Start(nullptr));  // a closed object opens nothing again

  auto never = NewAudio(std::string(testing::SoundCard::kPlayback), std::string(testing::SoundCard::kCapture));
  never->Play(Bytes(320, 1));
  never->Close();
  never->Close();
}

}  // namespace
}  // namespace orbalt::platform

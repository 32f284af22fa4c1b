// The agent against real peers: SIPp checks its digest answers, and the real engine on loopback
// carries its calls to and from a baresip phone.
#include <gtest/gtest.h>

#include "base/testutil/temp_dir.h"
#include "media/dtmf.h"
#include "media/tones.h"
#include "pbx/testing/baresip_test_support.h"
#include "pbx/testing/test_support.h"
#include "softphone/phone.h"
#include "softphone/testing/server.h"

namespace orbalt::softphone {
namespace {

using namespace std::chrono_literals;
using pbx::testing::Baresip;
using pbx::testing::Sipp;
using pbx::testing::WaitFor;
using testing::OwnPorts;

// What one side reports and hears, collected from the agent's callbacks.
struct Sink {
  // The callbacks may run on the agent's own threads while the test polls, so both vectors are
  // touched only under this lock.
  std::mutex mu;
  std::vector<State> states;
  std::vector<std::uint8_t> heard;

  // The function keeps a bare `this`, so a sink has to outlive its phone; the tests declare it
  // first for that reason.
  StateFn OnState() {
    return [this](const State& s) {
      std::lock_guard g(mu);
      states.push_back(s);
    };
  }
  AudioFn OnAudio() {
    return [this](std::span<const std::uint8_t> pcm) {
      std::lock_guard g(mu);
      heard.insert(heard.end(), pcm.begin(), pcm.end());
    };
  }
  std::optional<State> Last() {
    std::lock_guard g(mu);
    if (states.empty()) return std::nullopt;
    return states.back();
  }
  // Sees only the newest state, so a status that comes and goes between two polls is missed. Last
  // takes the lock itself: holding `mu` here would deadlock.
  bool Reached(std::string_view status) {
    auto s = Last();
    return s && s->Status == status;
  }
  std::string Keys() {
    std::lock_guard g(mu);
    // A fresh detector reads all the audio from the start each time, so polling again never counts
    // a key twice.
    return media::DTMFDetector().Process(heard);
  }
};

TEST(SoftphoneSipp, DigestAnswersCheckedBySipp) {
  pbx::testing::NeedSipp();
  testutil::TempDir dir;
  std::uint16_t port = 0;
  // `-m 2` makes SIPp exit by itself after two calls, which is what lets Wait return below.
  auto sipp = Sipp::Listening(
      dir, {"-sf", (testutil::SourceDir() / "src/softphone/testdata/sipp/exchange.xml").string(), "-m", "2"}, port);
  Sink sink;
  // Success means that the REGISTER was already answered with 200. The empty local address binds
  // to loopback, where the agent runs no keep-alive, so no stray OPTIONS reaches the scenario.
  auto p = Start("101", "s3cret", {INADDR_LOOPBACK, port}, OwnPorts(), sink.OnState(), nullptr, nullptr, "");
  ASSERT_TRUE(p) << p.error().Message() << sipp->Report();
  auto phone = *p;
  auto called = phone->Call("102");
  ASSERT_TRUE(called) << called.error().Message();
  ASSERT_TRUE(WaitFor([&] { return sink.Reached("talking"); }, 15s)) << sipp->Report();
  phone->Hangup();
  phone->Close();
  // SIPp exits with 0 only if its calls went as the scenario says. Close comes first because it
  // still sends the unregistration.
  EXPECT_EQ(sipp->Wait(30s), 0) << sipp->Report();
  auto last = sink.Last();
  ASSERT_TRUE(last);
  // Close clears this flag whatever the answer was, so the exit code above is what judges the
  // exchange of messages.
  EXPECT_FALSE(last->Registered);
}

class SoftphoneEngine : public pbx::testing::EngineFixture {
 protected:
  void SetUp() override {
    pbx::testing::NeedBaresip();
    engineClock = &base::SystemClock();
    media = nullptr;
    // This is the fixture's own Start; it hides the agent's function of that name, hence
    // `softphone::Start` in the tests.
    Start();
  }
  std::optional<pbx::ExtStatus> Row(std::string_view ext) {
    for (auto& r : pbx->Extensions()) {
      if (r.number == ext) return r;
    }
    return std::nullopt;
  }
  // Sends `pcm` through the agent in 20 ms frames, paced in real time as a microphone is.
  static void Speak(Phone& phone, const std::vector<std::uint8_t>& pcm) {
    auto next = std::chrono::steady_clock::now();
    // A tail shorter than a frame is dropped. Two seconds of audio make 100 frames and block the
    // caller for about as long.
    for (std::size_t at = 0; at + Phone::kFrame <= pcm.size(); at += Phone::kFrame) {
      // The deadline moves by a fixed step, so delays do not add up: after a frame sent 5 ms late,
      // the next is due in 15 ms.
      next += 20ms;
      std::this_thread::sleep_until(next);
      phone.Write(std::span<const std::uint8_t>(pcm).subspan(at, Phone::kFrame));
    }
  }
};

TEST_F(SoftphoneEngine, CallsABaresipExtensionAndEachHearsTheOthersKeys) {
  Baresip bare("102", "pass102", pbx->SIPPort(), media::DTMFTone('7', 3s), true);
  ASSERT_TRUE(WaitFor([&] { return Row("102") && Row("102")->phone; }, 15s)) << bare.Out();
  Sink sink;
  auto p = softphone::Start("101", "s3cret", {INADDR_LOOPBACK, static_cast<std::uint16_t>(pbx->SIPPort())}, OwnPorts(),
                 sink.OnState(), sink.OnAudio(), nullptr, "127.0.0.1");
  ASSERT_TRUE(p) << p.error().Message();
  auto phone = *p;
  ASSERT_TRUE(WaitFor([&] { return Row("101") && Row("101")->app; }));
  EXPECT_FALSE(Row("101")->phone);

  auto called = phone->Call("102");
  ASSERT_TRUE(called) << called.error().Message();
  ASSERT_TRUE(WaitFor([&] { return sink.Reached("talking"); }, 15s)) << bare.Out();
  // Speak blocks, so it gets its own thread while the test listens both ways. The keys differ, 5
  // out and 7 in, so an echo of one's own tone cannot pass.
  std::thread speaker([&] { Speak(*phone, media::DTMFTone('5', 2s)); });
  // Results are kept and checked only after the join: an ASSERT that returned earlier would
  // destroy a running thread and terminate the program.
  const bool agentHeard = WaitFor([&] { return sink.Keys().find('7') != std::string::npos; }, 15s);
  const bool bareHeard =
      WaitFor([&] { return media::DTMFDetector().Process(bare.Heard()).find('5') != std::string::npos; }, 15s);
  speaker.join();
  EXPECT_TRUE(agentHeard);
  EXPECT_TRUE(bareHeard) << bare.Out();
  phone->Hangup();
  // Hanging up on our own side leaves no reason in `Ended`, unlike the far side's hangup in the
  // next test.
  EXPECT_EQ(phone->State().Ended, "");
  phone->Close();
  ASSERT_TRUE(WaitFor([&] { return Row("101") && !Row("101")->app; }));
}

TEST_F(SoftphoneEngine, TakesACallFromBaresipHoldsItAndHearsTheHangup) {
  Baresip bare("102", "pass102", pbx->SIPPort(), media::DTMFTone('7', 3s), false);
  ASSERT_TRUE(WaitFor([&] { return Row("102") && Row("102")->phone; }, 15s)) << bare.Out();
  Sink sink;
  auto p = softphone::Start("101", "s3cret", {INADDR_LOOPBACK, static_cast<std::uint16_t>(pbx->SIPPort())}, OwnPorts(),
                 sink.OnState(), sink.OnAudio(), nullptr, "");
  ASSERT_TRUE(p) << p.error().Message();
  auto phone = *p;
  ASSERT_TRUE(WaitFor([&] { return Row("101") && Row("101")->app; }));

  bare.Command("/dial 101");
  ASSERT_TRUE(WaitFor([&] { return sink.Reached("incoming"); }, 15s)) << bare.Out();
  const auto in = *sink.Last();
  EXPECT_EQ(in.Dir, "in");
  EXPECT_EQ(in.Number, "102");
  ASSERT_TRUE(phone->Answer());
  ASSERT_TRUE(WaitFor([&] { return sink.Reached("talking"); }));
  // baresip's microphone reaching the agent says that its side of the call stands too.
  ASSERT_TRUE(WaitFor([&] { return !sink.Keys().empty(); }, 15s)) << bare.Out();
  auto held = phone->Hold(true);
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_TRUE(phone->State().Hold);
  // The far side ends the call while it is on hold, so the agent has to accept the end in that
  // state too.
  bare.Command("/hangup");
  ASSERT_TRUE(WaitFor([&] { return sink.Reached("idle"); }, 15s)) << bare.Out();
  // Compared word for word with the agent's text, "the other party hung up"; rewording it there
  // means changing it here.
  EXPECT_EQ(sink.Last()->Ended, "собеседник положил трубку");
  phone->Close();
  ASSERT_TRUE(WaitFor([&] { return Row("101") && !Row("101")->app; }));
}

}  // namespace
}  // namespace orbalt::softphone

// The conference mixer: the cost of one tick for 8 parties, and how late the media clock runs
// while 30 bridged calls and 5 conferences of 4 phones are live on it, with real RTP on
// loopback for every leg and every phone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "g711/g711.h"
#include "media/media_clock.h"
#include "media/tones.h"
#include "pbx/chan.h"
#include "pbx/conference.h"
#include "rtp/loop.h"
#include "rtp/session.h"

namespace {

using namespace orbalt;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A channel that keeps the last frame fed and hands test frames to its sink.
class nullChan : public pbx::channel {
 public:
  pbx::DigitChan& digits() override { return keys_; }
  void feed(pbx::Frame pcm) override { std::copy(pcm.begin(), pcm.end(), last_.begin()); }
  void play(pbx::Frame) override {}
  std::size_t queued() override { return 0; }
  void setSink(pbx::Sink sink) override { sink_ = std::move(sink); }
  void stopPlay() override {}
  void hear(pbx::Frame f) { sink_(f); }

 private:
  pbx::DigitChan keys_{1};
  pbx::Sink sink_;
  std::array<std::uint8_t, 320> last_{};
};

// One tick of 8 parties (line, agent, 4 members, a listener, a whisperer), each delivering a
// frame first, as the receiving tasks would.
void BM_MixTick8(benchmark::State& state) {
  auto clock = media::MediaClock::Manual();
  auto conf = pbx::newConference(nullptr, clock);
  const char* modes[] = {"", "", "member", "member", "member", "member", "listen", "whisper"};
  std::vector<std::shared_ptr<nullChan>> chans;
  for (int i = 0; i < 8; ++i) {
    auto ch = std::make_shared<nullChan>();
    auto part = std::make_shared<pbx::confPart>();
    part->ch = ch;
    part->mode = modes[i];
    part->agent = i == 1;
    if (i > 0) part->leg = std::shared_ptr<pbx::Leg>(std::shared_ptr<pbx::Leg>{}, reinterpret_cast<pbx::Leg*>(part.get()));
    conf->add(part);
    chans.push_back(ch);
  }
  const Bytes tone = media::DTMFTone('5', 20ms);
  for (auto _ : state) {
    for (auto& ch : chans) ch->hear(tone);
    clock->Tick();
  }
  conf->close();
}
BENCHMARK(BM_MixTick8);

// 30 calls (two bridged SIP channels each) and 5 conferences of 4 SIP channels, every channel
// talking over RTP with a phone whose sender also ticks on the clock, for ORBALT_SOAK_SECONDS
// (10 by default). The phones' senders record how late each tick ran behind its deadline.
void BM_ClockLateness(benchmark::State& state) {
  const char* env = std::getenv("ORBALT_SOAK_SECONDS");
  const auto duration = std::chrono::seconds(env ? std::atoi(env) : 10);
  constexpr int kCalls = 30, kConfs = 5, kConfParties = 4;
  for (auto _ : state) {
    auto loop = rtp::IOLoop::New();
    if (!loop) {
      state.SkipWithError(loop.error().Message().c_str());
      return;
    }
    auto clock = media::MediaClock::New();
    rtp::Ports ports(40000, 40000 + 1000, *loop);
    std::vector<std::shared_ptr<rtp::Session>> sessions;
    std::vector<std::shared_ptr<pbx::sipChan>> chans;
    std::vector<std::shared_ptr<rtp::Session>> phones;
    std::string err;
    // A channel of the exchange and the phone at the other end of its RTP.
    auto leg = [&]() -> std::shared_ptr<pbx::sipChan> {
      auto ours = ports.Listen("127.0.0.1");
      auto theirs = ports.Listen("127.0.0.1");
      if (!ours || !theirs) {
        err = !ours ? ours.error().Message() : theirs.error().Message();
        return nullptr;
      }
      auto ch = pbx::newSIPChan(*ours, clock);
      (*ours)->OnPacket = [w = std::weak_ptr<pbx::sipChan>(ch)](int pt, std::span<const std::uint8_t> payload) {
        if (auto c = w.lock()) c->fromRTP(pt, payload);
      };
      (*theirs)->OnPacket = [](int pt, std::span<const std::uint8_t> payload) { benchmark::DoNotOptimize(g711::Decode(pt, payload)); };
      (*ours)->SetRemote(rtp::Addr{0x7F000001, static_cast<std::uint16_t>((*theirs)->Port())});
      (*theirs)->SetRemote(rtp::Addr{0x7F000001, static_cast<std::uint16_t>((*ours)->Port())});
      (void)(*ours)->Start();
      (void)(*theirs)->Start();
      sessions.push_back(*ours);
      phones.push_back(*theirs);
      chans.push_back(ch);
      ch->run();
      return ch;
    };
    auto music = std::make_shared<const pbx::PCM>(media::DTMFTone('9', 1s));
    std::vector<std::shared_ptr<pbx::bridge>> bridges;
    for (int i = 0; i < kCalls && err.empty(); ++i) {
      auto a = leg(), b = leg();
      if (a && b) bridges.push_back(pbx::newBridge(a, b, nullptr, music, clock));
    }
    std::vector<std::shared_ptr<pbx::conference>> confs;
    for (int i = 0; i < kConfs && err.empty(); ++i) {
      auto conf = pbx::newConference(nullptr, clock);
      for (int k = 0; k < kConfParties; ++k) {
        auto ch = leg();
        if (!ch) break;
        auto part = std::make_shared<pbx::confPart>();
        part->ch = ch;
        part->mode = k == 0 ? "" : "member";
        part->agent = k == 1;
        if (k > 0) part->leg = std::shared_ptr<pbx::Leg>(std::shared_ptr<pbx::Leg>{}, reinterpret_cast<pbx::Leg*>(part.get()));
        conf->add(part);
      }
      confs.push_back(conf);
    }
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }

    const Bytes pcm = media::DTMFTone('3', 20ms);
    std::atomic<bool> sending{true};
    std::mutex lateMu;
    std::vector<std::int64_t> lateness;  // microseconds
    std::vector<std::uint64_t> works;
    for (auto& ph : phones) {
      works.push_back(clock->Add([&, s = ph.get()](media::MediaClock::TimePoint due) {
        if (!sending.load(std::memory_order_relaxed)) return;
        const auto late = std::chrono::steady_clock::now() - due;
        {
          std::lock_guard g(lateMu);
          lateness.push_back(std::chrono::duration_cast<std::chrono::microseconds>(late).count());
        }
        (void)s->Send(g711::kPCMU, g711::Encode(g711::kPCMU, pcm), 160);
      }));
    }
    std::this_thread::sleep_for(duration);
    sending = false;
    for (auto id : works) clock->Remove(id);
    for (auto& c : confs) c->close();
    for (auto& b : bridges) b->detach();
    for (auto& c : chans) c->halt();
    for (auto& s : sessions) s->Close();
    for (auto& s : phones) s->Close();

    std::sort(lateness.begin(), lateness.end());
    const auto pct = [&](double p) {
      return lateness.empty()
                 ? 0.0
                 : double(lateness[std::min(lateness.size() - 1, std::size_t(p * double(lateness.size())))]) / 1000;
    };
    state.counters["ticks"] = double(lateness.size());
    state.counters["late_p50_ms"] = pct(0.50);
    state.counters["late_p99_ms"] = pct(0.99);
    state.counters["late_max_ms"] = lateness.empty() ? 0 : double(lateness.back()) / 1000;
  }
}
BENCHMARK(BM_ClockLateness)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// The media path on one core: G.711, in-band DTMF detection, soaks of a thousand two-leg calls
// through the media I/O loop and the media clock on loopback (plain sessions, with the clock's
// sends handed over through io_uring and with plain sendmsg, and bridged SIP channels as the
// exchange carries them), and the real-time pace of a modem voice port's pump.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <thread>
#include <string>
#include <vector>

#include "process.h"
#include "audio/pump.h"
#include "g711/g711.h"
#include "media/dtmf.h"
#include "media/media_clock.h"
#include "media/tones.h"
#include "pbx/chan.h"
#include "rtp/loop.h"
#include "rtp/send_batch.h"
#include "rtp/session.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace audio = orbalt::audio;
namespace g711 = orbalt::g711;
namespace media = orbalt::media;
namespace pbx = orbalt::pbx;
namespace rtp = orbalt::rtp;

// One 20 ms frame of speech-like audio.
Bytes Frame() {
  const double f[] = {300, 800, 2100};
  return media::sine(f, 160, 0, 0.6);
}

void BM_G711Encode(benchmark::State& state) {
  const int pt = static_cast<int>(state.range(0));
  const Bytes pcm = Frame();
  for (auto _ : state) benchmark::DoNotOptimize(g711::Encode(pt, pcm));
  state.SetItemsProcessed(state.iterations());  // frames
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pcm.size()));
}
BENCHMARK(BM_G711Encode)->Arg(g711::kPCMU)->Arg(g711::kPCMA);

void BM_G711Decode(benchmark::State& state) {
  const int pt = static_cast<int>(state.range(0));
  const Bytes codes = g711::Encode(pt, Frame());
  for (auto _ : state) benchmark::DoNotOptimize(g711::Decode(pt, codes));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(codes.size()));
}
BENCHMARK(BM_G711Decode)->Arg(g711::kPCMU)->Arg(g711::kPCMA);

// One second of audio (speech-like with a key in it) through a detector; items are seconds.
void BM_DTMFDetectSecond(benchmark::State& state) {
  Bytes second;
  for (int i = 0; i < 40; ++i) {
    const Bytes f = Frame();
    second.insert(second.end(), f.begin(), f.end());
  }
  const Bytes key = media::DTMFTone('5', 200ms);
  second.insert(second.end(), key.begin(), key.end());
  second.resize(16000, 0);
  media::DTMFDetector d;
  for (auto _ : state) benchmark::DoNotOptimize(d.Process(second));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DTMFDetectSecond);

// One Send on loopback, received by the media I/O loop: the cost a sender pays per packet.
void BM_RTPSend(benchmark::State& state) {
  auto loop = rtp::IOLoop::New();
  if (!loop) return state.SkipWithError(loop.error().Message().c_str());
  rtp::Ports ports(19000, 19010, *loop);
  auto sa = ports.Listen("127.0.0.1"), sb = ports.Listen("127.0.0.1");
  if (!sa || !sb) return state.SkipWithError("нет портов");
  auto a = *sa, b = *sb;
  b->OnPacket = [](int, std::span<const std::uint8_t>) {};
  (void)b->Start();
  a->SetRemote(rtp::Addr{0x7F000001, static_cast<std::uint16_t>(b->Port())});
  const Bytes frame(160, 0xFF);
  for (auto _ : state) benchmark::DoNotOptimize(a->Send(0, frame, 160));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RTPSend);

// Says which way a benchmark's rounds send, with the second argument 1 for io_uring, 0 for
// plain sendmsg; the process is left with io_uring on.
bool chooseSendPath(benchmark::State& state) {
  const bool wanted = state.range(1) != 0;
  rtp::SendBatch::UseRing(wanted);
  const bool ring = wanted && rtp::SendBatch::Supported();
  state.SetLabel(ring ? "io_uring" : wanted ? "sendmsg (io_uring refused here)" : "sendmsg");
  return ring;
}

// Says which way a benchmark's loop receives, with the argument `arg` 1 for io_uring, 0 for
// epoll and a read per socket; loops made later are left receiving through io_uring.
std::shared_ptr<rtp::IOLoop> newLoop(benchmark::State& state, int arg) {
  const bool wanted = state.range(arg) != 0;
  rtp::IOLoop::UseRing(wanted);
  auto loop = rtp::IOLoop::New();
  rtp::IOLoop::UseRing(true);
  if (!loop) {
    state.SkipWithError(loop.error().Message().c_str());
    return nullptr;
  }
  return *loop;
}

std::string receiveLabel(const rtp::IOLoop& loop, benchmark::State& state, int arg) {
  const bool wanted = state.range(arg) != 0;
  return loop.Ring() ? "recv io_uring" : wanted ? "recv epoll (io_uring refused here)" : "recv epoll";
}

// One round of the media clock in which each of `sessions` sessions sends one packet on
// loopback, received by the media I/O loop: the cost a round pays per packet, by send path.
void BM_RTPRound(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  chooseSendPath(state);
  auto loop = rtp::IOLoop::New();
  if (!loop) return state.SkipWithError(loop.error().Message().c_str());
  rtp::Ports ports(19100, 19100 + 4 * sessions, *loop);
  std::vector<std::shared_ptr<rtp::Session>> ss;
  for (int i = 0; i < 2 * sessions; ++i) {
    auto s = ports.Listen("127.0.0.1");
    if (!s) return state.SkipWithError("нет портов");
    (*s)->OnPacket = [](int, std::span<const std::uint8_t>) {};
    (void)(*s)->Start();
    ss.push_back(*s);
  }
  for (int i = 0; i < sessions; ++i) {
    ss[i]->SetRemote(rtp::Addr{0x7F000001, static_cast<std::uint16_t>(ss[sessions + i]->Port())});
  }
  const Bytes frame(160, 0xFF);
  for (auto _ : state) {
    rtp::SendBatch::BeginRound();
    for (int i = 0; i < sessions; ++i) benchmark::DoNotOptimize(ss[i]->Send(0, frame, 160));
    rtp::SendBatch::EndRound();
  }
  state.SetItemsProcessed(state.iterations() * sessions);  // packets
  rtp::SendBatch::UseRing(true);
}
BENCHMARK(BM_RTPRound)->Args({50, 1})->Args({50, 0});

// How long a soak runs (ORBALT_SOAK_SECONDS, 30 by default), with the limit of open files raised
// for its thousands of sockets.
std::chrono::seconds soakSeconds() {
  raiseFileLimit();
  const char* env = std::getenv("ORBALT_SOAK_SECONDS");
  return std::chrono::seconds(env ? std::atoi(env) : 30);
}

// Sessions in pairs (1,000 and 2,000 of them), each sending a 20 ms G.711 frame on every tick of the media
// clock and receiving its partner's through the media I/O loop, for ORBALT_SOAK_SECONDS (30 by
// default), with the clock's rounds handing their sends over through io_uring or with plain
// sendmsg (second argument 1 or 0), and the loop receiving through io_uring or with epoll
// (third argument). Reports CPU use in cores, per call (two sessions) in microseconds of CPU
// per second and per packet sent and received, lost packets and the p99 and worst lateness of
// a send behind its tick's deadline.
void BM_RTPSoak(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  chooseSendPath(state);
  const auto duration = soakSeconds();

  for (auto _ : state) {
    auto loop = newLoop(state, 2);
    if (!loop) return;
    state.SetLabel(state.range(1) != 0 && rtp::SendBatch::Supported() ? "send io_uring, " + receiveLabel(*loop, state, 2)
                                                                     : "send sendmsg, " + receiveLabel(*loop, state, 2));
    auto clock = media::MediaClock::New();
    clock->SetRoundHooks(&rtp::SendBatch::BeginRound, &rtp::SendBatch::EndRound);
    rtp::Ports ports(20000, 20000 + 2 * sessions + 100, loop);
    std::vector<std::shared_ptr<rtp::Session>> ss;
    std::atomic<std::int64_t> received{0};
    for (int i = 0; i < sessions; ++i) {
      auto s = ports.Listen("127.0.0.1");
      if (!s) {
        state.SkipWithError(s.error().Message().c_str());
        return;
      }
      // Decoding is what a leg's receiver does with every packet.
      (*s)->OnPacket = [&received](int pt, std::span<const std::uint8_t> payload) {
        benchmark::DoNotOptimize(g711::Decode(pt, payload));
        received.fetch_add(1, std::memory_order_relaxed);
      };
      ss.push_back(*s);
    }
    for (int i = 0; i < sessions; i += 2) {
      ss[i]->SetRemote(rtp::Addr{0x7F000001, static_cast<std::uint16_t>(ss[i + 1]->Port())});
      ss[i + 1]->SetRemote(rtp::Addr{0x7F000001, static_cast<std::uint16_t>(ss[i]->Port())});
    }
    for (auto& s : ss) (void)s->Start();

    const Bytes pcm = Frame();
    std::atomic<bool> sending{true};
    std::vector<std::int64_t> lateness;              // microseconds, clock thread only
    lateness.reserve(static_cast<std::size_t>(sessions) * 50 * (duration.count() + 2));
    std::vector<std::uint64_t> works;
    for (auto& s : ss) {
      works.push_back(clock->Add([&, s = s.get()](media::MediaClock::TimePoint due) {
        if (!sending.load(std::memory_order_relaxed)) return;
        const Bytes frame = g711::Encode(g711::kPCMU, pcm);
        const auto now = std::chrono::steady_clock::now();
        lateness.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - due).count());
        // Queued sends say nothing of their fate: the loop's counters do.
        (void)s->Send(g711::kPCMU, frame, 160);
      }));
    }

    const CPU cpu0 = cpuTimes();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(duration);
    sending = false;
    const CPU cpu = cpuTimes() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(300ms);  // the last packets in flight
    for (auto id : works) clock->Remove(id);
    for (auto& s : ss) s->Close();
    const auto counted = loop->Count();

    std::sort(lateness.begin(), lateness.end());
    const auto pct = [&](double p) {
      return lateness.empty() ? 0.0
                              : double(lateness[std::min(lateness.size() - 1,
                                                         std::size_t(p * double(lateness.size())))]) /
                                    1000;
    };
    state.counters["sessions"] = sessions;
    state.counters["seconds"] = wall;
    state.counters["cpu_cores"] = cpu.all / wall;
    state.counters["cpu_us_per_call"] = cpu.all / wall / (sessions / 2) * 1e6;
    // A packet costs its send and its receipt: the figure to compare when a busy machine made
    // ticks skip.
    state.counters["cpu_us_per_packet"] = counted.sent == 0 ? 0 : cpu.all / double(counted.sent) * 1e6;
    state.counters["user_us_per_packet"] = counted.sent == 0 ? 0 : cpu.user / double(counted.sent) * 1e6;
    state.counters["sent"] = double(counted.sent);
    state.counters["send_errors"] = double(counted.sendErrors);
    state.counters["lost"] = double(counted.sent) - double(received.load());
    state.counters["late_p50_ms"] = pct(0.50);
    state.counters["late_p99_ms"] = pct(0.99);
    state.counters["late_max_ms"] = lateness.empty() ? 0 : double(lateness.back()) / 1000;
  }
  rtp::SendBatch::UseRing(true);
}
BENCHMARK(BM_RTPSoak)
    ->Args({2000, 1, 1})
    ->Args({2000, 1, 0})
    ->Args({2000, 0, 0})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Bridged calls as the exchange carries them, for ORBALT_SOAK_SECONDS (30 by default): per
// call two phones (plain sessions sending a G.711 frame on every tick) and the exchange's two
// legs, each an RTP session whose packets go to its SIP channel, the channels cross-connected
// by a bridge and sending on the clock. Everything runs on one I/O loop and one clock, so the
// CPU figure (in cores) covers the phones' side too. Reports what the phones sent and heard back,
// and the frames the exchange had to fill up with silence. The third argument: the loop
// receives through io_uring (1) or with epoll (0).
void BM_BridgeSoak(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  // 1: both legs in the phones' codec, so the bridge passes the codes through; 0: the legs send
  // A-law while the phones send mu-law, so every frame is decoded and encoded again.
  const bool sameCodec = state.range(1) != 0;
  const auto duration = soakSeconds();

  for (auto _ : state) {
    auto loop = newLoop(state, 2);
    if (!loop) return;
    state.SetLabel(receiveLabel(*loop, state, 2));
    auto clock = media::MediaClock::New();
    clock->SetRoundHooks(&rtp::SendBatch::BeginRound, &rtp::SendBatch::EndRound);
    rtp::Ports ports(24000, 24000 + 8 * calls + 100, loop);
    std::atomic<bool> sending{true};
    std::atomic<std::int64_t> sent{0}, heard{0};
    std::vector<std::shared_ptr<rtp::Session>> sessions;
    std::vector<std::shared_ptr<pbx::sipChan>> chans;
    std::vector<std::shared_ptr<pbx::bridge>> bridges;
    std::vector<std::uint64_t> works;
    const Bytes frame = g711::Encode(g711::kPCMU, Frame());
    auto listen = [&]() -> std::shared_ptr<rtp::Session> {
      auto s = ports.Listen("127.0.0.1");
      if (!s) return nullptr;
      sessions.push_back(*s);
      return *s;
    };
    for (int i = 0; i < calls; ++i) {
      std::shared_ptr<pbx::sipChan> legs[2];
      for (auto& leg : legs) {
        auto phone = listen(), ours = listen();
        if (!phone || !ours) {
          state.SkipWithError("нет портов");
          return;
        }
        leg = pbx::newSIPChan(ours, clock);
        leg->setPT(sameCodec ? g711::kPCMU : g711::kPCMA);
        ours->OnPacket = [w = std::weak_ptr<pbx::sipChan>(leg)](int pt, std::span<const std::uint8_t> payload) {
          if (auto ch = w.lock()) ch->fromRTP(pt, payload);
        };
        phone->OnPacket = [&heard](int, std::span<const std::uint8_t>) { heard.fetch_add(1, std::memory_order_relaxed); };
        phone->SetRemote(rtp::Addr{0x7F000001, static_cast<std::uint16_t>(ours->Port())});
        ours->SetRemote(rtp::Addr{0x7F000001, static_cast<std::uint16_t>(phone->Port())});
        (void)phone->Start();
        (void)ours->Start();
        works.push_back(clock->Add([&, phone = phone.get()](media::MediaClock::TimePoint) {
          if (!sending.load(std::memory_order_relaxed)) return;
          if (phone->Send(g711::kPCMU, frame, 160)) sent.fetch_add(1, std::memory_order_relaxed);
        }));
        chans.push_back(leg);
      }
      bridges.push_back(pbx::newBridge(legs[0], legs[1], nullptr, nullptr, clock));
      legs[0]->run();
      legs[1]->run();
    }

    const auto counts0 = loop->Count();
    const std::int64_t sent0 = sent.load(), heard0 = heard.load();
    const CPU cpu0 = cpuTimes();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(duration);
    const CPU cpu = cpuTimes() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto counts = loop->Count();
    const double frames = double(sent.load() - sent0);
    sending = false;
    for (auto id : works) clock->Remove(id);
    for (auto& b : bridges) b->detach();
    for (auto& c : chans) c->halt();
    for (auto& s : sessions) s->Close();

    state.counters["calls"] = calls;
    state.counters["seconds"] = wall;
    state.counters["cpu_cores"] = cpu.all / wall;
    state.counters["phones_sent"] = frames;
    state.counters["phones_heard"] = double(heard.load() - heard0);
    state.counters["short_frames"] = double(counts.shortFrames - counts0.shortFrames);
    // A frame a phone sent costs its receipt, the bridge, a send by the exchange and its
    // receipt by the other phone: the figure to compare when a busy machine made ticks skip.
    state.counters["cpu_us_per_frame"] = frames > 0 ? cpu.all * 1e6 / frames : 0;
    state.counters["user_us_per_frame"] = frames > 0 ? cpu.user * 1e6 / frames : 0;
  }
}
BENCHMARK(BM_BridgeSoak)->ArgsProduct({{250, 500}, {0, 1}, {1, 0}})->ArgNames({"calls", "passthrough", "uring_recv"})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The bridge's own work for one received frame, without sockets: a frame of mu-law arrives on
// A and is queued on B, whose queue stays at its limit (the oldest audio goes). With the
// argument 1 B sends mu-law too, so the codes pass through; with 0 it sends A-law, so the
// frame is decoded and queued as PCM (the encoding on B's tick is not part of the figure).
void BM_BridgeReceive(benchmark::State& state) {
  const bool sameCodec = state.range(0) != 0;
  auto clock = media::MediaClock::Manual();
  auto a = pbx::newSIPChan(nullptr, clock), b = pbx::newSIPChan(nullptr, clock);
  a->setPT(g711::kPCMU);
  b->setPT(sameCodec ? g711::kPCMU : g711::kPCMA);
  auto br = pbx::newBridge(a, b, nullptr, nullptr, clock);
  const Bytes frame = g711::Encode(g711::kPCMU, Frame());
  for (auto _ : state) a->fromRTP(g711::kPCMU, frame);
  state.counters["passing"] = b->passing() ? 1 : 0;
  br->detach();
}
BENCHMARK(BM_BridgeReceive)->Arg(0)->Arg(1);

// A modem voice port's pump paced by the real clock for ORBALT_PUMP_SECONDS (5 by default),
// writing silence into a pseudo-terminal whose other end stands for the modem. Reports frames
// per second of real time (the pace is 50) and how late each frame reached the modem's end
// behind its 20 ms slot (p50, p99 and worst): the first tick writes the frame due at the start
// and the one due then, and frame k is due k ticks after the start.
void BM_PumpPacing(benchmark::State& state) {
  const char* env = std::getenv("ORBALT_PUMP_SECONDS");
  const auto duration = std::chrono::seconds(env ? std::atoi(env) : 5);
  for (auto _ : state) {
    int modem = -1, port = -1;
    if (::openpty(&modem, &port, nullptr, nullptr, nullptr) != 0) return state.SkipWithError("нет псевдотерминала");
    termios t{};
    ::tcgetattr(port, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(port, TCSANOW, &t);
    std::vector<std::chrono::steady_clock::time_point> arrivals;  // reader thread, then joined
    std::atomic<bool> reading{true};
    std::thread reader([&] {
      std::size_t total = 0;
      std::uint8_t buf[4096];
      while (reading.load()) {
        pollfd p{modem, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        const ssize_t n = ::read(modem, buf, sizeof buf);
        if (n <= 0) continue;
        const auto now = std::chrono::steady_clock::now();
        total += static_cast<std::size_t>(n);
        while (arrivals.size() < total / audio::kFrameBytes) arrivals.push_back(now);
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    {
      audio::Pump pump(port);
      if (!pump.Start()) {
        state.SkipWithError("насос не запустился");
      } else {
        std::this_thread::sleep_for(duration);
      }
      pump.Stop();
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(100ms);  // the last frame through the terminal
    reading = false;
    reader.join();
    ::close(port);
    ::close(modem);

    std::vector<std::int64_t> lateness;  // microseconds
    for (std::size_t k = 0; k < arrivals.size(); ++k) {
      const auto due = t0 + 20ms * std::max<std::size_t>(k, 1);
      lateness.push_back(std::chrono::duration_cast<std::chrono::microseconds>(arrivals[k] - due).count());
    }
    std::sort(lateness.begin(), lateness.end());
    const auto pct = [&](double p) {
      return lateness.empty() ? 0.0
                              : double(lateness[std::min(lateness.size() - 1, std::size_t(p * double(lateness.size())))]) / 1000;
    };
    state.counters["seconds"] = wall;
    state.counters["frames"] = double(arrivals.size());
    state.counters["frames_per_second"] = double(arrivals.size()) / wall;
    state.counters["late_p50_ms"] = pct(0.50);
    state.counters["late_p99_ms"] = pct(0.99);
    state.counters["late_max_ms"] = lateness.empty() ? 0 : double(lateness.back()) / 1000;
  }
}
BENCHMARK(BM_PumpPacing)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

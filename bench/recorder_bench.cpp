// What a recorded call costs in memory and processor time: many recordings at once, each fed a
// 20 ms frame of both sides on every tick of a real media clock (as a bridge feeds them), into
// plain or encrypted files, for ORBALT_REC_SECONDS of audio (8 by default: long enough for an
// encrypted recording to pass its first 64 KiB chunk). Reports the growth of the process's
// resident memory per recording while they run, its threads, and the CPU spent. Run each case
// in a process of its own (--benchmark_filter=BM_RecorderMemory/300/1/): memory an earlier case
// gave back to the allocator is reused by the next one and hides part of its cost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "folder.h"
#include "process.h"
#include "media/media_clock.h"
#include "media/recorder.h"
#include "media/tones.h"
#include "vault/key.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace media = orbalt::media;
namespace vault = orbalt::vault;

// range(0): recordings; range(1): 1 for encrypted files (a data key loaded), 0 for plain ones.
void BM_RecorderMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool encrypted = state.range(1) != 0;
  const char* env = std::getenv("ORBALT_REC_SECONDS");
  const auto duration = std::chrono::seconds(env ? std::atoi(env) : 8);
  // The key stays for the rest of the program: the plain case runs first.
  if (encrypted && !vault::Enabled()) vault::SetActive(vault::RandomKey());

  raiseFileLimit();

  const double f1[] = {300, 800}, f2[] = {450, 2100};
  const Bytes a = media::sine(f1, 160, 0, 0.5), b = media::sine(f2, 160, 0, 0.5);
  for (auto _ : state) {
    Folder dir;
    auto clock = media::MediaClock::New();
    // One recording made and finished first, so that what every recording shares (the clock's
    // thread, anything started on first use) is in the baseline.
    if (auto warm = media::NewRecorder(dir.Path() / "warm.wav", clock)) (*warm)->Close();
    const long rss0 = statusField("VmRSS"), threads0 = statusField("Threads");

    std::vector<std::shared_ptr<media::Recorder>> recs;
    for (int i = 0; i < n; ++i) {
      auto r = media::NewRecorder(dir.Path() / (std::to_string(i) + ".wav"), clock);
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
      recs.push_back(*r);
    }
    std::atomic<bool> feeding{true};
    const auto feed = clock->Add([&](media::MediaClock::TimePoint) {
      if (!feeding.load(std::memory_order_relaxed)) return;
      for (auto& r : recs) {
        r->A(a);
        r->B(b);
      }
    });
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    long rssPeak = 0, threadsPeak = 0;
    while (std::chrono::steady_clock::now() - t0 < duration) {
      std::this_thread::sleep_for(250ms);
      rssPeak = std::max(rssPeak, statusField("VmRSS"));
      threadsPeak = std::max(threadsPeak, statusField("Threads"));
    }
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    feeding = false;
    clock->Remove(feed);
    double seconds = 0;
    int errors = 0;
    for (auto& r : recs) {
      const auto res = r->Close();
      seconds += res.seconds;
      if (res.err) ++errors;
    }
    state.counters["recordings"] = n;
    state.counters["encrypted"] = encrypted;
    state.counters["kb_per_recording"] = double(rssPeak - rss0) / n;
    state.counters["threads_added"] = double(threadsPeak - threads0);
    state.counters["cpu_pct_per_100"] = 100 * cpu / wall * 100 / n;
    state.counters["audio_s_per_recording"] = seconds / n;
    state.counters["errors"] = errors;
  }
}
BENCHMARK(BM_RecorderMemory)
    ->Args({300, 0})
    ->Args({300, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

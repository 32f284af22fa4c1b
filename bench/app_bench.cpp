// Every part of the exchange writes the event log through Logf (sealed into two files, kept in
// the ring, published to every open stream), and every change reaches the streams through
// notify: both run on the callers' own threads, so their cost is paid by calls and modems.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/files.h"
#include "base/json.h"
#include "folder.h"
#include "store/config.h"
#include "vault/file.h"
#include "vault/key.h"

namespace {

namespace app = orbalt::app;

// The application on a fresh folder, its engine on a port the system picks; with `subscribers`
// open streams. Null (and the benchmark skipped) when it does not start.
std::shared_ptr<app::App> Start(benchmark::State& state, const Folder& dir, int subscribers,
                                std::vector<std::shared_ptr<app::Queue>>& subs) {
  auto cfg = orbalt::store::Default();
  cfg.network.sip_port = 0;
  const int base = 50000 + static_cast<int>(getpid() % 20) * 100;
  cfg.network.rtp_min = base;
  cfg.network.rtp_max = base + 98;
  (void)orbalt::base::MakeDirs(dir.Path());
  (void)orbalt::vault::WriteFileAtomic(dir.Path() / "config.json", orbalt::base::json::Encode(cfg));
  app::Options opts;
  opts.engine.sipHost = "127.0.0.1";
  auto a = app::newApp(dir.Path(), "bench", false, opts);
  if (!a) {
    state.SkipWithError(a.error().Message().c_str());
    return nullptr;
  }
  for (int i = 0; i < subscribers; ++i) subs.push_back((*a)->subscribe());
  return *a;
}

// One event-log line with a data key loaded, with 0 or 100 open streams. The streams' own
// reading runs on their threads, so their queues are drained outside the timing.
void BM_Logf(benchmark::State& state) {
  orbalt::vault::SetActive(orbalt::vault::RandomKey());
  Folder dir;
  std::vector<std::shared_ptr<app::Queue>> subs;
  auto a = Start(state, dir, static_cast<int>(state.range(0)), subs);
  if (!a) return;
  std::int64_t n = 0;
  for (auto _ : state) {
    a->Logf("☎ {}: входящий от {}", "GSM 1", 79001234567 + n);
    if (++n % 32 == 0 && !subs.empty()) {
      state.PauseTiming();
      for (auto& q : subs) {
        while (q->TryRecv()) {
        }
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  a->Close();
}
BENCHMARK(BM_Logf)->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond);

// One event offered to 1,000 queues that nobody reads (each full after 64 events).
void BM_NotifyThousandQueues(benchmark::State& state) {
  Folder dir;
  std::vector<std::shared_ptr<app::Queue>> subs;
  auto a = Start(state, dir, 1000, subs);
  if (!a) return;
  for (auto _ : state) a->notify("tickets", orbalt::base::Map<std::string>{{"id", "0123456789"}});
  state.SetItemsProcessed(state.iterations());
  a->Close();
}
BENCHMARK(BM_NotifyThousandQueues)->Unit(benchmark::kMicrosecond);

}  // namespace

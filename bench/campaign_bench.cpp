// The campaign manager's files with a data key loaded: saving a large campaign that every
// message changes, how long the manager's lock is held meanwhile, and loading at start.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "folder.h"
#include "campaign/campaign.h"
#include "vault/key.h"

namespace {

using namespace orbalt;
using Clock = std::chrono::steady_clock;

constexpr int kItems = 10000;

campaign::SMSCampaign Big() {
  campaign::SMSCampaign c;
  c.Name = "Рассылка";
  c.Template = "Здравствуйте, {имя}! Ваш заказ {заказ} готов к выдаче.";
  c.Columns = {"имя", "заказ"};
  c.Report = true;
  for (int i = 0; i < kItems; ++i) {
    campaign::SMSItem item;
    item.Number = "+3749" + std::to_string(1000000 + i);
    item.Vars = {"Клиент " + std::to_string(i), std::to_string(500000 + i)};
    c.Items.push_back(item);
  }
  return c;
}

campaign::Env MakeEnv(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "sms");
  campaign::Env env;
  env.Dir = dir / "campaigns";
  env.Config = [] { return store::Config{}; };
  env.SMS = store::NewSMSLog(dir / "sms");
  env.Modems = [] { return std::vector<std::shared_ptr<campaign::Modem>>{}; };
  return env;
}

// One flush of a changed 10,000-item campaign, and the longest a call that takes the manager's
// lock waited meanwhile ("lock_wait_max_ms", taken by a thread that asks all the time).
void BM_FlushBigCampaign(benchmark::State& state) {
  vault::SetActive(vault::RandomKey());
  Folder dir;
  auto m = campaign::NewManager(MakeEnv(dir.Path()));
  const std::string id = m->CreateSMS(Big())->ID;

  std::atomic<bool> done{false};
  std::atomic<std::int64_t> worst{0};
  std::thread probe([&] {
    while (!done) {
      const auto t0 = Clock::now();
      m->Delivered("0000000000", true);  // takes the lock, finds nothing
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      for (auto w = worst.load(); ns > w && !worst.compare_exchange_weak(w, ns);) {
      }
    }
  });
  bool paused = false;
  for (auto _ : state) {
    // Any change marks the campaign; this one costs nothing itself.
    (void)m->SMSControl(id, (paused = !paused) ? "pause" : "stop");
    m->flush();
  }
  done = true;
  probe.join();
  state.counters["lock_wait_max_ms"] = static_cast<double>(worst.load()) / 1e6;
  m->Close();
}
BENCHMARK(BM_FlushBigCampaign)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a flush does under the lock: the copy of the changed campaign (SMSGet copies the same
// way). CPU time is the figure: on a busy machine the wall time also counts waits for a core.
void BM_CopyBigCampaign(benchmark::State& state) {
  Folder dir;
  auto m = campaign::NewManager(MakeEnv(dir.Path()));
  const std::string id = m->CreateSMS(Big())->ID;
  for (auto _ : state) benchmark::DoNotOptimize(m->SMSGet(id));
  m->Close();
}
BENCHMARK(BM_CopyBigCampaign)->Unit(benchmark::kMillisecond);

// A start over ten such campaign files, per file.
void BM_LoadTenBigCampaigns(benchmark::State& state) {
  vault::SetActive(vault::RandomKey());
  Folder dir;
  {
    auto m = campaign::NewManager(MakeEnv(dir.Path()));
    for (int i = 0; i < 10; ++i) (void)m->CreateSMS(Big());
    m->Close();
  }
  for (auto _ : state) {
    auto m = campaign::NewManager(MakeEnv(dir.Path()));
    benchmark::DoNotOptimize(m->SMSList().size());
    m->Close();
  }
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_LoadTenBigCampaigns)->Unit(benchmark::kMillisecond);

}  // namespace

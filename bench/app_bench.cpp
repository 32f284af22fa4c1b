// Every part of the exchange writes the event log through Logf (sealed into two files, kept in
// the ring, published to every open stream), and every change reaches the streams through
// notify: both run on the callers' own threads, so their cost is paid by calls and modems.
// The audit listing reads and opens the whole file on every request of the panel, and the
// start encrypts every plain month of the call log before the exchange answers.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/datakey.h"
#include "base/files.h"
#include "base/json.h"
#include "app_start.h"
#include "folder.h"
#include "store/cdr.h"
#include "store/config.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/line.h"

namespace {

namespace app = orbalt::app;

// The application on a fresh folder, its engine on a port the system picks; with `subscribers`
// open streams. Null (and the benchmark skipped) when it does not start.
std::shared_ptr<app::App> Start(benchmark::State& state, const Folder& dir, int subscribers,
                                std::vector<std::shared_ptr<app::Queue>>& subs) {
  auto a = StartApp(state, dir, orbalt::store::Default(), 50000);
  if (!a) return nullptr;
  for (int i = 0; i < subscribers; ++i) subs.push_back(a->subscribe());
  return a;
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

// The listing of an audit log of 100,000 sealed entries: all of it (the panel's 500 newest),
// and a search that selects one entry in ten.
void BM_AuditLog(benchmark::State& state) {
  orbalt::vault::SetActive(orbalt::vault::RandomKey());
  Folder dir;
  std::vector<std::shared_ptr<app::Queue>> subs;
  auto a = Start(state, dir, 0, subs);
  if (!a) return;
  std::string file;
  const auto t = orbalt::base::Time::Date(2026, 12, 13, 10, 0, 0, 0, 4 * 3600);
  for (int i = 0; i < 100'000; ++i) {
    const app::AuditEntry e{t.Add(std::chrono::seconds(i)), i % 10 == 0 ? "101 (Анна)" : "администратор", "",
                            fmt::format("изменил клиента «Клиент {}»", i)};
    file += orbalt::vault::SealLine(orbalt::base::json::Encode(e)) + "\n";
  }
  (void)orbalt::base::MakeDirs(dir.Path() / "logs");
  {
    std::ofstream out(dir.Path() / "logs/audit.log", std::ios::binary | std::ios::trunc);
    out << file;
  }
  const std::string query = state.range(0) == 0 ? "" : "анна";
  std::size_t found = 0;
  for (auto _ : state) found = a->auditLog(query, 500).size();
  state.SetLabel(fmt::format("{} found", found));
  state.SetItemsProcessed(state.iterations() * 100'000);
  a->Close();
}
BENCHMARK(BM_AuditLog)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The start's encryption of 24 plain months of the call log, 3,000 calls each (about 1 MB a
// month); the plain files are written again outside the timing.
void BM_EncryptData(benchmark::State& state) {
  orbalt::vault::SetActive(orbalt::vault::RandomKey());
  Folder dir;
  (void)orbalt::base::MakeDirs(dir.Path() / "cdr");
  std::vector<std::pair<std::filesystem::path, std::string>> months;
  std::int64_t bytes = 0;
  for (int m = 0; m < 24; ++m) {
    const int year = 2025 + m / 12, month = m % 12 + 1;
    std::string text;
    for (int i = 0; i < 3000; ++i) {
      orbalt::store::CDR r;
      r.id = fmt::format("{:010x}", m * 3000 + i);
      r.start = orbalt::base::Time::Date(year, month, 1 + i % 28, 9 + i % 9, i % 60, 0, 0, 4 * 3600);
      r.answer = r.start.Add(std::chrono::seconds(7));
      r.end = r.answer.Add(std::chrono::seconds(95));
      r.dir = "in";
      r.number = fmt::format("0{}", 91000000 + i);
      r.name = "Анна Петросян";
      r.line = "GSM 1";
      r.imei = "861234567890123";
      r.ext = "101";
      r.path = orbalt::base::List<std::string>{"Меню «Главное»", "Очередь «Продажи»", "101"};
      r.wait = 7;
      r.duration = 95;
      r.result = "answered";
      text += orbalt::base::json::Encode(r) + "\n";
    }
    bytes += static_cast<std::int64_t>(text.size());
    months.emplace_back(dir.Path() / "cdr" / fmt::format("{}-{:02d}.jsonl", year, month), std::move(text));
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& [path, text] : months) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(app::encryptData(dir.Path(), [](std::string_view) {}));
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_EncryptData)->Unit(benchmark::kMillisecond);

}  // namespace

// A purge of old calls: a year of call records, 100,000 sealed lines over twelve month files,
// read, opened and, for the records that stay, sealed afresh and written back.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "calls.h"
#include "folder.h"
#include "store/cdr.h"
#include "vault/key.h"
#include "vault/line.h"

namespace {

using orbalt::base::Time;
constexpr int kCalls = 100'000;
constexpr int kMonths = 12;

// The month files of 2025, by name, their records spread evenly over each month.
std::map<std::string, std::string> Year() {
  std::map<std::string, std::string> files;
  for (int i = 0; i < kCalls; ++i) {
    const int month = 1 + i * kMonths / kCalls;
    const int inMonth = i - (month - 1) * kCalls / kMonths;
    orbalt::store::CDR c =
        SampleCall(i, Time::LocalMidnight(2025, month, 1) + std::chrono::seconds(290 * inMonth + 7));
    if (c.duration > 0) c.recording = fmt::format("2025-{:02}-01/{}.wav", month, c.id);
    files[fmt::format("2025-{:02}.jsonl", month)] +=
        orbalt::vault::SealLine(orbalt::base::json::Encode(c)) + "\n";
  }
  return files;
}

void Put(const Folder& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [name, text] : files) {
    std::ofstream(dir.Path() / "cdr" / name, std::ios::binary | std::ios::trunc) << text;
  }
}

// The whole year purged with a filter that takes the incoming calls (half of them): every line
// is opened and decoded, the other half sealed again and every file replaced.
void BM_PurgeCalls(benchmark::State& state) {
  orbalt::vault::SetActive(orbalt::vault::RandomKey());
  Folder dir;
  (void)orbalt::base::MakeDirs(dir.Path() / "cdr");
  const auto files = Year();
  orbalt::store::CDRLog log(dir.Path() / "cdr");
  std::int64_t purged = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Put(dir, files);
    state.ResumeTiming();
    orbalt::store::CDRLog::Purged got;
    auto done = log.PurgeCalls(Time::LocalMidnight(2025, 1, 1), Time::LocalMidnight(2026, 1, 1),
                               [](const orbalt::store::CDR& c) { return c.dir == "in"; }, false, false, got);
    if (!done) state.SkipWithError(done.error().Message().c_str());
    purged = got.count;
  }
  state.counters["purged"] = static_cast<double>(purged);
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_PurgeCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

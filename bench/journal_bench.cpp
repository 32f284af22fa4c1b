// The journal, its statistics and its spreadsheet read every call of the period in full on every
// request of the panel: a month of 100,000 sealed records. The debug-log viewer reads both
// generations of the debug log (20 MiB each, sealed) while the exchange goes on writing it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/files.h"
#include "base/json.h"
#include "app_start.h"
#include "calls.h"
#include "folder.h"
#include "http/recorder.h"
#include "store/cdr.h"
#include "store/config.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/line.h"

namespace {

namespace app = orbalt::app;
using orbalt::base::Time;
constexpr int kOffset = 4 * 3600;
constexpr int kCalls = 100'000;

// The application on `dir` (its files already there), the wall clock in the middle of March.
std::shared_ptr<app::App> Start(benchmark::State& state, const Folder& dir) {
  auto cfg = orbalt::store::Default();
  cfg.network.country = "374";
  app::Options opts;
  opts.now = [] { return Time::Date(2026, 3, 31, 18, 0, 0, 0, kOffset); };
  return StartApp(state, dir, std::move(cfg), 51000, std::move(opts));
}

// March 2026: kCalls sealed records spread over the month, written straight into the file.
void FillMonth(const Folder& dir) {
  (void)orbalt::base::MakeDirs(dir.Path() / "cdr");
  std::ofstream out(dir.Path() / "cdr/2026-03.jsonl", std::ios::binary | std::ios::trunc);
  const Time start = Time::Date(2026, 3, 1, 0, 0, 0, 0, kOffset);
  const auto step = std::chrono::seconds(31 * 24 * 3600) / kCalls;
  for (int i = 0; i < kCalls; ++i) {
    const orbalt::store::CDR c = SampleCall(i, start + step * i);
    out << orbalt::vault::SealLine(orbalt::base::json::Encode(c)) << '\n';
  }
}

// One request through the application's handler with a live session; the answer's size.
std::size_t Request(app::App& a, const std::string& session, const std::string& target) {
  orbalt::http::Recorder rec;
  auto req = orbalt::http::Request::ForTest(
      orbalt::http::TestRequest("GET", target).With("Cookie", "orbalt_session=" + session), rec);
  a.Handler()(rec.Writer(), req);
  return rec.Status() == 200 ? rec.Body().size() : 0;
}

double PeakMiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// `warm`: one request first, as the panel's requests after the first one of a month find the
// call log's decoded records kept; else the request measured is the first one of the month.
void Journal(benchmark::State& state, const std::string& target, bool warm = false) {
  orbalt::vault::SetActive(orbalt::vault::RandomKey());
  Folder dir;
  FillMonth(dir);
  auto a = Start(state, dir);
  if (!a) return;
  const std::string session = a->sessions().Start();
  if (warm && Request(*a, session, target) == 0) state.SkipWithError("no answer");
  const double before = PeakMiB();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = Request(*a, session, target);
    if (bytes == 0) state.SkipWithError("no answer");
  }
  state.counters["answer_MiB"] = static_cast<double>(bytes) / (1 << 20);
  // The process's peak so far: run one benchmark per process to read it for that one alone.
  state.counters["peak_rss_MiB"] = PeakMiB();
  state.counters["peak_rss_before_MiB"] = before;
  state.SetItemsProcessed(state.iterations() * kCalls);
  a->Close();
}

// The first request after a start: one per run, as a second one would find the records kept.
void BM_JournalJSON(benchmark::State& state) { Journal(state, "/api/cdr?from=2026-03-01&to=2026-03-31"); }
BENCHMARK(BM_JournalJSON)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

void BM_Statistics(benchmark::State& state) { Journal(state, "/api/stats?from=2026-03-01&to=2026-03-31"); }
BENCHMARK(BM_Statistics)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

void BM_JournalJSONWarm(benchmark::State& state) { Journal(state, "/api/cdr?from=2026-03-01&to=2026-03-31", true); }
BENCHMARK(BM_JournalJSONWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatisticsWarm(benchmark::State& state) { Journal(state, "/api/stats?from=2026-03-01&to=2026-03-31", true); }
BENCHMARK(BM_StatisticsWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JournalXLSX(benchmark::State& state) { Journal(state, "/api/cdr/xlsx?from=2026-03-01&to=2026-03-31"); }
BENCHMARK(BM_JournalXLSX)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The list of the debug log over two sealed generations of 20 MiB (on disk) of SIP traces, while another
// thread writes an event line every millisecond: the longest any of its Logf calls took.
void BM_DebugList(benchmark::State& state) {
  orbalt::vault::SetActive(orbalt::vault::RandomKey());
  Folder dir;
  (void)orbalt::base::MakeDirs(dir.Path() / "logs");
  const std::string message =
      "INVITE sip:0991234567@192.168.1.10 SIP/2.0\nVia: SIP/2.0/UDP 192.168.1.21:5060;branch=z9hG4bK776asdhds\n"
      "From: <sip:101@192.168.1.10>;tag=1928301774\nTo: <sip:0991234567@192.168.1.10>\n"
      "Call-ID: a84b4c76e66710@192.168.1.21\nCSeq: 314159 INVITE\nContact: <sip:101@192.168.1.21:5060>\n"
      "Content-Type: application/sdp\nContent-Length: 142";
  for (const char* name : {"debug.log.1", "debug.log"}) {
    std::ofstream out(dir.Path() / "logs" / name, std::ios::binary | std::ios::trunc);
    std::int64_t written = 0;
    for (int i = 0; written < (20 << 20) - 4096; ++i) {
      const std::string record = fmt::format("2026-03-31 17:{:02d}:{:02d}.{:03d} sip   << 192.168.1.21:5060\n{}",
                                             i / 60000 % 60, i / 1000 % 60, i % 1000, message);
      const std::string sealed = orbalt::vault::SealLine(record);
      written += static_cast<std::int64_t>(sealed.size()) + 1;
      out << sealed << '\n';
    }
  }
  auto a = Start(state, dir);
  if (!a) return;
  const std::string session = a->sessions().Start();

  // The writer's longest call alone for a second first, on a busy machine the measure of what
  // the scheduler alone costs; then while the lists are read.
  std::atomic<bool> stop{false}, reading{false};
  std::atomic<std::int64_t> alone{0}, during{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      const bool listing = reading.load();
      const auto t0 = std::chrono::steady_clock::now();
      a->Logf("☎ GSM 1: входящий от {}", 79001234567 + i);
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
      auto& longest = listing ? during : alone;
      std::int64_t seen = longest.load();
      while (took.count() > seen && !longest.compare_exchange_weak(seen, took.count())) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  reading.store(true);
  for (auto _ : state) {
    if (Request(*a, session, "/api/debuglog?kind=sip&q=invite") == 0) state.SkipWithError("no answer");
  }
  stop.store(true);
  writer.join();
  state.counters["logf_longest_alone_us"] = static_cast<double>(alone.load());
  state.counters["logf_longest_during_us"] = static_cast<double>(during.load());
  a->Close();
}
BENCHMARK(BM_DebugList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

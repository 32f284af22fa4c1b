// The dashboard's snapshot is taken by every open administrator stream once a second and by
// every GET "state". Its costly part is counting today's calls and the unread messages of 30
// days from the month files, which are sealed line by line under a data key. The folder here
// holds a month of 100,000 sealed call records and two months of messages.
//
// BM_StateCold counts from nothing (a fresh cache: the first snapshot after a start, or after a
// purge), BM_StateWarm takes a whole snapshot from a warm cache, BM_StateAppended one after a
// record was appended, BM_StateQueries counts the way the logs' queries do, on every call.
// BM_Streams is the load driver: 20 event streams over sockets for ORBALT_BENCH_SECONDS (60)
// seconds with one call record appended per second; it reports the process's CPU time as a
// share of one core ("cpu_pct") beside what the same snapshots would cost counted by the
// queries ("queries_pct": one query count per stream per second).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/panel/state.h"
#include "app/panel/web.h"
#include "app_start.h"
#include "base/files.h"
#include "base/json.h"
#include "calls.h"
#include "folder.h"
#include "http/server.h"
#include "process.h"
#include "store/cdr.h"
#include "store/config.h"
#include "store/jsonl.h"
#include "store/password.h"
#include "store/sms.h"
#include "stream.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/line.h"

namespace {

namespace app = orbalt::app;
namespace store = orbalt::store;
using orbalt::base::Time;
using namespace std::chrono_literals;

constexpr int kCalls = 100'000;
constexpr int kMessages = 20'000;  // per month

// A month of calls up to now in the current month file, and messages in this month's and the
// previous month's files (one in ten incoming and unread), all sealed.
void Fill(const std::filesystem::path& dir) {
  const Time now = Time::Now();
  const Time first = Time::Date(now.Year(), now.Month(), 1, 0, 0, 0, 0, now.Offset());
  FillMonthOfCalls(dir, kCalls, [](int i, store::CDR& c) {
    if (i % 3 != 0 && i % 7 == 0) c.dir = "internal";
    c.line = "GSM 1";
    c.ext = "101";
    c.path = {"IVR", "Очередь"};
  });
  std::string out;
  (void)orbalt::base::MakeDirs(dir / "sms");
  for (const Time month : {Time::Date(now.Year(), now.Month() - 1, 1, 0, 0, 0, 0, now.Offset()), first}) {
    out.clear();
    for (int i = 0; i < kMessages; ++i) {
      store::SMS m;
      m.id = store::NewID();
      m.time = month + std::chrono::seconds(i * 100);
      m.dir = i % 2 == 0 ? "in" : "out";
      m.line = "GSM 1";
      m.number = fmt::format("+3749{:07d}", i);
      m.text = "Ваш заказ готов к выдаче";
      m.read = i % 20 != 0;
      out += orbalt::vault::SealLine(orbalt::base::json::Encode(m));
      out += '\n';
    }
    std::ofstream(store::monthFile(dir / "sms", month), std::ios::binary) << out;
  }
}

std::shared_ptr<app::App> Start(benchmark::State& state, const Folder& dir) {
  orbalt::vault::SetActive(orbalt::vault::RandomKey());
  Fill(dir.Path());
  return StartApp(state, dir, store::Default(), 52000);
}

void AppendCall(app::App& a) {
  store::CDR c;
  c.id = store::NewID();
  c.start = Time::Now();
  c.end = c.start;
  c.dir = "in";
  c.number = "+37491000000";
  c.result = "missed";
  (void)a.cdr().Add(c);
}

void BM_StateCold(benchmark::State& state) {
  Folder dir;
  auto a = Start(state, dir);
  if (!a) return;
  for (auto _ : state) {
    app::snapshotCounts counts(a->cdr().Dir(), a->sms().Dir());
    const Time now = Time::Now();
    benchmark::DoNotOptimize(counts.Calls(app::parseDay("", false, now), now));
    benchmark::DoNotOptimize(counts.Unread(now - 30 * 24h, now));
  }
  a->Close();
}
BENCHMARK(BM_StateCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StateWarm(benchmark::State& state) {
  Folder dir;
  auto a = Start(state, dir);
  if (!a) return;
  benchmark::DoNotOptimize(a->state());
  for (auto _ : state) benchmark::DoNotOptimize(orbalt::base::json::Encode(a->state()));
  a->Close();
}
BENCHMARK(BM_StateWarm)->Unit(benchmark::kMicrosecond);

void BM_StateAppended(benchmark::State& state) {
  Folder dir;
  auto a = Start(state, dir);
  if (!a) return;
  benchmark::DoNotOptimize(a->state());
  for (auto _ : state) {
    state.PauseTiming();
    AppendCall(*a);
    state.ResumeTiming();
    benchmark::DoNotOptimize(orbalt::base::json::Encode(a->state()));
  }
  a->Close();
}
BENCHMARK(BM_StateAppended)->Unit(benchmark::kMicrosecond);

void BM_StateQueries(benchmark::State& state) {
  Folder dir;
  auto a = Start(state, dir);
  if (!a) return;
  for (auto _ : state) {
    const Time now = Time::Now();
    benchmark::DoNotOptimize(app::queryCalls(a->cdr(), app::parseDay("", false, now), now));
    benchmark::DoNotOptimize(app::queryUnread(a->sms(), now - 30 * 24h, now));
  }
  a->Close();
}
BENCHMARK(BM_StateQueries)->Unit(benchmark::kMillisecond)->Iterations(3);



void BM_Streams(benchmark::State& state) {
  Folder dir;
  auto a = Start(state, dir);
  if (!a) return;
  auto srv = orbalt::http::Server::Start("127.0.0.1", 0, a->Handler());
  if (!srv) {
    state.SkipWithError(srv.error().Message().c_str());
    return;
  }
  const std::string session = a->sessions().Start();
  const char* env = std::getenv("ORBALT_BENCH_SECONDS");
  const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 60;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 20; ++i) {
      readers.emplace_back([&] {
        const int fd = OpenStream((*srv)->Port(), "/api/events", "orbalt_session", session);
        if (fd < 0) return;
        timeval tv{0, 200'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[65536];
        while (!stop.load()) {
          if (::read(fd, buf, sizeof buf) == 0) break;
        }
        ::close(fd);
      });
    }
    // Let every stream take its first, cold-free snapshot before the measurement.
    std::this_thread::sleep_for(2s);
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < seconds; ++s) {
      AppendCall(*a);
      std::this_thread::sleep_until(t0 + std::chrono::seconds(s + 1));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    stop.store(true);
    for (auto& t : readers) t.join();
    // The same snapshots counted by the queries: one count per stream per second.
    const auto q0 = std::chrono::steady_clock::now();
    const Time now = Time::Now();
    benchmark::DoNotOptimize(app::queryCalls(a->cdr(), app::parseDay("", false, now), now));
    benchmark::DoNotOptimize(app::queryUnread(a->sms(), now - 30 * 24h, now));
    const double query = std::chrono::duration<double>(std::chrono::steady_clock::now() - q0).count();
    state.counters["cpu_pct"] = 100.0 * cpu / wall;
    state.counters["queries_pct"] = 100.0 * query * 20;
  }
  (*srv)->Close();
  a->Close();
}
BENCHMARK(BM_Streams)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

// Every signed-in operator keeps one event stream open, which builds the operator's snapshot
// once a second and filters every event of the hub. The folder holds 50 extensions, a month of
// 100,000 sealed call records and 10,000 messages of the last 30 days; half the operators may
// read the messages (their snapshot counts the unread ones).
//
// BM_OpSnapshot builds one snapshot and reports its p50 and p99 in microseconds. BM_OpStreams
// is the load driver: 100 operator streams over sockets for ORBALT_BENCH_SECONDS (60) seconds
// while the hub carries 20 events a second (call records, messages, chat messages, pop-ups and
// log lines); it reports the process's CPU time as a share of one core ("cpu_pct") and how late
// each stream's ticks arrive after the second they were due ("late_p50_ms", "late_p99_ms",
// "late_max_ms"), measured from each stream's first tick.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/crm/chat.h"
#include "app_start.h"
#include "base/files.h"
#include "base/json.h"
#include "calls.h"
#include "folder.h"
#include "http/recorder.h"
#include "http/server.h"
#include "process.h"
#include "store/cdr.h"
#include "store/config.h"
#include "store/jsonl.h"
#include "store/password.h"
#include "store/sms.h"
#include "stream.h"
#include "vault/key.h"
#include "vault/line.h"

namespace {

namespace app = orbalt::app;
namespace store = orbalt::store;
using orbalt::base::Time;
using namespace std::chrono_literals;

constexpr int kExts = 50;
constexpr int kCalls = 100'000;
constexpr int kMessages = 10'000;
constexpr int kStreams = 100;

std::string ExtOf(int i) { return std::to_string(101 + i % kExts); }

// A month of calls up to now in the current month file, and the messages of the last 30 days
// (one in ten incoming and unread), all sealed.
void Fill(const std::filesystem::path& dir) {
  const Time now = Time::Now();
  FillMonthOfCalls(dir, kCalls, [](int i, store::CDR& c) { c.ext = ExtOf(i); });
  (void)orbalt::base::MakeDirs(dir / "sms");
  std::map<std::filesystem::path, std::string> files;
  for (int i = 0; i < kMessages; ++i) {
    store::SMS m;
    m.id = store::NewID();
    m.time = now - std::chrono::seconds(30LL * 24 * 3600 * (kMessages - i) / (kMessages + 1));
    m.dir = i % 2 == 0 ? "in" : "out";
    m.line = "GSM 1";
    m.number = fmt::format("+3749{:07d}", i % 700);
    m.text = "Ваш заказ готов к выдаче";
    m.read = i % 20 != 0;
    files[store::monthFile(dir / "sms", m.time)] += orbalt::vault::SealLine(orbalt::base::json::Encode(m)) + '\n';
  }
  for (const auto& [path, text] : files) std::ofstream(path, std::ios::binary) << text;
}

store::Config Operators() {
  store::Config cfg = store::Default();
  store::Extension proto = cfg.extensions.front();
  cfg.extensions = orbalt::base::List<store::Extension>::Empty();
  for (int i = 0; i < kExts; ++i) {
    store::Extension e = proto;
    e.number = ExtOf(i);
    e.name = fmt::format("Оператор {}", i);
    e.web.enabled = true;
    e.web.login = "op" + e.number;
    e.web.perms.contacts = true;
    e.web.perms.colleagues = true;
    e.web.perms.sms_read = i % 2 == 0;
    cfg.extensions.push_back(e);
  }
  store::Queue q;
  q.id = "q1";
  q.number = "700";
  q.name = "Поддержка";
  q.strategy = "all";
  for (int i = 0; i < kExts; i += 2) q.members.push_back(ExtOf(i));
  cfg.queues.push_back(q);
  return cfg;
}

std::shared_ptr<app::App> Start(benchmark::State& state, const Folder& dir) {
  orbalt::vault::SetActive(orbalt::vault::RandomKey());
  Fill(dir.Path());
  return StartApp(state, dir, Operators(), 53000);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_OpSnapshot(benchmark::State& state) {
  Folder dir;
  auto a = Start(state, dir);
  if (!a) return;
  const store::Config cfg = a->store()->Get();
  const store::Extension e = *cfg.Ext("101");
  benchmark::DoNotOptimize(a->opState(e, cfg));
  std::vector<double> took;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(orbalt::base::json::Encode(a->opState(e, cfg)));
    took.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p50_us"] = Percentile(took, 0.5);
  state.counters["p99_us"] = Percentile(took, 0.99);
  a->Close();
}
BENCHMARK(BM_OpSnapshot)->Unit(benchmark::kMicrosecond);



std::string Token(app::App& a, const std::string& ext) {
  orbalt::http::Recorder rec;
  a.startOpSession(rec.Writer(), ext, false);
  const std::string_view c = rec.Writer().Header().Get("Set-Cookie");
  return std::string(c.substr(10, c.find(';') - 10));
}

// One event of the hub's mix, the n-th.
void Publish(app::App& a, int n) {
  switch (n % 5) {
    case 0: {
      store::CDR c;
      c.id = store::NewID();
      c.start = Time::Now();
      c.end = c.start;
      c.dir = "in";
      c.number = "+37491000000";
      c.ext = ExtOf(n);
      c.result = "answered";
      a.notify("cdr", c);
      break;
    }
    case 1:
      a.notify("sms", orbalt::base::Map<std::string>{
                          {"id", store::NewID()}, {"number", "+37491000000"}, {"text", "Привет"}, {"line", "GSM 1"}, {"name", ""}});
      break;
    case 2: {
      app::chatEvent e;
      e.type = "msg";
      e.chat = "d-101-102";
      e.from = "101";
      a.notify("chat", e, {"101", "102"});
      break;
    }
    case 3:
      a.notify("popup", orbalt::base::Map<std::string>{
                            {"ext", ExtOf(n)}, {"number", "+37491000000"}, {"name", ""}, {"line", "GSM 1"}});
      break;
    default:
      a.logLine("Звонок завершён");
  }
}

void BM_OpStreams(benchmark::State& state) {
  Folder dir;
  auto a = Start(state, dir);
  if (!a) return;
  auto srv = orbalt::http::Server::Start("127.0.0.1", 0, a->Handler());
  if (!srv) {
    state.SkipWithError(srv.error().Message().c_str());
    return;
  }
  const char* env = std::getenv("ORBALT_BENCH_SECONDS");
  const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 60;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<bool> measuring{false};
    std::mutex mu;
    std::vector<double> late;  // guarded by mu
    std::vector<std::thread> readers;
    for (int i = 0; i < kStreams; ++i) {
      readers.emplace_back([&, token = Token(*a, ExtOf(i))] {
        const int fd = OpenStream((*srv)->Port(), "/api/op/events", "orbalt_op", token);
        if (fd < 0) return;
        timeval tv{0, 200'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[65536];
        std::string pending;
        std::vector<double> mine;
        std::chrono::steady_clock::time_point first{};
        int ticks = 0;
        while (!stop.load()) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n == 0) break;
          if (n < 0) continue;
          const auto at = std::chrono::steady_clock::now();
          pending.append(buf, static_cast<std::size_t>(n));
          for (std::size_t p = pending.find("event: state\n"); p != std::string::npos;
               p = pending.find("event: state\n", p + 1)) {
            if (ticks == 0) first = at;
            const auto due = first + std::chrono::seconds(ticks);
            if (ticks > 0 && measuring.load()) {
              mine.push_back(std::chrono::duration<double, std::milli>(at - due).count());
            }
            ++ticks;
          }
          // Keep only a tail too short to hold a whole event name: the start of a cut-off one.
          constexpr std::size_t kTail = sizeof("event: state\n") - 2;
          if (pending.size() > kTail) pending.erase(0, pending.size() - kTail);
        }
        ::close(fd);
        std::lock_guard g(mu);
        late.insert(late.end(), mine.begin(), mine.end());
      });
    }
    // Let every stream take its first snapshots before the measurement.
    std::this_thread::sleep_for(3s);
    measuring.store(true);
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int n = 0; n < seconds * 20; ++n) {
      Publish(*a, n);
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(50 * (n + 1)));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    stop.store(true);
    for (auto& t : readers) t.join();
    state.counters["cpu_pct"] = 100.0 * cpu / wall;
    state.counters["late_p50_ms"] = Percentile(late, 0.5);
    state.counters["late_p99_ms"] = Percentile(late, 0.99);
    state.counters["late_max_ms"] = late.empty() ? 0 : *std::max_element(late.begin(), late.end());
    state.counters["ticks"] = static_cast<double>(late.size());
  }
  (*srv)->Close();
  a->Close();
}
BENCHMARK(BM_OpStreams)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

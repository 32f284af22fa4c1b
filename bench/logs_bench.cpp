// The call and SMS logs are queried every second for every open panel: a month of calls and
// thirty days of messages, all sealed, read and decoded in full on one core.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/time.h"
#include "folder.h"
#include "store/cdr.h"
#include "store/jsonl.h"
#include "store/sms.h"
#include "vault/key.h"
#include "vault/line.h"

namespace {

using orbalt::base::Time;
namespace store = orbalt::store;
namespace json = orbalt::base::json;
constexpr int kOffset = 4 * 3600;

void WriteFile(const std::filesystem::path& path, const std::string& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// The whole period, no filter, no limit: every record of the files is decoded and sorted.
template <class Log>
void RunQueries(benchmark::State& state, Log& log, Time from, Time to, int want) {
  for (auto _ : state) {
    auto got = log.Query(from, to, nullptr, 0);
    if (static_cast<int>(got.size()) != want) state.SkipWithError("records lost");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * want);
}

// A month file of sealed call records, written straight into the file (the same bytes Add
// writes) so that setting up does not dominate the run.
void FillCalls(const std::filesystem::path& dir, int n) {
  std::string file;
  const Time start = Time::Date(2026, 3, 1, 0, 0, 0, 0, kOffset);
  const auto step = std::chrono::seconds(31 * 24 * 3600) / n;
  for (int i = 0; i < n; ++i) {
    store::CDR c;
    c.id = std::to_string(1000000000 + i);
    c.start = start + step * i;
    c.answer = i % 3 ? c.start + std::chrono::seconds(8) : Time();
    c.end = c.start + std::chrono::seconds(95);
    c.dir = i % 2 ? "in" : "out";
    c.number = "+3749" + std::to_string(1000000 + i % 900000);
    c.name = i % 4 ? "" : "Арам Петросян";
    c.line = "Ucom-4821";
    c.imei = "861234567890123";
    c.ext = std::to_string(100 + i % 40);
    c.path = {"ivr:Главное меню", "queue:Продажи", "ext:" + c.ext};
    c.wait = 8;
    c.duration = i % 3 ? 87 : 0;
    c.result = i % 3 ? "answered" : "missed";
    c.recording = i % 3 ? "2026-03-01/" + c.id + ".wav" : "";
    file += orbalt::vault::SealLine(json::Encode(c));
    file += '\n';
  }
  WriteFile(dir / "2026-03.jsonl", file);
}

void BM_CDRQueryMonth(benchmark::State& state) {
  orbalt::vault::SetActive(orbalt::vault::RandomKey());
  Folder tmp;
  const int n = static_cast<int>(state.range(0));
  FillCalls(tmp.Path(), n);
  store::CDRLog log(tmp.Path());
  const Time from = Time::Date(2026, 3, 1, 0, 0, 0, 0, kOffset);
  const Time to = Time::Date(2026, 3, 31, 23, 59, 59, 0, kOffset);
  RunQueries(state, log, from, to, n);
}
BENCHMARK(BM_CDRQueryMonth)->Arg(100000)->Unit(benchmark::kMillisecond);

// Thirty days of messages over two month files, each sent message followed by its status and
// delivery updates.
void BM_SMSQuery30Days(benchmark::State& state) {
  orbalt::vault::SetActive(orbalt::vault::RandomKey());
  Folder tmp;
  const int n = static_cast<int>(state.range(0));
  const Time start = Time::Date(2026, 3, 16, 0, 0, 0, 0, kOffset);
  const auto step = std::chrono::seconds(30 * 24 * 3600) / n;
  std::string files[2];
  for (int i = 0; i < n; ++i) {
    store::SMS m;
    m.id = std::to_string(1000000000 + i);
    m.time = start + step * i;
    m.dir = i % 4 ? "out" : "in";
    m.imei = "861234567890123";
    m.line = "Ucom-4821";
    m.number = "+3749" + std::to_string(1000000 + i % 900000);
    m.text = "Уважаемый клиент, ваш заказ №" + std::to_string(i) + " готов к выдаче. Ждём вас!";
    m.status = m.dir == "out" ? "queued" : "";
    m.campaign = i % 2 ? "c0ffee1234" : "";
    std::string& file = files[m.time.Month() == 3 ? 0 : 1];
    file += orbalt::vault::SealLine(json::Encode(m)) + "\n";
    if (m.dir == "out") {
      store::smsUpdate sent;
      sent.update = m.id;
      sent.status = "sent";
      sent.mr = {i % 256};
      sent.time = m.time;
      store::smsUpdate done;
      done.update = m.id;
      done.status = "delivered";
      done.delivered = done.time = m.time;
      file += orbalt::vault::SealLine(json::Encode(sent)) + "\n";
      file += orbalt::vault::SealLine(json::Encode(done)) + "\n";
    }
  }
  WriteFile(tmp.Path() / "2026-03.jsonl", files[0]);
  WriteFile(tmp.Path() / "2026-04.jsonl", files[1]);
  store::SMSLog log(tmp.Path());
  const Time to = start + std::chrono::seconds(30 * 24 * 3600);
  RunQueries(state, log, start, to, n);
}
BENCHMARK(BM_SMSQuery30Days)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

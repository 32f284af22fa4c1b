// Backups of a large data folder on one core: 1 GiB of encrypted recordings and 12 months of
// 100,000 sealed call records each, written into a copy and staged back by a restore; and one
// sound file of 4.5 GiB, an entry past what a ZIP archive without ZIP64 can hold. MB/s of
// plaintext and the peak RSS, which must stay flat whatever the size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "app/app.h"
#include "app/backup/backup.h"
#include "app_start.h"
#include "base/files.h"
#include "folder.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/line.h"

namespace {

using namespace orbalt;
namespace fs = std::filesystem;

constexpr const char* kPassword = "пароль-копий";
constexpr std::int64_t kRecordings = std::int64_t{1} << 30;
constexpr std::int64_t kRecording = 16 << 20;
constexpr int kMonths = 12;
constexpr int kRecordsPerMonth = 100'000;

double PeakMiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Recordings and call-log months as the exchange writes them; the plaintext size in all.
std::int64_t FillFolder(const fs::path& dir) {
  std::int64_t total = 0;
  std::string pcm(kRecording, '\0');
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>((i * 7919) >> 3);
  for (std::int64_t n = 0; n * kRecording < kRecordings; ++n) {
    const fs::path p = dir / fmt::format("recordings/2026-01-{:02}/call-{}.wav", n % 28 + 1, n);
    (void)base::MakeDirs(p.parent_path());
    auto w = vault::Create(p).value();
    (void)w->Write(pcm);
    (void)w->Close();
    total += kRecording;
  }
  for (int m = 1; m <= kMonths; ++m) {
    const fs::path p = dir / fmt::format("cdr/2025-{:02}.jsonl", m);
    (void)base::MakeDirs(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    for (int i = 0; i < kRecordsPerMonth; ++i) {
      const std::string record = fmt::format(
          R"({{"id":"{:010x}","time":"2025-{:02}-10T10:00:00+04:00","dir":"in","num":"+3749100{:04}","ext":"101","dur":42}})",
          i, m, i % 10000);
      out << vault::SealLine(record) << '\n';
      total += static_cast<std::int64_t>(record.size()) + 1;
    }
  }
  return total;
}

// The application on a folder with a data key and a backup password, recordings in its copies.
struct Installation {
  Folder dir;
  std::shared_ptr<app::App> app;
  std::int64_t plain = 0;

  Installation(benchmark::State& state, const std::function<std::int64_t(const fs::path&)>& fill) {
    if (!vault::Enabled()) vault::SetActive(vault::RandomKey());
    store::Config cfg = store::Default();
    cfg.backup.enabled = false;
    cfg.backup.recordings = true;
    app = StartApp(state, dir, cfg, 41000);
    if (!app) return;
    if (auto set = app->SetBackupPassword(kPassword); !set) state.SkipWithError(set.error().Message().c_str());
    plain = fill(dir.Path());
  }
  ~Installation() {
    if (app) app->Close();
  }
};

Installation& Large(benchmark::State& state) {
  static Installation inst(state, FillFolder);
  return inst;
}

void BM_Backup(benchmark::State& state) {
  auto& inst = Large(state);
  if (!inst.app) return;
  for (auto _ : state) {
    if (auto made = inst.app->backupNamed("bench"); !made) state.SkipWithError(made.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * inst.plain);
  state.counters["peak_rss_MiB"] = PeakMiB();
}
BENCHMARK(BM_Backup)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// Every entry of the copy written back in this installation's form, as a restore stages it.
void BM_RestoreStaging(benchmark::State& state) {
  auto& inst = Large(state);
  if (!inst.app) return;
  const fs::path copy = inst.dir.Path() / "backups/bench.orbk";
  if (!fs::exists(copy) && !inst.app->backupNamed("bench")) return state.SkipWithError("no copy");
  const fs::path staging = inst.dir.Path() / "staging-bench";
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    auto opened = app::openBackup(copy, kPassword);
    if (!opened) return state.SkipWithError(opened.error().Message().c_str());
    for (;;) {
      auto e = (*opened)->zip().Next();
      if (!e || !*e) break;
      if (!(**e).regular) continue;
      auto target = base::SafeJoin(staging, (**e).name).value();
      (void)base::MakeDirs(target.parent_path());
      if (auto put = app::restoreFile((*opened)->zip(), target, app::dataKind((**e).name)); !put) {
        return state.SkipWithError(put.error().Message().c_str());
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * inst.plain);
  state.counters["peak_rss_MiB"] = PeakMiB();
}
BENCHMARK(BM_RestoreStaging)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// One sound file of 4.5 GiB (sparse, so the disk holds little of it): its entry past 4 GiB
// reads back at its full size.
void BM_BackupOver4GiB(benchmark::State& state) {
  constexpr std::int64_t kSize = std::int64_t{9} << 29;
  Installation inst(state, [](const fs::path& dir) {
    (void)base::MakeDirs(dir / "sounds");
    const int fd = ::open((dir / "sounds/big.wav").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      (void)::ftruncate(fd, kSize);
      ::close(fd);
    }
    return kSize;
  });
  if (!inst.app) return;
  for (auto _ : state) {
    if (auto made = inst.app->backupNamed("big"); !made) return state.SkipWithError(made.error().Message().c_str());
  }
  auto opened = app::openBackup(inst.dir.Path() / "backups/big.orbk", kPassword);
  if (!opened) return state.SkipWithError(opened.error().Message().c_str());
  std::int64_t size = -1;
  for (;;) {
    auto e = (*opened)->zip().Next();
    if (!e || !*e) break;
    if ((**e).name == "sounds/big.wav") size = (**e).size;
  }
  if (size != kSize) state.SkipWithError(fmt::format("the entry holds {} bytes", size).c_str());
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["peak_rss_MiB"] = PeakMiB();
}
BENCHMARK(BM_BackupOver4GiB)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

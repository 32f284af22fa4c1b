// Sealed log lines and encrypted streams on one core.
#include <benchmark/benchmark.h>

#include <string>

#include "vault/key.h"
#include "vault/stream.h"

namespace {

using orbalt::vault::Key;
using orbalt::vault::RandomKey;

// A call-log record of 100 bytes.
std::string Line100() {
  std::string line =
      R"({"time":"2026-01-15T10:00:00+04:00","dir":"in","num":"+37491000000","ext":"101","note":"")";
  line.resize(98, 'x');
  return line + "\"}";
}

void BM_SealLine(benchmark::State& state) {
  const Key key = RandomKey();
  const std::string line = Line100();
  for (auto _ : state) benchmark::DoNotOptimize(key.SealLine(line));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealLine);

void BM_OpenLine(benchmark::State& state) {
  const Key key = RandomKey();
  const std::string sealed = key.SealLine(Line100());
  for (auto _ : state) benchmark::DoNotOptimize(key.OpenLine(sealed));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenLine);

constexpr std::size_t kStream = 64 << 20;

void BM_EncryptStream(benchmark::State& state) {
  const Key key = RandomKey();
  const std::string plain(kStream, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(key.Encrypt(plain));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStream));
}
BENCHMARK(BM_EncryptStream)->Unit(benchmark::kMillisecond);

void BM_DecryptStream(benchmark::State& state) {
  const Key key = RandomKey();
  const std::string stream = key.Encrypt(std::string(kStream, 'a'));
  for (auto _ : state) benchmark::DoNotOptimize(key.Decrypt(stream));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStream));
}
BENCHMARK(BM_DecryptStream)->Unit(benchmark::kMillisecond);

}  // namespace

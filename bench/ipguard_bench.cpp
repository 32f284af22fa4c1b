// The IP guard is asked on every HTTP and every SIP request: a check against twenty rules on
// each list and a thousand bans.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>

#include "ipguard/guard.h"

namespace {

using orbalt::ipguard::Guard;
namespace store = orbalt::store;

void BM_Check(benchmark::State& state) {
  char tmpl[] = "/tmp/ipguard_bench.XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  auto s = std::make_shared<store::Security>();
  s->max_fails = 5;
  for (int i = 0; i < 20; ++i) {
    s->white.push_back({fmt::format("10.{}.0.0/16", i), ""});
    s->black.push_back({fmt::format("172.20.{}.*", i), ""});
  }
  std::shared_ptr<const store::Security> settings = s;
  auto g = Guard::New(dir / "bans.json", [settings] { return settings; });
  for (int i = 0; i < 1000; ++i) (void)g->BanNow(fmt::format("198.51.{}.{}", i / 250, i % 250), 0, "");
  const std::string ip = state.range(0) == 0 ? "203.0.113.7" : "198.51.2.17";
  for (auto _ : state) benchmark::DoNotOptimize(g->Check(ip));
  state.SetLabel(state.range(0) == 0 ? "allowed" : "banned");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Check)->Arg(0)->Arg(1);

}  // namespace

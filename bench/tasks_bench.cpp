// Starting a task while many others run: a busy engine holds a few tasks for every call in
// progress (ringing, waiting for answers, hanging up), thousands at once, and starts hundreds
// more a second. What one start costs must not grow with the number already running.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "base/sync.h"

namespace {

using orbalt::base::Signal;
using orbalt::base::Tasks;

void BM_TaskStartBesideRunning(benchmark::State& state) {
  Tasks tasks;
  Signal release;
  std::atomic<int> waiting = 0;
  for (int i = 0; i < state.range(0); ++i) {
    tasks.Go([&](std::stop_token st) {
      ++waiting;
      release.Wait(Signal::TimePoint::max(), st);
    });
  }
  while (waiting.load() < state.range(0)) std::this_thread::yield();
  for (auto _ : state) tasks.Go([](std::stop_token) {});
  release.Fire();
  tasks.Close();
  state.counters["running"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TaskStartBesideRunning)->Arg(0)->Arg(1000)->Arg(3000)->UseRealTime();

}  // namespace

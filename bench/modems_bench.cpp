// The line cards as every open panel asks for them once a second: 8 connected simulated modems
// over a configuration of 300 extensions, with the engine asked whether each line is busy.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "base/files.h"
#include "base/json.h"
#include "folder.h"
#include "modemsim/rig.h"
#include "platform/devices.h"
#include "store/config.h"
#include "vault/file.h"

namespace {

namespace app = orbalt::app;

// Times one Info() call for the whole set of cards, so the figure is per poll of a panel and not
// per modem; building the rig, the configuration and the app stays outside the timed loop.
void BM_InfoEightModems(benchmark::State& state) {
  Folder dir;
  orbalt::modemsim::Rig rig(dir.Path() / "rig");
  for (int i = 0; i < 8; ++i) {
    orbalt::modemsim::Modem::Options o;
    // Adding 10000 keeps the suffix at five digits, so each IMEI has 15; the configuration below
    // repeats the same strings to name these modems.
    o.id.IMEI = "8612345678" + std::to_string(10000 + i);
    rig.Add(o);
  }
  // Both roots are set before the app is made, as its first scan has to find the rig's devices.
  orbalt::platform::SetDeviceRoot(rig.DevRoot());
  orbalt::platform::SetSysfsRoot(rig.SysRoot());

  auto cfg = orbalt::store::Default();
  cfg.network.sip_port = 0;
  // The process number picks one of 20 port blocks: 1234 gives 52000 + 14 * 100 = 53400, hence
  // ports 53400 to 53498.
  const int base = 52000 + static_cast<int>(getpid() % 20) * 100;
  cfg.network.rtp_min = base;
  cfg.network.rtp_max = base + 98;
  cfg.ext_to = 500;
  // Numbers 104 to 403, 300 copies of the first default extension, all below the ext_to of 500.
  for (int n = 104; n < 404; ++n) {
    auto e = cfg.extensions.at(0);
    e.number = std::to_string(n);
    e.name = fmt::format("Оператор {}", n);
    cfg.extensions.push_back(e);
  }
  for (int i = 0; i < 8; ++i) {
    orbalt::store::Modem m;
    m.imei = "8612345678" + std::to_string(10000 + i);
    m.name = fmt::format("Линия {}", i + 1);
    m.enabled = true;
    cfg.modems.push_back(m);
  }
  const auto data = dir.Path() / "data";
  (void)orbalt::base::MakeDirs(data);
  (void)orbalt::vault::WriteFileAtomic(data / "config.json", orbalt::base::json::Encode(cfg));
  app::Options opts;
  opts.engine.sipHost = "127.0.0.1";
  auto a = app::newApp(data, "bench", false, opts);
  if (!a) {
    state.SkipWithError(a.error().Message().c_str());
    return;
  }
  // The first scan opens the modems.
  for (int i = 0; i < 600 && (*a)->modems().entries().size() < 8; ++i) {
    // 600 waits of 50 ms: about 30 seconds before giving up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // With fewer modems open the figure would cover less work, so the run is reported as an error
  // instead.
  if ((*a)->modems().entries().size() != 8) {
    state.SkipWithError("the modems did not open");
  } else {
    for (auto _ : state) {
      auto cards = (*a)->modems().Info();
      benchmark::DoNotOptimize(cards);
    }
  }
  (*a)->Close();
}
BENCHMARK(BM_InfoEightModems)->Unit(benchmark::kMicrosecond);

}  // namespace

// A scan of the device tree as the modem pool runs it every 20 s: 16 modems of three ports each
// (48 ports) laid out by the simulator's builder, all found in the tree, so nothing is probed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "modem/discovery.h"
#include "modemsim/rig.h"
#include "platform/devices.h"

namespace {

namespace fs = std::filesystem;
namespace modem = orbalt::modem;

void BM_ScanSixteenModems(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "orbalt-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  {
    orbalt::modemsim::Rig rig(root);
    for (int i = 0; i < 16; ++i) {
      orbalt::modemsim::Modem::Options o;
      o.placement.modemInterface = 0;
      o.id.IMEI = "8612345678" + std::to_string(10000 + i);
      rig.Add(o);
    }
    orbalt::platform::SetDeviceRoot(rig.DevRoot());
    orbalt::platform::SetSysfsRoot(rig.SysRoot());
    std::size_t candidates = 0, ports = 0;
    for (auto _ : state) {
      auto r = modem::Scan(nullptr);
      candidates = r->Candidates.size();
      ports = r->Ports.size();
      benchmark::DoNotOptimize(r);
    }
    if (candidates != 16 || ports != 48) state.SkipWithError("the tree does not hold 16 modems");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_ScanSixteenModems)->Unit(benchmark::kMillisecond);

}  // namespace

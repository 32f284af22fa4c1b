// Simulated modems in a device folder and a device tree of their own, which the whole process
// looks at while the object lives (the roots are the process's, so tests of them run one at a
// time, as GoogleTest runs them).
#pragma once

#include <filesystem>

#include "base/testutil/temp_dir.h"
#include "modemsim/rig.h"
#include "platform/devices.h"

namespace orbalt::app {

struct SimModems {
  SimModems() : oldDev(platform::DeviceRoot()), oldSys(platform::SysfsRoot()) {
    platform::SetDeviceRoot(rig.DevRoot());
    platform::SetSysfsRoot(rig.SysRoot());
  }
  ~SimModems() {
    platform::SetDeviceRoot(oldDev);
    platform::SetSysfsRoot(oldSys);
  }
  SimModems(const SimModems&) = delete;
  SimModems& operator=(const SimModems&) = delete;

  testutil::TempDir dir;
  modemsim::Rig rig{dir.Path()};
  const std::filesystem::path oldDev, oldSys;
};

}  // namespace orbalt::app

// Where the serial devices of the modems are found. On Linux they live under /dev; tests point
// the whole process at a folder of their own, where a modem simulator places its ports.
#pragma once

#include <filesystem>
#include <string_view>

namespace orbalt::platform {

inline constexpr std::string_view kDefaultDeviceRoot = "/dev";

// The folder that bare port names (ttyUSB2) are looked up in.
void SetDeviceRoot(std::filesystem::path path);
std::filesystem::path DeviceRoot();

}  // namespace orbalt::platform

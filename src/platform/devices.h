// Where the serial devices of the modems are found. On Linux they live under /dev and are
// described under /sys; tests point the whole process at folders of their own, where a modem
// simulator places its ports.
#pragma once

#include <filesystem>
#include <string_view>

namespace orbalt::platform {

inline constexpr std::string_view kDefaultDeviceRoot = "/dev";
inline constexpr std::string_view kDefaultSysfsRoot = "/sys";

// The folder that bare port names (ttyUSB2) are looked up in.
void SetDeviceRoot(std::filesystem::path path);
std::filesystem::path DeviceRoot();

// The folder the kernel's device tree is read from (class/tty, the USB devices).
void SetSysfsRoot(std::filesystem::path path);
std::filesystem::path SysfsRoot();

}  // namespace orbalt::platform

#include "platform/devices.h"

#include <mutex>
#include <string>

namespace orbalt::platform {

namespace {

std::mutex root_mu;
std::filesystem::path device_root{std::string(kDefaultDeviceRoot)};
std::filesystem::path sysfs_root{std::string(kDefaultSysfsRoot)};

}  // namespace

void SetDeviceRoot(std::filesystem::path path) {
  std::lock_guard lock(root_mu);
  device_root = std::move(path);
}

std::filesystem::path DeviceRoot() {
  std::lock_guard lock(root_mu);
  return device_root;
}

void SetSysfsRoot(std::filesystem::path path) {
  std::lock_guard lock(root_mu);
  sysfs_root = std::move(path);
}

std::filesystem::path SysfsRoot() {
  std::lock_guard lock(root_mu);
  return sysfs_root;
}

}  // namespace orbalt::platform

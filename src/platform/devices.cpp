#include "platform/devices.h"

#include <mutex>
#include <string>

namespace orbalt::platform {

namespace {

std::mutex root_mu;
std::filesystem::path device_root{std::string(kDefaultDeviceRoot)};

}  // namespace

void SetDeviceRoot(std::filesystem::path path) {
  std::lock_guard lock(root_mu);
  device_root = std::move(path);
}

std::filesystem::path DeviceRoot() {
  std::lock_guard lock(root_mu);
  return device_root;
}

}  // namespace orbalt::platform

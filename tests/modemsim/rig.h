// A folder holding simulated modems as the system finds real ones: dev/ttyUSBn for each port
// and a sysfs tree (class/tty links into devices/, relative, as the kernel lays it out) that
// places each port as an interface of a USB device. Ports leave both trees while their modem is
// away (unplugged, resetting) and come back with it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modemsim/sim.h"

namespace orbalt::modemsim {

class Rig {
 public:
  explicit Rig(std::filesystem::path root);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  std::filesystem::path SysRoot() const { return root_ / "sys"; }
  std::filesystem::path DevRoot() const { return root_ / "dev"; }

  // A new modem, placed as the next USB device.
  Modem& Add(Modem::Options opt = {});
  std::size_t Size() const;
  Modem& At(std::size_t i);
  // The port names the system sees ("ttyUSB1"); the voice name is empty without a voice port.
  std::string ControlName(std::size_t i) const;
  std::string VoiceName(std::size_t i) const;
  // A tty the machine has without any USB device behind it (a built-in ttyS0), or, without a
  // device at all, a virtual one (tty1).
  void AddPlainTTY(const std::string& name, bool builtIn = true);

 private:
  struct entry {
    std::unique_ptr<Modem> modem;
    int usb = 0;  // the device is 1-<usb> on bus 1
  };
  void place(const entry& e);
  std::string ttyName(const entry& e, int iface) const;
  std::vector<int> interfaces(const entry& e) const;
  std::filesystem::path deviceDir(const entry& e) const;

  const std::filesystem::path root_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<entry>> entries_;
};

}  // namespace orbalt::modemsim

// The serial ports that are interfaces of USB devices, as the kernel's device tree shows them:
// what takes the place of the device registry when the modems' ports are looked for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orbalt::platform {

struct USBSerialPort {
  std::string Name;           // the kernel's name, "ttyUSB2"; also its name under the device root
  int Interface = 0;          // the interface number on its USB device
  std::string InterfaceName;  // the interface's own description; empty when the device gives none
  std::string Vendor;         // idVendor and idProduct as the tree writes them ("12d1")
  std::string Product;
  std::string Device;  // the USB device's name in the tree ("1-2"), shared by its interfaces
};

// Every tty of the tree under SysfsRoot whose device lies under a USB interface (ttyUSB*,
// ttyACM*; never the built-in ttyS*), in natural name order (ttyUSB3 before ttyUSB12). What
// cannot be read is left out: a missing tree gives an empty list.
std::vector<USBSerialPort> ListUSBSerialPorts();

// Names in natural order: the same stem sorts by its trailing number.
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace orbalt::platform

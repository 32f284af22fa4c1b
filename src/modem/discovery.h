// Finding the USB voice modems on this computer and, for each one, the port to run AT commands
// on and the port that carries its call audio. A modem is one USB device with several serial
// interfaces; the kernel's device tree tells which ports belong to which device and, where the
// device names its interfaces, what each one is for. Discovery keeps no state between scans.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "modem/session.h"

namespace orbalt::modem {

// One discovered port.
struct PortInfo {
  std::string Name;      // the kernel's name ("ttyUSB2"), which the serial port opens
  std::string Friendly;  // what the port is, in the device's words; the name on the probe path
  std::string Role;      // "control", "voice", "modem" or "unknown"
  std::string Group;     // "usb:" and the USB device it is an interface of; empty on the probe path
  std::string Device;    // vendor:product:interface ("12d1:1001:02"); empty on the probe path
  bool operator==(const PortInfo&) const = default;
};

// One physical modem.
struct Candidate {
  std::string Control;  // never empty
  std::string Voice;    // empty when the device has no voice port
  std::string Modem;    // the data modem's port; empty when it has none
  std::vector<PortInfo> Ports;  // every port of the device, in discovery order
  bool operator==(const Candidate&) const = default;
};

struct ScanResult {
  std::vector<Candidate> Candidates;  // by the number of their control port
  std::vector<PortInfo> Ports;        // every port found, in discovery order
};

// Reads the device tree; when it shows no Huawei port, asks every USB serial port for its maker
// (AT+CGMI, 1.5 s on `clock`, traced by `trace`). Nothing found is two empty lists; the error
// is kept for a failure of the tree walk, which leaves an unreadable part out instead.
base::Result<ScanResult> Scan(const LogFunc& trace, base::Clock& clock = base::SystemClock());

std::string RoleFromName(std::string_view friendly);
std::vector<Candidate> Group(const std::vector<PortInfo>& ports);

// The present USB serial ports, in natural name order.
std::vector<std::string> listActivePorts();
// The ports of Huawei USB devices, named and grouped by device.
std::vector<PortInfo> listModemPorts();
// Whether the port answers AT+CGMI with a Huawei maker; a port that does not open (missing, or
// held by anyone, a modem this system runs included) is not one.
bool probeModem(const std::string& name, const LogFunc& trace, base::Clock& clock);
// The trailing decimal number of a port name; a name without one sorts after every numbered one.
int comNum(std::string_view name);

}  // namespace orbalt::modem

#include "modem/discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>

#include "base/utf8.h"
#include "platform/usb_serial.h"
#include "serialport/port.h"

namespace orbalt::modem {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHuaweiVendor = "12d1";
constexpr int kNoNumber = 1048576;
constexpr auto kProbeTimeout = 1500ms;

// Interface names of devices that give none themselves, by vendor, product and interface.
struct knownInterface {
  std::string_view vendor, product;
  int iface;
  std::string_view name;
};
// The E1550 in modem mode, as commonly reported for it.
constexpr knownInterface kKnownLayouts[] = {
    {"12d1", "1001", 0, "Modem"},
    {"12d1", "1001", 1, "Application Interface"},
    {"12d1", "1001", 2, "PC UI Interface"},
};

std::string friendlyName(const platform::USBSerialPort& p) {
  if (!p.InterfaceName.empty()) return p.InterfaceName;
  const std::string vendor = base::ToLower(p.Vendor), product = base::ToLower(p.Product);
  for (const auto& k : kKnownLayouts) {
    if (k.vendor == vendor && k.product == product && k.iface == p.Interface) {
      return std::string(k.name);
    }
  }
  return {};
}

}  // namespace

std::string RoleFromName(std::string_view friendly) {
  const std::string n = base::ToLower(friendly);
  if (n.find("pc ui") != std::string::npos || n.find("pcui") != std::string::npos) return "control";
  if (n.find("application") != std::string::npos) return "voice";
  if (n.find("modem") != std::string::npos) return "modem";
  return "unknown";
}

int comNum(std::string_view name) {
  std::size_t i = name.size();
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
  int n = 0;
  const char* end = name.data() + name.size();
  if (i == name.size() || std::from_chars(name.data() + i, end, n).ec != std::errc{}) return kNoNumber;
  return n;
}

std::vector<Candidate> Group(const std::vector<PortInfo>& ports) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<PortInfo>> groups;
  for (const auto& p : ports) {
    const std::string key = p.Group.empty() ? "port:" + p.Name : p.Group;
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) order.push_back(key);
    it->second.push_back(p);
  }
  std::vector<Candidate> out;
  for (const auto& key : order) {
    const auto& group = groups[key];
    auto first = [&](std::string_view role) -> std::string {
      for (const auto& p : group) {
        if (p.Role == role) return p.Name;
      }
      return {};
    };
    Candidate c{first("control"), first("voice"), first("modem"), group};
    if (c.Control.empty()) c.Control = first("unknown");
    if (c.Control.empty()) c.Control = c.Modem;
    if (c.Control.empty()) continue;  // only voice ports: nothing to command
    out.push_back(std::move(c));
  }
  std::ranges::stable_sort(out, {}, [](const Candidate& c) { return comNum(c.Control); });
  return out;
}

std::vector<std::string> listActivePorts() {
  std::vector<std::string> names;
  for (auto& p : platform::ListUSBSerialPorts()) names.push_back(std::move(p.Name));
  return names;
}

std::vector<PortInfo> listModemPorts() {
  std::vector<PortInfo> out;
  for (const auto& p : platform::ListUSBSerialPorts()) {
    if (base::ToLower(p.Vendor) != kHuaweiVendor) continue;
    PortInfo info;
    info.Name = p.Name;
    info.Friendly = friendlyName(p);
    info.Role = RoleFromName(info.Friendly);
    info.Group = "usb:" + p.Device;
    info.Device = fmt::format("{}:{}:{:02x}", base::ToLower(p.Vendor), base::ToLower(p.Product), p.Interface);
    out.push_back(std::move(info));
  }
  return out;
}

bool probeModem(const std::string& name, const LogFunc& trace, base::Clock& clock) {
  auto port = serialport::Open(name);
  if (!port) return false;
  Session s(name, std::move(*port), trace, clock);
  const Reply r = s.Cmd("AT+CGMI", kProbeTimeout);
  (void)s.Close();
  if (!r.Ok()) return false;
  std::string all;
  for (const auto& l : r.Lines) all += base::ToLower(l) + " ";
  return all.find("huawei") != std::string::npos;
}

base::Result<ScanResult> Scan(const LogFunc& trace, base::Clock& clock) {
  ScanResult res;
  res.Ports = listModemPorts();
  if (res.Ports.empty()) {
    // Nothing in the tree says Huawei: every USB serial port is asked. Built-in ttyS ports are
    // never among them; dozens exist without hardware and each would cost the whole time-out.
    for (const auto& name : listActivePorts()) {
      if (probeModem(name, trace, clock)) res.Ports.push_back(PortInfo{name, name, "unknown", "", ""});
    }
  }
  res.Candidates = Group(res.Ports);
  return res;
}

}  // namespace orbalt::modem

#include "platform/usb_serial.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>
#include <system_error>
#include <tuple>

#include "base/files.h"
#include "base/utf8.h"
#include "platform/devices.h"

namespace orbalt::platform {

namespace fs = std::filesystem;

namespace {

// How far above a tty's device its USB interface may sit: a ttyUSB has its port folder in
// between, a ttyACM none.
constexpr int kMaxClimb = 2;

// The first line of a small attribute file, trimmed; empty when it cannot be read. Read with
// one system call: a scan reads a few of these per port, every 20 s.
std::string attribute(const fs::path& p) {
  base::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return {};
  char buf[256];
  const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
  if (n <= 0) return {};
  std::string_view text(buf, static_cast<std::size_t>(n));
  text = text.substr(0, text.find('\n'));
  return std::string(base::TrimSpace(text));
}

// Where the link `p` leads, resolved by its own text: the tree's links are relative and its
// folders real, so this costs one system call where a full resolution costs one per component.
fs::path follow(const fs::path& p, std::error_code& ec) {
  const fs::path target = fs::read_symlink(p, ec);
  if (ec) return {};
  return (target.is_absolute() ? target : p.parent_path() / target).lexically_normal();
}

bool under(const fs::path& p, const fs::path& root) {
  auto [r, _] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

// The name without its trailing digits, and their value (-1 when there are none).
std::pair<std::string_view, long long> split(std::string_view name) {
  std::size_t i = name.size();
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
  long long n = -1;
  if (i < name.size()) {
    std::string_view digits = name.substr(i, 18);
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
  }
  return {name.substr(0, i), n};
}

}  // namespace

bool NaturalLess(std::string_view a, std::string_view b) {
  auto [sa, na] = split(a);
  auto [sb, nb] = split(b);
  if (sa != sb) return sa < sb;
  if (na != nb) return na < nb;
  return a < b;
}

std::vector<USBSerialPort> ListUSBSerialPorts() {
  std::vector<USBSerialPort> out;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(SysfsRoot(), ec);
  if (ec) return out;
  if (root.filename().empty()) root = root.parent_path();  // a trailing separator
  std::map<std::string, std::pair<std::string, std::string>> ids;  // USB device -> vendor, product
  fs::directory_iterator it(root / "class" / "tty", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code e;
    const fs::path tty = follow(it->path(), e);
    if (e || !under(tty, root)) continue;
    const fs::path device = follow(tty / "device", e);
    if (e || !under(device, root)) continue;  // a virtual terminal, or a link out of the tree
    fs::path iface = device;
    std::string num;
    for (int up = 0; up <= kMaxClimb && iface != root; ++up, iface = iface.parent_path()) {
      if (num = attribute(iface / "bInterfaceNumber"); !num.empty()) break;
    }
    if (num.empty()) continue;
    const fs::path usb = iface.parent_path();
    USBSerialPort p;
    p.Name = name;
    if (std::from_chars(num.data(), num.data() + num.size(), p.Interface, 16).ec != std::errc{}) {
      continue;
    }
    p.InterfaceName = attribute(iface / "interface");
    p.Device = usb.filename().string();
    auto [known, fresh] = ids.try_emplace(usb.string());
    if (fresh) known->second = {attribute(usb / "idVendor"), attribute(usb / "idProduct")};
    std::tie(p.Vendor, p.Product) = known->second;
    if (p.Vendor.empty()) continue;  // not a USB device after all
    out.push_back(std::move(p));
  }
  std::ranges::sort(out, [](const USBSerialPort& a, const USBSerialPort& b) {
    return NaturalLess(a.Name, b.Name);
  });
  return out;
}

}  // namespace orbalt::platform

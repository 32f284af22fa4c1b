/*
 * Mirrors a set of simulated modems into a device folder and a sysfs tree. Each modem becomes one
 * USB device, and its presence callback makes the rig rebuild that device's entries from the
 * modem's current paths. The rig's mutex guards the list and the layout, and it is taken before a
 * modem's own lock; this works because a modem calls back without holding its lock. The files stay
 * on disk when the rig is destroyed.
 */
#include "modemsim/rig.h"

#include <cstdio>
#include <fstream>

namespace orbalt::modemsim {

namespace fs = std::filesystem;

namespace {

// Used both for the real folders and inside the class links, which must agree or the links would
// lead nowhere.
constexpr std::string_view kHostPath = "devices/pci0000:00/0000:00:14.0/usb1";

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text << "\n";
}

// Four lower-case digits, as sysfs writes them: 0x12d1 gives "12d1", and small values get leading
// zeros.
std::string hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

}  // namespace

Rig::Rig(fs::path root) : root_(std::move(root)) {
  fs::create_directories(SysRoot() / "class" / "tty");
  fs::create_directories(DevRoot());
}

Rig::~Rig() {
  std::vector<std::unique_ptr<entry>> all;
  {
    std::lock_guard g(mu_);
    all.swap(entries_);
  }
  // Callbacks go first, so a modem that changes state while it is being destroyed does not lay out
  // files again. The list was swapped out because a callback already under way may still need the
  // mutex while the modem's destructor waits for it.
  for (auto& e : all) e->modem->OnPresence(nullptr);
  all.clear();
}

Modem& Rig::Add(Modem::Options opt) {
  auto e = std::make_unique<entry>();
  e->modem = std::make_unique<Modem>(std::move(opt));
  entry* raw = e.get();
  {
    std::lock_guard g(mu_);
    e->usb = static_cast<int>(entries_.size()) + 1;
    entries_.push_back(std::move(e));
  }
  // The modem plugged itself in while being constructed, before there was a callback, so the first
  // layout is done by hand below. Registering first means a change in between is not lost, and
  // laying out twice does no harm. The raw pointer stays valid as the list grows, because entries
  // live on the heap.
  raw->modem->OnPresence([this, raw](Modem&) {
    std::lock_guard g(mu_);
    place(*raw);
  });
  std::lock_guard g(mu_);
  place(*raw);
  return *raw->modem;
}

std::size_t Rig::Size() const {
  std::lock_guard g(mu_);
  return entries_.size();
}

Modem& Rig::At(std::size_t i) {
  std::lock_guard g(mu_);
  return *entries_.at(i)->modem;
}

std::string Rig::ttyName(const entry& e, int iface) const {
  const Placement& pl = e.modem->Place();
  const std::string& given = iface == pl.controlInterface ? pl.controlTty
                             : iface == pl.voiceInterface ? pl.voiceTty
                             : iface == pl.modemInterface ? pl.modemTty
                                                          : std::string();
  if (!given.empty()) return given;
  // Each device has a block of four numbers: device 2, interface 1 gives 4 * (2 - 1) + 1 =
  // ttyUSB5.
  return "ttyUSB" + std::to_string(4 * (e.usb - 1) + iface);
}

std::vector<int> Rig::interfaces(const entry& e) const {
  const Placement& pl = e.modem->Place();
  std::vector<int> all{pl.controlInterface, pl.voiceInterface};
  if (pl.modemInterface >= 0) all.push_back(pl.modemInterface);
  return all;
}

void Rig::AddPlainTTY(const std::string& name, bool builtIn) {
  std::lock_guard g(mu_);
  const fs::path cls = SysRoot() / "class" / "tty" / name;
  std::error_code ec;
  // A virtual tty gets no "device" link, while a built-in one has a link that leads to a platform
  // device instead of a USB one.
  if (!builtIn) {
    fs::create_directories(SysRoot() / "devices" / "virtual" / "tty" / name);
    fs::create_directory_symlink(fs::path("../../devices/virtual/tty") / name, cls, ec);
    return;
  }
  const fs::path dir = SysRoot() / "devices" / "platform" / "serial8250" / "tty" / name;
  writeFile(dir / "dev", "4:64");
  fs::create_directory_symlink(fs::path("../../../serial8250"), dir / "device", ec);
  fs::create_directory_symlink(fs::path("../../devices/platform/serial8250/tty") / name, cls, ec);
}

std::string Rig::ControlName(std::size_t i) const {
  std::lock_guard g(mu_);
  const entry& e = *entries_.at(i);
  return ttyName(e, e.modem->Place().controlInterface);
}

std::string Rig::VoiceName(std::size_t i) const {
  std::lock_guard g(mu_);
  const entry& e = *entries_.at(i);
  if (e.modem->VoicePath().empty() && !e.modem->Present()) return {};
  return e.modem->VoicePath().empty() ? std::string()
                                      : ttyName(e, e.modem->Place().voiceInterface);
}

fs::path Rig::deviceDir(const entry& e) const {
  return SysRoot() / kHostPath / ("1-" + std::to_string(e.usb));
}

// Lays out (or clears) the modem's ports in both trees to match whether it is present now.
void Rig::place(const entry& e) {
  // Called with the mutex held. The error code is passed so that removing what is not there, as on
  // the first layout, does not throw.
  const Modem& m = *e.modem;
  const Placement& pl = m.Place();
  const std::string usb = "1-" + std::to_string(e.usb);
  std::error_code ec;
  // Everything of this device goes first; a present modem is then laid out afresh.
  for (int iface : interfaces(e)) {
    const std::string tty = ttyName(e, iface);
    fs::remove(SysRoot() / "class" / "tty" / tty, ec);
    fs::remove(DevRoot() / tty, ec);
  }
  fs::remove_all(deviceDir(e), ec);
  const std::string ctl = m.ControlPath(), voice = m.VoicePath();
  if (ctl.empty()) return;

  const fs::path dev = deviceDir(e);
  writeFile(dev / "idVendor", hex4(pl.vendor));
  writeFile(dev / "idProduct", hex4(pl.product));
  writeFile(dev / "manufacturer", "HUAWEI Technology");
  writeFile(dev / "product", "HUAWEI Mobile");
  struct port {
    int iface;
    std::string name, path;
  };
  std::vector<port> ports{port{pl.controlInterface, pl.controlName, ctl},
                          port{pl.voiceInterface, pl.voiceName, voice}};
  if (pl.modemInterface >= 0) ports.push_back(port{pl.modemInterface, pl.modemName, ""});
  for (const port& p : ports) {
    // A voice port without a path is left out of both trees. The modem port has no pseudo-terminal
    // either, but it still appears in sysfs and merely gets no name under dev.
    if (p.path.empty() && p.iface != pl.modemInterface) continue;
    const std::string tty = ttyName(e, p.iface);
    const std::string ifName = usb + ":1." + std::to_string(p.iface);
    const fs::path ifDir = dev / ifName;
    char num[8];
    std::snprintf(num, sizeof num, "%02x", p.iface);
    writeFile(ifDir / "bInterfaceNumber", num);
    if (!p.name.empty()) writeFile(ifDir / "interface", p.name);
    // A usb-serial port has a port folder between its interface and its tty; an ACM port none.
    const bool acm = tty.starts_with("ttyACM");
    const fs::path inIface = acm ? fs::path("tty") / tty : fs::path(tty) / "tty" / tty;
    const fs::path ttyDir = ifDir / inIface;
    writeFile(ttyDir / "dev", "188:" + std::to_string(4 * (e.usb - 1) + p.iface));
    fs::create_directory_symlink(fs::path("../../..") / (acm ? ifName : tty), ttyDir / "device", ec);
    // The target is relative to class/tty, where two steps up is the sysfs root, so the tree works
    // wherever the rig's folder lies.
    fs::create_directory_symlink(fs::path("../..") / kHostPath / usb / ifName / inIface,
                                 SysRoot() / "class" / "tty" / tty, ec);
    if (!p.path.empty()) fs::create_symlink(p.path, DevRoot() / tty, ec);
  }
}

}  // namespace orbalt::modemsim

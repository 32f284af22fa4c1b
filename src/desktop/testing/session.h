// A desktop of its own for a test program: Xvfb on a display number it picks itself, openbox,
// a session bus with dunst as the notification server, and trayer as the tray host. Started
// once per program when a test first asks for it (GTK opens its display once for the process),
// ended with the program. Nothing here assumes a display or a bus of the machine.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// After GoogleTest: Xlib defines None, which GoogleTest uses as a name.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "base/spawn.h"
#include "base/testutil/command.h"
#include "base/testutil/process.h"

namespace orbalt::desktop::testing {

// A child that is ended (SIGTERM, then reaped) when the object goes.
class Child {
 public:
  Child() = default;
  explicit Child(base::Spawned s) : s_(std::move(s)) {}
  Child(Child&& o) noexcept : s_(std::move(o.s_)) { o.s_.pid = -1; }
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      End();
      s_ = std::move(o.s_);
      o.s_.pid = -1;
    }
    return *this;
  }
  ~Child() { End(); }

  void End() {
    if (s_.pid <= 0) return;
    ::kill(s_.pid, SIGTERM);
    while (::waitpid(s_.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    s_.pid = -1;
  }
  pid_t Pid() const { return s_.pid; }
  int Output() const { return s_.output.Get(); }

 private:
  base::Spawned s_;
};

// The next line `child` writes to its captured output; nothing once the output has ended.
inline std::optional<std::string> NextLine(const Child& child) {
  std::string line;
  char c;
  for (;;) {
    if (::read(child.Output(), &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Starts `command` under the shell with its output thrown away.
inline Child Quiet(const std::string& command) {
  auto s = base::Spawn({"/bin/sh", "-c", "exec " + command + " >/dev/null 2>&1"});
  EXPECT_TRUE(s) << command;
  return s ? Child(std::move(*s)) : Child();
}

// An X server of its own on a display number it picks itself; `display` gets its name (":N"),
// empty when it did not start.
inline Child StartXvfb(std::string& display) {
  display.clear();
  // -noreset: the server would otherwise reset whenever its last client leaves, and a client
  // connecting then (the window manager, while a check has just closed its connection) fails.
  auto x = base::Spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
                       {.captureOutput = true});
  if (!x) {
    ADD_FAILURE() << x.error().Message();
    return Child();
  }
  Child xvfb(std::move(*x));
  // Its warnings share the pipe: the display's number is the first line of digits alone.
  std::string said;
  while (auto line = NextLine(xvfb)) {
    if (!line->empty() && line->find_first_not_of("0123456789") == std::string::npos) {
      display = ":" + *line;
      return xvfb;
    }
    said += *line + "\n";
  }
  ADD_FAILURE() << "Xvfb: " << said;
  return xvfb;
}

class Session {
 public:
  static Session& Get() {
    static Session s;
    return s;
  }

  const std::string& Display() const { return display_; }

  // The tray host, started again after a test killed it.
  void StartTrayHost() {
    trayer_ = Quiet("trayer --edge top --align right --widthtype request --height 32 --SetDockType true "
                    "--transparent false --expand false");
    EXPECT_TRUE(testutil::Eventually([&] { return TrayHostReady(); }, std::chrono::seconds(60)));
  }
  void KillTrayHost() {
    trayer_.End();
    EXPECT_TRUE(testutil::Eventually([&] { return !TrayHostReady(); }, std::chrono::seconds(60)));
  }

  // Saves the screen as `name` in the folder "screenshots" of the working folder (the build's).
  std::filesystem::path Screenshot(const std::string& name) const {
    std::filesystem::create_directories("screenshots");
    const auto path = std::filesystem::absolute("screenshots") / name;
    testutil::RunCommand("import -window root '" + path.string() + "'");
    return path;
  }

  bool TrayHostReady() const {
    ::Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) return false;
    const Atom sel = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    const bool owned = XGetSelectionOwner(d, sel) != None;
    XCloseDisplay(d);
    return owned;
  }

 private:
  Session() {
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to look for
    xvfb_ = StartXvfb(display_);
    if (display_.empty()) return;
    ::setenv("DISPLAY", display_.c_str(), 1);
    auto bus = base::Spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {.captureOutput = true});
    if (!bus) ADD_FAILURE() << bus.error().Message();
    bus_ = Child(std::move(*bus));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", NextLine(bus_).value_or("").c_str(), 1);

    wm_ = Quiet("openbox");
    EXPECT_TRUE(testutil::Eventually(
        [&] { return RootHas("_NET_SUPPORTING_WM_CHECK"); }, std::chrono::seconds(60)));
    dunst_ = Quiet("dunst");
    EXPECT_TRUE(testutil::Eventually([] {
      return ::system("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null "
                      "| grep -q 'boolean true'") == 0;
    }, std::chrono::seconds(60)));
    StartTrayHost();
  }
  ~Session() {
    trayer_.End();
    dunst_.End();
    wm_.End();
    bus_.End();
    xvfb_.End();
  }

  bool RootHas(const char* property) const {
    ::Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) return false;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    const bool has = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, property, False), 0, 1, False,
                                        AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
                     type != None;
    if (data != nullptr) XFree(data);
    XCloseDisplay(d);
    return has;
  }

  std::string display_;
  Child xvfb_, bus_, wm_, dunst_, trayer_;
};

// Runs xdotool with `args` on the session's display.
inline void Xdotool(const std::string& args) { testutil::RunCommand("xdotool " + args); }

}  // namespace orbalt::desktop::testing

// A desktop of its own for a test program: Xvfb on a display number it picks itself, openbox,
// a session bus with dunst as the notification server, and trayer as the tray host. Started
// once per program when a test first asks for it (GTK opens its display once for the process),
// ended with the program. Nothing here assumes a display or a bus of the machine.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    // openbox announces itself before its start is over, and what comes in that time is lost:
    // a window mapped then is never managed (seen with 3.6.1 within 50 ms of the announcement),
    // and a window it makes active then loses the focus again when the start ends. So the test
    // waits until openbox answers a request of its own loop, then until it lists a window
    // mapped after that; a test's first window then always finds it running.
    EXPECT_TRUE(Answers());
    EXPECT_TRUE(ManagesAWindow());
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

  // Asks the window manager for a new window's frame sizes (_NET_REQUEST_FRAME_EXTENTS), which
  // only its running loop answers, setting _NET_FRAME_EXTENTS; asked again with a new window,
  // each given twice as long as the last (from 10 ms), until it answers or a minute has passed.
  bool Answers() const {
    return Probe([](::Display* d, Window w) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
      e.xclient.format = 32;
      XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    }, [](::Display* d, Window w) { return HasProperty(d, w, "_NET_FRAME_EXTENTS"); });
  }

  // Maps a window and waits until the window manager lists it, in the same way.
  bool ManagesAWindow() const {
    return Probe([](::Display* d, Window w) { XMapWindow(d, w); }, [](::Display* d, Window w) {
      Atom type;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      bool found = false;
      if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 4096, False,
                             XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
          data != nullptr && format == 32) {
        const auto* v = reinterpret_cast<const unsigned long*>(data);
        found = std::find(v, v + n, w) != v + n;
      }
      if (data != nullptr) XFree(data);
      return found;
    });
  }

  template <typename Ask, typename Answered>
  bool Probe(Ask ask, Answered answered) const {
    ::Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool done = false;
    for (auto wait = std::chrono::milliseconds(10); !done && std::chrono::steady_clock::now() < end; wait *= 2) {
      const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
      ask(d, w);
      XSync(d, False);
      done = testutil::Eventually([&] { return answered(d, w); }, wait);
      XDestroyWindow(d, w);
      XSync(d, False);
    }
    XCloseDisplay(d);
    return done;
  }

  static bool HasProperty(::Display* d, Window w, const char* property) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    const bool has = XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 1, False, AnyPropertyType, &type,
                                        &format, &n, &after, &data) == Success &&
                     type != None;
    if (data != nullptr) XFree(data);
    return has;
  }

  bool RootHas(const char* property) const {
    ::Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) return false;
    const bool has = HasProperty(d, DefaultRootWindow(d), property);
    XCloseDisplay(d);
    return has;
  }

  std::string display_;
  Child xvfb_, bus_, wm_, dunst_, trayer_;
};

// Runs xdotool with `args` on the session's display.
inline void Xdotool(const std::string& args) { testutil::RunCommand("xdotool " + args); }

}  // namespace orbalt::desktop::testing

/*
 * Searches an X display for a Chromium-family window whose title the caller accepts, and makes it
 * active. FocusWindow opens its own connection for each call and takes its candidates from the
 * window manager's list, or from the root's children when no manager runs. Activation is a message
 * to the manager, or a direct raise and focus without one. The active window is then polled until
 * it is the wanted one or the wait ends, when the window is marked as wanting attention. Once a
 * window is found the answer is true, whether or not it got the focus.
 */
#include "desktop/focus.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"

namespace orbalt::desktop {

namespace {

// Held while the windows are listed and matched, not while activation is awaited. `accept` runs
// under it, so it must not call FocusWindow itself.
std::mutex focusMu;  // one search at a time

// How long a window manager gets to make the window active before it is marked instead.
constexpr auto kActivateWait = std::chrono::seconds(2);
constexpr auto kActivateStep = std::chrono::milliseconds(20);

class Connection {
 public:
  // XOpenDisplay reads $DISPLAY only when given null, so an empty name becomes null. A failed open
  // leaves d_ null, which must be checked before any other call.
  explicit Connection(const std::string& display) : d_(XOpenDisplay(display.empty() ? nullptr : display.c_str())) {}
  ~Connection() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  // A copy would close the same display twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ::Display* get() const { return d_; }
  Atom atom(const char* name) const { return XInternAtom(d_, name, False); }

 private:
  ::Display* d_;
};

// The values of a property of 32-bit items (windows, atoms); empty when it is not there.
std::vector<unsigned long> longs(const Connection& c, Window w, const char* name, Atom type) {
  std::vector<unsigned long> out;
  Atom got;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(c.get(), w, c.atom(name), 0, 4096, False, type, &got, &format, &n, &after, &data) ==
          Success &&
      data != nullptr) {
    if (format == 32) {
      // Xlib hands over 32-bit items as C longs, which are 64 bits wide on 64-bit Linux, so the
      // data must be read as longs. `n` counts items, not bytes.
      const auto* v = reinterpret_cast<const unsigned long*>(data);
      out.assign(v, v + n);
    }
  }
  if (data != nullptr) XFree(data);
  return out;
}

// Prefers the UTF-8 title, up to 4096 bytes (1024 units of four), and falls back to the older
// WM_NAME when that is missing or empty.
std::string title(const Connection& c, Window w) {
  std::string out;
  Atom got;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(c.get(), w, c.atom("_NET_WM_NAME"), 0, 1024, False, c.atom("UTF8_STRING"), &got, &format,
                         &n, &after, &data) == Success &&
      data != nullptr && format == 8) {
    out.assign(reinterpret_cast<const char*>(data), n);
  }
  if (data != nullptr) XFree(data);
  if (out.empty()) {
    char* name = nullptr;
    if (XFetchName(c.get(), w, &name) && name != nullptr) {
      out = name;
      XFree(name);
    }
  }
  return out;
}

// Chrome, Chromium and Edge name their windows' class after themselves.
bool chromiumFamily(const Connection& c, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(c.get(), w, &hint)) return false;
  const std::string cls = base::ToLower(hint.res_class != nullptr ? hint.res_class : "");
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  // Prefixes let variants such as "google-chrome-beta" through, while a bare "chrome" must be the
  // whole class.
  return cls.starts_with("chromium") || cls.starts_with("google-chrome") || cls.starts_with("microsoft-edge") ||
         cls == "chrome";
}

// The application windows: the window manager's list (minimised windows included, which X
// unmaps), or without a window manager the root's mapped children.
std::vector<Window> topLevels(const Connection& c, bool wm) {
  std::vector<Window> out;
  const Window root = DefaultRootWindow(c.get());
  if (wm) {
    for (unsigned long w : longs(c, root, "_NET_CLIENT_LIST", XA_WINDOW)) out.push_back(w);
    return out;
  }
  Window r, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  // XQueryTree lists children from the bottom of the stack up, so the first match is the lowest
  // one.
  if (XQueryTree(c.get(), root, &r, &parent, &children, &n) && children != nullptr) {
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(c.get(), children[i], &a) && a.map_state != IsUnmapped) out.push_back(children[i]);
    }
  }
  if (children != nullptr) XFree(children);
  return out;
}

// EWMH requests go to the root window with these two masks, which is how the window manager
// receives them; `w` only names the window meant.
void sendToRoot(const Connection& c, Window w, const char* type, long l0, long l1, long l2) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = c.atom(type);
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  XSendEvent(c.get(), DefaultRootWindow(c.get()), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

bool active(const Connection& c, Window w, bool wm) {
  if (wm) {
    const auto a = longs(c, DefaultRootWindow(c.get()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return !a.empty() && a[0] == w;
  }
  Window focus = None;
  int revert = 0;
  XGetInputFocus(c.get(), &focus, &revert);
  return focus == w;
}

}  // namespace

bool isAdminTitle(std::string_view t) {
  // "Operator — Orbalt" has the right ending and is refused by the search for "Operator"; "Orbalt
  // Operator" already fails on its ending.
  return t.size() >= 6 && t.ends_with("Orbalt") && t.find("Operator") == std::string_view::npos;
}

bool FocusWindow(const std::function<bool(std::string_view title)>& accept) { return FocusWindow("", accept); }

bool FocusWindow(std::string_view display, const std::function<bool(std::string_view title)>& accept) {
  Connection c{std::string(display)};
  if (c.get() == nullptr) return false;
  // A window manager that follows EWMH keeps this property on the root, so its presence decides
  // which way the window is searched for and activated.
  const bool wm = !longs(c, DefaultRootWindow(c.get()), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
  std::optional<Window> found;
  {
    std::lock_guard g(focusMu);
    for (Window w : topLevels(c, wm)) {
      if (chromiumFamily(c, w) && accept(title(c, w))) {
        found = w;
        break;
      }
    }
  }
  if (!found) return false;
  const Window w = *found;
  if (wm) {
    // As a pager asks (2): the window manager restores a minimised window with its maximised
    // state and gives it the focus.
    sendToRoot(c, w, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
  } else {
    XMapRaised(c.get(), w);
    XSetInputFocus(c.get(), w, RevertToParent, CurrentTime);
  }
  // Makes the server handle the request before the first look. A window manager answers in its own
  // time, hence the polling.
  XSync(c.get(), False);
  const auto end = std::chrono::steady_clock::now() + kActivateWait;
  while (!active(c, w, wm)) {
    if (std::chrono::steady_clock::now() >= end) {
      // The flash of the taskbar button: the window asks for attention until the user comes.
      if (wm) {
        sendToRoot(c, w, "_NET_WM_STATE", 1, static_cast<long>(c.atom("_NET_WM_STATE_DEMANDS_ATTENTION")), 0);
      } else {
        const Atom attention = c.atom("_NET_WM_STATE_DEMANDS_ATTENTION");
        // With no manager to ask, the state is written on the window directly; appending keeps the
        // states already there.
        XChangeProperty(c.get(), w, c.atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeAppend,
                        reinterpret_cast<const unsigned char*>(&attention), 1);
      }
      XSync(c.get(), False);
      return true;
    }
    std::this_thread::sleep_for(kActivateStep);
  }
  return true;
}

}  // namespace orbalt::desktop

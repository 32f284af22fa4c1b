/*
 * Checks title matching, window search and activation against running X servers: the session's
 * display with its window manager, and a bare Xvfb without one. Plain windows given a browser's
 * class and title stand in for browser windows. Their state is read back over a connection
 * separate from the one FocusWindow opens. The window manager acts in its own process, so most
 * checks on its work poll with a limit. The last test starts a real Chromium on a local page and
 * drives Opener with FocusWindow as its way to find the window.
 */
#include "desktop/focus.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/spawn.h"
#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"
#include "desktop/window.h"
#include "http/server.h"

// Last: Xlib defines None and Status, which GoogleTest and the HTTP server use as names.
#include "desktop/testing/session.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orbalt::desktop {
namespace {

using testing::Session;
using testutil::Eventually;

constexpr auto kLimit = std::chrono::seconds(60);

TEST(IsAdminTitleTest, PanelTitlesOnly) {
  struct Case {
    const char* title;
    bool admin;
  };
  // "Orbal" is one byte short of the name, "Orbalt — Заявки" has it at the wrong end, and
  // "Operator — Orbalt" ends correctly but names the operator's workplace.
  for (const Case c : {Case{"Orbalt", true}, Case{"Заявки — Orbalt", true}, Case{"Calmora Orbalt", true},
                       Case{"Orbalt Operator", false}, Case{"Operator — Orbalt", false}, Case{"Orbal", false},
                       Case{"Orbalt — Заявки", false}, Case{"", false}}) {
    EXPECT_EQ(isAdminTitle(c.title), c.admin) << c.title;
  }
}

// A window as a browser makes one: its class and its title, not mapped yet.
Window Create(::Display* d, const char* cls, const std::string& title) {
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 400, 300, 0, 0, 0xffffff);
  // The first string is the instance name and the second the class; FocusWindow looks only at the
  // class. The casts are needed because XClassHint holds non-const pointers, though XSetClassHint
  // only reads them.
  XClassHint hint{const_cast<char*>("127.0.0.1__"), const_cast<char*>(cls)};
  XSetClassHint(d, w, &hint);
  // Format 8 makes the length a count of bytes, so a Cyrillic title is measured by its UTF-8 size
  // and not by its letters.
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  return w;
}

// Windows of a pretend browser on the session's display, made with their class and title as a
// browser's are.
class Windows {
 public:
  Windows() : d_(XOpenDisplay(Session::Get().Display().c_str())) {}
  // The display is shared by the tests, so a panel window left behind here could be the one that
  // the next test's search finds.
  ~Windows() {
    for (Window w : made_) XDestroyWindow(d_, w);
    XCloseDisplay(d_);
  }

  // A window that is not `focusable` refuses the keyboard focus (its input hint is off), so
  // the window manager cannot make it active.
  Window Make(const char* cls, const std::string& title, bool focusable = true) {
    const Window w = Create(d_, cls, title);
    if (!focusable) {
      // The hint is set before mapping, so it is already there when the window manager first takes
      // up the window.
      XWMHints hints{};
      hints.flags = InputHint;
      hints.input = False;
      XSetWMHints(d_, w, &hints);
    }
    XMapWindow(d_, w);
    XSync(d_, False);
    made_.push_back(w);
    // Managed once the window manager lists it.
    EXPECT_TRUE(Eventually([&] { return Listed(w); }, kLimit)) << "never managed: " << cls << " \"" << title << '"';
    return w;
  }

  // The managed windows with this title.
  std::vector<Window> Titled(const std::string& title) {
    std::vector<Window> out;
    // Goes through managed windows only and reads just _NET_WM_NAME, without the WM_NAME fallback
    // that FocusWindow has.
    for (unsigned long w : Longs(DefaultRootWindow(d_), "_NET_CLIENT_LIST", XA_WINDOW)) {
      ::Atom got;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, w, Intern("_NET_WM_NAME"), 0, 1024, False, Intern("UTF8_STRING"), &got, &format, &n,
                             &after, &data) == Success && data != nullptr &&
          std::string(reinterpret_cast<const char*>(data), n) == title) {
        out.push_back(w);
      }
      // Freed on each turn, whether or not the title matched.
      if (data != nullptr) XFree(data);
    }
    return out;
  }

  // Reads the list afresh on each call, so it can be polled.
  bool Listed(Window w) {
    const auto list = Longs(DefaultRootWindow(d_), "_NET_CLIENT_LIST", XA_WINDOW);
    return std::find(list.begin(), list.end(), w) != list.end();
  }
  Window ActiveWindow() {
    const auto a = Longs(DefaultRootWindow(d_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return a.empty() ? None : a[0];
  }
  // _NET_WM_STATE holds a list of atoms, one for each state the window is in, so a maximised
  // window has two entries for that alone.
  bool HasState(Window w, const char* state) {
    const auto s = Longs(w, "_NET_WM_STATE", XA_ATOM);
    return std::find(s.begin(), s.end(), Intern(state)) != s.end();
  }
  // Asks the window manager to maximise `w`.
  void Maximise(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = Intern("_NET_WM_STATE");
    e.xclient.format = 32;
    // 1 asks to add the states. One message carries both, so the two axes are maximised together.
    e.xclient.data.l[0] = 1;
    e.xclient.data.l[1] = static_cast<long>(Intern("_NET_WM_STATE_MAXIMIZED_VERT"));
    e.xclient.data.l[2] = static_cast<long>(Intern("_NET_WM_STATE_MAXIMIZED_HORZ"));
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    // This only gets the request to the server; the window manager may act on it later, so callers
    // wait with HasState.
    XSync(d_, False);
  }

 private:
  ::Atom Intern(const char* name) { return XInternAtom(d_, name, False); }
  std::vector<unsigned long> Longs(Window w, const char* name, ::Atom type) {
    std::vector<unsigned long> out;
    ::Atom got;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, Intern(name), 0, 1024, False, type, &got, &format, &n, &after, &data) == Success &&
        data != nullptr && format == 32) {
      // Format 32 data arrives as C longs, whatever their width.
      const auto* v = reinterpret_cast<const unsigned long*>(data);
      out.assign(v, v + n);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  ::Display* d_;
  std::vector<Window> made_;
};

// Each decoy fails one test: the operator's window and the news window have the right class but
// the wrong title, and the Firefox window has the right title but the wrong class. Firefox is made
// before the panel, so a search that ignored the class would come to it first.
TEST(FocusWindowTest, TakesThePanelNeverTheOperatorWorkplace) {
  Windows x;
  const Window op = x.Make("Chromium", "Orbalt Operator");
  const Window other = x.Make("Firefox", "Заявки — Orbalt");  // not a browser window of ours
  const Window panel = x.Make("Chromium", "Заявки — Orbalt");
  const Window last = x.Make("Chromium", "Новости");
  // The newest window must be active first; otherwise the panel could be active already and the
  // later check would prove nothing.
  EXPECT_TRUE(Eventually([&] { return x.ActiveWindow() == last; }, kLimit));
  EXPECT_TRUE(FocusWindow(isAdminTitle));
  // The window manager may take longer than the call waits on a busy machine.
  EXPECT_TRUE(Eventually([&] { return x.ActiveWindow() == panel; }, kLimit));
  EXPECT_NE(x.ActiveWindow(), op);
  EXPECT_NE(x.ActiveWindow(), other);
  // Browser windows are open, but none has this title, so nothing is found.
  EXPECT_FALSE(FocusWindow([](std::string_view t) { return t == "Нет такого окна"; }));
}

TEST(FocusWindowTest, MinimisedMaximisedWindowComesBackMaximisedAndActive) {
  Windows x;
  const Window panel = x.Make("Chromium", "Calmora Orbalt");
  x.Maximise(panel);
  // Both axes must be reported before minimising, or there would be no maximised state to bring
  // back.
  ASSERT_TRUE(Eventually([&] {
    return x.HasState(panel, "_NET_WM_STATE_MAXIMIZED_VERT") && x.HasState(panel, "_NET_WM_STATE_MAXIMIZED_HORZ");
  }, kLimit));
  testutil::RunCommand("xdotool windowminimize --sync " + std::to_string(panel));
  // The window manager reports a minimised window as hidden; waiting for it makes sure there is
  // something to restore.
  ASSERT_TRUE(Eventually([&] { return x.HasState(panel, "_NET_WM_STATE_HIDDEN"); }, kLimit));
  EXPECT_TRUE(FocusWindow(isAdminTitle));
  EXPECT_TRUE(Eventually([&] { return !x.HasState(panel, "_NET_WM_STATE_HIDDEN"); }, kLimit));
  EXPECT_TRUE(Eventually([&] { return x.ActiveWindow() == panel; }, kLimit));
  EXPECT_TRUE(x.HasState(panel, "_NET_WM_STATE_MAXIMIZED_VERT"));
  EXPECT_TRUE(x.HasState(panel, "_NET_WM_STATE_MAXIMIZED_HORZ"));
  Session::Get().Screenshot("panel-restored-maximised.png");
}

// The panel refuses the focus, so FocusWindow runs through its whole two-second wait, marks the
// window and still returns true.
TEST(FocusWindowTest, AWindowThatCannotBeActivatedAsksForAttention) {
  Windows x;
  const Window panel = x.Make("Chromium", "Calmora Orbalt", false);
  const Window last = x.Make("Chromium", "Новости");
  ASSERT_TRUE(Eventually([&] { return x.ActiveWindow() == last; }, kLimit));
  EXPECT_TRUE(FocusWindow(isAdminTitle));
  EXPECT_TRUE(Eventually([&] { return x.HasState(panel, "_NET_WM_STATE_DEMANDS_ATTENTION"); }, kLimit));
  // Marking must not take the focus from the window the user is in.
  EXPECT_EQ(x.ActiveWindow(), last);
}

// With no window manager the mapped top-level windows are the candidates; the one taken is
// raised and gets the keyboard focus itself.
TEST(FocusWindowTest, WithoutAWindowManagerTheWindowIsRaisedAndFocused) {
  std::string display;
  // `server` must stay in scope while `d` is in use, since it stands for the X server behind that
  // connection.
  testing::Child server = testing::StartXvfb(display);
  ASSERT_FALSE(display.empty());
  ::Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  // Made first, so lowest and first in the list: never taken while it is not shown.
  const Window hidden = Create(d, "Chromium", "Calmora Orbalt");
  const Window op = Create(d, "Chromium", "Orbalt Operator");
  const Window panel = Create(d, "Chromium", "Заявки — Orbalt");
  const Window cover = Create(d, "Chromium", "Новости");
  // New windows go on top of the stack, so `cover` starts above `panel` and the raise can be seen.
  // `hidden` is left out on purpose.
  for (Window w : {op, panel, cover}) XMapWindow(d, w);
  XSync(d, False);

  // No polling is needed here: without a window manager the server itself does the raise and the
  // focus change, and FocusWindow syncs before it returns.
  EXPECT_TRUE(FocusWindow(display, isAdminTitle));
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  EXPECT_EQ(focus, panel);
  Window root, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  ASSERT_TRUE(XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n));
  ASSERT_GT(n, 0u);
  EXPECT_EQ(children[n - 1], panel);  // the top of the stack
  XFree(children);
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(d, hidden, &a));
  EXPECT_EQ(a.map_state, IsUnmapped);
  // Only the unmapped window has this title, so a true here would mean that unmapped windows are
  // candidates.
  EXPECT_FALSE(FocusWindow(display, [](std::string_view t) { return t == "Calmora Orbalt"; }));
  XCloseDisplay(d);
}

}  // namespace
}  // namespace orbalt::desktop

namespace orbalt::desktop {
namespace {

// The real browser: two quick requests open one application window, and the next request
// brings that window forward instead of starting another.
TEST(FocusWindowTest, RealBrowserOpensOneAppWindow) {
  // Makes no windows of its own here; it only looks at those the browser opens.
  Windows x;
  const std::string title = "Заявки — Orbalt";
  // Port 0 lets the system pick a free port, which Port() then tells. The page's title is one that
  // isAdminTitle accepts.
  auto page = http::Server::Start("127.0.0.1", 0, [&](http::Response& w, http::Request&) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Send(200, "<!doctype html><html><head><meta charset=utf-8><title>" + title +
                          "</title></head><body>Панель</body></html>");
  });
  ASSERT_TRUE(page);
  const int port = (*page)->Port();
  // Declared before `browsers`, so the directory is destroyed after them.
  testutil::TempDir data;
  std::vector<testing::Child> browsers;
  int launches = 0;
  Opener opener([] { return FocusWindow(isAdminTitle); },
                [&](std::string_view part) {
                  // Counted before the start is tried, so a failed one counts too. The ASSERT
                  // below leaves only this lambda, not the test.
                  ++launches;
                  std::vector<std::string> argv{"chromium"};
                  for (auto& a : browserArgs(port, data.Path(), part, ::geteuid() == 0)) argv.push_back(a);
                  auto started = base::Spawn(argv);
                  ASSERT_TRUE(started) << started.error().Message();
                  browsers.emplace_back(std::move(*started));
                });
  // The second call comes right after the first, when the browser has hardly had time to show a
  // window, and must still not start another.
  opener.Show("");
  opener.Show("");
  EXPECT_EQ(launches, 1);
  std::vector<Window> shown;
  // The assignment inside the condition keeps the list that ended the wait, so shown[0] is the
  // browser's window. The limit is longer than kLimit because a whole browser has to start.
  ASSERT_TRUE(Eventually([&] { return !(shown = x.Titled(title)).empty(); }, std::chrono::seconds(120)));
  opener.Show("#/other");
  EXPECT_EQ(launches, 1);
  EXPECT_TRUE(Eventually([&] { return x.ActiveWindow() == shown[0]; }, kLimit));
  // An unchanged launch count does not rule out a second window from the same browser, so the
  // windows are counted as well.
  EXPECT_EQ(x.Titled(title).size(), 1u);
  Session::Get().Screenshot("panel-window.png");
  browsers.clear();
  (*page)->Close();
}

}  // namespace
}  // namespace orbalt::desktop

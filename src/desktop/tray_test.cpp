#include "desktop/tray.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/embed.h"
#include "base/spawn.h"
#include "base/sync.h"
#include "base/testutil/command.h"
#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"
#include "desktop/testing/session.h"
#include "desktop/unlock.h"
#include "i18n/i18n.h"

// GTK's font and theme caches live until the process ends: they are the libraries' own, not
// leaks of the tray.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace orbalt::desktop {
namespace {

using testing::Session;
using testing::Xdotool;
using testutil::Eventually;

constexpr auto kLimit = std::chrono::seconds(60);

TEST(BalloonTextTest, LongTitlesAndTextsAreCutToWhatFits) {
  const std::string title70(70, 'a');
  EXPECT_EQ(balloonTitle(title70), std::string(59, 'a') + "…");
  EXPECT_EQ(balloonTitle(std::string(60, 'a')), std::string(60, 'a'));
  std::string ru;
  for (int i = 0; i < 61; ++i) ru += "ж";  // code points, not bytes
  std::string ru59;
  for (int i = 0; i < 59; ++i) ru59 += "ж";
  EXPECT_EQ(balloonTitle(ru), ru59 + "…");
  EXPECT_EQ(balloonText(std::string(251, 'b')), std::string(249, 'b') + "…");
  EXPECT_EQ(balloonText(std::string(250, 'b')), std::string(250, 'b'));
  EXPECT_EQ(balloonText(""), "");
}

// Counts the calls of one tray action.
struct Counter {
  std::atomic<int> n{0};
  std::function<void()> Fn() {
    return [this] { ++n; };
  }
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = &Session::Get();
    i18n::SetLang("hy");
    const auto* ico = base::FindEmbedded(embedded(), "orbalt.ico");
    ASSERT_NE(ico, nullptr);
    icon = tmp.Write("orbalt.ico", ico->bytes);
  }

  std::unique_ptr<Tray> Start() {
    auto tray = startTray(icon, {open.Fn(), restart.Fn(), exit.Fn()});
    EXPECT_TRUE(Eventually([&] { return tray->Embedded(); }, kLimit));
    return tray;
  }

  // Whether the icon stands where the tray host finally lays it out: shown, as wide as it is
  // high at least and inside the screen, and GTK sees it there too. Right after the icon is
  // embedded the host is still giving it its size and the window manager then moves the host's
  // dock back inside the screen; a click that comes in between can be lost.
  static bool IconSettled(Tray& tray) {
    const auto window = tray.IconWindow();
    const auto gtkArea = tray.IconArea();
    if (window == 0 || !gtkArea) return false;
    ::Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    XWindowAttributes a{};
    int x = 0, y = 0;
    Window child = 0;
    const bool known = XGetWindowAttributes(d, window, &a) != 0 &&
                       XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child) != 0;
    const int screenWidth = DisplayWidth(d, DefaultScreen(d));
    XCloseDisplay(d);
    return known && a.map_state == IsViewable && a.width >= a.height && x >= 0 && x + a.width <= screenWidth &&
           gtkArea->x == x && gtkArea->y == y && gtkArea->width == a.width && gtkArea->height == a.height;
  }

  // Clicks the icon with `button`, once it stands where the tray host puts it.
  static void ClickIcon(Tray& tray, int button) {
    ASSERT_TRUE(Eventually([&] { return IconSettled(tray); }, kLimit));
    const auto window = tray.IconWindow();
    Xdotool("mousemove --sync --window " + std::to_string(window) + " 4 4 click " + std::to_string(button));
  }

  // Opens the menu with a right click and waits until it is on screen.
  std::vector<std::string> OpenMenu(Tray& tray) {
    ClickIcon(tray, 3);
    std::vector<std::string> items;
    EXPECT_TRUE(Eventually([&] { return !(items = tray.OpenMenu()).empty(); }, kLimit));
    return items;
  }

  // Points at the item until the menu has taken it as the one under the pointer (a menu just
  // opened may let the first crossing pass), then clicks it.
  void ChooseItem(Tray& tray, int index) {
    int nudge = 0;
    ASSERT_TRUE(Eventually([&] {
      const auto item = tray.MenuItemArea(index);
      if (!item) return false;
      Xdotool("mousemove --sync " + std::to_string(item->x + item->width / 2 + nudge++ % 2) + " " +
              std::to_string(item->y + item->height / 2));
      return tray.SelectedMenuItem() == index;
    }, kLimit));
    Xdotool("click 1");
    EXPECT_TRUE(Eventually([&] { return tray.OpenMenu().empty(); }, kLimit));
  }

  // Answers the exit confirmation with one of its buttons.
  void Answer(Tray& tray, bool yes) {
    std::optional<Tray::Spot> button;
    ASSERT_TRUE(Eventually([&] { return (button = tray.ConfirmButton(yes)).has_value(); }, kLimit));
    Xdotool("mousemove --sync --window " + std::to_string(button->window) + " " + std::to_string(button->x) + " " +
            std::to_string(button->y) + " click 1");
    EXPECT_TRUE(Eventually([&] { return !tray.ConfirmShown(); }, kLimit));
  }

  Session* session = nullptr;
  testutil::TempDir tmp;
  std::filesystem::path icon;
  Counter open, restart, exit;
};

TEST_F(TrayTest, IconClicksAndMenu) {
  auto tray = Start();
  EXPECT_TRUE(tray->HasImage());
  const auto area = tray->IconArea();
  ASSERT_TRUE(area);
  EXPECT_GT(area->width, 0);

  ClickIcon(*tray, 1);
  EXPECT_TRUE(Eventually([&] { return open.n == 1; }, kLimit));

  const auto items = OpenMenu(*tray);
  EXPECT_EQ(items, (std::vector<std::string>{i18n::T("Открыть Orbalt"), "", i18n::T("Перезапустить АТС"),
                                              i18n::T("Выход (остановить АТС)")}));
  EXPECT_EQ(items[0], "Բացել Orbalt-ը");
  session->Screenshot("tray-menu.png");
  // Restart asks nothing.
  ChooseItem(*tray, 2);
  EXPECT_TRUE(Eventually([&] { return restart.n == 1; }, kLimit));

  // Exit with No keeps running; with Yes it exits.
  OpenMenu(*tray);
  ChooseItem(*tray, 3);
  ASSERT_TRUE(Eventually([&] { return tray->ConfirmShown(); }, kLimit));
  session->Screenshot("tray-exit-confirmation.png");
  Answer(*tray, false);
  OpenMenu(*tray);
  ChooseItem(*tray, 0);
  EXPECT_TRUE(Eventually([&] { return open.n == 2; }, kLimit));
  // The answer No came before the open that followed it: exit was never called.
  EXPECT_EQ(exit.n, 0);
  OpenMenu(*tray);
  ChooseItem(*tray, 3);
  Answer(*tray, true);
  EXPECT_TRUE(Eventually([&] { return exit.n == 1; }, kLimit));
  EXPECT_EQ(restart.n, 1);
  tray->Close();
}

// Everything dbus-monitor prints about notifications sent on the session bus.
class NotifyMonitor {
 public:
  NotifyMonitor() {
    auto s = base::Spawn({"dbus-monitor", "--session", "interface='org.freedesktop.Notifications'"},
                         {.captureOutput = true});
    EXPECT_TRUE(s);
    if (!s) return;
    child_ = testing::Child(std::move(*s));
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(child_.Output(), buf, sizeof buf)) > 0;) {
        std::lock_guard g(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
    // A monitor says it has lost its name once it listens.
    EXPECT_TRUE(Eventually([&] { return Text().find("NameLost") != std::string::npos; }, kLimit));
  }
  ~NotifyMonitor() {
    child_.End();
    if (reader_.joinable()) reader_.join();
  }
  std::string Text() {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  testing::Child child_;
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

TEST_F(TrayTest, BalloonArrivesCutEscapedWithItsIconAndOpens) {
  NotifyMonitor monitor;
  // Without a tray nothing is sent; the first notification seen is the one after the start.
  balloon("Без трея", "ничего", false);
  auto tray = Start();
  const std::string title = std::string(65, 't') + "ЗАГОЛОВОК";
  balloon(title, "Звонок от <b>Петров & сын</b>", true);
  const std::string want = "   string \"dialog-error\"\n"
                           "   string \"" + std::string(59, 't') + "…\"\n"
                           "   string \"Звонок от &lt;b&gt;Петров &amp; сын&lt;/b&gt;\"\n"
                           "   array [\n"
                           "      string \"default\"\n"
                           "      string \"" + i18n::T("Открыть Orbalt") + "\"\n"
                           "   ]\n";
  ASSERT_TRUE(Eventually([&] { return monitor.Text().find(want) != std::string::npos; }, kLimit)) << monitor.Text();
  const std::string seen = monitor.Text();
  EXPECT_EQ(seen.find("Без трея"), std::string::npos);
  EXPECT_NE(seen.find("string \"urgency\"\n         variant             byte 1"), std::string::npos) << seen;
  ASSERT_TRUE(Eventually([] {
    return testutil::RunCommand("dunstctl count displayed") == "1\n";
  }, kLimit));
  session->Screenshot("notification.png");

  // Its default action opens the panel.
  testutil::RunCommand("dunstctl action 0");
  EXPECT_TRUE(Eventually([&] { return open.n == 1; }, kLimit));
  tray->Close();
}

TEST_F(TrayTest, IconComesBackWhenTheTrayHostRestarts) {
  auto tray = Start();
  session->KillTrayHost();
  EXPECT_TRUE(Eventually([&] { return !tray->Embedded(); }, kLimit));
  session->StartTrayHost();
  EXPECT_TRUE(Eventually([&] { return tray->Embedded(); }, kLimit));
  EXPECT_TRUE(tray->HasImage());
  tray->Close();
}

TEST_F(TrayTest, UnreadableIconLeavesTheIconEmpty) {
  auto tray = startTray(tmp / "missing.ico", {open.Fn(), restart.Fn(), exit.Fn()});
  EXPECT_TRUE(Eventually([&] { return tray->Embedded(); }, kLimit));
  EXPECT_FALSE(tray->HasImage());
  tray->Close();
}

}  // namespace
}  // namespace orbalt::desktop

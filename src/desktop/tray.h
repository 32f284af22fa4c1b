// The desktop program's presence: a tray icon with its menu, desktop notifications in place of
// balloons, and error dialogs. Everything here runs on the GTK thread (gui.h); the actions the
// user chooses run in tasks of their own, so that the loop stays responsive.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbalt::desktop {

struct TrayActions {
  std::function<void()> open;
  std::function<void()> restart;
  std::function<void()> exit;
};

class Tray {
 public:
  struct State;

  explicit Tray(std::shared_ptr<State> state);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Removes the icon, waits for running actions and ends the GTK loop. Idempotent; not from an
  // action.
  void Close();

  // ---- What the icon looks like now, for tests.
  struct Area {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // Whether a tray host shows the icon, with an image.
  bool Embedded() const;
  bool HasImage() const;
  // The icon's place on the screen while it is shown, and its X window (0 when there is none).
  std::optional<Area> IconArea() const;
  unsigned long IconWindow() const;
  // The labels of the open menu's items (a separator as ""); empty while it is closed.
  std::vector<std::string> OpenMenu() const;
  // The place of the open menu's item `index` (separators count).
  std::optional<Area> MenuItemArea(int index) const;
  // The index of the open menu's item under the pointer, the one a click chooses; -1 for none.
  int SelectedMenuItem() const;
  // Whether the exit confirmation is on screen, and the place of its button Yes or No inside
  // the confirmation's X window (which the window manager may still move).
  bool ConfirmShown() const;
  struct Spot {
    unsigned long window = 0;
    int x = 0, y = 0;
  };
  std::optional<Spot> ConfirmButton(bool yes) const;

 private:
  std::shared_ptr<State> state_;
};

// Shows the icon from the ICO file `iconFile` (an unreadable file leaves it without an image)
// with its tip and menu: a left click opens, the menu opens, restarts without asking, or exits
// after a confirmation. Returns once the icon exists; without a display, a tray that shows
// nothing. Without a tray host the icon waits for one, and comes back when the host restarts.
std::unique_ptr<Tray> startTray(const std::filesystem::path& iconFile, TrayActions actions);

// A desktop notification (title and text already translated), whose default action opens the
// panel; nothing while no tray runs.
void balloon(std::string_view title, std::string_view text, bool error);

// What a notification shows: the title cut to 60 code points, the text to 250, each ending in
// "…" when cut.
std::string balloonTitle(std::string_view title);
std::string balloonText(std::string_view text);

// An error dialog with `text` translated and an OK button, returning when it is closed; without
// a display the text goes to the standard error.
void fatal(std::string_view text);

}  // namespace orbalt::desktop

// The panel's window: a Chromium-family browser in application mode with a profile of its own
// in the data folder, so that the panel is independent of the user's own browser; the opener
// brings an open panel window forward instead of starting a second one.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/clock.h"

namespace orbalt::desktop {

// The browsers tried, in order, each looked up on PATH.
inline constexpr std::array<std::string_view, 3> kBrowsers = {"microsoft-edge", "google-chrome", "chromium"};

// "http://127.0.0.1:PORT/" followed by `addressPart` (empty, or a route such as "#/workplace").
std::string panelAddress(int port, std::string_view addressPart);

// The browser's arguments after its name. A browser run by root refuses to start with its
// sandbox, so `root` adds "--no-sandbox".
std::vector<std::string> browserArgs(int port, const std::filesystem::path& dataDir,
                                     std::string_view addressPart, bool root);

// Opens the panel in the first browser of kBrowsers that starts, else in the default browser
// through xdg-open. Does not wait for the browser; a task of the shell reaps it when it ends.
void openWindow(int port, const std::filesystem::path& dataDir, std::string_view addressPart);

// Reaps the children the shell started without waiting for them (browsers), so that none
// stays a zombie; the task ends with the process.
void reapLater(pid_t pid);

// Shows the panel: brings an open panel window forward, or starts one, but never a second one
// while a started browser may still be opening its window.
class Opener {
 public:
  using Find = std::function<bool()>;
  using Launch = std::function<void(std::string_view addressPart)>;

  // A launch counts as still starting for this long.
  static constexpr auto kLaunchGuard = std::chrono::seconds(12);

  Opener(Find find, Launch launch, base::Clock& clock = base::SystemClock());

  // The address part is not applied to a window that is already open.
  void Show(std::string_view addressPart);

 private:
  const Find find_;
  const Launch launch_;
  base::Clock& clock_;
  std::mutex mu_;  // serialises Show: its find and its launch run under it
  std::optional<base::Clock::TimePoint> lastLaunch_;
};

}  // namespace orbalt::desktop

// Finding an open panel window and bringing it forward, through the X window manager.
#pragma once

#include <functional>
#include <string_view>

namespace orbalt::desktop {

// The administrator panel's window titles ("Заявки — Orbalt"), never the operator
// workplace's: at least 6 bytes, ending in "Orbalt", without "Operator".
bool isAdminTitle(std::string_view title);

// Brings forward the first window of a Chromium-family browser whose title `accept` takes,
// minimised ones included (a minimised window keeps its maximised state). False when there is
// none. A window the window manager does not make active is marked as asking for attention,
// and counts as brought forward.
bool FocusWindow(const std::function<bool(std::string_view title)>& accept);

// The same on the X display named `display` ("" for the session's, $DISPLAY).
bool FocusWindow(std::string_view display, const std::function<bool(std::string_view title)>& accept);

}  // namespace orbalt::desktop

// Sounds: the recorded messages the exchange plays to callers, uploaded, played back and
// deleted from the panel. A sound is refused removal while the configuration refers to it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/config.h"

namespace orbalt::app {

// Every place of the configuration that plays the sound, labelled for the administrator, in
// the configuration's order: menus (greeting, options, invalid, no input), queues, ring
// groups, inbound routes of lines, out-of-hours, the black list's sound, VIP entries. A place
// that matches several times is listed as often.
std::vector<std::string> soundUsage(const store::Config& cfg, std::string_view id);

}  // namespace orbalt::app

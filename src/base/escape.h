// Percent-escapes as URLs and SIP URI headers carry them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orbalt::base {

// "%XX" decoded and, with `plus` (form and query values), "+" as a space; nothing when an escape
// is cut short or not hexadecimal, so a broken value is refused rather than half-read.
std::optional<std::string> PercentDecode(std::string_view s, bool plus);

}  // namespace orbalt::base

// Phone numbers: every comparison of two numbers goes through one canonical form.
#pragma once

#include <string>
#include <string_view>

namespace orbalt::store {

// The ASCII digits of `number`, with a number written in the country code `country`
// ("+C…", "00C…", or "C…" with at least 8 national digits) rewritten to national form with a
// leading 0. An empty country only strips non-digits.
std::string Canon(std::string_view number, std::string_view country);

// Whether `number` matches a pattern of the black and VIP lists: "*" matches all, "P*" matches
// numbers whose canonical form begins with Canon(P), anything else must be equal in canonical form.
bool MatchNumber(std::string_view pattern, std::string_view number, std::string_view country);

}  // namespace orbalt::store

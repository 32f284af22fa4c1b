// Decoding of what a client puts in the request line and the Cookie header. Outside input:
// every function takes any bytes and never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbalt::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The path of a request target ("/a%20b?x=1" gives "/a b"); nothing when a "%" is not followed
// by two hexadecimal digits or the decoded path holds a NUL. An absolute target
// ("http://host/p") gives its path; a target without a path gives "/".
std::optional<std::string> DecodePath(std::string_view target);

// The raw query of a target: what follows the first "?", without a "#" fragment.
std::string_view RawQuery(std::string_view target);

// "a=1&b=x+y&a=2" in order, "+" as a space and "%XX" decoded; a pair with a bad escape is left
// out, a key without "=" has an empty value, empty pieces are skipped.
Pairs ParseQuery(std::string_view query);

// The cookies of one or more Cookie header values, in order: pairs split at ";", trimmed of
// spaces, a value in double quotes without them; a pair without "=", with an empty or invalid
// name or with a character a cookie value may not hold is left out.
Pairs ParseCookies(const std::vector<std::string_view>& headerValues);

}  // namespace orbalt::http

// Small text helpers of the SIP stack, each with one exact rule for quoting, number parsing,
// splitting and case, since message texts, error texts and what is accepted on the wire depend
// on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbalt::sip {

// Unicode white space removed at both ends; a fast path for plain ASCII edges.
std::string_view Trim(std::string_view s);

// A decimal integer with an optional sign and nothing else (leading zeros allowed, no spaces);
// nullopt for anything else or for a value outside the 64-bit range.
std::optional<std::int64_t> Atoi(std::string_view s);

// The same, limited to the range of int.
std::optional<int> AtoiInt(std::string_view s);

// `s` without CR, LF and NUL: text placed into a start line or a header cannot end it early.
std::string StripLineBreaks(std::string_view s);
// Whether `s` holds CR, LF or NUL.
bool HasLineBreaks(std::string_view s);

// The pieces between runs of Unicode white space; none for a text of white space alone.
std::vector<std::string_view> Fields(std::string_view s);
// The next of those pieces at or after `pos`, which is moved past it; none when only white space
// is left. For a reader that wants the first few without a list.
std::optional<std::string_view> NextField(std::string_view s, std::size_t& pos);

// Unicode upper case with a fast path for ASCII.
std::string Upper(std::string_view s);

// ASCII-only case helpers; other bytes are kept.
std::string AsciiLower(std::string_view s);
bool AsciiEqualFold(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);

}  // namespace orbalt::sip

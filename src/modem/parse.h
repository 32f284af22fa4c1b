// The small readers of modem answer lines that the modem driver shares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orbalt::modem {

// ASCII white space trimmed from both ends.
std::string_view trimSpace(std::string_view s);
std::string upperASCII(std::string_view s);

// The comma-separated fields of an answer line. With a prefix: a line that does not begin with it
// gives no field, else the rest after it is split; without one, the rest after the first ":"
// (the whole line when there is none). Commas inside double quotes do not split; the quotes
// themselves are dropped; every field is trimmed. A matching line gives at least one field.
std::vector<std::string> fields(std::string_view line, std::string_view prefix = {});
// The trimmed text as a signed decimal integer, or `def` when it is not one.
int atoi(std::string_view s, int def);
// The value of an answer that modems give with or without its prefix (+CGMI, ^ICCID, ...).
std::string plainValue(const std::vector<std::string>& lines, std::string_view prefix);
std::string digitsOnly(std::string_view s);
// The first line that begins with `prefix`, or empty text.
std::string firstWith(const std::vector<std::string>& lines, std::string_view prefix);

}  // namespace orbalt::modem

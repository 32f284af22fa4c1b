// Clients and their orders from an uploaded spreadsheet: the rows of the chosen sheet become
// contact records or orders, which the contact store matches to its clients by number.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orbalt::app {

// A date cell as "YYYY-MM-DD": the written forms 2024-03-05, 05.03.2024, 5.3.2024,
// 05/03/2024, 5/3/2024, "2024-03-05 10:20:30" and 05.03.24 (a real calendar day each), else a
// spreadsheet's serial day number between 1000 and 80000 (its fraction, the time, dropped);
// empty for anything else.
std::string parseDate(std::string_view text);

// A plain decimal number (an optional sign, digits with at most one point, an optional
// exponent) that is finite; nothing for anything else, hexadecimal, infinities and NaN included.
std::optional<double> plainDecimal(std::string_view text);

// An amount cell: spaces removed and commas read as the decimal point; 0 when that is no
// plain decimal number ("1 234,50" is 1234.5, "1,234.50" is 0).
double parseAmount(std::string_view text);

}  // namespace orbalt::app

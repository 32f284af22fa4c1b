// The debug log read back for support: a filter by kind and words, the newest matches as a
// list, or every match as a text file.
#pragma once

#include <string_view>
#include <vector>

namespace orbalt::app {

// Whether a debug record is of `kind` (its padded column, bytes 24 to 28; an empty kind takes
// every record) and holds every word of `words` (lower-case) in any letter case.
bool matchRecord(std::string_view record, std::string_view kind, const std::vector<std::string_view>& words);

// The length of the debug-log list as the panel asks it: 1 to 2000, else 300.
int debugListLimit(std::string_view text);

}  // namespace orbalt::app

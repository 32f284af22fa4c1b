// What a restore and an import share around their staging: the safety copy of the data as they
// are now, and the staging folder emptied before and removed after a failure.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbalt::app {

class App;

// Writes the safety copy `name`. Without a backup password the line `skipped` goes to the
// event log in its place and the work goes on; any other failure is returned wrapped in
// `failed`.
base::Result<> safetyCopy(App& app, const std::string& name, std::string_view skipped, std::string_view failed);

// Empties the staging folder `dir` (made again, empty), and removes it after a failure,
// returning that failure.
base::Result<> freshStaging(const std::filesystem::path& dir);
base::Error dropStaging(const std::filesystem::path& dir, base::Error err);

}  // namespace orbalt::app

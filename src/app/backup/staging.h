// What a restore and an import share around their staging: the safety copy of the data as they
// are now, and the staging folder emptied before and removed after a failure.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbalt::app {

class App;

// Writes the safety copy `name` (without a backup password the line `skipped` goes to the
// event log in its place and the work goes on; any other failure is returned wrapped in
// `failed`), then takes `staging` and empties the staging folder `dir` (made again, empty).
// The lock comes back held: from emptying the folder to its marker no restore or import mixes
// in.
base::Result<std::unique_lock<std::mutex>> beginStaging(App& app, std::mutex& staging,
                                                        const std::filesystem::path& dir,
                                                        const std::string& name,
                                                        std::string_view skipped,
                                                        std::string_view failed);
// Removes the staging folder `dir` after a failure, returning that failure.
base::Error dropStaging(const std::filesystem::path& dir, base::Error err);

}  // namespace orbalt::app

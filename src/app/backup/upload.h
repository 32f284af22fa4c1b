// An uploaded backup or export received from the panel: the form's file field streamed to a
// temporary file of its own as it arrives, so that nothing of a copy is held in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "http/request.h"

namespace orbalt::app {

struct receivedFile {
  std::filesystem::path tmp;  // a temporary file beside `near`, the caller's to keep or remove
  std::string name;           // the file name as sent
};

// Streams the field "file" of the request's multipart form, at most `cap` bytes, into a new
// temporary file beside `near`. On failure the answer is given here (`createStatus` for a file
// that cannot be made, 400 "файл не получен: ..." for the form), nothing is left, and the result
// is empty.
std::optional<receivedFile> receiveUpload(http::Response& w, http::Request& r, const std::filesystem::path& near,
                                          std::uint64_t cap, int createStatus);

}  // namespace orbalt::app

// Stored files over HTTP: decrypted on the fly, with ranges and conditional requests, so that
// the browser's player can seek inside an encrypted recording.
#pragma once

#include <filesystem>
#include <optional>

#include "base/time.h"
#include "http/request.h"
#include "vault/file.h"

namespace orbalt::app {

// Answers with the content by the rules of ranges and conditional requests; the caller's fields
// (its type above all) stay. Only the pieces that are sent are read, in slices of 64 KiB.
void serveContent(http::Response& w, const http::Request& r, vault::File& content,
                  std::optional<base::Time> modified);

// The file's modification time; none when it cannot be read.
std::optional<base::Time> modifiedAt(const std::filesystem::path& path);

}  // namespace orbalt::app

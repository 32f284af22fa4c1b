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

// Answers with the stored file, decrypted when it is encrypted ("файл не найден" 404, another
// failure 500 with its reason); a ".wav" name (any case) with the header that fixWAV rebuilds.
// Without the caller's type the answer is "application/octet-stream": nothing is guessed from
// the name or the bytes.
void serveFile(http::Response& w, const http::Request& r, const std::filesystem::path& path);

// The same for a file kept as it was uploaded (a sound): no header is rebuilt.
void servePlain(http::Response& w, const http::Request& r, const std::filesystem::path& path);

// The file's modification time; none when it cannot be read.
std::optional<base::Time> modifiedAt(const std::filesystem::path& path);

}  // namespace orbalt::app

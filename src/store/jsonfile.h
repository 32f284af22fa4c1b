// Reading a stored JSON document into a value that already holds its defaults.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"
#include "vault/file.h"

namespace orbalt::store {

// Decodes the document at `path` over `out` (decrypting it when it is an encrypted stream). A
// missing file, or one that holds only white space, leaves `out` unchanged and is no error; a
// decoding error comes back as "path: cause" and also leaves `out` unchanged.
template <class T>
base::Result<> readJSONFile(const std::filesystem::path& path, T& out) {
  auto data = vault::ReadFile(path);
  if (!data) {
    if (data.error().Is(base::ErrNotExist)) return {};
    return base::Fail(data.error());
  }
  if (base::TrimSpace(*data).empty()) return {};
  if (auto r = base::json::Decode(*data, out); !r) return base::Fail(r.error().Wrap(path.string()));
  return {};
}

}  // namespace orbalt::store

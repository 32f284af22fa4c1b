// Files compiled into the program (the dictionary, the browser scripts, the pages): a table
// sorted by path that a package's generated source defines (cmake: orbalt_embed).
#pragma once

#include <algorithm>
#include <span>
#include <string_view>

namespace orbalt::base {

struct EmbeddedFile {
  std::string_view path;   // below the folder the files were taken from, "/" between names
  std::string_view bytes;  // the file's content, exactly
};

// The file at `path` in a sorted table; null when there is none.
inline const EmbeddedFile* FindEmbedded(std::span<const EmbeddedFile> files, std::string_view path) {
  const auto it = std::lower_bound(files.begin(), files.end(), path,
                                   [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

}  // namespace orbalt::base

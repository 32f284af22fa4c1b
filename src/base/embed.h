// Files compiled into the program (the dictionary, the browser scripts, the pages): a table
// sorted by path that a package's generated source defines (cmake: orbalt_embed), each file with
// the type and validator the panel's static answer sends.
#pragma once

#include <algorithm>
#include <span>
#include <string_view>

namespace orbalt::base {

struct EmbeddedFile {
  std::string_view path;   // below the folder the files were taken from, "/" between names
  std::string_view bytes;  // the file's content, exactly
  std::string_view type;   // the Content-Type its name calls for
  std::string_view etag;   // a strong validator, quoted: a hash of the bytes taken at build time
};

// The file at `path` in a sorted table; null when there is none.
inline const EmbeddedFile* FindEmbedded(std::span<const EmbeddedFile> files, std::string_view path) {
  const auto it = std::lower_bound(files.begin(), files.end(), path,
                                   [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

}  // namespace orbalt::base

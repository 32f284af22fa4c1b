#include "app/panel/static.h"

#include <string>
#include <string_view>

#include "app/panel/web.h"
#include "base/utf8.h"

namespace orbalt::app {
namespace {

// Whether a folder of the table holds files: some path begins with `dir` and "/".
bool isFolder(std::span<const base::EmbeddedFile> files, std::string_view dir) {
  const std::string prefix = std::string(dir) + "/";
  for (const auto& f : files) {
    if (f.path.starts_with(prefix)) return true;
  }
  return false;
}

// If-None-Match compares weakly: "W/" does not count, and "*" matches any file.
bool matchesTag(std::string_view field, std::string_view etag) {
  while (!field.empty()) {
    const auto comma = field.find(',');
    std::string_view tag = base::TrimSpace(field.substr(0, comma));
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (!tag.empty() && tag == etag) return true;
  }
  return false;
}

}  // namespace

void serveStatic(http::Response& w, const http::Request& r, std::span<const base::EmbeddedFile> files) {
  if (r.Method() != "GET") return failMethod(w);
  w.Header().Set("Cache-Control", "no-cache");
  const std::string& path = r.Path();
  const auto notFound = [&w] { plainError(w, 404, "404 page not found"); };
  if (!path.starts_with('/') || path.find("..") != std::string::npos ||
      path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) {
    return notFound();
  }
  std::string name = path.substr(1);
  if (name.empty() || name.ends_with('/')) {
    name += "index.html";
  } else if (base::FindEmbedded(files, name) == nullptr && isFolder(files, name)) {
    // The folder's own address ends in "/", so that the page's relative links resolve inside it.
    const std::string_view target = r.Target();
    const auto q = target.find('?');
    std::string location(target.substr(0, q));
    location += '/';
    if (q != std::string_view::npos) location += target.substr(q);
    w.Header().Set("Location", location);
    return plainError(w, 301, "Moved Permanently");
  }
  const base::EmbeddedFile* f = base::FindEmbedded(files, name);
  if (f == nullptr) return notFound();
  w.Header().Set("ETag", std::string(f->etag));
  if (matchesTag(r.Header("If-None-Match"), f->etag)) {
    (void)w.Send(304, {});
    return;
  }
  w.Header().Set("Content-Type", std::string(f->type));
  (void)w.Send(200, f->bytes);
}

}  // namespace orbalt::app

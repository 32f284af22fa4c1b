// The media types of stored files by extension.
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "app/crm/filename.h"
#include "base/utf8.h"

namespace orbalt::app {

namespace {

using typeTable = std::map<std::string, std::string, std::less<>>;

// Types every installation knows, whatever the machine has registered; the text types name
// their charset so that browsers show Cyrillic right.
const typeTable& builtinTypes() {
  // The keys are lower case and keep their dot, the form in which mediaTypeOf searches. The table
  // is built on the first call and shared afterwards.
  static const typeTable t = {
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {".ogg", "audio/ogg"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".rar", "application/vnd.rar"},
      {".rtf", "application/rtf"},
      {".svg", "image/svg+xml"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  return t;
}

// The types the machine has registered ("type ext ext ..." a line, "#" comments), read once.
const typeTable& registeredTypes() {
  // The lambda runs on the first call alone, so a later change of the system's list shows after a
  // restart.
  static const typeTable t = [] {
    typeTable out;
    // If the file cannot be opened, the first getline fails and the table stays empty, which
    // leaves the built-in types.
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      // A line of blanks has no type and is skipped. Below, emplace keeps the first type of an
      // extension that is listed twice.
      if (!(words >> type)) continue;
      while (words >> ext) out.emplace("." + base::ToLower(ext), type);
    }
    return out;
  }();
  return t;
}

}  // namespace

// Goes by the text from the last dot, in lower case: "scan.PNG" is searched as ".png". An empty
// result means the type is unknown, as for "README", which has no dot.
std::string mediaTypeOf(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = base::ToLower(name.substr(dot));
  // The built-in table comes first, so the machine's list adds extensions but cannot change these.
  for (const typeTable* t : {&builtinTypes(), &registeredTypes()}) {
    if (auto it = t->find(ext); it != t->end()) return it->second;
  }
  return {};
}

}  // namespace orbalt::app

// A request target and a Cookie header of any bytes decode without a crash, and what comes out
// keeps its promises: a path starts with "/" and holds no NUL, no decoded text is longer than
// its source, a cookie has a token for a name and a value without quotes, ";" or backslashes.
// Pairs escaped as a browser escapes them come back as they were.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "check.h"
#include "http/decode.h"

namespace {

std::string Escape(std::string_view s, bool plusForSpace = true) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && plusForSpace) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbalt::http;
  const std::string_view text = orbalt::fuzz::Text(data, size);

  if (auto path = DecodePath(text)) {
    FUZZ_CHECK(!path->empty() && path->front() == '/');
    FUZZ_CHECK(path->find('\0') == std::string::npos);
    FUZZ_CHECK(path->size() <= text.size() || *path == "/");
  }
  const std::string_view raw = RawQuery(text);
  FUZZ_CHECK(raw.find('#') == std::string_view::npos);
  for (const auto& [k, v] : ParseQuery(raw)) FUZZ_CHECK(k.size() + v.size() <= raw.size());
  for (const auto& [name, value] : ParseCookies({text})) {
    FUZZ_CHECK(IsToken(name));
    for (unsigned char c : value) FUZZ_CHECK(c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\');
  }

  // Pairs as a browser sends them come back whole.
  FuzzedDataProvider in(data, size);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string query;
  while (in.remaining_bytes() > 0 && pairs.size() < 8) {
    std::string k = in.ConsumeRandomLengthString(64);
    std::string v = in.ConsumeRandomLengthString(64);
    if (k.empty()) continue;
    query += (query.empty() ? "" : "&") + Escape(k) + "=" + Escape(v);
    pairs.emplace_back(std::move(k), std::move(v));
  }
  FUZZ_CHECK(ParseQuery(query) == pairs);
  const auto path = DecodePath("/" + Escape(text, false) + "?" + query);
  if (text.find('\0') == std::string_view::npos) {
    FUZZ_CHECK(path && *path == "/" + std::string(text));
  } else {
    FUZZ_CHECK(!path);
  }
  return 0;
}

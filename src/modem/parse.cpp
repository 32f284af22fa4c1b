/*
 * Turns the text lines of a modem answer into trimmed strings, field lists and integers. The
 * functions keep no state between calls. The trimming ones return views into their argument, so
 * that text must outlive the result; the others return values of their own. Unusable input shows
 * in the value: an empty list, empty text or the caller's default.
 */
#include "modem/parse.h"

#include <charconv>
#include <limits>

namespace orbalt::modem {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string> fields(std::string_view line, std::string_view prefix) {
  std::string_view rest;
  if (!prefix.empty()) {
    if (!line.starts_with(prefix)) return {};
    rest = line.substr(prefix.size());
  } else {
    const auto colon = line.find(':');
    rest = colon == std::string_view::npos ? line : line.substr(colon + 1);
  }
  rest = trimSpace(rest);
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : rest) {
    if (c == '"') {
      // The quote itself is not stored, it only switches the state. One left open keeps every
      // later comma in the same field.
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.emplace_back(trimSpace(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last field has no comma after it, so it is added here; "3,1,,24" gives four fields, the
  // third empty.
  out.emplace_back(trimSpace(cur));
  return out;
}

int atoi(std::string_view s, int def) {
  s = trimSpace(s);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // std::from_chars takes a minus sign but no plus. With the plus stripped above, "+-1" would
    // otherwise read as -1.
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return def;
  }
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return def;
  // The wider type lets 99999999999 parse on a 64-bit long long, so the int range is checked
  // before the cast.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return def;
  return static_cast<int>(v);
}

std::string plainValue(const std::vector<std::string>& lines, std::string_view prefix) {
  // The first line that is not an echo decides the result; the lines after it are not looked at.
  for (const std::string& l : lines) {
    std::string_view line = l;
    if (!prefix.empty() && line.starts_with(prefix)) {
      return std::string(trimQuotes(trimSpace(line.substr(prefix.size()))));
    }
    if (line.size() >= 2 && line.starts_with("AT")) continue;  // an echo
    return std::string(trimQuotes(line));
  }
  return {};
}

std::string digitsOnly(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::string firstWith(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const std::string& l : lines) {
    if (l.starts_with(prefix)) return l;
  }
  return {};
}

}  // namespace orbalt::modem

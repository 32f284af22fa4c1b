#include "app/crm/filename.h"

#include <algorithm>

#include "base/utf8.h"

namespace orbalt::app {

namespace {

constexpr std::size_t kMaxRunes = 120;   // longer names are cut...
constexpr std::size_t kCutRunes = 110;   // ...to this many characters and their extension
constexpr std::size_t kMaxBytes = 200;   // " (10000)" and ".part" stay under 255
// An extension longer than this is no real one: keeping it whole could outgrow the limits.
constexpr std::size_t kExtRunes = 10;
constexpr std::size_t kExtBytes = 20;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view trimDotsAndSpaces(std::string_view s) {
  const auto first = s.find_first_not_of(". ");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(". ") - first + 1);
}

// The part from the last dot on, dot included; empty without a dot.
std::string_view extOf(std::string_view s) {
  const auto dot = s.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : s.substr(dot);
}

// At most `n` bytes of `s`, never splitting a character.
std::string_view cutBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t next = i + std::max<std::size_t>(base::DecodeRune(s, i).size, 1);
    if (next > n) break;
    end = i = next;
  }
  return s.substr(0, end);
}

std::string orDefault(std::string_view s) {
  if (s.empty() || s == "_") return "файл";
  return std::string(s);
}

// Everything but the length rules.
std::string cleanChars(std::string_view name) {
  std::string s = base::ToValidUTF8(name);
  std::ranges::replace(s, '\\', '/');
  std::string_view v = s;
  if (v.size() >= 2 && isLetter(v[0]) && v[1] == ':') v.remove_prefix(2);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (const auto slash = v.rfind('/'); slash != std::string_view::npos) v.remove_prefix(slash + 1);
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    const bool bad = static_cast<unsigned char>(c) < 32 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
    out.push_back(bad ? '_' : c);
  }
  return orDefault(trimDotsAndSpaces(out));
}

}  // namespace

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  return std::ranges::all_of(id, [](char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_'; });
}

std::string cleanFileName(std::string_view name) {
  const std::string s = cleanChars(name);
  const std::size_t runes = base::RuneCount(s);
  if (runes <= kMaxRunes && s.size() <= kMaxBytes) return s;
  const std::string_view ext = extOf(s);
  std::string cut;
  if (!ext.empty() && base::RuneCount(ext) <= kExtRunes && ext.size() <= kExtBytes) {
    // The stem then has more than 110 characters, so the first 110 of the name are all its own.
    std::string_view head = std::string_view(s).substr(0, s.size() - ext.size());
    if (runes > kMaxRunes) head = base::CutRunes(s, kCutRunes);
    cut = std::string(cutBytes(head, kMaxBytes - ext.size())) + std::string(ext);
  } else {
    cut = std::string(cutBytes(base::CutRunes(s, kCutRunes), kMaxBytes));
  }
  // A cut can leave a space or a dot at the end, which a second cleaning would remove.
  return orDefault(trimDotsAndSpaces(cut));
}

bool acceptableFileName(std::string_view name) {
  if (name.empty()) return false;
  std::string s = cleanChars(name);
  if (base::RuneCount(s) > kMaxRunes) s = std::string(base::CutRunes(s, kCutRunes)) + std::string(extOf(s));
  return s == name;
}

bool safeInline(std::string_view type) {
  if (type.starts_with("image/")) return type.find("svg") == std::string_view::npos;
  return type == "application/pdf" || type.starts_with("audio/") || type.starts_with("video/") ||
         type.starts_with("text/plain");
}

}  // namespace orbalt::app

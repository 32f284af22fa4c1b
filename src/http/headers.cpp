/*
 * Keeps header fields in one list in arrival order and finds them by a linear scan that ignores
 * ASCII letter case. Lookups return views into the stored strings, so a result must be used or
 * copied before the list changes.
 */
#include "http/headers.h"

#include <algorithm>

#include "sip/text.h"

namespace orbalt::http {

namespace {
using sip::AsciiEqualFold;
}  // namespace

Headers::Headers(std::initializer_list<Field> fields) {
  // Going through Add gives initial fields the same stripping as later ones.
  for (const auto& [k, v] : fields) Add(k, v);
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (AsciiEqualFold(k, name)) return v;
  }
  // An absent field and one with an empty value look alike here; Has tells them apart.
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return AsciiEqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (AsciiEqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  // The replacement goes to the end of the list, not to the old position.
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(sip::StripLineBreaks(name), sip::StripLineBreaks(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return AsciiEqualFold(f.first, name); });
}

}  // namespace orbalt::http

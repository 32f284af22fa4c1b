#include "store/phone.h"

#include "base/utf8.h"

namespace orbalt::store {

std::string Canon(std::string_view number, std::string_view country) {
  // Non-ASCII bytes are never digits, so invalid UTF-8 cannot smuggle one in.
  std::string d;
  d.reserve(number.size());
  for (char c : number) {
    if (c >= '0' && c <= '9') d.push_back(c);
  }
  const std::size_t n = country.size();
  if (n == 0) return d;
  const auto national = [&](std::size_t skip) {
    std::string out;
    out.reserve(d.size() - skip + 1);
    out.push_back('0');
    out.append(d, skip);
    return out;
  };
  if (d.size() >= n + 2 && d.starts_with("00") && std::string_view(d).substr(2).starts_with(country)) {
    return national(n + 2);
  }
  if (d.size() >= n && number.starts_with('+') && number.substr(1).starts_with(country)) {
    return national(n);
  }
  if (d.size() >= n + 8 && d.starts_with(country)) return national(n);
  return d;
}

bool MatchNumber(std::string_view pattern, std::string_view number, std::string_view country) {
  pattern = base::TrimSpace(pattern);
  if (pattern.empty()) return false;
  if (pattern == "*") return true;
  if (pattern.ends_with('*')) {
    const std::string prefix = Canon(pattern.substr(0, pattern.size() - 1), country);
    return !prefix.empty() && Canon(number, country).starts_with(prefix);
  }
  return Canon(pattern, country) == Canon(number, country);
}

}  // namespace orbalt::store

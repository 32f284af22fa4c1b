#include "store/purge.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/files.h"
#include "store/jsonl.h"
#include "vault/file.h"
#include "vault/line.h"

namespace orbalt::store {

namespace fs = std::filesystem;

namespace {

// The month of a month file's base name, "YYYY-MM".
std::optional<std::pair<int, int>> monthOf(std::string_view stem) {
  if (stem.size() != 7 || stem[4] != '-') return std::nullopt;
  int year = 0, month = 0;
  for (std::size_t i = 0; i < 7; ++i) {
    if (i != 4 && (stem[i] < '0' || stem[i] > '9')) return std::nullopt;
  }
  std::from_chars(stem.data(), stem.data() + 4, year);
  std::from_chars(stem.data() + 5, stem.data() + 7, month);
  if (month < 1 || month > 12) return std::nullopt;
  return std::pair{year, month};
}

// Every line of the file's content, a CR before its LF removed; a missing file has none.
base::Result<std::vector<std::string_view>> splitFile(const fs::path& path, std::string& content) {
  auto text = base::ReadWholeFile(path);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return std::vector<std::string_view>{};
    return base::Fail(text.error());
  }
  content = std::move(*text);
  std::vector<std::string_view> lines;
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxJSONLine) return base::Fail(fmt::format("{}: строка длиннее 4 МиБ", path.string()));
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

bool inPeriod(base::Time t, base::Time from, base::Time to) {
  return (from.IsZero() || !t.Before(from)) && (to.IsZero() || t.Before(to));
}

std::vector<fs::path> monthsIn(const fs::path& dir, base::Time from, base::Time to) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".jsonl")) continue;
    const auto month = monthOf(std::string_view(name).substr(0, name.size() - 6));
    if (!month) continue;
    const base::Time first = base::Time::LocalMidnight(month->first, month->second, 1);
    const base::Time next = base::Time::LocalMidnight(month->first, month->second + 1, 1);
    if (!from.IsZero() && next.Before(from)) continue;
    if (!to.IsZero() && first.After(to)) continue;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<> readSealed(const fs::path& path, const std::function<void(std::string_view)>& fn) {
  std::string content;
  auto lines = splitFile(path, content);
  if (!lines) return base::Fail(lines.error());
  for (const auto line : *lines) {
    if (line.empty()) continue;
    if (auto plain = vault::OpenLine(line)) fn(*plain);
  }
  return {};
}

base::Result<> RewriteLines(const fs::path& path, const LineFunc& fn) {
  std::string content;
  auto lines = splitFile(path, content);
  if (!lines) return base::Fail(lines.error());
  std::string out;
  out.reserve(content.size());
  for (const auto line : *lines) {
    if (line.empty()) continue;
    auto plain = vault::OpenLine(line);
    if (!plain) {
      out.append(line);
      out.push_back('\n');
      continue;
    }
    auto kept = fn(*plain);
    if (!kept) continue;
    out += vault::SealLine(*kept);
    out.push_back('\n');
  }
  if (out.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::SysError("remove " + path.string()));
    return {};
  }
  return vault::WriteFileAtomicPlain(path, out);
}

}  // namespace orbalt::store

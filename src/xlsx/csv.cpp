// CSV as spreadsheet programs export it: UTF-8 with or without a byte-order mark, or
// Windows-1251 from older Russian programs; ";" or "," between fields; quotes taken leniently.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "xlsx/internal.h"

namespace orbalt::xlsx {
namespace {

// Windows-1251 bytes 0x80 to 0xBF (0xC0 to 0xFF are А to я in order). 0x98 is unassigned.
constexpr std::array<char16_t, 64> kCP1251High = {
    u'Ђ', u'Ѓ', u'‚', u'ѓ', u'„', u'…', u'†', u'‡', u'€', u'‰', u'Љ', u'‹', u'Њ', u'Ќ', u'Ћ', u'Џ',
    u'ђ', u'‘', u'’', u'“', u'”', u'•', u'–', u'—', u'?', u'™', u'љ', u'›', u'њ', u'ќ', u'ћ', u'џ',
    u'\u00A0', u'Ў', u'ў', u'Ј', u'¤', u'Ґ', u'¦', u'§', u'Ё', u'©', u'Є', u'«', u'¬', u'\u00AD',
    u'®', u'Ї', u'°', u'±', u'І', u'і', u'ґ', u'µ', u'¶', u'·', u'ё', u'№', u'є', u'»', u'ј', u'Ѕ',
    u'ѕ', u'ї'};

// One line as the CSV parser sees it: up to and including its LF, with CR LF made LF and a CR
// before the end of the data dropped.
class LineReader {
 public:
  explicit LineReader(std::string_view data) : rest_(data) {}

  // False at the end of the data.
  bool Next(std::string_view& line) {
    if (rest_.empty()) {
      line = {};
      return false;
    }
    std::size_t lf = rest_.find('\n');
    std::size_t len = lf == std::string_view::npos ? rest_.size() : lf + 1;
    std::string_view raw = rest_.substr(0, len);
    rest_.remove_prefix(len);
    if (lf == std::string_view::npos) {
      if (raw.ends_with('\r')) raw.remove_suffix(1);
      line = raw;
      return true;
    }
    if (raw.ends_with("\r\n")) {
      // Keeps the LF as the line's end; the CR goes.
      scratch_.assign(raw.substr(0, raw.size() - 2));
      scratch_ += '\n';
      line = scratch_;
      return true;
    }
    line = raw;
    return true;
  }

 private:
  std::string_view rest_;
  std::string scratch_;
};

std::size_t LengthNL(std::string_view line) { return line.ends_with('\n') ? 1 : 0; }

// One record starting at `line`, RFC 4180 with lenient quotes: a quote inside an unquoted field
// and a lone quote inside a quoted one are text, and a quoted field open at the end of the data
// ends there. Quoted fields may run over several lines.
base::Result<std::vector<std::string>> ParseRecord(LineReader& lines, std::string_view line,
                                                   char delim, CellBudget& budget) {
  std::vector<std::string> record;
  auto add = [&](std::string field) -> base::Result<void> {
    if (auto ok = budget.Take(sizeof(std::string) + field.size()); !ok) return ok;
    record.push_back(std::move(field));
    return {};
  };
  for (;;) {
    if (line.empty() || line[0] != '"') {
      std::size_t i = line.find(delim);
      std::string_view field = i == std::string_view::npos
                                   ? line.substr(0, line.size() - LengthNL(line))
                                   : line.substr(0, i);
      if (auto ok = add(std::string(field)); !ok) return base::Fail(ok.error());
      if (i == std::string_view::npos) return record;
      line.remove_prefix(i + 1);
      continue;
    }
    line.remove_prefix(1);
    std::string field;
    for (;;) {
      std::size_t i = line.find('"');
      if (i != std::string_view::npos) {
        field.append(line.substr(0, i));
        line.remove_prefix(i + 1);
        if (line.starts_with('"')) {
          field += '"';
          line.remove_prefix(1);
        } else if (line.starts_with(delim)) {
          line.remove_prefix(1);
          break;
        } else if (line.size() == LengthNL(line)) {
          if (auto ok = add(std::move(field)); !ok) return base::Fail(ok.error());
          return record;
        } else {
          field += '"';
        }
      } else if (!line.empty()) {
        field.append(line);
        lines.Next(line);
      } else {
        if (auto ok = add(std::move(field)); !ok) return base::Fail(ok.error());
        return record;
      }
    }
    if (auto ok = add(std::move(field)); !ok) return base::Fail(ok.error());
  }
}

}  // namespace

std::string cp1251ToUTF8(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char b : data) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (b >= 0xC0) {
      base::AppendRune(out, char32_t{0x410} + (b - 0xC0));
    } else {
      base::AppendRune(out, kCP1251High[b - 0x80]);
    }
  }
  return out;
}

base::Result<Sheet> readCSV(std::string_view data, CellBudget& budget) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  std::string converted;
  if (!base::ValidUTF8(data)) {
    converted = cp1251ToUTF8(data);
    data = converted;
  }

  std::string_view first = data.substr(0, data.find('\n'));
  std::size_t semicolons = 0, commas = 0;
  for (char c : first) {
    semicolons += c == ';';
    commas += c == ',';
  }
  const char delim = semicolons > commas ? ';' : ',';

  Sheet sheet{.Name = "CSV", .Rows = {}};
  LineReader lines(data);
  std::string_view line;
  for (;;) {
    bool more;
    while ((more = lines.Next(line)) && line.size() == LengthNL(line)) {
    }
    if (!more) break;
    if (auto ok = budget.Take(sizeof(std::vector<std::string>)); !ok) return base::Fail(ok.error());
    auto record = ParseRecord(lines, line, delim, budget);
    if (!record) return base::Fail(record.error());
    sheet.Rows.push_back(std::move(*record));
  }
  auto allEmpty = [](const std::vector<std::string>& row) {
    for (const auto& cell : row) {
      if (!cell.empty()) return false;
    }
    return true;
  };
  while (!sheet.Rows.empty() && allEmpty(sheet.Rows.back())) sheet.Rows.pop_back();
  return sheet;
}

}  // namespace orbalt::xlsx

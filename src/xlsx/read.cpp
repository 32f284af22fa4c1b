// Reading uploaded workbooks (ECMA-376 SpreadsheetML) and choosing between workbook and CSV.
// Workbooks come from many programs: elements are matched by local name whatever their prefix,
// and the sheet's relationship id by the namespace its prefix is bound to.
#include <fmt/format.h>
#include <pugixml.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/utf8.h"
#include "xlsx/internal.h"
#include "xlsx/zip.h"

namespace orbalt::xlsx {
namespace {

using base::Fail;

constexpr std::string_view kRelationshipsNS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

using Rows = std::vector<std::vector<std::string>>;

// ---- XML by local names -------------------------------------------------------------------

// "x:row" is row; a name with no prefix, an empty side or more than one colon is all local.
std::string_view SplitName(std::string_view qname, std::string_view* prefix = nullptr) {
  std::size_t i = qname.find(':');
  if (i == std::string_view::npos || i == 0 || i + 1 == qname.size() ||
      qname.find(':', i + 1) != std::string_view::npos) {
    if (prefix != nullptr) *prefix = {};
    return qname;
  }
  if (prefix != nullptr) *prefix = qname.substr(0, i);
  return qname.substr(i + 1);
}

bool IsNamespaceDecl(std::string_view qname) {
  return qname == "xmlns" || qname.starts_with("xmlns:");
}

// Child elements with local name `local`, in document order.
template <class F>
void ForChildren(const pugi::xml_node& node, std::string_view local, F&& f) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && SplitName(child.name()) == local) f(child);
  }
}

// The element's own character data (text and CDATA), not that of elements inside it.
std::string CharData(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

// The text of the last child `local` (a repeated child replaces the earlier one); empty when
// there is none.
std::string ChildText(const pugi::xml_node& node, std::string_view local) {
  std::string text;
  ForChildren(node, local, [&](const pugi::xml_node& child) { text = CharData(child); });
  return text;
}

// The value of the last attribute with local name `local`, whatever its prefix.
std::optional<std::string_view> Attr(const pugi::xml_node& node, std::string_view local) {
  std::optional<std::string_view> value;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (!IsNamespaceDecl(a.name()) && SplitName(a.name()) == local) value = a.value();
  }
  return value;
}

// The namespace that `prefix` is bound to at `node`, from the declarations in scope.
std::optional<std::string_view> NamespaceOf(pugi::xml_node node, std::string_view prefix) {
  std::string decl = "xmlns:" + std::string(prefix);
  for (; node; node = node.parent()) {
    if (pugi::xml_attribute a = node.attribute(decl.c_str())) return std::string_view(a.value());
  }
  return std::nullopt;
}

// The value of the last attribute with local name `local` in namespace `ns`. Attributes without
// a prefix are in no namespace.
std::optional<std::string_view> AttrNS(const pugi::xml_node& node, std::string_view local,
                                       std::string_view ns) {
  std::optional<std::string_view> value;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    std::string_view prefix;
    if (IsNamespaceDecl(a.name()) || SplitName(a.name(), &prefix) != local || prefix.empty()) {
      continue;
    }
    if (NamespaceOf(node, prefix) == ns) value = a.value();
  }
  return value;
}

// Rich text: the element's `t` followed by the `t` of each run `r`. Several elements (an `is`
// given twice) add their runs, and the last `t` is kept.
void CollectRichText(const pugi::xml_node& node, std::string& text, std::string& runs) {
  ForChildren(node, "t", [&](const pugi::xml_node& t) { text = CharData(t); });
  ForChildren(node, "r", [&](const pugi::xml_node& r) { runs += ChildText(r, "t"); });
}

// ---- Package parts ------------------------------------------------------------------------

struct Part {
  std::string bytes;  // parsed in place: the document points into it
  pugi::xml_document doc;
};

base::Result<std::unique_ptr<Part>> ReadPart(const ZipReader& zip, const std::string& name) {
  auto bytes = zip.Read(name);
  if (!bytes) return Fail(bytes.error());
  auto part = std::make_unique<Part>();
  part->bytes = std::move(*bytes);
  // Whitespace-only text is kept: a run holding one space separates two words.
  pugi::xml_parse_result parsed =
      part->doc.load_buffer_inplace(part->bytes.data(), part->bytes.size(),
                                    pugi::parse_default | pugi::parse_ws_pcdata,
                                    pugi::encoding_auto);
  if (!parsed) {
    return Fail(fmt::format("{}: ошибка XML на позиции {}: {}", name, parsed.offset,
                            parsed.description()));
  }
  return part;
}

// A slash path made plain: empty and "." parts dropped, ".." taking its parent where there is
// one (kept at the front of a relative path, dropped at the root), "." for nothing.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    std::size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    p.remove_prefix(slash == std::string_view::npos ? p.size() : slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// A relationship target as a package entry name. Targets are relative to "xl/" unless they are
// absolute ("/xl/...") or already spelled from the package root.
std::string PartName(std::string_view target) {
  if (target.starts_with('/')) target.remove_prefix(1);
  if (target.starts_with("xl/")) return std::string(target);
  return CleanPath(target.empty() ? std::string("xl") : "xl/" + std::string(target));
}

// ---- Cells -------------------------------------------------------------------------------

std::uint64_t SaturatingMul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// The 0-based column of a cell reference: its leading capitals as bijective base 26 ("A" is 1,
// "AA" is 27), less 1; `position` when it starts with anything else.
std::uint64_t ColumnOf(std::optional<std::string_view> ref, std::uint64_t position) {
  constexpr std::uint64_t kCap = std::uint64_t{1} << 56;  // far past any budget; no overflow
  std::uint64_t col = 0;
  for (char c : ref.value_or("")) {
    if (c < 'A' || c > 'Z') break;
    col = col >= kCap ? kCap : col * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
  }
  return col == 0 ? position : col - 1;
}

// A decimal integer with an optional sign, the whole text.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string CellText(const pugi::xml_node& c, const std::vector<std::string>& shared) {
  const std::string_view type = Attr(c, "t").value_or("");
  if (type == "inlineStr") {
    std::string text, runs;
    ForChildren(c, "is", [&](const pugi::xml_node& is) { CollectRichText(is, text, runs); });
    return text + runs;
  }
  std::string v = ChildText(c, "v");
  if (type == "b") return v == "1" ? "ИСТИНА" : "ЛОЖЬ";
  if (type == "e" || type == "str") return v;
  if (type == "s") {
    auto i = ParseInt(v);
    if (!i || *i < 0 || static_cast<std::uint64_t>(*i) >= shared.size()) return "";
    return shared[static_cast<std::size_t>(*i)];
  }
  return numText(v);
}

bool AllEmpty(const std::vector<std::string>& row) {
  for (const auto& cell : row) {
    if (!cell.empty()) return false;
  }
  return true;
}

base::Result<Rows> ReadRows(const pugi::xml_node& root, const std::vector<std::string>& shared,
                            CellBudget& budget) {
  Rows rows;
  base::Result<void> ok;
  auto readRow = [&](const pugi::xml_node& row) {
    if (!ok) return;
    std::uint64_t index = rows.size();
    // A row without a usable number goes after the rows so far.
    auto r = ParseInt(base::TrimSpace(Attr(row, "r").value_or("")));
    if (r && *r >= 1) index = static_cast<std::uint64_t>(*r - 1);
    if (index >= rows.size()) {
      ok = budget.Take(SaturatingMul(index + 1 - rows.size(), sizeof(rows[0])));
      if (!ok) return;
      rows.resize(index + 1);
    }
    std::vector<std::string>& cells = rows[index];
    std::uint64_t position = 0;
    ForChildren(row, "c", [&](const pugi::xml_node& c) {
      if (!ok) return;
      std::uint64_t col = ColumnOf(Attr(c, "r"), position++);
      if (col >= cells.size()) {
        ok = budget.Take(SaturatingMul(col + 1 - cells.size(), sizeof(cells[0])));
        if (!ok) return;
        cells.resize(col + 1);
      }
      std::string text(base::TrimSpace(CellText(c, shared)));
      ok = budget.Take(text.size());
      if (!ok) return;
      cells[col] = std::move(text);
    });
  };
  ForChildren(root, "sheetData", [&](const pugi::xml_node& data) {
    ForChildren(data, "row", readRow);
  });
  if (!ok) return Fail(ok.error());
  while (!rows.empty() && AllEmpty(rows.back())) rows.pop_back();
  return rows;
}

base::Result<std::vector<Sheet>> readWorkbook(std::string_view data, CellBudget& budget) {
  auto zip = ZipReader::Open(data);
  if (!zip) return Fail(zip.error().Wrap("это не файл Excel (.xlsx)"));

  auto workbook = ReadPart(*zip, "xl/workbook.xml");
  if (!workbook) return Fail(workbook.error());

  // Without the relationships part every sheet is looked for under its conventional name.
  std::unordered_map<std::string, std::string> targets;
  if (auto rels = ReadPart(*zip, "xl/_rels/workbook.xml.rels")) {
    ForChildren((*rels)->doc.document_element(), "Relationship", [&](const pugi::xml_node& rel) {
      targets[std::string(Attr(rel, "Id").value_or(""))] =
          PartName(Attr(rel, "Target").value_or(""));
    });
  }

  std::vector<std::string> shared;
  if (auto sst = ReadPart(*zip, "xl/sharedStrings.xml")) {
    base::Result<void> ok;
    ForChildren((*sst)->doc.document_element(), "si", [&](const pugi::xml_node& si) {
      if (!ok) return;
      std::string text, runs;
      CollectRichText(si, text, runs);
      text += runs;
      ok = budget.Take(sizeof(std::string) + text.size());
      if (ok) shared.push_back(std::move(text));
    });
    if (!ok) return Fail(ok.error());
  }

  std::vector<Sheet> sheets;
  std::uint64_t n = 0;
  base::Result<void> ok;
  auto readSheet = [&](const pugi::xml_node& entry) {
    ++n;
    if (!ok) return;
    std::string path;
    auto target = targets.find(std::string(AttrNS(entry, "id", kRelationshipsNS).value_or("")));
    path = target != targets.end() ? target->second : fmt::format("xl/worksheets/sheet{}.xml", n);
    auto part = ReadPart(*zip, path);
    if (!part) return;  // a sheet that cannot be read is left out, the others still count
    auto rows = ReadRows((*part)->doc.document_element(), shared, budget);
    if (!rows) {
      ok = Fail(rows.error());
      return;
    }
    sheets.push_back(Sheet{.Name = std::string(Attr(entry, "name").value_or("")),
                           .Rows = std::move(*rows)});
  };
  ForChildren((*workbook)->doc.document_element(), "sheets", [&](const pugi::xml_node& list) {
    ForChildren(list, "sheet", readSheet);
  });
  if (!ok) return Fail(ok.error());
  if (sheets.empty()) return Fail("в файле нет листов");
  return sheets;
}

bool HasCSVName(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view ext = name.substr(name.size() - 4);
  return ext[0] == '.' && (ext[1] | 0x20) == 'c' && (ext[2] | 0x20) == 's' &&
         (ext[3] | 0x20) == 'v';
}

// ---- Numbers -----------------------------------------------------------------------------

// Whether a decimal text that does not fit a double is beyond its smallest value (it reads as
// zero then) rather than its largest.
bool Underflows(std::string_view s) {
  std::size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view x = s.substr(e + 1);
    bool negative = x.starts_with('-');
    if (x.starts_with('-') || x.starts_with('+')) x.remove_prefix(1);
    for (char c : x) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000);
    if (negative) exponent = -exponent;
  }
  std::size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return true;
  std::int64_t magnitude = first < point ? static_cast<std::int64_t>(point - first) - 1
                                         : -static_cast<std::int64_t>(first - point);
  return magnitude + exponent < 0;
}

// The shortest decimal digits that read back as `f`, laid out without an exponent.
std::string PlainDecimal(double f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // like "-1.25e-07"
  std::string out;
  if (sci.starts_with('-')) {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view x = sci.substr(e + 1);
  std::from_chars(x.data() + (x.starts_with('+') ? 1 : 0), x.data() + x.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

base::Result<void> CellBudget::Take(std::uint64_t bytes) {
  if (bytes > kMaxCellBytes - used_) {
    return Fail(fmt::format("в файле слишком много данных: ячейки заняли бы больше {} МиБ",
                            kMaxCellBytes >> 20));
  }
  used_ += bytes;
  return {};
}

std::string numText(std::string_view value) {
  if (value.find_first_of("eE.") == std::string_view::npos) return std::string(value);
  std::string_view s = value;
  if (s.starts_with('+') && !s.substr(1).starts_with('-') && !s.substr(1).starts_with('+')) {
    s.remove_prefix(1);
  }
  double f = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
  if (end != s.data() + s.size() || s.empty()) return std::string(value);
  if (ec == std::errc::result_out_of_range) {
    if (!Underflows(s.starts_with('-') ? s.substr(1) : s)) return std::string(value);
    f = s.starts_with('-') ? -0.0 : 0.0;
  } else if (ec != std::errc() || !std::isfinite(f)) {
    return std::string(value);
  }
  // [-2^63, 2^63) converts to a 64-bit integer exactly when the number has no fraction.
  if (f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
    auto i = static_cast<std::int64_t>(f);
    if (static_cast<double>(i) == f) return std::to_string(i);
  }
  return PlainDecimal(f);
}

base::Result<std::vector<Sheet>> Read(std::string_view data, std::string_view name) {
  CellBudget budget;
  if (HasCSVName(name) || !data.starts_with("PK")) {
    auto sheet = readCSV(data, budget);
    if (!sheet) return Fail(sheet.error());
    return std::vector<Sheet>{std::move(*sheet)};
  }
  return readWorkbook(data, budget);
}

}  // namespace orbalt::xlsx

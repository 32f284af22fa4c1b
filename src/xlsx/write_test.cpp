#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/testutil/temp_dir.h"
#include "xlsx/internal.h"
#include "xlsx/testing/test_support.h"
#include "xlsx/xlsx.h"
#include "xlsx/zip.h"

namespace orbalt::xlsx {
namespace {

using testing::RunPython;
using Rows = std::vector<std::vector<std::string>>;
using nlohmann::json;

// What openpyxl sees in a written workbook.
json OpenWithOpenpyxl(const std::string& bytes) {
  testutil::TempDir dir;
  auto path = dir.Write("out.xlsx", bytes);
  auto out = RunPython(R"(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.worksheets[0]
print(json.dumps({
    "sheets": wb.sheetnames,
    "rows": [[c.value for c in row] for row in ws.iter_rows()],
    "bold": [[bool(c.font.b) for c in row] for row in ws.iter_rows()],
    "freeze": ws.freeze_panes,
    "widths": {k: d.width for k, d in ws.column_dimensions.items() if d.customWidth},
}, ensure_ascii=False))
)",
                       {path.string()});
  return json::parse(out);
}

// The parts of a written workbook, by name in archive order, as Python's zipfile reads them.
json Parts(const std::string& bytes) {
  testutil::TempDir dir;
  auto path = dir.Write("out.xlsx", bytes);
  auto out = RunPython(R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(json.dumps([[i.filename, i.compress_type, z.read(i).decode()] for i in z.infolist()],
                 ensure_ascii=False))
)",
                       {path.string()});
  return json::parse(out);
}

TEST(Write, OpenpyxlReadsTextsHeaderFreezeAndWidths) {
  const Rows rows = {{"Номер", "Имя", "Комментарий"},
                     {"+79001234567", "Иванов & сын <ООО>", "строка 1\nстрока 2\t\"кавычки\" 'апостроф'"},
                     {"", "  пробелы  "},
                     {},
                     {"последняя"}};
  auto bytes = Write("Журнал «звонков»", rows, {18, 30, 50});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  json got = OpenWithOpenpyxl(*bytes);
  EXPECT_EQ(got["sheets"], json::parse(R"(["Журнал «звонков»"])"));
  // openpyxl pads rows to the widest one with None; a written empty text is "".
  EXPECT_EQ(got["rows"], json::parse(R"([
      ["Номер", "Имя", "Комментарий"],
      ["+79001234567", "Иванов & сын <ООО>", "строка 1\nстрока 2\t\"кавычки\" 'апостроф'"],
      ["", "  пробелы  ", null],
      [null, null, null],
      ["последняя", null, null]])"));
  EXPECT_EQ(got["bold"][0], json::parse("[true, true, true]"));
  EXPECT_EQ(got["bold"][1], json::parse("[false, false, false]"));
  EXPECT_EQ(got["freeze"], "A2");
  EXPECT_EQ(got["widths"], json::parse(R"({"A": 18.0, "B": 30.0, "C": 50.0})"));
}

TEST(Write, NoRowsNoFrozenPaneNoWidthsNoCols) {
  auto empty = Write("Пусто", {}, {});
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  json parts = Parts(*empty);
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[5][2].get<std::string>(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
            "<sheetData></sheetData></worksheet>");
  json got = OpenWithOpenpyxl(*empty);
  EXPECT_EQ(got["freeze"], nullptr);
  EXPECT_EQ(got["widths"], json::object());
}

TEST(Write, PartsInOrderDeflatedWithDeclarationAndOneLineBreak) {
  auto bytes = Write("a<b", {{"x", ""}, {"y"}}, {12});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  json parts = Parts(*bytes);
  const std::vector<std::string> names = {
      "[Content_Types].xml", "_rels/.rels",   "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
      "xl/styles.xml",       "xl/worksheets/sheet1.xml"};
  ASSERT_EQ(parts.size(), names.size());
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(parts[i][0], names[i]);
    EXPECT_EQ(parts[i][1], 8) << names[i] << " deflated";
    std::string xml = parts[i][2];
    EXPECT_TRUE(xml.starts_with(decl)) << names[i];
    EXPECT_EQ(xml.find('\n', decl.size()), std::string::npos) << names[i];
  }
  EXPECT_NE(parts[2][2].get<std::string>().find(
                "<sheets><sheet name=\"a&lt;b\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"),
            std::string::npos);
  EXPECT_EQ(parts[5][2].get<std::string>(),
            decl +
                "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                "<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
                "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews>"
                "<cols><col min=\"1\" max=\"1\" width=\"12\" customWidth=\"1\"/></cols>"
                "<sheetData>"
                "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\" s=\"1\"><is><t xml:space=\"preserve\">x"
                "</t></is></c><c r=\"B1\" t=\"inlineStr\" s=\"1\"><is><t xml:space=\"preserve\">"
                "</t></is></c></row>"
                "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t xml:space=\"preserve\">y</t></is>"
                "</c></row>"
                "</sheetData></worksheet>");
}

TEST(Write, ReadBackGivesTheSameCellsAndWritingAgainTheSameBytes) {
  const Rows rows = {{"a", "b"}, {"многострочный\nтекст", "", "x&y"}, {"1.50", "=SUM(A1)"}};
  auto bytes = Write("Лист", rows, {});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  auto sheets = Read(*bytes, "download.xlsx");
  ASSERT_TRUE(sheets.has_value()) << sheets.error().Message();
  ASSERT_EQ(sheets->size(), 1u);
  EXPECT_EQ((*sheets)[0].Name, "Лист");
  EXPECT_EQ((*sheets)[0].Rows, rows);
  EXPECT_EQ(Write("Лист", rows, {}).value_or(""), *bytes);
}

TEST(Write, ManyColumnsGetTheirLetters) {
  std::vector<std::string> row(53);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::to_string(i + 1);
  auto bytes = Write("Широкий", {row}, {});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  testutil::TempDir dir;
  auto path = dir.Write("wide.xlsx", *bytes);
  auto out = RunPython(R"(
import sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]
print(ws["Z1"].value, ws["AA1"].value, ws["AZ1"].value, ws["BA1"].value, end="")
)",
                       {path.string()});
  EXPECT_EQ(out, "26 27 52 53");
}

TEST(ColumnName, BijectiveBase26) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {1, "A"}, {26, "Z"}, {27, "AA"}, {52, "AZ"}, {53, "BA"}, {702, "ZZ"}, {703, "AAA"},
      {16384, "XFD"}};
  for (const auto& [col, letters] : cases) EXPECT_EQ(columnName(col), letters) << col;
}

TEST(Esc, EscapesMarkupControlsAndInvalidText) {
  const std::pair<std::string, std::string> cases[] = {
      {"a<b", "a&lt;b"},
      {"&<>\"'", "&amp;&lt;&gt;&#34;&#39;"},
      {"\t\n\r", "&#x9;&#xA;&#xD;"},
      {"ok Ёж 😀", "ok Ёж 😀"},
      {std::string("a\x01" "b\0c", 5), "a\uFFFDb\uFFFDc"},
      {"\xEF\xBF\xBE", "\uFFFD"},                  // U+FFFE is no XML character
      {"x\xC0\xC1y", "x\uFFFD\uFFFDy"},            // one replacement per invalid byte
      {"\xEF\xBF\xBD", "\uFFFD"},                  // a real U+FFFD stays
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(esc(in), out) << in;
}

}  // namespace
}  // namespace orbalt::xlsx

// The one-sheet workbook of the panel's downloads: every cell an inline string, the first row
// bold and frozen. Parts are written as fixed text, so the same rows give the same bytes.
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "xlsx/internal.h"
#include "xlsx/zip.h"

namespace orbalt::xlsx {
namespace {

constexpr std::string_view kDecl =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

constexpr std::string_view kContentTypes =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/xl/workbook.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
    "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
    "<Override PartName=\"/xl/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
    "</Types>";

constexpr std::string_view kPackageRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"xl/workbook.xml\"/>"
    "</Relationships>";

constexpr std::string_view kWorkbookRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
    "Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/>"
    "</Relationships>";

constexpr std::string_view kStyles =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"2\">"
    "<font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
    "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font>"
    "</fonts>"
    "<fills count=\"2\">"
    "<fill><patternFill patternType=\"none\"/></fill>"
    "<fill><patternFill patternType=\"gray125\"/></fill>"
    "</fills>"
    "<borders count=\"1\"><border/></borders>"
    "<cellStyleXfs count=\"1\"><xf/></cellStyleXfs>"
    "<cellXfs count=\"2\">"
    "<xf numFmtId=\"0\" fontId=\"0\"/>"
    "<xf numFmtId=\"0\" fontId=\"1\" applyFont=\"1\"/>"
    "</cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
    "</styleSheet>";

bool AllowedInXML(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

std::string Worksheet(const std::vector<std::vector<std::string>>& rows,
                      const std::vector<int>& widths) {
  std::string x;
  x += kDecl;
  x += "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  if (!rows.empty()) {
    x += "<sheetViews><sheetView workbookViewId=\"0\">"
         "<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
         "</sheetView></sheetViews>";
  }
  if (!widths.empty()) {
    x += "<cols>";
    for (std::size_t i = 0; i < widths.size(); ++i) {
      std::string n = std::to_string(i + 1);
      x += "<col min=\"" + n + "\" max=\"" + n + "\" width=\"" + std::to_string(widths[i]) +
           "\" customWidth=\"1\"/>";
    }
    x += "</cols>";
  }
  x += "<sheetData>";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string rowNumber = std::to_string(r + 1);
    x += "<row r=\"" + rowNumber + "\">";
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      x += "<c r=\"" + columnName(c + 1) + rowNumber + "\" t=\"inlineStr\"";
      if (r == 0) x += " s=\"1\"";
      x += "><is><t xml:space=\"preserve\">" + esc(rows[r][c]) + "</t></is></c>";
    }
    x += "</row>";
  }
  x += "</sheetData></worksheet>";
  return x;
}

}  // namespace

std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    base::Rune r = base::DecodeRune(text, i);
    switch (r.cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        if (!AllowedInXML(r.cp) || (r.cp == base::kRuneError && r.size == 1)) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(i, r.size));
        }
    }
    i += r.size;
  }
  return out;
}

std::string columnName(std::uint64_t col) {
  std::string letters;
  for (; col > 0; col = (col - 1) / 26) letters.insert(letters.begin(), 'A' + (col - 1) % 26);
  return letters;
}

base::Result<std::string> Write(std::string_view sheetName,
                                const std::vector<std::vector<std::string>>& rows,
                                const std::vector<int>& widths) {
  const std::string contentTypes = std::string(kDecl) + std::string(kContentTypes);
  const std::string packageRels = std::string(kDecl) + std::string(kPackageRels);
  const std::string workbook =
      std::string(kDecl) +
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<sheets><sheet name=\"" + esc(sheetName) + "\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
      "</workbook>";
  const std::string workbookRels = std::string(kDecl) + std::string(kWorkbookRels);
  const std::string styles = std::string(kDecl) + std::string(kStyles);
  const std::string sheet = Worksheet(rows, widths);
  const ZipEntry entries[] = {
      {"[Content_Types].xml", contentTypes}, {"_rels/.rels", packageRels},
      {"xl/workbook.xml", workbook},         {"xl/_rels/workbook.xml.rels", workbookRels},
      {"xl/styles.xml", styles},             {"xl/worksheets/sheet1.xml", sheet},
  };
  return WriteZip(entries);
}

}  // namespace orbalt::xlsx

// Spreadsheets for uploads and downloads: every sheet of an uploaded ".xlsx" workbook or CSV
// file as rows of text, and a one-sheet ".xlsx" workbook with a bold, frozen header row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbalt::xlsx {

struct Sheet {
  std::string Name;                             // the workbook's sheet name, or "CSV"
  std::vector<std::vector<std::string>> Rows;  // cell texts by column from 0; rows may be ragged
};

// Every sheet of an uploaded file: `data` is the file's content and `name` its file name. A name
// ending in ".csv" (any case) is CSV; otherwise content starting with "PK" is a workbook, and
// anything else is CSV (UTF-8, or Windows-1251 when it is not valid UTF-8).
base::Result<std::vector<Sheet>> Read(std::string_view data, std::string_view name);

// The bytes of a ".xlsx" workbook with one sheet `sheetName`: the first row bold and frozen,
// `widths[i]` the width of column i+1 (none given: default widths).
base::Result<std::string> Write(std::string_view sheetName,
                                const std::vector<std::vector<std::string>>& rows,
                                const std::vector<int>& widths);

}  // namespace orbalt::xlsx

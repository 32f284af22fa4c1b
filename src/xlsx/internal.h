// Pieces of the spreadsheet reader and writer that the tests reach directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "xlsx/xlsx.h"

namespace orbalt::xlsx {

// The most memory the cells of one Read may take (their texts and the slots of rows and
// columns). A few kilobytes of workbook can otherwise ask for billions of cells: a reference far
// to the right, a row number far below, one long shared string repeated in every cell.
inline constexpr std::uint64_t kMaxCellBytes = std::uint64_t{512} << 20;

class CellBudget {
 public:
  // Accounts for `bytes` more; fails once the total would pass kMaxCellBytes.
  base::Result<void> Take(std::uint64_t bytes);

 private:
  std::uint64_t used_ = 0;
};

// CSV bytes to the one sheet "CSV".
base::Result<Sheet> readCSV(std::string_view data, CellBudget& budget);
// Windows-1251 bytes to UTF-8.
std::string cp1251ToUTF8(std::string_view data);
// The text of a numeric cell value: integers without a fraction, no exponents.
std::string numText(std::string_view value);
// XML character data and attribute value escaping.
std::string esc(std::string_view text);
// The letters of 1-based column `col`: A to Z, then AA.
std::string columnName(std::uint64_t col);

}  // namespace orbalt::xlsx

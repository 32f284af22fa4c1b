// Spreadsheets sent as downloads: the journal, the reports and the exports of the panel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace orbalt::app {

// Sends the one-sheet workbook of `rows` (the first row the titles) with the column widths as
// the attachment `file`; a workbook that cannot be made answers 500 with the reason.
void sendXLSX(http::Response& w, std::string_view sheet, std::string_view file,
              const std::vector<std::vector<std::string>>& rows, const std::vector<int>& widths);

}  // namespace orbalt::app

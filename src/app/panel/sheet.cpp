/*
 * Builds a one-sheet workbook in memory and sends it as a download; the bytes are made before the
 * download headers are set, so a failure can still be answered as an ordinary error.
 */
#include "app/panel/sheet.h"

#include "app/panel/content.h"
#include "app/panel/web.h"
#include "xlsx/xlsx.h"

namespace orbalt::app {

void sendXLSX(http::Response& w, std::string_view sheet, std::string_view file,
              const std::vector<std::vector<std::string>>& rows, const std::vector<int>& widths) {
  auto bytes = xlsx::Write(sheet, rows, widths);
  if (!bytes) return fail(w, 500, bytes.error().Message());
  w.Header().Set("Content-Type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  w.Header().Set("Content-Disposition", contentDisposition("attachment", file));
  (void)w.Send(200, *bytes);
}

}  // namespace orbalt::app

// Spreadsheet uploads: a file of numbers or clients is parsed once and kept in memory under a
// token, the browser shows a short preview of every sheet, and a later request of a campaign or
// an import names the sheet, whether it has a title row and the column of numbers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "xlsx/xlsx.h"

namespace orbalt::app {

// An uploaded file (a sound, a spreadsheet) is at most 64 MiB; the form around it may add
// 64 KiB of other fields. Nothing beyond is read.
inline constexpr std::uint64_t kUploadFileCap = 64 * 1024 * 1024;
inline constexpr std::uint64_t kUploadTextCap = 64 * 1024;
inline constexpr std::uint64_t kUploadFormCap = kUploadFileCap + kUploadTextCap;

// The user's choice of a kept upload's sheet and columns.
struct listSource {
  std::string token;
  std::int64_t sheet = 0;
  bool header = false;
  std::int64_t number_col = 0;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("token", &listSource::token), base::json::Field("sheet", &listSource::sheet),
      base::json::Field("header", &listSource::header), base::json::Field("number_col", &listSource::number_col));
};

// A chosen sheet: one name per column, and every row exactly as wide.
struct sourceTable {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
};

// The first rows of one sheet, as the upload answer shows it.
struct sheetPreview {
  std::string name;
  base::List<base::List<std::string>> rows;
  std::int64_t total = 0;

  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("name", &sheetPreview::name), base::json::Field("rows", &sheetPreview::rows),
                         base::json::Field("total", &sheetPreview::total));
};

struct uploadAnswer {
  std::string file;
  base::List<sheetPreview> sheets;
  std::string token;

  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("file", &uploadAnswer::file),
                         base::json::Field("sheets", &uploadAnswer::sheets), base::json::Field("token", &uploadAnswer::token));
};

// The spreadsheet column name of a column counted from 1: A..Z, AA, AB, ...
std::string columnName(std::int64_t n);

// The answer for kept sheets: the first 8 rows of each and its row count.
uploadAnswer previewOf(std::string_view token, std::string_view file, const std::vector<xlsx::Sheet>& sheets);

// The kept uploads. Each may hold hundreds of MiB of cells, so besides the two-hour sweep at
// most kMaxKept stay: a new one pushes out the oldest.
class uploadBook {
 public:
  static constexpr std::chrono::hours kMaxAge{2};
  static constexpr std::size_t kMaxKept = 10;

  explicit uploadBook(std::function<base::Time()> now) : now_(std::move(now)) {}

  // Keeps the sheets under a new token.
  std::string keep(std::vector<xlsx::Sheet> sheets, std::string name);
  // The names and rows of the chosen sheet and columns.
  base::Result<sourceTable> rows(const listSource& src) const;

 private:
  struct upload {
    std::shared_ptr<const std::vector<xlsx::Sheet>> sheets;
    std::string name;
    base::Time created;
    std::uint64_t seq = 0;
  };
  const std::function<base::Time()> now_;
  // Held for the map alone; the sheets never change once kept, so they are read outside it.
  mutable std::mutex mu_;
  std::map<std::string, upload, std::less<>> kept_;
  std::uint64_t seq_ = 0;
};

}  // namespace orbalt::app

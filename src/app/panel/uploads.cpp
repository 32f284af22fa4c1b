/*
 * Takes a spreadsheet from the upload form to rows that a later request can use. apiUpload gathers
 * the file in memory, has it parsed and hands the sheets to respondUpload, which builds the
 * preview, stores the sheets in uploads_ and answers with the token. sourceRows later brings that
 * token back to uploadBook::rows, which copies the chosen sheet into a table of even width. The
 * mutex guards the map and the counter only, and old uploads are dropped only inside keep.
 */
#include "app/panel/uploads.h"

#include <algorithm>

#include "app/app.h"
#include "app/panel/multipart.h"
#include "app/panel/web.h"
#include "base/random.h"
#include "base/utf8.h"

namespace orbalt::app {

namespace {
constexpr std::size_t kPreviewRows = 8;
}  // namespace

// Takes one off before each division because there is no zero digit: 52 gives 51 % 26 = 25, "Z",
// then 51 / 26 = 1, "A", so "AZ". Zero or less gives an empty string.
std::string columnName(std::int64_t n) {
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
    n = (n - 1) / 26;
  }
  return out;
}

uploadAnswer previewOf(std::string_view token, std::string_view file, const std::vector<xlsx::Sheet>& sheets) {
  uploadAnswer a;
  a.file = std::string(file);
  a.token = std::string(token);
  a.sheets.SetEmpty();
  for (const auto& s : sheets) {
    sheetPreview p;
    p.name = s.Name;
    p.rows.SetEmpty();
    for (std::size_t i = 0; i < s.Rows.size() && i < kPreviewRows; ++i) {
      p.rows.push_back(base::List<std::string>(s.Rows[i].begin(), s.Rows[i].end()));
    }
    p.total = static_cast<std::int64_t>(s.Rows.size());
    a.sheets.push_back(std::move(p));
  }
  return a;
}

std::string uploadBook::keep(std::vector<xlsx::Sheet> sheets, std::string name) {
  const std::string token = base::RandomHex(24);
  auto kept = std::make_shared<const std::vector<xlsx::Sheet>>(std::move(sheets));
  // Declared outside the locked block, so dropped sheets are freed after the mutex is released.
  std::vector<std::shared_ptr<const std::vector<xlsx::Sheet>>> expired;
  {
    const base::Time now = now_();
    std::lock_guard g(mu_);
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (now.Sub(it->second.created) > kMaxAge) {
        expired.push_back(std::move(it->second.sheets));
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
    // Leaves at most nine before the insert. Order goes by seq because two uploads can share the
    // same clock time.
    while (kept_.size() >= kMaxKept) {
      auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                     [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
      expired.push_back(std::move(oldest->second.sheets));
      kept_.erase(oldest);
    }
    kept_.emplace(token, upload{std::move(kept), std::move(name), now, ++seq_});
  }
  return token;
}

base::Result<sourceTable> uploadBook::rows(const listSource& src) const {
  std::shared_ptr<const std::vector<xlsx::Sheet>> sheets;
  {
    std::lock_guard g(mu_);
    auto it = kept_.find(src.token);
    // The copied pointer keeps the sheets alive even if keep erases the entry meanwhile.
    if (it != kept_.end()) sheets = it->second.sheets;
  }
  if (!sheets) return base::Fail("файл не найден, загрузите его снова");
  if (src.sheet < 0 || src.sheet >= static_cast<std::int64_t>(sheets->size())) return base::Fail("нет такого листа");
  const auto& rows = (*sheets)[static_cast<std::size_t>(src.sheet)].Rows;
  std::size_t width = 0;
  // The title row counts too: rows of 3, 2 and 4 cells give a width of 4.
  for (const auto& r : rows) width = std::max(width, r.size());

  sourceTable t;
  std::size_t first = 0;
  for (std::size_t c = 0; c < width; ++c) {
    std::string name;
    if (src.header && !rows.empty() && c < rows[0].size()) name = std::string(base::TrimSpace(rows[0][c]));
    t.names.push_back(name.empty() ? columnName(static_cast<std::int64_t>(c) + 1) : name);
  }
  if (src.header && !rows.empty()) first = 1;
  // Checked against the width, so a sheet without cells fails here for every column number.
  if (src.number_col < 0 || src.number_col >= static_cast<std::int64_t>(width)) {
    return base::Fail("выберите колонку с номерами");
  }
  t.rows.reserve(rows.size() - first);
  for (std::size_t i = first; i < rows.size(); ++i) {
    std::vector<std::string> row(rows[i].begin(), rows[i].end());
    row.resize(width);
    t.rows.push_back(std::move(row));
  }
  return t;
}

// ---- The panel's route.

void App::apiUpload(http::Response& w, http::Request& r) {
  if (r.Method() != "POST") return failMethod(w);
  constexpr const char* kTooLarge = "файл слишком большой (максимум 64 МБ)";
  // Refused by its announced length before any of it is read.
  if (auto n = r.ContentLength(); n && *n > kUploadFormCap) return fail(w, 400, kTooLarge);
  auto boundary = formBoundary(r.Header("Content-Type"));
  if (!boundary) return fail(w, 400, kTooLarge);
  std::string data;
  multipartReader reader(*boundary, [&r](std::span<char> out) { return r.Read(out, kUploadFormCap); });
  auto form = readForm(
      reader, "file",
      [&data](std::string_view piece) -> base::Result<> {
        data += piece;
        return {};
      },
      kUploadFileCap, kUploadTextCap);
  if (!form) return fail(w, 400, kTooLarge);
  if (!form->hasFile) return fail(w, 400, "нет файла");
  auto sheets = xlsx::Read(data, form->fileName);
  // Swapping with a temporary gives the buffer back at once, while clear() would hold on to its
  // capacity.
  std::string().swap(data);  // the cells are kept, not the file
  if (!sheets) return fail(w, 400, sheets.error().Message());
  respondUpload(w, std::move(*sheets), form->fileName);
}

void App::respondUpload(http::Response& w, std::vector<xlsx::Sheet> sheets, std::string_view name) {
  // The preview must be built before keep, which moves the sheets away; the token is filled in
  // afterwards.
  uploadAnswer answer = previewOf("", name, sheets);
  answer.token = uploads_.keep(std::move(sheets), std::string(name));
  writeJSON(w, answer);
}

base::Result<sourceTable> App::sourceRows(const listSource& src) const { return uploads_.rows(src); }

}  // namespace orbalt::app

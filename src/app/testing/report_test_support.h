// The application with a live administrator session and a fixed wall clock, in a time zone of
// its own, for the tests of the panel's journal, reports and logs; and openpyxl's view of a
// downloaded workbook.
#pragma once

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/testing/test_support.h"
#include "xlsx/testing/test_support.h"

namespace orbalt::app {

// The zone the tests' local days are in: +04:00 all year.
inline constexpr int kZoneOffset = 4 * 3600;

// A local time of the tests' zone.
inline base::Time At(int year, int month, int day, int hour, int minute = 0, int second = 0) {
  return base::Time::Date(year, month, day, hour, minute, second, 0, kZoneOffset);
}

class PanelTest : public AppTest {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) savedTZ_ = tz;
    ::setenv("TZ", "<+04>-4", 1);
    ::tzset();
    Prepare(Config());
    Options opts;
    opts.now = [this] {
      std::lock_guard g(wallMu);
      return wall;
    };
    Adjust(opts);
    Start(std::move(opts));
    session = app->sessions().Start();
  }
  void TearDown() override {
    AppTest::TearDown();
    if (savedTZ_) {
      ::setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // The configuration the application starts with.
  virtual store::Config Config() { return SavableConfig(); }
  // Options beyond the wall clock.
  virtual void Adjust(Options&) {}

  Answer Get(std::string target) {
    return Do(http::TestRequest("GET", std::move(target)).With("Cookie", "orbalt_session=" + session));
  }
  Answer Post(std::string target, std::string body) {
    return Do(http::TestRequest("POST", std::move(target))
                  .With("Cookie", "orbalt_session=" + session)
                  .With("X-Orbalt", "1")
                  .Body(std::move(body)));
  }

  std::mutex wallMu;
  base::Time wall = app::At(2026, 3, 15, 12, 0);
  std::string session;

 private:
  std::optional<std::string> savedTZ_;
};

// What openpyxl reads of a workbook: sheet names, every row's values, column widths.
inline nlohmann::json OpenWorkbook(const testutil::TempDir& dir, const std::string& bytes) {
  const auto path = dir.Write("download.xlsx", bytes);
  const std::string out = xlsx::testing::RunPython(R"(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.worksheets[0]
print(json.dumps({
    "sheets": wb.sheetnames,
    "rows": [[c.value for c in row] for row in ws.iter_rows()],
    "widths": [ws.column_dimensions[openpyxl.utils.get_column_letter(i + 1)].width for i in range(ws.max_column)],
}, ensure_ascii=False))
)",
                                                   {path.string()});
  return nlohmann::json::parse(out);
}

}  // namespace orbalt::app

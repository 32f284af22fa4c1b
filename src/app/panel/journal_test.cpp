// The call journal and its statistics over HTTP, on call records written through the call log;
// the journal's spreadsheet as openpyxl reads it.
#include <gmock/gmock.h>

#include "app/panel/journal.h"
#include "app/testing/report_test_support.h"

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;
using nlohmann::json;

// One call in short form, filled by position in the tables below. The fields that many calls leave
// out come last with defaults, so a new field belongs at the end.
struct Call {
  const char* id;
  base::Time start;
  const char* dir;
  const char* number;
  const char* ext;
  const char* result;
  std::int64_t wait = 0;
  std::int64_t duration = 0;
  const char* line = "";
  const char* imei = "";
  const char* name = "";
  std::vector<std::string> path = {};
};

store::CDR Record(const Call& c) {
  store::CDR r;
  r.id = c.id;
  r.start = c.start;
  // The end is derived, not given: "anna" starts at 10:00:00, waits 7 seconds and talks 100, so
  // she ends at 10:01:47.
  r.end = c.start + std::chrono::seconds(c.wait + c.duration);
  r.dir = c.dir;
  r.number = c.number;
  r.name = c.name;
  r.line = c.line;
  r.imei = c.imei;
  r.ext = c.ext;
  r.path = base::List<std::string>(c.path.begin(), c.path.end());
  r.wait = c.wait;
  r.duration = c.duration;
  r.result = c.result;
  return r;
}

// Each test writes its records with Write and then reads them back through the panel's routes, so
// the call log, the filter and the output are checked together.
class Journal : public PanelTest {
 protected:
  store::Config Config() override {
    auto cfg = SavableConfig();
    // With this country code the national and international forms of a number meet: 010555555 has
    // to find the stored +37410555555.
    cfg.network.country = "374";
    return cfg;
  }
  void Write(const std::vector<Call>& calls) {
    // A failed ASSERT leaves just this helper, not the test that called it; the test goes on with
    // the records written so far.
    for (const auto& c : calls) ASSERT_TRUE(app->cdr().Add(Record(c)));
  }
  // The ids of a JSON journal, in its order.
  static std::vector<std::string> Ids(const Answer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> out;
    for (const auto& r : json::parse(a.body)) out.push_back(r["id"]);
    return out;
  }
};

// The month before, yesterday and today (15 March) of the tests' zone.
const std::vector<Call> kMonth = {
    {"feb", At(2026, 2, 27, 16), "in", "0771234567", "101", "answered", 4, 30},
    {"yesterday", At(2026, 3, 14, 15), "in", "0931112233", "103", "missed", 25, 0, "МТС-1", "L1"},
    {"out", At(2026, 3, 15, 8), "out", "0441112233", "102", "busy", 5, 0, "Транк", "T1"},
    {"internal", At(2026, 3, 15, 9), "internal", "101", "102", "answered", 3, 40},
    {"anna", At(2026, 3, 15, 10), "in", "0991234567", "101", "answered", 7, 100, "МТС-1", "L1",
     "Анна ПЕТРОВА", {"Меню «Главное»", "101"}},
    {"abandoned", At(2026, 3, 15, 11), "in", "+37410555555", "", "abandoned", 31, 0, "МТС-1", "L1"},
};

// kMonth is written oldest first and the answers are expected newest first, so each wanted list
// runs against the order of the table.
TEST_F(Journal, Filters) {
  Write(kMonth);
  const std::string all = "from=2026-02-01&to=2026-03-15";
  const struct {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"abandoned", "anna", "internal", "out"}},  // no dates: today
      {all, {"abandoned", "anna", "internal", "out", "yesterday", "feb"}},
      {"from=2026-03-14&to=2026-03-14", {"yesterday"}},
      {"from=2026-03-14", {"abandoned", "anna", "internal", "out", "yesterday"}},  // to: today
      {"from=junk&to=2026-13-01", {"abandoned", "anna", "internal", "out"}},
      {all + "&result=missed", {"abandoned", "yesterday"}},
      {all + "&result=abandoned", {"abandoned"}},
      {all + "&dir=out", {"out"}},
      {all + "&ext=101", {"anna", "internal", "feb"}},  // and the internal call made from 101
      {all + "&line=T1", {"out"}},
      {all + "&line=т1", {}},
      {all + "&q=%2B374%2099%2012", {"anna"}},  // international form with blanks: the national number
      {all + "&q=%20%20петрова%20", {"anna"}},
      {all + "&q=ПЕТРОВА", {"anna"}},
      {all + "&q=главное", {"anna"}},
      {all + "&q=мтс&result=answered", {"anna"}},
      // A search with a digit also finds numbers that hold its digits.
      {all + "&q=мтс-1&dir=internal", {"internal"}},
      {all + "&q=сидоров", {}},
      {all + "&q=0931", {"yesterday"}},
      {all + "&q=010555555", {"abandoned"}},  // the stored international form, by its national one
      {all + "&limit=2", {"abandoned", "anna"}},
      {all + "&limit=0&dir=in", {"abandoned", "anna", "yesterday", "feb"}},
      {all + "&limit=-3&dir=in", {"abandoned", "anna", "yesterday", "feb"}},
      {all + "&limit=x&dir=in", {"abandoned", "anna", "yesterday", "feb"}},
  };
  // Two cases are easy to misread. "%2B" stands for a plus, because a bare plus in a query means a
  // blank. And "мтс-1" finds the internal call through its digit alone: that record has no line,
  // but its number 101 holds a 1.
  for (const auto& c : cases) EXPECT_EQ(Ids(Get("/api/cdr?" + c.query)), c.want) << c.query;

  // A period without records has to give an empty array, not null.
  EXPECT_EQ(Get("/api/cdr?from=2025-01-01&to=2025-01-31").body, "[]\n");
  // Records go out as the call log keeps them.
  const json first = json::parse(Get("/api/cdr?limit=1").body)[0];
  // Both sides are parsed and dumped again, so the comparison is of the fields and values and not
  // of the order in which the keys were written.
  EXPECT_EQ(first.dump(), json::parse(base::json::Encode(Record(kMonth.back()))).dump());
}

TEST_F(Journal, TheJSONHoldsTheNewest3000AndTheSpreadsheetAll) {
  // Ten seconds apart, the last record starts 34990 seconds after midnight, at 09:43:10. So they
  // all fall on one day, and a request without dates covers them. They share an empty id, and each
  // Add must still succeed.
  for (int i = 0; i < 3500; ++i) {
    ASSERT_TRUE(app->cdr().Add(
        Record({"", At(2026, 3, 15, 0, 0, 0) + std::chrono::seconds(i * 10), "in", "0991234567", "101", "answered"})));
  }
  const Answer newest = Get("/api/cdr");
  ASSERT_EQ(newest.status, 200);
  const auto list = json::parse(newest.body);
  ASSERT_EQ(list.size(), 3000u);
  EXPECT_EQ(list.front()["start"], (At(2026, 3, 15, 0) + std::chrono::seconds(3499 * 10)).RFC3339());
  // Of the indexes 0 to 3499 the newest 3000 are 500 to 3499, so the last one listed starts 5000
  // seconds after midnight, at 01:23:20.
  EXPECT_EQ(list.back()["start"], (At(2026, 3, 15, 0) + std::chrono::seconds(500 * 10)).RFC3339());

  const Answer sheet = Get("/api/cdr/xlsx");
  ASSERT_EQ(sheet.status, 200);
  const json book = OpenWorkbook(dir, sheet.body);
  // The title row and 3500 records: the JSON journal's cap must not reach the spreadsheet.
  EXPECT_EQ(book["rows"].size(), 3501u);
  // Row 0 holds the titles, so row 3500 is the oldest record, and cell 1 is its time.
  EXPECT_EQ(book["rows"][3500][1], "00:00:00");
}

TEST_F(Journal, Spreadsheet) {
  Write({
      {"labels", At(2026, 3, 15, 10, 5, 9), "in", "0991234567", "101", "answered", 7, 100, "МТС-1", "L1",
       "Анна ПЕТРОВА", {"Меню «Главное»", "Очередь «Продажи»", "101"}},
      {"unknown", At(2026, 3, 15, 9), "sideways", "102", "101", "transferred", 0, 12},
      // Written at +05:00: still the 15th on its own clock, the 14th in the tests' zone.
      {"east", base::Time::Date(2026, 3, 15, 0, 10, 0, 0, 5 * 3600), "out", "0441112233", "102", "noanswer", 30, 0},
  });
  // The period has to begin on the 14th: "east" starts at 00:10 on its own clock, which is 23:10
  // of the day before in the tests' zone, and today's records alone would miss it.
  const Answer a = Get("/api/cdr/xlsx?from=2026-03-14");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(a.header.Get("Content-Disposition"), "attachment; filename=\"journal.xlsx\"");
  const json book = OpenWorkbook(dir, a.body);
  EXPECT_EQ(book["sheets"], json::parse(R"(["Журнал звонков"])"));
  EXPECT_EQ(book["widths"], json::parse("[12, 10, 12, 16, 22, 14, 12, 12, 12, 16, 50]"));
  // The rows are ordered by the moment of the call but show each record's own clock, so "east"
  // comes last and still reads 15.03.2026. Waits and talk times are expected as text. "sideways"
  // and "transferred" have no label and leave empty cells.
  EXPECT_EQ(book["rows"], json::parse(R"([
      ["Дата", "Время", "Направление", "Номер", "Клиент", "Линия", "Внутренний", "Ожидание, с", "Разговор, с", "Итог", "Путь"],
      ["15.03.2026", "10:05:09", "входящий", "0991234567", "Анна ПЕТРОВА", "МТС-1", "101", "7", "100", "отвечен",
       "Меню «Главное» → Очередь «Продажи» → 101"],
      ["15.03.2026", "09:00:00", "", "102", "", "", "101", "0", "12", "", ""],
      ["15.03.2026", "00:10:00", "исходящий", "0441112233", "", "", "102", "30", "0", "нет ответа", ""]])"));
}

// The last two codes, and "in " with a trailing blank, hold labelOf to an exact match: another
// case, an empty key or an extra blank gives an empty label.
TEST(JournalLabels, EveryResultAndDirection) {
  const std::pair<const char*, const char*> results[] = {
      {"answered", "отвечен"},     {"missed", "пропущен"},   {"abandoned", "сброшен"},
      {"busy", "занято"},          {"noanswer", "нет ответа"}, {"failed", "ошибка"},
      {"blocked", "заблокирован"}, {"afterhours", "нерабочее время"}, {"ivr", "сообщение"},
      {"rejected", "отклонён"},    {"cancelled", "отменён"},  {"Answered", ""}, {"", ""}};
  for (const auto& [code, label] : results) EXPECT_EQ(labelOf(cdrResultLabels, code), label) << code;
  EXPECT_EQ(labelOf(cdrDirLabels, "internal"), "внутренний");
  EXPECT_EQ(labelOf(cdrDirLabels, "in "), "");
}

// ---- Statistics.

TEST_F(Journal, Statistics) {
  // Between them the calls cover each branch of the count: inbound answered, abandoned and missed,
  // outbound answered and busy, an internal one, and one written at another offset.
  Write({
      {"a", At(2026, 3, 14, 10, 5), "in", "0991", "101", "answered", 10, 100, "L-A"},
      {"b", At(2026, 3, 14, 10, 40), "in", "0992", "", "abandoned", 30, 0, "L-A"},
      {"c", At(2026, 3, 14, 23, 30), "in", "0993", "99", "missed", 20, 0, "L-B"},
      {"d", At(2026, 3, 15, 9), "out", "0994", "102", "answered", 4, 60, "L-B"},
      {"e", At(2026, 3, 15, 9, 30), "internal", "101", "101", "answered", 2, 40},
      // 01:30 on the 15th here, 00:30 on its own clock.
      {"f", base::Time::Date(2026, 3, 15, 0, 30, 0, 0, 3 * 3600), "in", "0995", "99", "answered", 6, 31, "L-A"},
      {"g", At(2026, 3, 15, 11), "out", "0996", "102", "busy", 9, 0, "L-B"},
  });
  std::vector<hourStat> hours(24);
  // Hour 0 is "f" by its own clock; hour 10 holds "a" and the abandoned "b"; hour 23 is the missed
  // "c". Outbound and internal calls do not appear in the hours.
  hours[0] = {1, 0};
  hours[10] = {2, 1};
  hours[23] = {1, 1};
  // Worked by hand: talk is (100 + 60 + 40 + 31) / 4 = 57, rounded down, and the wait is (10 + 6)
  // / 2 = 8, over "a" and "f" alone. Extension 101 has 100 seconds and not 140, because the
  // internal "e" is left out of the extensions. "99" follows "102", as texts sort.
  const std::string want = R"({"answered":2,"avg_talk":57,"avg_wait":8,)"
                           R"("days":[{"answered":1,"day":"2026-03-14","in":3,"missed":2,"out":0},)"
                           R"({"answered":1,"day":"2026-03-15","in":1,"missed":0,"out":2}],)"
                           R"("exts":[{"ext":"101","answered":1,"talk":100,"out":0},)"
                           R"({"ext":"102","answered":0,"talk":60,"out":1},{"ext":"99","answered":1,"talk":31,"out":0}],)"
                           R"("hours":)" +
                           base::json::Encode(base::List<hourStat>(hours.begin(), hours.end())) +
                           R"(,"lines":{"L-A":3,"L-B":3},"missed":2,"out":2,"total_in":4})"
                           "\n";
  // The whole text is compared, so the order of the keys and the closing newline count as well.
  EXPECT_EQ(Get("/api/stats?from=2026-03-14&to=2026-03-15").body, want);

  // Every filter of the journal applies.
  const json out = json::parse(Get("/api/stats?from=2026-03-14&to=2026-03-15&dir=out").body);
  EXPECT_EQ(out["total_in"], 0);
  EXPECT_EQ(out["out"], 2);
  // The busy "g" adds neither talk nor a call to the divisor, so the average is 60 / 1.
  EXPECT_EQ(out["avg_talk"], 60);
  EXPECT_EQ(out["lines"], json::parse(R"({"L-B":2})"));
  // The limit keeps the newest record, "g", so one outbound call is left of the two.
  EXPECT_EQ(json::parse(Get("/api/stats?from=2026-03-14&to=2026-03-15&limit=1").body)["out"], 1);
}

TEST_F(Journal, StatisticsOfAnEmptyPeriod) {
  Write(kMonth);
  // The 24 hours are present even when nothing was counted, while days, exts and lines are empty.
  const std::string zeros = base::json::Encode(base::List<hourStat>(std::vector<hourStat>(24)));
  // The log holds records, but none from this period; both averages have to come out as 0 with no
  // calls to divide by.
  EXPECT_EQ(Get("/api/stats?from=2025-06-01&to=2025-06-30").body,
            R"({"answered":0,"avg_talk":0,"avg_wait":0,"days":[],"exts":[],"hours":)" + zeros +
                R"(,"lines":{},"missed":0,"out":0,"total_in":0})"
                "\n");
}

// The reads answer any method.
TEST_F(Journal, AnyMethodReads) {
  Write(kMonth);
  // The filter is read from the query even in a POST, and the empty body is no error here, unlike
  // in the extension actions.
  EXPECT_THAT(Ids(Post("/api/cdr?dir=out", "")), ElementsAre("out"));
  EXPECT_EQ(Post("/api/stats", "").status, 200);
}

}  // namespace
}  // namespace orbalt::app

// The operator report: its rows from calls, tickets and messages, its order of identifiers, and
// its routes as JSON and as a spreadsheet.
#include <gmock/gmock.h>

#include <algorithm>
#include <random>

#include "app/panel/opreport.h"
#include "app/testing/report_test_support.h"

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;
using nlohmann::json;

// ---- The order.

TEST(OperatorOrder, AStrictWeakOrdering) {
  // Leading zeros, zero written in two ways, the empty identifier, text that starts like a number,
  // and numbers too long for 64 bits. Every pair and triple of these 14 is checked, 2744 triples
  // in all.
  const std::vector<std::string> ids = {"9",   "10", "101", "007", "7",  "1a", "+7", "admin",
                                        "система", "", "0",  "00", "99999999999999999999999999", "100000000000000000000000000"};
  for (const auto& a : ids) {
    // No identifier is less than itself, which std::ranges::sort relies on.
    EXPECT_FALSE(operatorLess(a, a)) << a;
    for (const auto& b : ids) {
      if (operatorLess(a, b)) {
        EXPECT_FALSE(operatorLess(b, a)) << a << " " << b;
      }
      // Distinct identifiers are never equivalent: the order is total.
      if (a != b) {
        EXPECT_TRUE(operatorLess(a, b) || operatorLess(b, a)) << a << " " << b;
      }
      // Transitivity, the property most easily lost when numbers and text are compared by
      // different rules.
      for (const auto& c : ids) {
        if (operatorLess(a, b) && operatorLess(b, c)) {
          EXPECT_TRUE(operatorLess(a, c)) << a << " " << b << " " << c;
        }
      }
    }
  }
  std::vector<std::string> sorted = ids;
  std::ranges::sort(sorted, operatorLess);
  // The empty identifier is not a number, so it opens the second group; there "+" sorts before
  // "1", digits before Latin letters, and Cyrillic last because its UTF-8 bytes are above ASCII.
  EXPECT_EQ(sorted, (std::vector<std::string>{"0", "00", "007", "7", "9", "10", "101", "99999999999999999999999999",
                                              "100000000000000000000000000", "", "+7", "1a", "admin", "система"}));
  // The seed is fixed, so a failing shuffle comes back on the next run. Since the order is total,
  // every shuffle has to end in the same sequence.
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> copy = ids;
    std::shuffle(copy.begin(), copy.end(), rng);
    std::ranges::sort(copy, operatorLess);
    EXPECT_EQ(copy, sorted);
  }
}

// ---- The rows.

base::Time T(int day, int hour) { return At(2026, 3, day, hour); }

// The start time matters only to the route tests, where the store picks calls by period;
// operatorRows takes the calls it is given without looking at their dates.
store::CDR Call(const char* ext, const char* dir, const char* result, std::int64_t wait, std::int64_t duration) {
  store::CDR c;
  c.start = T(15, 10);
  c.ext = ext;
  c.dir = dir;
  c.result = result;
  c.wait = wait;
  c.duration = duration;
  return c;
}

// Outgoing by default, the only direction that is credited to its author.
store::SMS Sent(const char* by, const char* dir = "out") {
  store::SMS m;
  m.time = T(15, 9);
  m.dir = dir;
  m.by = by;
  return m;
}

// One row as "ext name in out out_ok internal talk avg_talk avg_wait t_created t_resolved t_open
// t_overdue sms".
std::string Line(const OperatorReport& r) {
  // An empty name leaves two spaces in a row, as in "104  0".
  return fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {} {}", r.ext, r.name, r.in, r.out, r.out_ok, r.internal,
                     r.talk, r.avg_talk, r.avg_wait, r.t_created, r.t_resolved, r.t_open, r.t_overdue, r.sms);
}

TEST(OperatorRows, FromCallsTicketsAndMessages) {
  store::Config cfg;
  // "105" has neither a name nor any activity, so it must not appear in the result. "9" is listed
  // before "10" in the result only if the numbers are compared by value.
  for (const auto& [number, name] : std::vector<std::pair<const char*, const char*>>{
           {"101", "Анна"}, {"102", "Борис"}, {"105", ""}, {"9", "Девятый"}, {"10", "Десятый"}}) {
    store::Extension e;
    e.number = number;
    e.name = name;
    cfg.extensions.push_back(e);
  }
  // For 101 the two answered calls give a talk time of 100 + 51 = 151 with an average of 75, and a
  // wait of (10 + 5) / 2 = 7; the missed call's 30 seconds don't enter. For 102 the internal
  // call's 40 seconds stay out of the talk time of 60. The call without an extension makes no row.
  const std::vector<store::CDR> calls = {
      Call("101", "in", "answered", 10, 100),  Call("101", "in", "answered", 5, 51),
      Call("101", "in", "missed", 30, 0),      Call("102", "out", "answered", 3, 60),
      Call("102", "out", "busy", 4, 0),        Call("102", "internal", "answered", 1, 40),
      Call("104", "in", "missed", 20, 0),      Call("", "in", "abandoned", 9, 0),
      Call("10", "transfer", "answered", 0, 7),
  };
  // The first ticket was created before either period, so 101 gets no credit for it, yet 102 has
  // it as open and overdue. The last names nobody and adds nothing.
  const std::vector<ticketFacts> tickets = {
      {"101", T(1, 9), "102", "open", {}, true},         // created long ago, still open and overdue
      {"admin", T(15, 8), "102", "in_progress", {}, false},
      {"admin", T(14, 8), "10", "done", T(14, 18), false},  // resolved yesterday
      {"", T(15, 8), "", "open", {}, false},
  };
  // Four of the six count: the incoming one and the one without an author are left out.
  const std::vector<store::SMS> sms = {Sent("admin"), Sent("admin"), Sent("101"), Sent("система"), Sent("102", "in"),
                                       Sent("")};
  // The cases differ only in where the period starts. A day earlier, "10" gains a resolved ticket
  // and "admin" a second created one; the open tickets of 102 stay the same.
  const struct {
    const char* name;
    base::Time from;
    std::vector<std::string> want;
  } cases[] = {
      {"today",
       T(15, 0),
       {"9 Девятый 0 0 0 0 0 0 0 0 0 0 0 0", "10 Десятый 0 0 0 0 7 7 0 0 0 0 0 0",
        "101 Анна 2 0 0 0 151 75 7 0 0 0 0 1", "102 Борис 0 2 1 1 60 60 0 0 0 2 1 0",
        "104  0 0 0 0 0 0 0 0 0 0 0 0", "admin  0 0 0 0 0 0 0 1 0 0 0 2", "система  0 0 0 0 0 0 0 0 0 0 0 1"}},
      {"since yesterday",
       T(14, 0),
       {"9 Девятый 0 0 0 0 0 0 0 0 0 0 0 0", "10 Десятый 0 0 0 0 7 7 0 0 1 0 0 0",
        "101 Анна 2 0 0 0 151 75 7 0 0 0 0 1", "102 Борис 0 2 1 1 60 60 0 0 0 2 1 0",
        "104  0 0 0 0 0 0 0 0 0 0 0 0", "admin  0 0 0 0 0 0 0 2 0 0 0 2", "система  0 0 0 0 0 0 0 0 0 0 0 1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : operatorRows(cfg, calls, tickets, sms, c.from, T(15, 23))) got.push_back(Line(r));
    // Compares whole lists, so the order of the rows is checked along with their numbers.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A configured extension alone doesn't make a row: without a name and without activity the report
// is empty.
TEST(OperatorRows, NothingAtAll) {
  store::Config cfg;
  store::Extension e;
  e.number = "101";
  cfg.extensions.push_back(e);
  EXPECT_TRUE(operatorRows(cfg, {}, {}, {}, T(15, 0), T(15, 23)).empty());
}

// ---- The routes.

class OperatorRoutes : public PanelTest {
 protected:
  // Any extension of the base configuration is removed, since each one with a name would add a row
  // to the expected answers.
  store::Config Config() override {
    auto cfg = SavableConfig();
    cfg.extensions.clear();
    store::Extension e;
    e.number = "101";
    e.name = "Анна";
    e.password = "Secret-101";
    cfg.extensions.push_back(e);
    return cfg;
  }
};

TEST_F(OperatorRoutes, JSONAndSpreadsheet) {
  store::CDR c = Call("101", "out", "answered", 3, 60);
  ASSERT_TRUE(app->cdr().Add(c));
  // The same call again, five days earlier: missing from the default report, which covers the
  // current day, and present in the one for all of March, where the count becomes 2 and the talk
  // time 120.
  c.start = T(10, 10);  // outside the period
  ASSERT_TRUE(app->cdr().Add(c));
  store::SMS m = Sent("admin");
  m.number = "0991234567";
  m.text = "Здравствуйте";
  app->sms().Add(m);

  // Compared as exact bytes: the order of the keys, the closing newline, and the absence of the
  // helper fields such as talkN and hasAnyData are all part of the check.
  const std::string want =
      R"([{"ext":"101","name":"Анна","in":0,"out":1,"out_ok":1,"internal":0,"talk":60,"avg_talk":60,"avg_wait":0,)"
      R"("t_created":0,"t_resolved":0,"t_open":0,"t_overdue":0,"sms":0},)"
      R"({"ext":"admin","name":"","in":0,"out":0,"out_ok":0,"internal":0,"talk":0,"avg_talk":0,"avg_wait":0,)"
      R"("t_created":0,"t_resolved":0,"t_open":0,"t_overdue":0,"sms":1}])"
      "\n";
  EXPECT_EQ(Get("/api/reports/operators").body, want);
  // A trailing slash changes nothing.
  EXPECT_EQ(Get("/api/reports/operators/").body, want);
  EXPECT_EQ(Get("/api/reports/operators/html?dir=in&ext=999").body, want);  // the journal's filters do nothing
  EXPECT_EQ(Get("/api/reports/operators?from=2026-03-01&to=2026-03-31").body,
            R"([{"ext":"101","name":"Анна","in":0,"out":2,"out_ok":2,"internal":0,"talk":120,"avg_talk":60,)"
            R"("avg_wait":0,"t_created":0,"t_resolved":0,"t_open":0,"t_overdue":0,"sms":0},)"
            R"({"ext":"admin","name":"","in":0,"out":0,"out_ok":0,"internal":0,"talk":0,"avg_talk":0,"avg_wait":0,)"
            R"("t_created":0,"t_resolved":0,"t_open":0,"t_overdue":0,"sms":1}])"
            "\n");
  // In a period without activity the named extension keeps its row of zeros, while "admin"
  // disappears, as nothing but its message put it in the report. POST is answered like GET.
  EXPECT_EQ(Post("/api/reports/operators?from=2025-01-01&to=2025-01-02", "").body,
            R"([{"ext":"101","name":"Анна","in":0,"out":0,"out_ok":0,"internal":0,"talk":0,"avg_talk":0,)"
            R"("avg_wait":0,"t_created":0,"t_resolved":0,"t_open":0,"t_overdue":0,"sms":0}])"
            "\n");

  const Answer sheet = Get("/api/reports/operators/xlsx");
  ASSERT_EQ(sheet.status, 200) << sheet.body;
  EXPECT_EQ(sheet.header.Get("Content-Disposition"), "attachment; filename=\"operators.xlsx\"");
  // The workbook is opened and read back, so the test checks what a spreadsheet program would find
  // in it and not the bytes of the file.
  const json book = OpenWorkbook(dir, sheet.body);
  EXPECT_EQ(book["sheets"], json::parse(R"(["По операторам"])"));
  EXPECT_EQ(book["widths"], json::parse("[10, 24, 12, 12, 12, 12, 14, 14, 16, 12, 12, 12, 12, 12]"));
  // The cells are text, numbers included. "admin" has a title in the sheet, while its name in the
  // JSON stays empty.
  EXPECT_EQ(book["rows"], json::parse(R"([
      ["Номер", "Сотрудник", "Принято входящих", "Исходящих", "Исходящих с ответом", "Внутренних",
       "Время разговоров, с", "Средний разговор, с", "Среднее ожидание клиента, с", "Создал заявок",
       "Решил заявок", "Открытых заявок", "Просроченных заявок", "Отправил SMS"],
      ["101", "Анна", "0", "1", "1", "0", "60", "60", "0", "0", "0", "0", "0", "0"],
      ["admin", "Администратор", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "1"]])"));
}

// Takes tickets through the store and reportTickets, which the tests of operatorRows go around by
// passing ticketFacts directly.
TEST_F(OperatorRoutes, TicketsOfTheStore) {
  store::Ticket late;
  late.title = "Просрочена";
  late.assignee = "101";
  late.due = T(15, 11);  // an hour before the report
  ASSERT_TRUE(app->tickets().Create("101", late));
  store::Ticket solved;
  solved.title = "Решена";
  solved.assignee = "101";
  // Created without an author, so the report shows one created ticket for 101 and not two.
  ASSERT_TRUE(app->tickets().Create("", solved));
  store::TicketChange close;
  close.status = "done";
  // Uses the identifier that the ticket has after Create. Closing it has to record the time as
  // well, since a resolved ticket counts only if that time lies in the period.
  ASSERT_TRUE(app->tickets().Change(solved.id, "101", close));
  // The late ticket is both open and overdue; the closed one counts as resolved and no longer as
  // open.
  EXPECT_EQ(Get("/api/reports/operators").body,
            R"([{"ext":"101","name":"Анна","in":0,"out":0,"out_ok":0,"internal":0,"talk":0,"avg_talk":0,)"
            R"("avg_wait":0,"t_created":1,"t_resolved":1,"t_open":1,"t_overdue":1,"sms":0}])"
            "\n");
}

// A missing name, an empty one, an unknown one and one in another letter case are all refused
// alike: report names are matched exactly.
TEST_F(OperatorRoutes, OtherReports) {
  for (const char* path : {"/api/reports", "/api/reports/", "/api/reports/calls", "/api/reports/Operators"}) {
    const Answer a = Get(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "{\"error\":\"нет такого отчёта\"}\n") << path;
  }
}

}  // namespace
}  // namespace orbalt::app

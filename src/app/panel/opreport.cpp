// The operator report: "reports/operators" as JSON and "reports/operators/xlsx".
#include "app/panel/opreport.h"

#include <algorithm>
#include <map>

#include "app/app.h"
#include "app/panel/sheet.h"
#include "app/panel/web.h"

namespace orbalt::app {
namespace {

// Empty text is not a number here, so operatorLess places it among the other identifiers. Only
// ASCII digits count, whatever the locale.
bool allDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Text of zeros only becomes empty, which makes "0" and "00" equal in value and less than every
// other number.
std::string_view withoutLeadingZeros(std::string_view s) {
  const auto first = s.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

bool within(base::Time t, base::Time from, base::Time to) { return !t.Before(from) && !t.After(to); }

}  // namespace

bool operatorLess(std::string_view a, std::string_view b) {
  const bool numA = allDigits(a), numB = allDigits(b);
  // Exactly one of the two is a number, and it goes first: numA is true just when that one is `a`.
  if (numA != numB) return numA;
  if (!numA) return a < b;
  // Compared as digits, so that no length of number overflows anything.
  const std::string_view va = withoutLeadingZeros(a), vb = withoutLeadingZeros(b);
  // Without leading zeros the longer number is the larger: "9" comes before "10". At equal length
  // the order of bytes is the order of values.
  if (va.size() != vb.size()) return va.size() < vb.size();
  if (va != vb) return va < vb;
  // Equal values can still differ in their zeros; comparing the text keeps distinct identifiers
  // from being equivalent, so the sorted result doesn't depend on the input order.
  return a < b;
}

std::vector<OperatorReport> operatorRows(const store::Config& cfg, const std::vector<store::CDR>& calls,
                                         const std::vector<ticketFacts>& tickets,
                                         const std::vector<store::SMS>& sms, base::Time from, base::Time to) {
  std::map<std::string, OperatorReport, std::less<>> rows;
  // Creates the row at the first mention of an identifier, so calls, tickets and messages may name
  // someone who is not in the configuration.
  auto row = [&rows](const std::string& id) -> OperatorReport& {
    OperatorReport& r = rows[id];
    r.ext = id;
    return r;
  };
  for (const auto& e : cfg.extensions) row(e.number).name = e.name;

  for (const auto& c : calls) {
    if (c.ext.empty()) continue;
    OperatorReport& r = row(c.ext);
    // Set before the call's result is looked at: a single missed call is enough for a row of
    // zeros.
    r.hasAnyData = true;
    const bool answered = c.result == "answered";
    if (c.dir == "out") {
      ++r.out;
      if (answered) ++r.out_ok;
    } else if (c.dir == "internal") {
      // Internal calls count whatever their result, and their duration stays out of the talk time.
      ++r.internal;
      continue;
    } else if (c.dir == "in") {
      // A missed incoming call adds neither to the count nor to the waiting time, so the average
      // wait covers answered calls only.
      if (!answered) continue;
      ++r.in;
      r.waitSum += c.wait;
      ++r.waitN;
    }
    // Calls with any other direction get here too: they add talk time without being counted as
    // incoming or outgoing.
    if (answered) {
      r.talk += c.duration;
      ++r.talkN;
    }
  }

  for (const auto& t : tickets) {
    // Author and assignee are credited separately, so one ticket can feed two rows.
    if (!t.createdBy.empty() && within(t.created, from, to)) {
      OperatorReport& r = row(t.createdBy);
      ++r.t_created;
      r.hasAnyData = true;
    }
    if (t.assignee.empty()) continue;
    OperatorReport& r = row(t.assignee);
    if (t.status == "done") {
      if (within(t.resolved, from, to)) {
        ++r.t_resolved;
        r.hasAnyData = true;
      }
    } else {
      // Tickets not yet done count whatever their dates; the period limits only creation and
      // resolution.
      ++r.t_open;
      r.hasAnyData = true;
      if (t.overdue) ++r.t_overdue;
    }
  }

  for (const auto& m : sms) {
    if (m.dir != "out" || m.by.empty()) continue;
    OperatorReport& r = row(m.by);
    ++r.sms;
    r.hasAnyData = true;
  }

  std::vector<OperatorReport> out;
  for (auto& [_, r] : rows) {
    // Drops rows with nothing to show, such as an assignee whose only ticket was resolved outside
    // the period.
    if (r.name.empty() && !r.hasAnyData) continue;
    // Whole seconds, rounded down: 151 over 2 calls gives 75. Without calls the average stays 0.
    if (r.talkN > 0) r.avg_talk = r.talk / r.talkN;
    if (r.waitN > 0) r.avg_wait = r.waitSum / r.waitN;
    out.push_back(std::move(r));
  }
  // The map was ordered by bytes, which would put "10" before "9".
  std::ranges::sort(out, operatorLess, &OperatorReport::ext);
  return out;
}

std::vector<std::vector<std::string>> operatorSheet(const std::vector<OperatorReport>& rows) {
  std::vector<std::vector<std::string>> sheet;
  sheet.reserve(rows.size() + 1);
  // The titles, the cells below and operatorWidths share one order of 14 columns; a change to one
  // needs the same change in the others.
  sheet.push_back({"Номер", "Сотрудник", "Принято входящих", "Исходящих", "Исходящих с ответом", "Внутренних",
                   "Время разговоров, с", "Средний разговор, с", "Среднее ожидание клиента, с", "Создал заявок",
                   "Решил заявок", "Открытых заявок", "Просроченных заявок", "Отправил SMS"});
  for (const auto& r : rows) {
    sheet.push_back({r.ext, r.ext == "admin" ? "Администратор" : r.name, std::to_string(r.in), std::to_string(r.out),
                     std::to_string(r.out_ok), std::to_string(r.internal), std::to_string(r.talk),
                     std::to_string(r.avg_talk), std::to_string(r.avg_wait), std::to_string(r.t_created),
                     std::to_string(r.t_resolved), std::to_string(r.t_open), std::to_string(r.t_overdue),
                     std::to_string(r.sms)});
  }
  return sheet;
}

std::vector<int> operatorWidths() { return {10, 24, 12, 12, 12, 12, 14, 14, 16, 12, 12, 12, 12, 12}; }

// ---- The route.

std::vector<OperatorReport> App::operatorReport(const http::Request& r) {
  // One reading of the clock serves both the period and the overdue marks, so they can't disagree
  // within a report.
  const base::Time today = now();
  const base::Time from = parseDay(r.Query("from"), false, today);
  const base::Time to = parseDay(r.Query("to"), true, today);
  const auto calls = cdr_->Query(from, to, nullptr, 0);
  const auto tickets = reportTickets(today);
  const auto sent = sms_->Query(
      from, to, [](const store::SMS& m) { return m.dir == "out" && !m.by.empty(); }, 0);
  return operatorRows(store_->Get(), calls, tickets, sent, from, to);
}

void App::apiReports(http::Response& w, http::Request& r, const std::vector<std::string>& seg) {
  if (seg.size() < 2 || seg[1] != "operators") return fail(w, 404, "нет такого отчёта");
  const auto rows = operatorReport(r);
  // Any other third segment is ignored and gets the JSON answer.
  if (seg.size() > 2 && seg[2] == "xlsx") {
    return sendXLSX(w, "По операторам", "operators.xlsx", operatorSheet(rows), operatorWidths());
  }
  writeJSON(w, base::List<OperatorReport>(rows.begin(), rows.end()));
}

std::vector<ticketFacts> App::reportTickets(base::Time now) {
  std::vector<ticketFacts> out;
  // No period is applied here, since open tickets count whatever their age; operatorRows checks
  // the dates.
  for (const auto& t : tickets_->List({})) {
    // Filled by position: the order must follow ticketFacts, where swapped strings or times would
    // still compile.
    out.push_back({t.created_by, t.created, t.assignee, t.status, t.resolved, t.Overdue(now)});
  }
  return out;
}

}  // namespace orbalt::app

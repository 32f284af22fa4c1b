// The call journal and its statistics: "cdr", "cdr/xlsx" and "stats".
#include "app/panel/journal.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "app/app.h"
#include "app/panel/sheet.h"
#include "app/panel/web.h"
#include "base/utf8.h"
#include "sip/text.h"
#include "store/phone.h"

namespace orbalt::app {
namespace {

// The JSON journal's longest answer; the spreadsheet and the statistics take every record.
constexpr int kJournalMax = 3000;

bool hasDigit(std::string_view s) {
  return std::ranges::any_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Shared by the filter and the statistics, so that "missed" selects the same inbound calls that
// the statistics count as missed.
bool missedOrAbandoned(std::string_view result) { return result == "missed" || result == "abandoned"; }

}  // namespace

// Keys are compared exactly, with no trimming or case folding. The returned view points at the
// table's own text, so the table's strings must outlive it.
std::string_view labelOf(labelTable table, std::string_view key) {
  for (const auto& [k, label] : table) {
    if (k == key) return label;
  }
  return {};
}

std::string sheetDate(const base::Time& t) { return fmt::format("{:02d}.{:02d}.{:04d}", t.Day(), t.Month(), t.Year()); }

std::string sheetTime(const base::Time& t) {
  return fmt::format("{:02d}:{:02d}:{:02d}", t.Hour(), t.Minute(), t.Second());
}

// ---- The filter.

cdrFilter cdrFilter::Of(std::string dir, std::string result, std::string ext, std::string line, std::string_view q,
                        std::string_view country) {
  cdrFilter f;
  f.dir = std::move(dir);
  f.result = std::move(result);
  f.ext = std::move(ext);
  f.line = std::move(line);
  // accepts lower-cases the record's text but not q, so q has to be lower-cased here.
  f.q = base::ToLower(base::TrimSpace(q));
  f.qDigits = hasDigit(f.q);
  // Without a digit qCanon stays empty, and an empty string is found in every number; qDigits
  // keeps accepts from using it then.
  if (f.qDigits) f.qCanon = store::Canon(f.q, country);
  f.country = std::string(country);
  return f;
}

bool cdrFilter::accepts(const store::CDR& c) const {
  if (!dir.empty() && c.dir != dir) return false;
  if (!result.empty()) {
    // "missed" takes both results, while "abandoned" takes just itself.
    if (result == "missed" ? !missedOrAbandoned(c.result) : c.result != result) return false;
  }
  if (!ext.empty() && c.ext != ext && c.number != ext) return false;
  if (!line.empty() && c.imei != line) return false;
  if (q.empty()) return true;
  // The fields are joined by blanks in this order, so a search may span neighbours: "петрова 101"
  // finds a record with the name "Анна ПЕТРОВА" and ext 101.
  std::string text = c.number + " " + c.name + " " + c.ext + " " + c.line;
  for (const auto& step : c.path) text += " " + step;
  if (base::ToLower(text).find(q) != std::string::npos) return true;
  return qDigits && store::Canon(c.number, country).find(qCanon) != std::string::npos;
}

// ---- The spreadsheet.

std::vector<std::vector<std::string>> journalRows(const cdrRecords& records) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(records.size() + 1);
  // Eleven titles; the cells of each row below and journalWidths must keep the same number and
  // order.
  rows.push_back({"Дата", "Время", "Направление", "Номер", "Клиент", "Линия", "Внутренний", "Ожидание, с",
                  "Разговор, с", "Итог", "Путь"});
  for (const auto& record : records) {
    const store::CDR& c = *record;
    std::string path;
    for (const auto& step : c.path) {
      if (!path.empty()) path += " → ";
      path += step;
    }
    // Counts of seconds go out as text, and a direction or result without a label leaves its cell
    // empty.
    rows.push_back({sheetDate(c.start), sheetTime(c.start), std::string(labelOf(cdrDirLabels, c.dir)), c.number,
                    c.name, c.line, c.ext, std::to_string(c.wait), std::to_string(c.duration),
                    std::string(labelOf(cdrResultLabels, c.result)), std::move(path)});
  }
  return rows;
}

std::vector<int> journalWidths() { return {12, 10, 12, 16, 22, 14, 12, 12, 12, 16, 50}; }

// ---- The statistics.

cdrStats computeStats(const cdrRecords& records) {
  cdrStats s;
  std::map<std::string, dayStat, std::less<>> days;
  std::map<std::string, extStat, std::less<>> exts;
  std::int64_t waitSum = 0, talkSum = 0, talkN = 0;
  for (const auto& record : records) {
    const store::CDR& c = *record;
    const std::string day = c.start.DateString();
    // The entry is made before the direction is looked at, so a day with nothing but internal
    // calls is still listed, with zeros.
    dayStat& d = days[day];
    d.day = day;
    hourStat& h = s.hours[static_cast<std::size_t>(c.start.Hour())];
    const bool answered = c.result == "answered";
    if (c.dir == "in") {
      ++d.in;
      ++h.in;
      ++s.total_in;
      // Other inbound results, such as "blocked", raise the inbound totals alone, so answered plus
      // missed may be less than total_in.
      if (answered) {
        ++d.answered;
        ++s.answered;
        waitSum += c.wait;
      } else if (missedOrAbandoned(c.result)) {
        ++d.missed;
        ++h.missed;
        ++s.missed;
      }
    } else if (c.dir == "out") {
      ++d.out;
      ++s.out;
    }
    // Internal and outbound calls count here too, which is why the average talk needs talkN and
    // not s.answered as its divisor.
    if (answered) {
      talkSum += c.duration;
      ++talkN;
    }
    // An unanswered call also creates the extension's entry, so it may be listed with zeros.
    if (!c.ext.empty() && c.dir != "internal") {
      extStat& e = exts[c.ext];
      e.ext = c.ext;
      if (answered) {
        e.talk += c.duration;
        ++(c.dir == "in" ? e.answered : e.out);
      }
    }
    if (!c.line.empty()) ++s.lines[c.line];
  }
  // The maps are ordered by their keys' bytes: the day texts, and the extensions as texts
  // ("101" before "99").
  for (auto& [_, d] : days) s.days.push_back(std::move(d));
  for (auto& [_, e] : exts) s.exts.push_back(std::move(e));
  // Whole seconds, rounded down: 231 seconds over 4 calls give 57. The checks avoid dividing by
  // zero when nothing was answered.
  if (talkN > 0) s.avg_talk = talkSum / talkN;
  if (s.answered > 0) s.avg_wait = waitSum / s.answered;
  return s;
}

// ---- The routes.

cdrRecords App::cdrQuery(const http::Request& r, int cap) {
  const base::Time today = now();
  const base::Time from = parseDay(r.Query("from"), false, today);
  const base::Time to = parseDay(r.Query("to"), true, today);
  const cdrFilter f = cdrFilter::Of(r.Query("dir"), r.Query("result"), r.Query("ext"), r.Query("line"),
                                    r.Query("q"), store_->Get().network.country);
  // A missing, unreadable or negative limit becomes 0, meaning no limit. With a cap of 3000, 0 and
  // 5000 both become 3000, and 2 stays 2.
  int limit = std::max(sip::AtoiInt(r.Query("limit")).value_or(0), 0);
  if (cap > 0 && (limit == 0 || limit > cap)) limit = cap;
  return cdr_->QueryShared(from, to, [&f](const store::CDR& c) { return f.accepts(c); }, limit);
}

void App::apiCDR(http::Response& w, http::Request& r, const std::vector<std::string>& seg) {
  if (seg.size() > 1 && seg[1] == "xlsx") {
    return sendXLSX(w, "Журнал звонков", "journal.xlsx", journalRows(cdrQuery(r)), journalWidths());
  }
  base::List<store::CDR> records = base::List<store::CDR>::Empty();
  for (const auto& c : cdrQuery(r, kJournalMax)) records.push_back(*c);
  writeJSON(w, records);
}

// No cap is passed, but a "limit" in the request still narrows the records counted.
void App::apiStats(http::Response& w, http::Request& r) { writeJSON(w, computeStats(cdrQuery(r))); }

}  // namespace orbalt::app

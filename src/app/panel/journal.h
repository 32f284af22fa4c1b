// The call journal as the panel asks for it: the filter over the call log, its spreadsheet, and
// the statistics computed from the same records. Days and hours are those of each record's own
// start as it was written (the offset stored with it), not of today's zone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "store/cdr.h"

namespace orbalt::app {

using labelTable = std::span<const std::pair<std::string_view, std::string_view>>;

// The spreadsheet's words for a call's direction and result.
inline constexpr std::pair<std::string_view, std::string_view> kCDRDirLabels[] = {
    {"in", "входящий"}, {"out", "исходящий"}, {"internal", "внутренний"}};
inline constexpr std::pair<std::string_view, std::string_view> kCDRResultLabels[] = {
    {"answered", "отвечен"},      {"missed", "пропущен"},        {"abandoned", "сброшен"},
    {"busy", "занято"},           {"noanswer", "нет ответа"},    {"failed", "ошибка"},
    {"blocked", "заблокирован"},  {"afterhours", "нерабочее время"}, {"ivr", "сообщение"},
    {"rejected", "отклонён"},     {"cancelled", "отменён"}};
inline constexpr labelTable cdrDirLabels = kCDRDirLabels;
inline constexpr labelTable cdrResultLabels = kCDRResultLabels;

// The label of `key` in the table; empty for a key it does not hold.
std::string_view labelOf(labelTable table, std::string_view key);

// Which records the journal shows. Empty fields select everything.
struct cdrFilter {
  std::string dir;     // exactly
  std::string result;  // exactly, but "missed" also selects "abandoned"
  std::string ext;     // the record's ext, or its number (the caller of an internal call)
  std::string line;    // the line's identifier (`imei`) exactly
  std::string q;       // trimmed and lower-cased search text
  std::string qCanon;  // the canonical form of q when it holds a digit, else empty
  bool qDigits = false;
  std::string country;  // numbers are compared in canonical form with this country code

  // The filter of the panel's parameters; `country` is the configured country code.
  static cdrFilter Of(std::string dir, std::string result, std::string ext, std::string line, std::string_view q,
                      std::string_view country);
  bool accepts(const store::CDR& c) const;
};

// The records of a query, shared with the call log.
using cdrRecords = std::vector<std::shared_ptr<const store::CDR>>;

// The journal's spreadsheet: the title row, then one row per record in the order given.
std::vector<std::vector<std::string>> journalRows(const cdrRecords& records);
// The widths of journalRows' columns.
std::vector<int> journalWidths();

// One day of the statistics ("YYYY-MM-DD").
struct dayStat {
  std::int64_t answered = 0;
  std::string day;
  std::int64_t in = 0;
  std::int64_t missed = 0;
  std::int64_t out = 0;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("answered", &dayStat::answered), base::json::Field("day", &dayStat::day),
      base::json::Field("in", &dayStat::in), base::json::Field("missed", &dayStat::missed),
      base::json::Field("out", &dayStat::out));
};

// One hour of the day, over every day of the period.
struct hourStat {
  std::int64_t in = 0;
  std::int64_t missed = 0;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("in", &hourStat::in), base::json::Field("missed", &hourStat::missed));
};

// One extension: answered inbound calls, talk seconds of its answered calls, answered calls in
// any other direction.
struct extStat {
  std::string ext;
  std::int64_t answered = 0;
  std::int64_t talk = 0;
  std::int64_t out = 0;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("ext", &extStat::ext), base::json::Field("answered", &extStat::answered),
      base::json::Field("talk", &extStat::talk), base::json::Field("out", &extStat::out));
};

struct cdrStats {
  std::int64_t answered = 0;  // inbound, answered
  std::int64_t avg_talk = 0;  // over answered calls of any direction
  std::int64_t avg_wait = 0;  // over answered inbound calls
  base::List<dayStat> days = base::List<dayStat>::Empty();
  base::List<extStat> exts = base::List<extStat>::Empty();
  std::array<hourStat, 24> hours{};
  base::Map<std::int64_t> lines = base::Map<std::int64_t>::Empty();
  std::int64_t missed = 0;  // inbound, missed or abandoned
  std::int64_t out = 0;
  std::int64_t total_in = 0;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("answered", &cdrStats::answered), base::json::Field("avg_talk", &cdrStats::avg_talk),
      base::json::Field("avg_wait", &cdrStats::avg_wait), base::json::Field("days", &cdrStats::days),
      base::json::Field("exts", &cdrStats::exts), base::json::Field("hours", &cdrStats::hours),
      base::json::Field("lines", &cdrStats::lines), base::json::Field("missed", &cdrStats::missed),
      base::json::Field("out", &cdrStats::out), base::json::Field("total_in", &cdrStats::total_in));
};

// The statistics of the records, in any order.
cdrStats computeStats(const cdrRecords& records);

// "DD.MM.YYYY" and "HH:MM:SS" of the time at its own offset.
std::string sheetDate(const base::Time& t);
std::string sheetTime(const base::Time& t);

}  // namespace orbalt::app

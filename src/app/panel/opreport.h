// The report by staff member: calls taken and made, talk and waiting times, tickets and text
// messages over a period, one row per extension or other author.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "store/cdr.h"
#include "store/config.h"
#include "store/sms.h"

namespace orbalt::app {

// What the report reads of one ticket, taken at the moment of the request.
struct ticketFacts {
  std::string createdBy;
  base::Time created;
  std::string assignee;
  std::string status;
  base::Time resolved;
  bool overdue = false;  // at the moment of the request
};

struct OperatorReport {
  std::string ext;
  std::string name;
  std::int64_t in = 0;
  std::int64_t out = 0;
  std::int64_t out_ok = 0;
  std::int64_t internal = 0;
  std::int64_t talk = 0;
  std::int64_t avg_talk = 0;
  std::int64_t avg_wait = 0;
  std::int64_t t_created = 0;
  std::int64_t t_resolved = 0;
  std::int64_t t_open = 0;
  std::int64_t t_overdue = 0;
  std::int64_t sms = 0;
  // Not written: what the averages are made of, and whether anything was attributed to it.
  std::int64_t talkN = 0;
  std::int64_t waitSum = 0;
  std::int64_t waitN = 0;
  bool hasAnyData = false;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("ext", &OperatorReport::ext), base::json::Field("name", &OperatorReport::name),
      base::json::Field("in", &OperatorReport::in), base::json::Field("out", &OperatorReport::out),
      base::json::Field("out_ok", &OperatorReport::out_ok), base::json::Field("internal", &OperatorReport::internal),
      base::json::Field("talk", &OperatorReport::talk), base::json::Field("avg_talk", &OperatorReport::avg_talk),
      base::json::Field("avg_wait", &OperatorReport::avg_wait),
      base::json::Field("t_created", &OperatorReport::t_created),
      base::json::Field("t_resolved", &OperatorReport::t_resolved),
      base::json::Field("t_open", &OperatorReport::t_open), base::json::Field("t_overdue", &OperatorReport::t_overdue),
      base::json::Field("sms", &OperatorReport::sms));
};

// The report's order of identifiers, a strict weak ordering: identifiers of ASCII digits only
// come first, by value (however long), equal values by text ("007" before "7"); every other
// identifier follows, by bytes.
bool operatorLess(std::string_view a, std::string_view b);

// The rows of the period [from, to]: every configured extension with a name, and every
// identifier that calls, tickets or sent messages name; `calls` and `sms` are the period's.
std::vector<OperatorReport> operatorRows(const store::Config& cfg, const std::vector<store::CDR>& calls,
                                         const std::vector<ticketFacts>& tickets,
                                         const std::vector<store::SMS>& sms, base::Time from, base::Time to);

// The report's spreadsheet: the title row, then one row per report row.
std::vector<std::vector<std::string>> operatorSheet(const std::vector<OperatorReport>& rows);
std::vector<int> operatorWidths();

}  // namespace orbalt::app

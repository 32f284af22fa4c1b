// Purges of old data by period: what a request asks, how its days become a period, and the
// summary of what went. The deleting is done inside each store, by the campaign manager and by
// the application's own log purge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace orbalt::app {

// The body of a purge; every key may be missing.
struct purgeReq {
  std::string kind;  // "sms", "calls", "chats", "notes", "clients", "orgs", "tickets", "campaigns", "logs", "all"
  std::string from;  // first day, YYYY-MM-DD; empty: no lower bound
  std::string to;    // last day, included; empty: no upper bound
  std::string password;
  bool dry = false;
  bool backup = false;
  std::string dir;
  std::string result;
  std::string ext;
  std::string line;
  std::string number;
  std::int64_t min_dur = 0;
  std::int64_t max_dur = 0;
  bool only_rec = false;
  std::string status;
  std::string text;
  std::string chat;
  std::string chat_kind;
  bool whole = false;
  std::string author;
  bool files_only = false;
  std::string tag;
  std::string manager;
  std::string org;
  std::string vip;
  std::string black;
  bool with_members = false;
  std::string priority;
  base::List<std::string> logs;
  base::List<std::string> parts;

  // The period's bounds: the midnight that starts the from-day and the one that ends the
  // to-day (a zero time for a missing bound).
  base::Result<std::pair<base::Time, base::Time>> period() const;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("kind", &purgeReq::kind), base::json::Field("from", &purgeReq::from),
      base::json::Field("to", &purgeReq::to), base::json::Field("password", &purgeReq::password),
      base::json::Field("dry", &purgeReq::dry), base::json::Field("backup", &purgeReq::backup),
      base::json::Field("dir", &purgeReq::dir), base::json::Field("result", &purgeReq::result),
      base::json::Field("ext", &purgeReq::ext), base::json::Field("line", &purgeReq::line),
      base::json::Field("number", &purgeReq::number), base::json::Field("min_dur", &purgeReq::min_dur),
      base::json::Field("max_dur", &purgeReq::max_dur), base::json::Field("only_rec", &purgeReq::only_rec),
      base::json::Field("status", &purgeReq::status), base::json::Field("text", &purgeReq::text),
      base::json::Field("chat", &purgeReq::chat), base::json::Field("chat_kind", &purgeReq::chat_kind),
      base::json::Field("whole", &purgeReq::whole), base::json::Field("author", &purgeReq::author),
      base::json::Field("files_only", &purgeReq::files_only), base::json::Field("tag", &purgeReq::tag),
      base::json::Field("manager", &purgeReq::manager), base::json::Field("org", &purgeReq::org),
      base::json::Field("vip", &purgeReq::vip), base::json::Field("black", &purgeReq::black),
      base::json::Field("with_members", &purgeReq::with_members), base::json::Field("priority", &purgeReq::priority),
      base::json::Field("logs", &purgeReq::logs), base::json::Field("parts", &purgeReq::parts));
};

// How many of each kind went (or would go), by counter key.
using purgeCounts = base::Map<std::int64_t>;

// "label: count" for every counter above 0, by key in byte order, joined by ", "; "ничего"
// when none is.
std::string purgeSummary(const purgeCounts& counts);

// Whether `t` lies in [from, to), a zero bound leaving its side open.
bool inRange(base::Time t, base::Time from, base::Time to);

// The decimal digits of the text.
std::string digitsOf(std::string_view text);

}  // namespace orbalt::app

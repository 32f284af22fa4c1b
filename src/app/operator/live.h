// What the operator workplace reads of the exchange's live state and its logs: the snapshot its
// event stream sends every second, the rows of its call journal and its text-message threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "pbx/call.h"
#include "pbx/pbx.h"
#include "store/cdr.h"
#include "store/config.h"
#include "store/contacts.h"

namespace orbalt::app {

// The same local time of day so many calendar months and days before `t` (a day that does not
// exist in that month carries over, as dates do).
base::Time calendarBack(base::Time t, int months, int days);

// One text-message conversation: every message exchanged with one number in canonical form.
struct SMSThread {
  std::string number;  // as written in the newest message
  std::string name;
  std::string contact;
  std::string last;
  std::string last_dir;
  base::Time time;
  std::int64_t unread = 0;
  std::int64_t count = 0;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("number", &SMSThread::number), base::json::Field("name", &SMSThread::name),
      base::json::OmitEmpty("contact", &SMSThread::contact), base::json::Field("last", &SMSThread::last),
      base::json::Field("last_dir", &SMSThread::last_dir), base::json::Field("time", &SMSThread::time),
      base::json::Field("unread", &SMSThread::unread), base::json::Field("count", &SMSThread::count));
};

// A request body that names a conversation's number.
struct numberBody {
  std::string number;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("number", &numberBody::number));
};

// One row of the operator's call journal: the record, whether a missed caller was answered
// later, and the contact its number belongs to.
struct journalRow : store::CDR {
  bool called_back = false;
  std::string contact;

  static constexpr auto kJsonFields =
      std::tuple_cat(store::CDR::kJsonFields, base::json::Fields(base::json::OmitEmpty("called_back", &journalRow::called_back),
                                                                 base::json::OmitEmpty("contact", &journalRow::contact)));
};

// A live call as the workplace shows it: the engine's row and the contact its number belongs to
// (always written, empty when unknown).
struct callView : pbx::CallInfo {
  std::string contact;

  static constexpr auto kJsonFields =
      std::tuple_cat(pbx::CallInfo::kJsonFields, base::json::Fields(base::json::Field("contact", &callView::contact)));
};

// One extension as the operator's colleagues see it.
struct colleague {
  std::string number;
  std::string name;
  std::string state;  // "offline", "idle", "ringing" or "talking"
  bool dnd = false;
  bool paused = false;
  bool app = false;    // the extension's workplace softphone is registered
  bool phone = false;  // another device of the extension is registered

  bool operator==(const colleague&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("number", &colleague::number), base::json::Field("name", &colleague::name),
      base::json::Field("state", &colleague::state), base::json::Field("dnd", &colleague::dnd),
      base::json::Field("paused", &colleague::paused), base::json::Field("app", &colleague::app),
      base::json::Field("phone", &colleague::phone));
};

// The colleague list: every extension of the engine's rows, in their order.
base::List<colleague> colleaguesOf(const std::vector<pbx::ExtStatus>& exts);

// The operator's live situation, sent every second by the event stream. A map on the wire: its
// keys in byte order; "colleagues", "parties" and "unread" only where they apply.
struct opSnapshot {
  base::List<callView> calls;
  std::int64_t chat_unread = 0;
  std::optional<base::List<colleague>> colleagues;
  pbx::ExtStatus me;
  bool open = false;
  std::optional<base::List<pbx::Party>> parties;
  std::int64_t queue_waiting = 0;
  base::Time time;
  std::optional<std::int64_t> unread;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("calls", &opSnapshot::calls), base::json::Field("chat_unread", &opSnapshot::chat_unread),
      base::json::OmitEmpty("colleagues", &opSnapshot::colleagues), base::json::Field("me", &opSnapshot::me),
      base::json::Field("open", &opSnapshot::open), base::json::OmitEmpty("parties", &opSnapshot::parties),
      base::json::Field("queue_waiting", &opSnapshot::queue_waiting), base::json::Field("time", &opSnapshot::time),
      base::json::OmitEmpty("unread", &opSnapshot::unread));
};

// What the snapshot is made of, as the engine, the chat and the logs answer now.
struct opRows {
  std::vector<pbx::ExtStatus> exts;
  std::vector<pbx::CallInfo> calls;  // the extension's own
  std::map<std::string, int, std::less<>> waiting;  // by queue id
  std::optional<std::vector<pbx::Party>> parties;
  bool open = false;
  base::Time time;
  std::int64_t chatUnread = 0;
  std::int64_t unread = 0;  // read only with the right to read messages
};

// Who a number belongs to among the contacts.
using contactLookup = std::function<std::optional<store::Contact>(std::string_view number)>;

// The snapshot of extension `e` (its own permissions) under `cfg`.
opSnapshot buildOpState(const store::Extension& e, const store::Config& cfg, opRows rows, const contactLookup& lookup);

}  // namespace orbalt::app

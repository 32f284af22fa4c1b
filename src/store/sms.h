// The SMS log: one record line per message sent or received, in the month file of the
// message's time in the folder "sms", and update lines written later into that same file when
// the message's status changes (sent, failed, delivered, read). Queries rebuild each message
// from its record line and the update lines that follow it.
//
// The log also matches the network's delivery reports to the message parts that wait for
// them. That table lives in memory only: reports that arrive after a restart match nothing.
// The network can answer before the sender has recorded its send (the report comes in on the
// modem's events while the sender is still on its way from the modem to SetStatus): a final
// report that matches nothing is kept for a short while and applied when its part is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace orbalt::store {

// One message, as its record line stores it.
struct SMS {
  std::string id;
  base::Time time;  // sent or received; selects the month file
  std::string dir;  // "in" or "out"
  std::string imei;
  std::string line;
  std::string number;
  std::string text;
  std::string status;  // sent messages: "queued", "sent", "error", "delivered", "failed"
  std::string error;
  base::List<std::int64_t> mr;  // the network's references of the parts of a sent message
  std::string campaign;
  base::Time delivered;  // the zero time until delivery is confirmed
  bool read = false;
  std::string by;

  bool operator==(const SMS&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &SMS::id),
      base::json::Field("time", &SMS::time),
      base::json::Field("dir", &SMS::dir),
      base::json::Field("imei", &SMS::imei),
      base::json::Field("line", &SMS::line),
      base::json::Field("number", &SMS::number),
      base::json::Field("text", &SMS::text),
      base::json::OmitEmpty("status", &SMS::status),
      base::json::OmitEmpty("error", &SMS::error),
      base::json::OmitEmpty("mr", &SMS::mr),
      base::json::OmitEmpty("campaign", &SMS::campaign),
      base::json::Field("delivered", &SMS::delivered),
      base::json::OmitEmpty("read", &SMS::read),
      base::json::OmitEmpty("by", &SMS::by));
};

// A later change to a message, written as its own line. It begins with the key "update", which
// is how readers tell it from a record line.
struct smsUpdate {
  std::string update;  // the message's id
  std::string status;
  std::string error;
  base::List<std::int64_t> mr;
  base::Time delivered;
  bool read = false;
  base::Time time;  // when the update was made

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("update", &smsUpdate::update),
      base::json::OmitEmpty("status", &smsUpdate::status),
      base::json::OmitEmpty("error", &smsUpdate::error),
      base::json::OmitEmpty("mr", &smsUpdate::mr),
      base::json::Field("delivered", &smsUpdate::delivered),
      base::json::OmitEmpty("read", &smsUpdate::read),
      base::json::Field("time", &smsUpdate::time));
};

// One line of an SMS month file: a message's record line (`record` decoded, with an id), an
// update line (`update` decoded), or neither (a line that does not decode).
enum class smsLine { kNone, kRecord, kUpdate };
smsLine decodeSMSLine(std::string_view line, SMS& record, smsUpdate& update);

// A part of a sent message that waits for its delivery report.
struct pendingSMS {
  std::string id;
  base::Time month;  // the message's time: its updates go to that month's file
  int parts = 0;     // how many references the message's SetStatus listed
  int got = 0;       // how many of its parts have been reported delivered
};

class SMSLog {
 public:
  // Receives "⚠ журнал SMS: <error>" when a line could not be written; the operations
  // themselves report nothing. Called without the log's lock held.
  using LogFunc = std::function<void(const std::string&)>;

  // `clock` times how long an early report is kept (the system's when null).
  explicit SMSLog(std::filesystem::path dir, LogFunc log = {}, base::Clock* clock = nullptr)
      : dir_(std::move(dir)), log_(std::move(log)), clock_(clock != nullptr ? *clock : base::SystemClock()) {}
  SMSLog(const SMSLog&) = delete;
  SMSLog& operator=(const SMSLog&) = delete;

  // Appends the message, with a new id when it has none and the current time when its time is
  // zero; returns the id.
  std::string Add(SMS m);
  // Records the outcome of a sending attempt, and makes every reference that is 0 or more a
  // part that waits for its delivery report on `line`. Final reports of these parts that came
  // in before (kept by Report) are applied now; the first one's outcome (true: delivered) is
  // returned, to be passed on as Report's caller would have done.
  std::optional<bool> SetStatus(std::string_view id, base::Time time, std::string_view status,
                                std::string_view err, const std::vector<std::int64_t>& mr,
                                std::string_view line);
  // Marks a received message read.
  void MarkRead(std::string_view id, base::Time time);
  // A delivery report for reference `mr` on `line`: the id of the message whose part waited
  // for it, or "" when none did. The message becomes "delivered" when its last part is, and
  // "failed" at once when a part fails for good; a report that is neither (the service centre
  // is still trying) leaves the part waiting. A final report that no part waits for is kept
  // for kEarlyReportKeep, in case its part is being recorded (see SetStatus).
  std::string Report(std::string_view line, std::int64_t mr, bool delivered, bool failed);

  // The messages whose time lies in [from, to] and that `filter` (when given) accepts, with
  // their updates applied, newest first, at most `limit` of them when limit > 0.
  std::vector<SMS> Query(base::Time from, base::Time to,
                         const std::function<bool(const SMS&)>& filter, int limit);

  // Deletes the messages whose time lies in the period [from, to) (a zero bound: open) and
  // that `filter` accepts as their updates leave them, each with every copy of its record line
  // and every update line; `count` grows by the messages. A dry run counts the same and writes
  // nothing. Lines that do not open or decode stay. A failed rewrite ends the run with its
  // error, the failed file's messages counted.
  base::Result<> PurgeSMS(base::Time from, base::Time to, const std::function<bool(const SMS&)>& filter, bool dry,
                          std::int64_t& count);

  const std::filesystem::path& Dir() const { return dir_; }

  // How long a final report that came before its part was recorded is kept. References go
  // round at 256 per line, which no modem sends within this time.
  static constexpr auto kEarlyReportKeep = std::chrono::seconds(30);

 private:
  struct earlyReport {
    bool delivered = false;  // else failed for good
    base::Clock::TimePoint at;
  };

  // Applies a final report to the waiting part `it`; the caller holds mu_. The line to append,
  // if any, goes to `r`.
  void applyLocked(std::map<std::string, pendingSMS, std::less<>>::iterator it, bool delivered,
                   base::Result<>& r);

  // Writes one line to the month file of `t`; the caller holds mu_.
  template <class T>
  base::Result<> append(base::Time t, const T& value);
  // Passes a failed write to the log function; called without mu_.
  void report(const base::Result<>& r) const;

  const std::filesystem::path dir_;
  const LogFunc log_;
  base::Clock& clock_;
  std::mutex mu_;  // held for every whole operation, queries included
  std::map<std::string, pendingSMS, std::less<>> pending_;  // "line|reference" -> waiting part
  std::map<std::string, earlyReport, std::less<>> early_;   // "line|reference" -> kept report
};

// The SMS log of `dir`, with no parts waiting; the folder is not touched (the configuration
// store creates it).
std::shared_ptr<SMSLog> NewSMSLog(std::filesystem::path dir, SMSLog::LogFunc log = {},
                                  base::Clock* clock = nullptr);

}  // namespace orbalt::store

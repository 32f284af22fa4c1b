// The alert book: the problems that need the administrator now, at most one per key, with a
// bounded history of raises and resolutions. Any part raises under a stable key when it finds a
// problem and resolves by the same key when it is gone; a raise that changes something writes
// the event log, refreshes the open pages through the "alerts" event, shows errors on the tray
// and may send them to the staff's phones as SMS. Nothing is saved: after a restart the
// periodic checks raise again what is still wrong.
//
// The book knows the rest of the program only through its Env, so that everything it calls
// runs after its lock is released and tests can watch each call.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/config.h"

namespace orbalt::app {

// One active alert.
struct Alert {
  std::string key;
  std::string level;  // "error" or "warn"
  std::string title;
  std::string text;
  base::List<std::string> advice;
  std::string target;  // "modem:<id>", "modems", "disk", "phones", "backup" or empty
  base::Time since;    // when the key became active; kept while it stays active
  base::Time seen;     // the last raise of the key

  bool operator==(const Alert&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("key", &Alert::key), base::json::Field("level", &Alert::level),
      base::json::Field("title", &Alert::title), base::json::Field("text", &Alert::text),
      base::json::Field("advice", &Alert::advice), base::json::OmitEmpty("target", &Alert::target),
      base::json::Field("since", &Alert::since), base::json::Field("seen", &Alert::seen));
};

// One history entry: a raise that changed something, or a resolution (level "ok").
struct AlertLog {
  base::Time time;
  std::string level;
  std::string title;
  std::string text;

  bool operator==(const AlertLog&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("time", &AlertLog::time), base::json::Field("level", &AlertLog::level),
      base::json::Field("title", &AlertLog::title), base::json::Field("text", &AlertLog::text));
};

// What the panel's alerts route answers.
struct AlertsView {
  base::List<Alert> active;
  base::List<AlertLog> history;

  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("active", &AlertsView::active),
                                                         base::json::Field("history", &AlertsView::history));
};

class alertBook {
 public:
  static constexpr std::size_t kHistoryMax = 300;   // a raise cuts a longer history...
  static constexpr std::size_t kHistoryKeep = 250;  // ...to its newest entries
  static constexpr int kSMSPerDay = 20;
  static constexpr std::size_t kSMSMaxRunes = 300;

  struct Env {
    // Local wall-clock time.
    std::function<base::Time()> now;
    // The configuration's alert section, read afresh at each use.
    std::function<store::Alerts()> config;
    // One event-log line.
    std::function<void(std::string_view)> log;
    // The "alerts" event with the active alerts.
    std::function<void(const std::vector<Alert>&)> publish;
    // The tray notification (translating is its own business).
    std::function<void(std::string_view title, std::string_view text, bool error)> balloon;
    // The translator of the texts that leave the program as SMS.
    std::function<std::string(std::string_view)> translate;
    // One SMS over the named line (empty: any free one); the campaign manager's single send.
    std::function<base::Result<>(std::string_view line, std::string_view number, std::string_view text)> send;
    // Runs the work in a task of its own (nothing when the program is closing).
    std::function<void(std::function<void()>)> spawn;
  };

  explicit alertBook(Env env) : env_(std::move(env)) {}
  alertBook(const alertBook&) = delete;
  alertBook& operator=(const alertBook&) = delete;

  void Raise(std::string_view key, std::string_view level, std::string_view title, std::string_view text,
             std::string_view target, const std::vector<std::string>& advice);
  // An empty text stands for "в порядке".
  void Resolve(std::string_view key, std::string_view text);
  void ResolvePrefix(std::string_view prefix, std::string_view text);
  // Copies of the active alerts: errors first, then by the time each became active.
  std::vector<Alert> Alerts() const;
  // Copies of the history, newest first.
  std::vector<AlertLog> AlertHistory() const;
  // One alert SMS to the staff's numbers within the limits: one per key every 6 hours and 20 a
  // local day, both used up before sending, whatever the sending gives.
  void alertSMS(std::string_view key, std::string_view message);

 private:
  const Env env_;

  // Guards everything below; never held while calling out through env_.
  mutable std::mutex mu_;
  std::map<std::string, Alert, std::less<>> active_;
  std::deque<AlertLog> history_;
  std::map<std::string, base::Time, std::less<>> smsSent_;
  std::string smsDay_;
  int smsN_ = 0;
};

// The staff numbers of the alert settings: split at commas, semicolons and spaces, empty
// pieces dropped.
std::vector<std::string> alertRecipients(std::string_view smsTo);

}  // namespace orbalt::app

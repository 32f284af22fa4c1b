// SMS and voice campaigns, and the single SMS of the whole exchange.
//
// The manager owns every campaign, keeps each in one file of its folder, and decides which line
// may send a text message now (per-line send history, hourly and daily limits, the pause after a
// campaign message). Every outgoing SMS of the system passes SendOne or a campaign worker, so
// all of them share the same line choice, limits and SMS-log records.
//
// The manager sees lines only through the small interfaces below: it knows nothing of AT
// commands, SIP or the call engine. The application hands it the modem pool's adapters, the
// SIP trunk lines and the engine behind them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "store/config.h"
#include "store/sms.h"

namespace orbalt::campaign {

// 16-bit little-endian mono PCM at 8000 Hz.
using PCM = std::vector<std::uint8_t>;

// A line that can carry campaign traffic: a GSM modem or a SIP trunk line.
class Modem {
 public:
  virtual ~Modem() = default;
  // A modem's IMEI, or a SIP trunk line's id.
  virtual std::string ID() const = 0;
  virtual std::string Name() const = 0;
  // The line can send a text message now.
  virtual bool SMSReady() = 0;
  // Sends one message, split into parts by the line; the network's reference of each part.
  virtual base::Result<std::vector<std::int64_t>> SendSMS(std::string_view number, std::string_view text,
                                                           bool report) = 0;
};

// What a line that carries several calls at once tells about itself (SIP trunk lines); found
// by dynamic_cast on a Modem. A line without it carries one call, ready when SMSReady is.
class VoiceLine {
 public:
  virtual ~VoiceLine() = default;
  virtual int Channels() = 0;
  virtual bool VoiceReady() = 0;
};

struct DialResult {
  std::string Status;   // "answered", "busy", "noanswer", "failed", "unavailable" or "skipped"
  double Listened = 0;  // seconds from the answer to the end
  std::optional<base::Error> Err;
};

// The call engine as the campaigns use it.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // Places one call on a line with this id, plays the sound once answered and blocks until the
  // call is over; `stop` ends the ring wait and the playback at once.
  virtual DialResult DialPlay(std::string_view lineID, std::string_view number, const PCM& sound, int repeats,
                              std::chrono::nanoseconds ringTime, std::string_view label,
                              std::stop_token stop) = 0;
  // The engine has lines with this id and every one of them holds a call.
  virtual bool LineBusy(std::string_view lineID) = 0;
};

// What the application gives the manager.
struct Env {
  std::filesystem::path Dir;                                  // the campaign files
  std::function<store::Config()> Config;                      // a private copy of the current one
  std::shared_ptr<store::SMSLog> SMS;
  std::function<std::vector<std::shared_ptr<Modem>>()> Modems;  // taken anew at every use
  std::shared_ptr<campaign::Dialer> Dialer;
  // A configured sound's samples by id; null when unknown or unreadable.
  std::function<std::shared_ptr<const PCM>(std::string_view id)> Sound;
  // One event-log line; none written when empty.
  std::function<void(std::string_view)> Log;
  // The clock of every wait (the saver's tick, the workers' naps); the system's when null.
  base::Clock* Clock = nullptr;
  // "Now" of windows, send history and creation times; Time::Now when empty.
  std::function<base::Time()> Now;
};

// Counts by item status, or by the reason a number was dropped.
using Stats = base::Map<std::int64_t>;

// When a campaign may send: not before StartAt (the zero time: no start), and within the daily
// hours [HourFrom, HourTo) in local time ("HH:MM"; either empty: all day).
struct Window {
  base::Time StartAt;
  std::string HourFrom;
  std::string HourTo;

  bool open(base::Time now) const;

  bool operator==(const Window&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("start_at", &Window::StartAt),
      base::json::Field("hour_from", &Window::HourFrom),
      base::json::Field("hour_to", &Window::HourTo));
};

struct SMSItem {
  std::string Number{};
  base::List<std::string> Vars{};
  std::string Status{};  // "pending", "sent", "error", "delivered", "failed"
  std::string SMSID{};
  std::string Modem{};  // the line's display name
  base::Time Time{};
  std::string Error{};

  bool operator==(const SMSItem&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("number", &SMSItem::Number),
      base::json::OmitEmpty("vars", &SMSItem::Vars),
      base::json::Field("status", &SMSItem::Status),
      base::json::OmitEmpty("sms_id", &SMSItem::SMSID),
      base::json::OmitEmpty("modem", &SMSItem::Modem),
      base::json::Field("time", &SMSItem::Time),
      base::json::OmitEmpty("error", &SMSItem::Error));
};

struct SMSCampaign {
  std::string ID;
  std::string Name;
  base::Time Created;
  std::string Template;
  base::List<std::string> Columns;
  base::List<std::string> Modems;  // line ids; empty: every line
  std::int64_t DelayMin = 0;
  std::int64_t DelayMax = 0;
  bool Report = false;
  campaign::Window Window;
  std::string State;  // "draft", "running", "paused", "stopped", "done"
  base::List<SMSItem> Items;

  bool operator==(const SMSCampaign&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &SMSCampaign::ID),
      base::json::Field("name", &SMSCampaign::Name),
      base::json::Field("created", &SMSCampaign::Created),
      base::json::Field("template", &SMSCampaign::Template),
      base::json::Field("columns", &SMSCampaign::Columns),
      base::json::Field("modems", &SMSCampaign::Modems),
      base::json::Field("delay_min", &SMSCampaign::DelayMin),
      base::json::Field("delay_max", &SMSCampaign::DelayMax),
      base::json::Field("report", &SMSCampaign::Report),
      base::json::Field("window", &SMSCampaign::Window),
      base::json::Field("state", &SMSCampaign::State),
      base::json::Field("items", &SMSCampaign::Items));
};

// One line of SMSList.
struct SMSSummary {
  std::string ID;
  std::string Name;
  base::Time Created;
  std::string State;
  std::int64_t Total = 0;
  campaign::Stats Stats = campaign::Stats::Empty();
  std::string Template;
  base::List<std::string> Modems;
  std::int64_t DelayMin = 0;
  std::int64_t DelayMax = 0;
  campaign::Window Window;
  bool Report = false;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &SMSSummary::ID),
      base::json::Field("name", &SMSSummary::Name),
      base::json::Field("created", &SMSSummary::Created),
      base::json::Field("state", &SMSSummary::State),
      base::json::Field("total", &SMSSummary::Total),
      base::json::Field("stats", &SMSSummary::Stats),
      base::json::Field("template", &SMSSummary::Template),
      base::json::Field("modems", &SMSSummary::Modems),
      base::json::Field("delay_min", &SMSSummary::DelayMin),
      base::json::Field("delay_max", &SMSSummary::DelayMax),
      base::json::Field("window", &SMSSummary::Window),
      base::json::Field("report", &SMSSummary::Report));
};

struct DialItem {
  std::string Number{};
  std::string Status{};  // "pending", "calling", "answered", "busy", "noanswer", "failed"
  std::int64_t Attempts = 0;
  base::Time NextTry{};
  base::Time LastTry{};
  double Listened = 0;
  std::string Modem{};

  bool operator==(const DialItem&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("number", &DialItem::Number),
      base::json::Field("status", &DialItem::Status),
      base::json::Field("attempts", &DialItem::Attempts),
      base::json::Field("next_try", &DialItem::NextTry),
      base::json::Field("last_try", &DialItem::LastTry),
      base::json::Field("listened", &DialItem::Listened),
      base::json::OmitEmpty("modem", &DialItem::Modem));
};

struct DialCampaign {
  std::string ID;
  std::string Name;
  base::Time Created;
  std::string Sound;
  std::int64_t Repeats = 0;
  std::int64_t RingTimeout = 0;
  std::int64_t Pause = 0;
  base::List<std::string> Modems;
  std::int64_t RetryNoAns = 0;
  std::int64_t RetryBusy = 0;
  std::int64_t RetryFailed = 0;
  std::int64_t RetryMinutes = 0;
  campaign::Window Window;
  std::string State;
  base::List<DialItem> Items;

  bool operator==(const DialCampaign&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &DialCampaign::ID),
      base::json::Field("name", &DialCampaign::Name),
      base::json::Field("created", &DialCampaign::Created),
      base::json::Field("sound", &DialCampaign::Sound),
      base::json::Field("repeats", &DialCampaign::Repeats),
      base::json::Field("ring_timeout", &DialCampaign::RingTimeout),
      base::json::Field("pause", &DialCampaign::Pause),
      base::json::Field("modems", &DialCampaign::Modems),
      base::json::Field("retry_noanswer", &DialCampaign::RetryNoAns),
      base::json::Field("retry_busy", &DialCampaign::RetryBusy),
      base::json::Field("retry_failed", &DialCampaign::RetryFailed),
      base::json::Field("retry_minutes", &DialCampaign::RetryMinutes),
      base::json::Field("window", &DialCampaign::Window),
      base::json::Field("state", &DialCampaign::State),
      base::json::Field("items", &DialCampaign::Items));
};

// One line of DialList.
struct DialSummary {
  std::string ID;
  std::string Name;
  base::Time Created;
  std::string State;
  std::int64_t Total = 0;
  campaign::Stats Stats = campaign::Stats::Empty();
  std::string Sound;
  base::List<std::string> Modems;
  std::int64_t Repeats = 0;
  std::int64_t RingTimeout = 0;
  campaign::Window Window;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &DialSummary::ID),
      base::json::Field("name", &DialSummary::Name),
      base::json::Field("created", &DialSummary::Created),
      base::json::Field("state", &DialSummary::State),
      base::json::Field("total", &DialSummary::Total),
      base::json::Field("stats", &DialSummary::Stats),
      base::json::Field("sound", &DialSummary::Sound),
      base::json::Field("modems", &DialSummary::Modems),
      base::json::Field("repeats", &DialSummary::Repeats),
      base::json::Field("ring_timeout", &DialSummary::RingTimeout),
      base::json::Field("window", &DialSummary::Window));
};

// How the reports show an item's status; a status of neither kind is shown as it is.
std::string StatusText(std::string_view status);

// The positions of an uploaded list of numbers that are kept, ascending, and the dropped ones
// counted by reason ("неверный номер", "дубль", "чёрный список"; only reasons that occurred).
struct Cleaned {
  std::vector<std::size_t> kept;
  Stats dropped = Stats::Empty();
};
Cleaned CleanNumbers(const std::vector<std::string>& numbers, const store::Config& cfg);

// The number as it is sent and dialled: its digits, with the "+" it began with.
std::string DialNumber(std::string_view number);

// Every "{name}" of each column in turn replaced by its value (empty when there are fewer
// values than names); later placeholders inside a value are filled as well.
std::string Render(std::string_view tmpl, const std::vector<std::string>& columns,
                   const std::vector<std::string>& values);

// A pause of `shortest` seconds, plus up to (not including) longest - shortest seconds more.
std::chrono::nanoseconds randDelay(std::int64_t shortest, std::int64_t longest);

class Manager;

// Loads the campaign files of Env.Dir, rebuilds the send history from the last 24 hours of the
// SMS log, resumes running campaigns and starts the saver.
std::shared_ptr<Manager> NewManager(Env env);

// Lock order: fileMu_ (one whole flush, a deletion, a purge), then mu_, then whatever a line's
// ID and Name take (the configuration store). A voice worker's own lock is never held with mu_. mu_ is never held across SendSMS, LineBusy,
// SMSReady, Env.Config, Env.Modems, the SMS log or a file operation.
class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // One SMS over the named line (only its SIM must be ready: no limits apply), or over the next
  // line in turn that may send now; logged in the SMS log under `author`. The message's id.
  base::Result<std::string> SendOne(std::string_view lineID, std::string_view number, std::string_view text,
                                    bool report, std::string_view author);
  // The final delivery report of a message: its campaign item becomes "delivered" or "failed".
  void Delivered(std::string_view smsID, bool delivered);
  // Removes the campaigns created in [from, to) (a zero bound: open) that are not running; a
  // dry run only counts them.
  int Purge(base::Time from, base::Time to, bool dryRun);

  // SMS campaigns.
  base::Result<SMSCampaign> CreateSMS(SMSCampaign c);
  std::vector<SMSSummary> SMSList();
  std::optional<SMSCampaign> SMSGet(std::string_view id);
  // "start", "pause", "stop" or "delete".
  base::Result<> SMSControl(std::string_view id, std::string_view action);

  // Voice campaigns. Pausing, stopping or deleting one cuts no call in progress.
  base::Result<DialCampaign> CreateDial(DialCampaign c);
  std::vector<DialSummary> DialList();
  std::optional<DialCampaign> DialGet(std::string_view id);
  // "start", "pause", "stop" or "delete".
  base::Result<> DialControl(std::string_view id, std::string_view action);

  // Stops the saver and every worker without changing any state (running campaigns resume at
  // the next start), waits for the workers, a message being handed to a line recorded, and
  // saves what changed. Idempotent.
  void Close();

  // Writes every campaign changed since the last save.
  void flush();

 private:
  friend std::shared_ptr<Manager> NewManager(Env env);
  friend class ManagerTestPeer;

  struct smsRef {
    std::string camp;
    std::size_t idx = 0;
  };

  explicit Manager(Env env);

  base::Time now() const { return env_.Now ? env_.Now() : base::Time::Now(); }
  base::Clock& clock() const { return env_.Clock != nullptr ? *env_.Clock : base::SystemClock(); }
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) {
    if (env_.Log) env_.Log(fmt::format(f, std::forward<A>(args)...));
  }

  void load();
  void saver(std::stop_token stop);
  void touchLocked(const std::string& id) { dirty_.insert(id); }
  std::filesystem::path smsPath(std::string_view id) const;
  std::filesystem::path dialPath(std::string_view id) const;

  // The line's configuration in `cfg`, or null.
  static const store::Modem* modemCfg(const store::Config& cfg, std::string_view id);
  bool canSend(Modem& line, base::Time now, const store::Config& cfg);
  void noteSent(const std::string& id, std::chrono::nanoseconds delay);
  std::shared_ptr<Modem> pickModem(const std::vector<std::string>& allowed);

  // The summaries of a campaign map, newest first: the fields every kind has, then `more` adds
  // those of its kind.
  template <class Summary, class Campaigns, class More>
  std::vector<Summary> summaries(const Campaigns& campaigns, More more) {
    std::vector<Summary> out;
    {
      std::lock_guard g(mu_);
      out.reserve(campaigns.size());
      for (const auto& [id, c] : campaigns) {
        Summary s;
        s.ID = c.ID;
        s.Name = c.Name;
        s.Created = c.Created;
        s.State = c.State;
        s.Total = static_cast<std::int64_t>(c.Items.size());
        for (const auto& item : c.Items) ++s.Stats[item.Status];
        more(s, c);
        out.push_back(std::move(s));
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const Summary& a, const Summary& b) { return a.Created.After(b.Created); });
    return out;
  }
  // A copy of one campaign of the map.
  template <class Campaigns>
  std::optional<typename Campaigns::mapped_type> copyOf(const Campaigns& campaigns, std::string_view id) {
    std::lock_guard g(mu_);
    auto it = campaigns.find(id);
    if (it == campaigns.end()) return std::nullopt;
    return it->second;
  }
  // A control action on a campaign of `campaigns` (the SMS or the voice map), with the texts of
  // its kind; after "start", `start` runs outside the lock.
  template <class Campaigns>
  base::Result<> control(Campaigns& campaigns, std::string_view id, std::string_view action,
                         std::string_view notFound, std::string_view finished, const std::filesystem::path& file,
                         void (Manager::*start)(const std::string&)) {
    if (action == "delete") {
      return remove(
          id,
          [&] {
            auto it = campaigns.find(id);
            if (it == campaigns.end()) return false;
            campaigns.erase(it);
            return true;
          },
          notFound, file);
    }
    bool started = false;
    {
      std::lock_guard g(mu_);
      auto it = campaigns.find(id);
      if (it == campaigns.end()) return base::Fail(std::string(notFound));
      if (auto r = actLocked(it->first, it->second.State, action, finished, started); !r) return r;
    }
    if (started) (this->*start)(std::string(id));
    return {};
  }
  // "pause", "stop" or "start" on a campaign's state, with the worker told to stop when it is no
  // longer running; `start` is set when a worker is to be started after the lock.
  base::Result<> actLocked(const std::string& id, std::string& state, std::string_view action,
                           std::string_view finished, bool& start);
  // "delete": `eraseLocked` removes the campaign from its map (false: there is none).
  base::Result<> remove(std::string_view id, const std::function<bool()>& eraseLocked, std::string_view notFound,
                        const std::filesystem::path& file);
  // Registers the campaign's worker unless one is registered, and starts `run` with its stop.
  void startWorker(const std::string& id, void (Manager::*run)(const std::string&, std::stop_token));

  void startSMS(const std::string& id);
  void runSMS(const std::string& id, std::stop_token stop);
  void startDial(const std::string& id);
  void runDial(const std::string& id, std::stop_token stop);
  // True when stopped.
  bool sleepOrStop(std::stop_token stop, std::chrono::nanoseconds d);

  const Env env_;

  std::mutex fileMu_;  // one whole flush, a deletion's or a purge's file removal
  std::mutex mu_;
  std::map<std::string, SMSCampaign, std::less<>> sms_;
  std::map<std::string, DialCampaign, std::less<>> dial_;
  std::map<std::string, smsRef, std::less<>> bySMSID_;
  std::map<std::string, std::stop_source, std::less<>> running_;
  // Positions of each SMS campaign that a worker is handing to a line now: no other worker
  // takes them, and the campaign is not done while one is left.
  std::map<std::string, std::set<std::size_t>, std::less<>> inFlight_;
  std::map<std::string, std::vector<base::Time>, std::less<>> sent_;
  std::map<std::string, base::Time, std::less<>> nextAt_;
  std::uint64_t rr_ = 0;
  std::set<std::string, std::less<>> dirty_;
  bool closed_ = false;

  // The saver and the workers; their stop is Close's.
  base::Tasks tasks_;
};

}  // namespace orbalt::campaign

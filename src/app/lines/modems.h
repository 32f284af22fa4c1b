// The modem pool: where a USB GSM modem becomes an outside line. It finds the modems, opens each
// new one, gives it a line configuration and its radio state, hands the lines to the call
// engine after every change, reads the one queue all modems report on, and asks the balances.
//
// Locks: scanMu_ is held for one whole scan, then mu_ (the maps, the entries' balance fields,
// the health records and the follow-up scan); passMu_ for one whole balance pass, before mu_.
// mu_ is held only for map work and copies: never across an AT command, an open, a
// configuration change or a call into the engine, the logs or the hub.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/lines/modem_entry.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "modem/discovery.h"
#include "modem/modem.h"
#include "modem/pinbook.h"
#include "pbx/pbx.h"

namespace orbalt::app {

class App;

// One line as the panel shows it: a GSM modem (connected or only configured) or a SIP trunk.
struct ModemInfo {
  std::string imei;
  std::string name;
  std::string model;
  std::string revision;
  std::string ctrl;
  std::string voice_port;
  std::string sim;
  std::string sim_text;
  std::string iccid;
  std::int64_t signal = 0;
  std::int64_t dbm = 0;
  std::int64_t bars = 0;
  std::string op;  // "operator"
  std::string reg;
  bool voice = false;
  bool busy = false;
  bool online = false;
  std::string balance;
  base::Time balance_at;
  bool enabled = false;
  std::string health;
  std::string health_text;
  std::int64_t restarts = 0;
  base::Time last_restart;
  base::Time opened;
  std::string kind;
  std::optional<pbx::TrunkStatus> trunk;

  bool operator==(const ModemInfo&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("imei", &ModemInfo::imei), base::json::Field("name", &ModemInfo::name),
      base::json::Field("model", &ModemInfo::model), base::json::Field("revision", &ModemInfo::revision),
      base::json::Field("ctrl", &ModemInfo::ctrl), base::json::Field("voice_port", &ModemInfo::voice_port),
      base::json::Field("sim", &ModemInfo::sim), base::json::Field("sim_text", &ModemInfo::sim_text),
      base::json::Field("iccid", &ModemInfo::iccid), base::json::Field("signal", &ModemInfo::signal),
      base::json::Field("dbm", &ModemInfo::dbm), base::json::Field("bars", &ModemInfo::bars),
      base::json::Field("operator", &ModemInfo::op), base::json::Field("reg", &ModemInfo::reg),
      base::json::Field("voice", &ModemInfo::voice), base::json::Field("busy", &ModemInfo::busy),
      base::json::Field("online", &ModemInfo::online), base::json::Field("balance", &ModemInfo::balance),
      base::json::Field("balance_at", &ModemInfo::balance_at), base::json::Field("enabled", &ModemInfo::enabled),
      base::json::Field("health", &ModemInfo::health), base::json::Field("health_text", &ModemInfo::health_text),
      base::json::Field("restarts", &ModemInfo::restarts),
      base::json::Field("last_restart", &ModemInfo::last_restart),
      base::json::Field("opened", &ModemInfo::opened), base::json::Field("kind", &ModemInfo::kind),
      base::json::OmitEmpty("trunk", &ModemInfo::trunk));
};

// One restart of a modem: the wall time the card shows, and the steady time its limits count.
struct restartMark {
  base::Time at;
  base::Clock::TimePoint steady{};
};

// What the line checks keep of one modem; the scan creates it and records the control port.
// The windows of the checks run on the steady clock (unset: no problem, never restarted).
struct modemHealth {
  std::string State;
  std::string Text;
  base::Time Checked;
  std::vector<restartMark> restarts;  // oldest first, the newest 50
  std::optional<base::Clock::TimePoint> restarting;
  std::string why;
  std::string port;
  int pingFails = 0;
  std::optional<base::Clock::TimePoint> noNetSince;
  std::optional<base::Clock::TimePoint> simBad;
  std::optional<base::Clock::TimePoint> weakSince;
  std::string daily;
  bool waitBack = false;
  bool failedBack = false;
};

// A line's name in titles and log lines: the connected modem's, else the configured one, else
// "Модем …" and the end of the IMEI.
std::string lineName(const store::Config& cfg, std::string_view imei, const modemEntry* e);

// The time of day `minutes` after "hh:mm", in the same form and at most "23:59"; a text that
// does not read comes back unchanged.
std::string addMinutes(std::string_view hm, int minutes);

// The signal in dBm (0 when unknown), in bars 0..5, and the registration state in words.
std::int64_t signalDBm(int index);
std::int64_t signalBars(int index);
std::string regText(int reg);

// What tests change about the pool; the defaults are what the exchange uses.
struct ModemsOptions {
  // The clock of the modems' AT time-outs and of discovery's probes; the application's when null.
  base::Clock* modemClock = nullptr;
  // Called after each scan, with its verbose flag.
  std::function<void(bool verbose)> scanned;
  // The first full check 20 s after start and one every 30 s; tests of the checks run them by
  // hand instead.
  bool periodicChecks = true;
  // Discovery in place of the device tree's (which cannot fail on this system).
  std::function<base::Result<modem::ScanResult>()> discover;
};

class Modems {
 public:
  static constexpr std::size_t kEvents = 512;

  Modems(App& app, ModemsOptions opts = {});
  ~Modems();
  Modems(const Modems&) = delete;
  Modems& operator=(const Modems&) = delete;

  // Starts the event loop, then the first verbose scan followed by a forced balance pass.
  void Start();
  // Ends the loop and every task of the pool (every wait of theirs at once) and closes the
  // modems in entries order. Idempotent; not from the pool's own tasks.
  void Close();

  // The open modems by control port, in byte order; a snapshot.
  std::vector<std::shared_ptr<modemEntry>> entries() const;
  // The same, as the campaigns' sending lines.
  std::vector<std::shared_ptr<modemEntry>> smsModems() const { return entries(); }
  std::shared_ptr<modemEntry> get(std::string_view imei) const;

  // One scan, run after any scan running now: the modems newly opened, or discovery's error.
  base::Result<int> Scan(bool verbose);
  // A scan in the background; asked while one runs, it joins the one follow-up scan (verbose
  // when any request for it was).
  void scanSoon(bool verbose);
  // Closes one modem and opens it again with a verbose scan; its error.
  base::Result<> Reopen(std::string_view imei);
  // One pass of balance requests; without `force` a pass already running drops this one, and
  // each modem is asked at most every 6 hours.
  void balances(bool force);
  // One USSD request on a connected modem; its answer becomes the balance when `code` is the
  // line's balance code.
  base::Result<std::string> USSD(std::string_view imei, std::string_view code);

  // The cards of every line: connected modems, then the configured ones not connected.
  std::vector<ModemInfo> Info();
  // A line's health: state, text, restarts of the last 24 hours, the last restart.
  struct Health {
    std::string state, text;
    std::int64_t restarts = 0;
    base::Time last;
  };
  Health HealthOf(std::string_view imei);
  // One full check of the lines; a check still running makes it check nothing.
  void checkAll();
  // Restarts a connected modem; refused during a call, and then nothing changes.
  base::Result<> Restart(std::string_view imei, std::string_view reason);
  // Switch a line off or on for good (in the configuration); errors of the change come back.
  base::Result<> Stop(std::string_view imei);
  base::Result<> Start(std::string_view imei);
  // Takes the cards now and publishes them as "modems" from a task of the pool.
  void publishCards();

  // Where final delivery reports go (the message's id, delivered or failed), set by the
  // application once the campaigns exist.
  using DeliveredFn = std::function<void(const std::string& id, bool delivered)>;
  void setDelivered(DeliveredFn fn);

  // ---- The event loop's side, open for its tests.

  // What the exchange does with one modem event; on the loop's task only.
  void handle(const modem::Event& e);
  // Drops a modem whose port was lost; a newer entry of the same IMEI stays.
  void remove(const std::shared_ptr<modem::Modem>& m);
  // Adds the default line configuration of a modem that has none.
  void ensureConfig(const modem::Modem& m);
  base::Chan<modem::Event>& events() { return events_; }

  // ---- The health checks' side, open for their tests.

  // Stores a line's state and text; a change is published as "modems".
  void setHealth(std::string_view imei, std::string_view state, std::string_view text);
  // The check of one GSM line: whether it can carry calls now.
  bool check(const store::Config& cfg, const store::Modem& line);
  // The automatic restart, when the watch settings allow it now.
  void autoRestart(const store::Config& cfg, const modemEntry& e, std::string_view reason);
  // The planned restart of a working modem, once a day within its hour.
  void dailyRestart(const store::Config& cfg, const modemEntry& e);

 private:
  void loop(base::Clock::TimePoint start, std::stop_token stop);
  int scanLocked(bool verbose, std::stop_token stop, base::Result<int>& err);
  void setLines();
  base::Clock& clock() const;
  base::Clock& modemClock() const;
  bool stopping() const;
  // A call on the modem, or the engine holding its line.
  bool busy(const modemEntry& e) const;
  // One line of a full check: a SIP trunk by its supervision, a modem by check.
  bool checkLine(const store::Config& cfg, const store::Modem& line);
  // A full check at `at` of the pool's clock, in a task of the pool.
  void checkAt(base::Clock::TimePoint at);
  std::shared_ptr<modemEntry> lineFor(const modem::Event& e, std::string& name) const;
  // The current configuration, copied again only after a change: the cards are asked for
  // every second by each open panel.
  std::shared_ptr<const store::Config> config();

  App& app_;
  const ModemsOptions opts_;
  base::Chan<modem::Event> events_;
  // The book of refused PINs; null when its file does not read, and then no PIN is entered.
  std::shared_ptr<modem::PINBook> book_;

  std::mutex scanMu_;
  std::mutex passMu_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<modemEntry>, std::less<>> list_;  // IMEI -> entry
  std::map<std::string, std::string, std::less<>> byPort_;  // control port -> IMEI
  std::map<std::string, base::Clock::TimePoint, std::less<>> failed_;  // port -> last failed open
  std::map<std::string, modemHealth, std::less<>> hl_;
  std::set<std::string, std::less<>> present_;
  bool scanning_ = false;    // a background scan task runs
  bool again_ = false;       // it runs once more when done...
  bool againVerbose_ = false;  // ...verbose
  bool closing_ = false;
  DeliveredFn delivered_;
  std::mutex checkSlot_;
  // Modems being reset by a restart, out of the list: Close ends their commands too.
  std::vector<std::shared_ptr<modem::Modem>> resetting_;
  // When the pool was made: how long the exchange has run, on the steady clock.
  const base::Clock::TimePoint born_;
  std::mutex cfgMu_;  // alone, only for the two below
  std::shared_ptr<const store::Config> cfg_;
  std::uint64_t cfgGen_ = 0;

  base::Tasks tasks_;
  std::once_flag closeOnce_;
};

}  // namespace orbalt::app

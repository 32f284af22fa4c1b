// The application object: the one root of the running exchange. newApp builds every part for
// one data folder in a fixed order and connects them (the engine reaches the rest only through
// the Hooks made here); the shell then waits on Done and calls Close, which takes everything
// down in the reverse of what depends on what.
//
// The application also keeps the two logs of the folder "logs" (the event log for the
// administrator, the debug log for support) with the newest event lines in memory, and the
// event hub through which every change worth showing reaches the open event streams.
//
// Locks: logMu_ guards the two log files, the debug log's size and the ring; hubMu_ the set of
// subscriber queues; balloonMu_ the tray and window functions; crm_.mu the staff notices;
// chatNotices_.mu when each member last heard of each chat; chatTimer_ its own queue;
// srvMu_ the HTTP server's handle; remoteMu_ the guard's copy of the remote-access switch; the
// session table, the alert book and the kept uploads have their own. Each is held only for its
// own data: never while another of them is taken, never while calling another part of the
// program. Logf is therefore safe from any task, but it writes files: it is never called on the
// media loop or the media clock.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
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
#include "base/file_writer.h"
#include "base/files.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"
#include "app/alerts.h"
#include "app/audit.h"
#include "app/backup/backup.h"
#include "app/backup/purge.h"
#include "app/backup/transfer.h"
#include "app/command.h"
#include "app/crm/chat.h"
#include "app/crm/automation.h"
#include "app/crm/crm.h"
#include "app/crm/files.h"
#include "app/lines/modems.h"
#include "app/operator/live.h"
#include "app/operator/operators.h"
#include "app/panel/opreport.h"
#include "app/panel/sessions.h"
#include "app/panel/state.h"
#include "app/panel/uploads.h"
#include "campaign/campaign.h"
#include "deskphone/engine.h"
#include "http/request.h"
#include "http/server.h"
#include "ipguard/guard.h"
#include "pbx/pbx.h"
#include "platform/sound.h"
#include "softphone/phone.h"
#include "store/cdr.h"
#include "store/chats.h"
#include "store/contacts.h"
#include "store/notes.h"
#include "store/sms.h"
#include "store/store.h"
#include "store/tickets.h"

namespace orbalt::app {

// One event-log line as the panel lists it and the "log" event carries it.
struct LogLine {
  base::Time time;
  std::string text;

  bool operator==(const LogLine&) const = default;

  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("time", &LogLine::time), base::json::Field("text", &LogLine::text));
};

// One published event, made once by its publisher and shared unchanged by every queue: the
// name, the payload as compact JSON text, and the extensions it is meant for (empty: everyone).
// The administrator's stream ignores the receivers; the operator's stream forwards an event
// that has them only to a listed extension.
struct sseMsg {
  std::string name;
  std::string data;
  std::vector<std::string> receivers;
};
using Queue = base::Chan<std::shared_ptr<const sseMsg>>;
// One event as a stream writes it: "event: NAME\ndata: DATA\n\n", with no id or retry lines.
std::string sseFrame(std::string_view name, std::string_view data);

// The head of an event stream: its type, and no caching.
void sseHead(http::Response& w);
// What a stream's tick sends, and whether the stream ends after it.
struct sseTick {
  std::string name;
  std::string data;
  bool last = false;
};

// The background service as this process sees it.
struct serviceState {
  bool supported = false;  // this process can switch it
  bool installed = false;
  bool background = false;  // this process is the background service
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("supported", &serviceState::supported),
                                                         base::json::Field("installed", &serviceState::installed),
                                                         base::json::Field("background", &serviceState::background));
};

// What tests change about how the application runs; the defaults are what the exchange uses.
struct Options {
  // The steady clock of time-outs and periodic work (the system's when null); also the
  // engine's when `engine.clock` is null.
  base::Clock* clock = nullptr;
  // Wall-clock time of log lines (Time::Now when empty).
  std::function<base::Time()> now;
  // How the call engine runs.
  pbx::Options engine;
  // The debug log's size at which it moves to "debug.log.1".
  std::int64_t debugLimit = 20 * 1024 * 1024;
  // Called first in the task that does the work after each call, with its record.
  std::function<void(const store::CDR&)> afterCallSeen;
  // Called after each message's announcement pass (chat id, message id), in the timer's task.
  std::function<void(std::string_view, std::string_view)> chatAnnounced;
  // Called first in each task a desk phone sync starts, before it waits for the one before it.
  std::function<void()> deskSyncTask;
  // Called first with each event-log line, in the task that writes it.
  std::function<void(std::string_view)> logged;
  // The daily automatic backup (the file made) and whether one of today exists: the backups
  // bring their own, tests give fakes; while either is empty the daily backup step is skipped.
  std::function<base::Result<std::string>()> backup;
  std::function<bool(const store::Config&)> backupDoneToday;
  // Bytes free on the data folder's volume (diskFree when empty; -1: cannot be asked).
  std::function<std::int64_t(const std::filesystem::path&)> diskFree;
  // Every single SMS the application sends (line, number, text, delivery report, author) goes
  // here instead of the campaign manager when set; tests give a fake sender.
  std::function<base::Result<std::string>(std::string_view line, std::string_view number, std::string_view text,
                                          bool report, std::string_view author)>
      sendOne;
  // What a client may hold of the panel's HTTP server.
  http::Limits limits;
  // How the modem pool runs.
  ModemsOptions modems;
  // The background service's switch (turn it on or off for the data folder; it answers at once
  // and the change follows later) and whether it is installed, from the program's roles; while
  // the switch is empty the panel offers none.
  std::function<base::Result<>(bool on, const std::filesystem::path& dir)> serviceControl;
  std::function<bool()> serviceInstalled;
};

class App;

// Builds and starts the application for `dir`. Fails with the configuration store's error or
// the call engine's ("не удалось открыть SIP-порт ..."); what was opened before is closed with
// the object.
base::Result<std::shared_ptr<App>> newApp(const std::filesystem::path& dir, std::string version,
                                          bool serviceMode, Options opts = {});

class App {
 public:
  static constexpr std::size_t kQueueSize = 64;
  static constexpr std::size_t kRingMax = 600;   // the ring is cut when it holds more...
  static constexpr std::size_t kRingKeep = 500;  // ...to its newest lines

  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  const std::string Version;

  // ---- The shell's side.

  // Fired once, by the first Shutdown.
  base::Signal& Done() { return quit_; }
  // Asks the program to end (and start again when `restart`); only the first call counts.
  void Shutdown(bool restart);
  bool WantsRestart() const { return restart_.load(); }
  bool HandedOver() const { return handedOver_.load(); }
  bool ServiceMode() const { return serviceMode_; }
  const std::filesystem::path& Dir() const { return dir_; }
  // Takes everything down in order and joins every task the application started; the last
  // event-log line is "Orbalt остановлен". Idempotent; not from the application's own tasks.
  void Close();

  // Serves the panel on every IPv4 address at the configured port, and the management commands
  // on the socket "command.sock" of the data folder; the panel's local address for the shell.
  // A busy port fails with "порт панели %d занят: ..." and nothing is started.
  base::Result<std::string> Serve();
  // Every request of the panel's server: the access guard, then the routes.
  http::Handler Handler();

  // The function that opens or brings forward the panel window, set by the desktop shell.
  using ShowUI = std::function<void(std::string_view address)>;
  void setShowUI(ShowUI fn);

  // The tray's notification function (title, text, error), set by the desktop shell at any
  // time; showBalloon translates both texts and calls it, or does nothing without one.
  using Balloon = std::function<void(std::string_view title, std::string_view text, bool error)>;
  void setBalloon(Balloon fn);
  void showBalloon(std::string_view title, std::string_view text, bool error);

  // Every configuration change of the running system: saved through the store, then given to
  // the engine and the operator phones. On error nothing else happens.
  base::Result<store::Config> applyConfig(const store::Change& change);

  // ---- Alerts by key, raised and resolved by every part, from any task.

  // Raises or updates the key's alert ("error" or "warn").
  void Raise(std::string_view key, std::string_view level, std::string_view title, std::string_view text,
             std::string_view target, const std::vector<std::string>& advice);
  // Clears the key's alert; an empty text stands for "в порядке".
  void Resolve(std::string_view key, std::string_view text = {});
  // Resolves every active alert whose key begins with the prefix.
  void ResolvePrefix(std::string_view prefix, std::string_view text = {});
  // The active alerts, errors first; the history, newest first.
  std::vector<Alert> Alerts() const;
  std::vector<AlertLog> AlertHistory() const;
  // Free space of the data folder's volume and someone online during open hours; run after
  // each full check of the lines.
  void checkSystem();

  // ---- Logs.

  // One event-log line, also kept in the ring, copied to the debug log and published as "log".
  // Control characters are removed: outside texts can neither break the line nor forge another.
  template <class... A>
  void Logf(fmt::format_string<A...> f, A&&... args) {
    logLine(fmt::format(f, std::forward<A>(args)...));
  }
  void logLine(std::string_view text);
  // One debug-log record of `kind` ("event", "sip", "at", "scan"); only a "sip" record keeps
  // the line breaks of its message.
  void logRaw(std::string_view kind, std::string_view text);
  // The AT trace of a modem port: ">>" to the modem, "<<" from it, "!!" trouble. Periodic
  // signal and boot reports are left out, PINs and PUKs masked.
  void atLog(std::string_view port, std::string_view dir, std::string_view text);
  // The newest `n` event-log lines, oldest first.
  std::vector<LogLine> Recent(std::size_t n) const;

  // ---- Event hub.

  // A new queue of kQueueSize events, registered until unsubscribe; only its stream reads it.
  std::shared_ptr<Queue> subscribe();
  void unsubscribe(const std::shared_ptr<Queue>& q);
  // Publishes to every queue without waiting: a full queue loses this event, only that one.
  template <class T>
  void notify(std::string_view name, const T& payload, std::vector<std::string> receivers = {}) {
    publish(std::make_shared<const sseMsg>(
        sseMsg{std::string(name), base::json::Encode(payload), std::move(receivers)}));
  }
  void publish(std::shared_ptr<const sseMsg> msg);
  // How many queues are registered.
  std::size_t Subscribers();

  // ---- Live state and the event stream.

  // The dashboard's snapshot as of now.
  stateSnapshot state();
  // Today's calls from local midnight to `now`.
  todayCounts callsToday(base::Time now);
  // Incoming messages from `from` to now that nobody has read.
  std::int64_t unreadSMS(base::Time from);
  // Writes server-sent events to `w` until the application quits, the server closes the
  // connection, a write fails, the client has gone or a tick was the last: `tick`'s event at
  // once and every second, and each hub message that `pass` lets through (every one when
  // empty), with the payload `pass` put into its second argument, or the message's own when it
  // left it empty. The queue is registered for exactly as long as the stream runs.
  void streamEvents(http::Response& w, const std::function<sseTick()>& tick,
                    const std::function<bool(const sseMsg&, std::string&)>& pass);
  // The administrator's stream: every event of the hub.
  void apiEvents(http::Response& w, http::Request& r);

  // ---- The operator workplace's live state, call journal and text-message conversations.

  // The snapshot of the operator's extension `e` (with its permissions) under `cfg`.
  opSnapshot opState(const store::Extension& e, const store::Config& cfg);
  // The operator's event stream (GET "events"): the snapshot at once and every second, the
  // hub's events that concern the operator, and "logout" once the access has ended.
  void opEvents(http::Response& w, http::Request& r, const opUser& u);

  // The conversations of the last `days` calendar days whose number, contact name or newest
  // text holds `q` (any letter case), newest first; campaign messages make none.
  base::List<SMSThread> smsThreads(std::string_view q, int days);
  // The newest 500 messages of the last `days` calendar days exchanged with the number (in
  // canonical form), oldest first.
  base::List<store::SMS> smsChat(std::string_view number, int days);
  // Marks read every unread message received from the number in the last three months.
  void markChatRead(std::string_view number);
  // "cdr" and "sms" of the operator API, for the extension `ext` with its permissions; `seg`
  // holds the segments after "sms".
  void opCDR(http::Response& w, http::Request& r, const std::string& ext, const store::Perms& perms);
  void opSMS(http::Response& w, http::Request& r, const std::string& ext, const std::vector<std::string>& seg,
             const store::Perms& perms);

  // ---- Settings and the program.

  // "config": the configuration read whole (the administrator's account, the backup key's
  // secrets and the operators' digests left out) and written one section at a time.
  void apiConfig(http::Response& w, http::Request& r, const std::vector<std::string>& seg);
  // "owner": the company and its telephone.
  void apiOwner(http::Response& w, http::Request& r);
  // "security": the IP guard's settings and bans, and bans by hand ("ban", "unban").
  void apiSecurity(http::Response& w, http::Request& r, const std::vector<std::string>& seg);
  // "system": what and where the program is, its restart and stop, and the forced hours.
  void apiSystem(http::Response& w, http::Request& r, const std::vector<std::string>& seg);
  // "lang": the server language.
  void apiLang(http::Response& w, http::Request& r);
  // The background service as this process can offer it, and its switch ("system/service").
  serviceState serviceInfo() const;
  void apiService(http::Response& w, http::Request& r);

  // ---- Audit log and staff notices.

  // One audit line for the actor: "администратор", or the extension with its configured name.
  template <class... A>
  void audit(const Actor& actor, fmt::format_string<A...> f, A&&... args) {
    auditAs(whoOf(actor), fmt::format(f, std::forward<A>(args)...));
  }
  // One audit line with a ready who text; a line that cannot be written is lost silently.
  void auditAs(std::string_view who, std::string_view what);
  // The entries whose "who what" holds the query (any letter case), newest first, at most
  // `limit`. Lines that do not open or decode, and lines over 1 MiB, are passed over.
  std::vector<AuditEntry> auditLog(std::string_view query, int limit);
  // Numbers, keeps (the newest 500), publishes as "notice" and, when it is meant for the
  // administrator, shows the notice on the tray.
  void pushNotice(Notice n);
  // The extension's notices after id `after` from the last 24 hours, oldest first (an empty
  // extension: the administrator's).
  std::vector<Notice> noticesFor(std::string_view ext, std::int64_t after);

  // ---- The panel's API.

  // Every request under "/api/", after the guard.
  void api(http::Response& w, http::Request& r);
  // Whether the request carries the cookie of a live administrator session; renews it.
  bool sessionOK(const http::Request& r);
  // Opens a session and sets its cookie on the answer.
  void startSession(http::Response& w);
  void apiSetup(http::Response& w, http::Request& r);
  void apiLogin(http::Response& w, http::Request& r);
  void apiPassword(http::Response& w, http::Request& r);
  void apiHandover(http::Response& w, http::Request& r);
  // A management command of the maker's server. "неверная команда" means it can never be
  // carried out; any other error comes from saving the configuration.
  base::Result<> serverCommand(const Command& c);
  // One command as it came over the command socket from user `uid`: decoded, carried out, and
  // written to the audit log when it changed something.
  base::Result<> runCommand(std::string_view text, std::string_view user);
  // Sounds: upload (POST), playback (GET) and deletion (DELETE) of one.
  void apiSounds(http::Response& w, http::Request& r, const std::vector<std::string>& seg);
  // One recording by its path under "recordings" (`f`), as an attachment with `download`=1.
  void apiRecording(http::Response& w, http::Request& r);
  // A spreadsheet uploaded, parsed and kept: respondUpload's answer.
  void apiUpload(http::Response& w, http::Request& r);
  // Keeps the sheets under a new token and answers {file, sheets (their previews), token}.
  void respondUpload(http::Response& w, std::vector<xlsx::Sheet> sheets, std::string_view name);
  // The chosen sheet of a kept upload: column names and rows of equal width.
  base::Result<sourceTable> sourceRows(const listSource& src) const;

  // ---- The CRM's spreadsheet imports (the administrator's).

  // Clients from a kept upload: {"added", "updated"}.
  void importContacts(http::Response& w, http::Request& r);
  // Orders from a kept upload: {"added", "unknown"}.
  void importOrders(http::Response& w, http::Request& r);

  // ---- Campaigns.

  // SMS campaigns, below "sms/campaigns" (`seg`: the segments after it), and voice campaigns,
  // below "dial" (the segments after it): list, creation from an uploaded sheet, one campaign,
  // its report ("<id>/xlsx") and the control actions ("<id>/<action>").
  void apiSMSCampaigns(http::Response& w, http::Request& r, const std::vector<std::string>& seg);
  void apiDial(http::Response& w, http::Request& r, const std::vector<std::string>& seg);

  // ---- Extensions, the call journal, statistics, the operator report and the debug log.

  // ext/<number>/dnd, pause or call (POST with {"on", "number"}).
  void apiExt(http::Response& w, http::Request& r, const std::vector<std::string>& seg);
  // "cdr": the newest 3000 records of the journal as JSON; "cdr/xlsx": all of them.
  void apiCDR(http::Response& w, http::Request& r, const std::vector<std::string>& seg);
  void apiStats(http::Response& w, http::Request& r);
  // "reports/operators" as JSON, "reports/operators/xlsx" as a spreadsheet.
  void apiReports(http::Response& w, http::Request& r, const std::vector<std::string>& seg);
  // "debuglog": the newest matching records; "debuglog/download": every one as a text file.
  void apiDebugLog(http::Response& w, http::Request& r, const std::vector<std::string>& seg);
  // The journal's records of the request's period and filters, newest first, at most the
  // request's limit and `cap` (0: no cap).
  std::vector<std::shared_ptr<const store::CDR>> cdrQuery(const http::Request& r, int cap = 0);
  // The report's rows over the request's period.
  std::vector<OperatorReport> operatorReport(const http::Request& r);
  // Every record of the debug log, "debug.log.1" first, as the files stand when it begins;
  // records that do not open are left out. The log lock is held only to open the files.
  void debugRecords(const std::function<void(std::string_view)>& fn);

  // ---- The operator workplace.

  // The operator registry, made by the first call that needs it (concurrent first calls make
  // one) and kept for the application's life.
  operators& ops();
  // The operator's extension and configuration for the request's "orbalt_op" cookie; the
  // session is renewed. None without a live session, or when the configuration no longer lets
  // it in (the session then stays registered).
  std::optional<opUser> opExt(const http::Request& r);
  // Whether the cookie names a registered administrator session; its expiry is not looked at.
  bool opIsAdmin(const http::Request& r);
  // Registers a session of extension `ext` (`admin`: the administrator's own workplace) and
  // sets its cookie on the answer.
  void startOpSession(http::Response& w, std::string_view ext, bool admin);
  // The "login" section of the operator API.
  void opLogin(http::Response& w, http::Request& r);
  // Every request under "/api/op/", with all its path segments ("op" first), before the
  // administrator's checks.
  void apiOp(http::Response& w, http::Request& r, const std::vector<std::string>& seg);
  // Ends one softphone bridge: its entry goes only while it still maps the extension to this
  // very bridge; its WebSocket, then its agent, close with no lock held.
  void closeOpPhone(std::string_view ext, const std::shared_ptr<opPhone>& p);

  // The operator API's own sections, each with the operator the session resolved to (`seg`:
  // every segment, "op" first).
  // "me": who the operator is and what the pages need to know at start.
  void opMe(http::Response& w, http::Request& r, const opUser& u);
  // "sip": what a SIP phone of the operator's computer registers with; never kept by a cache.
  void opSIP(http::Response& w, const opUser& u);
  // "parts": how many text messages a text takes.
  void opParts(http::Response& w, http::Request& r);
  // "lines": the lines the operator may choose (POST: the next call's line).
  void opLines(http::Response& w, http::Request& r, const opUser& u);
  // "status": do-not-disturb (kept in the configuration) and the queue pause (in memory).
  void opStatus(http::Response& w, http::Request& r, const opUser& u);
  // "lookup": the contact of a number, or null.
  void opLookup(http::Response& w, http::Request& r, const opUser& u);
  // "recording": a recording of the operator's own call, or any with the whole journal.
  void opRecording(http::Response& w, http::Request& r, const opUser& u);
  // "supervise" (audited) and "supervise/mode".
  void opSupervise(http::Response& w, http::Request& r, const opUser& u, const std::vector<std::string>& seg);
  // "colleagues": every extension's state, or [] without the permission.
  void opColleagues(http::Response& w, const opUser& u);
  // "conference": a colleague rung into the operator's outside call.
  void opConference(http::Response& w, http::Request& r, const opUser& u);
  // "desk/call|answer|hangup|transfer": the operator's own desk telephone driven by the engine.
  void opDesk(http::Response& w, http::Request& r, const opUser& u, const std::vector<std::string>& seg);
  // "ws": the softphone bridge of the extension's agent running in the server.
  void opWS(http::Response& w, http::Request& r, const store::Extension& ext);
  // Whether extension `ext` may dial `number`: the administrator's own extension and those with
  // `call_out` dial anything, the others only extensions, ring groups, queues and "*" codes.
  base::Result<> opCanDial(std::string_view ext, std::string_view number);
  // Do-not-disturb of extension `ext`: live at once, and kept in the configuration for the next
  // start (a failure to save it is no failure of the switch).
  void keepDND(std::string_view ext, bool on);
  // Whether the recording `name` ("YYYY-MM-DD/...") belongs to a call of extension `ext` that day.
  bool recordingOf(std::string_view ext, std::string_view name);

  Sessions& sessions() { return sessions_; }
  base::Clock& clock() const { return opts_.clock != nullptr ? *opts_.clock : base::SystemClock(); }

  // ---- The CRM's automation and its section "crm" (src/app/crm/automation.cpp, misc.cpp).

  // What the CRM says about an inbound caller: the black-list mark always, the VIP mark with
  // VIP-first ringing, the personal manager always and the time to ring it first with
  // manager-first ringing. The engine's Caller hook; never fails.
  pbx::CallerInfo crmCaller(std::string_view number);
  // Every 30 s, counted from the end of the previous pass, until the stop: the overdue
  // warnings, the next-contact reminders and the birthday greetings, one after the other.
  void crmLoop(std::stop_token stop);
  void checkOverdue();
  void checkReminders();
  void checkBirthdays();
  // The CRM's work after one finished call, in a task of its own: the missed-call SMS.
  void afterCall(const store::CDR& record);
  // "crm": duplicates, merge, reference data, counters, notices and reminders (`seg`: the
  // segments after "crm").
  void crmMisc(http::Response& w, http::Request& r, const std::vector<std::string>& seg, const Actor& actor);
  // Moves the attachments of one owner into another's folder under free names, with their
  // uploaders; the source folder goes only once nothing is left in it.
  void moveFiles(std::string_view from, std::string_view to);
  // The clients and organisations due for a next contact that the actor looks after, by `at`.
  base::List<reminder> reminders(const Actor& actor);
  crmCounters crmCounts(const Actor& actor);

  // ---- Background duties.

  // Removes the day folders of "recordings" older than `days` calendar days (0 or less: none).
  void cleanRecordings(std::int64_t days);
  // Every 30 s until the stop: the daily backup once its time of day has come, and the daily
  // removal of old recordings; each at most once per day and process.
  void housekeeping(std::stop_token stop);
  // Answers "ORBALT?" on UDP `port` of every IPv4 address until the quit; a port that cannot be
  // had is one debug record. The second form answers on a socket already open at `port`.
  void discovery(std::uint16_t port);
  void discovery(base::Fd sock, std::uint16_t port);
  // The "backup:password" alert: backups are switched on but have no password.
  void raiseBackupPassword();

  // ---- Backups and restore.

  // The backup folder: the `dir` setting (a relative one below the data folder), else "backups".
  std::filesystem::path backupDir(const store::Config& cfg) const;
  // The stored copies, newest first.
  std::vector<BackupInfo> Backups();
  // A regular copy ("orbalt-" and the minute), then the oldest regular ones beyond `keep` go.
  base::Result<std::string> Backup();
  // A verified copy named `name` and ".orbk"; ErrNoBackupPassword without a backup password.
  base::Result<std::string> backupNamed(std::string_view name);
  // Whether a regular copy of today is there.
  bool backupDoneToday(const store::Config& cfg);
  // The path of the stored copy `name` ("неверное имя файла", "файл не найден").
  base::Result<std::filesystem::path> BackupPath(std::string_view name);
  // Stores an uploaded copy waiting in `tmp` (a temporary file of the backup folder) under its
  // own name, made free; the stored name. `tmp` is gone either way.
  base::Result<std::string> SaveUploadedBackup(std::string_view uploaded, const std::filesystem::path& tmp);
  // A separate backup password (at least 8 characters).
  base::Result<> SetBackupPassword(std::string_view password);
  // Stages the copy `name` for the next start (after a safety copy of the current data) and
  // restarts the program half a second later.
  base::Result<> Restore(std::string_view name, std::string_view password);
  // "backups": the copies, one made now, the password, uploads, downloads and restores.
  void apiBackups(http::Response& w, http::Request& r, const std::vector<std::string>& seg);

  // ---- The administrator's desk phone.

  // Makes the one desk phone engine on the sound card `audio` and keeps it in step with the
  // configuration from now until the quit (a sync at once, then every 15 s). The desktop
  // program calls it once at start; the background service never does.
  void EnableDesk(platform::AudioFactory audio, std::function<void(const softphone::State&)> onIncoming);
  // The engine; none before EnableDesk.
  std::shared_ptr<deskphone::Engine> deskEngine();
  // The engine when a WebSocket of the operator API for `ext` belongs to the desk phone: the
  // request comes from this computer with an administrator's operator session, and the engine
  // runs for exactly that extension; else none.
  std::shared_ptr<deskphone::Engine> deskLocal(const http::Request& r, std::string_view ext);
  // The key that should run for `cfg` ("admin:" and the own extension), or empty.
  std::string deskWanted(const store::Config& cfg);
  // Brings the engine in line with `cfg`: cheap, it only compares and starts a task that does
  // the work under desk_.run.
  void deskSync(const store::Config& cfg);
  // Stores whether the administrator switched the desk phone off.
  void setDeskOff(bool off);
  // "desk": the status, the choice of the own extension, the workplace's operator session.
  void apiDesk(http::Response& w, http::Request& r, const std::vector<std::string>& seg);

  // ---- Export and import between installations.

  // Writes the chosen parts (keys of exportParts, others ignored) into "tmp" as a container
  // under the file password or, with `useBackupKey`, the backup key, and registers it for one
  // download within the hour: the download token and the name offered to the browser.
  base::Result<exportTicket> Export(const std::vector<std::string>& parts, std::string_view password,
                                    bool useBackupKey);
  // Stages the chosen parts that the export or backup at `path` holds (settings merged key by
  // key into the current ones), after a safety copy, and restarts half a second later.
  base::Result<> Import(const std::filesystem::path& path, std::string_view password,
                        const std::vector<std::string>& parts);
  // "transfer": the parts, an export, its download, an upload, its inspection and its import.
  void apiTransfer(http::Response& w, http::Request& r, const std::vector<std::string>& seg);
  // The plaintext size of a file or every file below a folder of the data folder; 0 when missing.
  std::int64_t pathSize(std::string_view rel) const;

  // ---- Purges of old data.

  // Runs one kind of the request over [from, to) (zero bounds: open), adding its counters to
  // `counts` also when it fails; a real run stops at its first failing store.
  base::Result<> purge(base::Time from, base::Time to, const purgeReq& req, purgeCounts& counts);
  // The lines of the log "events", "audit" or "debug" whose time lies in [from, to): counted
  // into `n`, and in a real run removed. The event and debug logs hold the log lock for the
  // whole run, the audit log its own. A failing file does not stop the next; the last failure
  // is returned.
  base::Result<> purgeLog(std::string_view name, base::Time from, base::Time to, bool dry, std::int64_t& n);
  // "purge": what can be chosen ("info") and a purge, counted or real.
  void apiPurge(http::Response& w, http::Request& r, const std::vector<std::string>& seg);

  // ---- SIP trunk lines beside the modems.

  // The lines the campaigns may use: the connected modems, then the trunk lines.
  std::vector<std::shared_ptr<campaign::Modem>> campaignLines();
  // One campaign line per configured trunk line, in configuration order, disabled ones
  // included.
  std::vector<std::shared_ptr<campaign::Modem>> trunkModems();
  // The card of a trunk line from its configuration and the engine's row of it.
  ModemInfo trunkInfo(const store::Modem& line, const pbx::TrunkStatus& st);
  // The check of one trunk line within the full check of the lines: raises and resolves its
  // alerts; true when the trunk can carry calls now.
  bool checkTrunk(const store::Modem& line);
  // The engine's trunks have changed: the failing trunks' first failures are noted.
  void trunksChanged();
  // What the administrator can do about a registration error.
  static std::vector<std::string> trunkAdvice(std::string_view err);
  // The lines page's "stop", "start", "forget" and "restart" on a trunk line.
  base::Result<> trunkAction(std::string_view id, std::string_view action);

  // ---- The lines and the text messages on the panel.

  // "modems": the cards, a scan, and the actions on one line.
  void apiModems(http::Response& w, http::Request& r, const std::vector<std::string>& seg);
  // "sms": the log, read marks, one message sent, the parts of a text.
  void apiSMS(http::Response& w, http::Request& r, const std::vector<std::string>& seg);

  // ---- Attachments of contacts, organisations and tickets.

  // The owner's folder under "files"; only for ids that pass validID.
  std::filesystem::path filesDir(std::string_view id) const;
  // Whether the id names a contact, an organisation or a ticket, tried in this order.
  bool fileOwner(std::string_view id) const;
  // The uploaders by stored name of ".meta.json"; empty when it is missing or does not read.
  base::Map<std::string> readMeta(std::string_view id) const;
  // Writes ".meta.json"; a failure is not reported (uploaders only go missing from listings).
  void writeMeta(std::string_view id, const base::Map<std::string>& meta) const;
  // The owner's files, newest first; none for an unusable id or a missing folder.
  base::List<FileInfo> ContactFiles(std::string_view id) const;
  // Stores the request's body under the cleaned name, made unique in the folder, as the
  // uploader `by`; holds filesMu_ for the whole transfer, which keeps the free name reserved.
  base::Result<FileInfo> saveContactFile(std::string_view id, std::string_view name, http::Request& body,
                                         std::string_view by);
  // The path of a stored file: "неверное имя файла" for an unusable id or a name that is not
  // clean, "файл не найден" when it is not there.
  base::Result<std::filesystem::path> contactFilePath(std::string_view id, std::string_view name) const;
  base::Result<> deleteContactFile(std::string_view id, std::string_view name);
  // Removes the owner's folder with everything in it (a missing one is no error); an unusable
  // id touches nothing.
  base::Result<> removeOwnerFolder(std::string_view id);
  // The routes below an owner's "files" segment (`seg`: the segments after it): the listing,
  // an upload (with `canUpload`), a download, and a deletion (with `canDeleteAny`, or by the
  // file's own uploader `by`).
  void serveFiles(http::Response& w, http::Request& r, std::string_view id, const std::vector<std::string>& seg,
                  std::string_view by, bool canUpload, bool canDeleteAny);

  // ---- The CRM API: contacts, organisations, tickets and the CRM's other routes, shared by
  //      the administrator panel and the operator workplace, which differ only in the actor.

  // One request of the sections "contacts", "orgs", "tickets" and "crm" (`seg` from the section
  // name on), after the caller's session and header checks: the section's permission, then its
  // routes. False, with nothing written, for no segment or any other section.
  bool apiCRM(http::Response& w, http::Request& r, const std::vector<std::string>& seg, const Actor& actor);
  // The sections' routes, each given the segments after the section's name.
  void crmContacts(http::Response& w, http::Request& r, const std::vector<std::string>& seg, const Actor& actor);
  void crmOrgs(http::Response& w, http::Request& r, const std::vector<std::string>& seg, const Actor& actor);
  void crmTickets(http::Response& w, http::Request& r, const std::vector<std::string>& seg, const Actor& actor);
  // A contact's and an organisation's card as the actor may see it.
  contactCardView contactCard(const store::Contact& c, const Actor& actor);
  orgCardView orgCard(const store::Org& o, const Actor& actor);
  // The calls of the phones' numbers over the last two years, the newest 300 (recordings
  // blanked without their permission), and with `sms_read` the newest 500 messages, oldest
  // first. The country code is read once.
  crmHistory historyOf(const std::vector<std::string>& phones, const Actor& actor);
  // The first `cap` contacts (all for 0) as rows.
  base::List<contactRow> contactRows(const base::List<store::Contact>& contacts, std::size_t cap);
  // The tickets as rows in their order, `mine` for the extension `ext`.
  base::List<ticketRow> ticketRows(const base::List<store::Ticket>& tickets, std::string_view ext);

  // ---- The staff chat and the sticky notes, as one extension uses them (the operator API
  //      hands over the segments after "chat" or "notes" and the caller's extension).

  // "chat": the caller's chats, new groups and direct chats, and per chat its messages, files,
  // read marks, deletions and group changes.
  void apiChat(http::Response& w, http::Request& r, const std::vector<std::string>& seg, const std::string& ext);
  // "notes": the caller's sticky notes, listed, created, replaced and removed.
  void apiStickies(http::Response& w, http::Request& r, const std::vector<std::string>& seg,
                   const std::string& ext);
  // Who may use the chat, in the configuration's order.
  base::List<ChatPerson> chatPeople(const store::Config& cfg);
  // The chat as `viewer` sees it.
  static ChatView chatView(const store::Config& cfg, const store::Chat& c, std::string_view viewer);
  // Stores a message (from an extension, or a system message that an extension caused),
  // publishes it and, unless it is a system message, has it announced to whoever has not read
  // it after a while. Nothing is published when it cannot be stored.
  base::Result<store::ChatMsg> chatSend(std::string_view id, store::ChatMsg m);
  base::Result<store::ChatMsg> chatSystem(std::string_view id, std::string_view from, std::string_view text);
  // Publishes a change of the chat to its members (`msg` and `from` when there are any).
  void chatNotify(std::string_view type, const store::Chat& chat, const store::ChatMsg* msg, std::string_view from);
  // Tells the members who have not read the message by now, each at most once per chat in
  // kChatNoticeGap, by a staff notice.
  void chatAnnounce(std::string_view id, const store::ChatMsg& m);

  // ---- Parts, for the handlers of the application.

  const std::shared_ptr<store::Store>& store() const { return store_; }
  const std::shared_ptr<pbx::PBX>& engine() const { return pbx_; }
  Modems& modems() const { return *modems_; }
  const std::shared_ptr<ipguard::Guard>& ipg() const { return ipg_; }
  store::CDRLog& cdr() const { return *cdr_; }
  store::SMSLog& sms() const { return *sms_; }
  store::Stickies& stickies() const { return *stickies_; }
  store::Chats& chats() const { return *chats_; }
  store::Contacts& contacts() const { return *contacts_; }
  store::Tickets& tickets() const { return *tickets_; }
  campaign::Manager& camp() const { return *camp_; }
  base::Time started() const { return started_; }
  // The modem lines' cards as a JSON list ([] without a modem pool): one source for the
  // snapshot's "modems", the "modems" event and the modem API.
  base::json::Raw lineCards() const;
  // The callbacks the call engine is built with.
  pbx::Hooks engineHooks();

 private:
  friend class Modems;
  friend class deskSource;
  friend base::Result<std::shared_ptr<App>> newApp(const std::filesystem::path&, std::string, bool, Options);
  App(std::filesystem::path dir, std::string version, bool serviceMode, Options opts);

  base::Time now() const { return now_(); }
  void serveHTTP(http::Response& w, http::Request& r);
  // The remote-access switch as the configuration's current generation has it.
  bool uiRemote();
  void openCommandSocket();
  void openEventLog();
  void openDebugLog();
  // `head` goes before `text` in the same record: the SIP trace passes its direction and peer
  // apart, so that the message is not copied once more to put them in front of it.
  void logRawAt(std::string_view kind, std::string_view text, base::Time t, std::string_view head = {});
  std::filesystem::path logPath(std::string_view name) const;
  std::string whoOf(const Actor& actor);
  // The chat's group changes, file upload and download, after apiChat has found the chat and
  // checked the caller's membership.
  void chatChange(http::Response& w, http::Request& r, const store::Config& cfg, const base::List<ChatPerson>& people,
                  const store::Chat& chat, std::string_view action, const std::string& ext);
  void chatUpload(http::Response& w, http::Request& r, const store::Chat& chat, const std::string& ext);
  void chatDownload(http::Response& w, http::Request& r, const std::string& id, const std::string& msgID);

  // Work that other parts of the program bring along (each an empty place until then).
  void syncRecovery();
  void adminBackupPassword(std::string_view password);
  // After a configuration change: the sessions and the softphone bridges it no longer allows
  // are dropped and closed.
  void syncOperators(const store::Config& cfg);
  // At Close: every bridge's WebSocket, then the agents in parallel.
  void closeOps();
  // The tickets as the operator report reads them, overdue at `now`.
  std::vector<ticketFacts> reportTickets(base::Time now);
  void initService();
  // One SMS through the campaign manager's single send: the line (empty: any free one), the
  // number, the text, whether a delivery report is wanted and the author; the message's id.
  base::Result<std::string> sendOne(std::string_view line, std::string_view number, std::string_view text,
                                    bool report, std::string_view author);
  alertBook::Env alertEnv();
  // What the campaign manager is built with.
  campaign::Env campaignEnv();
  void uploadSound(http::Response& w, http::Request& r);
  void uploadBackup(http::Response& w, http::Request& r);
  void uploadTransfer(http::Response& w, http::Request& r);
  // Routes of the CRM API with more than a few steps.
  // Below a found contact or organisation (`seg` from its id on): the card, the deletion, the
  // attachments and the notes; 404 "нет такого действия" for anything else.
  void recordRoutes(http::Response& w, http::Request& r, const std::vector<std::string>& seg, const Actor& actor,
                    const crmRecord& rec);
  // The deletion of a record by the administrator: the store's, then its attachments' folder
  // (a failure there only leaves files behind), then the audit entry; false when refused or
  // failed, answered.
  bool crmDelete(http::Response& w, const Actor& actor, std::string_view id, std::string_view denied,
                 const std::function<base::Result<>()>& remove, std::string_view audited);
  void exportContacts(http::Response& w);
  void contactsAsList(http::Response& w, http::Request& r);
  void createTicket(http::Response& w, http::Request& r, const Actor& actor);
  void changeTicket(http::Response& w, http::Request& r, const store::Ticket& before, const Actor& actor);
  void commentTicket(http::Response& w, http::Request& r, const store::Ticket& t, const Actor& actor);
  // A staff notice about a ticket (an empty recipient is the administrator).
  void ticketNotice(std::string_view to, std::string title, const store::Ticket& t, std::string text);
  // Removes the attachment folders of the records, skipping ids that could name no folder.
  void dropFiles(const std::vector<std::string>& ids);
  base::Result<> purgeChats(base::Time from, base::Time to, const purgeReq& req, purgeCounts& counts);
  void downloadExport(http::Response& w, http::Request& r, const std::string& token);
  // What the export or backup uploaded as import-TOKEN plus `ext` holds, for the inspection.
  void inspectTransfer(http::Response& w, http::Request& r);
  base::Result<> setBackupKey(std::string_view password, bool fromAdmin);
  // Puts old plain copies into containers under the backup key.
  void encryptOldBackups(std::stop_token stop);
  // Writes a container under `secret` through `fill` into a new temporary file beside `target`,
  // flushed and verified; its path. Nothing is left on failure.
  base::Result<std::filesystem::path> writeContainer(const std::filesystem::path& target, const backupSecret& secret,
                                                     const std::function<base::Result<>(base::Writer&)>& fill);
  // Renames `tmp` to `name` in `dir`, or to the first free "stem (n).ext"; the name taken.
  base::Result<std::string> placeBackup(const std::filesystem::path& tmp, const std::filesystem::path& dir,
                                        std::string_view name);

  const std::filesystem::path dir_;
  const bool serviceMode_;
  const base::Time started_;
  const std::function<base::Time()> now_;
  Options opts_;

  base::Signal quit_;
  std::once_flag quitOnce_;
  std::atomic<bool> restart_{false};
  std::atomic<bool> handedOver_{false};

  mutable std::mutex logMu_;
  std::optional<base::FileWriter> logF_;
  std::optional<base::FileWriter> dbgF_;
  std::int64_t dbgN_ = 0;
  std::vector<LogLine> recent_;

  std::mutex hubMu_;
  std::set<std::shared_ptr<Queue>> subs_;

  std::mutex balloonMu_;
  std::shared_ptr<const Balloon> balloon_;
  std::shared_ptr<const ShowUI> showUI_;

  Sessions sessions_;
  // The operator registry, once made; ops_ is set before opsMade_.
  std::once_flag opsOnce_;
  std::unique_ptr<operators> ops_;
  std::atomic<bool> opsMade_{false};
  std::string svcToken_;  // the background core's handover token; set at start, then only read

  std::mutex remoteMu_;
  bool remoteKnown_ = false;
  std::uint64_t remoteGen_ = 0;
  bool remote_ = false;

  // The staff notices, oldest first, and the last id given; the CRM's memory joins them.
  // The CRM's automation adds what it has done in this process's life: when the last
  // missed-call SMS was decided per canonical number, the next-contact reminders given
  // ("id|next_at"), and the day of the last birthday pass. Never pruned; a restart forgets them.
  struct crmState {
    std::mutex mu;
    std::deque<Notice> notices;
    std::int64_t lastID = 0;
    std::map<std::string, base::Time, std::less<>> missed;
    std::set<std::string, std::less<>> reminded;
    std::string greetDay;
  };
  crmState crm_;
  // The configuration's CRM section as of a generation of the store: the engine asks crmCaller
  // once per inbound call, and a whole copy of the configuration each time would cost more than
  // the contact lookup.
  struct crmConfig {
    std::mutex mu;
    bool known = false;
    std::uint64_t generation = 0;
    std::shared_ptr<const store::CRM> crm;
    std::string adminExt;  // the administrator's own extension, of the same copy
  };
  crmConfig crmCfg_;
  std::shared_ptr<const store::CRM> crmSettings();
  // The administrator's own extension as of the same generation: every notice asks it (its
  // balloon), and a pass of the CRM loop may push thousands.
  std::string crmAdminExt();

  // When each member was last told of each chat ("member|chat"); entries stay for the process's
  // life. The timer that announces messages runs on the application's clock.
  struct chatNotices {
    std::mutex mu;
    std::map<std::string, base::Clock::TimePoint, std::less<>> last;
  };
  chatNotices chatNotices_;
  deadlineQueue chatTimer_;
  std::once_flag chatTimerOnce_;  // its task starts with the first message

  // Since when each trunk line has been failing to register: the engine's own time of the
  // state restarts at every attempt, and attempts come sooner than the alert's 90 s.
  struct trunkWatch {
    std::mutex mu;
    std::map<std::string, base::Time, std::less<>> failingSince;
  };
  trunkWatch trunkWatch_;
  // The failing time of a trunk after its row is taken in: set by a failed attempt, cleared by
  // a working, switched-off or removed trunk; none while it has not failed.
  std::optional<base::Time> failingSince(const pbx::TrunkStatus& st);
  // Set once the engine is in place: its hooks may fire while it is being built.
  std::atomic<bool> engineUp_{false};

  alertBook alerts_;
  uploadBook uploads_;

  // Backups: the staging folder from its emptying to its marker (restores and imports), the
  // choice and taking of a free name in the backup folder, one conversion of old copies at a
  // time. Each held only for its own files, never while another is taken.
  std::mutex stagingMu_;
  std::mutex backupNameMu_;
  std::mutex encryptOldMu_;
  // Export files waiting for their one download, by token; held for one map operation only.
  std::mutex exportMu_;
  std::map<std::string, std::filesystem::path, std::less<>> exportDownloads_;

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<store::Contacts> contacts_;
  std::shared_ptr<store::Tickets> tickets_;
  std::shared_ptr<store::Chats> chats_;
  // Held while an owner folder of attachments changes: uploads (for their whole transfer),
  // deletions, removals of folders and the moves of a merge. Listings and downloads run freely.
  mutable std::mutex filesMu_;
  std::shared_ptr<ipguard::Guard> ipg_;
  std::shared_ptr<store::Stickies> stickies_;
  std::unique_ptr<store::CDRLog> cdr_;
  std::shared_ptr<store::SMSLog> sms_;
  // The snapshot's counts of the two logs, kept between snapshots.
  std::unique_ptr<snapshotCounts> counts_;

  // The desk phone. `run` is held by a sync task for the whole of its start or stop, so syncs
  // never overlap; `mu` guards `eng`, `err` (the last failed start's text, empty after a
  // success) and `waiting`, and is held for nothing else.
  struct deskState {
    std::mutex run;
    std::mutex mu;
    std::shared_ptr<deskphone::Engine> eng;
    std::string err;
    bool waiting = false;  // a sync task is started and has not yet taken `run`
  };
  deskState desk_;

  // The engine's hooks start tasks here and use everything above, so the tasks go after the
  // engine (members are destroyed in reverse order).
  base::Tasks tasks_;
  std::shared_ptr<pbx::PBX> pbx_;
  // Made before the engine, closed after it; its tasks use everything above.
  std::unique_ptr<Modems> modems_;
  // Its workers use the engine, the modem lines, the SMS log and the store: it goes before them.
  std::shared_ptr<campaign::Manager> camp_;
  // Closed first: its handlers use everything above.
  std::mutex srvMu_;
  std::unique_ptr<http::Server> srv_;
  std::once_flag closeOnce_;
};

}  // namespace orbalt::app

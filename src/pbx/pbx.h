// The call engine: one PBX per application. It owns the exchange's SIP socket, the digest
// authenticator, the RTP port pool, the configuration snapshot it runs on and every table of
// live state (registered devices, extension state, dialog legs, calls, trunks). It reaches the
// rest of the program only through its Hooks and the IP Guard.
//
// Lock order: mu_ (the engine mutex) first, then a call's, a leg's, a trunk's or a trunk
// channel's own lock; whoever holds one of those releases it before taking mu_. cfgMu_ guards
// only the snapshot pointer, sndMu_ only the sound cache; neither is held together with mu_.
// mu_ is never held across network or disk I/O, a hook or a call into another package: what is
// needed is copied under it, and the work is done after releasing it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/net.h"
#include "base/sync.h"
#include "base/time.h"
#include "media/tones.h"
#include "media/media_clock.h"
#include "pbx/chan.h"
#include "pbx/leg.h"
#include "pbx/line.h"
#include "rtp/session.h"
#include "sip/digest.h"
#include "sip/dns.h"
#include "sip/message.h"
#include "sip/transport.h"
#include "store/config.h"

namespace orbalt::store {
struct CDR;  // the call record, which the engine fills and the call log keeps
}  // namespace orbalt::store

namespace orbalt::pbx {

// The IP guard as the engine sees it. Implementations run on the caller's task, take only
// their own lock and never call back into the engine.
class Guard {
 public:
  virtual ~Guard() = default;
  // Whether requests from this address are served.
  virtual bool Allowed(std::string_view ip) = 0;
  // One failed authentication from this address; the engine's reasons are "SIP <user>".
  virtual void Failed(std::string_view ip, std::string_view reason) = 0;
  // A successful authentication from this address.
  virtual void Succeeded(std::string_view ip) = 0;
};

// What the CRM knows about an inbound caller.
struct CallerInfo {
  bool Black = false;
  bool VIP = false;
  std::string Manager{};  // extension of the caller's personal manager; empty for none
  std::chrono::nanoseconds ManagerRing{0};  // how long to ring the manager first; 0: not at all
};

// The callbacks the application hands to the engine. Every one may be absent and is then
// skipped, except Log, which New replaces by one that does nothing. None is ever called with
// an engine lock held.
struct Hooks {
  // One finished event-log line, which may hold control characters from outside texts.
  std::function<void(std::string_view text)> Log;
  // Every datagram the engine's transport sends (">>") or receives ("<<"), or a warning of the
  // transport ("!! ..."), with the message as the trace shows it (digest answers redacted).
  std::function<void(std::string_view dir, const base::Addr& peer, std::string_view text)> SIPLog;
  // One finished call.
  std::function<void(const store::CDR& record)> CDR;
  // A contact's name for a number; "" when unknown.
  std::function<std::string(std::string_view number)> Lookup;
  // An extension starts ringing for a call from `number`.
  std::function<void(std::string_view ext, std::string_view number, std::string_view name,
                     std::string_view line)>
      Popup;
  // The data folder: sounds in its "sounds", recordings under its "recordings".
  std::filesystem::path DataDir;
  // The IP guard; absent means every address is allowed.
  std::shared_ptr<pbx::Guard> Guard;
  // A trunk's state, text or reachability changed.
  std::function<void()> TrunkChanged;
  // What the CRM says about an inbound caller.
  std::function<CallerInfo(std::string_view number)> Caller;
};

// One media I/O loop and the media clock that sends for the sessions it receives: each leg's
// session and channel sit on one such pair, and the engine spreads its calls over several, so
// that the media work grows with the processor's cores.
struct MediaShard {
  std::shared_ptr<rtp::IOLoop> loop;
  std::shared_ptr<media::MediaClock> clock;
};

// The process's first `n` media shards, started on first use; the first is the process's
// shared loop and clock. Fewer when the system refuses another loop.
std::vector<MediaShard> ProcessShards(std::size_t n);

// What a test or the application may change about how the engine runs; the defaults are what
// the exchange uses.
struct Options {
  // The clock of every time-out, tick and rate limit (the system's steady clock when null).
  base::Clock* clock = nullptr;
  // Wall-clock time for what is shown and dated (Time::Now when empty).
  std::function<base::Time()> now;
  // The address the SIP socket binds on; every interface when empty.
  std::string sipHost;
  // The media loop of the RTP sessions (the process's shared loop when null).
  std::shared_ptr<rtp::IOLoop> rtpLoop;
  // The clock of every 20 ms sender, hold-music source and recorder mix (the process's shared
  // media clock when null).
  std::shared_ptr<media::MediaClock> mediaClock;
  // The media shards the legs are spread over. When empty: the loop and the clock above as the
  // one shard when either is set, else the process's shards, as many as the configuration's
  // network.media_loops asks for (for 0, one per processor core the process may run on).
  std::vector<MediaShard> mediaShards;
  // How the trunks look up their providers' names (the system's DNS servers by default).
  sip::DNSOptions dns;
  // Takes every new call that arrives on a free outside line in place of the engine's inbound
  // routing, on the reporting task: for tests that stand in for the calls.
  std::function<void(const std::shared_ptr<Line>& line, std::string number)> incoming;
};

// One registered device of an extension. Other parts of the engine and the program only ever
// hold copies.
struct Registration {
  std::string Ext;      // the extension, equal to the authenticated user name
  std::string Contact;  // the device's URI: the Request-URI of everything sent to it
  base::Addr Addr;      // where the REGISTER came from: everything for the device goes here
  base::Time Expires;   // end of the binding (it stays live 45 s longer)
  std::string UserAgent;
  std::string CallID;
  base::Time LastSeen;  // last answered keep-alive probe; zero until the first
  int Fails = 0;        // unanswered probes in a row since the last answered one

  // A device that has never answered a probe is never unreachable.
  bool Unreachable() const { return Fails >= 2 && !LastSeen.IsZero(); }
};

// Whether the User-Agent is the operator application's ("Orbalt Operator/<version>").
bool IsOperatorApp(std::string_view userAgent);

// Only the characters "0" to "9", "*", "#" and "+" of a dialled number, in their order.
std::string normalizeDialed(std::string_view s);

// A SIP Date header value: RFC 1123 in GMT with English names ("Sun, 06 Dec 2026 09:05:00 GMT").
std::string SIPDate(const base::Time& t);

// One row of the extension list of the panel and the operator workplace.
struct ExtStatus {
  std::string number;
  std::string name;
  bool online = false;
  std::string addr;   // "ip:port" of the shown device
  std::string agent;  // its User-Agent
  std::string state;  // "offline", "talking", "idle" or "ringing"
  bool dnd = false;
  bool paused = false;
  std::int64_t calls_today = 0;
  base::Time last_call;
  std::int64_t devices = 0;
  bool app = false;
  bool phone = false;
  bool lost = false;
  base::Time seen;

  bool operator==(const ExtStatus&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("number", &ExtStatus::number),
      base::json::Field("name", &ExtStatus::name),
      base::json::Field("online", &ExtStatus::online),
      base::json::Field("addr", &ExtStatus::addr),
      base::json::Field("agent", &ExtStatus::agent),
      base::json::Field("state", &ExtStatus::state),
      base::json::Field("dnd", &ExtStatus::dnd),
      base::json::Field("paused", &ExtStatus::paused),
      base::json::Field("calls_today", &ExtStatus::calls_today),
      base::json::Field("last_call", &ExtStatus::last_call),
      base::json::Field("devices", &ExtStatus::devices),
      base::json::Field("app", &ExtStatus::app),
      base::json::Field("phone", &ExtStatus::phone),
      base::json::Field("lost", &ExtStatus::lost),
      base::json::Field("seen", &ExtStatus::seen));
};

// One row of the SIP trunk list: the line cards and the health checks read it.
struct TrunkStatus {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string server;        // "host" or "host:port" as configured; empty without a server
  std::string registration;  // "send", "receive" or "none"
  std::string state;         // as shown: "registering" for a trunk that has tried nothing yet,
                             // "unreachable" over any state but "off" while probes go unanswered
  std::string text;          // the state in Russian
  std::string error;         // the last failure
  std::int64_t reachable = -1;  // the last probe: -1 none yet, 0 unanswered, 1 answered
  std::int64_t rtt_ms = 0;
  std::int64_t calls = 0;     // channels holding a call
  std::int64_t channels = 0;
  base::Time reg_until;       // end of the registration the provider granted last
  base::Time since;           // when the state last changed
  std::string contact;        // "ip:port" of the provider's live registration with us

  bool operator==(const TrunkStatus&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &TrunkStatus::id),
      base::json::Field("name", &TrunkStatus::name),
      base::json::Field("enabled", &TrunkStatus::enabled),
      base::json::Field("server", &TrunkStatus::server),
      base::json::Field("registration", &TrunkStatus::registration),
      base::json::Field("state", &TrunkStatus::state),
      base::json::Field("text", &TrunkStatus::text),
      base::json::Field("error", &TrunkStatus::error),
      base::json::Field("reachable", &TrunkStatus::reachable),
      base::json::Field("rtt_ms", &TrunkStatus::rtt_ms),
      base::json::Field("calls", &TrunkStatus::calls),
      base::json::Field("channels", &TrunkStatus::channels),
      base::json::Field("reg_until", &TrunkStatus::reg_until),
      base::json::Field("since", &TrunkStatus::since),
      base::json::Field("contact", &TrunkStatus::contact));
};

// Audio as every live path carries it: 16-bit little-endian mono PCM at 8000 Hz.
using PCM = media::PCM;

// Whole seconds, truncated, as call records count waits and durations.
inline std::int64_t wholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// One party of a conference as the operator workplace shows it.
struct Party {
  std::string Ext;
  std::string Mode;  // "operator" for the call's agent, else "member", "listen", "whisper" or "barge"

  bool operator==(const Party&) const = default;

  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("ext", &Party::Ext), base::json::Field("mode", &Party::Mode));
};

// How one dial-and-play call went.
struct DialResult {
  std::string Status;   // "answered", "noanswer", "busy", "failed", "unavailable" or "skipped"
  double Listened = 0;  // seconds from the answer to the end of playback
  std::optional<base::Error> Err;
};

// Parts of the engine whose objects are defined with the calls, the lines and the trunks.
class Call;
struct CallInfo;
enum Direction : int;
class IntCall;
struct queueState;
class ringOwner;
struct ringRequest;
// The line an operator chose for an extension's next outgoing call.
struct forcedLine {
  std::string id;
  base::Clock::TimePoint until;
};
struct trunk;

class PBX;

// Builds and starts the engine on a private copy of the configuration. Fails with
// "не удалось открыть SIP-порт <port>: <cause>" when the SIP port cannot be bound; nothing is
// left running then.
base::Result<std::shared_ptr<PBX>> New(store::Config cfg, Hooks hooks, Options opts = {});

class PBX : public std::enable_shared_from_this<PBX> {
 public:
  static constexpr auto kNoteEvery = std::chrono::seconds(600);
  static constexpr std::size_t kNoteKeys = 5000;
  static constexpr auto kKeepAliveEvery = std::chrono::seconds(20);
  static constexpr auto kGrace = std::chrono::seconds(45);
  // Keep-alive probes of one round leave on this grid, spread evenly over the period.
  static constexpr auto kProbeStep = std::chrono::milliseconds(10);
  static constexpr std::size_t kProbesInFlight = std::size_t{1} << 20;  // more than bindings can be
  static constexpr std::size_t kMaxDevices = 4;
  static constexpr const char* kUserAgent = "Calmora Orbalt";
  static constexpr const char* kStopReason = "АТС остановлена";
  // How long closing waits, in all, for providers to answer the trunks' unregistrations: a
  // provider that has gone away must not hold up a stop or a restart for a whole transaction.
  static constexpr auto kCloseWait = std::chrono::seconds(2);

  PBX(const PBX&) = delete;
  PBX& operator=(const PBX&) = delete;
  ~PBX();

  // Ends every call, closes the trunks, stops the engine's loops and closes the SIP socket;
  // from its first step on, no new call, leg or registration is accepted. The trunks'
  // unregistrations go out together and their answers are waited for kCloseWait in all on the
  // engine's clock; nothing else waits for the network. Returns once every task the engine
  // started has ended. Idempotent; not to be called from the engine's tasks.
  void Close();
  // Takes a new configuration into use: trunks follow it, and the devices of extensions that
  // are no longer configured are forgotten. Do-not-disturb flags stay as they are.
  void Reload(store::Config cfg);
  // The local UDP port of the SIP socket.
  int SIPPort() const;
  // One row per configured extension, in configuration order.
  std::vector<ExtStatus> Extensions();
  // How many extensions are configured and how many of them are online, as Extensions' rows
  // count them, without building the rows: the system check asks every half minute.
  struct OnlineCount {
    std::size_t extensions = 0;
    std::size_t online = 0;
    bool operator==(const OnlineCount&) const = default;
  };
  OnlineCount Online();
  // Live do-not-disturb and queue-pause flags; nothing is saved.
  void SetDND(std::string_view ext, bool on);
  void SetPaused(std::string_view ext, bool on);
  // The configured sound's samples; null when the id is empty or unknown, the file is missing
  // or cannot be read as the system's WAV.
  std::shared_ptr<const PCM> Sound(std::string_view id);

  // The outside lines. SetLines takes the modem pool's current GSM lines; HandleLineEvent
  // takes their call events, synchronously and in order on the pool's loop (and those of the
  // trunk channels on the trunks' tasks).
  void SetLines(std::vector<std::shared_ptr<Line>> lines);
  void HandleLineEvent(const LineEvent& ev);
  // Some line with this ID is free for an outgoing call.
  bool LineFree(std::string_view id);
  // Every line with this ID is claimed or holds a call; false when no line has it.
  bool LineBusy(std::string_view id);
  // The line an extension's next outgoing call takes (for 120 s); an empty ID forgets it.
  void SetNextLine(std::string_view ext, std::string_view id);
  // Every live external and internal call, oldest first.
  std::vector<CallInfo> Calls();
  // The working hours of the configuration are open at this local moment.
  bool IsOpen(base::Time moment);
  // The callers waiting now in each queue used since the engine started.
  std::map<std::string, int, std::less<>> QueueWaiting();

  // Every configured SIP trunk, enabled or not, sorted by name.
  std::vector<TrunkStatus> Trunks();
  // Forgets a trunk's failures, schedules and resolved addresses and wakes it: it resolves,
  // registers and probes again at once. "SIP-транк не найден" for an unknown ID.
  base::Result<> RestartTrunk(std::string_view id);

  // Conference and supervision. An extension talking to an outside caller invites a colleague;
  // a supervisor joins an agent's call to listen, whisper to the agent or barge in, and changes
  // that mode later. Parties lists the conference an extension is in; nothing when it is in none.
  base::Result<> AddToCall(std::string_view ext, std::string_view colleague);
  base::Result<> Supervise(std::string_view supervisor, std::string_view agent, std::string_view mode);
  base::Result<> SuperviseMode(std::string_view supervisor, std::string_view mode);
  std::optional<std::vector<Party>> Parties(std::string_view ext);

  // Operator call control of an extension's desk phone: click-to-call (returns once the phone
  // rings), remote answer, hanging up everything (the number of legs touched), a blind transfer
  // of its outside caller, and its live calls.
  base::Result<> Originate(std::string_view ext, std::string_view number);
  base::Result<> AnswerRemote(std::string_view ext);
  int HangupExt(std::string_view ext);
  base::Result<> TransferExt(std::string_view ext, std::string_view target);
  std::vector<CallInfo> ExtCalls(std::string_view ext);

  // Dial-and-play for voice campaigns: calls the number over a line with this ID, plays the
  // message `repeats` times once answered, hangs up and writes the call record. Blocks; `stop`
  // ends the ring wait or the playback at once, and the call is hung up and recorded as it
  // stands.
  DialResult DialPlay(std::string_view lineID, std::string_view number, const PCM& message, int repeats,
                      std::chrono::nanoseconds ringTime, std::string_view label, std::stop_token stop = {});

  // ---- Inside the engine: used by the engine's own files and its tests, not by other
  // ---- packages.

  // The live state of one extension.
  struct extState {
    int legs = 0;     // legs in progress, ringing or talking
    int talking = 0;  // conversations in progress
    base::Time lastEnd;                            // end of the last conversation, shown
    std::optional<base::Clock::TimePoint> lastEndAt;  // the same on the engine's clock
    int calls = 0;    // conversations ended on the date `day`
    int day = 0;      // year * 1000 + day of the year (local time) that `calls` counts
    bool dnd = false;
    bool paused = false;
  };
  // A registered device as the engine keeps it.
  struct binding {
    Registration reg;
    base::Clock::TimePoint expires;  // `reg.Expires` on the engine's clock
    bool pinging = false;            // a keep-alive probe is running
  };

  const Hooks& hooks() const { return hooks_; }
  base::Clock& clock() const { return clock_; }
  base::Time now() const;
  std::shared_ptr<const store::Config> config() const;
  sip::Transport& transport() const { return *tr_; }
  const sip::Resolver& dns() const { return *dns_; }
  sip::Auth& auth() const { return *auth_; }
  rtp::Ports& ports() const { return *ports_; }
  const std::shared_ptr<media::MediaClock>& mediaClock() const { return mediaClock_; }
  const std::vector<MediaShard>& mediaShards() const { return shards_; }
  std::stop_token stopToken() const { return tasks_.Token(); }
  bool closing() const { return closing_.load(); }
  // Starts `fn` as a task of the engine, joined by Close; false once the engine is closing.
  bool goTask(std::function<void(std::stop_token)> fn);

  // The event log. Lines carry outside texts (user names, User-Agents, numbers) as they came:
  // the application's event log removes their control characters, in one place for every
  // writer.
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) {
    logLine(fmt::format(f, std::forward<A>(args)...));
  }
  // The same, at most once per key in 10 minutes.
  template <class... A>
  void noteOnce(std::string_view key, fmt::format_string<A...> f, A&&... args) {
    if (!noteDue(key)) return;
    logLine(fmt::format(f, std::forward<A>(args)...));
  }
  void logLine(std::string_view line);

  // Addressing as seen from a peer.
  std::string ourIP(const base::Addr& peer);
  static bool isPrivate(const base::Addr& a);
  bool blocked(const base::Addr& src) const;
  std::string viaFor(const base::Addr& peer);
  std::string contactFor(const base::Addr& peer, std::string_view user);

  // Dispatch of everything the SIP socket receives.
  void handle(sip::Msg m);
  void inDialog(const sip::Msg& req);
  void strayResponse(const sip::Msg& resp);
  void respond(const sip::Msg& req, sip::Msg resp);
  // Runs `fn` on a task of its own: work reached from the transport's workers that may wait.
  void aside(std::function<void()> fn);

  // The index of dialog legs by Call-ID. legFor finds a leg only when the message's tags
  // belong to its dialog. addLeg is refused (false) once the engine is closing.
  std::shared_ptr<Leg> legFor(const sip::Msg& req);
  bool addLeg(const std::shared_ptr<Leg>& leg);
  void removeLeg(const Leg& leg);
  // Dialog legs, entered in the index: an outgoing leg towards one registered device; an
  // incoming leg answering an INVITE with its offer (empty when it has none) and the payload
  // type chosen from it. `setup` sees the leg before it is entered. Either sits on the media
  // shard shardFor gives its owner. Both fail with the port pool's error when no RTP port is
  // free, and once the engine is closing.
  base::Result<std::shared_ptr<Leg>> newUACLeg(const Registration& reg, std::weak_ptr<legOwner> owner,
                                               Leg::SetupFn setup = nullptr);
  base::Result<std::shared_ptr<Leg>> newUASLegWith(const sip::Msg& invite, std::string_view ext,
                                                   const sip::SDP& offer, int pt, std::weak_ptr<legOwner> owner,
                                                   Leg::SetupFn setup = nullptr);
  // A session on a free port of the pool, bound on every interface, received by the first (or
  // the given) media shard's loop.
  base::Result<std::shared_ptr<rtp::Session>> newRTP();
  base::Result<std::shared_ptr<rtp::Session>> newRTP(int shard);
  // The shard for a leg that has no other to join.
  int nextShard();
  // The shard of a new leg of `owner`: that of the owner's media home when it has one (see
  // mediaHome), else the least busy.
  int shardFor(const std::weak_ptr<legOwner>& owner);

  // Sounds.
  std::shared_ptr<const PCM> sound(std::string_view id);
  std::shared_ptr<const PCM> moh(std::string_view id);

  // The registrar.
  void doRegister(const sip::Msg& req);
  // The answer to a REGISTER with every effect on the bindings and the log, without sending;
  // nothing when the request went to a trunk, which answers it itself.
  std::optional<sip::Msg> registerReply(const sip::Msg& req);
  std::optional<std::string> password(std::string_view user);
  void authFailed(const base::Addr& src, std::string_view user);
  bool wanAllowed(std::string_view user, const base::Addr& src);
  std::optional<Registration> registration(std::string_view ext);
  std::vector<Registration> registrations(std::string_view ext);
  std::vector<Registration> allRegistrations(std::string_view ext);
  void natKeepLoop(std::stop_token stop, base::Clock::TimePoint first);
  std::shared_ptr<sip::ClientTx> sendProbe(const binding& b, std::function<void()> onEnd);
  void probed(binding& b, sip::ClientTx& tx, std::stop_token stop);

  // Extension state.
  void extStart(std::string_view ext);
  void extTalking(std::string_view ext);
  void extDone(std::string_view ext, bool answered);
  bool available(std::string_view ext, std::chrono::nanoseconds wrapup = {}, bool queue = false);

  // The lines and the choice of a line for an outgoing call.
  std::vector<std::shared_ptr<Line>> allLines();
  std::vector<std::shared_ptr<Line>> linesByID(std::string_view id);
  bool lineFree(const std::shared_ptr<Line>& line);
  bool lineFor(const std::shared_ptr<Line>& line, std::string_view number, std::string_view ext);
  bool claimLine(const std::shared_ptr<Line>& line, const std::shared_ptr<lineCall>& owner);
  void releaseLine(const std::shared_ptr<Line>& line, const lineCall* owner);
  bool lineClaimed(const std::shared_ptr<Line>& line);
  // Whoever has claimed the line now; null when nobody.
  std::shared_ptr<lineCall> lineClaimant(const std::shared_ptr<Line>& line);
  std::string takeNextLine(std::string_view ext);
  std::vector<std::shared_ptr<Line>> expandModems(const std::vector<std::string>& entries);
  // The line and the number to dial on it; no line when none fits. `excluded` (a retry) also
  // turns the forced line off.
  std::pair<std::shared_ptr<Line>, std::string> pickLineExcept(
      std::string_view ext, std::string_view number,
      const std::vector<std::shared_ptr<Line>>* excluded = nullptr);
  static bool routeMatches(std::string_view number, const store::OutRoute& route);
  // A new inbound call on a free line (routing).
  void incomingGSM(const std::shared_ptr<Line>& line, std::string number);
  // A phone dials an outside number over a line: its INVITE's leg, its extension, the number.
  void outgoingGSM(const std::shared_ptr<Leg>& leg, std::string ext, std::string dialed);
  // The waiting list of a queue, made on first use and kept for the engine's life.
  std::shared_ptr<queueState> queue(std::string_view id);
  // The channels of the running, enabled trunks, trunks by ID, channels in order.
  std::vector<std::shared_ptr<Line>> trunkLines();

  // Ringing extensions (ring.h). ringSet rings every reachable device of the extensions at
  // once and returns the first that answers; none when the time runs out, when `gone` or
  // `picked` fires first (either may be null), when every device refused, or when the engine
  // closes. ringMembers rings a group's members by its strategy until the request's total time
  // runs out; orderMembers gives the members in the order a strategy asks for.
  std::shared_ptr<Leg> ringSet(const std::shared_ptr<ringOwner>& owner, const std::vector<std::string>& exts,
                               std::string_view number, std::chrono::nanoseconds timeout, std::string_view name,
                               base::Signal* gone, base::Signal* picked, std::string_view line);
  std::shared_ptr<Leg> ringMembers(const std::shared_ptr<ringOwner>& owner, const std::vector<std::string>& members,
                                   std::string_view strategy, std::chrono::nanoseconds ringTime,
                                   const ringRequest& req);
  std::vector<std::string> orderMembers(std::string_view key, const std::vector<std::string>& members,
                                        std::string_view strategy);
  // External calls: a new call on a line (not yet in the engine's set), and the set itself,
  // which holds a call from the claim of its line until its end.
  std::shared_ptr<Call> newCall(Direction dir, std::shared_ptr<Line> line, std::string number);
  void addCall(const std::shared_ptr<Call>& c);
  void removeCall(const Call* c);

  // Calls into the parts that own calls, phones' calls and trunks.
  void hangupAll(const std::vector<std::shared_ptr<Call>>& calls, std::string_view reason);
  void endInternal(const std::vector<std::shared_ptr<IntCall>>& calls, std::string_view reason);
  void inviteFromPhone(const sip::Msg& invite);

  // Calls from phones (dialplan.cpp). The dial plan makes the caller's leg through `accept`
  // (with the leg's owner; null when no leg was made and the request is answered already) and
  // refuses the call through `reject`, so that a call placed for the phone (click-to-call) runs
  // the same plan on a leg it already has.
  using acceptFn = std::function<std::shared_ptr<Leg>(std::weak_ptr<legOwner> owner)>;
  using rejectFn = std::function<void(int status)>;
  using serviceAction = std::function<void(const std::shared_ptr<Leg>& leg)>;
  void dialFrom(const std::string& caller, const std::string& dialed, const acceptFn& accept,
                const rejectFn& reject);
  // A service code: the exchange answers, runs the action, lets its tones drain and hangs up.
  void serviceCall(const acceptFn& accept, const serviceAction& action);
  // `count` confirmation beeps queued on the leg's channel.
  void beeps(const std::shared_ptr<Leg>& leg, int count);
  // Inverts the extension's queue pause; returns whether it was paused before.
  bool togglePaused(std::string_view ext);
  // Internal calls (intcall.cpp): a new call from one extension to a called party, and the
  // engine's set of live ones. addInternal is refused (false) once the engine is closing.
  std::shared_ptr<IntCall> newIntCall(std::string from, std::string to);
  bool addInternal(const std::shared_ptr<IntCall>& c);
  void removeInternal(const IntCall* c);
  // Pickup (transfer.cpp): the oldest external call ringing anywhere (`ext` empty) or at `ext`
  // (null when nothing rings), and that call answered on the picker's incoming leg; false
  // when nothing rings.
  std::shared_ptr<Call> ringingCall(std::string_view ext);
  bool pickup(const std::shared_ptr<Leg>& leg, std::string_view ext);
  // The external call, not ended, whose agent leg belongs to the extension; null when none.
  std::shared_ptr<Call> callOf(std::string_view ext);
  // The leg with this Call-ID, whatever its tags; null when there is none.
  std::shared_ptr<Leg> legByCallID(std::string_view callID);
  std::shared_ptr<trunk> trunkForInvite(const sip::Msg& invite);
  void trunkIncoming(const std::shared_ptr<trunk>& t, const sip::Msg& invite);
  std::shared_ptr<trunk> trunkByUser(std::string_view user);
  std::optional<std::string> trunkPassword(const std::shared_ptr<trunk>& t);
  void trunkRegister(const std::shared_ptr<trunk>& t, const sip::Msg& req);
  void syncTrunks(const store::Config& cfg);
  // Closes every trunk at once; their unregistrations are waited for until `until` at most.
  void closeTrunks(base::Clock::TimePoint until);
  std::shared_ptr<trunk> newTrunk(const store::Modem& line);
  // The running trunk of a line ID; null when there is none.
  std::shared_ptr<trunk> trunkByID(std::string_view id);
  // The comparison key of a trunk line: it changes with the enabled flag and every setting.
  static std::string trunkKey(bool enabled, const store::SIPTrunk& settings);

 private:
  friend base::Result<std::shared_ptr<PBX>> New(store::Config, Hooks, Options);
  using TimePoint = base::Clock::TimePoint;

  PBX(Hooks hooks, const Options& opts, std::shared_ptr<const store::Config> cfg,
      std::shared_ptr<sip::Transport> tr);

  bool noteDue(std::string_view key);
  extState& extLocked(std::string_view ext);
  std::vector<std::shared_ptr<binding>> liveLocked(std::string_view ext, TimePoint now);
  std::vector<std::shared_ptr<binding>> reachableLocked(std::string_view ext, TimePoint now);
  std::vector<Registration> copies(std::string_view ext, bool reachableOnly);
  static int dayKey(const base::Time& t);

  Hooks hooks_;
  base::Clock& clock_;
  std::function<base::Time()> wall_;
  std::function<void(const std::shared_ptr<Line>&, std::string)> incoming_;
  std::shared_ptr<sip::Transport> tr_;
  std::shared_ptr<const sip::Resolver> dns_;
  std::shared_ptr<sip::Auth> auth_;
  const std::vector<MediaShard> shards_;  // never empty
  std::shared_ptr<rtp::Ports> ports_;
  std::shared_ptr<media::MediaClock> mediaClock_;  // the first shard's

  mutable std::shared_mutex cfgMu_;
  std::shared_ptr<const store::Config> cfg_;

  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<binding>>, std::less<>> regs_;
  std::unique_ptr<std::map<std::string, TimePoint, std::less<>>> notes_;
  std::vector<std::shared_ptr<Line>> lines_;
  std::map<std::shared_ptr<Line>, std::shared_ptr<lineCall>> byLine_;
  std::map<std::string, std::shared_ptr<Leg>, std::less<>> byCall_;
  std::map<std::uint32_t, std::string> localIP_;
  std::map<std::string, extState, std::less<>> exts_;
  std::map<std::string, std::shared_ptr<queueState>, std::less<>> queues_;
  std::map<std::string, int, std::less<>> rr_;
  std::set<std::shared_ptr<Call>> calls_;
  std::set<std::shared_ptr<IntCall>> internal_;
  std::map<std::string, std::shared_ptr<trunk>, std::less<>> trunks_;
  std::unique_ptr<std::map<std::string, forcedLine, std::less<>>> nextLine_;
  bool closingLocked_ = false;  // the same as closing_, read where mu_ is held anyway
  // Makes one syncTrunks wait for another, so that a trunk's replacement never starts before
  // the old object's close returned. Taken before mu_.
  std::mutex syncMu_;

  std::mutex sndMu_;
  struct soundCache {
    std::filesystem::file_time_type mod;
    std::shared_ptr<const PCM> pcm;
  };
  std::map<std::string, soundCache, std::less<>> sounds_;

  std::atomic<bool> closing_{false};
  std::once_flag closeOnce_;
  base::Tasks tasks_;        // the keep-alive loop, the probes and every later engine task
  std::jthread serve_;       // the transport's receive loop
};

}  // namespace orbalt::pbx

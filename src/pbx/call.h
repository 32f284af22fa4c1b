// External calls: one call on one outside line (a GSM modem or a channel of a SIP trunk), from
// its arrival or dialling to its call record. The call opens the line's audio when a prompt or
// an extension needs it, bridges the line with the extension that answered, records, forwards
// the agent's keys to the line, plays prompts and waits for keys, reacts to its phone legs
// hanging up, cancelling or holding, and ends exactly once with one call record and one log line.
//
// Lock order: the engine mutex, then a call's mutex, then a leg's lock. A call's mutex is never
// held across SIP messages, line commands, hooks or disk I/O, and is released before the engine
// mutex is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "media/recorder.h"
#include "pbx/chan.h"
#include "pbx/leg.h"
#include "pbx/line.h"
#include "pbx/pbx.h"
#include "pbx/ring.h"

namespace orbalt::pbx {

// 0 incoming ("in" in records), 1 outgoing ("out").
enum Direction : int {
  DirIn = 0,
  DirOut = 1,
};

// One live call row of the panel and the operator workplace.
struct CallInfo {
  std::string id;
  std::string dir;  // "in", "out" or "internal"
  std::string number;
  std::string name;
  std::string line;
  std::string ext;
  std::string state;
  base::Time start;
  base::Time talk;  // the first answer; the zero time while unanswered
  base::List<std::string> path;
  base::List<std::string> exts;  // the extensions involved

  bool operator==(const CallInfo&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &CallInfo::id),
      base::json::Field("dir", &CallInfo::dir),
      base::json::Field("number", &CallInfo::number),
      base::json::Field("name", &CallInfo::name),
      base::json::Field("line", &CallInfo::line),
      base::json::Field("ext", &CallInfo::ext),
      base::json::Field("state", &CallInfo::state),
      base::json::Field("start", &CallInfo::start),
      base::json::Field("talk", &CallInfo::talk),
      base::json::Field("path", &CallInfo::path),
      base::json::Field("exts", &CallInfo::exts));
};

// The text of a result code in the call's last log line; an unknown code is shown as it is.
std::string resultText(std::string_view code);
// Completes a call's recording; a recording that failed is reported in the event log.
void closeRecording(PBX* p, media::Recorder& rec);
// Whole seconds (truncated) as "MM:SS"; minutes are not capped ("100:00").
std::string fmtDur(std::chrono::nanoseconds d);
// Only the ASCII letters, digits and "+" of `s`, in order; "x" when nothing is left.
std::string safe(std::string_view s);
// The number part of a recording's file name: `safe` of the number, or 8 random hexadecimal
// characters while a data key is loaded, so that no caller's number is readable in the file
// names of an encrypted installation.
std::string recNumber(std::string_view number);
// "—" for an empty text.
std::string orDash(std::string_view s);

// A stop token that is requested as soon as any of the given ones is: how a wait on a key, a
// channel or the clock also ends when one of several one-shot events comes.
class stopAny {
 public:
  stopAny(std::initializer_list<std::stop_token> tokens);
  stopAny(const stopAny&) = delete;
  stopAny& operator=(const stopAny&) = delete;

  std::stop_token token() const { return src_.get_token(); }
  bool stopped() const { return src_.stop_requested(); }

 private:
  using callback = std::stop_callback<std::function<void()>>;
  std::stop_source src_;  // before the callbacks, which request it
  std::vector<std::unique_ptr<callback>> cbs_;
};

// A Signal fired as soon as any of the given stop tokens is requested: how ringing, which ends
// on signals, also ends when one of a call's one-shot events comes.
class signalOn {
 public:
  signalOn(base::Clock& clock, std::initializer_list<std::stop_token> tokens)
      : sig_(clock), any_(tokens), fire_(any_.token(), Fire{&sig_}) {}
  signalOn(const signalOn&) = delete;
  signalOn& operator=(const signalOn&) = delete;

  base::Signal* get() { return &sig_; }

 private:
  struct Fire {
    base::Signal* sig;
    void operator()() noexcept { sig->Fire(); }
  };
  base::Signal sig_;  // first: the callback below fires it
  stopAny any_;
  std::stop_callback<Fire> fire_;
};

// The conference a call turns into when a third party joins.
class conference;

class Call : public ringOwner, public mediaHome, public lineCall, public std::enable_shared_from_this<Call> {
 public:
  // How often a playing prompt is checked for its end.
  static constexpr auto kPlayTick = std::chrono::milliseconds(40);

  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() override;

  // ---- Fixed at creation.
  const std::string& id() const { return id_; }
  Direction dir() const { return dir_; }
  // The contact's name for the number at creation; empty when unknown.
  const std::string& name() const { return name_; }
  // Local time of creation.
  const base::Time& start() const { return start_; }

  // ---- Small operations.
  void setState(std::string text);
  void addPath(std::string text);
  // The outside party's number (an outgoing call's number as sent on the line).
  std::string number() const;
  // The dialling phone of an outgoing call: its leg (the call becomes its owner), its extension
  // and the number as it was dialled.
  void setCaller(const std::shared_ptr<Leg>& leg, std::string ext, std::string dialed);
  bool hasAgent() const;
  bool isPicked() const;
  bool taken() const { return hasAgent() || isPicked(); }
  // The call is over or the outside party is gone (checked without waiting).
  bool isGone() const { return done_.stop_requested() || gone_.stop_requested(); }
  // The line that carries the call now.
  std::shared_ptr<Line> ln() const;
  // The name, or the number when no name is known.
  std::string displayName() const;
  // The outside party in log lines: "number (name)", or the number alone; "—" when empty.
  std::string who() const;

  // ---- The one-shot events, each fired at most once. `done`: finish began, the call is over.
  // ---- `gone`: the line reported the end, the outside party is gone. `picked`: an extension
  // ---- picked the call up while it rang. Their tokens let any task wait for them. A blind
  // ---- transfer rings the call anew, with a `picked` of its own: the pickup before it ended
  // ---- the ringing it was meant for, and a ringing keeps the token it started with.
  std::stop_token done() const { return done_.get_token(); }
  std::stop_token gone() const { return gone_.get_token(); }
  std::stop_token picked() const;
  void markGone() { gone_.request_stop(); }
  void markPicked();
  // A transfer is under way: a BYE of the agent only drops the agent and the bridge.
  void setTransferring(bool on);
  bool isTransferring() const;
  // The CRM says the caller is a VIP (read by the queues).
  void setVIP(bool on) { vip_.store(on); }
  bool vip() const { return vip_.load(); }

  // ---- The call.
  // Answers an incoming line (an outgoing one was answered by the far end) and opens its audio,
  // once per call: a task that comes while another is opening it waits for that one's result
  // without holding the call's lock. Fails when the line cannot be answered, its audio cannot
  // be opened, or the call ended meanwhile ("звонок завершён").
  base::Result<> answerGSM();
  // Bridges the line with an extension's leg that answered; false (and BYE on the leg) when the
  // line's audio cannot be opened or the call is over.
  bool connect(const std::shared_ptr<Leg>& leg);
  // Starts the recording of the call when the configuration asks for it for this extension or
  // line; a call records into one file from its first connection on. The recorder mixes on
  // `clock`, that of the leg being connected, so each call's recording sits on its own media
  // threads rather than all on the first shard's.
  void startRecording(std::string_view ext, const std::shared_ptr<media::MediaClock>& clock);
  // Plays a prompt on the line and waits for its end; with `stopOnKey` the first key pressed
  // stops it and is returned. 0 when it played to the end, without audio, or when the call
  // ended or the caller went (the rest stays queued).
  char playWait(Frame pcm, bool stopOnKey);
  // One key from the line within `timeout`; 0 on time-out, or when the call ended or the
  // caller went.
  char waitDigit(std::chrono::nanoseconds timeout);
  // Drops the keys already received from the line.
  void drainDigits();
  // Ends every leg and the line, then the call: "failed" (or "answered") with `reason`.
  void hangupAll(std::string_view reason);
  // The single end of the call: its record through the CDR hook and its log line. Later calls
  // do nothing. It does not hang up the line.
  void finish(std::string_view result, std::string_view reason);
  // The live row.
  CallInfo info() const;

  // ---- The legs this call owns.
  void legBye(const std::shared_ptr<Leg>& leg) override;
  void legCancel(const std::shared_ptr<Leg>& leg) override;
  void legHold(const std::shared_ptr<Leg>& leg, bool on) override;
  void legRefer(const std::shared_ptr<Leg>& leg, const sip::Msg& refer) override;
  // The ringing engine's account of the legs ringing for this call.
  void trackRinging(const std::shared_ptr<Leg>& leg, bool on) override;
  // Every leg the call adds (rung agents, a transfer's target, a pickup, conference parties,
  // supervisors, the trunk leg of an outgoing call) joins its first SIP leg on its media
  // threads, and so do its recording and its mixer, which tick with the agent's leg: the trunk
  // leg of a call on a trunk, else the first leg the call took on (the dialling phone, the
  // first extension rung). -1 while the call has none.
  int mediaShard() override;

  // ---- The line this call claimed.
  void lineEvent(const LineEvent& ev) override;

  // ---- Routing of an inbound call, on the call's own task (route.cpp).
  // The whole inbound flow: admission, lists, the CRM's verdict, hours, manager, destination.
  void run();
  // Routes to a destination and ends the call when nobody took it.
  void route(std::string_view type, std::string_view id);
  // True when the call was taken (connected, or picked up).
  bool goDest(std::string_view type, std::string_view id, int depth);
  // Rings the members and connects the one that answers; true when taken.
  bool ringAndConnect(const std::vector<std::string>& members, std::string_view strategy,
                      std::chrono::nanoseconds ringTime, std::chrono::nanoseconds total,
                      std::string_view label);
  void afterHours();
  // An outgoing call's line reported busy: the call goes on over another line when its trunk
  // allows; true when it did.
  bool continueBusy(const LineEvent& ev);

  // ---- Transfers (transfer.cpp). A blind transfer rings the target (an extension, a ring
  // ---- group or queue number) and gives the call back to the transferring extension when
  // ---- nobody takes it; it runs on a task of its own. An attended transfer connects the line
  // ---- with the colleague of the referring phone's consultation call named by a Replaces
  // ---- value; false when it names none that the phone placed and that is connected.
  void blindTransfer(std::string target, std::string from);
  bool attendedTransfer(const std::shared_ptr<Leg>& leg, std::string_view replaces);

  // ---- Queues and voice menus, on the call's own task (queue.cpp, ivr.cpp).
  bool runQueue(const store::Queue& q);
  bool runIVR(int depth, const store::IVR& menu);
  // Waits `d`; true at once when the caller went, the call ended or was picked up first.
  bool sleep(std::chrono::nanoseconds d);

  // ---- The conference: a leg's party leaving it (true when the call goes on without it), and
  // ---- its end when the call is connected anew or ends.
  bool confLeave(const std::shared_ptr<Leg>& leg);
  void endConference();
  // The call's conference, made from its bridge on first use ("разговора нет" when the call
  // ended or has no agent or no line audio); an answered leg joining it in a mode (hung up when
  // it cannot); the parties that can be heard (2 without a conference).
  base::Result<std::shared_ptr<conference>> toConference();
  base::Result<> joinLeg(const std::shared_ptr<Leg>& leg, std::string_view mode);
  int talkers() const;

 private:
  friend class PBX;
  Call(std::weak_ptr<PBX> p, std::string id, Direction dir, std::shared_ptr<Line> line,
       std::string number, std::string name, base::Time start, base::Clock::TimePoint startAt);

  // The task of one connection: the agent's keys go to the line while the leg is the agent.
  void forwardDigits(const std::shared_ptr<Leg>& leg, std::stop_token stop);
  // The recording's path under the recordings folder, with "/" between the date and the name.
  std::string recordingName(std::string_view ext) const;
  std::string whoLocked() const;
  // The leg's shard becomes the call's, unless the call has one already.
  void homeLocked(const Leg& leg);

  const std::weak_ptr<PBX> p_;
  const std::string id_;
  const Direction dir_;
  const std::string name_;
  const base::Time start_;
  const base::Clock::TimePoint startAt_;  // the same on the engine's clock, for durations

  // The current line, read without the call's lock: its own lock is held only to copy the
  // pointer (g++ 12's atomic shared pointer orders a load's release of its inner lock too
  // weakly for the next store).
  mutable std::mutex lineMu_;
  std::shared_ptr<Line> lineV_;
  std::stop_source done_, gone_;
  std::atomic<bool> vip_{false};

  // The call's mutex: guards every field below.
  mutable std::mutex mu_;
  std::condition_variable opened_;  // an opening of the line's audio ended
  std::string number_;
  std::vector<std::shared_ptr<Line>> tried_;  // lines already tried by continue-if-busy
  std::shared_ptr<lineChan> gsm_;             // the line's audio, once open
  bool gsmUp_ = false;
  bool opening_ = false;                      // a task is opening the line's audio
  std::optional<base::Error> openErr_;        // how the last opening failed
  std::shared_ptr<Leg> caller_;               // the dialling phone of an outgoing call
  std::shared_ptr<Leg> agent_;                // the extension connected now
  int home_ = -1;                             // the media shard of the first leg taken on
  std::vector<std::shared_ptr<Leg>> ringing_;  // legs ringing for this call now
  base::Time answeredAt_;                     // the first connection; zero while never
  base::Clock::TimePoint answeredClock_{};    // the same on the engine's clock
  std::shared_ptr<bridge> br_;
  std::shared_ptr<media::Recorder> rec_;
  bool recStarting_ = false;                  // a task is opening the recording
  std::string recFile_;
  std::shared_ptr<conference> conf_;
  std::vector<std::string> path_;
  std::string state_;
  bool ended_ = false;
  bool transferring_ = false;
  std::stop_source picked_;  // replaced by a blind transfer once fired
  std::string dialExt_;
  std::string dialed_;
};

}  // namespace orbalt::pbx

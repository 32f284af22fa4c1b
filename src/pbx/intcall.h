// Internal calls: one phone calling an extension, a ring group or a queue number. The call rings
// the targets, answers the caller when a device answers, bridges the two legs (recorded when the
// configuration records internal calls), follows hang-up, cancel and hold of either side, can
// hand its answering leg to an attended transfer, and ends exactly once with one call record.
//
// Lock order: the engine mutex is never taken while the call's mutex is held, and the call's
// mutex is never held across SIP messages, the recorder's disk work or a hook.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "base/time.h"
#include "media/recorder.h"
#include "pbx/call.h"
#include "pbx/chan.h"
#include "pbx/leg.h"
#include "pbx/pbx.h"
#include "pbx/ring.h"

namespace orbalt::pbx {

class IntCall : public ringOwner, public mediaHome, public std::enable_shared_from_this<IntCall> {
 public:
  // Every strategy rings for this long in all.
  static constexpr auto kTotal = std::chrono::seconds(60);
  // The time per member when the group sets none.
  static constexpr auto kMemberTime = std::chrono::seconds(20);

  IntCall(const IntCall&) = delete;
  IntCall& operator=(const IntCall&) = delete;
  ~IntCall() override;

  const std::string& id() const { return id_; }
  // The calling extension.
  const std::string& from() const { return from_; }
  // The called party: the extension number, "группа «name»" or "очередь «name»".
  const std::string& to() const { return to_; }
  const base::Time& begin() const { return begin_; }

  // Registers the call with the engine and rings the members (without the caller's own number)
  // on a task of its own; returns at once. `ringSecs` is the time per member of a sequential
  // strategy (20 s when 0 or less).
  void start(const std::shared_ptr<Leg>& caller, const std::vector<std::string>& members, std::string strategy,
             std::int64_t ringSecs);
  // Hands the answering leg to an attended transfer whose consultation call this is: only for
  // the caller's own leg, while connected. The call ends "answered" without that leg; null (and
  // nothing changed) in every other case.
  std::shared_ptr<Leg> takeOver(const std::shared_ptr<Leg>& leg);
  // The single end of the call and its record; later calls do nothing. It hangs up nobody.
  void end(std::string_view result);
  // The live row.
  CallInfo info() const;
  // The callee's legs join the caller's on its media threads; the caller's own joins the
  // outside call its extension talks on, if any.
  int mediaShard() override;
  // The caller's leg; null before start.
  std::shared_ptr<Leg> callerLeg() const;

  void legBye(const std::shared_ptr<Leg>& leg) override;
  void legCancel(const std::shared_ptr<Leg>& leg) override;
  void legHold(const std::shared_ptr<Leg>& leg, bool on) override;
  void legRefer(const std::shared_ptr<Leg>& leg, const sip::Msg& refer) override;
  void trackRinging(const std::shared_ptr<Leg>& leg, bool on) override;

 private:
  friend class PBX;
  IntCall(std::weak_ptr<PBX> p, std::string id, std::string from, std::string to, base::Time begin,
          base::Clock::TimePoint beginAt);

  // The ringing task: rings, then connects the answer or ends the call.
  void ring(std::vector<std::string> targets, std::string strategy, std::chrono::nanoseconds ringTime,
            std::string display);
  void connect(const std::shared_ptr<Leg>& caller, const std::shared_ptr<Leg>& answered);
  // The recorder of a connected call, when the configuration records internal calls; null else.
  std::shared_ptr<media::Recorder> openRecording(std::string_view ext, std::string& rel,
                                                const std::shared_ptr<media::MediaClock>& clock) const;

  const std::weak_ptr<PBX> p_;
  const std::string id_;
  const std::string from_;
  const std::string to_;
  const base::Time begin_;
  const base::Clock::TimePoint beginAt_;  // the same on the engine's clock, for durations
  // Fired once when the caller cancels or the call ends: it stops the ringing.
  base::Signal gone_;

  // The call's mutex: guards every field below.
  mutable std::mutex mu_;
  std::shared_ptr<Leg> a_;  // the caller
  std::shared_ptr<Leg> b_;  // the answering leg
  base::Time answered_;
  base::Clock::TimePoint answeredAt_{};
  std::vector<std::shared_ptr<Leg>> ringing_;
  std::shared_ptr<bridge> br_;
  std::shared_ptr<media::Recorder> rec_;
  std::string recFile_;
  bool ended_ = false;
};

}  // namespace orbalt::pbx

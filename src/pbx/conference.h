// Conferences: an outside call with more than two parties. Every 20 ms on the media clock the
// mixer takes one frame from every party and gives each the sum of what it may hear, never its
// own voice: listen supervisors are heard by nobody, whisper supervisors only by the call's
// agent. While a call is a conference the recording comes from the mixer (the line's voice and
// what the line hears), so a whisper never lands in it.
//
// Lock order: a call's mutex before the conference's mu_. The conference's mu_ and a party's
// buffer lock are never held together: the mixer snapshots the parties first, then takes each
// buffer lock alone. No lock is held while a channel is fed or the recorder is given audio.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "media/media_clock.h"
#include "media/recorder.h"
#include "pbx/chan.h"
#include "pbx/leg.h"
#include "pbx/ring.h"

namespace orbalt::pbx {

// One party of a conference.
struct confPart {
  std::shared_ptr<channel> ch;
  std::shared_ptr<Leg> leg;  // null for the outside line
  std::string ext;           // empty for the outside line
  // Guarded by the conference's mu_: empty for the line and the agent, else "member",
  // "listen", "whisper" or "barge".
  std::string mode;
  bool agent = false;

  // The received audio not mixed yet, at most kInputCap bytes.
  std::mutex mu;
  std::vector<std::uint8_t> buf;
};

// One party as one tick of the mixer sees it.
struct partView {
  std::shared_ptr<confPart> cp;
  std::string mode;
  bool agent = false;
};

// Whether the receiver hears the sender.
bool heardBy(const partView& sender, const partView& receiver);

// The texts of a mode: how the path and the log name it ("конференция", "прослушка", ...), the
// title of a supervisor's ringing ("Прослушка", ...) and how the log says a party joined. An
// unknown mode gives the empty text.
std::string_view modeName(std::string_view mode);
std::string_view modeTitle(std::string_view mode);
std::string_view joinText(std::string_view mode);

class conference {
 public:
  static constexpr std::size_t kFrame = 320;        // 20 ms of 16-bit PCM at 8000 Hz
  static constexpr std::size_t kInputCap = 16 * kFrame;  // 320 ms of a party's voice

  ~conference();
  conference(const conference&) = delete;
  conference& operator=(const conference&) = delete;

  // Stops what plays on the party's channel and lets the channel deliver into the party's
  // buffer; false (and nothing changed) once the conference is closed.
  bool add(const std::shared_ptr<confPart>& part);
  // Takes the channel's delivery away, then the party out of the conference.
  void remove(const std::shared_ptr<confPart>& part);
  std::shared_ptr<confPart> find(const std::shared_ptr<Leg>& leg) const;
  std::vector<std::shared_ptr<confPart>> list() const;
  std::vector<partView> views() const;
  void set(const std::shared_ptr<confPart>& part, std::string mode, bool agent);
  // Once: the mixer stops (a tick running on another thread is waited for) and no channel
  // delivers into the conference any more.
  void close();

  // One tick of the mixer; the media clock calls it every 20 ms.
  void mix();

 private:
  friend std::shared_ptr<conference> newConference(std::shared_ptr<media::Recorder>,
                                                   std::shared_ptr<media::MediaClock>);
  conference(std::shared_ptr<media::Recorder> rec, std::shared_ptr<media::MediaClock> clock);
  // The parties with their modes, for views() and the mixer alike; the caller holds mu_ and
  // no party's buffer lock.
  std::vector<partView> viewsLocked() const;

  const std::shared_ptr<media::Recorder> rec_;  // null: not recorded
  mutable std::mutex mu_;                       // guards the fields below
  std::vector<std::shared_ptr<confPart>> parts_;  // in joining order
  std::shared_ptr<confPart> line_;              // the party without a leg
  bool closed_ = false;
  std::once_flag once_;
  // Touched by the mixer only: the tick's input and output frames, kept to spare allocations.
  std::vector<std::array<std::int16_t, kFrame / 2>> in_;
  std::vector<char> has_;
  clockWork work_;  // last: stopped before anything the mixer touches goes
};

// A conference with no parts whose mixer ticks on `clock` (the process's media clock when null)
// from now on, recording into `rec` when given.
std::shared_ptr<conference> newConference(std::shared_ptr<media::Recorder> rec,
                                          std::shared_ptr<media::MediaClock> clock);

// Whoever rings an invited colleague or supervisor: it keeps track of the legs ringing and adds
// its headers to their INVITEs; what the ringing phone's peer does before the answer is ignored,
// and a REFER is refused. The legs join the call they are rung for on its media threads.
class joinOwner : public ringOwner, public inviteExtras, public mediaGuest {
 public:
  joinOwner(std::weak_ptr<PBX> p, std::vector<sip::Header> hdrs, std::weak_ptr<mediaHome> call)
      : mediaGuest(std::move(call)), p_(std::move(p)), hdrs_(std::move(hdrs)) {}

  void trackRinging(const std::shared_ptr<Leg>& leg, bool on) override;
  void legBye(const std::shared_ptr<Leg>&) override {}
  void legCancel(const std::shared_ptr<Leg>&) override {}
  void legHold(const std::shared_ptr<Leg>&, bool) override {}
  void legRefer(const std::shared_ptr<Leg>& leg, const sip::Msg& refer) override;
  std::vector<sip::Header> inviteHeaders() override { return hdrs_; }

 private:
  const std::weak_ptr<PBX> p_;
  const std::vector<sip::Header> hdrs_;
  mutable std::mutex mu_;
  std::set<std::shared_ptr<Leg>> legs_;
};

}  // namespace orbalt::pbx

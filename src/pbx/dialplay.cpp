// Dial-and-play: one call of a voice campaign over one outside line. The call claims the line,
// dials, waits for the answer under the ring timer, plays the message with its repeats through
// the line's audio and writes one call record; it never touches an extension, a bridge or the
// engine's list of live calls.
#include <chrono>

#include "pbx/pbx.h"
#include "store/cdr.h"
#include "store/password.h"

namespace orbalt::pbx {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kDialEvents = 16;
constexpr auto kDefaultRing = 40s;
// Until the first ringing the network may take a while to set the call up.
constexpr auto kSetupGrace = 5s;
// How often the end of playback is looked for, at the latest.
constexpr auto kPlayPoll = 50ms;
// Half a second of silence after every repetition of the message.
constexpr std::size_t kPauseBytes = 8000;

constexpr std::string_view kBusyLine = "модем занят";
constexpr std::string_view kCampaignExt = "обзвон";

// The result of a campaign call that ended before the answer, by the Q.850 cause of its line.
// Campaigns tell "nobody took it" apart from "the network could not reach the number", which
// calls dialled by extensions do not.
std::string_view dialStatus(int cause) {
  switch (cause) {
    case 0:
    case 16:
    case 18:
    case 19:
    case 21:
    case 31:
      return "noanswer";
    case 1:
    case 22:
    case 28:
      return "failed";
    case 17:
      return "busy";
    default:
      return "unavailable";
  }
}

// The owner of a line during a dial-and-play call. Events only pass through its queue, so the
// reporting task never waits for the campaign's. Each event carries the moment it arrived: the
// ring timer counts from the ringing itself, not from whenever the waiting task gets to it.
class dialCall final : public lineCall {
 public:
  struct event {
    LineEvent ev;
    base::Clock::TimePoint at;
  };

  explicit dialCall(base::Clock& clock) : clock(clock), events(kDialEvents, clock) {}

  void lineEvent(const LineEvent& ev) override {
    // Dropped when full: the waiting side reads at least every 50 ms.
    events.TrySend(event{ev, clock.Now()});
  }

  base::Clock& clock;
  base::Chan<event> events;
};

}  // namespace

DialResult PBX::DialPlay(std::string_view lineID, std::string_view number, const PCM& message, int repeats,
                         std::chrono::nanoseconds ringTime, std::string_view label, std::stop_token stop) {
  auto call = std::make_shared<dialCall>(clock_);

  std::shared_ptr<Line> line;
  for (auto& l : linesByID(lineID)) {
    // Usable asks the modem itself, which may wait for its lock: before the claim, never under mu_.
    if (l->Usable() && claimLine(l, call)) {
      line = std::move(l);
      break;
    }
  }
  if (!line) return DialResult{"skipped", 0, base::Error(std::string(kBusyLine))};

  const base::Time start = now();
  const auto startAt = clock_.Now();
  DialResult res{"failed", 0, std::nullopt};
  std::optional<base::Time> answered;
  base::Clock::TimePoint answeredAt{};
  // Stopped before the answer: the record says why, as for the engine's own calls.
  bool cut = false;

  // The whole call between the claim and the record; every way out of it ends here.
  [&] {
    if (auto r = line->Dial(number); !r) {
      res.Err = r.error();
      return;
    }
    const auto ring = ringTime > 0ns ? std::chrono::duration_cast<base::Clock::Duration>(ringTime)
                                     : std::chrono::duration_cast<base::Clock::Duration>(kDefaultRing);
    auto deadline = clock_.Now() + ring + kSetupGrace;
    for (;;) {
      auto e = call->events.Recv(deadline, stop);
      if (!e) {
        (void)line->Hangup();
        if (stop.stop_requested()) {
          cut = true;
          res.Err = base::Error(kStopReason);
          return;
        }
        res.Status = "noanswer";
        return;
      }
      if (e->ev.Type == LineRinging) {
        deadline = e->at + ring;
      } else if (e->ev.Type == LineEnded) {
        res.Status = std::string(dialStatus(e->ev.Cause));
        return;
      } else if (e->ev.Type == LineAnswered) {
        break;
      }
    }

    answeredAt = clock_.Now();
    answered = now();
    res.Status = "answered";
    auto ch = openLine(line, clock_);
    if (!ch) {
      (void)line->Hangup();
      res.Err = ch.error();
      return;
    }
    const std::vector<std::uint8_t> pause(kPauseBytes, 0);
    bool hungUp = false;
    for (int n = repeats > 0 ? repeats : 1; n > 0 && !hungUp && !stop.stop_requested(); --n) {
      (*ch)->play(message);
      (*ch)->play(pause);
      while ((*ch)->queued() > 0 && !stop.stop_requested()) {
        auto e = call->events.Recv(clock_.Now() + kPlayPoll, stop);
        if (e && e->ev.Type == LineEnded) {
          hungUp = true;
          break;
        }
      }
    }
    res.Listened = std::chrono::duration<double>(clock_.Now() - answeredAt).count();
    (*ch)->close();
    if (!hungUp) (void)line->Hangup();
  }();

  // Released first: whatever the line reports from now on is not this call's.
  releaseLine(line, call.get());

  store::CDR r;
  r.id = store::NewID();
  r.start = start;
  r.end = now();
  r.dir = "out";
  r.number = std::string(number);
  r.line = line->Name();
  r.imei = line->ID();
  r.ext = std::string(kCampaignExt);
  r.path = base::List<std::string>({std::string(label)});
  r.result = cut ? std::string(kStopReason) : res.Status;
  if (answered) {
    r.answer = *answered;
    r.wait = wholeSeconds(answeredAt - startAt);
    r.duration = wholeSeconds(clock_.Now() - answeredAt);
  }
  if (hooks_.CDR) hooks_.CDR(r);
  return res;
}

}  // namespace orbalt::pbx

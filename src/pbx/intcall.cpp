// Internal calls: ringing, the connection of both legs, recording, the legs' reactions, the
// hand-over to an attended transfer, the single end with its record, and the live row.
#include "pbx/intcall.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "pbx/call.h"
#include "store/cdr.h"
#include "store/password.h"

namespace orbalt::pbx {

// ---- The engine's side

std::shared_ptr<IntCall> PBX::newIntCall(std::string from, std::string to) {
  return std::shared_ptr<IntCall>(
      new IntCall(weak_from_this(), store::NewID(), std::move(from), std::move(to), now(), clock_.Now()));
}

bool PBX::addInternal(const std::shared_ptr<IntCall>& c) {
  std::lock_guard g(mu_);
  if (closingLocked_) return false;
  internal_.insert(c);
  return true;
}

void PBX::removeInternal(const IntCall* c) {
  std::lock_guard g(mu_);
  std::erase_if(internal_, [c](const auto& x) { return x.get() == c; });
}

void PBX::endInternal(const std::vector<std::shared_ptr<IntCall>>& calls, std::string_view reason) {
  for (const auto& c : calls) c->end(reason);
}

// ---- The call

IntCall::IntCall(std::weak_ptr<PBX> p, std::string id, std::string from, std::string to, base::Time begin,
                 base::Clock::TimePoint beginAt)
    : p_(std::move(p)),
      id_(std::move(id)),
      from_(std::move(from)),
      to_(std::move(to)),
      begin_(begin),
      beginAt_(beginAt) {}

IntCall::~IntCall() = default;

std::shared_ptr<Leg> IntCall::callerLeg() const {
  std::lock_guard g(mu_);
  return a_;
}

void IntCall::start(const std::shared_ptr<Leg>& caller, const std::vector<std::string>& members,
                    std::string strategy, std::int64_t ringSecs) {
  auto p = p_.lock();
  if (!p) return;
  {
    std::lock_guard g(mu_);
    a_ = caller;
  }
  // A phone never rings for its own call, also when it belongs to the group it dialled.
  std::vector<std::string> targets;
  for (const auto& m : members) {
    if (m != from_) targets.push_back(m);
  }
  std::string display = from_;
  if (const auto cfg = p->config(); const store::Extension* e = cfg->Ext(from_)) {
    if (!e->name.empty()) display = e->name;
  }
  const std::chrono::nanoseconds ringTime =
      ringSecs > 0 ? std::chrono::nanoseconds(std::chrono::seconds(ringSecs)) : std::chrono::nanoseconds(kMemberTime);

  const bool started =
      p->addInternal(shared_from_this()) &&
      p->goTask([self = shared_from_this(), targets = std::move(targets), strategy = std::move(strategy), ringTime,
                 display = std::move(display)](std::stop_token) mutable {
        self->ring(std::move(targets), std::move(strategy), ringTime, std::move(display));
      });
  if (!started) {
    // The engine is closing: its own end of the live calls may have passed this one by.
    caller->respond(503);
    end(PBX::kStopReason);
  }
}

void IntCall::ring(std::vector<std::string> targets, std::string strategy, std::chrono::nanoseconds ringTime,
                   std::string display) {
  auto p = p_.lock();
  if (!p) return;
  const auto a = callerLeg();
  // Cancelled before the task came to run: no phone is rung for nobody.
  if (gone_.Fired()) return;
  a->respond(180);
  const ringRequest req{kTotal, from_, std::move(display), &gone_, nullptr, "", "int:" + to_};
  auto answered = p->ringMembers(shared_from_this(), targets, strategy, ringTime, req);
  if (!answered) {
    if (!gone_.Fired()) {
      // 486 when nobody could be rung at all, 480 when somebody could but did not answer.
      bool free = false;
      for (const auto& t : targets) {
        if (p->registration(t) && p->available(t)) free = true;
      }
      a->respond(free ? 480 : 486);
    }
    end("noanswer");
    return;
  }
  connect(a, answered);
}

void IntCall::connect(const std::shared_ptr<Leg>& a, const std::shared_ptr<Leg>& b) {
  auto p = p_.lock();
  if (!p) return;
  bool late;
  {
    std::lock_guard g(mu_);
    late = ended_;
    if (!late) {
      b_ = b;
      answered_ = p->now();
      answeredAt_ = p->clock().Now();
    }
  }
  if (late) {
    // Answered after the caller left or the call ended: nobody is left to talk to.
    b->bye();
    return;
  }
  a->respond(200);
  p->extTalking(a->ext());
  p->extTalking(b->ext());
  a->ch()->run();
  b->ch()->run();

  std::string rel;
  auto rec = openRecording(b->ext(), rel, a->mediaClock());
  {
    std::lock_guard g(mu_);
    late = ended_;
    if (!late && rec) {
      rec_ = rec;
      recFile_ = rel;
    }
  }
  if (late) {
    // Hung up between the answer and here: nothing made for the call outlives it.
    if (rec) (void)rec->Close();
    return;
  }
  auto br = newBridge(a->ch(), b->ch(), rec, p->moh(""), a->mediaClock());
  {
    std::lock_guard g(mu_);
    late = ended_ || b_ != b;
    if (!late) br_ = br;
  }
  if (late) {
    br->detach();
    return;
  }
  p->logf("✔ {} ↔ {} (внутренний)", from_, b->ext());
}

int IntCall::mediaShard() {
  {
    std::lock_guard g(mu_);
    if (a_) return a_->shard();
  }
  // The caller's own leg: a phone that places a call while it talks to an outside party
  // consults a colleague who may take that call over (an attended transfer), so the
  // consultation sits with the outside call.
  const auto p = p_.lock();
  const auto outside = p ? p->callOf(from_) : nullptr;
  return outside ? outside->mediaShard() : -1;
}

std::shared_ptr<media::Recorder> IntCall::openRecording(std::string_view ext, std::string& rel,
                                                        const std::shared_ptr<media::MediaClock>& clock) const {
  auto p = p_.lock();
  if (!p) return nullptr;
  const auto cfg = p->config();
  if (!cfg->recording.enabled || !cfg->recording.internal) return nullptr;
  const base::Time& t = begin_;
  rel = t.DateString() + "/" +
        fmt::format("{:02}{:02}{:02}_int_{}_{}.wav", t.Hour(), t.Minute(), t.Second(), safe(from_), safe(ext));
  const auto path = p->hooks().DataDir / "recordings" / rel;
  // A recording that cannot be made leaves the call unrecorded, and says nothing.
  if (!base::MakeDirs(path.parent_path())) return nullptr;
  auto rec = media::NewRecorder(path, clock);
  if (!rec) return nullptr;
  return std::move(*rec);
}

void IntCall::trackRinging(const std::shared_ptr<Leg>& leg, bool on) {
  std::lock_guard g(mu_);
  const auto it = std::find(ringing_.begin(), ringing_.end(), leg);
  if (on && it == ringing_.end()) ringing_.push_back(leg);
  if (!on && it != ringing_.end()) ringing_.erase(it);
}

void IntCall::legBye(const std::shared_ptr<Leg>& leg) {
  std::shared_ptr<Leg> a, b;
  {
    std::lock_guard g(mu_);
    a = a_;
    b = b_;
  }
  if (leg == a) {
    if (b) b->bye();
  } else if (leg == b) {
    if (a) a->bye();
  } else {
    // A device that answered too late, or any other leg: not a party of this call.
    return;
  }
  end("answered");
}

void IntCall::legCancel(const std::shared_ptr<Leg>& leg) {
  if (leg != callerLeg()) return;
  // Ended first, which also stops the ringing: the ringing task, woken by it, finds the call
  // over and cannot record it as unanswered instead.
  end("cancelled");
  leg->respond(487);
}

void IntCall::legHold(const std::shared_ptr<Leg>& leg, bool on) {
  std::lock_guard g(mu_);
  if (!br_) return;
  // The bridge plays the music to the other side.
  if (leg == a_) {
    br_->holdA.store(on);
  } else if (leg == b_) {
    br_->holdB.store(on);
  }
}

void IntCall::legRefer(const std::shared_ptr<Leg>& leg, const sip::Msg& refer) {
  (void)leg;
  if (auto p = p_.lock()) p->respond(refer, sip::NewResponse(refer, 403, ""));
}

std::shared_ptr<Leg> IntCall::takeOver(const std::shared_ptr<Leg>& leg) {
  std::shared_ptr<Leg> b;
  std::shared_ptr<bridge> br;
  {
    std::lock_guard g(mu_);
    if (!leg || leg != a_ || !b_ || ended_) return nullptr;
    b = std::exchange(b_, nullptr);
    br = std::exchange(br_, nullptr);
  }
  if (br) br->detach();
  end("answered");
  return b;
}

void IntCall::end(std::string_view result) {
  std::shared_ptr<bridge> br;
  std::shared_ptr<media::Recorder> rec;
  std::string recFile;
  base::Time answered;
  base::Clock::TimePoint answeredAt;
  std::shared_ptr<Leg> b;
  std::vector<std::shared_ptr<Leg>> ringing;
  {
    std::lock_guard g(mu_);
    if (ended_) return;
    ended_ = true;
    br = std::exchange(br_, nullptr);
    rec = std::exchange(rec_, nullptr);
    recFile = recFile_;
    answered = answered_;
    answeredAt = answeredAt_;
    b = b_;
    ringing = ringing_;
  }
  gone_.Fire();
  for (const auto& leg : ringing) leg->cancel();
  if (br) br->detach();
  auto p = p_.lock();
  if (rec) closeRecording(p.get(), *rec);
  if (!p) return;
  p->removeInternal(this);

  const base::Time endTime = p->now();
  const auto endAt = p->clock().Now();
  store::CDR r;
  r.id = id_;
  r.start = begin_;
  r.end = endTime;
  r.dir = "internal";
  r.number = from_;
  if (b) r.ext = b->ext();
  r.called = to_;
  r.recording = recFile;
  if (!answered.IsZero()) {
    r.answer = answered;
    r.wait = wholeSeconds(answeredAt - beginAt_);
    r.duration = wholeSeconds(endAt - answeredAt);
    r.result = "answered";
  } else {
    r.wait = wholeSeconds(endAt - beginAt_);
    r.duration = 0;
    // Nobody answered: a hang-up before the answer is the caller giving up, not a talk.
    r.result = result == "answered" ? "cancelled" : std::string(result);
  }
  if (p->hooks().CDR) p->hooks().CDR(r);
}

CallInfo IntCall::info() const {
  CallInfo r;
  r.id = id_;
  r.dir = "internal";
  r.number = from_;
  r.start = begin_;
  std::lock_guard g(mu_);
  r.talk = answered_;
  r.exts.push_back(from_);
  std::string ringing;
  for (const auto& leg : ringing_) {
    r.exts.push_back(leg->ext());
    ringing += (ringing.empty() ? "" : ", ") + leg->ext();
  }
  if (b_) {
    r.exts.push_back(b_->ext());
    r.state = "разговор";
    r.ext = b_->ext();
  } else {
    r.ext = to_;
    r.state = ringing.empty() ? "вызов" : "звонит " + ringing;
  }
  return r;
}

}  // namespace orbalt::pbx

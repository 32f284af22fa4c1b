// Transfers and pickup of external calls: a REFER from the phone talking to the outside party,
// blind (the target rings, then the call comes back) or attended (the consultation call's
// colleague takes the line over), and a phone picking up a call that rings elsewhere.
#include <fmt/format.h>

#include "pbx/call.h"
#include "pbx/intcall.h"
#include "pbx/pbx.h"
#include "pbx/refer.h"

namespace orbalt::pbx {

namespace {

using namespace std::chrono_literals;

// How long a transfer's target, and then the transferring extension, rings.
constexpr auto kTransferRing = 30s;
// How long after an attended transfer the call counts as being transferred.
constexpr auto kAttendedSettle = 3s;

}  // namespace

bool Call::isTransferring() const {
  std::lock_guard g(mu_);
  return transferring_;
}

bool Call::isPicked() const {
  std::lock_guard g(mu_);
  return picked_.stop_requested();
}

std::stop_token Call::picked() const {
  std::lock_guard g(mu_);
  return picked_.get_token();
}

void Call::markPicked() {
  std::lock_guard g(mu_);
  picked_.request_stop();
}

std::shared_ptr<Leg> PBX::legByCallID(std::string_view callID) {
  std::lock_guard g(mu_);
  if (auto it = byCall_.find(callID); it != byCall_.end()) return it->second;
  return nullptr;
}

// ---- REFER

void Call::legRefer(const std::shared_ptr<Leg>& leg, const sip::Msg& refer) {
  auto p = p_.lock();
  if (!p) return;
  bool agent;
  {
    std::lock_guard g(mu_);
    agent = leg && leg == agent_;
  }
  // A phone that is not the one talking to the outside party (a conference member) hands
  // nothing on.
  if (!agent) {
    p->respond(refer, sip::NewResponse(refer, 403, ""));
    return;
  }
  auto [target, replaces] = parseReferTo(refer.Get("Refer-To"));
  auto accepted = sip::NewResponse(refer, 202, "");
  accepted.SetReason("Accepted");
  p->respond(refer, std::move(accepted));
  setTransferring(true);

  if (replaces && attendedTransfer(leg, *replaces)) {
    leg->notifyRefer("200 OK", true);
    return;
  }
  // The transfer is taken on: the phone hears so before the target answers.
  leg->notifyRefer("100 Trying", false);
  leg->notifyRefer("200 OK", true);
  p->goTask([self = shared_from_this(), target = normalizeDialed(target), from = leg->ext()](std::stop_token) {
    self->blindTransfer(target, from);
  });
}

// ---- Blind transfer

void Call::blindTransfer(std::string target, std::string from) {
  auto p = p_.lock();
  if (!p) return;
  std::shared_ptr<bridge> old;
  std::shared_ptr<Leg> transferor;
  {
    std::lock_guard g(mu_);
    old = std::exchange(br_, nullptr);
    transferor = std::exchange(agent_, nullptr);
    // A pickup that gave the call to the transferring phone has done its work: the target's
    // ringing is ended only by a pickup of its own.
    if (picked_.stop_requested()) picked_ = std::stop_source();
  }
  if (old) old->detach();
  const auto line = ln();
  const std::string lineName = line ? line->Name() : "";
  p->logf("↪ {}: {} переводит {} на {}", lineName, from, who(), target);
  addPath("перевод на " + target);

  bool connected = false;
  const auto cfg = p->config();
  if (!target.empty() && cfg->Ext(target) != nullptr) {
    connected = ringAndConnect({target}, "all", 0ns, kTransferRing, target);
  } else if (const auto [type, id] = cfg->FeatureNumber(target); !type.empty()) {
    // A group's or queue's own fallback follows before the call comes back.
    connected = goDest(type, id, 1);
  }
  setTransferring(false);
  if (connected || taken()) return;
  if (isGone()) {
    if (line) (void)line->Hangup();
    finish("abandoned", "звонивший положил трубку во время перевода");
    return;
  }
  p->logf("↩ {}: {} не ответил, возвращаю звонок на {}", lineName, target, from);
  // The transferring phone's conversation with the caller is over, also when the phone has not
  // hung up yet (a target that is no extension sends the call back at once): while that leg is
  // up the extension counts as busy and could not be rung back.
  if (transferor) transferor->bye();
  if (ringAndConnect({from}, "all", 0ns, kTransferRing, "возврат " + from)) return;
  if (line) (void)line->Hangup();
  finish("missed", "перевод не принят");
}

// ---- Attended transfer

bool Call::attendedTransfer(const std::shared_ptr<Leg>& leg, std::string_view replaces) {
  auto p = p_.lock();
  if (!p) return false;
  const auto named = parseReplaces(replaces);
  const auto consult = p->legByCallID(named.callID);
  if (!consult) return false;
  const auto internal = std::dynamic_pointer_cast<IntCall>(consult->owner());
  if (!internal) return false;
  // The consultation call must be the referring phone's own: the tags name its dialog as the
  // exchange sees it (to-tag ours, from-tag the phone's), and the phone is the same extension.
  if (named.toTag != consult->localTag() || named.fromTag != consult->remoteTag() || consult->ext() != leg->ext()) {
    return false;
  }
  const auto b = internal->takeOver(consult);
  if (!b) return false;

  std::shared_ptr<bridge> old;
  std::shared_ptr<lineChan> gsm;
  std::shared_ptr<media::Recorder> rec;
  {
    std::lock_guard g(mu_);
    if (!ended_ && gsm_) {
      old = std::exchange(br_, nullptr);
      agent_ = b;
      homeLocked(*b);
      b->setOwner(weak_from_this());
      path_.push_back("перевод → " + b->ext());
      gsm = gsm_;
      rec = rec_;
      transferring_ = true;
    }
  }
  if (old) old->detach();
  std::shared_ptr<bridge> br;
  if (gsm) {
    br = newBridge(gsm, b->ch(), rec, p->moh(""), b->mediaClock());
    std::lock_guard g(mu_);
    if (ended_ || agent_ != b) {
      old = std::exchange(br, nullptr);
    } else {
      br_ = br;
    }
  }
  if (old) old->detach();
  consult->bye();
  if (!br) {
    // The outside party went while the consultation was taken over: the colleague is not left
    // talking to nobody.
    b->bye();
    return true;
  }
  p->logf("↪ {}: {} соединён с {} (перевод с консультацией от {})", ln()->Name(), who(), b->ext(), leg->ext());
  p->goTask([self = shared_from_this(), b](std::stop_token st) { self->forwardDigits(b, st); });
  // The engine's clock outlives its tasks, which its Close joins.
  const auto settled = p->clock().Now() + kAttendedSettle;
  p->goTask([self = shared_from_this(), &clock = p->clock(), settled](std::stop_token st) {
    if (clock.SleepUntil(settled, st)) self->setTransferring(false);
  });
  return true;
}

// ---- Pickup

std::shared_ptr<Call> PBX::ringingCall(std::string_view ext) {
  std::shared_ptr<Call> oldest;
  {
    std::lock_guard g(mu_);
    for (const auto& c : calls_) {
      std::lock_guard cg(c->mu_);
      // Only inbound calls ringing now, with nobody on them yet.
      if (c->dir_ != DirIn || c->ringing_.empty() || c->agent_ || c->ended_) continue;
      if (!ext.empty() && std::none_of(c->ringing_.begin(), c->ringing_.end(),
                                       [&](const auto& l) { return l->ext() == ext; })) {
        continue;
      }
      if (!oldest || c->start_.Before(oldest->start_)) oldest = c;
    }
  }
  return oldest;
}

bool PBX::pickup(const std::shared_ptr<Leg>& leg, std::string_view ext) {
  const auto oldest = ringingCall(ext);
  if (!oldest) return false;
  oldest->markPicked();
  leg->setOwner(oldest);
  leg->respond(200);
  oldest->addPath("перехват " + leg->ext());
  return oldest->connect(leg);
}

}  // namespace orbalt::pbx

// Calls from phones: the INVITE of a registered phone is authenticated and checked, and the
// dial plan decides what the number means: a service code the exchange answers itself, an
// extension, a ring group or queue number, or an outside number that leaves over a line.
#include <fmt/format.h>

#include "media/tones.h"
#include "pbx/call.h"
#include "pbx/intcall.h"
#include "pbx/pbx.h"
#include "sip/sdp.h"
#include "store/phone.h"

namespace orbalt::pbx {

namespace {

using namespace std::chrono_literals;

// Before the action and before the hang-up, so that the phone has switched its audio on and
// hears the last tone out.
constexpr auto kSettle = 300ms;
// The draining of the tones: a check every 50 ms, for 5 s at most.
constexpr auto kDrainStep = 50ms;
constexpr int kDrainSteps = 100;
// The echo test.
constexpr auto kEchoFor = 60s;
constexpr auto kEchoCheck = 200ms;
// 0.2 s of silence after every beep.
constexpr std::size_t kBeepGap = 3200;

// The owner of a caller's leg during a service code or a pickup attempt: only a CANCEL before
// the answer and a REFER need an answer.
class svcOwner : public legOwner {
 public:
  explicit svcOwner(std::weak_ptr<PBX> p) : p_(std::move(p)) {}
  void legBye(const std::shared_ptr<Leg>&) override {}
  void legCancel(const std::shared_ptr<Leg>& leg) override { leg->respond(487); }
  void legHold(const std::shared_ptr<Leg>&, bool) override {}
  void legRefer(const std::shared_ptr<Leg>&, const sip::Msg& refer) override {
    if (auto p = p_.lock()) p->respond(refer, sip::NewResponse(refer, 403, ""));
  }

 private:
  const std::weak_ptr<PBX> p_;
};

// The owner of a pickup attempt's leg: the leg joins the call it is about to pick up on its
// media threads.
class pickOwner : public svcOwner, public mediaGuest {
 public:
  pickOwner(std::weak_ptr<PBX> p, std::weak_ptr<mediaHome> call) : svcOwner(std::move(p)), mediaGuest(std::move(call)) {}
};

}  // namespace

std::string normalizeDialed(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if ((c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+') out.push_back(c);
  }
  return out;
}

void PBX::inviteFromPhone(const sip::Msg& invite) {
  const auto checked = auth_->Check(invite.Get("Proxy-Authorization"), "INVITE",
                                    [this](std::string_view user) { return password(user); });
  switch (checked.result) {
    case sip::CheckResult::kNoCredentials:
    case sip::CheckResult::kStale: {
      auto resp = sip::NewResponse(invite, 407, sip::NewTag());
      resp.Add("Proxy-Authenticate", auth_->Challenge(checked.result == sip::CheckResult::kStale));
      respond(invite, std::move(resp));
      return;
    }
    case sip::CheckResult::kRefused:
      authFailed(invite.Src, checked.user);
      respond(invite, sip::NewResponse(invite, 403, sip::NewTag()));
      return;
    case sip::CheckResult::kValid:
      if (!invite.Src.Empty() && hooks_.Guard) hooks_.Guard->Succeeded(invite.Src.IP());
      break;
  }
  const std::string& user = checked.user;
  if (!wanAllowed(user, invite.Src)) {
    respond(invite, sip::NewResponse(invite, 403, sip::NewTag()));
    return;
  }
  const std::string dialed = normalizeDialed(sip::URIUser(invite.URI));
  if (dialed.empty()) {
    respond(invite, sip::NewResponse(invite, 404, sip::NewTag()));
    return;
  }
  const auto offer = sip::ParseSDP(invite.Body);
  if (!offer) {
    respond(invite, sip::NewResponse(invite, 488, sip::NewTag()));
    return;
  }
  const auto pt = offer->Choose();
  if (!pt) {
    logf("⚠ Телефон {} не предлагает G.711 (PCMU/PCMA) — включите этот кодек в телефоне", user);
    respond(invite, sip::NewResponse(invite, 488, sip::NewTag()));
    return;
  }
  // Everything above is answered at once; what the number means may ring, play or dial a line.
  aside([this, invite, user, dialed, offer = *offer, pt = *pt] {
    const acceptFn accept = [&](std::weak_ptr<legOwner> owner) -> std::shared_ptr<Leg> {
      auto leg = newUASLegWith(invite, user, offer, pt, std::move(owner));
      if (!leg) {
        logf("✖ {} → {}: {}", user, dialed, leg.error().Message());
        respond(invite, sip::NewResponse(invite, 503, sip::NewTag()));
        return nullptr;
      }
      respond(invite, sip::NewResponse(invite, 100, ""));
      return *leg;
    };
    const rejectFn reject = [&](int status) { respond(invite, sip::NewResponse(invite, status, sip::NewTag())); };
    dialFrom(user, dialed, accept, reject);
  });
}

void PBX::dialFrom(const std::string& caller, const std::string& dialed, const acceptFn& accept,
                   const rejectFn& reject) {
  const auto cfg = config();
  const store::Codes& codes = cfg->codes;
  const auto is = [&](const std::string& code) { return !code.empty() && dialed == code; };

  // Service codes.
  if (is(codes.dnd_on)) {
    serviceCall(accept, [this, caller](const std::shared_ptr<Leg>& leg) {
      SetDND(caller, true);
      logf("{}: включил «Не беспокоить»", caller);
      beeps(leg, 2);
    });
    return;
  }
  if (is(codes.dnd_off)) {
    serviceCall(accept, [this, caller](const std::shared_ptr<Leg>& leg) {
      SetDND(caller, false);
      logf("{}: выключил «Не беспокоить»", caller);
      beeps(leg, 1);
    });
    return;
  }
  if (is(codes.queue_toggle)) {
    serviceCall(accept, [this, caller](const std::shared_ptr<Leg>& leg) {
      if (togglePaused(caller)) {
        logf("{}: снова в очередях", caller);
        beeps(leg, 1);
      } else {
        logf("{}: перерыв (не получает звонки очередей)", caller);
        beeps(leg, 2);
      }
    });
    return;
  }
  if (is(codes.echo)) {
    serviceCall(accept, [this](const std::shared_ptr<Leg>& leg) {
      const auto& ch = leg->ch();
      // The sink holds its channel weakly: the channel keeps its sink.
      ch->setSink([weak = std::weak_ptr<sipChan>(ch)](Frame pcm) {
        if (auto c = weak.lock()) c->feed(pcm);
      });
      const auto until = clock_.Now() + kEchoFor;
      while (!leg->isEnded() && clock_.Now() < until) {
        if (!clock_.SleepFor(kEchoCheck, stopToken())) break;
      }
      ch->setSink(nullptr);
    });
    return;
  }

  // Pickup of a call ringing elsewhere: directed (the code and an extension) or any.
  const auto pick = [&](std::string_view ext) {
    auto owner = std::make_shared<pickOwner>(weak_from_this(), ringingCall(ext));
    if (auto leg = accept(owner)) {
      if (!pickup(leg, ext)) leg->respond(404);
    }
  };
  if (!codes.pickup_ext.empty() && dialed.size() > codes.pickup_ext.size() && dialed.starts_with(codes.pickup_ext)) {
    pick(std::string_view(dialed).substr(codes.pickup_ext.size()));
    return;
  }
  if (is(codes.pickup)) {
    pick("");
    return;
  }

  // Extensions, ring groups and queues.
  if (cfg->Ext(dialed) != nullptr) {
    if (dialed == caller) {
      reject(486);
      return;
    }
    auto call = newIntCall(caller, dialed);
    if (auto leg = accept(call)) call->start(leg, {dialed}, "all", 0);
    return;
  }
  const store::RingGroup* group = nullptr;
  for (const auto& g : cfg->groups) {
    if (!g.number.empty() && g.number == dialed) {
      group = &g;
      break;
    }
  }
  const store::Queue* queue = nullptr;
  if (group == nullptr) {
    for (const auto& q : cfg->queues) {
      if (!q.number.empty() && q.number == dialed) {
        queue = &q;
        break;
      }
    }
  }
  if (group != nullptr || queue != nullptr) {
    // A queue number dialled from a phone simply rings its members together: the queue's order,
    // pauses, wrap-up and announcements are for outside callers.
    auto call = group != nullptr ? newIntCall(caller, "группа «" + group->name + "»")
                                 : newIntCall(caller, "очередь «" + queue->name + "»");
    if (auto leg = accept(call)) {
      if (group != nullptr) {
        call->start(leg, group->members, group->strategy, group->ring_time);
      } else {
        call->start(leg, queue->members, "all", 0);
      }
    }
    return;
  }

  // An outside number. Only a configured extension with the permission calls out: any other
  // name that signs in (a provider's receiving credentials) would dial out unrestricted.
  if (cfg->Ext(caller) == nullptr || !cfg->ExtPerms(caller).call_out) {
    logf("⛔ {} → {}: номеру {} запрещены звонки на внешние номера", caller, dialed, caller);
    reject(403);
    return;
  }
  for (const auto& e : cfg->lists.black) {
    if (store::MatchNumber(e.pattern, dialed, cfg->network.country)) {
      logf("⛔ {} → {}: номер в чёрном списке", caller, dialed);
      reject(403);
      return;
    }
  }
  if (auto leg = accept({})) outgoingGSM(leg, caller, dialed);
}

void PBX::serviceCall(const acceptFn& accept, const serviceAction& action) {
  auto owner = std::make_shared<svcOwner>(weak_from_this());
  auto leg = accept(owner);
  if (!leg) return;
  leg->respond(200);
  leg->ch()->run();
  const auto stop = stopToken();
  clock_.SleepFor(kSettle, stop);
  action(leg);
  for (int i = 0; i < kDrainSteps && leg->ch()->queued() > 0 && !leg->isEnded(); ++i) {
    if (!clock_.SleepFor(kDrainStep, stop)) break;
  }
  clock_.SleepFor(kSettle, stop);
  leg->bye();
}

void PBX::beeps(const std::shared_ptr<Leg>& leg, int count) {
  static const PCM beep = media::Beep();
  static const PCM gap(kBeepGap, 0);
  for (int i = 0; i < count; ++i) {
    leg->ch()->play(beep);
    leg->ch()->play(gap);
  }
}

bool PBX::togglePaused(std::string_view ext) {
  std::lock_guard g(mu_);
  extState& s = extLocked(ext);
  const bool was = s.paused;
  s.paused = !was;
  return was;
}

}  // namespace orbalt::pbx

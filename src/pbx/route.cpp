// Routing of external calls: the inbound flow, destinations, working hours and outgoing calls
// over lines.
#include <thread>

#include "media/tones.h"
#include "pbx/call.h"
#include "pbx/pbx.h"

namespace orbalt::pbx {

namespace {

using namespace std::chrono_literals;

// Menus and fallbacks that lead into each other stop at this depth.
constexpr int kMaxDepth = 10;
// One extension, or all phones, ring this long.
constexpr auto kRingAll = 60s;
// A ring group's times when the configuration leaves them at 0.
constexpr auto kGroupRing = 20s;
constexpr auto kGroupTotal = 60s;
// After a message, so that its end is heard before the line goes.
constexpr auto kAfterMessage = 300ms;

// One ringback cycle, made once.
const PCM& RingbackCycle() {
  static const PCM pcm = media::Ringback();
  return pcm;
}

std::chrono::nanoseconds SecondsOr(std::int64_t s, std::chrono::nanoseconds fallback) {
  return s > 0 ? std::chrono::nanoseconds(std::chrono::seconds(s)) : fallback;
}

}  // namespace

bool PBX::IsOpen(base::Time moment) {
  (void)moment;
  return false;
}

void PBX::outgoingGSM(const std::shared_ptr<Leg>& leg, std::string ext, std::string dialed) {
  (void)leg;
  (void)ext;
  (void)dialed;
}

void Call::run() {}

void Call::route(std::string_view type, std::string_view id) {
  if (goDest(type, id, 0)) return;
  // A pickup took the call: it lives on elsewhere.
  if (taken()) return;
  if (const auto line = ln()) (void)line->Hangup();
  bool open;
  {
    std::lock_guard g(mu_);
    open = gsmUp_;
  }
  std::string_view result = "missed";
  if (isGone()) {
    result = "abandoned";
  } else if (open && type == "play") {
    result = "ivr";
  }
  finish(result, "");
}

bool Call::goDest(std::string_view type, std::string_view id, int depth) {
  if (depth > kMaxDepth) return false;
  if (isGone()) return false;
  auto p = p_.lock();
  if (!p) return false;
  const auto cfg = p->config();

  if (type.empty() || type == "all") {
    std::vector<std::string> all;
    all.reserve(cfg->extensions.size());
    for (const auto& e : cfg->extensions) all.push_back(e.number);
    return ringAndConnect(all, "all", 0ns, kRingAll, "Все телефоны");
  }
  if (type == "ext") {
    if (cfg->Ext(id) == nullptr) return false;
    return ringAndConnect({std::string(id)}, "all", 0ns, kRingAll, id);
  }
  if (type == "group") {
    const store::RingGroup* g = cfg->Group(id);
    if (g == nullptr) return false;
    const std::vector<std::string> members(g->members.begin(), g->members.end());
    if (ringAndConnect(members, g->strategy, SecondsOr(g->ring_time, kGroupRing), SecondsOr(g->total_time, kGroupTotal),
                       "Группа «" + g->name + "»") ||
        taken()) {
      return true;
    }
    return goDest(g->fail.type, g->fail.id, depth + 1);
  }
  if (type == "queue") {
    const store::Queue* q = cfg->QueueByID(id);
    if (q == nullptr) return false;
    if (runQueue(*q) || taken()) return true;
    return goDest(q->timeout.type, q->timeout.id, depth + 1);
  }
  if (type == "ivr") {
    const store::IVR* menu = cfg->IVRByID(id);
    if (menu == nullptr) return false;
    return runIVR(depth, *menu);
  }
  if (type == "play") {
    addPath("Сообщение");
    const auto pcm = p->sound(id);
    if (!pcm || pcm->empty() || !answerGSM()) return false;
    setState("сообщение");
    playWait(*pcm, false);
    const stopAny over{done(), gone()};
    p->clock().SleepFor(std::chrono::duration_cast<base::Clock::Duration>(kAfterMessage), over.token());
    // Not taken: the route hangs up and records that the message was heard.
    return false;
  }
  return false;
}

bool Call::ringAndConnect(const std::vector<std::string>& members, std::string_view strategy,
                          std::chrono::nanoseconds ringTime, std::chrono::nanoseconds total,
                          std::string_view label) {
  auto p = p_.lock();
  if (!p) return false;
  addPath(std::string(label));
  std::shared_ptr<lineChan> ch;
  {
    std::lock_guard g(mu_);
    if (gsmUp_) ch = gsm_;
  }
  // The caller hears ringback only on a line that is already answered: a line is never
  // answered just for it, since the caller would pay for a call nobody took.
  std::jthread ringback;
  if (ch) {
    ringback = std::jthread([ch, &clock = p->clock()](std::stop_token st) {
      loopMusic(*ch, RingbackCycle(), st, clock);
    });
  }
  signalOn goneSig(p->clock(), {gone(), done()});
  signalOn pickedSig(p->clock(), {picked()});
  const auto line = ln();
  const ringRequest req{total,         number(), displayName(), goneSig.get(), pickedSig.get(),
                        line ? line->Name() : "", ""};
  auto leg = p->ringMembers(shared_from_this(), members, strategy, ringTime, req);
  // Stopped before anything is connected: the bridge must not share the line with ringback.
  if (ringback.joinable()) {
    ringback.request_stop();
    ringback.join();
  }
  if (leg) return connect(leg);
  return taken();
}

void Call::afterHours() {}

bool Call::continueBusy(const LineEvent& ev) {
  (void)ev;
  return false;
}

}  // namespace orbalt::pbx

// Routing of external calls: the inbound flow, destinations, working hours, outgoing calls over
// lines and the line events that drive them.
#include <thread>

#include "base/utf8.h"
#include "media/tones.h"
#include "pbx/call.h"
#include "pbx/pbx.h"
#include "store/phone.h"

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
// How long a key is awaited after hours when the configuration leaves it at 0.
constexpr auto kAfterWait = 10s;
// The latest an inbound call is ended after its caller hung up, when its routing has not
// ended it by then.
constexpr auto kAbandonWait = 3s;

// One ringback cycle, made once.
const PCM& RingbackPCM() {
  static const PCM pcm = media::Ringback();
  return pcm;
}

std::chrono::nanoseconds SecondsOr(std::int64_t s, std::chrono::nanoseconds fallback) {
  return s > 0 ? std::chrono::nanoseconds(std::chrono::seconds(s)) : fallback;
}

// A trunk channel dials for the calling extension, whose identity the trunk may show.
base::Result<> DialOn(const std::shared_ptr<Line>& line, std::string_view number, std::string_view ext) {
  if (auto* t = dynamic_cast<trunkLine*>(line.get())) return t->DialFrom(number, ext);
  return line->Dial(number);
}

// The black list's message, when there is one and the line can be answered for it.
void BlackMessage(Call& c, PBX& p, std::string_view sound) {
  const auto pcm = p.sound(sound);
  if (pcm && !pcm->empty() && c.answerGSM()) c.playWait(*pcm, false);
}

// How an unanswered outgoing call ends by the Q.850 cause of its line.
struct causeEnd {
  int status;  // to the dialling phone
  std::string_view result;
  std::string reason;
};

causeEnd ByCause(int cause, std::string_view detail) {
  switch (cause) {
    case 0:
    case 16:  // normal clearing
    case 31:  // normal, unspecified
      return {480, "noanswer", "абонент не ответил"};
    case 1:   // unallocated number
    case 22:  // number changed
    case 28:  // invalid number format
      return {404, "failed", "номер не существует"};
    case 17:  // user busy
      return {486, "busy", "абонент занят"};
    case 21:  // call rejected
      return {603, "noanswer", "абонент отклонил"};
    default:
      return {480, "failed", "звонок не прошёл " + std::string(detail)};
  }
}

}  // namespace

void PBX::incomingGSM(const std::shared_ptr<Line>& line, std::string number) {
  auto c = newCall(DirIn, line, std::move(number));
  if (!claimLine(line, c)) {
    // Another call holds the line. A modem's call is that other call's; a trunk channel only
    // reserved itself for this one, and refuses it to the provider.
    if (auto* t = dynamic_cast<trunkLine*>(line.get())) t->claimRefused();
    return;
  }
  addCall(c);
  logf("☎ {}: входящий от {}", line->Name(), c->who());
  if (!goTask([c](std::stop_token) { c->run(); })) {
    // The exchange is stopping and routes nothing more; the call still leaves its record.
    (void)line->Hangup();
    c->finish("failed", kStopReason);
  }
}

bool PBX::IsOpen(base::Time moment) {
  const auto cfg = config();
  const store::Hours& h = cfg->hours;
  if (h.forced == "open") return true;
  if (h.forced == "closed") return false;
  const std::string date = moment.DateString();
  for (const auto& holiday : h.holidays) {
    if (holiday.date == date) return false;
  }
  const store::DayHours& day = h.days[static_cast<std::size_t>((moment.Weekday() + 6) % 7)];
  if (!day.enabled) return false;
  // Compared as minutes, not as text: "9:00" is nine o'clock, though as text it sorts after
  // "18:00". A time that cannot be read closes the day rather than opening it by accident.
  const auto from = base::ParseTimeOfDay(day.from);
  const auto to = base::ParseTimeOfDay(day.to);
  if (!from || !to) return false;
  const int now = moment.Hour() * 60 + moment.Minute();
  if (*from > *to) return now >= *from || now < *to;  // over midnight
  return now >= *from && now < *to;
}

void PBX::outgoingGSM(const std::shared_ptr<Leg>& leg, std::string ext, std::string dialed) {
  auto [line, number] = pickLineExcept(ext, dialed);
  if (!line) {
    logf("✖ {} → {}: нет свободного модема", ext, dialed);
    leg->respond(486);
    return;
  }
  auto c = newCall(DirOut, line, std::move(number));
  if (!claimLine(line, c)) {
    leg->respond(486);
    return;
  }
  addCall(c);
  // The call owns the phone's leg only once it is in the engine's set: a cancel that ended it
  // any earlier would leave it there for ever.
  c->setCaller(leg, ext, dialed);
  c->setState("набор");
  c->addPath(ext + " → " + line->Name());
  logf("☏ {} → {} через {}", ext, c->who(), line->Name());
  if (auto r = DialOn(line, c->number(), ext); !r) {
    logf("✖ {}: ошибка набора: {}", line->Name(), r.error().Message());
    leg->respond(503);
    c->finish("failed", "ошибка набора");
  }
  // Otherwise the line's events drive the call.
}

void Call::run() {
  auto p = p_.lock();
  if (!p) return;
  const auto cfg = p->config();
  const std::string& country = cfg->network.country;
  const auto line = ln();
  const store::Modem* entry = cfg->ModemCfg(line->ID());
  const std::string num = number();

  if (entry != nullptr && (!entry->enabled || !entry->allow_in)) {
    addPath("Входящие отключены");
    (void)line->Hangup();
    finish("rejected", "входящие на этой линии отключены");
    return;
  }
  for (const auto& e : cfg->lists.black) {
    if (!store::MatchNumber(e.pattern, num, country)) continue;
    addPath("Чёрный список");
    BlackMessage(*this, *p, cfg->lists.black_sound);
    (void)line->Hangup();
    finish("blocked", "номер в чёрном списке");
    return;
  }

  CallerInfo crm;
  if (p->hooks().Caller && !num.empty()) crm = p->hooks().Caller(num);
  if (crm.Black) {
    addPath("Чёрный список (клиент)");
    BlackMessage(*this, *p, cfg->lists.black_sound);
    (void)line->Hangup();
    finish("blocked", "клиент в чёрном списке");
    return;
  }
  if (crm.VIP) {
    // Only the queues make a difference for it.
    setVIP(true);
    addPath("VIP-клиент");
  }
  for (const auto& e : cfg->lists.vip) {
    if (!store::MatchNumber(e.pattern, num, country)) continue;
    // Also outside working hours.
    addPath("VIP");
    route(e.dest.type, e.dest.id);
    return;
  }

  if (!p->IsOpen(p->now())) {
    afterHours();
    return;
  }

  if (!crm.Manager.empty() && crm.ManagerRing > 0ns && cfg->Ext(crm.Manager) != nullptr) {
    if (ringAndConnect({crm.Manager}, "all", 0ns, crm.ManagerRing, "Менеджер " + crm.Manager)) return;
    if (taken()) return;
    if (isGone()) {
      (void)line->Hangup();
      finish("abandoned", "");
      return;
    }
  }

  const store::Dest dest = entry != nullptr ? entry->inbound : store::Dest{};
  route(dest.type, dest.id);
}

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
      loopMusic(*ch, RingbackPCM(), st, clock);
    });
  }
  signalOn goneSig(p->clock(), {gone(), done()});
  // Kept: a transfer of the picked-up call may replace the call's signal before this returns.
  const std::stop_token pickedNow = picked();
  signalOn pickedSig(p->clock(), {pickedNow});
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
  return hasAgent() || pickedNow.stop_requested();
}

void Call::afterHours() {
  auto p = p_.lock();
  if (!p) return;
  addPath("Нерабочее время");
  const auto cfg = p->config();
  const store::Hours& h = cfg->hours;
  const auto pcm = p->sound(h.after_sound);
  const bool message = pcm && !pcm->empty();
  const bool transfer = !h.after_digit.empty() && !h.after_ext.empty();
  const auto line = ln();
  // Nothing to say and nobody to send the caller to: the line is never answered.
  if (!message && !transfer) {
    (void)line->Hangup();
    finish("afterhours", "нерабочее время");
    return;
  }
  if (!answerGSM()) {
    (void)line->Hangup();
    finish("failed", "нерабочее время");
    return;
  }
  setState("нерабочее время");
  char key = 0;
  if (message) key = playWait(*pcm, !h.after_digit.empty());
  if (key == 0 && transfer) key = waitDigit(SecondsOr(h.after_wait, kAfterWait));
  if (key != 0 && transfer && std::string(1, key) == h.after_digit && goDest("ext", h.after_ext, 1)) return;
  (void)line->Hangup();
  finish(isGone() ? "abandoned" : "afterhours", "нерабочее время");
}

void Call::lineEvent(const LineEvent& ev) {
  // A line the call has moved away from speaks for it no more.
  if (ev.Line != ln()) return;
  auto p = p_.lock();
  if (!p) return;

  if (ev.Type == LineRinging || ev.Type == LineAnswered) {
    // Progress of the far end: only outgoing calls have one.
    if (dir_ != DirOut) return;
    std::shared_ptr<Leg> caller;
    {
      std::lock_guard g(mu_);
      // A trunk reports progress from tasks of its own: ringing may come after the answer.
      if (ended_ || gsmUp_ || opening_) return;
      caller = caller_;
      if (ev.Type == LineRinging) state_ = "вызов";
    }
    if (ev.Type == LineRinging) {
      if (caller) caller->respond(180);
      return;
    }
    // For an outgoing call this only opens the line's audio: the far end has answered.
    if (!answerGSM()) {
      if (caller) caller->respond(503);
      (void)ev.Line->Hangup();
      finish("failed", "голосовой порт");
      return;
    }
    if (!caller) return;
    caller->respond(200);
    connect(caller);
    return;
  }

  if (ev.Type != LineEnded) return;
  if (dir_ == DirOut && continueBusy(ev)) return;
  markGone();
  bool answered, over;
  std::shared_ptr<Leg> agent, caller;
  std::vector<std::shared_ptr<Leg>> ringing;
  {
    std::lock_guard g(mu_);
    answered = !answeredAt_.IsZero();
    over = ended_;
    agent = agent_;
    caller = caller_;
    ringing = ringing_;
  }
  if (over) return;
  // At once, not when the routing task notices: the phones stop ringing for nobody.
  for (const auto& leg : ringing) leg->cancel();

  if (dir_ == DirIn || answered) {
    if (agent) {
      agent->bye();
      finish("answered", "мобильный абонент положил трубку");
    } else if (dir_ == DirOut) {
      finish("failed", "звонок завершён");
    } else {
      // The routing task ends the call itself once it notices; this is the latest it ends,
      // and the task reporting the event never waits for either.
      const auto until = p->clock().Now() + kAbandonWait;
      auto wait = [self = shared_from_this(), raw = p.get(), until](std::stop_token st) {
        const stopAny over{self->done(), st};
        raw->clock().SleepUntil(until, over.token());
        self->finish("abandoned", "звонивший положил трубку");
      };
      if (!p->goTask(std::move(wait))) finish("abandoned", "звонивший положил трубку");
    }
    return;
  }

  const causeEnd end = ByCause(ev.Cause, ev.Detail);
  if (caller) caller->respond(end.status);
  finish(end.result, end.reason);
}

bool Call::continueBusy(const LineEvent& ev) {
  if (ev.Cause != 17 && ev.Cause != 34) return false;  // user busy, no circuit available
  auto p = p_.lock();
  const auto old = ln();
  if (!p || !old || dynamic_cast<trunkLine*>(old.get()) == nullptr) return false;
  std::shared_ptr<Leg> caller;
  std::string ext, dialed;
  {
    std::lock_guard g(mu_);
    if (ended_ || !answeredAt_.IsZero() || !caller_) return false;
    caller = caller_;
    ext = dialExt_;
    dialed = dialed_;
  }
  const auto cfg = p->config();
  const store::Modem* entry = cfg->ModemCfg(old->ID());
  if (entry == nullptr || !entry->trunk || !entry->trunk->continue_busy) return false;

  std::vector<std::shared_ptr<Line>> excluded;
  {
    std::lock_guard g(mu_);
    tried_.push_back(old);
    excluded = tried_;
  }
  // Every channel of this trunk would be as busy.
  for (auto& l : p->linesByID(old->ID())) excluded.push_back(std::move(l));
  auto [next, number] = p->pickLineExcept(ext, dialed, &excluded);
  if (!next || !p->claimLine(next, shared_from_this())) return false;

  p->releaseLine(old, this);
  {
    std::lock_guard g(lineMu_);
    lineV_ = next;
  }
  bool over;
  {
    std::lock_guard g(mu_);
    over = ended_;
    if (!over) number_ = number;
  }
  if (over) {
    // The call ended while the line was changed: the end may have seen either line.
    p->releaseLine(next, this);
    return true;
  }
  addPath("занято → " + next->Name());
  p->logf("↪ {}: {}, звоню через {} (Continue if Busy)", old->Name(), base::TrimSpace(ev.Detail), next->Name());
  if (auto r = DialOn(next, number, ext); !r) {
    p->logf("✖ {}: ошибка набора: {}", next->Name(), r.error().Message());
    caller->respond(503);
    finish("failed", "ошибка набора");
  }
  return true;
}

}  // namespace orbalt::pbx

// Conference and supervision: an outside call turned into a mix of several parties, the parties
// joining and leaving, and the operations of the operator workplace.
#include "pbx/conference.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "audio/pcm.h"
#include "pbx/call.h"
#include "pbx/pbx.h"

namespace orbalt::pbx {

namespace {

using namespace std::chrono_literals;

// Used by AddToCall and Supervise alike as the ring time handed to ringSet.
constexpr auto kInviteRing = 30s;
// The line, the agent and three more: beyond that a conversation is no longer one.
constexpr int kMaxTalkers = 5;

// The views point at string literals, so a text handed out by the lookups below stays valid for
// the whole run.
struct modeTexts {
  std::string_view mode, name, title, joined;
};
// A member has no title because AddToCall builds its own ringing text; only supervisors are
// announced by one.
constexpr modeTexts kModes[] = {
    {"member", "конференция", "", "присоединился к разговору"},
    {"listen", "прослушка", "Прослушка", "слушает разговор"},
    {"whisper", "подсказка", "Подсказка", "подсказывает оператору"},
    {"barge", "вмешательство", "Вмешательство", "вмешался в разговор"},
};

// Null for a mode not in the table, which includes the empty mode of the line and the agent.
const modeTexts* texts(std::string_view mode) {
  for (const auto& t : kModes) {
    if (t.mode == mode) return &t;
  }
  return nullptr;
}

// Leaves "member" out, so the supervising operations can neither join a plain party nor turn
// somebody into one.
bool supervisorMode(std::string_view mode) { return mode == "listen" || mode == "whisper" || mode == "barge"; }

// Listen and whisper supervisors are not part of the conversation.
bool talks(std::string_view mode) { return mode != "listen" && mode != "whisper"; }

std::string lineName(const Call& c) {
  const auto line = c.ln();
  return line ? line->Name() : "";
}

}  // namespace

std::string_view modeName(std::string_view mode) {
  const auto* t = texts(mode);
  return t ? t->name : "";
}
std::string_view modeTitle(std::string_view mode) {
  const auto* t = texts(mode);
  return t ? t->title : "";
}
std::string_view joinText(std::string_view mode) {
  const auto* t = texts(mode);
  return t ? t->joined : "";
}

// Identity is the party object, not its number, and the receiver's own mode is not looked at. With
// a line L, an agent A and a whispering W: L hears A, A hears L and W, W hears L and A.
bool heardBy(const partView& sender, const partView& receiver) {
  if (sender.cp == receiver.cp) return false;
  if (sender.mode == "listen") return false;
  if (sender.mode == "whisper") return receiver.agent;
  return true;
}

// ---- The mixer

std::shared_ptr<conference> newConference(std::shared_ptr<media::Recorder> rec,
                                          std::shared_ptr<media::MediaClock> clock) {
  // The constructor is private, so make_shared can't reach it. The ticking starts only once a
  // shared_ptr exists, since the callback needs a weak one.
  std::shared_ptr<conference> c(new conference(std::move(rec), std::move(clock)));
  // The clock holds the conference weakly: one nobody holds any more mixes no more.
  c->work_.start([weak = std::weak_ptr<conference>(c)](media::MediaClock::TimePoint) {
    // The locked pointer keeps the conference alive until this tick is over.
    if (auto self = weak.lock()) self->mix();
  });
  return c;
}

conference::conference(std::shared_ptr<media::Recorder> rec, std::shared_ptr<media::MediaClock> clock)
    : rec_(std::move(rec)), work_(std::move(clock)) {}

conference::~conference() { close(); }

bool conference::add(const std::shared_ptr<confPart>& part) {
  part->ch->stopPlay();
  std::lock_guard g(mu_);
  // Checked under the same lock that close() holds while it clears the sinks: a party is either in
  // parts_ in time to be cleared or refused here, so no sink is left behind.
  if (closed_) return false;
  // The channel's own lock is the only one its sink slot takes; the party's buffer lock is
  // taken by the sink later, on the channel's task, never under mu_.
  part->ch->setSink([weak = std::weak_ptr<confPart>(part)](Frame frame) {
    // Weak because the party owns the channel and the channel keeps this sink: a strong pointer
    // would be a cycle.
    const auto cp = weak.lock();
    if (!cp) return;
    std::lock_guard b(cp->mu);
    audio::AppendLimited(cp->buf, frame, kInputCap);
  });
  parts_.push_back(part);
  // The party without a leg is the outside line; the mixer compares against it to pick what goes
  // into the recording.
  if (!part->leg) line_ = part;
  return true;
}

void conference::remove(const std::shared_ptr<confPart>& part) {
  std::lock_guard g(mu_);
  // A party that is not here, or was already removed, is left alone, its channel's sink included.
  const auto it = std::find(parts_.begin(), parts_.end(), part);
  if (it == parts_.end()) return;
  part->ch->setSink({});
  parts_.erase(it);
}

std::shared_ptr<confPart> conference::find(const std::shared_ptr<Leg>& leg) const {
  // The line's own leg is null, so without this check a null argument would match the line.
  if (!leg) return nullptr;
  std::lock_guard g(mu_);
  for (const auto& p : parts_) {
    if (p->leg == leg) return p;
  }
  return nullptr;
}

std::vector<std::shared_ptr<confPart>> conference::list() const {
  std::lock_guard g(mu_);
  // A copy: callers walk it without mu_, and a party removed meanwhile stays alive through it.
  return parts_;
}

std::vector<partView> conference::viewsLocked() const {
  std::vector<partView> out;
  out.reserve(parts_.size());
  // Mode and agent flag are copied because set() may change them as soon as mu_ is released.
  for (const auto& p : parts_) out.push_back({p, p->mode, p->agent});
  return out;
}

std::vector<partView> conference::views() const {
  std::lock_guard g(mu_);
  return viewsLocked();
}

void conference::set(const std::shared_ptr<confPart>& part, std::string mode, bool agent) {
  std::lock_guard g(mu_);
  // Both fields change in one hold of mu_, so no snapshot pairs the new mode with the old agent
  // flag.
  part->mode = std::move(mode);
  part->agent = agent;
}

void conference::close() {
  // A second call does nothing, and one made at the same time waits until the first has finished.
  std::call_once(once_, [this] {
    {
      std::lock_guard g(mu_);
      closed_ = true;
      // Only the sinks go; parts_ stays filled, because endConference() lists the parties after
      // closing to hang up their legs.
      for (const auto& p : parts_) p->ch->setSink({});
    }
    // Outside mu_: a running tick takes it, and is waited for.
    work_.stop();
  });
}

void conference::mix() {
  std::vector<partView> v;
  std::shared_ptr<confPart> line;
  {
    // The closed check, the parties and the line come from one hold of mu_, so a tick never
    // mixes for a conference already closed or names a line from another moment.
    std::lock_guard g(mu_);
    if (closed_) return;
    v = viewsLocked();
    line = line_;
  }
  // Two bytes a sample: 320 bytes make 160 samples.
  constexpr std::size_t kSamples = kFrame / 2;
  const std::size_t n = v.size();
  in_.resize(n);
  // The flags are cleared each tick but in_ keeps old samples, so in_[i] may be read only where
  // has_[i] is 1.
  has_.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    auto& cp = *v[i].cp;
    std::lock_guard b(cp.mu);
    // Less than a whole frame counts as silence for this tick, and the bytes stay: with 300
    // buffered, the next 20 or more complete the frame.
    if (cp.buf.size() < kFrame) continue;
    for (std::size_t k = 0; k < kSamples; ++k) in_[i][k] = audio::SampleAt(cp.buf, k);
    // One frame a tick and no more, so a backlog of 960 bytes is played over three ticks rather
    // than skipped.
    cp.buf.erase(cp.buf.begin(), cp.buf.begin() + kFrame);
    has_[i] = 1;
  }

  std::array<std::uint8_t, kFrame> out;
  std::array<std::uint8_t, kFrame> lineOut{};
  // Stays -1 when the line is not among this tick's parties; nothing is recorded then.
  std::ptrdiff_t lineAt = -1;
  for (std::size_t r = 0; r < n; ++r) {
    // Summed in 32 bits so that loud voices don't wrap: 20000 + 20000 gives 40000, which the clamp
    // below turns into 32767.
    std::array<std::int32_t, kSamples> sum{};
    bool any = false;
    for (std::size_t s = 0; s < n; ++s) {
      if (s == r || !has_[s] || !heardBy(v[s], v[r])) continue;
      any = true;
      for (std::size_t k = 0; k < kSamples; ++k) sum[k] += in_[s][k];
    }
    if (any) {
      for (std::size_t k = 0; k < kSamples; ++k) {
        audio::PutSample(out, k, static_cast<std::int16_t>(std::clamp<std::int32_t>(sum[k], -32768, 32767)));
      }
    } else {
      // out is reused and never initialised, so silence must be written here, or the receiver
      // would get the previous party's mix.
      out.fill(0);
    }
    v[r].cp->ch->feed(out);
    if (v[r].cp == line) {
      lineAt = static_cast<std::ptrdiff_t>(r);
      lineOut = out;
    }
  }

  // The recording holds the outside caller and what the caller hears: never a whisper.
  if (!rec_ || lineAt < 0) return;
  const auto at = static_cast<std::size_t>(lineAt);
  // The caller's side is written only when a whole frame arrived; the other side is written on
  // every tick that has the line, silence included.
  if (has_[at]) {
    std::array<std::uint8_t, kFrame> voice;
    for (std::size_t k = 0; k < kSamples; ++k) audio::PutSample(voice, k, in_[at][k]);
    rec_->A(voice);
  }
  rec_->B(lineOut);
}

// ---- The ring owner of an invitation

void joinOwner::trackRinging(const std::shared_ptr<Leg>& leg, bool on) {
  std::lock_guard g(mu_);
  if (on) {
    legs_.insert(leg);
  } else {
    legs_.erase(leg);
  }
}

void joinOwner::legRefer(const std::shared_ptr<Leg>&, const sip::Msg& refer) {
  if (auto p = p_.lock()) p->respond(refer, sip::NewResponse(refer, 403, ""));
}

// ---- The call as a conference

base::Result<std::shared_ptr<conference>> Call::toConference() {
  auto p = p_.lock();
  std::lock_guard g(mu_);
  // Later invitations share the first one's conference. mu_ is held through the whole conversion,
  // so two phones answering together can't build two mixers.
  if (conf_) return conf_;
  if (!p || ended_ || !agent_ || !gsm_) return base::Fail("разговора нет");
  // The bridge lets go of both channels before the mixer takes them; its detach waits only for
  // a tick of its hold music, which takes no call lock.
  if (auto br = std::exchange(br_, nullptr)) br->detach();
  // The mixer ticks with the agent's leg, on the media threads that already carry the call.
  auto conf = newConference(rec_, agent_->mediaClock());
  auto line = std::make_shared<confPart>();
  line->ch = gsm_;
  auto agent = std::make_shared<confPart>();
  agent->ch = agent_->ch();
  agent->leg = agent_;
  agent->ext = agent_->ext();
  agent->agent = true;
  // Nobody else knows this conference yet, so it can't be closed and the results of add() need no
  // check. It is published in conf_ only with both parties in.
  conf->add(line);
  conf->add(agent);
  conf_ = conf;
  return conf;
}

base::Result<> Call::joinLeg(const std::shared_ptr<Leg>& leg, std::string_view mode) {
  auto p = p_.lock();
  auto conf = toConference();
  if (!p || !conf) {
    // The phone has already answered, so a refusal has to hang it up.
    leg->bye();
    return base::Fail(conf ? base::Error("разговора нет") : conf.error());
  }
  // Until here the leg answered to its joinOwner, which ignores a BYE; from now on its events come
  // to the call.
  leg->setOwner(weak_from_this());
  leg->ch()->run();
  p->extTalking(leg->ext());
  auto part = std::make_shared<confPart>();
  part->ch = leg->ch();
  part->leg = leg;
  part->ext = leg->ext();
  part->mode = std::string(mode);
  if (!(*conf)->add(part)) {
    // The conference ended while the phone answered: it is not left talking to nobody.
    leg->bye();
    return base::Fail("разговора нет");
  }
  // Keys count only while the leg is the agent, which it may become when the agent leaves.
  p->goTask([self = shared_from_this(), leg](std::stop_token st) { self->forwardDigits(leg, st); });
  addPath(fmt::format("{} ({})", leg->ext(), modeName(mode)));
  p->logf("👥 {}: {} {}", lineName(*this), leg->ext(), joinText(mode));
  // A BYE that came while the leg still belonged to its ringing went unheard.
  if (leg->isEnded() && !confLeave(leg)) legBye(leg);
  return {};
}

// True means the leg is dealt with and the conversation goes on. False means there is no
// conference, the leg is not in it, or the agent left with nobody to take over; in that last case
// the party has already been removed.
bool Call::confLeave(const std::shared_ptr<Leg>& leg) {
  std::shared_ptr<conference> conf;
  {
    std::lock_guard g(mu_);
    conf = conf_;
  }
  if (!conf) return false;
  std::shared_ptr<confPart> part;
  bool wasAgent = false;
  for (const auto& v : conf->views()) {
    if (v.cp->leg != leg) continue;
    part = v.cp;
    wasAgent = v.agent;
  }
  if (!part) return false;
  auto p = p_.lock();
  const std::string line = lineName(*this);
  conf->remove(part);
  if (!wasAgent) {
    if (p) p->logf("👥 {}: {} вышел из разговора", line, part->ext);
    return true;
  }
  for (const auto& v : conf->views()) {
    // The earliest joined member or barging supervisor takes over. Listeners and whisperers are
    // passed over, and so is the line, whose mode is empty.
    if (v.mode != "member" && v.mode != "barge") continue;
    // The successor gets the agent's empty mode: whispers now reach it, and SuperviseMode no
    // longer finds it as a supervisor.
    conf->set(v.cp, "", true);
    {
      std::lock_guard g(mu_);
      // Replaced only if it is still the leaving leg, so an agent set meanwhile by other code is
      // not overwritten.
      if (agent_ == leg) agent_ = v.cp->leg;
    }
    if (p) p->logf("👥 {}: {} вышел, разговор продолжает {}", line, part->ext, v.cp->ext);
    return true;
  }
  return false;
}

void Call::endConference() {
  std::shared_ptr<conference> conf;
  std::shared_ptr<Leg> agent;
  {
    std::lock_guard g(mu_);
    // Taking conf_ out under the lock makes a repeated call return early, and the closing and
    // hanging up below run without mu_.
    conf = std::exchange(conf_, nullptr);
    agent = agent_;
  }
  if (!conf) return;
  conf->close();
  for (const auto& part : conf->list()) {
    // The line has no leg, and the agent's leg is not hung up here.
    if (part->leg && part->leg != agent) part->leg->bye();
  }
}

int Call::talkers() const {
  std::shared_ptr<conference> conf;
  {
    std::lock_guard g(mu_);
    conf = conf_;
  }
  // Without a conference there are just the line and the agent. With one, a line, an agent, a
  // member and a listener count as 3.
  if (!conf) return 2;
  int n = 0;
  for (const auto& v : conf->views()) n += talks(v.mode) ? 1 : 0;
  return n;
}

// ---- The operations of the operator workplace

std::shared_ptr<Call> PBX::callOf(std::string_view ext) {
  std::vector<std::shared_ptr<Call>> calls;
  {
    std::lock_guard g(mu_);
    // Copied so that the PBX's mu_ is released before any call's mutex is taken.
    calls.assign(calls_.begin(), calls_.end());
  }
  for (const auto& c : calls) {
    std::lock_guard g(c->mu_);
    // Matches only the number that is the call's agent now; a member or a supervisor of a call is
    // not found this way.
    if (!c->ended_ && c->agent_ && c->agent_->ext() == ext) return c;
  }
  return nullptr;
}

base::Result<> PBX::AddToCall(std::string_view ext, std::string_view colleague) {
  const auto c = callOf(ext);
  if (!c) return base::Fail("сейчас нет разговора с клиентом");
  if (config()->Ext(colleague) == nullptr) {
    return base::Fail("в конференцию можно добавить внутренний номер сотрудника");
  }
  if (colleague == ext) return base::Fail("это ваш номер");
  if (c->talkers() >= kMaxTalkers) return base::Fail(fmt::format("в разговоре уже {} человек — это максимум", kMaxTalkers));
  if (!available(colleague)) {
    return base::Fail(fmt::format("{} сейчас не может ответить (занят, не в сети или «Не беспокоить»)", colleague));
  }
  logf("👥 {} зовёт {} в разговор с {}", ext, colleague, c->who());
  // Ringing runs as a task of its own, so success here means only that the invitation started. The
  // number is copied into a string because the view may not outlive this call.
  const bool started = goTask([p = shared_from_this(), c, colleague = std::string(colleague)](std::stop_token) {
    auto owner = std::make_shared<joinOwner>(p, std::vector<sip::Header>{}, c);
    signalOn done(p->clock(), {c->done()});
    auto leg = p->ringSet(owner, {colleague}, c->number(), kInviteRing, "Конференция: " + c->displayName(),
                          done.get(), nullptr, lineName(*c));
    if (!leg) {
      // Nothing is logged when the call itself ended, since then the colleague did not fail to
      // answer.
      if (!c->done().stop_requested()) p->logf("👥 {} не ответил — в конференцию не добавлен", colleague);
      return;
    }
    // joinLeg() hangs up a leg it refuses, so only the log line is left to do.
    if (auto r = c->joinLeg(leg, "member"); !r) p->logf("👥 {}: {}", colleague, r.error().Message());
  });
  if (!started) return base::Fail(kStopReason);
  return {};
}

base::Result<> PBX::Supervise(std::string_view supervisor, std::string_view agent, std::string_view mode) {
  if (!supervisorMode(mode)) return base::Fail("неверный режим");
  if (supervisor == agent) return base::Fail("это ваш номер");
  const auto c = callOf(agent);
  if (!c) return base::Fail(fmt::format("{} сейчас не разговаривает с клиентом", agent));
  if (!available(supervisor)) return base::Fail("ваш телефон занят или не в сети");
  logf("🎧 {}: {} подключается к разговору {} ({})", lineName(*c), supervisor, agent, modeName(mode));
  const bool started = goTask([p = shared_from_this(), c, supervisor = std::string(supervisor),
                               agent = std::string(agent), mode = std::string(mode)](std::stop_token) {
    // Unlike a colleague's invitation, which passes an empty list, a supervisor's INVITE carries
    // the auto-answer headers.
    auto owner = std::make_shared<joinOwner>(p, autoAnswerHeaders(), c);
    signalOn done(p->clock(), {c->done()});
    const std::string name = fmt::format("{}: {} — {}", modeTitle(mode), agent, c->displayName());
    auto leg = p->ringSet(owner, {supervisor}, c->number(), kInviteRing, name, done.get(), nullptr, lineName(*c));
    if (!leg) return;
    if (auto r = c->joinLeg(leg, mode); !r) p->logf("🎧 {}: {}", supervisor, r.error().Message());
  });
  if (!started) return base::Fail(kStopReason);
  return {};
}

base::Result<> PBX::SuperviseMode(std::string_view supervisor, std::string_view mode) {
  if (!supervisorMode(mode)) return base::Fail("неверный режим");
  std::vector<std::shared_ptr<Call>> calls;
  {
    std::lock_guard g(mu_);
    calls.assign(calls_.begin(), calls_.end());
  }
  for (const auto& c : calls) {
    std::shared_ptr<conference> conf;
    std::shared_ptr<confPart> found;
    {
      std::lock_guard g(c->mu_);
      conf = c->conf_;
      if (!conf) continue;
      for (const auto& v : conf->views()) {
        // An empty mode is the line or an agent, including a barging supervisor who took over;
        // neither they nor members can be switched.
        if (v.cp->ext == supervisor && !v.mode.empty() && v.mode != "member") {
          // Only the mode changes, on the running mixer: the next snapshot applies it, with no new
          // ringing.
          conf->set(v.cp, std::string(mode), v.agent);
          found = v.cp;
          break;
        }
      }
    }
    if (!found) continue;
    c->addPath(fmt::format("{} ({})", supervisor, modeName(mode)));
    logf("🎧 {}: {} — {}", lineName(*c), supervisor, modeName(mode));
    return {};
  }
  return base::Fail("вы не подключены к разговору");
}

// An agent gets the conference of their own call; any other number is looked up among the parties
// of all conferences. No value means no conference was found.
std::optional<std::vector<Party>> PBX::Parties(std::string_view ext) {
  auto c = callOf(ext);
  std::shared_ptr<conference> conf;
  if (c) {
    std::lock_guard g(c->mu_);
    conf = c->conf_;
  } else {
    std::vector<std::shared_ptr<Call>> calls;
    {
      std::lock_guard g(mu_);
      calls.assign(calls_.begin(), calls_.end());
    }
    for (const auto& x : calls) {
      std::lock_guard g(x->mu_);
      if (!x->conf_) continue;
      for (const auto& part : x->conf_->list()) {
        if (part->leg && part->ext == ext) conf = x->conf_;
      }
      if (conf) break;
    }
  }
  if (!conf) return std::nullopt;
  std::vector<Party> out;
  for (const auto& v : conf->views()) {
    // The outside line is left out, so only internal numbers are listed.
    if (!v.cp->leg) continue;
    out.push_back({v.cp->ext, v.agent ? "operator" : v.mode});
  }
  return out;
}

}  // namespace orbalt::pbx

// External calls: the line's audio, the bridge to the answering extension, the recording, keys
// both ways, prompts, the legs' reactions and the single end with the call record.
#include "pbx/call.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/random.h"
#include "pbx/trunk/trunk.h"
#include "store/cdr.h"
#include "vault/key.h"

namespace orbalt::pbx {

void closeRecording(PBX* p, media::Recorder& rec) {
  const auto r = rec.Close();
  if (r.err && p) p->logf("⚠ запись разговора: {}", r.err->Message());
}

std::string resultText(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> kTexts[] = {
      {"answered", "разговор окончен"},
      {"noanswer", "нет ответа"},
      {"busy", "занято"},
      {"missed", "никто не ответил"},
      {"ivr", "прослушал сообщение"},
      {"blocked", "заблокирован"},
      {"abandoned", "звонивший положил трубку"},
      {"afterhours", "нерабочее время"},
  };
  for (const auto& [c, text] : kTexts) {
    if (c == code) return std::string(text);
  }
  return std::string(code);
}

std::string fmtDur(std::chrono::nanoseconds d) {
  const std::int64_t s = wholeSeconds(d);
  return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

std::string safe(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+') {
      out.push_back(c);
    }
  }
  return out.empty() ? "x" : out;
}

std::string recNumber(std::string_view number) {
  if (vault::Enabled()) return base::RandomHex(4);
  return safe(number);
}

std::string orDash(std::string_view s) { return s.empty() ? "—" : std::string(s); }

stopAny::stopAny(std::initializer_list<std::stop_token> tokens) {
  for (const auto& t : tokens) {
    if (!t.stop_possible()) continue;
    cbs_.push_back(std::make_unique<callback>(t, [this] { src_.request_stop(); }));
  }
}

// ---- The call

Call::Call(std::weak_ptr<PBX> p, std::string id, Direction dir, std::shared_ptr<Line> line,
           std::string number, std::string name, base::Time start, base::Clock::TimePoint startAt)
    : p_(std::move(p)),
      id_(std::move(id)),
      dir_(dir),
      name_(std::move(name)),
      start_(start),
      startAt_(startAt),
      lineV_(std::move(line)),
      number_(std::move(number)) {}

Call::~Call() = default;

std::shared_ptr<Line> Call::ln() const {
  std::lock_guard g(lineMu_);
  return lineV_;
}

void Call::setState(std::string text) {
  std::lock_guard g(mu_);
  state_ = std::move(text);
}

void Call::addPath(std::string text) {
  std::lock_guard g(mu_);
  path_.push_back(std::move(text));
}

std::string Call::number() const {
  std::lock_guard g(mu_);
  return number_;
}

void Call::setCaller(const std::shared_ptr<Leg>& leg, std::string ext, std::string dialed) {
  std::lock_guard g(mu_);
  caller_ = leg;
  dialExt_ = std::move(ext);
  dialed_ = std::move(dialed);
  if (leg) {
    homeLocked(*leg);
    leg->setOwner(weak_from_this());
  }
}

void Call::homeLocked(const Leg& leg) {
  if (home_ < 0) home_ = leg.shard();
}

int Call::mediaShard() {
  {
    std::lock_guard g(mu_);
    if (home_ >= 0) return home_;
  }
  // A call that arrived on a trunk has its trunk leg before it takes on any other.
  if (auto* t = dynamic_cast<trunkChannel*>(ln().get())) {
    if (auto leg = t->leg()) return leg->shard();
  }
  return -1;
}

bool Call::hasAgent() const {
  std::lock_guard g(mu_);
  return agent_ != nullptr;
}

std::string Call::displayName() const {
  if (!name_.empty()) return name_;
  return number();
}

std::string Call::who() const {
  std::lock_guard g(mu_);
  return whoLocked();
}

std::string Call::whoLocked() const {
  if (name_.empty()) return orDash(number_);
  return fmt::format("{} ({})", orDash(number_), name_);
}

void Call::setTransferring(bool on) {
  std::lock_guard g(mu_);
  transferring_ = on;
}

base::Result<> Call::answerGSM() {
  auto p = p_.lock();
  if (!p) return base::Fail("звонок завершён");
  std::unique_lock lk(mu_);
  if (gsmUp_) return {};
  if (opening_) {
    // Another task is answering the line: its result is this one's too. The wait lets go of
    // the lock, so the call stays usable meanwhile.
    opened_.wait(lk, [&] { return !opening_; });
    if (gsmUp_) return {};
    return base::Fail(openErr_ ? *openErr_ : base::Error("звонок завершён"));
  }
  opening_ = true;
  lk.unlock();

  const auto line = ln();
  base::Result<std::shared_ptr<lineChan>> ch = base::Fail("звонок завершён");
  bool answered = true;
  if (dir_ == DirIn) {
    if (auto r = line->Answer(); !r) {
      p->logf("⚠ {}: модем не ответил на звонок: {}", line->Name(), r.error().Message());
      ch = base::Fail(r.error());
      answered = false;
    }
  }
  if (answered) {
    ch = openLine(line, p->clock());
    if (!ch) p->logf("⚠ {}: голосовой порт: {}", line->Name(), ch.error().Message());
  }

  std::shared_ptr<lineChan> late;
  base::Result<> out;
  lk.lock();
  opening_ = false;
  if (!ch) {
    openErr_ = ch.error();
    out = base::Fail(ch.error());
  } else if (ended_) {
    // finish ran while the line was being answered: nobody will close this channel but us.
    late = *ch;
    openErr_ = base::Error("звонок завершён");
    out = base::Fail(*openErr_);
  } else {
    gsm_ = *ch;
    gsmUp_ = true;
    openErr_.reset();
  }
  opened_.notify_all();
  lk.unlock();
  if (late) late->close();
  return out;
}

bool Call::connect(const std::shared_ptr<Leg>& leg) {
  auto p = p_.lock();
  if (!p || !answerGSM()) {
    leg->bye();
    return false;
  }
  std::shared_ptr<bridge> old;
  std::shared_ptr<lineChan> gsm;
  bool hadConf = false;
  {
    std::lock_guard g(mu_);
    if (ended_ || isGone() || !gsm_) {
      gsm = nullptr;
    } else {
      old = std::exchange(br_, nullptr);
      agent_ = leg;
      homeLocked(*leg);
      leg->setOwner(weak_from_this());
      // A second connection (after a transfer) keeps the first answer.
      if (answeredAt_.IsZero()) {
        answeredAt_ = p->now();
        answeredClock_ = p->clock().Now();
      }
      state_ = "разговор";
      path_.push_back(leg->ext());
      gsm = gsm_;
      hadConf = conf_ != nullptr;
    }
  }
  if (!gsm) {
    leg->bye();
    return false;
  }
  if (old) old->detach();
  if (hadConf) endConference();
  p->extTalking(leg->ext());
  leg->ch()->run();
  p->goTask([self = shared_from_this(), leg](std::stop_token st) { self->forwardDigits(leg, st); });
  startRecording(leg->ext(), leg->mediaClock());

  std::shared_ptr<media::Recorder> rec;
  {
    std::lock_guard g(mu_);
    rec = rec_;
  }
  auto br = newBridge(gsm, leg->ch(), rec, p->moh(""), leg->mediaClock());
  bool late;
  {
    std::lock_guard g(mu_);
    late = ended_;
    if (!late) old = std::exchange(br_, br);
  }
  if (late) {
    // The call ended while it was being connected: nothing may play on, and the phone that
    // answered is not left talking to nobody.
    br->detach();
    leg->bye();
    return false;
  }
  if (old) old->detach();
  p->logf("✔ {}: {} ↔ {}", ln()->Name(), who(), leg->ext());
  return true;
}

void Call::forwardDigits(const std::shared_ptr<Leg>& leg, std::stop_token stop) {
  const stopAny until{leg->ch()->stopped(), done(), stop};
  auto& keys = leg->ch()->digits();
  while (const auto key = keys.Recv(DigitChan::kForever, until.token())) {
    bool agent;
    {
      std::lock_guard g(mu_);
      agent = agent_ == leg;
    }
    // A phone that was transferred away no longer speaks for the call.
    if (!agent) continue;
    if (const auto line = ln()) (void)line->SendDTMF(*key);
  }
}

std::string Call::recordingName(std::string_view ext) const {
  const base::Time& t = start_;
  const std::string file =
      fmt::format("{:02}{:02}{:02}_{}_{}_{}.wav", t.Hour(), t.Minute(), t.Second(), dir_ == DirOut ? "out" : "in",
                  recNumber(number()), safe(ext));
  return t.DateString() + "/" + file;
}

void Call::startRecording(std::string_view ext, const std::shared_ptr<media::MediaClock>& clock) {
  auto p = p_.lock();
  if (!p) return;
  {
    std::lock_guard g(mu_);
    // A recording spans every later connection of the call.
    if (rec_ || recStarting_ || ended_) return;
    recStarting_ = true;
  }
  std::shared_ptr<media::Recorder> made;
  std::string rel;
  [&] {
    const auto cfg = p->config();
    const auto& want = cfg->recording;
    if (!want.enabled || !(dir_ == DirOut ? want.outbound : want.inbound)) return;
    const auto line = ln();
    const auto* e = cfg->Ext(ext);
    const auto* m = line ? cfg->ModemCfg(line->ID()) : nullptr;
    if (!(e && e->record) && !(m && m->record)) return;
    rel = recordingName(ext);
    const auto path = p->hooks().DataDir / "recordings" / rel;
    if (auto ok = base::MakeDirs(path.parent_path()); !ok) {
      p->logf("⚠ запись разговора: {}", ok.error().Message());
      return;
    }
    auto rec = media::NewRecorder(path, clock);
    if (!rec) {
      p->logf("⚠ запись разговора: {}", rec.error().Message());
      return;
    }
    made = std::move(*rec);
  }();
  bool late = false;
  {
    std::lock_guard g(mu_);
    recStarting_ = false;
    if (made) {
      late = ended_;
      if (!late) {
        rec_ = made;
        recFile_ = rel;
      }
    }
  }
  // The call ended meanwhile: the recording is completed at once, not left without its end.
  if (late) closeRecording(p.get(), *made);
}

char Call::playWait(Frame pcm, bool stopOnKey) {
  auto p = p_.lock();
  if (!p) return 0;
  std::shared_ptr<lineChan> ch;
  {
    std::lock_guard g(mu_);
    ch = gsm_;
  }
  if (!ch || pcm.empty()) return 0;
  ch->play(pcm);
  const stopAny over{done(), gone()};
  auto& clock = p->clock();
  auto next = clock.Now() + kPlayTick;
  for (;;) {
    clock.SleepUntil(next, over.token());
    if (over.stopped()) return 0;
    while (const auto key = ch->digits().TryRecv()) {
      if (stopOnKey) {
        ch->stopPlay();
        return *key;
      }
    }
    if (ch->queued() == 0) return 0;
    const auto now = clock.Now();
    next += kPlayTick;
    if (next <= now) next += ((now - next) / kPlayTick + 1) * kPlayTick;
  }
}

char Call::waitDigit(std::chrono::nanoseconds timeout) {
  auto p = p_.lock();
  if (!p) return 0;
  std::shared_ptr<lineChan> ch;
  {
    std::lock_guard g(mu_);
    ch = gsm_;
  }
  if (!ch) return 0;
  const stopAny over{done(), gone()};
  if (over.stopped()) return 0;
  // Keys pressed ahead are taken at once, without a reader.
  if (const auto key = ch->digits().TryRecv()) return *key;
  // The key queue waits on the system clock, the time-out on the engine's. This task waits for
  // the time-out itself and a reader takes the key and wakes it: so the task is seen waiting on
  // the engine's clock until its time is up, and whoever moves that clock (a test) knows when
  // the wait is over and the task has gone on.
  auto& clock = p->clock();
  const auto deadline = clock.Now() + std::chrono::duration_cast<base::Clock::Duration>(timeout);
  base::Signal got(clock);
  std::optional<char> key;  // written by the reader before it fires `got`, read after it ends
  std::jthread reader([&](std::stop_token st) {
    const stopAny until{over.token(), st};
    key = ch->digits().Recv(DigitChan::kForever, until.token());
    if (key) got.Fire();
  });
  got.Wait(deadline, over.token());
  reader.request_stop();
  reader.join();
  // A key taken just as the time ran out is still the caller's answer, never dropped.
  if (!key || over.stopped()) return 0;
  return *key;
}

void Call::drainDigits() {
  std::shared_ptr<lineChan> ch;
  {
    std::lock_guard g(mu_);
    ch = gsm_;
  }
  if (!ch) return;
  while (ch->digits().TryRecv()) {
  }
}

void Call::legBye(const std::shared_ptr<Leg>& leg) {
  if (confLeave(leg)) return;
  std::shared_ptr<bridge> dropped;
  bool transfer = false;
  bool caller = false;
  {
    std::lock_guard g(mu_);
    if (agent_ != leg) {
      // A phone that answered a click-to-call hangs up while its number is still being
      // dialled: the line is not left calling for nobody.
      if (dir_ != DirOut || caller_ != leg || agent_ || ended_) return;
      caller = true;
    } else if (transferring_) {
      // The transfer connects its target; until then the caller hears nothing of this phone.
      transfer = true;
      agent_.reset();
      dropped = std::exchange(br_, nullptr);
    }
  }
  if (transfer) {
    if (dropped) dropped->detach();
    return;
  }
  if (const auto line = ln()) (void)line->Hangup();
  if (caller) {
    finish("cancelled", "звонок отменён");
    return;
  }
  finish("answered", fmt::format("телефон {} положил трубку", leg->ext()));
}

void Call::legCancel(const std::shared_ptr<Leg>& leg) {
  {
    std::lock_guard g(mu_);
    if (dir_ != DirOut || caller_ != leg) return;
  }
  leg->respond(487);
  if (const auto line = ln()) (void)line->Hangup();
  finish("cancelled", "звонок отменён");
}

void Call::legHold(const std::shared_ptr<Leg>& leg, bool on) {
  std::string who;
  {
    std::lock_guard g(mu_);
    if (!br_ || agent_ != leg) return;
    // The agent is side B: the outside party hears the music, not the agent.
    br_->holdB.store(on);
    who = whoLocked();
  }
  auto p = p_.lock();
  if (!p) return;
  const std::string line = ln()->Name();
  if (on) {
    p->logf("⏸ {}: {} на удержании", line, who);
  } else {
    p->logf("▶ {}: {} снят с удержания", line, who);
  }
}

void Call::trackRinging(const std::shared_ptr<Leg>& leg, bool on) {
  std::lock_guard g(mu_);
  const auto it = std::find(ringing_.begin(), ringing_.end(), leg);
  if (on && it == ringing_.end()) {
    ringing_.push_back(leg);
    homeLocked(*leg);
  }
  if (!on && it != ringing_.end()) ringing_.erase(it);
}

void Call::hangupAll(std::string_view reason) {
  std::vector<std::shared_ptr<Leg>> ringing;
  std::shared_ptr<Leg> agent, caller;
  {
    std::lock_guard g(mu_);
    ringing = ringing_;
    agent = agent_;
    caller = caller_;
  }
  for (const auto& leg : ringing) leg->cancel();
  if (agent) {
    agent->bye();
  } else if (caller) {
    caller->hangup();
  }
  if (const auto line = ln()) (void)line->Hangup();
  finish("failed", reason);
}

void Call::finish(std::string_view result, std::string_view reason) {
  {
    std::lock_guard g(mu_);
    if (ended_) return;
    ended_ = true;
  }
  done_.request_stop();
  endConference();

  std::shared_ptr<bridge> br;
  std::shared_ptr<lineChan> gsm;
  std::shared_ptr<media::Recorder> rec;
  std::string recFile, number, dialExt, who;
  base::Time answeredAt;
  base::Clock::TimePoint answeredClock;
  std::shared_ptr<Leg> agent;
  std::vector<std::string> path;
  {
    std::lock_guard g(mu_);
    br = std::exchange(br_, nullptr);
    gsm = std::exchange(gsm_, nullptr);
    rec = std::exchange(rec_, nullptr);
    recFile = recFile_;
    answeredAt = answeredAt_;
    answeredClock = answeredClock_;
    agent = agent_;
    path = path_;
    number = number_;
    dialExt = dialExt_;
    who = whoLocked();
  }
  const bool answered = !answeredAt.IsZero();
  const std::string code = answered ? "answered" : std::string(result);

  auto p = p_.lock();
  if (br) br->detach();
  if (gsm) gsm->close();
  if (rec) closeRecording(p.get(), *rec);
  const auto line = ln();
  if (!p) return;
  p->releaseLine(line, this);
  p->removeCall(this);

  const base::Time end = p->now();
  const auto endClock = p->clock().Now();
  store::CDR r;
  r.id = id_;
  r.start = start_;
  r.end = end;
  r.number = number;
  r.name = name_;
  if (line) {
    r.line = line->Name();
    r.imei = line->ID();
  }
  if (!path.empty()) r.path = base::List<std::string>(std::move(path));
  r.result = code;
  r.recording = recFile;
  r.dir = dir_ == DirOut ? "out" : "in";
  if (dir_ == DirOut) r.ext = dialExt;
  if (agent) r.ext = agent->ext();
  std::chrono::nanoseconds talk{0};
  if (answered) {
    r.answer = answeredAt;
    talk = endClock - answeredClock;
    r.wait = wholeSeconds(answeredClock - startAt_);
    r.duration = wholeSeconds(talk);
  } else {
    r.wait = wholeSeconds(endClock - startAt_);
    r.duration = 0;
  }
  if (p->hooks().CDR) p->hooks().CDR(r);

  const std::string label = reason.empty() ? resultText(code) : std::string(reason);
  const std::string tail = answered ? ", разговор " + fmtDur(talk) : "";
  p->logf("✖ {}: {} — {}{}", line ? line->Name() : "", who, label, tail);
}

CallInfo Call::info() const {
  const auto line = ln();
  CallInfo r;
  r.line = line ? line->Name() : "";
  std::lock_guard g(mu_);
  r.id = id_;
  r.dir = dir_ == DirOut ? "out" : "in";
  r.number = number_;
  r.name = name_;
  r.state = state_;
  r.start = start_;
  r.talk = answeredAt_;
  if (!path_.empty()) r.path = base::List<std::string>(path_);
  if (dir_ == DirOut) {
    r.ext = dialExt_;
    if (!dialExt_.empty()) r.exts.push_back(dialExt_);
  }
  std::string ringing;
  for (const auto& leg : ringing_) {
    r.exts.push_back(leg->ext());
    ringing += (ringing.empty() ? "" : ", ") + leg->ext();
  }
  if (agent_) {
    r.ext = agent_->ext();
    r.exts.push_back(agent_->ext());
  } else if (!ringing_.empty()) {
    r.state = "звонит " + ringing;
  }
  if (r.state.empty()) r.state = "вызов";
  return r;
}

}  // namespace orbalt::pbx

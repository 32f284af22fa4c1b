// The channels of a trunk: outside lines that carry one call each as a SIP dialog leg. The
// outbound call (dial rules, caller identity and privacy, the INVITE with one digest answer,
// early media, answer or failure with its Q.850 cause), the end of a call and the release of the
// channel, answering and hanging up, keys by INFO, in band or as RFC 4733 events, and the channel
// as the owner of its leg.
#include <algorithm>

#include "media/tones.h"
#include "pbx/trunk/trunk.h"
#include "sip/digest.h"

namespace orbalt::pbx {

namespace {

constexpr std::string_view kAllow = "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, UPDATE";
constexpr std::string_view kDTMFKeys = "0123456789*#";

// The claim an INVITE holds on its channel until its call claims it; it is told nothing.
class reservation final : public lineCall {
 public:
  void lineEvent(const LineEvent&) override {}
};

// Where a description says the audio goes; none for "0.0.0.0" (a hold).
std::optional<base::Addr> AudioAddr(const sip::SDP& d) {
  if (d.IP.empty() || d.IP == "0.0.0.0") return std::nullopt;
  auto a = base::MakeAddr(d.IP, d.Port);
  if (!a) return std::nullopt;
  return *a;
}

const media::PCM& RingbackTone() {
  static const media::PCM pcm = media::Ringback();
  return pcm;
}

}  // namespace

EndCause sipCause(int status) {
  switch (status) {
    case 403:
      return {21, "провайдер запретил звонок (403)"};
    case 404:
    case 410:
    case 484:
    case 604:
      return {1, "номер не существует"};
    case 408:
    case 480:
      return {19, "абонент не ответил"};
    case 415:
    case 488:
      return {65, "провайдер не принял кодек"};
    case 486:
    case 600:
      return {17, "занято"};
    case 487:
      return {16, ""};
    case 500:
    case 502:
    case 503:
    case 504:
      return {34, fmt::format("провайдер: нет свободной линии ({})", status)};
    case 603:
      return {21, "абонент отклонил"};
    default:
      return {127, fmt::format("({})", status)};
  }
}

std::string escapeUser(std::string_view user) {
  static constexpr std::string_view kMarks = "-_.!~*'()&=+$,/";
  std::string out;
  out.reserve(user.size());
  for (const char c : user) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                       kMarks.find(c) != std::string_view::npos;
    if (plain) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

trunkChannel::trunkChannel(trunk& t, std::size_t idx) : t_(t), idx_(idx), hold_(std::make_shared<reservation>()) {}

trunkChannel::~trunkChannel() = default;

std::shared_ptr<Line> trunkChannel::self() {
  return std::shared_ptr<Line>(t_.shared_from_this(), static_cast<Line*>(this));
}

std::weak_ptr<legOwner> trunkChannel::asOwner() {
  return std::shared_ptr<legOwner>(t_.shared_from_this(), static_cast<legOwner*>(this));
}

std::shared_ptr<Leg> trunkChannel::leg() {
  std::lock_guard g(mu_);
  return leg_;
}

// ---------------------------------------------------------------------------------------------
// The channel as a line.

std::string trunkChannel::ID() const { return t_.id; }

std::string trunkChannel::Name() const { return t_.title(); }

base::Result<base::Fd> trunkChannel::OpenVoicePort() { return base::Fail("SIP-транк: голос идёт по RTP"); }

base::Result<> trunkChannel::StartVoiceStream() { return {}; }

bool trunkChannel::Usable() { return !busy() && t_.usable(); }

bool trunkChannel::busy() {
  std::lock_guard g(mu_);
  return leg_ != nullptr || reserved_;
}

bool trunkChannel::accepts(std::string_view number, std::string_view ext) {
  return t_.cfg.ApplyDialRules(number, ext).has_value();
}

base::Result<> trunkChannel::Dial(std::string_view number) { return DialFrom(number, ""); }

void trunkChannel::report(LineEventType type, int cause, std::string detail, std::string number) {
  LineEvent ev;
  ev.Line = self();
  ev.Type = type;
  ev.Number = std::move(number);
  ev.Cause = cause;
  ev.Detail = std::move(detail);
  t_.p.HandleLineEvent(ev);
}

void trunkChannel::bind(const std::shared_ptr<Leg>& leg, bool inbound) {
  std::shared_ptr<ringing> old;
  {
    std::lock_guard g(mu_);
    old = std::exchange(ring_, nullptr);
    leg_ = leg;
    ended_ = false;
    reserved_ = false;
    deferred_.reset();
    refused_ = false;
    handing_ = inbound ? leg : nullptr;
  }
  stopRing(old, false);
}

// ---------------------------------------------------------------------------------------------
// The end of a call and the release of the channel.

void trunkChannel::end(const std::shared_ptr<Leg>& leg, int cause, std::string detail) {
  std::shared_ptr<ringing> ring;
  bool later = false;
  {
    std::lock_guard g(mu_);
    if (!leg || leg != leg_ || ended_) return;
    ended_ = true;
    ring = std::exchange(ring_, nullptr);
    // The call that LineIncoming is starting does not exist yet: it hears of the end once it
    // does, so that its events come in their order.
    if (handing_ == leg) {
      deferred_ = EndCause{cause, detail};
      later = true;
    }
  }
  stopRing(ring, false);
  if (later) return;
  // Counted from the end, not from whenever the call is done hearing of it.
  const auto at = t_.p.clock().Now() + kFreeAfter;
  report(LineEnded, cause, std::move(detail));
  freeLater(leg, at);
}

void trunkChannel::freeLater(const std::shared_ptr<Leg>& leg, base::Clock::TimePoint at) {
  const auto free = [this, leg] {
    std::lock_guard g(mu_);
    // A channel that has been given another leg meanwhile is not freed.
    if (leg_ == leg) leg_.reset();
  };
  base::Clock& clock = t_.p.clock();
  // The task keeps the trunk, and with it this channel, alive.
  if (!t_.p.goTask([keep = self(), &clock, at, free](std::stop_token st) {
        clock.SleepUntil(at, st);
        free();
      })) {
    free();
  }
}

// ---------------------------------------------------------------------------------------------
// Answering, hanging up and the call's audio.

base::Result<> trunkChannel::Answer() {
  std::shared_ptr<Leg> leg;
  std::shared_ptr<ringing> ring;
  {
    std::lock_guard g(mu_);
    leg = leg_;
    ring = std::exchange(ring_, nullptr);
  }
  if (!leg || !leg->uas()) {
    stopRing(ring, false);
    return base::Fail("нет входящего звонка");
  }
  if (ring) {
    stopRing(ring, true);
    leg->ch()->stopPlay();
  }
  if (leg->isEnded()) return base::Fail("звонивший уже положил трубку");
  leg->respond(200);
  return {};
}

base::Result<> trunkChannel::Hangup() {
  std::shared_ptr<Leg> leg;
  {
    std::lock_guard g(mu_);
    leg = leg_;
  }
  if (!leg) return {};
  // 480 to an inbound call not answered yet, BYE to an answered one, CANCEL to an outbound one
  // still ringing.
  leg->hangup();
  // Not on the caller's task: the end goes to the caller itself, which is busy hanging up.
  if (!t_.p.goTask([this, keep = self(), leg](std::stop_token) { end(leg, 16, ""); })) end(leg, 16, "");
  return {};
}

base::Result<std::shared_ptr<lineChan>> trunkChannel::openChan() {
  std::shared_ptr<Leg> leg;
  std::shared_ptr<ringing> ring;
  {
    std::lock_guard g(mu_);
    leg = leg_;
    ring = std::exchange(ring_, nullptr);
  }
  // Whatever the call plays next must not be cleared by the ringback loop as it stops.
  stopRing(ring, true);
  if (!leg) return base::Fail("звонок уже завершён");
  leg->ch()->run();
  return std::shared_ptr<lineChan>(std::make_shared<trunkChan>(leg->ch()));
}

void trunkChannel::startRingback(const std::shared_ptr<Leg>& leg) {
  base::Clock& clock = t_.p.clock();
  auto ring = std::make_shared<ringing>(clock);
  {
    std::lock_guard g(mu_);
    if (leg_ != leg || ended_) return;
    ring_ = ring;
  }
  leg->ch()->run();
  const bool started = t_.p.goTask([ring, ch = leg->ch(), &clock](std::stop_token st) {
    std::stop_callback relay(st, [ring] { ring->stop.request_stop(); });
    loopMusic(*ch, RingbackTone(), ring->stop.get_token(), clock);
    ring->done.Fire();
  });
  if (!started) ring->done.Fire();
}

void trunkChannel::stopRing(const std::shared_ptr<ringing>& ring, bool wait) {
  if (!ring) return;
  ring->stop.request_stop();
  if (wait) ring->done.Wait(base::Signal::TimePoint::max(), t_.p.stopToken());
}

// ---------------------------------------------------------------------------------------------
// Keys.

base::Result<> trunkChannel::SendDTMF(char key) {
  std::shared_ptr<Leg> leg;
  {
    std::lock_guard g(mu_);
    leg = leg_;
  }
  if (!leg || !leg->isConfirmed() || leg->isEnded()) return base::Fail("нет разговора");
  if (t_.cfg.dtmf_mode == "info") {
    std::string body = fmt::format("Signal={}\r\nDuration=160\r\n", key);
    constexpr std::string_view kType = "application/dtmf-relay";
    if (auto tx = leg->request("INFO", {}, body, kType)) {
      // Answered once more with the trunk's credentials when the provider challenges it.
      t_.p.goTask([leg, tx, body = std::move(body), kType](std::stop_token st) {
        leg->drain(tx, "INFO", {}, kType, body, st);
      });
    }
    return {};
  }
  const int pt = leg->dtmfPT();
  if (pt < 0) {
    // In band: the key's tone, then a gap, in the channel's 20 ms frames.
    static const media::PCM gap(kKeyGap, 0);
    leg->ch()->play(media::DTMFTone(key, kKeyTone));
    leg->ch()->play(gap);
    return {};
  }
  const auto code = kDTMFKeys.find(key);
  if (code == std::string_view::npos) return {};
  t_.p.goTask([this, keep = self(), leg, pt, code](std::stop_token st) {
    sendEvent(leg, pt, static_cast<std::uint8_t>(code), st);
  });
  return {};
}

void trunkChannel::sendEvent(const std::shared_ptr<Leg>& leg, int pt, std::uint8_t code, std::stop_token stop) {
  static constexpr std::uint16_t kDurations[] = {160, 320, 480, 640, 640, 640};
  base::Clock& clock = t_.p.clock();
  const auto& rtp = leg->rtp();
  // Every packet of the key press carries the timestamp of its start; only the first is marked.
  const std::uint32_t ts = rtp->Timestamp();
  auto at = clock.Now();
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      at += kEventEvery;
      if (!clock.SleepUntil(at, stop)) return;
    }
    const std::uint16_t d = kDurations[i];
    const std::uint8_t payload[] = {code, static_cast<std::uint8_t>(i < 3 ? 10 : 0x80 | 10),
                                    static_cast<std::uint8_t>(d >> 8), static_cast<std::uint8_t>(d)};
    (void)rtp->SendAt(pt, payload, ts, i == 0);
  }
}

// ---------------------------------------------------------------------------------------------
// The channel as the owner of its leg.

void trunkChannel::legBye(const std::shared_ptr<Leg>& leg) { end(leg, 16, ""); }

void trunkChannel::legCancel(const std::shared_ptr<Leg>& leg) {
  leg->cancel();  // 487 to the INVITE
  end(leg, 16, "");
}

void trunkChannel::legHold(const std::shared_ptr<Leg>&, bool) {}

void trunkChannel::legRefer(const std::shared_ptr<Leg>&, const sip::Msg& refer) {
  // Transfers by the provider are not supported.
  t_.p.respond(refer, sip::NewResponse(refer, 403, ""));
}

int trunkChannel::mediaShard() {
  auto home = std::dynamic_pointer_cast<mediaHome>(t_.p.lineClaimant(self()));
  return home ? home->mediaShard() : -1;
}

// ---------------------------------------------------------------------------------------------
// An outbound call.

base::Result<> trunkChannel::DialFrom(std::string_view number, std::string_view ext) {
  const store::SIPTrunk& c = t_.cfg;
  const auto dialed = c.ApplyDialRules(number, ext);
  if (!dialed) return base::Fail(fmt::format("номер {} не подходит под правила набора транка", number));
  const trunk::Target tg = t_.target();
  if (!tg.addr) return base::Fail("адрес провайдера неизвестен");
  const base::Addr to = *tg.addr;

  std::string uri = "sip:" + escapeUser(*dialed) + "@" + tg.host;
  if (c.user_eq_phone) uri += ";user=phone";
  Registration dest;
  dest.Contact = uri;
  dest.Addr = to;
  const int first = t_.codecList().front();
  auto made = t_.p.newUACLeg(dest, asOwner(), [this, first](Leg& leg) {
    leg.setPT(first);
    t_.setupLeg(leg, Leg::kDTMFPT);
  });
  if (!made) return base::Fail(made.error());
  const std::shared_ptr<Leg> leg = *made;
  bind(leg, false);

  // Who calls: the trunk's number, with the employee's name only when the settings allow it.
  const std::string out = escapeUser(!c.out_cid.empty() ? c.out_cid : c.username);
  std::string display;
  if (c.cid_options == "allow" && !ext.empty()) {
    const auto cfg = t_.p.config();
    if (const store::Extension* e = cfg->Ext(ext)) display = safeDisplay(e->name);
  }
  const std::string fromUser = !c.from_user.empty() ? escapeUser(c.from_user) : out;
  const std::string host = t_.domain();
  const bool hide = c.cid_options == "hide";
  std::string from;
  if (hide) {
    from = fmt::format("\"Anonymous\" <sip:anonymous@anonymous.invalid>;tag={}", leg->localTag());
  } else if (!display.empty()) {
    from = fmt::format("\"{}\" <sip:{}@{}>;tag={}", display, fromUser, host, leg->localTag());
  } else {
    from = fmt::format("<sip:{}@{}>;tag={}", fromUser, host, leg->localTag());
  }
  const std::string toHdr = "<" + uri + ">";
  leg->setLocalHdr(from);
  leg->setRemoteHdr(toHdr);

  std::vector<sip::Header> identity;
  const std::string asserted = fmt::format("<sip:{}@{}>", out, host);
  if (hide) {
    identity.push_back({"Privacy", "id"});
    if (c.send_rpid == "pai") identity.push_back({"P-Asserted-Identity", asserted});
  } else if (c.send_rpid == "pai") {
    identity.push_back({"P-Asserted-Identity", asserted});
  } else if (c.send_rpid == "rpid") {
    identity.push_back({"Remote-Party-ID", asserted + ";party=calling;screen=yes;privacy=off"});
  }

  PBX& p = t_.p;
  const std::string contact = fmt::format("<sip:{}@{}:{}>", c.Contact(), p.ourIP(to), p.SIPPort());
  Builder build = [&p, leg, uri, from, toHdr, contact, identity, to](std::int64_t n) {
    sip::Msg m;
    m.Request = true;
    m.Method = "INVITE";
    m.SetURI(uri);
    m.Add("Via", p.viaFor(to));
    m.Add("Max-Forwards", "70");
    m.Add("From", from);
    m.Add("To", toHdr);
    m.Add("Call-ID", leg->callID());
    m.Add("CSeq", fmt::format("{} INVITE", n));
    m.Add("Contact", contact);
    m.Add("Allow", kAllow);
    m.Add("User-Agent", PBX::kUserAgent);
    for (const auto& h : identity) m.Add(h.Name, h.Value);
    m.Add("Content-Type", "application/sdp");
    m.Body = leg->sdp();
    return m;
  };
  if (!p.goTask([this, keep = self(), leg, build = std::move(build)](std::stop_token st) { dial(leg, build, st); })) {
    leg->markEnded();
    leg->release();
    {
      std::lock_guard g(mu_);
      if (leg_ == leg) leg_.reset();
    }
    return base::Fail(base::ErrClosed.WithMessage(PBX::kStopReason));
  }
  return {};
}

void trunkChannel::dial(const std::shared_ptr<Leg>& leg, const Builder& build, std::stop_token stop) {
  const store::SIPTrunk& c = t_.cfg;
  bool rang = false;
  std::optional<sip::Msg> challenge;
  for (;;) {
    // A hang-up before the INVITE (or its retry) went out: nothing is sent.
    if (leg->isEnded()) {
      end(leg, 16, "");
      return;
    }
    sip::Msg invite = build(leg->cseq());
    if (challenge) {
      const bool proxy = challenge->Status == 407;
      const std::string_view asked = challenge->Get(proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
      invite.Add(proxy ? "Proxy-Authorization" : "Authorization",
                 sip::Answer(asked, "INVITE", invite.URI, c.AuthUser(), c.secret));
    }
    auto tx = leg->startInvite(std::move(invite));
    if (!tx) {
      end(leg, 16, "");
      return;
    }

    std::optional<sip::Msg> final;
    while (auto r = leg->nextAnswer(tx, stop)) {
      if (r->Status >= 200) {
        final = std::move(r);
        continue;
      }
      if (r->Status < 180) continue;
      // Early media: the provider's own ringback or announcement.
      if (auto offer = sip::ParseSDP(r->Body)) {
        if (auto a = AudioAddr(*offer)) leg->setRemoteMedia(*a);
      }
      if (!rang) {
        rang = true;
        // On a task of its own: the dial task goes on reading answers meanwhile.
        t_.p.goTask([this, keep = self()](std::stop_token) { report(LineRinging); });
      }
    }
    if (!final) {
      // The transport closed, or the INVITE was cancelled and never ended.
      leg->markEnded();
      leg->release();
      end(leg, 102, "провайдер не отвечает");
      return;
    }

    const int status = final->Status;
    if ((status == 401 || status == 407) && !challenge && c.SendsAuth()) {
      leg->nextCSeq();
      challenge = std::move(final);
      continue;
    }
    if (status >= 300) {
      EndCause why = sipCause(status);
      if (status == 401 || status == 407) why.text = "провайдер не принял логин или пароль";
      if (status != 487) t_.logf("звонок не прошёл: {} {}", status, final->Reason);
      leg->markEnded();
      leg->release();  // the transport has acknowledged the failure
      end(leg, why.cause, std::move(why.text));
      return;
    }

    // Answered: the dialog as the 2xx sets it up.
    std::vector<std::string> routes;
    for (const auto& h : final->GetAll("Record-Route")) {
      for (auto& v : sip::SplitComma(h)) routes.push_back(std::move(v));
    }
    std::reverse(routes.begin(), routes.end());
    const std::string_view contact = final->Get("Contact");
    const std::string remote = contact.empty() ? leg->target() : sip::AddrURI(contact);
    leg->setRoutes(routes);
    if (!c.rewrite_contact && routes.empty()) {
      if (auto a = uriAddr(t_.p.dns(), remote, stop)) leg->setAddr(*a);
    }
    const bool wasEnded = leg->confirm(*final);

    if (auto answer = sip::ParseSDP(final->Body)) {
      int pt = leg->pt();
      if (auto chosen = t_.choose(*answer)) {
        pt = *chosen;
      } else if (auto any = answer->Choose()) {
        pt = *any;
      }
      leg->setPT(pt);
      if (c.dtmf_mode == "rfc4733" || c.dtmf_mode == "auto") {
        if (answer->DTMF >= 0) {
          leg->setDTMFPT(answer->DTMF);
        } else if (c.dtmf_mode == "auto") {
          leg->setDTMFPT(-1);
          leg->setDetect(true);
        }
      }
      if (auto a = AudioAddr(*answer)) leg->setRemoteMedia(*a);
    }

    if (wasEnded) {
      // Hung up while the answer was under way: the dialog exists now and is ended with BYE.
      if (auto bye = leg->request("BYE")) {
        t_.p.goTask([leg, bye](std::stop_token st) { leg->drain(bye, "BYE", {}, {}, {}, st); });
      }
      end(leg, 16, "");
      return;
    }
    report(LineAnswered);
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// An inbound call.

bool trunkChannel::reserve() {
  if (busy()) return false;
  // The claim keeps outbound calls off the channel; it is the one arbiter between them and
  // another INVITE too.
  if (!t_.p.claimLine(self(), hold_)) return false;
  std::lock_guard g(mu_);
  reserved_ = true;
  return true;
}

void trunkChannel::unreserve() {
  {
    std::lock_guard g(mu_);
    reserved_ = false;
  }
  t_.p.releaseLine(self(), hold_.get());
}

void trunkChannel::takeCall(const sip::Msg& invite, const sip::SDP& offer, int pt, const std::string& number) {
  PBX& p = t_.p;
  const int te = offer.DTMF;
  auto made = p.newUASLegWith(invite, "", offer, pt, asOwner(), [this, te](Leg& leg) { t_.setupLeg(leg, te); });
  if (!made) {
    unreserve();
    t_.logf("⚠ входящий от {} отклонён — {}", number, made.error().Message());
    p.respond(invite, sip::NewResponse(invite, 503, sip::NewTag()));
    return;
  }
  const std::shared_ptr<Leg> leg = *made;
  std::vector<std::string> routes;
  for (const auto& h : invite.GetAll("Record-Route")) {
    for (auto& v : sip::SplitComma(h)) routes.push_back(std::move(v));
  }
  leg->setRoutes(std::move(routes));
  // Behind NAT the provider is answered where the INVITE came from; otherwise where its
  // Contact (or From) points.
  if (!t_.cfg.rewrite_contact) {
    if (auto a = uriAddr(p.dns(), leg->target(), p.stopToken())) leg->setAddr(*a);
  }
  bind(leg, true);
  if (leg->isEnded()) {
    // The provider cancelled while the leg was being made (the Contact's name was being looked
    // up): its 487 went out, nobody has heard of the call, and the channel is free again.
    {
      std::lock_guard g(mu_);
      if (leg_ == leg) {
        leg_.reset();
        handing_.reset();
      }
    }
    p.releaseLine(self(), hold_.get());
    return;
  }

  if (t_.cfg.inband_progress && !offer.IP.empty()) {
    auto resp = sip::NewResponse(invite, 183, leg->localTag());
    resp.Add("Contact", p.contactFor(leg->addr(), sip::URIUser(invite.URI)));
    resp.Add("Content-Type", "application/sdp");
    resp.Body = leg->sdp();
    leg->setEarlySDP(true);
    p.respond(invite, std::move(resp));
    startRingback(leg);
  } else {
    leg->respond(180);
  }

  // The call claims the channel while LineIncoming is delivered; the claim held so far is given
  // up just before.
  p.releaseLine(self(), hold_.get());
  report(LineIncoming, 0, {}, number);

  std::optional<EndCause> late;
  bool lost = false;
  {
    std::lock_guard g(mu_);
    if (handing_ == leg) {
      handing_.reset();
      if (refused_) {
        refused_ = false;  // the refusal has freed the channel already
      } else {
        late = std::exchange(deferred_, std::nullopt);
      }
    } else {
      // An outbound call got hold of the channel meanwhile: this call has none left.
      lost = true;
    }
  }
  if (lost) {
    leg->respond(486);
    return;
  }
  if (late) {
    const auto at = p.clock().Now() + kFreeAfter;
    report(LineEnded, late->cause, std::move(late->text));
    freeLater(leg, at);
  }
}

void trunkChannel::claimRefused() {
  std::shared_ptr<Leg> leg;
  {
    std::lock_guard g(mu_);
    if (handing_) {
      if (!refused_) leg = handing_;
    } else if (!ended_) {
      leg = leg_;
    }
  }
  // Only a call still ringing unanswered is refused, whether the refusal comes during the
  // hand-over or after it: one answered meanwhile belongs to its call.
  if (!leg || !leg->uas() || leg->isConfirmed()) return;
  std::shared_ptr<ringing> ring;
  {
    std::lock_guard g(mu_);
    if (handing_ == leg) {
      if (refused_) return;
      refused_ = true;
      // The call never started: it hears of no end either.
      deferred_.reset();
    } else if (leg_ != leg || ended_) {
      return;
    }
    // Free from here on, even while the hand-over is still finishing on its own task.
    if (leg_ == leg) {
      ended_ = true;
      leg_.reset();
      ring = std::exchange(ring_, nullptr);
    }
  }
  stopRing(ring, false);
  // Nothing goes out when the provider has cancelled meanwhile.
  leg->respond(486);
}

}  // namespace orbalt::pbx

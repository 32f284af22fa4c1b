// SIP dialog legs: creation in both directions, the INVITE and its answers, in-dialog requests,
// the end of a dialog, re-INVITE answers, keys received, progress tones, release and close.
#include "pbx/leg.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.h"
#include "g711/g711.h"
#include "media/tones.h"
#include "pbx/pbx.h"
#include "sip/digest.h"

namespace orbalt::pbx {

namespace {

using Answers = base::Chan<sip::Msg>;

// The position in this string is the event code that onRTP reads from the first byte of a
// telephone-event payload: code 5 is '5', 10 is '*' and 11 is '#'. The order therefore matters,
// and codes from 12 up fall outside it and give no key.
constexpr std::string_view kKeys = "0123456789*#";

// RFC 3261 unreserved and user-unreserved characters, without ";" and "?".
bool UserChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // Anything outside this set is dropped by safeUser, among it spaces, '@', ':', '<', '>', '%' and
  // the bytes of non-ASCII text, so a number cannot end the user part of the URI it is put into.
  return std::string_view("-_.!~*'()&=+$,/").find(c) != std::string_view::npos;
}

// Built on first use and then shared by reference between legs. The language makes the
// initialisation of the local static happen once even when several tasks ask together.
const media::PCM& RingbackCycle() {
  static const media::PCM pcm = media::Ringback();
  return pcm;
}

const media::PCM& BusyCycle() {
  static const media::PCM pcm = media::Busy();
  return pcm;
}

bool IsOk(int status) { return status >= 200 && status <= 299; }

// Where a description says the audio goes; none for "0.0.0.0" (a hold), which as a destination
// would mean this very host.
std::optional<base::Addr> MediaAddr(const sip::SDP& d) {
  // An empty result tells the callers to leave the RTP destination as it is; it is also what an
  // address that does not parse gives.
  if (d.IP.empty() || d.IP == "0.0.0.0") return std::nullopt;
  auto a = base::MakeAddr(d.IP, d.Port);
  if (!a) return std::nullopt;
  return *a;
}

// Reads a transaction's answers until it ends.
void Drop(const std::shared_ptr<sip::ClientTx>& tx, std::stop_token stop) {
  while (tx->Responses().Recv(Answers::kForever, stop)) {
  }
}

}  // namespace

// The result goes between double quotes in the From header of sendInvite. A quote inside would end
// the string early and a backslash would escape what follows it, so both are removed: Bob "Jr"
// becomes Bob Jr. The result can be empty, and sendInvite then shows the user part instead.
std::string safeDisplay(std::string_view name) {
  std::string out = base::StripControls(name);
  std::erase_if(out, [](char c) { return c == '"' || c == '\\'; });
  return out;
}

// Characters are dropped, not escaped: "+7 999 123" becomes "+7999123". If nothing is left the
// user is "anonymous", so a URI built from the result does not get an empty user part.
std::string safeUser(std::string_view user) {
  std::string out;
  for (char c : user) {
    if (UserChar(c)) out.push_back(c);
  }
  return out.empty() ? "anonymous" : out;
}

// ---------------------------------------------------------------------------------------------
// Creation.

Leg::Leg(Init init)
    : p_(std::move(init.p)),
      uas_(init.uas),
      callID_(std::move(init.callID)),
      localTag_(sip::NewTag()),
      ext_(std::move(init.ext)),
      rtp_(std::move(init.rtp)),
      shard_(init.shard),
      mediaClock_(std::move(init.mediaClock)),
      ch_(newSIPChan(rtp_, mediaClock_)),
      clock_(*init.clock),
      created_(init.created),
      sessID_(created_.UnixMilli() % 1000000000) {
  // The description's version starts equal to its session id, the creation time in milliseconds
  // modulo 1000000000: 1700000123456 gives 123456. reinvite() raises the version and leaves the id
  // alone, which is how a peer recognises a newer description of the same session.
  sessVer_ = sessID_;
}

// Covers a leg that close() never reached, such as one that enter() turned down. After a normal
// close both calls are repeated here, so halt() and Close() have to stand being called more than
// once.
Leg::~Leg() {
  ch_->halt();
  rtp_->Close();
}

// The leg owns the session and the session owns this callback, so a strong pointer in it would be
// a cycle that keeps both alive. weak_from_this() needs a shared_ptr to exist already, which is
// why this is called from enter() and not from the constructor.
base::Result<> Leg::startRTP() {
  rtp_->OnPacket = [weak = weak_from_this()](int pt, std::span<const std::uint8_t> payload) {
    if (auto self = weak.lock()) self->onRTP(pt, payload);
  };
  return rtp_->Start();
}

base::Result<std::shared_ptr<rtp::Session>> PBX::newRTP() { return newRTP(0); }

// The shard is used as an index without a check. Callers pass a value from shardFor, which
// replaces a negative or too large one.
base::Result<std::shared_ptr<rtp::Session>> PBX::newRTP(int shard) {
  return ports_->Listen("0.0.0.0", shards_[static_cast<std::size_t>(shard)].loop);
}

int PBX::nextShard() {
  // Few calls stay on few shards: a loop and a clock wake up for every packet and every slot
  // whatever they carry, so spreading a handful of calls over every core costs more than it
  // gives. Another shard comes into use for every kLegsPerShard sessions, and the least busy
  // of those in use takes the leg.
  constexpr std::size_t kLegsPerShard = 400;
  // The counts are read once into this list, and both the total and the choice of the minimum work
  // on that same snapshot even while sessions come and go.
  std::vector<std::size_t> watched;
  std::size_t total = 0;
  for (const auto& s : shards_) total += watched.emplace_back(s.loop->Watched());
  // With 399 watched sessions in total one shard is in use, from 400 two, from 800 three, up to
  // the number there is. Among equally busy ones min_element picks the first.
  const std::size_t active = std::min(shards_.size(), 1 + total / kLegsPerShard);
  return static_cast<int>(std::ranges::min_element(watched.begin(), watched.begin() + static_cast<std::ptrdiff_t>(active)) -
                          watched.begin());
}

int PBX::shardFor(const std::weak_ptr<legOwner>& owner) {
  // A new leg joins its owner's first one on its media threads.
  int shard = -1;
  // The shard stays -1 when the owner is gone or is not a mediaHome, and mediaShard() may itself
  // give a value out of range. The check below sends all these cases to nextShard().
  if (auto o = owner.lock()) {
    if (auto* home = dynamic_cast<mediaHome*>(o.get())) shard = home->mediaShard();
  }
  if (shard < 0 || static_cast<std::size_t>(shard) >= shards_.size()) shard = nextShard();
  return shard;
}

// The order is what makes the leg safe to reach: setup fills in the caller's fields first, then
// packets may arrive, and last the engine learns of the leg. With setup any later, a packet or a
// request could meet a half-configured leg.
base::Result<std::shared_ptr<Leg>> Leg::enter(PBX& p, std::shared_ptr<Leg> leg, const SetupFn& setup) {
  if (setup) setup(*leg);
  auto started = leg->startRTP();
  if (!started) {
    leg->rtp_->Close();
    return base::Fail(started.error());
  }
  // The engine refuses the leg when it is stopping. Its session is already running by then, so it
  // is closed here before the error goes back.
  if (!p.addLeg(leg)) {
    leg->rtp_->Close();
    return base::Fail(base::ErrClosed.WithMessage(PBX::kStopReason));
  }
  return leg;
}

base::Result<std::shared_ptr<Leg>> PBX::newUACLeg(const Registration& reg, std::weak_ptr<legOwner> owner,
                                                  Leg::SetupFn setup) {
  const int shard = shardFor(owner);
  auto session = newRTP(shard);
  if (!session) return base::Fail(session.error());
  std::shared_ptr<Leg> leg(new Leg(Leg::Init{weak_from_this(), false, sip::RandHex(12) + "@Orbalt", reg.Ext,
                                             std::move(*session), shards_[static_cast<std::size_t>(shard)].clock,
                                             shard, &clock_, now()}));
  {
    std::lock_guard g(leg->mu_);
    leg->target_ = reg.Contact;
    leg->addr_ = reg.Addr;
    leg->owner_ = std::move(owner);
    // Matches the "1 INVITE" that sendInvite writes by hand. request() increments before use, so
    // the first request after the INVITE carries 2.
    leg->cseq_ = 1;
  }
  return Leg::enter(*this, std::move(leg), setup);
}

base::Result<std::shared_ptr<Leg>> PBX::newUASLegWith(const sip::Msg& invite, std::string_view ext,
                                                      const sip::SDP& offer, int pt, std::weak_ptr<legOwner> owner,
                                                      Leg::SetupFn setup) {
  const int shard = shardFor(owner);
  auto session = newRTP(shard);
  if (!session) return base::Fail(session.error());
  std::shared_ptr<Leg> leg(new Leg(Leg::Init{weak_from_this(), true, std::string(invite.CallID()), std::string(ext),
                                             std::move(*session), shards_[static_cast<std::size_t>(shard)].clock,
                                             shard, &clock_, now()}));
  {
    std::lock_guard g(leg->mu_);
    leg->setRemoteHdrLocked(std::string(invite.Get("From")));
    const std::string_view contact = invite.Get("Contact");
    // Later requests go to the caller's Contact; an INVITE without one falls back to the URI in
    // From.
    leg->target_ = sip::AddrURI(contact.empty() ? invite.Get("From") : contact);
    leg->addr_ = invite.Src;
    leg->invite_ = invite;
    leg->inviteCSeq_ = invite.CSeq().first;
    leg->pt_ = pt;
    leg->dtmfPT_ = offer.DTMF;
    // The numbering of this side's own requests, independent of the caller's CSeq kept in
    // inviteCSeq_. The first request sent on the leg carries 101.
    leg->cseq_ = 100;
    leg->owner_ = std::move(owner);
    // On an incoming leg the local side is the To of the INVITE. With this side's tag added it
    // becomes the From of the requests sent later, while the caller's From, stored above, becomes
    // their To.
    leg->localHdr_ = fmt::format("{};tag={}", invite.Get("To"), leg->localTag_);
  }
  leg->ch_->setPT(pt);
  if (auto a = MediaAddr(offer)) leg->rtp_->SetRemote(*a);
  return Leg::enter(*this, std::move(leg), setup);
}

// ---------------------------------------------------------------------------------------------
// Dialog state.

std::shared_ptr<legOwner> Leg::owner() const {
  // The leg holds its owner weakly. The returned pointer keeps the owner alive while the caller
  // uses it, and is null once the owner is gone.
  std::lock_guard g(mu_);
  return owner_.lock();
}

void Leg::setOwner(std::weak_ptr<legOwner> owner) {
  std::lock_guard g(mu_);
  owner_ = std::move(owner);
}

int Leg::pt() const {
  std::lock_guard g(mu_);
  return pt_;
}

// The payload type is held twice: pt_ goes into descriptions, the channel's copy is for the audio.
// Both have to change together.
void Leg::setPT(int pt) {
  {
    std::lock_guard g(mu_);
    pt_ = pt;
  }
  ch_->setPT(pt);
}

// Atomic rather than guarded by mu_, because onRTP reads it for every packet. A negative value
// means that no payload type is agreed for key events.
int Leg::dtmfPT() const { return dtmfPT_.load(); }

void Leg::setDTMFPT(int pt) { dtmfPT_.store(pt); }

bool Leg::detect() const { return detect_.load(); }

void Leg::setDetect(bool on) { detect_.store(on); }

base::Addr Leg::addr() const {
  std::lock_guard g(mu_);
  return addr_;
}

void Leg::setAddr(const base::Addr& a) {
  std::lock_guard g(mu_);
  addr_ = a;
}

std::string Leg::target() const {
  std::lock_guard g(mu_);
  return target_;
}

void Leg::setTarget(std::string uri) {
  std::lock_guard g(mu_);
  target_ = std::move(uri);
}

std::string Leg::localHdr() const {
  std::lock_guard g(mu_);
  return localHdr_;
}

void Leg::setLocalHdr(std::string value) {
  std::lock_guard g(mu_);
  localHdr_ = std::move(value);
}

std::string Leg::remoteHdr() const {
  std::lock_guard g(mu_);
  return remoteHdr_;
}

void Leg::setRemoteHdr(std::string value) {
  std::lock_guard g(mu_);
  setRemoteHdrLocked(std::move(value));
}

// The caller holds mu_. The tag is extracted before the value is moved away; the other way round
// it would be read from an emptied string. Keeping both in one place stops remoteTag_ from
// drifting from the header.
void Leg::setRemoteHdrLocked(std::string value) {
  remoteTag_ = sip::Param(value, "tag");
  remoteHdr_ = std::move(value);
}

std::string Leg::remoteTag() const {
  std::lock_guard g(mu_);
  return remoteTag_;
}

std::vector<std::string> Leg::routeSet() const {
  std::lock_guard g(mu_);
  return routes_;
}

void Leg::setRoutes(std::vector<std::string> routes) {
  std::lock_guard g(mu_);
  routes_ = std::move(routes);
}

bool Leg::earlySDP() const {
  std::lock_guard g(mu_);
  return earlySDP_;
}

void Leg::setEarlySDP(bool on) {
  std::lock_guard g(mu_);
  earlySDP_ = on;
}

bool Leg::isConfirmed() const {
  std::lock_guard g(mu_);
  return confirmed_;
}

bool Leg::isEnded() const {
  std::lock_guard g(mu_);
  return ended_;
}

bool Leg::onHold() const {
  std::lock_guard g(mu_);
  return hold_;
}

// Returns the earlier value: true means that the leg had ended before this call.
bool Leg::markEnded() {
  std::lock_guard g(mu_);
  return std::exchange(ended_, true);
}

// In a request from the peer the sides are swapped: its From carries the remote tag and its To
// carries ours.
bool Leg::matchesRequest(const sip::Msg& req) const {
  if (req.CallID() != callID_) return false;
  const std::string from = req.FromTag(), to = req.ToTag();
  std::lock_guard g(mu_);
  return to == localTag_ && from == remoteTag_;
}

// The CANCEL of an initial INVITE has no tag of ours in To, since the caller may not have seen one
// yet. So it is matched by the Call-ID, the caller's tag and the CSeq number, which it shares with
// the INVITE.
bool Leg::matchesCancel(const sip::Msg& cancel) const {
  if (!uas_ || cancel.CallID() != callID_) return false;
  const std::string from = cancel.FromTag();
  const auto cseq = cancel.CSeq().first;
  std::lock_guard g(mu_);
  return from == remoteTag_ && cseq == inviteCSeq_;
}

// A response repeats the From and To of our request, so here our tag is in From. Until a remote
// tag is known nothing matches; for an outgoing leg confirm() takes it from the 2xx answer.
bool Leg::matchesResponse(const sip::Msg& resp) const {
  if (uas_ || resp.CallID() != callID_) return false;
  const std::string from = resp.FromTag(), to = resp.ToTag();
  std::lock_guard g(mu_);
  return from == localTag_ && !remoteTag_.empty() && to == remoteTag_;
}

// ---------------------------------------------------------------------------------------------
// Session descriptions.

std::string Leg::sdp(std::string_view direction) {
  std::vector<int> pts;
  int dtmf;
  std::int64_t version;
  base::Addr peer;
  {
    std::lock_guard g(mu_);
    // An outgoing leg that is not answered yet makes an offer and lists every codec it accepts,
    // PCMU and PCMA unless codecs says otherwise. In the other cases a codec has been settled and
    // the description names just that one.
    if (!uas_ && !confirmed_) {
      pts = codecs.empty() ? std::vector<int>{g711::kPCMU, g711::kPCMA} : codecs;
    } else {
      pts = {pt_};
    }
    dtmf = std::max(dtmfPT_.load(), -1);
    version = sessVer_;
    peer = addr_;
  }
  std::string ip = mediaIP;
  if (ip.empty()) {
    auto p = p_.lock();
    ip = p ? p->ourIP(peer) : "127.0.0.1";
  }
  std::string body = sip::BuildSDP(ip, rtp_->Port(), pts, dtmf, sessID_, version);
  if (!direction.empty() && direction != "sendrecv") {
    // BuildSDP's text is expected to hold "a=sendrecv", whose 10 characters are replaced:
    // "recvonly" turns the line into "a=recvonly". If the line is absent the body goes out
    // unchanged.
    if (const auto at = body.find("a=sendrecv"); at != std::string::npos) {
      body.replace(at, 10, "a=" + std::string(direction));
    }
  }
  return body;
}

// ---------------------------------------------------------------------------------------------
// The INVITE of an outgoing leg.

void Leg::sendInvite(std::string_view number, std::string_view name) {
  auto p = p_.lock();
  if (!p) return;
  const std::string user = safeUser(number);
  std::string display = safeDisplay(name);
  if (display.empty()) display = user;
  const base::Addr peer = addr();
  const std::string ip = p->ourIP(peer);

  sip::Msg m;
  m.Request = true;
  m.Method = "INVITE";
  m.SetURI(target());
  m.Add("Via", p->viaFor(peer));
  m.Add("Max-Forwards", "70");
  // startInvite keeps this value as localHdr_, so the ACK, BYE and other requests of the dialog
  // repeat the same From and tag.
  m.Add("From", fmt::format("\"{}\" <sip:{}@{}>;tag={}", display, user, ip, localTag_));
  m.Add("To", fmt::format("<sip:{}@{}>", ext_, ip));
  m.Add("Call-ID", callID_);
  m.Add("CSeq", "1 INVITE");
  m.Add("Contact", p->contactFor(peer, user));
  m.Add("Allow", kAllow);
  m.Add("User-Agent", PBX::kUserAgent);
  for (const auto& h : extraHdr) m.Add(h.Name, h.Value);
  m.Add("Content-Type", "application/sdp");
  // sdp() locks mu_ itself, so the message is put together without holding it.
  m.Body = sdp();

  auto tx = startInvite(std::move(m));
  if (!tx) return;
  if (!p->goTask([self = shared_from_this(), tx](std::stop_token st) { self->watchInvite(tx, st); })) {
    // The engine is closing: nobody would read the answers.
    markEnded();
    release();
  }
}

// mu_ is held from the check of ended_ until the transaction is stored. A cancel() from another
// task therefore either comes first, and no INVITE leaves, or finds inviteTx_ set and can cancel
// it.
std::shared_ptr<sip::ClientTx> Leg::startInvite(sip::Msg invite) {
  auto p = p_.lock();
  if (!p) return nullptr;
  std::lock_guard g(mu_);
  if (ended_) return nullptr;
  localHdr_ = std::string(invite.Get("From"));
  setRemoteHdrLocked(std::string(invite.Get("To")));
  invite_ = invite;
  provisional_ = false;
  inviteTx_ = p->transport().Request(std::move(invite), addr_);
  return inviteTx_;
}

// The caller holds mu_. The peer finds the INVITE to cancel by comparing these fields, so URI, Via
// with its branch, From, To and the CSeq number are copied from the stored INVITE and not made
// anew: "1 INVITE" is cancelled by "1 CANCEL".
std::optional<sip::Msg> Leg::cancelRequestLocked() const {
  if (!inviteTx_) return std::nullopt;
  sip::Msg c;
  c.Request = true;
  c.Method = "CANCEL";
  c.SetURI(invite_.URI);
  c.Add("Via", invite_.Get("Via"));
  c.Add("Max-Forwards", "70");
  c.Add("From", invite_.Get("From"));
  c.Add("To", invite_.Get("To"));
  c.Add("Call-ID", callID_);
  c.Add("CSeq", fmt::format("{} CANCEL", invite_.CSeq().first));
  for (const auto& r : invite_.GetAll("Route")) c.Add("Route", r);
  return c;
}

// For requests whose outcome changes nothing: a task reads the answers until the transaction ends.
// A null transaction is accepted, so the result of request() can be passed straight in.
void Leg::discard(const std::shared_ptr<sip::ClientTx>& tx) {
  if (!tx) return;
  if (auto p = p_.lock()) p->goTask([tx](std::stop_token st) { Drop(tx, st); });
}

void Leg::watchInvite(const std::shared_ptr<sip::ClientTx>& tx, std::stop_token stop) {
  auto self = shared_from_this();
  for (;;) {
    auto r = nextAnswer(tx, stop);
    if (!r) return;
    const int status = r->Status;
    // nextAnswer has already done what a provisional answer calls for, including a CANCEL that was
    // waiting for it.
    if (status < 200) continue;
    if (status >= 300) {
      // A 487 after a CANCEL also comes this way. release() has run by then and returns at once,
      // but onFinal is still called, so the owner must be ready for it after cancel().
      markEnded();
      release();  // the transport has acknowledged the failure
      if (onFinal) onFinal(self, status);
      return;
    }
    const bool wasEnded = confirm(*r);
    // bye() would return without sending anything here because ended_ is already set, so the
    // request is made directly. The ACK has gone out in confirm().
    if (wasEnded) {
      // Cancelled while the answer was under way: the dialog exists now, so it is ended with
      // BYE, and the owner, who gave the leg up, is not told.
      discard(request("BYE"));
      return;
    }
    if (auto answer = sip::ParseSDP(r->Body)) {
      int pt;
      {
        std::lock_guard g(mu_);
        // Without a common codec, or without a description at all, pt_ keeps its earlier value.
        // The media is set up before onFinal, so the owner is told of the answer when codec and
        // destination are in place.
        if (const auto chosen = answer->Choose()) pt_ = *chosen;
        if (answer->DTMF >= 0) dtmfPT_ = answer->DTMF;
        pt = pt_;
      }
      ch_->setPT(pt);
      if (auto a = MediaAddr(*answer)) rtp_->SetRemote(*a);
    }
    if (onFinal) onFinal(self, status);
    return;
  }
}

std::optional<sip::Msg> Leg::nextAnswer(const std::shared_ptr<sip::ClientTx>& tx, std::stop_token stop) {
  // The engine's stop also ends a wait on the cancel signal.
  std::stop_callback relay(stop, [this] { kick_.request_stop(); });
  auto& answers = tx->Responses();
  for (;;) {
    // This must be read before cancelSent_. cancel() sets its flags first and signals kick_ after,
    // so a kick seen here guarantees that the flags below are current. In the other order a cancel
    // between the two reads would lead to a wait without a limit.
    const bool kicked = kick_.stop_requested();
    std::optional<base::Clock::TimePoint> giveUp;
    {
      std::lock_guard g(mu_);
      if (cancelSent_) giveUp = cancelAt_ + kCancelWait;
    }
    // A stop token stays stopped, so after a kick another wait on it would return at once and the
    // loop would spin. From then on the wait listens to the engine's stop and, once a CANCEL is
    // out, to the deadline.
    auto r = answers.Recv(giveUp ? *giveUp : Answers::kForever, kicked ? stop : kick_.get_token());
    if (!r) {
      // The engine is closing, the transport closed, or the peer never answered the INVITE
      // after its CANCEL: nothing more will come that the leg could act on. The leg is
      // already ended and released in the last case; in the others the engine's close ends it.
      if (stop.stop_requested() || answers.Drained()) return std::nullopt;
      if (giveUp && clock_.Now() >= *giveUp) {
        // The transport would keep waiting for the final for as long as it runs.
        if (auto p = p_.lock()) p->transport().Abandon(tx);
        return std::nullopt;
      }
      continue;  // cancelled meanwhile: the wait may have a limit now
    }
    if (r->Status < 200) {
      // RFC 3261 9.1: a CANCEL goes out only once the INVITE has had a provisional answer.
      std::optional<sip::Msg> cancel;
      base::Addr peer;
      {
        std::lock_guard g(mu_);
        provisional_ = true;
        // The case of cancel() having found no provisional answer to act on. Setting provisional_
        // and testing ended_ under one lock leaves no gap: either this task sees the end, or
        // cancel() sees provisional_. cancelSent_ keeps them from both sending a CANCEL.
        if (ended_ && !confirmed_ && !cancelSent_ && inviteTx_ == tx && !tx->HasFinal()) {
          cancelSent_ = true;
          cancelAt_ = clock_.Now();
          cancel = cancelRequestLocked();
          peer = addr_;
        }
      }
      if (cancel) {
        if (auto p = p_.lock()) discard(p->transport().Request(std::move(*cancel), peer));
      }
    }
    return r;
  }
}

// Records the peer's tag and Contact first, because sendACK addresses the ACK to target_. Returns
// whether the leg had been given up before the answer counted.
bool Leg::confirm(const sip::Msg& resp) {
  {
    std::lock_guard g(mu_);
    setRemoteHdrLocked(std::string(resp.Get("To")));
    if (const std::string_view contact = resp.Get("Contact"); !contact.empty()) target_ = sip::AddrURI(contact);
  }
  // The ACK goes out before the leg counts as confirmed: a BYE from another task (the end of a
  // ringing, a hang-up) must not overtake it.
  sendACK(resp, resp.CSeq().first);
  std::lock_guard g(mu_);
  // Read under the same lock that sets confirmed_. A cancel() before this point has set ended_,
  // and the watcher sends the BYE; one after it sees confirmed_ and goes through bye(). Either way
  // the peer gets one BYE.
  const bool wasEnded = ended_;
  confirmed_ = true;
  return wasEnded;
}

std::int64_t Leg::cseq() const {
  std::lock_guard g(mu_);
  return cseq_;
}

std::int64_t Leg::nextCSeq() {
  std::lock_guard g(mu_);
  return ++cseq_;
}

// An ACK takes the CSeq number of the INVITE it acknowledges, not a new one from cseq_, and its To
// comes from the answer with the peer's tag. It has no response, so it is sent without a
// transaction.
void Leg::sendACK(const sip::Msg& resp, std::int64_t cseq) {
  auto p = p_.lock();
  if (!p) return;
  std::string uri, from;
  std::vector<std::string> routes;
  base::Addr peer;
  {
    std::lock_guard g(mu_);
    uri = target_;
    from = localHdr_;
    routes = routes_;
    peer = addr_;
  }
  sip::Msg ack;
  ack.Request = true;
  ack.Method = "ACK";
  ack.SetURI(uri);
  ack.Add("Via", p->viaFor(peer));
  ack.Add("Max-Forwards", "70");
  ack.Add("From", from);
  ack.Add("To", resp.Get("To"));
  ack.Add("Call-ID", callID_);
  ack.Add("CSeq", fmt::format("{} ACK", cseq));
  for (const auto& r : routes) ack.Add("Route", r);
  (void)p->transport().Send(ack, peer);
}

// ---------------------------------------------------------------------------------------------
// Answers to an incoming INVITE and progress tones.

void Leg::respond(int status) {
  // Towards a phone that this side called there is no INVITE to answer, so the status becomes a
  // tone in the audio.
  if (!uas_) {
    progress(status);
    return;
  }
  auto p = p_.lock();
  if (!p) return;
  sip::Msg invite;
  base::Addr peer;
  {
    std::lock_guard g(mu_);
    // The first final answer wins: a later status, for instance 180 or 487 after a 200, is
    // dropped. The flags change before the message is sent, so a second task cannot get past this
    // check in the meantime.
    if (finalSent_ || closed_) return;
    if (status >= 200) finalSent_ = true;
    if (IsOk(status)) confirmed_ = true;
    if (status >= 300) ended_ = true;
    invite = invite_;
    peer = addr_;
  }
  auto resp = sip::NewResponse(invite, status, localTag_);
  if (status > 100 && status < 300) resp.Add("Contact", p->contactFor(peer, sip::URIUser(invite.URI)));
  if (IsOk(status)) {
    resp.Add("Allow", kAllow);
    resp.Add("Content-Type", "application/sdp");
    resp.Body = sdp();
  }
  (void)p->transport().Respond(invite, std::move(resp));
  if (status >= 300) release();
}

// Lets an answered phone hear how the call is going. 180 to 199 start the ringback, 300 and above
// play busy and then hang up, and other values, such as 200, just silence a running ringback.
// Before the answer or after the end it does nothing.
void Leg::progress(int status) {
  auto p = p_.lock();
  if (!p) return;
  std::shared_ptr<base::Signal> old;
  {
    std::lock_guard g(mu_);
    if (!confirmed_ || ended_) return;
    // Under the lock the ringback task refills, so nothing it queues outlives this.
    old = std::exchange(rbStop_, nullptr);
    if (old) ch_->stopPlay();
  }
  if (old) old->Fire();
  if (status >= 180 && status <= 199) {
    auto stop = std::make_shared<base::Signal>(clock_);
    {
      std::lock_guard g(mu_);
      // mu_ was free for a moment, so the leg may have ended since the first check. Without this
      // second look a ringback could be installed after release() had already cleaned up.
      if (ended_) return;
      old = std::exchange(rbStop_, stop);
    }
    if (old) old->Fire();  // a progress that ran alongside this one
    ch_->run();
    p->goTask([self = shared_from_this(), stop](std::stop_token st) { self->runRingback(stop, st); });
  } else if (status >= 300) {
    ch_->run();
    p->goTask([self = shared_from_this()](std::stop_token st) { self->runBusy(st); });
  }
}

// The signal also serves as the task's identity: once rbStop_ holds another one, or none, this
// task is outdated and leaves without touching the queue.
void Leg::runRingback(const std::shared_ptr<base::Signal>& stop, std::stop_token st) {
  // Keeps a little more than one cycle queued: refilled once less than 200 ms is left.
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (rbStop_ != stop) return;
      if (ch_->queued() < kRingbackLow) ch_->play(RingbackCycle());
    }
    if (stop->WaitFor(kRingbackEvery, st) || st.stop_requested()) return;
  }
}

void Leg::runBusy(std::stop_token st) {
  // All cycles are queued at once, and the loop below waits for them to play out. The number of
  // steps limits it, so a queue that does not empty cannot keep the call open.
  for (int i = 0; i < kBusyCycles; ++i) ch_->play(BusyCycle());
  for (int i = 0; i < kBusySteps && ch_->queued() > 0 && !isEnded(); ++i) {
    if (!clock_.SleepFor(kBusyStep, st)) break;
  }
  // Also reached when the engine stops. If the leg has ended meanwhile, bye() does nothing.
  bye();
}

// ---------------------------------------------------------------------------------------------
// In-dialog requests.

std::shared_ptr<sip::ClientTx> Leg::request(std::string_view method, const std::vector<sip::Header>& extra,
                                            std::optional<std::string> body, std::string_view contentType) {
  auto p = p_.lock();
  if (!p) return nullptr;
  std::int64_t n;
  std::string uri, from, to;
  std::vector<std::string> routes;
  base::Addr peer;
  {
    // The number and the dialog's fields are taken in one step, so requests made by two tasks at
    // the same time get different CSeq numbers.
    std::lock_guard g(mu_);
    n = ++cseq_;
    uri = target_;
    from = localHdr_;
    to = remoteHdr_;
    routes = routes_;
    peer = addr_;
  }
  sip::Msg m;
  m.Request = true;
  m.Method = std::string(method);
  m.SetURI(uri);
  m.Add("Via", p->viaFor(peer));
  m.Add("Max-Forwards", "70");
  m.Add("From", from);
  m.Add("To", to);
  m.Add("Call-ID", callID_);
  m.Add("CSeq", fmt::format("{} {}", n, method));
  m.Add("User-Agent", PBX::kUserAgent);
  for (const auto& r : routes) m.Add("Route", r);
  for (const auto& h : extra) m.Add(h.Name, h.Value);
  if (body) {
    m.Add("Content-Type", contentType);
    m.Body = std::move(*body);
  }
  // The caller takes over reading the answers, through discard() or drain(). The result is null
  // when the engine is gone.
  return p->transport().Request(std::move(m), peer);
}

void Leg::drain(const std::shared_ptr<sip::ClientTx>& tx, std::string_view method,
                const std::vector<sip::Header>& extra, std::string_view contentType,
                std::optional<std::string> body, std::stop_token stop) {
  if (!tx) return;
  std::optional<sip::Msg> last;
  while (auto r = tx->Responses().Recv(Answers::kForever, stop)) last = std::move(r);
  // A challenge is answered once, and only if credentials are set. The repeat goes through
  // request() and so gets a new CSeq; whatever it brings, even another 401, is read and dropped.
  if (!last || !creds || (last->Status != 401 && last->Status != 407)) return;
  // The two challenges use different header pairs: 407 is answered with Proxy-Authorization, 401
  // with Authorization.
  const bool proxy = last->Status == 407;
  const std::string_view challenge = last->Get(proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
  if (challenge.empty()) return;
  auto withAuth = extra;
  withAuth.push_back({proxy ? "Proxy-Authorization" : "Authorization",
                      sip::Answer(challenge, method, target(), creds->user, creds->pass)});
  if (auto again = request(method, withAuth, std::move(body), contentType)) Drop(again, stop);
}

// Reports the progress of a transfer. The status is the code with its phrase, so "200 OK" gives
// the body "SIP/2.0 200 OK". With final set the subscription is ended by the same message.
void Leg::notifyRefer(std::string_view status, bool final) {
  discard(request("NOTIFY",
                  {{"Event", "refer"},
                   {"Subscription-State", final ? "terminated;reason=noresource" : "active;expires=60"}},
                  fmt::format("SIP/2.0 {}\r\n", status), "message/sipfrag;version=2.0"));
}

// ---------------------------------------------------------------------------------------------
// The end of a dialog.

void Leg::cancel() {
  if (uas_) {
    respond(487);
    return;
  }
  // The state is judged under the lock and acted on after it, because bye() and release() lock mu_
  // themselves.
  bool answered = false;
  std::optional<sip::Msg> cancel;
  base::Addr peer;
  {
    std::lock_guard g(mu_);
    if (ended_) return;
    if (confirmed_) {
      answered = true;
    } else {
      ended_ = true;
      // Without a provisional answer yet the watcher sends the CANCEL when the first comes; an
      // INVITE whose final has come already (still unread) is past cancelling.
      if (provisional_ && !cancelSent_ && inviteTx_ && !inviteTx_->HasFinal()) {
        cancel = cancelRequestLocked();
        if (cancel) {
          cancelSent_ = true;
          cancelAt_ = clock_.Now();
          peer = addr_;
        }
      }
    }
  }
  if (answered) {
    bye();
    return;
  }
  // Wakes the watcher, which may be waiting without a limit, so that it picks up the deadline set
  // above. It has to come after the flags, as nextAnswer relies on that order.
  kick_.request_stop();
  if (cancel) {
    if (auto p = p_.lock()) discard(p->transport().Request(std::move(*cancel), peer));
  }
  // The leg is released without waiting for the INVITE's final answer; the watcher keeps the leg
  // alive and reads on.
  release();
}

// Checking and setting ended_ under one lock lets a single caller through, so concurrent hang-ups
// send one BYE. An unanswered leg is left alone.
void Leg::bye() {
  {
    std::lock_guard g(mu_);
    if (!confirmed_ || ended_) return;
    ended_ = true;
  }
  if (auto tx = request("BYE")) {
    if (auto p = p_.lock()) {
      p->goTask([self = shared_from_this(), tx](std::stop_token st) { self->drain(tx, "BYE", {}, {}, {}, st); });
    }
  }
  release();
}

// Picks the message that fits the state: 480 for an incoming call not yet answered, BYE for an
// answered one, CANCEL for one still ringing out. If an outgoing leg is answered just after the
// check, cancel() notices and sends the BYE.
void Leg::hangup() {
  const bool answered = isConfirmed();
  if (uas_ && !answered) {
    respond(480);
  } else if (answered) {
    bye();
  } else {
    cancel();
  }
}

// ---------------------------------------------------------------------------------------------
// Re-INVITE and UPDATE.

void Leg::reinvite(const sip::Msg& req) {
  auto p = p_.lock();
  if (!p) return;
  bool hold = false;
  std::string_view direction = "sendrecv";
  if (auto offer = sip::ParseSDP(req.Body)) {
    if (auto a = MediaAddr(*offer)) rtp_->SetRemote(*a);
    if (offer->IP == "0.0.0.0" || req.Body.find("a=inactive") != std::string::npos) {
      hold = true;
      direction = "inactive";
    } else if (req.Body.find("a=sendonly") != std::string::npos) {
      // The answer mirrors the offer: a peer that will only send is told that this side only
      // receives.
      hold = true;
      direction = "recvonly";
    }
  }
  bool was;
  base::Addr peer;
  std::string user;
  {
    std::lock_guard g(mu_);
    was = hold_;
    hold_ = hold;
    // Raised before sdp() runs below, so the answer carries the new version: a leg that began at
    // 123456 answers its first re-INVITE with 123457.
    ++sessVer_;
    peer = addr_;
    user = uas_ ? sip::URIUser(invite_.URI) : ext_;
  }
  auto resp = sip::NewResponse(req, 200, localTag_);
  resp.Add("Contact", p->contactFor(peer, user));
  if (!req.Body.empty()) {
    resp.Add("Content-Type", "application/sdp");
    resp.Body = sdp(direction);
  }
  (void)p->transport().Respond(req, std::move(resp));
  // The owner hears of changes alone, so a repeated hold is answered but not reported. The call is
  // made without mu_, which lets the owner use the leg's methods.
  if (was != hold) {
    if (auto o = owner()) o->legHold(shared_from_this(), hold);
  }
}

// ---------------------------------------------------------------------------------------------
// Media.

void Leg::onRTP(int pt, std::span<const std::uint8_t> payload) {
  const int dtmf = dtmfPT_.load();
  if (dtmf < 0 || pt != dtmf) {
    // Keys sent as tones within the audio are looked for in G.711 packets when detection is on.
    // The packet is passed on as sound all the same.
    if (detect_.load() && (pt == g711::kPCMU || pt == g711::kPCMA)) {
      for (char key : detector_.Process(g711::Decode(pt, payload))) ch_->digit(key);
    }
    ch_->fromRTP(pt, payload);
    return;
  }
  if (payload.size() < 4) return;
  // The top bit of the second byte marks the end of a key press: 0x8A has it, 0x0A does not. The
  // key is reported at the end of the press, so holding it long still gives one digit.
  const bool end = (payload[1] & 0x80) != 0;
  bool fire = false;
  {
    std::lock_guard g(mu_);
    if (!end) {
      inDTMF_ = true;
    } else if (inDTMF_) {
      // The first end packet of an event whose start was seen; its repetitions find the
      // event over.
      inDTMF_ = false;
      fire = true;
    }
  }
  if (fire && payload[0] < kKeys.size()) ch_->digit(kKeys[payload[0]]);
}

void Leg::digit(char key) { ch_->digit(key); }

void Leg::setRemoteMedia(const base::Addr& a) { rtp_->SetRemote(a); }

// ---------------------------------------------------------------------------------------------
// Release and close.

void Leg::release() {
  bool answered;
  std::shared_ptr<base::Signal> ringback;
  {
    std::lock_guard g(mu_);
    // Several paths lead here, such as a BYE and the watcher's failure branch; the flag lets the
    // first through, so extDone is called once per leg.
    if (released_) return;
    released_ = true;
    answered = confirmed_;
    ringback = std::exchange(rbStop_, nullptr);
  }
  if (ringback) ringback->Fire();
  ch_->halt();
  auto p = p_.lock();
  if (p) p->extDone(ext_, answered);
  const auto at = clock_.Now() + kCloseAfter;
  // The audio has stopped, but the port stays open until the given time, and the task's pointer
  // keeps the leg alive until then. Without an engine, or when it takes no more tasks, the leg is
  // closed at once.
  const bool timed = p && p->goTask([self = shared_from_this(), at](std::stop_token st) {
    // Cut short when the engine closes: the port goes back at once then.
    self->clock_.SleepUntil(at, st);
    self->close();
  });
  if (!timed) close();
}

// The flag makes a second call harmless and also stops respond() from sending anything more. The
// engine forgets the leg last, after the port has been given back.
void Leg::close() {
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    closed_ = true;
  }
  ch_->halt();
  rtp_->Close();
  if (auto p = p_.lock()) p->removeLeg(*this);
}

}  // namespace orbalt::pbx

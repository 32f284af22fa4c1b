// The agent's one call: placing and taking it, hold, key tones, blind transfer and the audio
// between RTP and PCM.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/utf8.h"
#include "g711/g711.h"
#include "sip/digest.h"
#include "softphone/dialog.h"
#include "softphone/phone.h"

namespace orbalt::softphone {

using namespace std::chrono_literals;

namespace {

// A number or a transfer target becomes a Request-URI, a To value and a Refer-To: "@", ";" or
// ">" there would name another host or add parameters.
bool dialable(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+'; });
}

// Turns the failing final status of an outgoing INVITE into the text that dropDialog stores in the
// state's Ended. dial takes 401 and 407 out beforehand, since they lead to a second INVITE or to a
// text of their own. A status without a case keeps its number: 402 gives "не удался (402)".
std::string failText(int status) {
  switch (status) {
    case 403:
      return "звонок запрещён (права или чёрный список)";
    case 404:
    case 484:
      return "номер не найден";
    case 408:
    case 480:
      return "не отвечает";
    case 486:
    case 600:
      return "занято или нет свободной линии";
    case 487:
      return "отменён";
    case 488:
      return "кодек не поддерживается";
    case 503:
      return "нет свободной линии";
    case 603:
      return "отклонён";
    default:
      return fmt::format("не удался ({})", status);
  }
}

bool is2xx(int status) { return status >= 200 && status < 300; }

}  // namespace

// Builds a dialog with its RTP socket bound and already reading, but leaves call_ alone. The
// caller publishes the dialog under mu_ and has to close the socket if the call is refused after
// all. No lock is needed for the fields here, because nobody else holds the dialog yet.
base::Result<std::shared_ptr<Phone::dialog>> Phone::newDialog(bool received) {
  auto s = ports_->Listen(bind_);
  if (!s) return base::Fail(s.error());
  auto d = std::make_shared<dialog>();
  d->rtp = *s;
  d->localTag = sip::NewTag();
  d->uas = received;
  d->ip = ip_;
  // Id and version start as the same number below 1000000000. Hold raises the version alone, so
  // the far end sees the same session with a changed description.
  d->sessID = d->sessVer = base::Time::Now().UnixMilli() % 1000000000;
  // The dialog outlives its socket's reading: the socket is closed before the last reference
  // to the dialog goes (closeMediaLater holds one).
  d->rtp->OnPacket = [this, raw = d.get()](int pt, std::span<const std::uint8_t> payload) {
    // The handler gets a raw pointer because the dialog owns the session and the session owns the
    // handler: a shared pointer here would close that circle and neither would ever be freed.
    onPacket(*raw, pt, payload);
  };
  // Reading starts after the handler is set, so the first packet already finds it. On failure the
  // socket is closed here, since the caller gets no dialog to close it through.
  if (auto r = d->rtp->Start(); !r) {
    d->rtp->Close();
    return base::Fail(r.error());
  }
  return d;
}

// The type in each packet picks the decoder, not the codec agreed for sending, so either G.711 law
// is heard at any time. Other types, key events among them, are dropped. The PCM goes through
// d.pcm, which the next packet overwrites: onAudio_ has to use or copy the span before it returns.
void Phone::onPacket(dialog& d, int pt, std::span<const std::uint8_t> payload) {
  if ((pt != g711::kPCMU && pt != g711::kPCMA) || !onAudio_) return;
  const std::size_t n = g711::DecodeTo(pt, payload, d.pcm);
  onAudio_(std::span<const std::uint8_t>(d.pcm.data(), n));
}

// The caller holds mu_, because codec, version and confirmed change under it. The result is a
// copy, so that Build can put the text together after the lock is released.
Phone::sdpParams Phone::sdpLocked(const dialog& d, std::string_view direction) const {
  sdpParams p;
  p.ip = d.ip;
  p.port = d.rtp->Port();
  // Both codecs are offered only in an outgoing call that is not answered yet. After the answer,
  // and in every incoming call, the description names just the chosen one: an INVITE lists 0 and
  // 8, and a hold after an answer with 8 lists 8 alone.
  p.pts = d.uas || d.confirmed ? std::vector<int>{d.pt} : std::vector<int>{g711::kPCMU, g711::kPCMA};
  p.dtmf = d.dtmfPT;
  p.id = d.sessID;
  p.version = d.sessVer;
  p.direction = std::string(direction);
  return p;
}

std::string Phone::sdpParams::Build() const {
  std::string body = sip::BuildSDP(ip, port, pts, dtmf, id, version);
  if (!direction.empty()) {
    // The 10 is the length of "a=sendrecv". An empty direction leaves the line as BuildSDP wrote
    // it; "sendonly" turns it into "a=sendonly".
    if (const auto at = body.find("a=sendrecv"); at != std::string::npos) {
      body.replace(at, 10, "a=" + direction);
    }
  }
  return body;
}

// Success means that the call was taken up, not that it was answered: the rest arrives through
// state reports from dial. A refusal returns an error and leaves the state as it was.
base::Result<> Phone::Call(std::string_view number) {
  const std::string num(base::TrimSpace(number));
  if (num.empty()) return base::Fail("номер не указан");
  if (!dialable(num)) return base::Fail("неверный номер");
  // Reads call_, st_ and closed_, so it runs with mu_ held, both before the socket is opened and
  // again when the call is published.
  auto check = [this]() -> base::Result<> {
    if (call_) return base::Fail("сначала завершите текущий звонок");
    if (!st_.Registered || closed_) return base::Fail("программа не подключена к АТС");
    return {};
  };
  {
    std::lock_guard g(mu_);
    if (auto r = check(); !r) return r;
  }
  // The RTP socket is bound outside the lock; the checks are made again before the call is
  // taken up.
  auto made = newDialog(false);
  if (!made) return base::Fail(made.error());
  auto d = *made;
  const std::string host = server_.IP();
  d->callID = sip::RandHex(12) + "@op";
  // The same URI serves as Request-URI and, in angle brackets, as the To value. Once the call is
  // answered, dial replaces the To value with the answer's, and the Request-URI with its Contact
  // if it has one.
  d->target = fmt::format("sip:{}@{}:{}", num, host, server_.port);
  d->localHdr = fmt::format("<sip:{}@{}>;tag={}", ext_, host, d->localTag);
  d->remoteHdr = "<" + d->target + ">";
  // The state is copied under the lock and reported after it. A state hook may call back into the
  // phone, for example Hangup, which takes mu_ itself.
  softphone::State copy;
  {
    std::lock_guard g(mu_);
    auto r = check();
    if (r) {
      call_ = d;
      st_.Status = "dialing";
      st_.Dir = "out";
      st_.Number = num;
      st_.Name.clear();
      st_.Since = base::Time::Now();
      st_.Hold = false;
      st_.Ended.clear();
      copy = st_;
    }
    if (!r) {
      d->rtp->Close();
      return r;
    }
  }
  // Reported before the task starts, so "dialing" comes ahead of "ringing", and a hang-up made
  // from within this report is seen by dial before it sends anything.
  report(copy);
  if (!tasks_.Go([this, d](std::stop_token stop) { dial(d, stop); })) dropDialog(d, "АТС не отвечает");
  return {};
}

// Runs an outgoing call from INVITE to answer on its own task. Each round of the loop sends one
// INVITE and reads its transaction to the end. A second round follows only a first 401 or 407, so
// no more than two INVITEs are sent. All other results leave by return, through dropDialog or
// talking.
void Phone::dial(std::shared_ptr<dialog> d, std::stop_token stop) {
  bool challenged = false;
  for (;;) {
    std::string target, remote;
    std::int64_t cseq = 0;
    sdpParams sdp;
    {
      std::lock_guard g(mu_);
      // Hung up before the INVITE left: the exchange never hears of the call.
      if (d->ended) return;
      target = d->target;
      remote = d->remoteHdr;
      cseq = d->cseq;
      sdp = sdpLocked(*d, "");
    }
    sip::Msg inv = newRequest("INVITE", target, d->callID, d->localHdr, remote, cseq);
    inv.Add("Allow", kAllow);
    inv.Add("Content-Type", "application/sdp");
    inv.Body = sdp.Build();
    if (challenged) {
      // In an outgoing call d->invite holds the challenging response, stored by the round before,
      // and not a request. A 401 is answered with Authorization, a 407 with Proxy-Authorization.
      const bool www = d->invite.Status == 401;
      const std::string challenge(d->invite.Get(www ? "WWW-Authenticate" : "Proxy-Authenticate"));
      inv.Add(www ? "Authorization" : "Proxy-Authorization", sip::Answer(challenge, "INVITE", inv.URI, ext_, pass_));
    }
    auto tx = tr_->Request(std::move(inv), server_);
    {
      std::lock_guard g(mu_);
      d->tx = tx;
      // The flag belongs to the transaction in d->tx. Without this reset, a 100 to the first
      // INVITE would let a hang-up cancel the second one before that had any answer.
      d->proceeding = false;
    }

    // A hang-up from now on is sent as CANCEL only once the INVITE has had a provisional answer
    // (RFC 3261 9.1): by the hang-up when one has come, else here when the first comes. Without
    // any, the transaction ends by its own time limit. The answers are read to the end either
    // way, since a 2xx may cross the hang-up and must be acknowledged and ended with BYE.
    std::optional<sip::Msg> final;
    while (auto r = nextResponse(tx, stop)) {
      if (r->Status >= 200) {
        final = std::move(r);
        continue;
      }
      bool cancelNow = false;
      std::optional<softphone::State> copy;
      {
        std::lock_guard g(mu_);
        // Both this step and Hangup set their flag and read the other's under mu_, so one of them
        // sends the CANCEL: Hangup if proceeding was already set, this task if ended was set
        // first.
        cancelNow = d->ended && !d->proceeding;
        d->proceeding = true;
        // A 100 reports nothing, and neither does a 183 after a 180, because the status is then no
        // longer "dialing". The answers 100, 180, 183 thus make a single "ringing".
        if (r->Status >= 180 && currentLocked(d) && st_.Status == "dialing") {
          st_.Status = "ringing";
          copy = st_;
        }
      }
      if (cancelNow) cancel(tx);
      if (copy) report(*copy);
    }
    if (!final) {
      dropDialog(d, "АТС не отвечает");
      return;
    }
    const int status = final->Status;
    bool ended = false;
    if (status == 401 || status == 407) {
      // A call hung up meanwhile is not dialled again with the password.
      bool again = false;
      {
        std::lock_guard g(mu_);
        ended = d->ended;
        // A second challenge means that the credentials were refused, so it ends the call instead
        // of looping.
        again = !challenged && !ended;
        if (again) {
          d->invite = *final;
          ++d->cseq;
          // proceeding may still be set from the first INVITE. With no transaction here, a hang-up
          // before the next INVITE cancels nothing and is left to the next round.
          d->tx.reset();
        }
      }
      if (!again) {
        dropDialog(d, ended ? "" : "АТС не приняла пароль");
        return;
      }
      challenged = true;
      continue;
    }
    if (status >= 300) {
      dropDialog(d, failText(status));
      return;
    }

    auto answer = sip::ParseSDP(final->Body);
    {
      std::lock_guard g(mu_);
      // The answer's To carries the far end's tag, which later requests of the call need. This and
      // the target are set before ack, which sends to the target.
      d->remoteHdr = std::string(final->Get("To"));
      if (const auto contact = final->Get("Contact"); !contact.empty()) d->target = sip::AddrURI(contact);
      // Set under the same lock in which ended is read, so a single BYE goes out: a hang-up before
      // this point is seen here and ended below, a later one finds the call confirmed and sends
      // the BYE itself.
      d->confirmed = true;
      d->tx.reset();
      ended = d->ended;
      if (answer) {
        // The first G.711 type in the answer's order wins: an answer of 8, 0 makes the agent send
        // type 8. A negative DTMF value means that none was named, and the present type stays.
        if (const auto it = std::ranges::find_if(answer->PTs, [](int pt) { return pt == 0 || pt == 8; });
            it != answer->PTs.end()) {
          d->pt = *it;
        }
        if (answer->DTMF >= 0) d->dtmfPT = answer->DTMF;
      }
    }
    ack(*d, *final);
    if (answer) {
      if (auto a = base::MakeAddr(answer->IP, answer->Port)) d->rtp->SetRemote(*a);
    }
    if (ended) {
      // Hung up while the INVITE was out: a late answer never leaves a call up.
      bye(d);
      dropDialog(d, "");
      return;
    }
    talking(d);
    return;
  }
}

// Acknowledges a 2xx to the first INVITE or to a hold. Such an ACK is a transaction of its own,
// hence the new branch, and gets no answer, hence Send instead of Request. Its CSeq number is that
// of the INVITE: a 200 to the second one gives "2 ACK".
void Phone::ack(const dialog& d, const sip::Msg& ok) {
  std::string target;
  {
    std::lock_guard g(mu_);
    target = d.target;
  }
  sip::Msg a;
  a.Request = true;
  a.Method = "ACK";
  a.SetURI(target);
  a.Add("Via", fmt::format("SIP/2.0/UDP {};branch={};rport", addr(), sip::NewBranch()));
  a.Add("Max-Forwards", "70");
  a.Add("From", d.localHdr);
  a.Add("To", ok.Get("To"));
  a.Add("Call-ID", d.callID);
  a.Add("CSeq", fmt::format("{} ACK", ok.CSeq().first));
  (void)tr_->Send(a, server_);
}

// Sends a request inside the call and returns its transaction, which the caller may wait on or
// ignore. The number is raised under mu_, so requests from different tasks never share one: after
// an INVITE with 1, a REFER has 2 and the BYE behind it 3. A body brings its Content-Type along;
// without a body the type is ignored.
std::shared_ptr<sip::ClientTx> Phone::inDialog(const std::shared_ptr<dialog>& d, std::string_view method,
                                               const std::vector<sip::Header>& extra, std::string_view contentType,
                                               std::string body) {
  std::int64_t cseq = 0;
  std::string target, remote;
  {
    std::lock_guard g(mu_);
    cseq = ++d->cseq;
    target = d->target;
    remote = d->remoteHdr;
  }
  sip::Msg m = newRequest(method, target, d->callID, d->localHdr, remote, cseq);
  for (const auto& h : extra) m.Add(h.Name, h.Value);
  if (!body.empty()) {
    m.Add("Content-Type", contentType);
    m.Body = std::move(body);
  }
  return tr_->Request(std::move(m), server_);
}

void Phone::bye(const std::shared_ptr<dialog>& d) { inDialog(d, "BYE", {}, "", ""); }

// URI, Via with its branch, From, To, Call-ID and CSeq number are copied from the INVITE as it was
// sent, since the exchange finds the transaction to cancel by them. A null transaction is
// accepted: Hangup passes one when no provisional answer has come.
void Phone::cancel(const std::shared_ptr<sip::ClientTx>& tx) {
  // Once the final answer is in there is nothing left to cancel; a 2xx is acknowledged and
  // ended with BYE by the INVITE's task.
  if (!tx || tx->HasFinal()) return;
  const sip::Msg& inv = tx->Req;
  sip::Msg c;
  c.Request = true;
  c.Method = "CANCEL";
  c.SetURI(inv.URI);
  c.Add("Via", inv.Get("Via"));
  c.Add("Max-Forwards", "70");
  c.Add("From", inv.Get("From"));
  c.Add("To", inv.Get("To"));
  c.Add("Call-ID", inv.CallID());
  c.Add("CSeq", fmt::format("{} CANCEL", inv.CSeq().first));
  tr_->Request(std::move(c), server_, [] {});
}

// Checks the offer, opens the socket, publishes the call, sends 180 and then reports "incoming".
// An offer that can't be read or has no usable codec gets 488, a busy or closed phone 486, and a
// failed socket 503. The busy check is made twice, because another call may be taken up while the
// socket is opened outside the lock.
void Phone::incoming(const sip::Msg& inv) {
  auto reject = [&](int code) { respond(inv, sip::NewResponse(inv, code, sip::NewTag())); };
  auto offer = sip::ParseSDP(inv.Body);
  if (!offer) return reject(488);
  const auto pt = offer->Choose();
  if (!pt) return reject(488);
  {
    std::lock_guard g(mu_);
    if (call_ || closed_) return reject(486);
  }
  auto made = newDialog(true);
  if (!made) return reject(503);
  auto d = *made;
  d->callID = std::string(inv.CallID());
  d->invite = inv;
  d->offer = *offer;
  // The agent is the called side here, so the INVITE's To plus the local tag becomes the From of
  // its own requests, and the INVITE's From becomes their To.
  d->localHdr = std::string(inv.Get("To")) + ";tag=" + d->localTag;
  const std::string from(inv.Get("From"));
  const auto contact = inv.Get("Contact");
  {
    std::lock_guard g(mu_);
    if (call_ || closed_) {
      d->rtp->Close();
      return reject(486);
    }
    d->pt = *pt;
    d->dtmfPT = offer->DTMF >= 0 ? offer->DTMF : 101;
    d->remoteHdr = from;
    d->target = sip::AddrURI(contact.empty() ? std::string_view(from) : contact);
    // The agent's requests have their own numbering, apart from the caller's: inDialog raises it
    // first, so the first one sent carries 101.
    d->cseq = 100;
    // Published before the 180 goes out, so that an Answer or Hangup prompted by the ringing finds
    // the call, and another INVITE gets 486.
    call_ = d;
  }
  if (auto a = base::MakeAddr(offer->IP, offer->Port)) d->rtp->SetRemote(*a);
  const std::string number = sip::URIUser(sip::AddrURI(from));
  std::string name = sip::DisplayName(from);
  // A display name that only repeats the number says nothing new and is left empty.
  if (name == number) name.clear();
  respond(inv, sip::NewResponse(inv, 180, d->localTag));
  std::optional<softphone::State> copy;
  {
    // A CANCEL or an answer may already have come in on another task.
    std::lock_guard g(mu_);
    if (currentLocked(d) && !d->confirmed && !d->ended) {
      st_.Status = "incoming";
      st_.Dir = "in";
      st_.Number = number;
      st_.Name = name;
      st_.Since = base::Time::Now();
      st_.Hold = false;
      st_.Ended.clear();
      copy = st_;
    }
  }
  if (copy) report(*copy);
}

// Setting confirmed under the lock claims the call: a second Answer fails, and a CANCEL that comes
// later no longer counts it as missed. The 200 repeats the tag of the 180, and the state turns to
// "talking" without waiting for the ACK.
base::Result<> Phone::Answer() {
  std::shared_ptr<dialog> d;
  sdpParams sdp;
  {
    std::lock_guard g(mu_);
    if (!call_ || !call_->uas || call_->confirmed || call_->ended) return base::Fail("нет входящего звонка");
    d = call_;
    d->confirmed = true;
    sdp = sdpLocked(*d, "");
  }
  sip::Msg ok = sip::NewResponse(d->invite, 200, d->localTag);
  ok.Add("Contact", contact());
  ok.Add("Allow", kAllow);
  ok.Add("Content-Type", "application/sdp");
  ok.Body = sdp.Build();
  respond(d->invite, std::move(ok));
  talking(d);
  return {};
}

// Handles BYE, CANCEL and INVITE from the exchange. The dialog may be null for BYE and CANCEL,
// which get their 200 regardless, but an INVITE with a To tag needs one. A re-INVITE changes the
// media target at most, not the reported status or Hold.
void Phone::inCall(const sip::Msg& m, const std::shared_ptr<dialog>& d) {
  if (m.Method == "BYE") {
    respond(m, sip::NewResponse(m, 200, ""));
    if (d) dropDialog(d, "собеседник положил трубку");
    return;
  }
  if (m.Method == "CANCEL") {
    respond(m, sip::NewResponse(m, 200, ""));
    bool missed = false;
    if (d) {
      std::lock_guard g(mu_);
      missed = currentLocked(d) && d->uas && !d->confirmed && !d->ended;
      if (missed) d->ended = true;  // an Answer on another task now finds the call gone
    }
    if (missed) {
      // The 200 above answered the CANCEL itself; the INVITE it cancels still needs its own final
      // answer, with the tag already used in the 180.
      respond(d->invite, sip::NewResponse(d->invite, 487, d->localTag));
      dropDialog(d, "пропущен");
    }
    return;
  }
  // An INVITE of the current call: without a To tag it is a repeat of the first one, which is
  // still being answered.
  if (m.ToTag().empty()) return;
  sip::Msg ok = sip::NewResponse(m, 200, d->localTag);
  ok.Add("Contact", contact());
  if (!m.Body.empty()) {
    // An address of 0.0.0.0 puts us on hold: the media keep their target for the resume.
    if (auto s = sip::ParseSDP(m.Body); s && s->IP != "0.0.0.0") {
      if (auto a = base::MakeAddr(s->IP, s->Port)) d->rtp->SetRemote(*a);
    }
    sdpParams sdp;
    {
      std::lock_guard g(mu_);
      sdp = sdpLocked(*d, "");
    }
    ok.Add("Content-Type", "application/sdp");
    ok.Body = sdp.Build();
  }
  respond(m, std::move(ok));
}

// The stage of the call decides what is sent: BYE after the answer, 486 to an unanswered incoming
// INVITE, CANCEL to an outgoing one. The state goes idle at once, without waiting for the
// exchange.
void Phone::Hangup() {
  std::shared_ptr<dialog> d;
  bool wasEnded = false, confirmed = false;
  std::shared_ptr<sip::ClientTx> tx;
  {
    std::lock_guard g(mu_);
    if (!call_) return;
    d = call_;
    // If the call was already ended elsewhere, its closing message has been sent or is not needed,
    // and a second one must not follow.
    wasEnded = d->ended;
    d->ended = true;
    confirmed = d->confirmed;
    // Before a provisional answer the INVITE's task sends the CANCEL, when one comes.
    if (d->proceeding) tx = d->tx;
  }
  if (!wasEnded) {
    if (confirmed) {
      bye(d);
    } else if (d->uas) {
      respond(d->invite, sip::NewResponse(d->invite, 486, d->localTag));
    } else {
      cancel(tx);
    }
  }
  dropDialog(d, "");
}

// Sends a re-INVITE and blocks until its transaction is over. The state's Hold changes only after
// a 2xx, so a refusal leaves it as it was, though the raised version stays raised.
base::Result<> Phone::Hold(bool on) {
  std::shared_ptr<dialog> d;
  sdpParams sdp;
  {
    std::lock_guard g(mu_);
    if (!call_ || !call_->confirmed || call_->ended) return base::Fail("нет разговора");
    d = call_;
    ++d->sessVer;
    sdp = sdpLocked(*d, on ? "sendonly" : "sendrecv");
  }
  auto tx = inDialog(d, "INVITE", {{"Allow", std::string(kAllow)}}, "application/sdp", sdp.Build());
  auto last = lastResponse(tx, tasks_.Token());
  if (!last || !is2xx(last->Status)) return base::Fail("АТС не приняла удержание");
  ack(*d, *last);
  std::optional<softphone::State> copy;
  {
    std::lock_guard g(mu_);
    // The call may have ended during the wait; an idle state must not be marked as held.
    if (currentLocked(d)) {
      st_.Hold = on;
      copy = st_;
    }
  }
  if (copy) report(*copy);
  return {};
}

// Turns a key into its telephone-event code (0 to 9, "*" as 10, "#" as 11) and queues it. Other
// characters, and keys outside a conversation, are ignored. One task sends the queue, so keys
// never overlap.
void Phone::DTMF(char key) {
  int code = 0;
  if (key >= '0' && key <= '9') {
    code = key - '0';
  } else if (key == '*') {
    code = 10;
  } else if (key == '#') {
    code = 11;
  } else {
    return;
  }
  std::shared_ptr<dialog> d;
  {
    std::lock_guard g(mu_);
    if (!call_ || !call_->confirmed || call_->ended) return;
    d = call_;
  }
  {
    std::lock_guard g(keyMu_);
    keyQueue_.push_back({d, code});
    if (keyTask_) return;
    keyTask_ = true;
  }
  // If no task could start, the flag is cleared again; otherwise later keys would queue up for a
  // task that does not exist.
  if (!tasks_.Go([this](std::stop_token stop) { keys(stop); })) {
    std::lock_guard g(keyMu_);
    keyQueue_.clear();
    keyTask_ = false;
  }
}

void Phone::keys(std::stop_token stop) {
  // Durations count samples at 8000 a second, so 160 is 20 ms. The key grows to 640, which is 80
  // ms, and the end is sent three times in case packets get lost.
  static constexpr std::uint16_t kDurations[6] = {160, 320, 480, 640, 640, 640};
  for (;;) {
    keyPress k;
    {
      std::lock_guard g(keyMu_);
      // The flag is cleared in the same locked step that finds the queue empty, so a key pressed
      // just then either is taken here or starts a new task.
      if (keyQueue_.empty() || stop.stop_requested()) {
        keyQueue_.clear();
        keyTask_ = false;
        return;
      }
      k = std::move(keyQueue_.front());
      keyQueue_.pop_front();
    }
    int pt = 101;
    {
      std::lock_guard g(mu_);
      pt = k.d->dtmfPT;
    }
    // Every packet of one key carries the timestamp of its start; audio sent meanwhile moves the
    // stream on, so a receiver counts one press.
    const std::uint32_t ts = k.d->rtp->Timestamp();
    for (int i = 0; i < 6; ++i) {
      const std::uint16_t dur = kDurations[i];
      // The payload is event, end bit with volume, and duration with the high byte first. 138 is
      // the volume 10 plus the end bit 128, and 640 is sent as 2 and 128.
      const std::uint8_t payload[4] = {static_cast<std::uint8_t>(k.code), static_cast<std::uint8_t>(i < 3 ? 10 : 138),
                                       static_cast<std::uint8_t>(dur >> 8), static_cast<std::uint8_t>(dur & 0xff)};
      (void)k.d->rtp->SendAt(pt, payload, ts, i == 0);
      // The pause also follows the last packet and so parts two keys. When the task is stopped the
      // rest of the key is skipped, and the next round clears the queue.
      if (!clock_.SleepFor(20ms, stop)) break;
    }
  }
}

// Blind transfer: once the exchange accepts the REFER, the agent leaves with BYE, without waiting
// to hear how the new call went. A refusal or a missing answer returns an error and keeps the
// call.
base::Result<> Phone::Transfer(std::string_view target) {
  const std::string to(base::TrimSpace(target));
  std::shared_ptr<dialog> d;
  {
    std::lock_guard g(mu_);
    if (!call_ || !call_->confirmed || call_->ended) return base::Fail("нет разговора");
    d = call_;
  }
  if (to.empty()) return base::Fail("куда переводить?");
  if (!dialable(to)) return base::Fail("неверный номер");
  auto tx = inDialog(d, "REFER",
                     {{"Refer-To", fmt::format("<sip:{}@{}:{}>", to, server_.IP(), server_.port)},
                      {"Referred-By", contact()}},
                     "", "");
  auto last = lastResponse(tx, tasks_.Token());
  // 0 stands for "no final answer" and shows up as such in the error text.
  const int status = last && last->Status >= 200 ? last->Status : 0;
  if (!is2xx(status)) return base::Fail(fmt::format("перевод не принят ({})", status));
  clock_.SleepFor(300ms, tasks_.Token());
  bool wasEnded = false;
  {
    std::lock_guard g(mu_);
    // Either side may have hung up during the wait; then no second BYE is sent.
    wasEnded = d->ended;
    d->ended = true;
  }
  if (!wasEnded) bye(d);
  dropDialog(d, "переведён на " + to);
  return {};
}

// Collects PCM of any length and sends it in whole frames of kFrame bytes, keeping the rest for
// the next call. With frames of 320 bytes, 500 give one packet and leave 180, and 140 more
// complete the next. Audio written on hold or outside a conversation is dropped. Encoding and
// sending run outside the lock on copies; the shared pointer keeps the session alive meanwhile.
void Phone::Write(std::span<const std::uint8_t> pcm) {
  std::shared_ptr<rtp::Session> s;
  int pt = 0;
  std::vector<std::uint8_t> frames;
  {
    std::lock_guard g(mu_);
    if (!call_ || !call_->confirmed || call_->ended || st_.Hold) return;
    pending_.insert(pending_.end(), pcm.begin(), pcm.end());
    const std::size_t whole = pending_.size() / kFrame * kFrame;
    if (whole == 0) return;
    frames.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    s = call_->rtp;
    pt = call_->pt;
  }
  // G.711 makes one byte out of each 16-bit sample, so a frame shrinks to half. The same number is
  // the count of samples by which the stream's timestamp advances.
  std::uint8_t coded[kFrame / 2];
  for (std::size_t off = 0; off < frames.size(); off += kFrame) {
    g711::EncodeTo(pt, std::span<const std::uint8_t>(frames).subspan(off, kFrame), coded);
    (void)s->Send(pt, coded, kFrame / 2);
  }
}

// Since restarts here, so the time shown counts from the answer and not from the dialling. If the
// call was dropped in the meantime, nothing changes.
void Phone::talking(const std::shared_ptr<dialog>& d) {
  std::optional<softphone::State> copy;
  {
    std::lock_guard g(mu_);
    if (currentLocked(d)) {
      st_.Status = "talking";
      st_.Since = base::Time::Now();
      copy = st_;
    }
  }
  if (copy) report(*copy);
}

// Brings a finished call back to idle; it sends nothing to the exchange. The first caller wins:
// after Hangup has left an empty text, the 487 that dial receives later can't replace it. Number,
// name and direction stay, so the ended call can still be shown.
void Phone::dropDialog(const std::shared_ptr<dialog>& d, std::string text) {
  softphone::State copy;
  {
    std::lock_guard g(mu_);
    if (!currentLocked(d)) return;
    call_.reset();
    d->ended = true;
    pending_.clear();
    st_.Status = "idle";
    st_.Since = base::Time::Now();
    st_.Hold = false;
    st_.Ended = std::move(text);
    copy = st_;
  }
  closeMediaLater(d);
  report(copy);
}

// The task holds the dialog until the socket is closed, which the packet handler's raw pointer
// depends on. A stop cuts the three seconds short, and if no task can start the socket is closed
// at once.
void Phone::closeMediaLater(const std::shared_ptr<dialog>& d) {
  const bool started = tasks_.Go([this, d](std::stop_token stop) {
    clock_.SleepFor(3s, stop);
    d->rtp->Close();
  });
  if (!started) d->rtp->Close();
}

}  // namespace orbalt::softphone

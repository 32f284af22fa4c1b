// Every request and stray response that reaches the engine's socket, and the index of dialog
// legs they are matched against. The transport calls `handle` on its few workers: registrations,
// probes, challenges and in-dialog requests are answered there (a hang-up that ends a modem's
// call waits for the modem's reply, a fraction of a second); a call that passed its checks may
// ring, play or dial a line for minutes and goes to a task of its own.
#include "base/utf8.h"
#include "pbx/pbx.h"
#include "sip/sdp.h"
#include "sip/text.h"

namespace orbalt::pbx {

namespace {

constexpr std::string_view kAllowOptions = "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, REFER, NOTIFY, UPDATE";
constexpr std::string_view kAllowOther = "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, REFER, NOTIFY, REGISTER";

// The key an INFO body carries ("Signal=5"), or 0 when it carries none.
char InfoKey(std::string_view body) {
  const std::string lower = base::ToLower(body);
  const auto at = lower.find("signal=");
  if (at == std::string::npos) return 0;
  const std::string_view rest = base::TrimSpace(std::string_view(lower).substr(at + 7));
  if (rest.empty()) return 0;
  char key = rest.front();
  // The body was lowered to find the name; the keys A to D are upper case.
  if (key >= 'a' && key <= 'd') key = static_cast<char>(key - 'a' + 'A');
  return key;
}

}  // namespace

void PBX::respond(const sip::Msg& req, sip::Msg resp) { (void)tr_->Respond(req, std::move(resp)); }

void PBX::aside(std::function<void()> fn) {
  // A closing engine starts no task: the work is done here then, as the engine's own close
  // waits for the transport's workers anyway.
  if (!goTask([fn](std::stop_token) { fn(); })) fn();
}

void PBX::handle(sip::Msg m) {
  if (!m.Request) {
    strayResponse(m);
    return;
  }
  if (blocked(m.Src)) {
    if (m.Method == "REGISTER" || m.Method == "INVITE") {
      const std::string ip = m.Src.IP();
      noteOnce("blk|" + ip, "⛔ {} с {} отброшен: адрес заблокирован (Настройки → Защита)", m.Method, ip);
    }
    return;
  }
  const std::string& method = m.Method;
  if (method == "ACK") {
    if (m.Body.empty()) return;
    auto leg = legFor(m);
    if (!leg) return;
    if (auto sdp = sip::ParseSDP(m.Body)) {
      if (auto a = base::MakeAddr(sdp->IP, sdp->Port)) leg->setRemoteMedia(*a);
    }
  } else if (method == "BYE" || method == "INFO" || method == "REFER" || method == "NOTIFY" ||
             method == "UPDATE") {
    inDialog(m);
  } else if (method == "CANCEL") {
    std::shared_ptr<Leg> leg;
    {
      std::lock_guard g(mu_);
      if (auto it = byCall_.find(m.CallID()); it != byCall_.end()) leg = it->second;
    }
    if (!leg || !leg->matchesCancel(m)) {
      respond(m, sip::NewResponse(m, 481, ""));
      return;
    }
    respond(m, sip::NewResponse(m, 200, leg->localTag()));
    if (auto owner = leg->owner()) owner->legCancel(leg);
  } else if (method == "INVITE") {
    if (!m.ToTag().empty()) {
      inDialog(m);
      return;
    }
    if (closing()) {
      respond(m, sip::NewResponse(m, 503, sip::NewTag()));
      return;
    }
    if (auto t = trunkForInvite(m)) {
      aside([this, t, m] { trunkIncoming(t, m); });
    } else {
      inviteFromPhone(m);
    }
  } else if (method == "OPTIONS") {
    auto resp = sip::NewResponse(m, 200, sip::NewTag());
    resp.Add("Allow", kAllowOptions);
    respond(m, std::move(resp));
  } else if (method == "REGISTER") {
    doRegister(m);
  } else {
    auto resp = sip::NewResponse(m, 405, sip::NewTag());
    resp.Add("Allow", kAllowOther);
    respond(m, std::move(resp));
  }
}

void PBX::inDialog(const sip::Msg& req) {
  auto leg = legFor(req);
  if (!leg) {
    respond(req, sip::NewResponse(req, 481, ""));
    return;
  }
  const std::string& method = req.Method;
  if (method == "BYE") {
    respond(req, sip::NewResponse(req, 200, ""));
    const bool wasEnded = leg->markEnded();
    leg->release();
    if (!wasEnded) {
      if (auto owner = leg->owner()) owner->legBye(leg);
    }
  } else if (method == "INFO") {
    respond(req, sip::NewResponse(req, 200, ""));
    if (const char key = InfoKey(req.Body)) leg->digit(key);
  } else if (method == "REFER") {
    if (auto owner = leg->owner()) {
      owner->legRefer(leg, req);
    } else {
      respond(req, sip::NewResponse(req, 403, ""));
    }
  } else if (method == "INVITE" || method == "UPDATE") {
    leg->reinvite(req);
  } else if (method == "NOTIFY") {
    respond(req, sip::NewResponse(req, 200, ""));
  }
}

void PBX::strayResponse(const sip::Msg& resp) {
  const auto [cseq, method] = resp.CSeq();
  if (method != "INVITE" || resp.Status < 200 || resp.Status > 299) return;
  std::shared_ptr<Leg> leg;
  {
    std::lock_guard g(mu_);
    if (auto it = byCall_.find(resp.CallID()); it != byCall_.end()) leg = it->second;
  }
  if (leg && leg->matchesResponse(resp)) leg->sendACK(resp, cseq);
}

std::shared_ptr<Leg> PBX::legFor(const sip::Msg& req) {
  std::shared_ptr<Leg> leg;
  {
    std::lock_guard g(mu_);
    if (auto it = byCall_.find(req.CallID()); it != byCall_.end()) leg = it->second;
  }
  if (!leg || !leg->matchesRequest(req)) return nullptr;
  return leg;
}

bool PBX::addLeg(const std::shared_ptr<Leg>& leg) {
  std::lock_guard g(mu_);
  if (closingLocked_) return false;
  byCall_[leg->callID()] = leg;
  if (!leg->ext().empty()) ++extLocked(leg->ext()).legs;
  return true;
}

void PBX::removeLeg(const Leg& leg) {
  std::lock_guard g(mu_);
  if (auto it = byCall_.find(leg.callID()); it != byCall_.end() && it->second.get() == &leg) {
    byCall_.erase(it);
  }
}

}  // namespace orbalt::pbx

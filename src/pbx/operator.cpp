// Operator call control: the panel and the workplace steer an extension's desk phone. The
// operator application has controls of its own and is left alone here: it is never rung by a
// click-to-call and never told to answer.
#include <set>

#include <fmt/format.h>

#include "pbx/call.h"
#include "pbx/pbx.h"
#include "pbx/ring.h"

namespace orbalt::pbx {

namespace {

using namespace std::chrono_literals;

// How long a click-to-call rings the desk phone.
constexpr auto kOriginateRing = 30s;
// Between starting a transfer and hanging up the agent: the transfer has taken the call over by
// then, so the agent's leg ending is no hang-up of the call.
constexpr auto kAgentHangupAfter = 50ms;

// The owner of the desk phone's leg while a click-to-call rings it: only desk phones are rung,
// each asked to answer by itself. Once a phone answers, the dial plan gives the leg its owner.
class origOwner : public ringOwner, public deviceFilter, public inviteExtras {
 public:
  origOwner(std::weak_ptr<PBX> p, base::Clock& clock) : gone(clock), p_(std::move(p)) {}

  void trackRinging(const std::shared_ptr<Leg>& leg, bool on) override {
    std::lock_guard g(mu_);
    if (on) {
      legs_.insert(leg);
    } else {
      legs_.erase(leg);
    }
  }
  void legBye(const std::shared_ptr<Leg>&) override { gone.Fire(); }
  void legCancel(const std::shared_ptr<Leg>&) override {}
  void legHold(const std::shared_ptr<Leg>&, bool) override {}
  void legRefer(const std::shared_ptr<Leg>&, const sip::Msg& refer) override {
    if (auto p = p_.lock()) p->respond(refer, sip::NewResponse(refer, 403, ""));
  }
  bool wantDevice(const Registration& reg) override { return !(phone_ && IsOperatorApp(reg.UserAgent)); }
  std::vector<sip::Header> inviteHeaders() override { return hdrs_; }

  // The phone hung up; it stops the ringing.
  base::Signal gone;

 private:
  const std::weak_ptr<PBX> p_;
  const std::vector<sip::Header> hdrs_ = autoAnswerHeaders();
  const bool phone_ = true;
  std::mutex mu_;
  std::set<std::shared_ptr<Leg>> legs_;
};

}  // namespace

base::Result<> PBX::Originate(std::string_view ext, std::string_view number) {
  const std::string num = normalizeDialed(number);
  if (num.empty()) return base::Fail("номер не указан");
  const std::string e(ext);
  if (config()->Ext(e) == nullptr) return base::Fail("нет такого внутреннего номера");
  auto owner = std::make_shared<origOwner>(weak_from_this(), clock_);
  bool phone = false;
  for (const auto& reg : registrations(e)) phone = phone || owner->wantDevice(reg);
  if (!phone) return base::Fail("IP-телефон этого номера не в сети");
  if (!available(e)) return base::Fail("телефон занят другим звонком");

  std::string display = num;
  if (hooks_.Lookup) {
    if (const std::string name = hooks_.Lookup(num); !name.empty()) display = name + " " + num;
  }
  logf("☏ {}: звонок с компьютера на {} — поднимите трубку", e, num);
  const bool started = goTask([this, owner, e, num, display](std::stop_token) {
    const auto leg = ringSet(owner, {e}, num, kOriginateRing, "Набор: " + display, &owner->gone, nullptr, "");
    if (!leg) {
      logf("✖ {}: телефон не ответил, звонок на {} отменён", e, num);
      return;
    }
    // The phone may have hung up between its answer and now: nothing is dialled for it then.
    if (leg->isEnded()) return;
    leg->ch()->run();
    const acceptFn accept = [&leg](std::weak_ptr<legOwner> o) {
      leg->setOwner(std::move(o));
      return leg;
    };
    const rejectFn reject = [&leg](int status) { leg->progress(status); };
    dialFrom(e, num, accept, reject);
  });
  if (!started) return base::Fail(kStopReason);
  return {};
}

base::Result<> PBX::AnswerRemote(std::string_view ext) {
  std::vector<std::shared_ptr<Leg>> ringing;
  if (!ext.empty()) {
    std::lock_guard g(mu_);
    for (const auto& [id, leg] : byCall_) {
      if (leg->ext() == ext && !leg->uas() && !leg->isConfirmed() && !leg->isEnded()) ringing.push_back(leg);
    }
  }
  if (ringing.empty()) return base::Fail("на телефоне нет входящего звонка");

  const auto regs = registrations(ext);
  for (const auto& leg : ringing) {
    const std::string target = leg->target();
    const auto dev = std::ranges::find_if(regs, [&](const Registration& r) { return r.Contact == target; });
    if (dev != regs.end() && IsOperatorApp(dev->UserAgent)) continue;
    const base::Addr addr = leg->addr();
    const std::string ip = ourIP(addr);
    sip::Msg req;
    req.Request = true;
    req.Method = "NOTIFY";
    req.SetURI(target);
    req.Add("Via", viaFor(addr));
    req.Add("Max-Forwards", "70");
    req.Add("From", fmt::format("<sip:Orbalt@{}>;tag={}", ip, sip::NewTag()));
    req.Add("To", fmt::format("<sip:{}@{}>", ext, ip));
    req.Add("Call-ID", sip::RandHex(10) + "@Orbalt");
    req.Add("CSeq", "1 NOTIFY");
    req.Add("Contact", contactFor(addr, ""));
    req.Add("Event", "talk");
    req.Add("Subscription-State", "terminated");
    auto tx = tr_->Request(std::move(req), addr);
    // Whatever the phone answers, or nothing, changes nothing: its answer to our INVITE tells.
    goTask([tx](std::stop_token st) {
      while (tx->Responses().Recv(base::Chan<sip::Msg>::kForever, st)) {
      }
    });
  }
  return {};
}

int PBX::HangupExt(std::string_view ext) {
  std::vector<std::shared_ptr<Leg>> legs;
  // Trunk legs belong to no extension: an empty one names none of them.
  if (!ext.empty()) {
    std::lock_guard g(mu_);
    for (const auto& [id, leg] : byCall_) {
      if (leg->ext() == ext && !leg->isEnded()) legs.push_back(leg);
    }
  }
  for (const auto& leg : legs) {
    const auto owner = leg->owner();
    if (leg->isConfirmed()) {
      leg->bye();
      if (owner) owner->legBye(leg);
    } else if (leg->uas()) {
      if (owner) {
        owner->legCancel(leg);
      } else {
        leg->respond(487);
      }
    } else {
      leg->cancel();
    }
  }
  return static_cast<int>(legs.size());
}

base::Result<> PBX::TransferExt(std::string_view ext, std::string_view target) {
  const std::string to = normalizeDialed(target);
  if (to.empty()) return base::Fail("куда переводить?");
  const auto cfg = config();
  if (cfg->Ext(to) == nullptr && cfg->FeatureNumber(to).first.empty()) {
    return base::Fail("перевести можно на внутренний номер, группу или очередь");
  }
  std::shared_ptr<Call> call;
  std::shared_ptr<Leg> agent;
  if (!ext.empty()) {
    std::lock_guard g(mu_);
    for (const auto& c : calls_) {
      std::lock_guard cg(c->mu_);
      if (c->ended_ || !c->agent_ || c->agent_->ext() != ext) continue;
      // Taken in the same look, so that the agent found is the one whose hang-up is excused.
      call = c;
      agent = c->agent_;
      c->transferring_ = true;
      break;
    }
  }
  if (!call) return base::Fail("нет разговора с внешним номером, который можно перевести");
  const bool started = goTask([call, to, from = std::string(ext)](std::stop_token) { call->blindTransfer(to, from); });
  if (!started) {
    call->setTransferring(false);
    return base::Fail(kStopReason);
  }
  clock_.SleepFor(kAgentHangupAfter, stopToken());
  agent->bye();
  return {};
}

std::vector<CallInfo> PBX::ExtCalls(std::string_view ext) {
  std::vector<CallInfo> out;
  for (auto& row : Calls()) {
    if (std::ranges::find(row.exts, ext) != row.exts.end()) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace orbalt::pbx

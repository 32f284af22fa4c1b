// The agent's life, its requests and its registration, and the answers to what the exchange
// sends it; calls are in call.cpp.
#include "softphone/phone.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "sip/digest.h"
#include "softphone/dialog.h"

namespace orbalt::softphone {

using namespace std::chrono_literals;

namespace {

// Long enough for any transaction to end by itself first (the transport gives up after 32 s);
// the waits for responses run on the agent's clock in steps of this.
constexpr auto kResponseStep = 1min;

}  // namespace

base::Result<std::shared_ptr<Phone>> Start(std::string ext, std::string pass, base::Addr server,
                                           std::shared_ptr<rtp::Ports> ports, StateFn onState, AudioFn onAudio,
                                           LogFn log, std::string_view local, Options opts) {
  base::Clock& clock = opts.clock != nullptr ? *opts.clock : base::SystemClock();
  std::string bind = "127.0.0.1";
  std::string ip = "127.0.0.1";
  if (!local.empty() && local != "127.0.0.1") {
    bind = "0.0.0.0";
    ip = std::string(local);
  }
  sip::TransportOptions topts;
  topts.clock = &clock;
  // One call at a time, and every answer it gives is quick: two workers carry it, whatever the
  // processors, so that a hundred operators' agents do not keep a thousand idle threads.
  topts.workers = 2;
  auto tr = sip::Listen(bind + ":0", topts);
  if (!tr) return base::Fail(tr.error());
  std::shared_ptr<Phone> p(new Phone(std::move(ext), std::move(pass), server, std::move(ports), std::move(onState),
                                     std::move(onAudio), std::move(log), clock, bind, ip));
  p->tr_ = *tr;
  p->tr_->Handler = [raw = p.get()](sip::Msg m) { raw->handle(std::move(m)); };
  p->tasks_.Go([tr = p->tr_](std::stop_token) { tr->Serve(); });
  base::Clock::TimePoint registered{};
  if (auto r = p->registerFor(300, {}, &registered); !r) {
    {
      std::lock_guard g(p->mu_);
      p->closed_ = true;
    }
    p->tasks_.RequestStop();
    p->tr_->Close();
    p->tasks_.Close();
    return base::Fail(r.error());
  }
  // The timers count from the registration, not from when their tasks get going.
  p->tasks_.Go([raw = p.get(), registered](std::stop_token stop) { raw->refresh(stop, registered); });
  if (bind != "127.0.0.1") {
    p->tasks_.Go([raw = p.get(), registered](std::stop_token stop) { raw->keepAlive(stop, registered); });
  }
  return p;
}

Phone::Phone(std::string ext, std::string pass, base::Addr server, std::shared_ptr<rtp::Ports> ports,
             StateFn onState, AudioFn onAudio, LogFn log, base::Clock& clock, std::string bind, std::string ip)
    : ext_(std::move(ext)),
      pass_(std::move(pass)),
      server_(server),
      ports_(std::move(ports)),
      bind_(std::move(bind)),
      ip_(std::move(ip)),
      onState_(std::move(onState)),
      onAudio_(std::move(onAudio)),
      log_(std::move(log)),
      clock_(clock),
      regCall_(sip::RandHex(10) + "@op") {}

Phone::~Phone() { Close(); }

softphone::State Phone::State() {
  std::lock_guard g(mu_);
  return st_;
}

void Phone::Close() {
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // The refresh and keep-alive stop first, so that nothing registers again behind the
  // unregistration; the exchange then learns of the end before the socket goes.
  tasks_.RequestStop();
  Hangup();
  (void)registerFor(0);  // clears Registered whatever the answer
  clock_.SleepFor(100ms);
  tr_->Close();
  tasks_.Close();
}

std::string Phone::addr() const { return fmt::format("{}:{}", ip_, tr_->LocalPort()); }

std::string Phone::contact() const { return fmt::format("<sip:{}@{}>", ext_, addr()); }

std::string Phone::serverURI() const { return fmt::format("sip:{}:{}", server_.IP(), server_.port); }

sip::Msg Phone::newRequest(std::string_view method, std::string_view uri, std::string_view callID,
                           std::string_view from, std::string_view to, std::int64_t cseq) const {
  sip::Msg m;
  m.Request = true;
  m.Method = std::string(method);
  m.SetURI(uri);
  m.Add("Via", fmt::format("SIP/2.0/UDP {};branch={};rport", addr(), sip::NewBranch()));
  m.Add("Max-Forwards", "70");
  m.Add("From", from);
  m.Add("To", to);
  m.Add("Call-ID", callID);
  m.Add("CSeq", fmt::format("{} {}", cseq, method));
  m.Add("Contact", contact());
  m.Add("User-Agent", kUserAgent);
  return m;
}

std::optional<sip::Msg> Phone::nextResponse(const std::shared_ptr<sip::ClientTx>& tx, std::stop_token stop) {
  for (;;) {
    if (auto m = tx->Responses().Recv(clock_.Now() + kResponseStep, stop)) return m;
    if (stop.stop_requested() || tx->Responses().Drained()) return std::nullopt;
  }
}

std::optional<sip::Msg> Phone::lastResponse(const std::shared_ptr<sip::ClientTx>& tx, std::stop_token stop) {
  std::optional<sip::Msg> last;
  while (auto m = nextResponse(tx, stop)) last = std::move(m);
  return last;
}

base::Result<sip::Msg> Phone::send(const Builder& build, std::int64_t& cseq, std::stop_token stop) {
  auto last = lastResponse(tr_->Request(build(cseq), server_), stop);
  if (!last || last->Status < 200) return base::Fail("АТС не отвечает");
  if (last->Status != 401 && last->Status != 407) return std::move(*last);
  ++cseq;
  sip::Msg again = build(cseq);
  const bool www = last->Status == 401;
  const std::string challenge(last->Get(www ? "WWW-Authenticate" : "Proxy-Authenticate"));
  again.Add(www ? "Authorization" : "Proxy-Authorization",
            sip::Answer(challenge, again.Method, again.URI, ext_, pass_));
  auto second = lastResponse(tr_->Request(std::move(again), server_), stop);
  if (!second || second->Status < 200) return base::Fail("АТС не отвечает");
  return std::move(*second);
}

base::Result<> Phone::registerFor(int expires, std::stop_token stop, base::Clock::TimePoint* answered) {
  const std::string host = server_.IP();
  const std::string from = fmt::format("<sip:{}@{}>;tag={}", ext_, host, sip::NewTag());
  const std::string to = fmt::format("<sip:{}@{}>", ext_, host);
  std::int64_t seq = 0;
  {
    std::lock_guard g(mu_);
    seq = ++regSeq_;
  }
  auto r = send(
      [&](std::int64_t n) {
        sip::Msg m = newRequest("REGISTER", serverURI(), regCall_, from, to, n);
        m.Add("Expires", std::to_string(expires));
        return m;
      },
      seq, stop);
  if (answered != nullptr) *answered = clock_.Now();
  {
    // The refresh and the unregistration of Close may overlap: the number only grows.
    std::lock_guard g(mu_);
    regSeq_ = std::max(regSeq_, seq);
  }
  if (!r) {
    setState([](softphone::State& s) { s.Registered = false; });
    return base::Fail(r.error());
  }
  if (r->Status == 200) {
    setState([expires](softphone::State& s) { s.Registered = expires > 0; });
    return {};
  }
  setState([](softphone::State& s) { s.Registered = false; });
  return base::Fail(fmt::format("АТС отклонила вход ({} {})", r->Status, r->Reason));
}

void Phone::refresh(std::stop_token stop, base::Clock::TimePoint last) {
  for (;;) {
    const bool registered = State().Registered;
    if (!clock_.SleepUntil(last + (registered ? 240s : 10s), stop)) return;
    auto r = registerFor(300, stop, &last);
    if (stop.stop_requested()) return;
    if (!r) logf(fmt::format("программа оператора {}: регистрация: {}", ext_, r.error().Message()));
  }
}

void Phone::keepAlive(std::stop_token stop, base::Clock::TimePoint last) {
  const std::string host = server_.IP();
  for (; clock_.SleepUntil(last + 25s, stop); last = clock_.Now()) {
    sip::Msg m = newRequest("OPTIONS", serverURI(), sip::RandHex(8) + "@op",
                            fmt::format("<sip:{}@{}>;tag={}", ext_, host, sip::NewTag()),
                            fmt::format("<sip:{}>", host), 1);
    tr_->Request(std::move(m), server_, [] {});
  }
}

void Phone::handle(sip::Msg m) {
  // Only the exchange speaks to the agent: anyone else on the network could otherwise hang up
  // or re-route an operator's call.
  if (m.Src != server_ || !m.Request) return;
  std::shared_ptr<dialog> d;
  {
    std::lock_guard g(mu_);
    if (call_ && call_->callID == m.CallID()) d = call_;
  }
  const std::string& method = m.Method;
  if (method == "ACK") return;
  if (method == "BYE" || method == "CANCEL" || (method == "INVITE" && d)) {
    inCall(m, d);
    return;
  }
  if (method == "INVITE") {
    incoming(m);
    return;
  }
  const bool known = method == "INFO" || method == "NOTIFY" || method == "OPTIONS";
  respond(m, sip::NewResponse(m, known ? 200 : 405, ""));
}

void Phone::respond(const sip::Msg& req, sip::Msg resp) { (void)tr_->Respond(req, std::move(resp)); }

void Phone::setState(const std::function<void(softphone::State&)>& change) {
  softphone::State copy;
  {
    std::lock_guard g(mu_);
    change(st_);
    copy = st_;
  }
  report(copy);
}

void Phone::report(const softphone::State& s) {
  if (onState_) onState_(s);
}

void Phone::logf(const std::string& line) {
  if (log_) log_(line);
}

}  // namespace orbalt::softphone

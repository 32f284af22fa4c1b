// A trunk's life and its registration with the provider: the task with its one-second step,
// REGISTER with one digest answer, the granted time and the refresh, failures with their retry
// timers, and the unregistration on close.
#include <algorithm>

#include "pbx/trunk/trunk.h"
#include "sip/digest.h"
#include "sip/text.h"

namespace orbalt::pbx {

namespace {

constexpr std::string_view kRegisterAllow = "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, UPDATE";

// The longest time SIP can state (delta-seconds are 32 bits). Longer times from a provider or the
// settings are cut to it, so that no clock arithmetic overflows.
constexpr std::int64_t kMaxSeconds = 4294967295;

std::chrono::seconds Secs(std::int64_t n) { return std::chrono::seconds(std::min(n, kMaxSeconds)); }

// The seconds the provider granted: a Contact naming our own address with an expires
// parameter wins (the last one), then the Expires header. A Contact of another binding at an
// address that merely begins like ours (10.0.0.1 and 10.0.0.12) is not ours; its port is not
// compared, since NAT rewrites it.
std::int64_t Granted(const sip::Msg& resp, std::string_view ourIP, std::int64_t asked) {
  std::int64_t g = asked;
  for (const auto& header : resp.GetAll("Contact")) {
    for (const auto& c : sip::SplitComma(header)) {
      if (sip::URIHostPort(sip::AddrURI(c)).first != ourIP) continue;
      if (auto n = sip::Atoi(sip::Param(c, "expires"))) g = *n;
    }
  }
  if (g == asked) {
    if (const auto all = resp.GetAll("Expires"); !all.empty()) {
      if (auto n = sip::Atoi(all.front())) g = *n;
    }
  }
  return std::min(g > 0 ? g : asked, kMaxSeconds);
}

// When the next REGISTER goes out after `g` granted seconds.
std::chrono::seconds RefreshAfter(std::int64_t g) {
  return std::chrono::seconds(std::max<std::int64_t>(g - std::min<std::int64_t>(g / 5, 60), 20));
}

}  // namespace

std::optional<sip::Msg> waitFinal(const std::shared_ptr<sip::ClientTx>& tx, std::stop_token stop,
                                  base::Clock::TimePoint until) {
  std::optional<sip::Msg> last;
  while (auto r = tx->Responses().Recv(until, stop)) last = std::move(r);
  // The transaction's own 408 is made here, not by the peer: no answer came.
  if (!last || last->Status < 200 || last->Src.Empty()) return std::nullopt;
  return last;
}

trunk::trunk(PBX& owner, const store::Modem& line)
    : p(owner),
      id(line.imei),
      cfg([&] {
        auto c = *line.trunk;
        c.Normalize();
        return c;
      }()),
      on(line.enabled),
      regCall(sip::RandHex(12) + "@Orbalt"),
      name(line.name),
      since(owner.now()),
      key_(PBX::trunkKey(on, cfg)) {
  const auto n = static_cast<std::size_t>(cfg.Channels());
  chans_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) chans_.push_back(std::make_unique<trunkChannel>(*this, i));
}

trunk::~trunk() { tasks_.Close(); }

std::shared_ptr<Line> trunk::line(std::size_t i) { return std::shared_ptr<Line>(shared_from_this(), chans_.at(i).get()); }

std::vector<std::shared_ptr<Line>> trunk::lines() {
  std::vector<std::shared_ptr<Line>> out;
  out.reserve(chans_.size());
  auto self = shared_from_this();
  for (const auto& c : chans_) out.emplace_back(self, c.get());
  return out;
}

void trunk::start() {
  tasks_.Go([this](std::stop_token st) { run(st); });
}

void trunk::close(TimePoint until) {
  std::call_once(closeOnce_, [this, until] {
    tasks_.Close();
    bool registered = false;
    {
      std::lock_guard g(mu);
      registered = cfg.registration == "send" && state == "ok";
    }
    if (registered) sendRegister(0, {}, until);
  });
}

void trunk::restart() {
  {
    std::lock_guard g(mu);
    fails = 0;
    nextReg.reset();
    resolved.reset();
    nextQual.reset();
    dest.reset();
    if (state != "off") state.clear();
  }
  kick();
  logf("перерегистрация по команде администратора");
}

void trunk::kick() {
  std::lock_guard g(kickMu_);
  kicked_ = true;
  kickCv_.notify_all();
}

std::uint64_t trunk::idleRound() const {
  std::lock_guard g(kickMu_);
  return waiting_ ? rounds_ : 0;
}

std::string trunk::title() const {
  std::lock_guard g(mu);
  return name;
}

std::string trunk::lastErr() const {
  std::lock_guard g(mu);
  return errText;
}

void trunk::setState(std::string_view newState, std::string_view text) {
  bool changed = false;
  {
    std::lock_guard g(mu);
    changed = newState != state || text != errText;
    if (newState != state) since = p.now();
    state = newState;
    errText = text;
  }
  if (changed && p.hooks().TrunkChanged) p.hooks().TrunkChanged();
}

void trunk::run(std::stop_token stop) {
  if (!on) {
    setState("off", "");
    return;
  }
  base::Clock& clock = p.clock();
  auto next = clock.Now();
  for (;;) {
    step(stop);
    // A late wake-up skips the ticks it missed instead of stepping several times in a row.
    const auto now = clock.Now();
    next += kStep;
    if (next <= now) next += ((now - next) / kStep + 1) * kStep;
    std::unique_lock lock(kickMu_);
    waiting_ = true;
    ++rounds_;
    clock.WaitUntil(lock, kickCv_, next, stop, [this] { return kicked_; });
    waiting_ = false;
    kicked_ = false;
    if (stop.stop_requested()) return;
  }
}

void trunk::step(std::stop_token stop) {
  const auto now = p.clock().Now();
  if (!cfg.server.empty() || !cfg.outbound_proxy.empty()) {
    // A failed resolution is back-dated so that the next attempt comes 30 s later, also while
    // no address was ever known.
    bool due = false;
    {
      std::lock_guard g(mu);
      due = !resolved || now - *resolved > kReresolve;
    }
    if (due) {
      if (auto r = resolve(stop); !r) {
        if (stop.stop_requested()) return;
        setState("failed", r.error().Message());
        std::lock_guard g(mu);
        resolved = now - (kReresolve - kResolveRetry);
        return;
      }
    }
  }

  if (cfg.registration == "send") {
    bool call = false;
    {
      std::lock_guard g(mu);
      const bool due = nextReg && now >= *nextReg;
      call = due || state.empty() || (state == "failed" && !nextReg);
    }
    if (call) sendRegister(cfg.expiration, stop);
  } else if (cfg.registration == "receive") {
    bool present = false;
    {
      std::lock_guard g(mu);
      present = contact && now < contactExp;
    }
    setState(present ? "ok" : "waiting", "");
  } else {
    setState("nonreg", "");
  }

  if (cfg.qualify_frequency > 0) {
    bool probe = false;
    {
      std::lock_guard g(mu);
      if (!nextQual || now >= *nextQual) {
        nextQual = now + Secs(cfg.qualify_frequency);
        probe = true;
      }
    }
    if (probe) tasks_.Go([this](std::stop_token st) { qualify(st); });
  }
}

void trunk::sendRegister(std::int64_t expiry, std::stop_token stop, TimePoint until) {
  const Target tg = target();
  if (!tg.addr) return;
  const base::Addr to = *tg.addr;
  bool wasOK = false;
  if (expiry > 0) {
    {
      std::lock_guard g(mu);
      wasOK = state == "ok";
    }
    setState("registering", lastErr());
  }

  const std::string uri = !cfg.server_uri.empty() ? cfg.server_uri : "sip:" + tg.host;
  const std::string aor = !cfg.client_uri.empty() ? cfg.client_uri : "sip:" + cfg.username + "@" + cfg.server;
  const std::string ourIP = p.ourIP(to);
  const std::string contactHdr = fmt::format("<sip:{}@{}:{}>", cfg.Contact(), ourIP, p.SIPPort());
  const std::string from = "<" + aor + ">;tag=" + sip::NewTag();
  std::int64_t seq = 0;
  {
    std::lock_guard g(mu);
    seq = regSeq + 1;
  }
  const auto build = [&](std::int64_t n) {
    sip::Msg m;
    m.Request = true;
    m.Method = "REGISTER";
    m.SetURI(uri);
    m.Add("Via", p.viaFor(to));
    m.Add("Max-Forwards", "70");
    m.Add("From", from);
    m.Add("To", "<" + aor + ">");
    m.Add("Call-ID", regCall);
    m.Add("CSeq", fmt::format("{} REGISTER", n));
    m.Add("Contact", contactHdr);
    m.Add("Expires", std::to_string(expiry));
    m.Add("Allow", kRegisterAllow);
    if (cfg.support_path) m.Add("Supported", "path");
    m.Add("User-Agent", PBX::kUserAgent);
    return m;
  };
  const Final res = send(build, seq, to, stop, until);
  {
    std::lock_guard g(mu);
    regSeq = seq;
  }
  if (expiry == 0) return;
  // Cut short by the trunk's close: the attempt says nothing about the provider.
  if (!res.resp && stop.stop_requested()) return;

  const auto now = p.clock().Now();
  const base::Time wall = p.now();
  if (res.resp && res.resp->Status >= 200 && res.resp->Status <= 299) {
    const std::int64_t g = Granted(*res.resp, ourIP, expiry);
    {
      std::lock_guard lock(mu);
      fails = 0;
      regUntil = wall + Secs(g);
      nextReg = now + RefreshAfter(g);
    }
    setState("ok", "");
    if (!wasOK) logf("зарегистрирован на {}", to.String());
    return;
  }

  int code = 408;
  std::string text = "провайдер не отвечает";
  if (res.resp) {
    code = res.resp->Status;
    text = fmt::format("{} {}", code, res.resp->Reason);
  }
  std::optional<std::int64_t> delay;  // none: no further attempt
  if ((code == 401 || code == 407) && !res.answered) {
    text = "провайдер требует пароль, а аутентификация для исходящих выключена";
  } else if (code == 403 || code == 401 || code == 407) {
    text = "провайдер отклонил логин или пароль (" + text + ")";
    if (!cfg.permanent_auth_reject && cfg.forbidden_retry > 0) delay = cfg.forbidden_retry;
  } else if (code == 408 || code == 480 || code == 500 || code == 503 || code == 504) {
    delay = cfg.retry_interval;
  } else if (cfg.fatal_retry > 0) {
    delay = cfg.fatal_retry;
  }
  std::int64_t n = 0;
  {
    std::lock_guard g(mu);
    n = ++fails;
    if (fails >= cfg.max_retries) delay.reset();
    if (delay) {
      nextReg = now + Secs(*delay);
    } else {
      nextReg.reset();
    }
  }
  setState(delay ? "failed" : "stopped", text);
  if (n == 1 || !delay) logf("⚠ регистрация не прошла: {}", text);
}

trunk::Final trunk::send(const std::function<sip::Msg(std::int64_t)>& build, std::int64_t& seq,
                         const base::Addr& to, std::stop_token stop, TimePoint until) {
  const auto exchange = [&](sip::Msg req) {
    auto tx = p.transport().Request(std::move(req), to);
    auto resp = waitFinal(tx, stop, until);
    // Given up before its final: the transport stops repeating the request, and an answer that
    // comes later is a stray one, which changes nothing.
    if (!tx->HasFinal()) p.transport().Abandon(tx);
    return resp;
  };
  auto resp = exchange(build(seq));
  if (!resp || (resp->Status != 401 && resp->Status != 407) || !cfg.SendsAuth() || stop.stop_requested()) {
    return {std::move(resp), false};
  }
  ++seq;
  sip::Msg again = build(seq);
  const bool proxy = resp->Status == 407;
  const std::string challenge(resp->Get(proxy ? "Proxy-Authenticate" : "WWW-Authenticate"));
  again.Add(proxy ? "Proxy-Authorization" : "Authorization",
            sip::Answer(challenge, again.Method, again.URI, cfg.AuthUser(), cfg.secret));
  return {exchange(std::move(again)), true};
}

}  // namespace orbalt::pbx

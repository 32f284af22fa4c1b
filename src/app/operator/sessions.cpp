// The operator registry and the operators' sessions: resolution of every request of the
// workplace, login, and what a configuration change takes away.
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/panel/login.h"
#include "app/panel/sessions.h"
#include "app/panel/web.h"
#include "rtp/session.h"
#include "softphone/phone.h"
#include "ws/conn.h"

namespace orbalt::app {

operators::operators(std::int64_t rtpMax, base::Clock::TimePoint now)
    : ports(rtp::NewPorts(static_cast<int>(rtpMax + kPortsFrom), static_cast<int>(rtpMax + kPortsTo))),
      nextSweep(now + Sessions::kSweepEvery) {}

void operators::sweepLocked(base::Clock::TimePoint now) {
  nextSweep = now + Sessions::kSweepEvery;
  std::erase_if(ses, [now](const auto& e) { return now > e.second.expires; });
}

namespace {

// Marks a bridge closed: a connection still starting its agent closes what it started, the
// pending grace timer ends, and the browser's sending side is no longer fed. The caller holds
// the bridge's lock; the connection's own task stops its sending side.
void closeLocked(opPhone& p) {
  p.closed = true;
  p.link = nullptr;
  if (p.timer) std::exchange(p.timer, nullptr)->Fire();
}

}  // namespace

operators& App::ops() {
  std::call_once(opsOnce_, [this] {
    ops_ = std::make_unique<operators>(store_->Get().network.rtp_max, clock().Now());
    opsMade_.store(true);
  });
  return *ops_;
}

void App::startOpSession(http::Response& w, std::string_view ext, bool admin) {
  const std::string t = token();
  const auto at = clock().Now();
  auto& o = ops();
  {
    std::lock_guard g(o.mu);
    o.sweepLocked(at);
    o.ses.insert_or_assign(t, opSession{std::string(ext), admin, at + operators::kLife});
  }
  w.Header().Add("Set-Cookie", fmt::format("{}={}; Path=/; Expires={}; HttpOnly; SameSite=Strict", kOpCookie, t,
                                           (now() + operators::kCookieLife).RFC1123()));
}

std::optional<opUser> App::opExt(const http::Request& r) {
  const auto t = r.Cookie(kOpCookie);
  if (!t) return std::nullopt;
  const auto at = clock().Now();
  opSession s;
  {
    auto& o = ops();
    std::lock_guard g(o.mu);
    if (at >= o.nextSweep) o.sweepLocked(at);
    const auto it = o.ses.find(*t);
    if (it == o.ses.end()) return std::nullopt;
    if (at > it->second.expires) {
      o.ses.erase(it);
      return std::nullopt;
    }
    it->second.expires = at + operators::kLife;
    s = it->second;
  }
  opUser u{{}, store_->Get()};
  const store::Extension* e = u.cfg.Ext(s.ext);
  if (e == nullptr) return std::nullopt;
  if (!s.admin) {
    if (!e->web.enabled) return std::nullopt;
    u.ext = *e;
    return u;
  }
  // The administrator's workplace follows the panel's own session, which this renews too.
  if (e->number != u.cfg.admin.ext || !sessionOK(r)) return std::nullopt;
  u.ext = *e;
  u.ext.web.enabled = true;
  u.ext.web.perms = store::FullPerms();
  return u;
}

bool App::opIsAdmin(const http::Request& r) {
  const auto t = r.Cookie(kOpCookie);
  if (!t) return false;
  auto& o = ops();
  std::lock_guard g(o.mu);
  const auto it = o.ses.find(*t);
  return it != o.ses.end() && it->second.admin;
}

void App::opLogin(http::Response& w, http::Request& r) {
  auto read = readLogin(w, r);
  if (!read) return;
  loginBody& b = *read;
  const store::Config cfg = store_->Get();
  const std::string ip = remoteText(r);
  const std::string host(hostOf(r.RemoteAddr()));
  const store::Extension* e = cfg.ExtByLogin(b.login);
  if (e != nullptr && e->web.CheckWeb(b.password)) {
    ipg_->Succeeded(ip);
    startOpSession(w, e->number, false);
    Logf("👤 Оператор {} ({}) вошёл в программу с {}", e->number, e->name, host);
    auditAs(e->number + " (" + e->name + ")", "вход в программу оператора с " + host);
    return writeOK(w);
  }
  // Unknown logins and wrong passwords are answered alike: the answer tells no login apart.
  refuseLogin(*this, w, r, b.login,
              {"программа оператора", "неверный пароль программы оператора",
               "Слишком много неверных паролей — вход с этого компьютера заблокирован"});
}

void App::syncOperators(const store::Config& cfg) {
  // The administrator's desk phone follows the configuration first.
  deskSync(cfg);
  if (!opsMade_.load()) return;
  auto& o = *ops_;
  std::vector<std::pair<std::string, std::shared_ptr<opPhone>>> closing;
  {
    std::lock_guard g(o.mu);
    for (const auto& [ext, p] : o.phones) {
      const store::Extension* e = cfg.Ext(ext);
      if (e == nullptr || (!e->web.enabled && ext != cfg.admin.ext) || e->password != p->pass) {
        closing.emplace_back(ext, p);
      }
    }
    // Permissions, names and the rest are read afresh at every request: only access ends here.
    std::erase_if(o.ses, [&cfg](const auto& entry) {
      const opSession& s = entry.second;
      const store::Extension* e = cfg.Ext(s.ext);
      return e == nullptr || (!s.admin && !e->web.enabled) || (s.admin && s.ext != cfg.admin.ext);
    });
  }
  for (const auto& [ext, p] : closing) closeOpPhone(ext, p);
}

void App::closeOpPhone(std::string_view ext, const std::shared_ptr<opPhone>& p) {
  auto& o = ops();
  {
    std::lock_guard g(o.mu);
    // A newer bridge under the same number is left alone.
    if (const auto it = o.phones.find(ext); it != o.phones.end() && it->second == p) o.phones.erase(it);
  }
  std::shared_ptr<softphone::Phone> ph;
  std::shared_ptr<ws::Conn> conn;
  {
    std::lock_guard g(p->mu);
    ph = std::exchange(p->ph, nullptr);
    conn = std::exchange(p->conn, nullptr);
    closeLocked(*p);
  }
  if (conn) (void)conn->Close();
  if (ph) ph->Close();
}

void App::closeOps() {
  if (!opsMade_.load()) return;
  std::map<std::string, std::shared_ptr<opPhone>, std::less<>> phones;
  {
    std::lock_guard g(ops_->mu);
    phones.swap(ops_->phones);
  }
  std::vector<std::shared_ptr<softphone::Phone>> agents;
  for (const auto& [ext, p] : phones) {
    std::shared_ptr<ws::Conn> conn;
    {
      std::lock_guard g(p->mu);
      if (p->ph) agents.push_back(std::exchange(p->ph, nullptr));
      conn = std::exchange(p->conn, nullptr);
      closeLocked(*p);
    }
    if (conn) (void)conn->Close();
  }
  // Each agent un-registers and waits for the exchange's answer: side by side, not in turn.
  std::vector<std::jthread> closing;
  closing.reserve(agents.size());
  for (auto& ph : agents) closing.emplace_back([ph] { ph->Close(); });
}

}  // namespace orbalt::app

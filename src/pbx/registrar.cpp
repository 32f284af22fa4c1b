// The exchange's own registrar: phones, softphones and the operator application register their
// extension here with digest authentication, up to four devices per extension.
#include "base/utf8.h"
#include "pbx/pbx.h"
#include "sip/text.h"

namespace orbalt::pbx {

namespace {

// Answers REGISTER requests and keeps, for each extension, the list of devices it can be reached
// on. doRegister sends what registerReply returns; registerReply checks the password through
// password(), hands trunk users to trunkRegister, and then lists, removes or replaces bindings in
// regs_. A refreshed binding goes to the front of its list, and both the device limit and
// registration() rely on that order. regs_ is read and written under mu_, which callers of the
// functions ending in Locked must already hold.
constexpr std::int64_t kDefaultExpires = 300;
constexpr std::int64_t kMinExpires = 60;
constexpr std::int64_t kMaxExpires = 3600;

// The seconds a REGISTER asks for: the Expires header (300 when absent), replaced by the
// Contact's expires parameter when it has one; anything that is not an integer, and anything
// below zero, is 0.
std::int64_t Requested(const sip::Msg& req, std::string_view contact) {
  std::int64_t secs = kDefaultExpires;
  if (!req.GetAll("Expires").empty()) secs = sip::Atoi(req.Get("Expires")).value_or(0);
  // The Contact's parameter wins over the header: Expires 600 with ";expires=0" gives 0, a
  // removal. An empty parameter leaves the header's value standing.
  if (const std::string p = sip::Param(contact, "expires"); !p.empty()) secs = sip::Atoi(p).value_or(0);
  return secs < 0 ? 0 : secs;
}

// Zero passes through unchanged because registerReply takes it as a removal; other values are
// brought into 60 to 3600, so 20 becomes 60 and 7200 becomes 3600.
std::int64_t Granted(std::int64_t requested) {
  if (requested > kMaxExpires) return kMaxExpires;
  if (requested > 0 && requested < kMinExpires) return kMinExpires;
  return requested;
}

std::string_view Label(std::string_view userAgent) {
  return IsOperatorApp(userAgent) ? "Программа оператора" : "Телефон";
}

std::string_view OrDash(std::string_view s) { return s.empty() ? std::string_view("—") : s; }

}  // namespace

std::string SIPDate(const base::Time& t) { return t.RFC1123(); }

void PBX::doRegister(const sip::Msg& req) {
  // No value means that trunkRegister has taken the request over, so nothing is sent from here.
  if (auto resp = registerReply(req)) respond(req, std::move(*resp));
}

std::optional<sip::Msg> PBX::registerReply(const sip::Msg& req) {
  const base::Addr src = req.Src;
  if (closing()) return sip::NewResponse(req, 503, sip::NewTag());

  // Who is registering.
  const auto checked = auth_->Check(req.Get("Authorization"), "REGISTER",
                                    [this](std::string_view user) { return password(user); });
  const std::string userAgent(req.Get("User-Agent"));
  const std::string toUser = sip::URIUser(sip::AddrURI(req.Get("To")));
  switch (checked.result) {
    case sip::CheckResult::kNoCredentials:
    case sip::CheckResult::kStale: {
      const bool stale = checked.result == sip::CheckResult::kStale;
      // A first request without credentials is a normal step of digest authentication, so only one
      // from a public address is noted. The key holds the IP without the port, so a new source
      // port does not make a new key.
      if (!stale && !src.Empty() && !isPrivate(src)) {
        noteOnce("reg|" + toUser + "|" + src.IP(), "→ Запрос регистрации номера {} с {} ({})", OrDash(toUser),
                 src.String(), OrDash(userAgent));
      }
      auto resp = sip::NewResponse(req, 401, sip::NewTag());
      resp.Add("WWW-Authenticate", auth_->Challenge(stale));
      return resp;
    }
    case sip::CheckResult::kRefused:
      authFailed(src, checked.user);
      return sip::NewResponse(req, 403, sip::NewTag());
    case sip::CheckResult::kValid:
      // Success is reported as soon as the password matches; the refusals further down concern
      // settings and do not go through authFailed.
      if (!src.Empty() && hooks_.Guard) hooks_.Guard->Succeeded(src.IP());
      break;
  }
  const std::string& user = checked.user;
  const auto cfg = config();
  // Extensions come before trunks, the same order as in password(), so the account signed in to is
  // the one whose password was checked.
  if (cfg->Ext(user) == nullptr) {
    if (auto t = trunkByUser(user)) {
      trunkRegister(t, req);
      return std::nullopt;
    }
    // Only a configuration change between the password look-up and here leads to this.
    return sip::NewResponse(req, 403, sip::NewTag());
  }
  if (!wanAllowed(user, src)) {
    logf("⚠ Номер {}: подключение из интернета ({}) запрещено в настройках номера", user, src.String());
    return sip::NewResponse(req, 403, sip::NewTag());
  }
  // A To header without a user part passes; the login alone then decides the extension.
  if (!toUser.empty() && toUser != user) {
    noteOnce("to|" + user + "|" + toUser,
             "⚠ Регистрация отклонена: логин «{}», а номер в запросе «{}» — в настройках телефона они "
             "должны совпадать",
             user, toUser);
    return sip::NewResponse(req, 403, sip::NewTag());
  }

  // For how long.
  const std::string contact(req.Get("Contact"));
  const std::int64_t granted = Granted(Requested(req, contact));
  const std::string uri = sip::AddrURI(contact);
  // Two clocks: t decides when a binding lapses, while the wall time goes into the Registration
  // and the Date header.
  const auto t = clock_.Now();
  const base::Time wall = now();

  std::unique_lock lock(mu_);
  // Asked again under the lock, since closing may have begun while the password was being checked.
  if (closingLocked_) return sip::NewResponse(req, 503, sip::NewTag());
  auto live = liveLocked(user, t);

  // Handled before removal, so a request without a Contact but with Expires 0 lists the bindings
  // and removes none.
  if (contact.empty()) {  // a query: the live bindings
    std::vector<std::pair<std::string, std::int64_t>> list;
    for (const auto& b : live) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(b->expires - t).count();
      // A binding in its grace period is still live though its time has run out; it is shown with
      // 0 seconds, not a negative number.
      list.emplace_back(b->reg.Contact, left < 0 ? 0 : left);
    }
    lock.unlock();
    auto resp = sip::NewResponse(req, 200, sip::NewTag());
    for (const auto& [c, left] : list) resp.Add("Contact", fmt::format("<{}>;expires={}", c, left));
    return resp;
  }

  if (sip::Trim(contact) == "*" || granted == 0) {  // removal
    const bool all = sip::Trim(contact) == "*";
    bool app = false;
    std::vector<std::shared_ptr<binding>> kept;
    for (auto& b : live) {
      if (all || b->reg.Contact == uri) {
        app = app || IsOperatorApp(b->reg.UserAgent);
      } else {
        kept.push_back(std::move(b));
      }
    }
    // The entry is erased when no device is left, so no empty list stays in regs_. Writing back
    // what was kept also drops the bindings that liveLocked left out.
    if (kept.empty()) {
      regs_.erase(user);
    } else {
      regs_.insert_or_assign(user, std::move(kept));
    }
    lock.unlock();
    if (app) {
      logf("Программа оператора {} закрыта", user);
    } else {
      logf("Телефон {} отключился", user);
    }
    return sip::NewResponse(req, 200, sip::NewTag());
  }

  auto nb = std::make_shared<binding>();
  nb->reg.Ext = user;
  nb->reg.Contact = uri;
  nb->reg.Addr = src;
  nb->reg.Expires = wall + std::chrono::seconds(granted);
  nb->reg.UserAgent = userAgent;
  nb->reg.CallID = std::string(req.CallID());
  nb->expires = t + std::chrono::seconds(granted);
  // Another binding of this very device (same Contact, same Call-ID, or a phone behind NAT
  // that changed its Call-ID but kept address and User-Agent) is replaced, not added to.
  std::optional<base::Addr> prevAddr;
  // The new binding goes first and the others keep their order, so the list runs from the latest
  // refresh to the oldest.
  std::vector<std::shared_ptr<binding>> list{nb};
  for (auto& b : live) {
    const Registration& r = b->reg;
    // The empty check keeps two devices that send no Call-ID from being taken for one.
    const bool same = r.Contact == uri || (!r.CallID.empty() && r.CallID == nb->reg.CallID) ||
                      (r.Addr == src && r.UserAgent == userAgent);
    if (!same) {
      list.push_back(std::move(b));
    } else if (!prevAddr) {
      // Several old bindings may match; all are dropped, and the most recently refreshed one
      // supplies the previous address and LastSeen.
      prevAddr = r.Addr;
      nb->reg.LastSeen = r.LastSeen;
    }
  }
  // A fifth device pushes out the one refreshed longest ago.
  if (list.size() > kMaxDevices) list.resize(kMaxDevices);
  regs_.insert_or_assign(user, std::move(list));
  lock.unlock();

  // A refresh from the same address and port is not logged; a new device or a changed address is.
  if (!prevAddr || *prevAddr != src) {
    const bool push = base::ToLower(userAgent).find("sipis") != std::string::npos;
    logf("✔ {} {} в сети: {} ({}){}", Label(userAgent), user, src.String(), OrDash(userAgent),
         push ? " — push-сервер Acrobits держит номер, пока Groundwire в фоне" : "");
  }
  auto resp = sip::NewResponse(req, 200, sip::NewTag());
  // Returns the granted time, not the requested one: a phone that asked for 20 s reads 60 here.
  resp.Add("Contact", fmt::format("<{}>;expires={}", uri, granted));
  resp.Add("Expires", std::to_string(granted));
  resp.Add("Date", SIPDate(wall));
  return resp;
}

std::optional<std::string> PBX::password(std::string_view user) {
  // Digest over an empty secret checks nothing: an extension or a trunk without a password
  // cannot sign in.
  if (user.empty()) return std::nullopt;
  const auto cfg = config();
  if (const store::Extension* e = cfg->Ext(user)) {
    // An extension with an empty password ends the search; a trunk of the same name is not tried.
    if (e->password.empty()) return std::nullopt;
    return e->password;
  }
  if (auto t = trunkByUser(user)) {
    auto secret = trunkPassword(t);
    if (secret && !secret->empty()) return secret;
  }
  return std::nullopt;
}

void PBX::authFailed(const base::Addr& src, std::string_view user) {
  logf("⚠ Неверный пароль SIP: «{}» с {}", user, src.String());
  if (!src.Empty() && hooks_.Guard) hooks_.Guard->Failed(src.IP(), fmt::format("SIP {}", user));
}

// An empty or private source passes without a look at the settings; from elsewhere the extension
// must exist and have allow_wan set.
bool PBX::wanAllowed(std::string_view user, const base::Addr& src) {
  if (src.Empty() || isPrivate(src)) return true;
  const auto cfg = config();
  const store::Extension* e = cfg->Ext(user);
  return e != nullptr && e->allow_wan;
}

// Leaves out bindings from the moment expires + kGrace is reached, but does not erase them from
// regs_. The result is a new vector, so registerReply can move pointers out of it without
// disturbing the stored list.
std::vector<std::shared_ptr<PBX::binding>> PBX::liveLocked(std::string_view ext, TimePoint t) {
  std::vector<std::shared_ptr<binding>> out;
  auto it = regs_.find(ext);
  if (it == regs_.end()) return out;
  for (const auto& b : it->second) {
    if (t < b->expires + kGrace) out.push_back(b);
  }
  return out;
}

// Filters only the returned list: an unreachable device stays registered and still counts towards
// the device limit.
std::vector<std::shared_ptr<PBX::binding>> PBX::reachableLocked(std::string_view ext, TimePoint t) {
  auto out = liveLocked(ext, t);
  std::erase_if(out, [](const auto& b) { return b->reg.Unreachable(); });
  return out;
}

std::optional<Registration> PBX::registration(std::string_view ext) {
  const auto t = clock_.Now();
  std::lock_guard g(mu_);
  auto list = reachableLocked(ext, t);
  if (list.empty()) return std::nullopt;
  // The front is the reachable device that refreshed last.
  return list.front()->reg;
}

std::vector<Registration> PBX::registrations(std::string_view ext) { return copies(ext, true); }

std::vector<Registration> PBX::allRegistrations(std::string_view ext) { return copies(ext, false); }

// Copies each Registration while mu_ is held, so the caller can read the result after the lock is
// gone.
std::vector<Registration> PBX::copies(std::string_view ext, bool reachableOnly) {
  const auto t = clock_.Now();
  std::vector<Registration> out;
  std::lock_guard g(mu_);
  for (const auto& b : reachableOnly ? reachableLocked(ext, t) : liveLocked(ext, t)) out.push_back(b->reg);
  return out;
}

}  // namespace orbalt::pbx

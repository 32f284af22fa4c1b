// The owner, the IP guard's settings and bans, the program itself and the server language.
#include <chrono>

#include "app/app.h"
#include "app/panel/web.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "ipguard/rules.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;

// The answer to GET on the security section: the stored settings, the bans now in force, and the
// address the request came from, so the page can show the administrator which one is theirs.
struct securityView {
  store::Security settings;
  // Left unset when nobody is banned, and an unset list encodes as null rather than [].
  base::List<ipguard::Ban> bans;
  std::string your_ip;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("settings", &securityView::settings),
                                                         base::json::Field("bans", &securityView::bans),
                                                         base::json::Field("your_ip", &securityView::your_ip));
};

// Read by both the ban and the unban actions; unban looks only at ip. A field the body leaves out
// keeps its default, so a ban without minutes arrives as 0.
struct banBody {
  std::string ip;
  std::int64_t minutes = 0;
  std::string reason;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("ip", &banBody::ip), base::json::Field("minutes", &banBody::minutes),
                         base::json::Field("reason", &banBody::reason));
};

// The answer to lifting all bans at once: how many UnbanAll reported.
struct unbanned {
  std::int64_t unbanned = 0;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("unbanned", &unbanned::unbanned));
};

struct systemInfo {
  std::string dir;
  base::List<std::string> ips;
  serviceState service;
  // Taken from the running engine, not from the stored configuration, so the two differ after the
  // port is edited and before a restart.
  std::int64_t sip_port = 0;
  base::Time started;
  std::string version;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("dir", &systemInfo::dir), base::json::Field("ips", &systemInfo::ips),
      base::json::Field("service", &systemInfo::service), base::json::Field("sip_port", &systemInfo::sip_port),
      base::json::Field("started", &systemInfo::started), base::json::Field("version", &systemInfo::version));
};

struct forcedBody {
  std::string forced;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("forced", &forcedBody::forced));
};

// Serves both as the PUT body and as the answer, where lang is the stored language after
// normalising.
struct langBody {
  std::string lang;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("lang", &langBody::lang));
};

struct serviceBody {
  bool on = false;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("on", &serviceBody::on));
};

// Rules kept as written, without blank ones.
void clean(base::List<store::IPRule>& rules) {
  std::erase_if(rules, [](store::IPRule& r) {
    r.rule = std::string(base::TrimSpace(r.rule));
    r.note = std::string(base::TrimSpace(r.note));
    return r.rule.empty();
  });
}

}  // namespace

// POST and PUT do the same thing: replace both owner fields at once. A field missing from the body
// is therefore empty, not left as it was.
void App::apiOwner(http::Response& w, http::Request& r) {
  if (r.Method() == "GET") return writeJSON(w, store_->Get().owner);
  if (r.Method() != "POST" && r.Method() != "PUT") return failMethod(w);
  store::Owner o;
  if (auto read = readJSON(r, o); !read) return fail(w, 400, read.error().Message());
  o.company = std::string(base::TrimSpace(o.company));
  o.phone = std::string(base::TrimSpace(o.phone));
  // Checked after trimming, so the values judged are exactly the values stored and sent back.
  if (auto ok = checkOwner(o.company, o.phone); !ok) return fail(w, 400, ok.error().Message());
  auto saved = store_->Update([&o](store::Config& c) -> base::Result<> {
    c.owner = o;
    return {};
  });
  if (!saved) return fail(w, 400, saved.error().Message());
  writeJSON(w, o);
}

// With no second path segment the section itself is read or replaced; "ban" and "unban" act on the
// guard directly and leave the stored settings alone. Any other action is a 404.
void App::apiSecurity(http::Response& w, http::Request& r, const std::vector<std::string>& seg) {
  const std::string action = seg.size() > 1 ? seg[1] : std::string();
  if (action.empty()) {
    if (r.Method() == "GET") {
      securityView v;
      v.settings = store_->Get().security;
      const auto bans = ipg_->Bans();
      if (!bans.empty()) v.bans = base::List<ipguard::Ban>(bans.begin(), bans.end());
      v.your_ip = remoteText(r);
      return writeJSON(w, v);
    }
    if (r.Method() != "PUT") return failMethod(w);
    // The body is the whole section: what it leaves out is zero.
    store::Security s;
    if (auto read = readJSON(r, s); !read) return fail(w, 400, read.error().Message());
    // Cleaning must come before Validate and the address check below, so that blank rows from the
    // form are dropped rather than judged.
    clean(s.white);
    clean(s.black);
    if (auto ok = ipguard::Validate(s); !ok) return fail(w, 400, ok.error().Message());
    // A rule that shuts out the administrator's own address would end this very session; from
    // this computer nothing can be shut out.
    if (const auto me = remoteIP(r); me && !me->Loopback()) {
      for (const auto& rule : s.black) {
        const auto parsed = ipguard::ParseRule(rule.rule);
        if (parsed && parsed->Matches(*me)) {
          return fail(w, 400, fmt::format("правило «{}» закрывает ваш собственный адрес {}", rule.rule, me->String()));
        }
      }
    }
    auto saved = store_->Update([&s](store::Config& c) -> base::Result<> {
      c.security = s;
      return {};
    });
    if (!saved) return fail(w, 400, saved.error().Message());
    Logf("Настройки защиты изменены");
    return writeOK(w);
  }
  if (action == "ban") {
    if (r.Method() != "POST") return failMethod(w);
    banBody b;
    if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
    const std::string_view ip = base::TrimSpace(b.ip);
    // Addresses, not texts: "::ffff:10.0.0.7" is 10.0.0.7.
    const auto me = remoteIP(r);
    const auto target = ipguard::IP::Parse(ip);
    // Needs both addresses to parse. A text that is no address skips this test and is left for
    // BanNow to refuse.
    if (me && target && *me == *target) return fail(w, 400, "это ваш собственный адрес");
    if (auto ok = ipg_->BanNow(ip, b.minutes, base::TrimSpace(b.reason)); !ok) return fail(w, 400, ok.error().Message());
    return writeOK(w);
  }
  if (action == "unban") {
    if (r.Method() != "POST") return failMethod(w);
    banBody b;
    (void)readJSON(r, b);  // a body that does not decode names no address
    const std::string_view ip = base::TrimSpace(b.ip);
    // "*" lifts every ban and answers with the count. A single address gets a plain OK whether or
    // not it was banned.
    if (ip == "*") return writeJSON(w, unbanned{ipg_->UnbanAll()});
    ipg_->Unban(ip);
    return writeOK(w);
  }
  fail(w, 404, "нет такого действия");
}

// Support means the host program supplied the serviceControl callback. Whether the service is
// installed is asked afresh on each call, so a switch that finishes later shows up in the next
// read; without that callback it reads as false.
serviceState App::serviceInfo() const {
  const bool supported = static_cast<bool>(opts_.serviceControl);
  return serviceState{supported, opts_.serviceInstalled ? opts_.serviceInstalled() : false, serviceMode_};
}

// Any method but POST is a read. For POST the body is decoded before support is checked, so a
// malformed body gets the decoding error even where the service cannot be switched.
void App::apiService(http::Response& w, http::Request& r) {
  if (r.Method() != "POST") return writeJSON(w, serviceInfo());
  serviceBody b;
  if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
  if (!opts_.serviceControl) return fail(w, 400, "фоновый режим здесь недоступен");
  // A process already running in service mode does not switch itself; the callback is not reached.
  if (serviceMode_) {
    return fail(w, 400,
                "сейчас АТС работает в фоновом режиме: откройте Orbalt на этом компьютере (войдите в систему) и "
                "повторите");
  }
  // The audit entry follows only a successful call, so refused switches leave no trace in it.
  if (auto switched = opts_.serviceControl(b.on, dir_); !switched) return fail(w, 400, switched.error().Message());
  audit(adminActor(), "{}", b.on ? "включил работу до входа в систему" : "выключил работу до входа в систему");
  writeOK(w);
}

// The bare section is a read whatever the method; "restart", "shutdown" and "hours" insist on
// POST, since they change something.
void App::apiSystem(http::Response& w, http::Request& r, const std::vector<std::string>& seg) {
  const std::string action = seg.size() > 1 ? seg[1] : std::string();
  if (action.empty()) {
    systemInfo s;
    s.version = Version;
    s.dir = dir_.string();
    s.started = started_;
    const auto ips = localIPs();
    s.ips = base::List<std::string>(ips.begin(), ips.end());
    s.sip_port = pbx_->SIPPort();
    s.service = serviceInfo();
    return writeJSON(w, s);
  }
  if (action == "service") return apiService(w, r);
  if (action == "restart" || action == "shutdown") {
    if (r.Method() != "POST") return failMethod(w);
    writeOK(w);
    // The answer goes out first; the page then waits for the program to go.
    tasks_.Go([this, restart = action == "restart"](std::stop_token stop) {
      // The wait ends early if the task is stopped, and Shutdown runs only when SleepFor returns
      // true. The restart flag is captured by value because the action string belongs to a request
      // that is over by then.
      if (clock().SleepFor(300ms, stop)) Shutdown(restart);
    });
    return;
  }
  if (action == "hours") {
    if (r.Method() != "POST") return failMethod(w);
    forcedBody b;
    if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
    // Any text: the engine reads "open" and "closed", anything else follows the schedule.
    auto saved = applyConfig([&b](store::Config& c) -> base::Result<> {
      c.hours.forced = b.forced;
      return {};
    });
    if (!saved) return fail(w, 400, saved.error().Message());
    return writeOK(w);
  }
  fail(w, 404, "нет такого действия");
}

// A PUT that succeeds falls through to the same answer as GET, so the caller sees the language
// really stored, which may differ from the one asked for.
void App::apiLang(http::Response& w, http::Request& r) {
  if (r.Method() != "GET") {
    if (r.Method() != "PUT") return failMethod(w);
    langBody b;
    if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
    const std::string lang = i18n::Norm(b.lang);
    auto saved = store_->Update([&lang](store::Config& c) -> base::Result<> {
      c.language = lang;
      return {};
    });
    if (!saved) return fail(w, 500, saved.error().Message());
    // Switched only after the save succeeded; a failed save returns above and leaves the running
    // language as it was.
    i18n::SetLang(lang);
  }
  writeJSON(w, langBody{i18n::Norm(store_->Get().language)});
}

}  // namespace orbalt::app

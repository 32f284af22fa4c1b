// The API dispatcher: the paths open before login, then the administrator's session and the
// header that keeps other sites' pages from posting here, then the sections.
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/panel/web.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "store/password.h"
#include "vault/file.h"

namespace orbalt::app {
namespace {

// Maps on the wire: the keys in byte order.
// The data folder only for this computer, where another copy of the program asks which folder
// the panel's port serves.
struct pingInfo {
  // api() fills this struct by position, and all four members are strings, so a changed order here
  // would compile and swap the values silently. An empty data is left out of the JSON altogether.
  std::string app;
  std::string data;  // only to this computer
  std::string mode;
  std::string version;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("app", &pingInfo::app), base::json::OmitEmpty("data", &pingInfo::data),
                         base::json::Field("mode", &pingInfo::mode), base::json::Field("version", &pingInfo::version));
};

// Also answered before login, so a page can learn whether setup or a login is due. The login name
// stays unset, and its key absent, without a valid session.
struct sessionInfo {
  std::optional<std::string> admin_login;  // only when logged in
  std::string lang;
  bool local = false;
  bool logged = false;
  bool need_owner = false;
  bool setup = false;
  std::string version;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::OmitEmpty("admin_login", &sessionInfo::admin_login), base::json::Field("lang", &sessionInfo::lang),
      base::json::Field("local", &sessionInfo::local), base::json::Field("logged", &sessionInfo::logged),
      base::json::Field("need_owner", &sessionInfo::need_owner), base::json::Field("setup", &sessionInfo::setup),
      base::json::Field("version", &sessionInfo::version));
};

struct handoverBody {
  std::string token;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("token", &handoverBody::token));
};

}  // namespace

// Strips slashes at both ends and splits the rest. The result has at least one element, which lets
// api() read seg[0] unchecked: "" gives one empty segment, and "/config//x/" gives "config", ""
// and "x".
std::vector<std::string> segmentsOf(std::string_view rest) {
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  std::vector<std::string> out;
  for (;;) {
    const auto slash = rest.find('/');
    // With no slash left, the count is npos and substr takes the whole remainder, so the last
    // segment is stored before the return.
    out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

// An empty function is stored as a null pointer, which makes ui/show refuse. The shared pointer
// lets a call already running finish with the old function after a new one is set.
void App::setShowUI(ShowUI fn) {
  auto p = fn ? std::make_shared<const ShowUI>(std::move(fn)) : nullptr;
  std::lock_guard g(balloonMu_);
  showUI_ = std::move(p);
}

// The path must begin with "/api/", whose five characters are cut off. Open paths are compared
// with the whole rest, sections with the first segment only: "ping/" is not open and needs a
// session, while "log/" works like "log".
void App::api(http::Response& w, http::Request& r) {
  const std::string_view rest = std::string_view(r.Path()).substr(5);
  const std::vector<std::string> seg = segmentsOf(rest);

  if (rest == "ping") {
    return writeJSON(w, pingInfo{"Orbalt", isLocal(r) ? dir_.string() : std::string(),
                                 serviceMode_ ? "service" : "desktop", Version});
  }
  if (rest == "login") return apiLogin(w, r);
  if (rest == "setup") return apiSetup(w, r);
  if (rest == "session") {
    const bool logged = sessionOK(r);
    // One copy of the configuration serves all the fields below, so they agree with each other
    // even if it changes meanwhile.
    const store::Config cfg = store_->Get();
    sessionInfo s;
    if (logged) s.admin_login = cfg.admin.login;
    s.lang = i18n::Norm(cfg.language);
    s.local = isLocal(r);
    s.logged = logged;
    s.need_owner = cfg.owner.company.empty() || cfg.owner.phone.empty();
    s.setup = cfg.admin.password_hash.empty();
    s.version = Version;
    return writeJSON(w, s);
  }
  if (rest == "ui/show") {
    std::shared_ptr<const ShowUI> show;
    {
      // The lock covers only the copying of the pointer. The function itself runs later in a task,
      // so it can neither hold up the answer nor block setShowUI.
      std::lock_guard g(balloonMu_);
      show = showUI_;
    }
    if (r.Method() != "POST" || r.Header("X-Orbalt") != "1" || !isLocal(r) || !show) {
      return fail(w, 403, "запрос отклонён");
    }
    tasks_.Go([show](std::stop_token) { (*show)(""); });
    return writeOK(w);
  }
  // The desktop program has no session; apiHandover makes its own checks, with the token as proof.
  if (rest == "handover") return apiHandover(w, r);

  // The operator workplace has sessions and rules of its own.
  if (seg[0] == "op") return apiOp(w, r, seg);

  // The session comes before the header, so a POST lacking both gets 401. Everything below may
  // rely on a logged-in administrator.
  if (!sessionOK(r)) return fail(w, 401, "нужен вход");
  // GET passes without the header, so a section that changes something must refuse GET itself, as
  // logout and password do.
  if (r.Method() != "GET" && r.Header("X-Orbalt") != "1") return fail(w, 403, "запрос отклонён");

  const std::string& section = seg[0];
  if (section == "state") return writeJSON(w, state());
  if (section == "events") return apiEvents(w, r);
  if (section == "log") {
    const auto lines = Recent(500);
    return writeJSON(w, base::List<LogLine>(lines.begin(), lines.end()));
  }
  if (section == "audit") {
    const auto entries = auditLog(r.Query("q"), auditLimit(r.Query("limit")));
    return writeJSON(w, base::List<AuditEntry>(entries.begin(), entries.end()));
  }
  if (section == "logout") {
    if (r.Method() != "POST") return failMethod(w);
    if (const auto t = r.Cookie("orbalt_session")) sessions_.End(*t);
    return writeOK(w);
  }
  if (section == "password") {
    // apiPassword does not look at the method, so it is settled here.
    if (r.Method() != "POST") return failMethod(w);
    return apiPassword(w, r);
  }
  if (section == "alerts") {
    const auto active = Alerts();
    const auto history = AlertHistory();
    return writeJSON(w, AlertsView{{active.begin(), active.end()}, {history.begin(), history.end()}});
  }
  if (section == "owner") return apiOwner(w, r);
  if (section == "security") return apiSecurity(w, r, seg);
  if (section == "config") return apiConfig(w, r, seg);
  if (section == "system") return apiSystem(w, r, seg);
  if (section == "lang") return apiLang(w, r);
  if (section == "sounds") return apiSounds(w, r, seg);
  if (section == "ext") return apiExt(w, r, seg);
  if (section == "cdr") return apiCDR(w, r, seg);
  if (section == "stats") return apiStats(w, r);
  if (section == "reports") return apiReports(w, r, seg);
  if (section == "debuglog") return apiDebugLog(w, r, seg);
  if (section == "recordings") return apiRecording(w, r);
  if (section == "upload") return apiUpload(w, r);
  if (section == "modems") return apiModems(w, r, seg);
  if (section == "sms") return apiSMS(w, r, seg);
  // apiDial gets the segments after "dial", unlike its neighbours, which get the whole list: its
  // index 0 is their index 1.
  if (section == "dial") return apiDial(w, r, {seg.begin() + 1, seg.end()});
  if (section == "backups") return apiBackups(w, r, seg);
  if (section == "desk") return apiDesk(w, r, seg);
  if (section == "transfer") return apiTransfer(w, r, seg);
  if (section == "purge") return apiPurge(w, r, seg);
  // Returns true when it has taken the request, and then nothing more may be written. It comes
  // last, so a section named above never reaches it.
  if (apiCRM(w, r, seg, adminActor())) return;
  // Every other section arrives with its part.
  fail(w, 404, "нет такого раздела");
}

// ---- The background core's handover to the desktop program.

void App::initService() {
  // Whoever can read the data folder can read this token and ask for the handover. A failed write
  // is only logged: the core keeps working, but the file then does not offer the token.
  svcToken_ = token();
  if (auto written = vault::WriteFileAtomic(store_->Path("service.token"), svcToken_); !written) {
    Logf("⚠ фоновый режим: {}", written.error().Message());
  }
  Logf("Orbalt работает в фоновом режиме (до входа в систему)");
}

void App::apiHandover(http::Response& w, http::Request& r) {
  // One answer for every refusal, here and below, so the caller does not learn which condition
  // failed.
  if (!serviceMode_ || r.Method() != "POST" || !isLocal(r) || r.Header("X-Orbalt") != "1") {
    return fail(w, 403, "запрос отклонён");
  }
  handoverBody b;
  (void)readJSON(r, b, 4096);  // a body that does not decode leaves the token empty
  // The test for an empty svcToken_ comes first: without it an empty or undecodable body would be
  // compared with an empty secret.
  if (svcToken_.empty() || !store::SecretEqual(b.token, svcToken_)) return fail(w, 403, "запрос отклонён");
  Logf("Вход в систему: АТС переходит в программу на рабочем столе");
  // Set before the shutdown is queued, so whoever waits for the core to end already finds it true.
  handedOver_.store(true);
  writeOK(w);
  // The answer goes out first: the desktop program waits for it.
  tasks_.Go([this](std::stop_token) { Shutdown(false); });
}

}  // namespace orbalt::app

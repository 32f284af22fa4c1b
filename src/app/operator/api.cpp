// The operator API's dispatcher: login and the session probe before any session, then the
// operator's session, the header that keeps other sites' pages from acting here, and the
// sections.
#include "app/app.h"
#include "app/panel/web.h"

namespace orbalt::app {
namespace {

struct opSessionInfo {
  bool logged = false;
  std::string version;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("logged", &opSessionInfo::logged),
                                                         base::json::Field("version", &opSessionInfo::version));
};

}  // namespace

void App::apiOp(http::Response& w, http::Request& r, const std::vector<std::string>& seg) {
  const std::string section = seg.size() > 1 ? seg[1] : std::string();
  if (section == "login") return opLogin(w, r);
  const std::optional<opUser> user = opExt(r);
  if (section == "session") return writeJSON(w, opSessionInfo{user.has_value(), Version});
  // Logout ends the session its cookie names, live or not, so that a browser can always leave;
  // without one nothing changes.
  if (section == "logout") {
    if (r.Method() != "POST") return failMethod(w);
    if (r.Header("X-Orbalt") != "1") return fail(w, 403, "запрос отклонён");
    if (const auto t = r.Cookie(kOpCookie)) {
      auto& o = ops();
      std::lock_guard g(o.mu);
      o.ses.erase(*t);
    }
    return writeOK(w);
  }
  if (!user) return fail(w, 401, "нужен вход");
  if (r.Method() != "GET" && r.Header("X-Orbalt") != "1") return fail(w, 403, "запрос отклонён");
  // Every other section arrives with the operator API.
  fail(w, 404, "нет такого раздела");
}

}  // namespace orbalt::app

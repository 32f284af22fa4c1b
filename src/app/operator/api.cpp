// The operator API's dispatcher: login and the session probe before any session, then the
// operator's session, the header that keeps other sites' pages from acting here, and the
// sections.
#include "app/app.h"
#include "app/panel/web.h"
#include "deskphone/engine.h"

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
  const opUser& u = *user;

  // The operator's own small sections and the softphone.
  if (section == "me") return opMe(w, r, u);
  if (section == "ws") {
    // The administrator's workplace on this computer talks to the desk phone on its sound card.
    if (auto eng = deskLocal(r, u.ext.number)) return eng->ServeWS(w, r, "admin:" + u.ext.number);
    return opWS(w, r, u.ext);
  }
  if (section == "sip") return opSIP(w, u);
  if (section == "parts") return opParts(w, r);
  if (section == "lines") return opLines(w, r, u);
  if (section == "status") return opStatus(w, r, u);
  if (section == "lookup") return opLookup(w, r, u);
  if (section == "recording") return opRecording(w, r, u);
  if (section == "supervise") return opSupervise(w, r, u, seg);
  if (section == "colleagues") return opColleagues(w, u);
  if (section == "conference") return opConference(w, r, u);
  if (section == "desk") return opDesk(w, r, u, seg);

  // The live state, the event stream, the journal and the text messages.
  if (section == "state") return writeJSON(w, opState(u.ext, u.cfg));
  if (section == "events") return opEvents(w, r, u);
  if (section == "cdr") return opCDR(w, r, u.ext.number, u.ext.web.perms);
  if (section == "sms") return opSMS(w, r, u.ext.number, {seg.begin() + 2, seg.end()}, u.ext.web.perms);

  // The CRM, with the operator as its actor (opActor).
  if (section == "crm") return (void)apiCRM(w, r, {seg.begin() + 1, seg.end()}, opActor(u));
  if (section == "contacts") return (void)apiCRM(w, r, {seg.begin() + 1, seg.end()}, opActor(u));
  if (section == "orgs") return (void)apiCRM(w, r, {seg.begin() + 1, seg.end()}, opActor(u));
  if (section == "tickets") return (void)apiCRM(w, r, {seg.begin() + 1, seg.end()}, opActor(u));

  // The staff chat and the sticky notes of the operator's own extension.
  if (section == "chat") return apiChat(w, r, {seg.begin() + 2, seg.end()}, u.ext.number);
  if (section == "notes") return apiStickies(w, r, {seg.begin() + 2, seg.end()}, u.ext.number);

  fail(w, 404, "нет такого раздела");
}

Actor opActor(const opUser& u) { return Actor{u.ext.number, false, u.ext.web.perms}; }

}  // namespace orbalt::app

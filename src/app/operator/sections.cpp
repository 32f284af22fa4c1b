// The operator API's own small sections: who the operator is, the lines, the status flags, the
// caller's card, recordings, supervision, colleagues, the conference and the desk telephone.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/panel/web.h"
#include "base/utf8.h"

namespace orbalt::app {

using namespace std::chrono_literals;

namespace {

// A permission refusal: what is refused and whom to ask.
void refuse(http::Response& w, std::string_view what) {
  fail(w, 403, fmt::format("нет прав: {}. Обратитесь к администратору.", what));
}

// The workplace's own description, built by opMe. perms are the rights in force for the request,
// which in the administrator's workplace are all of them, whatever the configuration says of the
// extension.
struct opMeInfo {
  std::string ext;
  std::string name;
  store::Perms perms;
  std::string version;
  base::List<store::SMSTemplate> templates;
  store::Codes codes;
  std::string country;
  bool admin = false;
  bool engine = false;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("ext", &opMeInfo::ext), base::json::Field("name", &opMeInfo::name),
      base::json::Field("perms", &opMeInfo::perms), base::json::Field("version", &opMeInfo::version),
      base::json::Field("templates", &opMeInfo::templates), base::json::Field("codes", &opMeInfo::codes),
      base::json::Field("country", &opMeInfo::country), base::json::Field("admin", &opMeInfo::admin),
      base::json::Field("engine", &opMeInfo::engine));
};

// Holds the SIP password as it is, so it belongs in no answer other than that of opSIP and in no
// log.
struct opSIPInfo {
  std::string ext;
  std::string password;
  std::int64_t sip_port = 0;
  std::string name;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("ext", &opSIPInfo::ext), base::json::Field("password", &opSIPInfo::password),
      base::json::Field("sip_port", &opSIPInfo::sip_port), base::json::Field("name", &opSIPInfo::name));
};

struct opLine {
  std::string id;
  std::string name;
  bool sip = false;
  // As the engine saw the line while the list was being built; it may have changed by the time a
  // call is made.
  bool free = false;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("id", &opLine::id), base::json::Field("name", &opLine::name),
                         base::json::Field("sip", &opLine::sip), base::json::Field("free", &opLine::free));
};

struct lineChoice {
  std::string id;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("id", &lineChoice::id));
};

// Optional, so that a missing key differs from false: {"dnd":false} switches the flag off and
// leaves paused alone.
struct statusChange {
  std::optional<bool> dnd;
  std::optional<bool> paused;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("dnd", &statusChange::dnd),
                                                         base::json::Field("paused", &statusChange::paused));
};

// For a change of mode the engine is given the mode and the operator's own number; ext is read
// just when supervision starts.
struct superviseBody {
  std::string ext;
  std::string mode;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("ext", &superviseBody::ext),
                                                         base::json::Field("mode", &superviseBody::mode));
};

struct targetBody {
  std::string target;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("target", &targetBody::target));
};

// A call reads number and a transfer reads target; answering and hanging up need neither.
struct deskBody {
  std::string number;
  std::string target;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("number", &deskBody::number),
                                                         base::json::Field("target", &deskBody::target));
};

// The word of the audit line for a supervision mode; empty for a mode the engine refuses.
std::string_view superviseWord(std::string_view mode) {
  if (mode == "listen") return "прослушка";
  if (mode == "whisper") return "подсказка";
  if (mode == "barge") return "вмешательство";
  return "";
}

}  // namespace

void App::opMe(http::Response& w, http::Request& r, const opUser& u) {
  opMeInfo m;
  m.ext = u.ext.number;
  m.name = u.ext.name;
  m.perms = u.ext.web.perms;
  m.version = Version;
  m.templates = base::List<store::SMSTemplate>(u.cfg.templates.begin(), u.cfg.templates.end());  // [] when none
  m.codes = u.cfg.codes;
  m.country = u.cfg.network.country;
  // The flag belongs to the session and opUser does not carry it, so it is looked up again by the
  // request's cookie.
  m.admin = opIsAdmin(r);
  m.engine = deskLocal(r, u.ext.number) != nullptr;
  writeJSON(w, m);
}

void App::opSIP(http::Response& w, const opUser& u) {
  // The answer carries the extension's SIP password: nothing on the way may keep it.
  w.Header().Set("Cache-Control", "no-store");
  writeJSON(w, opSIPInfo{u.ext.number, u.ext.password, pbx_->SIPPort(), u.ext.name});
}

void App::opParts(http::Response& w, http::Request& r) { writeSMSParts(w, r); }

void App::opLines(http::Response& w, http::Request& r, const opUser& u) {
  // Stands before the method is looked at, so the right covers reading the list as well as
  // choosing from it.
  if (!u.ext.web.perms.choose_line) return refuse(w, "выбор линии");
  // The same list serves both branches: a line can be chosen exactly when it would be shown.
  const std::vector<store::Modem> lines = u.cfg.LinesFor(u.ext.number);
  if (r.Method() == "POST") {
    lineChoice b;
    if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
    // An empty id needs no match and is passed on to the engine. Any other must be the imei of a
    // line of this extension, otherwise the answer is 403 and the engine is not asked.
    const bool allowed = b.id.empty() || std::ranges::any_of(lines, [&b](const auto& l) { return l.imei == b.id; });
    if (!allowed) return fail(w, 403, "эта линия вам не разрешена");
    pbx_->SetNextLine(u.ext.number, b.id);
    return writeOK(w);
  }
  base::List<opLine> out;
  for (const auto& l : lines) out.push_back(opLine{l.imei, l.name, l.IsTrunk(), pbx_->LineFree(l.imei)});
  writeJSON(w, out);
}

void App::opStatus(http::Response& w, http::Request& r, const opUser& u) {
  if (r.Method() != "POST") return failMethod(w);
  statusChange b;
  if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
  // The two flags take different ways: dnd goes through keepDND and paused straight to the engine.
  // A body with neither changes nothing and is still answered as done.
  if (b.dnd) keepDND(u.ext.number, *b.dnd);
  if (b.paused) pbx_->SetPaused(u.ext.number, *b.paused);
  writeOK(w);
}

void App::opLookup(http::Response& w, http::Request& r, const opUser& u) {
  std::optional<store::Contact> c;
  // Without the right c stays empty, so the answer is the same as for a number that belongs to no
  // contact, and not a refusal.
  if (u.ext.web.perms.contacts) c = contacts_->Lookup(r.Query("number"));
  writeJSON(w, c);
}

void App::opRecording(http::Response& w, http::Request& r, const opUser& u) {
  const store::Perms& p = u.ext.web.perms;
  if (!p.recordings) return refuse(w, "прослушивание записей");
  // With journal_all the journal is not searched. Otherwise the recording must be found in a call
  // of this extension, and whatever recordingOf cannot confirm is refused.
  if (!p.journal_all && !recordingOf(u.ext.number, r.Query("f"))) return refuse(w, "запись чужого разговора");
  apiRecording(w, r);
}

// Finds the owner through the journal. The first ten characters of the name give the day, which
// limits the search to the records of that day; a name that is too short or does not start with a
// date belongs to nobody.
bool App::recordingOf(std::string_view ext, std::string_view name) {
  if (name.size() < 10) return false;
  const auto day = base::ParseDate(name.substr(0, 10));
  if (!day) return false;
  const base::Time from = base::Time::LocalMidnight(day->Year(), day->Month(), day->Day());
  // The name must match in full, and the extension may stand on either side: an internal call
  // between 101 and 102 is a recording of both. One record is enough, hence the limit of 1.
  const auto mine = cdr_->Query(
      from, from + 24h,
      [&](const store::CDR& c) { return c.recording == name && (c.ext == ext || c.number == ext); }, 1);
  return !mine.empty();
}

void App::opSupervise(http::Response& w, http::Request& r, const opUser& u, const std::vector<std::string>& seg) {
  if (!u.ext.web.perms.supervise) return refuse(w, "прослушка разговоров");
  if (r.Method() != "POST") return failMethod(w);
  superviseBody b;
  if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
  // With this segment the supervision the operator already has changes its mode, and no audit line
  // is written; without it a new one starts on b.ext. The size is checked first because the
  // segment may be absent.
  if (seg.size() > 2 && seg[2] == "mode") {
    if (auto done = pbx_->SuperviseMode(u.ext.number, b.mode); !done) return fail(w, 400, done.error().Message());
    return writeOK(w);
  }
  if (auto done = pbx_->Supervise(u.ext.number, b.ext, b.mode); !done) return fail(w, 400, done.error().Message());
  // Written after the engine has agreed, so a refused attempt leaves no line and superviseWord
  // gets a mode it knows. For "listen" on 102 the text is "прослушка разговора номера 102".
  audit(opActor(u), "{} разговора номера {}", superviseWord(b.mode), b.ext);
  writeOK(w);
}

void App::opColleagues(http::Response& w, const opUser& u) {
  base::List<colleague> out;
  // Without the right the list is empty instead of a 403, unlike supervision or the choice of a
  // line.
  if (u.ext.web.perms.colleagues) out = colleaguesOf(pbx_->Extensions());
  writeJSON(w, out);
}

void App::opConference(http::Response& w, http::Request& r, const opUser& u) {
  if (r.Method() != "POST") return failMethod(w);
  targetBody b;
  if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
  if (auto done = pbx_->AddToCall(u.ext.number, base::TrimSpace(b.target)); !done) {
    return fail(w, 400, done.error().Message());
  }
  writeOK(w);
}

void App::opDesk(http::Response& w, http::Request& r, const opUser& u, const std::vector<std::string>& seg) {
  if (r.Method() != "POST") return failMethod(w);
  const std::string action = seg.size() > 2 ? seg[2] : std::string();
  const std::string& ext = u.ext.number;
  deskBody b;
  (void)readJSON(r, b);  // a body that does not read leaves both empty
  // Starts as success: the hangup branch sets it just when there was nothing to hang up. The
  // branches share one exit, where a failure becomes a 400 with its own text.
  base::Result<> done;
  if (action == "call") {
    // The permission is checked first, and the engine is asked to dial only if it holds; the first
    // failure is the one reported.
    done = opCanDial(ext, b.number);
    if (done) done = pbx_->Originate(ext, b.number);
  } else if (action == "answer") {
    done = pbx_->AnswerRemote(ext);
  } else if (action == "hangup") {
    if (pbx_->HangupExt(ext) == 0) done = base::Fail("нет звонка");
  } else if (action == "transfer") {
    // Handing the caller to an outside number is an outside call too.
    done = opCanDial(ext, b.target);
    if (done) done = pbx_->TransferExt(ext, b.target);
  } else {
    return fail(w, 404, "нет такого действия");
  }
  if (!done) return fail(w, 400, done.error().Message());
  writeOK(w);
}

// Decides whether the extension may dial the number. It reads the configuration from the store
// itself, so the callers pass just the number of the extension.
base::Result<> App::opCanDial(std::string_view ext, std::string_view number) {
  const store::Config cfg = store_->Get();
  const store::Extension* e = cfg.Ext(ext);
  if (e == nullptr) return base::Fail("номер не найден");
  const std::string_view n = base::TrimSpace(number);
  // The administrator's own extension has every permission.
  if (cfg.ExtPerms(e->number).call_out) return {};
  // Without the right to call out, what stays open is another extension, a number that starts with
  // '*' and a feature number. So "102" passes if it is configured, while an ordinary outside
  // number is refused, and so is an empty one.
  if (!n.empty() && (cfg.Ext(n) != nullptr || n.starts_with('*') || !cfg.FeatureNumber(n).first.empty())) return {};
  return base::Fail("вам запрещены звонки на внешние номера — обратитесь к администратору");
}

}  // namespace orbalt::app

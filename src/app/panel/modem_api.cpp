// The panel's sections of the lines ("modems") and of the text messages ("sms"). Every action
// that does something is a POST; the reads keep GET.
#include <algorithm>
#include <chrono>
#include <tuple>

#include "app/app.h"
#include "app/panel/web.h"
#include "base/utf8.h"
#include "gsm/pdu.h"

namespace orbalt::app {
namespace {

// A SIP trunk line's id: "99" and 15 digits. A 15-digit IMEI may begin with "99" too; the
// length tells them apart.
bool trunkID(std::string_view s) { return s.size() == 17 && s.starts_with("99"); }

// The answer to a scan that went through, carrying the count Scan returned: {"opened":0} when it
// opened nothing.
struct scanAnswer {
  std::int64_t opened = 0;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("opened", &scanAnswer::opened));
};

// The code may come with blanks around it: apiModems trims it, so " *100# " is asked as "*100#".
struct ussdBody {
  std::string code;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("code", &ussdBody::code));
};

struct textAnswer {
  std::string text;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("text", &textAnswer::text));
};

// One message of the log with the name of the contact its number belongs to.
struct smsRow : store::SMS {
  // Stays empty when no contact has the number. The row is written as one flat object, the
  // message's own fields first and this one after them.
  std::string name;
  static constexpr auto kJsonFields =
      std::tuple_cat(store::SMS::kJsonFields, base::json::Fields(base::json::Field("name", &smsRow::name)));
};

// The ids to mark as read. The word "all" anywhere in the list stands for every unread message the
// search below reaches.
struct readBody {
  base::List<std::string> ids;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("ids", &readBody::ids));
};

// Only number and text are checked before sending; imei goes to sendOne as it came.
struct sendBody {
  std::string imei;
  std::string number;
  std::string text;
  bool report = false;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("imei", &sendBody::imei), base::json::Field("number", &sendBody::number),
                         base::json::Field("text", &sendBody::text), base::json::Field("report", &sendBody::report));
};

struct partsBody {
  std::string text;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("text", &partsBody::text));
};

struct partsAnswer {
  std::int64_t parts = 0;
  bool unicode = false;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("parts", &partsAnswer::parts),
                                                         base::json::Field("unicode", &partsAnswer::unicode));
};

// Ends an action that has nothing of its own to return: the plain OK answer, or 400 with the
// error's own message.
void answer(http::Response& w, const base::Result<>& done) {
  if (!done) return fail(w, 400, done.error().Message());
  writeOK(w);
}

}  // namespace

// Neither this nor its caller checks the method, since counting changes nothing. The test's
// "привет" gives one part with unicode set.
void writeSMSParts(http::Response& w, http::Request& r) {
  partsBody b;
  (void)readJSON(r, b);  // a body that does not read counts an empty text
  const auto [parts, unicode] = gsm::Parts(b.text);
  writeJSON(w, partsAnswer{parts, unicode});
}

// seg holds the path's pieces: seg[0] is the section, seg[1] a line's id or "scan", seg[2] the
// action. For a modem an unknown action is refused with 404 before the method is looked at; for a
// trunk the method comes first.
void App::apiModems(http::Response& w, http::Request& r, const std::vector<std::string>& seg) {
  if (seg.size() == 1) {
    if (r.Method() != "GET") return fail(w, 404, "нет такого действия");
    return writeJSON(w, lineCards());
  }
  const std::string& id = seg[1];
  // Must stand before the check for three pieces, because a scan names no line and its path has
  // only two.
  if (id == "scan") {
    if (r.Method() != "POST") return failMethod(w);
    auto opened = modems_->Scan(true);
    if (!opened) return fail(w, 500, opened.error().Message());
    return writeJSON(w, scanAnswer{*opened});
  }
  if (seg.size() < 3) return fail(w, 404, "нет такого действия");
  const std::string& action = seg[2];
  // Trunks leave here, before the modem's list of actions is consulted: trunkAction decides which
  // names it knows, and its refusal of an unknown one is a 400, not a 404.
  if (trunkID(id)) {
    if (r.Method() != "POST") return failMethod(w);
    return answer(w, trunkAction(id, action));
  }

  // Every name in this list needs a branch below, except "forget", which is whatever falls through
  // to the end. A name added here without its own branch would delete the line from the
  // configuration.
  static constexpr std::string_view kActions[] = {"stop", "start", "reopen", "restart", "ussd", "forget"};
  if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions)) {
    return fail(w, 404, "нет такого действия");
  }
  if (r.Method() != "POST") return failMethod(w);

  if (action == "stop") return answer(w, modems_->Stop(id));
  if (action == "start") return answer(w, modems_->Start(id));
  if (action == "reopen") return answer(w, modems_->Reopen(id));
  // Does not go through answer() like the three switches above, because a restart that succeeded
  // is also logged, with the tail of the IMEI only.
  if (action == "restart") {
    if (auto done = modems_->Restart(id, "перезагрузка администратором"); !done) {
      return fail(w, 400, done.error().Message());
    }
    Logf("🔄 Модем …{}: перезагрузка по команде администратора", imeiTail(id));
    return writeOK(w);
  }
  if (action == "ussd") {
    ussdBody b;
    if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
    auto reply = modems_->USSD(id, base::TrimSpace(b.code));
    if (!reply) return fail(w, 400, reply.error().Message());
    return writeJSON(w, textAnswer{std::move(*reply)});
  }
  // "forget": only a line whose modem has gone; its alerts would otherwise stay, since only the
  // checks of configured lines resolve them.
  if (modems_->get(id)) return fail(w, 400, "модем подключён — сначала отключите его от компьютера");
  // Erasing nothing still counts as success, so forgetting a line that is not configured answers
  // OK.
  auto changed = applyConfig([&](store::Config& c) -> base::Result<> {
    std::erase_if(c.modems, [&](const store::Modem& l) { return l.imei == id; });
    return {};
  });
  if (!changed) return fail(w, 400, changed.error().Message());
  // Runs only after the configuration was changed, so a failed change keeps the alerts. The
  // closing colon ends the id, so that no longer id beginning with the same digits can match.
  ResolvePrefix("modem:" + id + ":", "");
  writeOK(w);
}

// Lists messages when the path is the section alone, otherwise runs the action in seg[1]. The
// section's name must be present: seg[1] is read without a further check.
void App::apiSMS(http::Response& w, http::Request& r, const std::vector<std::string>& seg) {
  if (seg.size() == 1) {
    if (r.Method() != "GET") return fail(w, 404, "нет такого действия");
    // The day used when the query names none, so a plain GET lists today's messages only.
    const base::Time today = now();
    const base::Time from = parseDay(r.Query("from"), false, today);
    const base::Time to = parseDay(r.Query("to"), true, today);
    const std::string dir(r.Query("dir"));
    const std::string q = base::ToLower(r.Query("q"));
    const auto found = sms_->Query(
        from, to,
        [&](const store::SMS& m) {
          // The direction must match exactly. The text is sought, ignoring case, in the number and
          // the message joined by a space, so one search may run from the end of a number into the
          // words after it.
          if (!dir.empty() && m.dir != dir) return false;
          return q.empty() || base::ToLower(m.number + " " + m.text).find(q) != std::string::npos;
        },
        2000);
    base::List<smsRow> rows = base::List<smsRow>::Empty();
    rows.reserve(found.size());
    for (const auto& m : found) {
      smsRow row{m, {}};
      if (auto c = contacts_->Lookup(m.number)) row.name = c->name;
      rows.push_back(std::move(row));
    }
    return writeJSON(w, rows);
  }

  const std::string& action = seg[1];
  if (action == "read") {
    if (r.Method() != "POST") return failMethod(w);
    readBody b;
    (void)readJSON(r, b);  // a body that does not read marks nothing
    const bool all = std::find(b.ids.begin(), b.ids.end(), "all") != b.ids.end();
    const base::Time t = now();
    // Taken apart so that months are counted by the calendar: from 15 December 12:00 the window
    // opens on 15 October 12:00. In January the month passed on is 1 - 2 = -1, which Date has to
    // carry into the year before.
    const base::Time local = t.Local();
    // Two calendar months back, as the unread count of the pages reaches.
    const base::Time from = base::Time::Date(local.Year(), local.Month() - 2, local.Day(), local.Hour(),
                                             local.Minute(), local.Second(), local.Nanosecond(), local.Offset());
    const auto unread =
        sms_->Query(from, t, [](const store::SMS& m) { return m.dir == "in" && !m.read; }, 0);
    for (const auto& m : unread) {
      // An id outside the window or of an outgoing message is passed over silently, even when it
      // was named.
      if (all || std::find(b.ids.begin(), b.ids.end(), m.id) != b.ids.end()) sms_->MarkRead(m.id, m.time);
    }
    return writeOK(w);
  }
  if (action == "send") {
    if (r.Method() != "POST") return failMethod(w);
    sendBody b;
    if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
    // Trimming serves this check alone; sendOne receives the number and the text untrimmed.
    if (base::TrimSpace(b.number).empty() || base::TrimSpace(b.text).empty()) {
      return fail(w, 400, "укажите номер и текст");
    }
    auto id = sendOne(b.imei, b.number, b.text, b.report, "admin");
    if (!id) return fail(w, 400, id.error().Message());
    return writeJSON(w, idAnswer{std::move(*id)});
  }
  if (action == "parts") {
    return writeSMSParts(w, r);
  }
  // Hands on only the pieces after "campaigns", so /api/sms/campaigns itself passes an empty list.
  if (action == "campaigns") return apiSMSCampaigns(w, r, {seg.begin() + 2, seg.end()});
  if (action == "threads") return writeJSON(w, smsThreads(r.Query("q"), 120));
  if (action == "chat") return writeJSON(w, smsChat(r.Query("number"), 365));
  if (action == "chatread") {
    if (r.Method() != "POST") return failMethod(w);
    numberBody b;
    (void)readJSON(r, b);  // a body that does not read marks the empty number's conversation
    markChatRead(b.number);
    return writeOK(w);
  }
  fail(w, 404, "нет такого действия");
}

}  // namespace orbalt::app

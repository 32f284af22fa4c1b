// Text messages as conversations, one per number in canonical form, for the operator workplace
// and the panel's SMS section; and the operator API's "sms" section.
#include <algorithm>
#include <unordered_map>

#include "app/app.h"
#include "app/panel/web.h"
#include "base/utf8.h"
#include "store/phone.h"

namespace orbalt::app {
namespace {

// A conversation shows at most this many messages.
constexpr int kChatLimit = 500;
// Marking a conversation read reaches this many calendar months back.
constexpr int kReadMonths = 3;

struct opSendBody {
  std::string number;
  std::string text;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("number", &opSendBody::number),
                                                         base::json::Field("text", &opSendBody::text));
};

}  // namespace

base::Time calendarBack(base::Time t, int months, int days) {
  const base::Time l = t.Local();
  return base::Time::Date(l.Year(), l.Month() - months, l.Day() - days, l.Hour(), l.Minute(), l.Second(),
                          l.Nanosecond(), l.Offset());
}

base::List<SMSThread> App::smsThreads(std::string_view q, int days) {
  const base::Time t = now();
  const std::string country = store_->Get().network.country;
  const auto msgs = sms_->Query(calendarBack(t, 0, days), t, nullptr, 0);
  base::List<SMSThread> threads = base::List<SMSThread>::Empty();
  std::unordered_map<std::string, std::size_t> byNumber;
  for (const auto& m : msgs) {
    // What a campaign sent is no conversation; what people answer to it is.
    if (m.dir == "out" && !m.campaign.empty()) continue;
    const auto [it, added] = byNumber.try_emplace(store::Canon(m.number, country), threads.size());
    if (added) threads.emplace_back().number = m.number;
    SMSThread& th = threads[it->second];
    ++th.count;
    if (m.dir == "in" && !m.read) ++th.unread;
    if (m.time.After(th.time)) {
      th.time = m.time;
      th.last = m.text;
      th.last_dir = m.dir;
    }
  }
  for (auto& th : threads) {
    if (auto c = contacts_->Lookup(th.number)) {
      th.name = c->name;
      th.contact = c->id;
    }
  }
  const std::string want = base::ToLower(base::TrimSpace(q));
  if (!want.empty()) {
    std::erase_if(threads, [&](const SMSThread& th) {
      return base::ToLower(th.number + " " + th.name + " " + th.last).find(want) == std::string::npos;
    });
  }
  std::stable_sort(threads.begin(), threads.end(),
                   [](const SMSThread& a, const SMSThread& b) { return a.time.After(b.time); });
  return threads;
}

base::List<store::SMS> App::smsChat(std::string_view number, int days) {
  const base::Time t = now();
  const std::string country = store_->Get().network.country;
  const std::string want = store::Canon(number, country);
  auto msgs = sms_->Query(
      calendarBack(t, 0, days), t, [&](const store::SMS& m) { return store::Canon(m.number, country) == want; },
      kChatLimit);
  std::reverse(msgs.begin(), msgs.end());
  base::List<store::SMS> out = base::List<store::SMS>::Empty();
  out.assign(std::make_move_iterator(msgs.begin()), std::make_move_iterator(msgs.end()));
  return out;
}

void App::markChatRead(std::string_view number) {
  const base::Time t = now();
  const std::string country = store_->Get().network.country;
  const std::string want = store::Canon(number, country);
  const auto unread = sms_->Query(
      calendarBack(t, kReadMonths, 0), t,
      [&](const store::SMS& m) { return m.dir == "in" && !m.read && store::Canon(m.number, country) == want; }, 0);
  // A message that arrives meanwhile was not in the query and stays unread.
  for (const auto& m : unread) sms_->MarkRead(m.id, m.time);
}

void App::opSMS(http::Response& w, http::Request& r, const std::string& ext, const std::vector<std::string>& seg,
                const store::Perms& perms) {
  const std::string action = seg.empty() ? std::string() : seg[0];
  if (action == "threads" || action == "chat") {
    if (!perms.sms_read) return fail(w, 403, "нет прав читать SMS");
    if (action == "threads") return writeJSON(w, smsThreads(r.Query("q"), 120));
    return writeJSON(w, smsChat(r.Query("number"), 365));
  }
  if (action == "read") {
    if (r.Method() != "POST") return failMethod(w);
    // Without the right, or with a body that does not read, nothing is marked and the answer
    // is the same.
    numberBody b;
    if (readJSON(r, b) && perms.sms_read) markChatRead(b.number);
    return writeOK(w);
  }
  if (action == "send") {
    if (r.Method() != "POST") return failMethod(w);
    if (!perms.sms_send) return fail(w, 403, "нет прав отправлять SMS");
    opSendBody b;
    if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
    if (base::TrimSpace(b.number).empty() || base::TrimSpace(b.text).empty()) {
      return fail(w, 400, "укажите номер и текст");
    }
    auto id = sendOne("", b.number, b.text, true, ext);
    if (!id) return fail(w, 400, id.error().Message());
    Logf("✉ {} отправил SMS на {}", ext, b.number);
    return writeJSON(w, idAnswer{std::move(*id)});
  }
  fail(w, 404, "нет такого действия");
}

}  // namespace orbalt::app

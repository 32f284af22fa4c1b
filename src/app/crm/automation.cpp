// The CRM's automation: the engine's question about a caller, the loop of overdue warnings,
// next-contact reminders and birthday greetings, and the missed-call SMS after each call.
#include "app/crm/automation.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "app/app.h"
#include "app/crm/crm.h"
#include "base/time.h"
#include "base/utf8.h"
#include "store/phone.h"

namespace orbalt::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kCRMStep = 30s;
// A ticket that stays overdue is warned about again after this long.
constexpr auto kWarnAgain = 24h;
// Greetings go out from their time of day until this hour.
constexpr int kGreetUntilHour = 21;
// A date alone is due from this hour of its day.
constexpr int kDateDueHour = 9;
// Shorter canonical numbers are service or internal numbers: nobody is texted at them.
constexpr std::size_t kMissedMinDigits = 6;
constexpr std::size_t kOverdueTitleChars = 60;

// A due time as the warnings show it, in the offset stored with it.
std::string dueText(const base::Time& t) {
  return fmt::format("{:02}.{:02} {:02}:{:02}", t.Day(), t.Month(), t.Hour(), t.Minute());
}

// Whether a next-contact text is due at `now`: a date alone from 09:00 of its day, a date with
// a time of day from that minute. A time of day that does not read counts from the day after.
bool reminderDue(std::string_view next, const base::Time& now) {
  next = base::TrimSpace(next);
  if (next.size() < 10) return false;
  const std::string today = now.DateString();
  const std::string_view date = next.substr(0, 10);
  if (date != today) return date < today;
  if (next.size() == 10) return now.Hour() >= kDateDueHour;
  const auto minutes = base::ParseTimeOfDay(base::TrimSpace(next.substr(10)));
  return minutes && *minutes <= now.Hour() * 60 + now.Minute();
}

}  // namespace

std::string fillClient(std::string_view tpl, const store::Contact* c) {
  const std::string salutation = c != nullptr ? store::SalutationOf(*c) : std::string();
  const std::string name = c != nullptr ? c->name : std::string();
  struct placeholder {
    std::string_view key;
    const std::string* value;
  };
  const std::array<placeholder, 8> keys = {{{"{обращение}", &salutation},
                                            {"{Обращение}", &salutation},
                                            {"{դիմելաձև}", &salutation},
                                            {"{salutation}", &salutation},
                                            {"{имя}", &name},
                                            {"{Имя}", &name},
                                            {"{name}", &name},
                                            {"{անուն}", &name}}};
  std::string out;
  out.reserve(tpl.size());
  std::size_t i = 0;
  while (i < tpl.size()) {
    const std::size_t brace = tpl.find('{', i);
    if (brace == std::string_view::npos) {
      out.append(tpl.substr(i));
      break;
    }
    out.append(tpl.substr(i, brace - i));
    i = brace;
    const placeholder* hit = nullptr;
    for (const auto& k : keys) {
      if (tpl.substr(i).starts_with(k.key)) {
        hit = &k;
        break;
      }
    }
    if (hit != nullptr) {
      out += *hit->value;
      i += hit->key.size();
    } else {
      out += '{';
      ++i;
    }
  }
  return std::string(base::TrimSpace(out));
}

std::shared_ptr<const store::CRM> App::crmSettings() {
  // The generation first: a change saved between the two reads is caught by the next call.
  const std::uint64_t gen = store_->Generation();
  {
    std::lock_guard g(crmCfg_.mu);
    if (crmCfg_.known && crmCfg_.generation == gen) return crmCfg_.crm;
  }
  // Copied without the cache's mutex, which is so never held around the configuration's lock.
  const store::Config cfg = store_->Get();
  auto crm = std::make_shared<const store::CRM>(cfg.crm);
  std::lock_guard g(crmCfg_.mu);
  if (!crmCfg_.known || gen >= crmCfg_.generation) {
    crmCfg_.crm = crm;
    crmCfg_.adminExt = cfg.admin.ext;
    crmCfg_.generation = gen;
    crmCfg_.known = true;
  }
  return crm;
}

std::string App::crmAdminExt() {
  (void)crmSettings();
  std::lock_guard g(crmCfg_.mu);
  return crmCfg_.adminExt;
}

pbx::CallerInfo App::crmCaller(std::string_view number) {
  const auto crm = crmSettings();
  const store::CallerMatch m = contacts_->Caller(number);
  pbx::CallerInfo info;
  info.Black = m.Black;
  info.VIP = m.VIP && crm->vip_first;
  info.Manager = m.Manager;
  if (crm->manager_first && !m.Manager.empty()) info.ManagerRing = std::chrono::seconds(crm->manager_ring);
  return info;
}

void App::crmLoop(std::stop_token stop) {
  while (clock().SleepFor(kCRMStep, stop)) {
    checkOverdue();
    checkReminders();
    checkBirthdays();
  }
}

void App::checkOverdue() {
  const store::Config cfg = store_->Get();
  const base::Time t = now();
  store::TicketFilter f;
  f.status = "open";
  f.overdue = true;
  // Every warning of the pass is noted with one write of the tickets file before its notices
  // go out, so a thousand overdue tickets cost one rewrite, not a thousand.
  std::vector<store::Ticket> warn;
  for (store::Ticket& tk : tickets_->List(f)) {
    if (!tk.warned.IsZero() && t.Sub(tk.warned) < kWarnAgain) continue;
    warn.push_back(std::move(tk));
  }
  if (warn.empty()) return;
  std::vector<std::string> ids;
  ids.reserve(warn.size());
  for (const store::Ticket& tk : warn) ids.push_back(tk.id);
  tickets_->MarkWarned(ids, t);
  for (const store::Ticket& tk : warn) {
    const std::string due = dueText(tk.due);
    Notice n;
    n.kind = "overdue";
    n.title = fmt::format("Просрочена заявка №{}", tk.num);
    n.text = fmt::format("{} (срок был {})", tk.title, due);
    n.ticket = tk.id;
    n.ext = tk.assignee;
    pushNotice(n);
    if (!tk.assignee.empty() && tk.assignee != tk.created_by) {
      n.ext = tk.created_by;
      pushNotice(n);
    }
    Logf("⏰ {}: {}", n.title, tk.title);
    if (!cfg.crm.ticket_sms || tk.assignee.empty()) continue;
    const store::Extension* e = cfg.Ext(tk.assignee);
    if (e == nullptr || base::TrimSpace(e->mobile).empty()) continue;
    const std::string text =
        fmt::format("Orbalt: просрочена заявка №{} «{}», срок был {}", tk.num, cutText(tk.title, kOverdueTitleChars), due);
    if (auto sent = sendOne("", e->mobile, text, false, "заявки"); !sent) {
      Logf("⚠ SMS о просроченной заявке сотруднику {} не отправлено: {}", e->number, sent.error().Message());
    }
  }
}

void App::checkReminders() {
  const base::Time t = now();
  store::Filter f;
  f.due = true;
  const auto remind = [&](const std::string& id, const std::string& next, const std::string& name,
                          const std::string& note, const std::string& manager, bool org) {
    if (!reminderDue(next, t)) return;
    bool fresh;
    {
      std::lock_guard g(crm_.mu);
      fresh = crm_.reminded.insert(id + "|" + next).second;
    }
    if (!fresh) return;
    Notice n;
    n.ext = manager;
    n.kind = "remind";
    n.title = "Связаться: " + name;
    n.text = base::TrimSpace(note).empty() ? "Дата следующего контакта: " + next : note;
    (org ? n.org : n.contact) = id;
    pushNotice(std::move(n));
  };
  for (const auto& c : contacts_->All(f)) remind(c.id, c.next_at, c.name, c.next_note, c.manager, false);
  for (const auto& o : contacts_->Orgs(f)) remind(o.id, o.next_at, o.name, o.next_note, o.manager, true);
}

void App::checkBirthdays() {
  const store::Config cfg = store_->Get();
  const base::Time t = now();
  const store::GreetSMS& greet = cfg.crm.greet;
  if (!greet.enabled) return;
  // Compared as minutes: "9:00" is nine o'clock. A time that does not read sends nothing.
  const auto from = base::ParseTimeOfDay(greet.time);
  if (!from || t.Hour() * 60 + t.Minute() < *from || t.Hour() >= kGreetUntilHour) return;
  const std::string today = t.DateString();
  {
    std::lock_guard g(crm_.mu);
    if (crm_.greetDay == today) return;
    crm_.greetDay = today;
  }
  for (const store::Contact& c : contacts_->Birthdays(t)) {
    const std::string text = fillClient(greet.text, &c);
    if (text.empty() || c.phones.empty()) continue;
    const std::string& phone = c.phones.front();
    if (auto sent = sendOne(greet.modem, phone, text, false, "поздравление"); !sent) {
      Logf("⚠ Поздравление {} ({}) не отправлено: {}", c.name, phone, sent.error().Message());
      continue;
    }
    (void)contacts_->Greeted(c.id, t);
    Logf("🎂 Поздравление с днём рождения отправлено: {}", c.name);
  }
}

void App::afterCall(const store::CDR& record) {
  if (opts_.afterCallSeen) opts_.afterCallSeen(record);

  // The missed-call SMS. Every call ends here: the cached section decides first, and only a
  // call that may get a message copies the whole configuration. With ten thousand extensions a
  // copy is ten thousand small allocations and one block of megabytes, several times a second
  // under load, and the heap grew where the allocator found no room for the block.
  const auto crm = crmSettings();
  const store::MissedSMS& missed = crm->missed;
  if (!missed.enabled || record.dir != "in" || (record.result != "missed" && record.result != "abandoned")) return;
  const store::Config cfg = store_->Get();
  const std::string number(base::TrimSpace(record.number));
  const std::string& country = cfg.network.country;
  const std::string canon = store::Canon(number, country);
  if (canon.size() < kMissedMinDigits) return;
  if (missed.when == "open" || missed.when == "closed") {
    const bool open = pbx_->IsOpen(record.start);
    if (open != (missed.when == "open")) return;
  }
  if (contacts_->Caller(number).Black) return;
  for (const auto& e : cfg.lists.black) {
    if (store::MatchNumber(e.pattern, number, country)) return;
  }
  // Decided before anything is sent: a failed or empty message counts too, and two calls that
  // end together lead to one message at most.
  const base::Time t = now();
  {
    std::lock_guard g(crm_.mu);
    auto it = crm_.missed.find(canon);
    if (it != crm_.missed.end() && t.Sub(it->second) < std::chrono::hours(missed.hours)) return;
    crm_.missed.insert_or_assign(canon, t);
  }
  const auto contact = contacts_->Lookup(number);
  const std::string text = fillClient(missed.text, contact ? &*contact : nullptr);
  if (text.empty()) return;
  // The line the call came in on answers it, unless that was a SIP trunk.
  std::string line = missed.modem;
  if (line.empty() && !store::IsTrunkID(record.imei)) line = record.imei;
  auto sent = sendOne(line, number, text, false, "пропущенный звонок");
  if (sent || line.empty()) return;
  sent = sendOne("", number, text, false, "пропущенный звонок");
  if (!sent) Logf("⚠ SMS о пропущенном звонке на {} не отправлено: {}", number, sent.error().Message());
}

}  // namespace orbalt::app

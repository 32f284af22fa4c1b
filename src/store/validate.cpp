// The check a configuration passes before it is saved. The rules run in a fixed order and the
// first failure is the answer, so the administrator always sees the same message for the same
// document.
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/time.h"
#include "base/utf8.h"
#include "store/config.h"

namespace orbalt::store {

namespace {

bool OnlyDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string Quoted(std::string_view s) { return "«" + std::string(s) + "»"; }

// Numbers dialled from phones: extensions, ring groups and queues share one numbering plan.
class NumberPlan {
 public:
  base::Result<> Claim(const std::string& number, std::string label) {
    auto [it, inserted] = owners_.try_emplace(number, label);
    if (!inserted) {
      return base::Fail("номер " + number + " занят дважды: " + it->second + " и " + label);
    }
    return {};
  }

 private:
  std::map<std::string, std::string, std::less<>> owners_;
};

}  // namespace

bool IsTimeOfDay(std::string_view s) { return base::ParseTimeOfDay(s).has_value(); }

bool IsTrunkID(std::string_view id) { return id.size() == 17 && id.starts_with("99"); }

base::Result<> Config::Validate() {
  crm.fill();
  if (auto r = crm.validate(); !r) return r;

  NumberPlan plan;
  for (const Extension& e : extensions) {
    if (!OnlyDigits(e.number)) return base::Fail("внутренний номер " + Quoted(e.number) + ": только цифры");
    if (e.password.size() < 6) return base::Fail("номер " + e.number + ": пароль короче 6 символов");
    if (auto r = plan.Claim(e.number, "внутренний " + e.number); !r) return r;
  }

  std::map<std::string, std::string, std::less<>> logins;  // login key -> extension number
  for (const Extension& e : extensions) {
    if (!e.web.enabled) continue;
    const std::string key = base::ToLower(base::TrimSpace(e.web.login));
    if (key.empty()) {
      return base::Fail("номер " + e.number + ": укажите логин для входа в программу оператора");
    }
    if (auto it = logins.find(key); it != logins.end()) {
      return base::Fail("логин " + Quoted(e.web.login) + " у номеров " + it->second + " и " +
                        e.number + " — логины должны отличаться");
    }
    logins.emplace(key, e.number);
    if (e.web.password_hash.empty()) {
      return base::Fail("номер " + e.number + ": задайте пароль для входа в программу оператора");
    }
  }

  if (!watch.daily_restart.empty() && !IsTimeOfDay(watch.daily_restart)) {
    return base::Fail("время ежедневной перезагрузки модемов " + Quoted(watch.daily_restart) +
                      ": формат ЧЧ:ММ");
  }

  std::set<std::string, std::less<>> seen;
  std::map<std::string, std::string, std::less<>> trunkUsers;  // user name -> trunk name
  for (Modem& m : modems) {
    if (!seen.insert(m.imei).second) {
      return base::Fail("модем или SIP-транк " + m.imei + " записан дважды");
    }
    if (IsTrunkID(m.imei) != m.IsTrunk()) {
      return base::Fail(Quoted(m.name) + ": неверный идентификатор модема или SIP-транка");
    }
    if (!m.IsTrunk()) continue;
    SIPTrunk& t = *m.trunk;
    t.Normalize();
    const std::string name(base::TrimSpace(m.name));
    if (name.empty()) return base::Fail("у SIP-транка должно быть название");
    if (auto r = validateTrunk(name, t); !r) return r;
    if (t.registration == "receive" || t.authentication == "inbound" ||
        t.authentication == "both") {
      const std::string& user = t.AuthUser();
      if (Ext(user) != nullptr) {
        return base::Fail("SIP-транк " + Quoted(name) + ": имя пользователя " + user +
                          " совпадает с внутренним номером");
      }
      auto [it, inserted] = trunkUsers.try_emplace(user, name);
      if (!inserted) {
        return base::Fail("SIP-транки " + Quoted(it->second) + " и " + Quoted(name) +
                          ": одинаковое имя пользователя " + user);
      }
    }
  }

  for (const RingGroup& g : groups) {
    if (g.number.empty()) continue;
    if (auto r = plan.Claim(g.number, "группа " + Quoted(g.name)); !r) return r;
  }
  for (const store::Queue& q : queues) {
    if (q.number.empty()) continue;
    if (auto r = plan.Claim(q.number, "очередь " + Quoted(q.name)); !r) return r;
  }

  for (std::int64_t port : {network.sip_port, network.ui_port}) {
    if (port < 1 || port > 65535) return base::Fail("неверный номер порта");
  }
  // Compared so that no sum can overflow, whatever the document holds.
  if (network.rtp_min < 1024 || network.rtp_max > 65535 || network.rtp_max <= network.rtp_min ||
      network.rtp_max - network.rtp_min <= 10) {
    return base::Fail("неверный диапазон RTP-портов");
  }
  if (network.media_loops < 0 || network.media_loops > 256) {
    return base::Fail("неверное число медиапотоков (0 — по одному на ядро, не больше 256)");
  }

  for (const DayHours& d : hours.days) {
    if (!d.enabled) continue;
    for (const std::string* t : {&d.from, &d.to}) {
      if (!IsTimeOfDay(*t)) return base::Fail("часы работы: неверное время " + Quoted(*t));
    }
  }
  return {};
}

}  // namespace orbalt::store

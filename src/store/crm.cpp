// The CRM section's defaults, completion and check.
#include "store/crm.h"

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "store/config.h"

namespace orbalt::store {

namespace {

constexpr std::int64_t kManagerRing = 20;
constexpr std::int64_t kMissedHours = 12;
constexpr std::string_view kMissedWhen = "always";
constexpr std::string_view kGreetTime = "10:00";

MessengerDef Builtin(std::string id, std::string name, std::string short_, std::string color,
                     std::string phone_url, std::string user_url) {
  return MessengerDef{.id = std::move(id),
                      .name = std::move(name),
                      .short_ = std::move(short_),
                      .color = std::move(color),
                      .phone_url = std::move(phone_url),
                      .user_url = std::move(user_url),
                      .enabled = true,
                      .builtin = true};
}

base::Map<std::int64_t> DefaultDueHours() {
  return {{"critical", 4}, {"high", 24}, {"medium", 72}, {"low", 168}};
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether a link template is safe to offer as a clickable link. Browsers strip leading and
// trailing control characters and spaces and drop tabs and line breaks anywhere before they
// read the scheme, so " javascript:" and "java\tscript:" would still run script; the check
// reads the link the same way. Other control characters (C0, DEL, C1) have no business in a
// link and are refused outright. A placeholder before the first colon would let the client's
// own data choose the scheme, so the scheme must be written out.
bool SafeLink(std::string_view link) {
  std::size_t b = 0, e = link.size();
  while (b < e && static_cast<unsigned char>(link[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(link[e - 1]) <= 0x20) --e;
  std::string s;
  for (std::size_t i = b; i < e; ++i) {
    const auto c = static_cast<unsigned char>(link[i]);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (IsControl(c)) return false;
    if (c == 0xc2 && i + 1 < e) {  // U+0080..U+009F in UTF-8
      const auto next = static_cast<unsigned char>(link[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
    s.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
  }
  const std::size_t colon = s.find(':');
  if (colon == std::string::npos) return false;
  if (s.find('{') < colon) return false;
  for (std::string_view denied : {"javascript:", "vbscript:", "data:", "file:"}) {
    if (s.starts_with(denied)) return false;
  }
  return true;
}

}  // namespace

base::List<MessengerDef> DefaultMessengers() {
  return {
      Builtin("whatsapp", "WhatsApp", "WA", "#1fa855", "whatsapp://send?phone={phone}", ""),
      Builtin("viber", "Viber", "Vb", "#7360f2", "viber://chat?number=%2B{phone}", ""),
      Builtin("telegram", "Telegram", "Tg", "#2a9fd8", "tg://resolve?phone={phone}",
              "tg://resolve?domain={user}"),
      Builtin("signal", "Signal", "Sg", "#3a76f0", "https://signal.me/#p/+{phone}", ""),
      Builtin("messenger", "Facebook Messenger", "Fb", "#0866ff", "", "https://m.me/{user}"),
      Builtin("instagram", "Instagram", "Ig", "#d6249f", "", "https://ig.me/m/{user}"),
      Builtin("skype", "Skype", "Sk", "#0a8fd6", "skype:+{phone}?call", "skype:{user}?chat"),
  };
}

CRM DefaultCRM() {
  CRM c;
  c.messengers = base::List<MessengerDef>::Empty();
  c.manager_first = true;
  c.manager_ring = kManagerRing;
  c.vip_first = true;
  c.greet = GreetSMS{
      .enabled = false,
      .time = std::string(kGreetTime),
      .text = "Дорогой(ая) {обращение}! Поздравляем вас с днём рождения! Желаем здоровья и счастья.",
      .modem = ""};
  c.missed = MissedSMS{.enabled = false,
                       .when = std::string(kMissedWhen),
                       .text = "Здравствуйте! Мы пропустили ваш звонок и скоро перезвоним.",
                       .modem = "",
                       .hours = kMissedHours};
  c.ticket_sms = false;
  c.fill();
  return c;
}

void CRM::fill() {
  std::set<std::string, std::less<>> ids;
  for (const MessengerDef& m : messengers) ids.insert(m.id);
  for (MessengerDef& m : DefaultMessengers()) {
    if (!ids.contains(m.id)) messengers.push_back(std::move(m));
  }
  if (due_hours.IsNull()) due_hours = DefaultDueHours();
  if (manager_ring <= 0) manager_ring = kManagerRing;
  if (missed.hours <= 0) missed.hours = kMissedHours;
  if (missed.when.empty()) missed.when = kMissedWhen;
  if (greet.time.empty()) greet.time = kGreetTime;
}

base::Result<> CRM::validate() {
  std::set<std::string, std::less<>> ids;
  for (MessengerDef& m : messengers) {
    m.id = std::string(base::TrimSpace(m.id));
    m.name = std::string(base::TrimSpace(m.name));
    if (m.id.empty() || m.name.empty()) return base::Fail("у мессенджера нужны код и название");
    if (!ids.insert(m.id).second) return base::Fail("мессенджер «" + m.name + "» повторяется");
    if (m.phone_url.empty() && m.user_url.empty()) {
      return base::Fail("у мессенджера «" + m.name + "» нет ссылки");
    }
    for (const std::string* link : {&m.phone_url, &m.user_url}) {
      if (!link->empty() && !SafeLink(*link)) {
        return base::Fail("мессенджер «" + m.name + "»: неверная ссылка " + *link);
      }
    }
  }
  if (!IsTimeOfDay(greet.time)) return base::Fail("неверное время поздравлений: " + greet.time);
  if (manager_ring < 5 || manager_ring > 120) {
    return base::Fail("звонок менеджеру: от 5 до 120 секунд");
  }
  if (missed.when != "open" && missed.when != "always" && missed.when != "closed") {
    return base::Fail("неверный режим SMS о пропущенном звонке");
  }
  return {};
}

}  // namespace orbalt::store

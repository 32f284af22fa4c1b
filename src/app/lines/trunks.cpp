// SIP trunk lines among the outside lines: as campaign lines, on the lines page, in the full
// check of the lines with their alerts, and under the administrator's actions. The engine runs
// the trunks; everything here reads copies of its rows and of the configuration.
#include <algorithm>
#include <chrono>
#include <optional>

#include "app/app.h"

namespace orbalt::app {

using namespace std::chrono_literals;

namespace {

// A trunk counts as failing to register for an alert only after this long, and a trunk that
// waits for its provider's equipment only after kWaitAlert.
constexpr auto kRegAlert = 90s;
constexpr auto kWaitAlert = 300s;

std::optional<pbx::TrunkStatus> statusOf(const std::shared_ptr<pbx::PBX>& engine, std::string_view id) {
  if (!engine) return std::nullopt;
  for (auto& st : engine->Trunks()) {
    if (st.id == id) return std::move(st);
  }
  return std::nullopt;
}

// A trunk line as the campaigns see it: never an SMS line, a voice line of as many calls as the
// trunk has channels. Built afresh for every list of lines, it reads the engine at each use.
class trunkModem final : public campaign::Modem, public campaign::VoiceLine {
 public:
  trunkModem(App& a, std::string id) : a_(a), id_(std::move(id)) {}

  std::string ID() const override { return id_; }
  std::string Name() const override {
    const store::Config cfg = a_.store()->Get();
    const store::Modem* l = lineOf(cfg, id_);
    return l != nullptr ? l->name : "SIP";
  }
  bool SMSReady() override { return false; }
  base::Result<std::vector<std::int64_t>> SendSMS(std::string_view, std::string_view, bool) override {
    return base::Fail("SIP-транк не отправляет SMS");
  }

  int Channels() override {
    const auto st = statusOf(a_.engine(), id_);
    return st && st->channels > 0 ? static_cast<int>(st->channels) : 1;
  }
  bool VoiceReady() override {
    const auto st = statusOf(a_.engine(), id_);
    return st && (st->state == "ok" || st->state == "nonreg");
  }

 private:
  App& a_;
  const std::string id_;
};

}  // namespace

std::vector<std::shared_ptr<campaign::Modem>> App::trunkModems() {
  std::vector<std::shared_ptr<campaign::Modem>> out;
  for (const auto& l : store_->Get().modems) {
    if (l.IsTrunk()) out.push_back(std::make_shared<trunkModem>(*this, l.imei));
  }
  return out;
}

ModemInfo App::trunkInfo(const store::Modem& line, const pbx::TrunkStatus& st) {
  ModemInfo c;
  c.online = true;
  c.kind = "sip";
  c.imei = line.imei;
  c.name = line.name;
  c.enabled = line.enabled;
  c.op = st.server;
  c.busy = st.calls > 0;
  c.sim_text = st.text;
  c.trunk = st;
  if (st.state == "ok" || st.state == "nonreg") {
    c.health = "ok";
    c.health_text = st.text;
  } else if (st.state == "off") {
    c.health = "stopped";
    c.health_text = "остановлен — звонки через него не идут";
  } else if (st.state == "waiting" || st.state == "registering") {
    c.health = "warn";
    c.health_text = st.text;
  } else {
    c.health = "error";
    c.health_text = st.error.empty() ? st.text : st.text + ": " + st.error;
  }
  return c;
}

std::optional<base::Time> App::failingSince(const pbx::TrunkStatus& st) {
  std::lock_guard g(trunkWatch_.mu);
  auto& m = trunkWatch_.failingSince;
  if (st.state == "ok" || st.state == "nonreg" || st.state == "off") {
    if (auto it = m.find(st.id); it != m.end()) m.erase(it);
    return std::nullopt;
  }
  if (st.state == "failed" || st.state == "stopped") return m.try_emplace(st.id, st.since).first->second;
  if (auto it = m.find(st.id); it != m.end()) return it->second;
  return std::nullopt;
}

void App::trunksChanged() {
  const auto rows = pbx_->Trunks();
  for (const auto& st : rows) (void)failingSince(st);
  // Trunks the engine no longer has are gone from the configuration.
  std::lock_guard g(trunkWatch_.mu);
  std::erase_if(trunkWatch_.failingSince, [&](const auto& kv) {
    return std::none_of(rows.begin(), rows.end(), [&](const pbx::TrunkStatus& st) { return st.id == kv.first; });
  });
}

bool App::checkTrunk(const store::Modem& line) {
  const std::string key = "trunk:" + line.imei;
  const std::string target = "modem:" + line.imei;
  const auto st = statusOf(pbx_, line.imei);
  if (!st || !line.enabled) {
    if (!st) {
      std::lock_guard g(trunkWatch_.mu);
      if (auto it = trunkWatch_.failingSince.find(line.imei); it != trunkWatch_.failingSince.end()) {
        trunkWatch_.failingSince.erase(it);
      }
    }
    ResolvePrefix(key + ":", "");
    return false;
  }
  // Every new attempt stamps the engine's time of the state anew, and attempts come sooner
  // than the alert's delay: a failure is aged from the first attempt that failed.
  const std::optional<base::Time> failing = failingSince(*st);
  const base::Time now = this->now();

  if (st->state == "ok" || st->state == "nonreg") {
    ResolvePrefix(key + ":", "SIP-транк снова работает");
    return true;
  }
  if (st->state == "waiting") {
    if (now.Sub(st->since) >= kWaitAlert) {
      Raise(key + ":wait", "warn", line.name + ": провайдер не зарегистрировался",
            "SIP-транк ждёт, когда оборудование провайдера зарегистрируется в Orbalt", target,
            {"В настройках оборудования провайдера (шлюза) укажите адрес этого компьютера, порт SIP Orbalt, имя "
             "пользователя и пароль транка.",
             "Брандмауэр этого компьютера, если он включён, должен пропускать Orbalt (порт SIP UDP)."});
    }
    return false;
  }
  if (st->state == "unreachable") {
    Resolve(key + ":reg", "");
    Raise(key + ":qual", "error", line.name + ": провайдер не отвечает",
          "SIP-сервер провайдера не отвечает на проверку связи (OPTIONS) — звонки через этот транк не идут", target,
          {"Проверьте подключение компьютера к интернету.", "Проверьте адрес и порт SIP-сервера в настройках транка.",
           "Если провайдер не отвечает на OPTIONS, поставьте «Qualify Frequency» = 0 (проверка выключится)."});
    return false;
  }
  const bool due = st->state == "stopped" || (st->state == "failed" && failing && now.Sub(*failing) >= kRegAlert);
  if (!due) return false;
  Resolve(key + ":qual", "");
  Raise(key + ":reg", "error", line.name + ": SIP-транк не зарегистрирован", st->error.empty() ? "—" : st->error,
        target, trunkAdvice(st->error));
  return false;
}

std::vector<std::string> App::trunkAdvice(std::string_view err) {
  const auto has = [err](std::string_view part) { return err.find(part) != std::string_view::npos; };
  if (has("логин или пароль")) {
    return {"Проверьте имя пользователя и пароль (secret) — их выдаёт провайдер.",
            "Если у провайдера отдельное имя для аутентификации — укажите его в поле «Auth username».",
            "Уточните у провайдера, разрешено ли подключение с вашего IP-адреса.",
            "После исправления нажмите «Перерегистрировать» на карточке транка."};
  }
  if (has("требует пароль")) {
    return {"В настройках транка выберите аутентификацию «Outbound» или «Both» и укажите пароль."};
  }
  if (has("DNS") || has("имени нет")) {
    return {"Проверьте адрес SIP-сервера (без «sip:» и без порта).", "Проверьте, что на компьютере работает интернет."};
  }
  if (has("не отвечает")) {
    return {"Проверьте подключение компьютера к интернету.", "Проверьте адрес и порт SIP-сервера.",
            "Роутер или брандмауэр может блокировать SIP (UDP). Уточните у провайдера адрес и порт."};
  }
  return {"Проверьте настройки транка по данным, которые выдал провайдер.",
          "Нажмите «Перерегистрировать» на карточке транка. Если ошибка повторяется — сообщите её провайдеру."};
}

base::Result<> App::trunkAction(std::string_view id, std::string_view action) {
  std::string name;
  {
    const store::Config cfg = store_->Get();
    const store::Modem* l = lineOf(cfg, id);
    if (l == nullptr || !l->IsTrunk()) return base::Fail("SIP-транк не найден");
    name = l->name;
  }
  const std::string key = "trunk:" + std::string(id);

  if (action == "stop" || action == "start") {
    const bool on = action == "start";
    auto changed = applyConfig([&](store::Config& c) -> base::Result<> {
      for (auto& l : c.modems) {
        if (l.imei == id) {
          l.enabled = on;
          break;
        }
      }
      return {};
    });
    if (!changed) return base::Fail(changed.error());
    if (on) {
      Logf("▶ {}: SIP-транк включён", name);
    } else {
      Logf("⏹ {}: SIP-транк выключен администратором", name);
      ResolvePrefix(key + ":", "SIP-транк выключен администратором");
    }
    return {};
  }
  if (action == "forget") {
    auto changed = applyConfig([&](store::Config& c) -> base::Result<> {
      std::erase_if(c.modems, [&](const store::Modem& l) { return l.imei == id; });
      return {};
    });
    if (!changed) return base::Fail(changed.error());
    trunksChanged();
    ResolvePrefix(key + ":", "SIP-транк удалён");
    // Only the checks of configured lines resolve these; a line that is gone has none.
    ResolvePrefix("modem:" + std::string(id) + ":", "");
    Logf("SIP-транк «{}» удалён", name);
    return {};
  }
  if (action == "restart") return pbx_->RestartTrunk(id);
  return base::Fail("нет такого действия");
}

}  // namespace orbalt::app

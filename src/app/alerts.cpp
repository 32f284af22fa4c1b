#include "app/alerts.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "app/duties.h"
#include "base/utf8.h"
#include "i18n/i18n.h"

namespace orbalt::app {

namespace {

constexpr auto kSMSPeriod = std::chrono::hours(6);
constexpr auto kPhonesGrace = std::chrono::seconds(180);

}  // namespace

void alertBook::Raise(std::string_view key, std::string_view level, std::string_view title, std::string_view text,
                      std::string_view target, const std::vector<std::string>& advice) {
  bool changed = false;
  {
    std::lock_guard g(mu_);
    const base::Time now = env_.now();
    auto it = active_.find(key);
    if (it != active_.end() && it->second.level == level && it->second.title == title && it->second.text == text) {
      // The same problem seen again: only when it was last seen moves.
      it->second.seen = now;
      return;
    }
    // A new text alone (a counter of minutes, say) is no new problem.
    changed = it == active_.end() || it->second.level != level || it->second.title != title;
    if (it == active_.end()) {
      Alert a;
      a.key = std::string(key);
      a.since = now;
      it = active_.emplace(std::string(key), std::move(a)).first;
    }
    Alert& a = it->second;
    a.level = std::string(level);
    a.title = std::string(title);
    a.text = std::string(text);
    a.target = std::string(target);
    a.advice = base::List<std::string>(advice.begin(), advice.end());
    a.seen = now;
    if (changed) {
      history_.push_back(AlertLog{now, std::string(level), std::string(title), std::string(text)});
      if (history_.size() > kHistoryMax) history_.erase(history_.begin(), history_.end() - kHistoryKeep);
    }
  }
  if (!changed) {
    env_.publish(Alerts());
    return;
  }
  const bool error = level == "error";
  env_.log(fmt::format("{} {}: {}", error ? "⛔" : "⚠", title, text));
  env_.publish(Alerts());
  const store::Alerts cfg = env_.config();
  if (!error) return;
  if (cfg.tray) env_.balloon(title, text, true);
  if (cfg.sms_errors && !base::TrimSpace(cfg.sms_to).empty()) {
    std::string message = env_.translate(title) + ". " + env_.translate(text);
    env_.spawn([this, key = std::string(key), message = std::move(message)] { alertSMS(key, message); });
  }
}

void alertBook::Resolve(std::string_view key, std::string_view text) {
  if (text.empty()) text = "в порядке";
  Alert gone;
  {
    std::lock_guard g(mu_);
    auto it = active_.find(key);
    if (it == active_.end()) return;
    gone = std::move(it->second);
    active_.erase(it);
    history_.push_back(AlertLog{env_.now(), "ok", gone.title, std::string(text)});
  }
  env_.log(fmt::format("✔ {} — {}", gone.title, text));
  env_.publish(Alerts());
  if (gone.level == "error" && env_.config().tray) env_.balloon("Исправлено: " + gone.title, text, false);
}

void alertBook::ResolvePrefix(std::string_view prefix, std::string_view text) {
  std::vector<std::string> keys;
  {
    std::lock_guard g(mu_);
    for (const auto& [key, a] : active_) {
      if (key.starts_with(prefix)) keys.push_back(key);
    }
  }
  for (const auto& key : keys) Resolve(key, text);
}

std::vector<Alert> alertBook::Alerts() const {
  std::vector<Alert> out;
  {
    std::lock_guard g(mu_);
    out.reserve(active_.size());
    for (const auto& [key, a] : active_) out.push_back(a);
  }
  // Errors first, then by age; a raiser's third level sorts with the warnings, which keeps the
  // order a strict one whatever the levels are.
  std::stable_sort(out.begin(), out.end(), [](const Alert& a, const Alert& b) {
    const bool ae = a.level == "error";
    const bool be = b.level == "error";
    if (ae != be) return ae;
    return a.since.Before(b.since);
  });
  return out;
}

std::vector<AlertLog> alertBook::AlertHistory() const {
  std::lock_guard g(mu_);
  return std::vector<AlertLog>(history_.rbegin(), history_.rend());
}

std::vector<std::string> alertRecipients(std::string_view smsTo) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= smsTo.size(); ++i) {
    if (i < smsTo.size() && smsTo[i] != ',' && smsTo[i] != ';' && smsTo[i] != ' ') continue;
    if (i > start) out.emplace_back(smsTo.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

void alertBook::alertSMS(std::string_view key, std::string_view message) {
  {
    std::lock_guard g(mu_);
    const base::Time now = env_.now();
    const std::string today = now.DateString();
    if (smsDay_ != today) {
      smsDay_ = today;
      smsN_ = 0;
    }
    auto sent = smsSent_.find(key);
    if ((sent != smsSent_.end() && now.Sub(sent->second) < kSMSPeriod) || smsN_ >= kSMSPerDay) return;
    // Used up here, before sending: a send that hangs or fails cannot make room for more.
    smsSent_.insert_or_assign(std::string(key), now);
    ++smsN_;
  }
  const store::Alerts cfg = env_.config();
  const std::string text = std::string(base::CutRunes("Orbalt: " + std::string(message), kSMSMaxRunes));
  for (const auto& to : alertRecipients(cfg.sms_to)) {
    auto done = env_.send(cfg.sms_modem, to, text);
    if (!done && !cfg.sms_modem.empty()) done = env_.send("", to, text);
    if (!done) env_.log(fmt::format("⚠ Не удалось отправить SMS-оповещение на {}: {}", to, done.error().Message()));
  }
}

// ---- The application's side.

alertBook::Env App::alertEnv() {
  alertBook::Env env;
  env.now = [this] { return now(); };
  // Alerts raised before the store opens (none today) would read the defaults.
  env.config = [this] { return store_ ? store_->Get().alerts : store::Alerts{}; };
  env.log = [this](std::string_view text) { logLine(text); };
  env.publish = [this](const std::vector<Alert>& active) { notify("alerts", base::List<Alert>(active)); };
  env.balloon = [this](std::string_view title, std::string_view text, bool error) { showBalloon(title, text, error); };
  env.translate = [](std::string_view text) { return i18n::T(text); };
  env.send = [this](std::string_view line, std::string_view number, std::string_view text) -> base::Result<> {
    auto id = sendOne(line, number, text, false, "система");
    if (!id) return base::Fail(id.error());
    return {};
  };
  env.spawn = [this](std::function<void()> fn) {
    tasks_.Go([fn = std::move(fn)](std::stop_token) { fn(); });
  };
  return env;
}

void App::Raise(std::string_view key, std::string_view level, std::string_view title, std::string_view text,
                std::string_view target, const std::vector<std::string>& advice) {
  alerts_.Raise(key, level, title, text, target, advice);
}
void App::Resolve(std::string_view key, std::string_view text) { alerts_.Resolve(key, text); }
void App::ResolvePrefix(std::string_view prefix, std::string_view text) { alerts_.ResolvePrefix(prefix, text); }
std::vector<Alert> App::Alerts() const { return alerts_.Alerts(); }
std::vector<AlertLog> App::AlertHistory() const { return alerts_.AlertHistory(); }

void App::checkSystem() {
  const store::Config cfg = store_->Get();

  if (cfg.alerts.disk_min_mb > 0) {
    const std::int64_t free = opts_.diskFree ? opts_.diskFree(dir_) : diskFree(dir_);
    constexpr std::int64_t kMiB = 1024 * 1024;
    const std::int64_t min = cfg.alerts.disk_min_mb > std::numeric_limits<std::int64_t>::max() / kMiB
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : cfg.alerts.disk_min_mb * kMiB;
    if (free < 0) {
      // The volume cannot be asked: what was known stays.
    } else if (free < min) {
      Raise("disk", "error", "Мало места на диске",
            fmt::format("свободно {} МБ (папка данных {})", free / kMiB, dir_.string()), "disk",
            {"Удалите ненужные файлы с диска или перенесите папку Orbalt на другой диск.",
             "Уменьшите срок хранения записей разговоров: Настройки → Запись разговоров.",
             "Перенесите резервные копии в другую папку: Настройки → Резервные копии."});
    } else {
      Resolve("disk", "места на диске достаточно");
    }
  }

  if (!pbx_) return;
  const auto [exts, online] = pbx_->Online();
  const base::Time t = now();
  if (exts > 0 && online == 0 && pbx_->IsOpen(t) && t.Sub(started_) > kPhonesGrace) {
    Raise("phones", "warn", "Ни один оператор не в сети",
          "сейчас рабочее время, но ни один телефон и ни одна программа оператора не подключены — звонки "
          "некому принять",
          "phones",
          {"Проверьте, что IP-телефоны включены и подключены к сети (на экране телефона нет «No service» / «Не "
           "зарегистрирован»).",
           "Проверьте адрес сервера и пароль в настройках телефона: Внутренние номера → «Как подключить телефон».",
           "Если компьютер с Orbalt сменил IP-адрес — укажите новый адрес в телефонах или закрепите адрес в роутере."});
  } else {
    Resolve("phones", fmt::format("в сети: {}", online));
  }
}

}  // namespace orbalt::app

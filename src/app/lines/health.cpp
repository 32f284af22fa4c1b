// The watchdog of the outside lines: the full check of every configured line, the health
// record of each modem behind its card, the line alerts, the automatic and the daily restarts,
// and the administrator's stop, start and restart of a modem.
//
// The pool's mutex guards the records; it is taken only to read or write them, never across a
// command to a modem, an alert, a log line, an event or a configuration change.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <latch>

#include "app/app.h"
#include "app/lines/modems.h"
#include "base/utf8.h"

namespace orbalt::app {

using namespace std::chrono_literals;

namespace {

constexpr auto kCheckAfterStart = 15s;  // the check after the administrator starts a line
constexpr auto kBackWithin = 100s;      // a restarted modem is awaited this long
// The rounds span the whole wait: 10 rounds of 10 s are the 100 s of kBackWithin, so these three
// values have to change together.
constexpr auto kReturnRound = 10s;      // and looked for this often...
constexpr int kReturnRounds = 10;       // ...this many times
constexpr auto kGrace = 120s;           // a weak signal, a SIM that does not answer, no modems
constexpr auto kRestartGap = 240s;      // between two automatic restarts
constexpr auto kRestartsHour = 1h;
constexpr auto kResetTimeout = 3s;      // the fallback reset command
constexpr std::size_t kRestartsKept = 50;

constexpr const char* kStopped = "остановлен — звонки и SMS через него не идут";
constexpr const char* kStoppedBy = "модем остановлен администратором";
constexpr const char* kRestarting = "перезагружается…";
constexpr const char* kAutoRestartAdvice = "Orbalt перезагрузит модем автоматически (если это разрешено в настройках).";
constexpr const char* kBusyPorts =
    "Закройте другие программы, которые работают с модемом (например, ModemManager), — они занимают порты.";

// The caller must hold mu_ during the call and for as long as it uses the reference. An IMEI met
// for the first time gets an empty record, so callers need no branch for a missing one.
modemHealth& recordIn(std::map<std::string, modemHealth, std::less<>>& hl, std::string_view imei) {
  auto it = hl.find(imei);
  if (it == hl.end()) it = hl.emplace(std::string(imei), modemHealth{}).first;
  return it->second;
}

// The title ending and the advice of a SIM that is not ready.
struct simProblem {
  const char* title;
  std::vector<std::string> advice;
};

// The same reading can mean two things: "SIM PIN" with a PIN in the configuration is reported as a
// wrong PIN, and without one as a PIN still to be given, so the test with pinSet has to come
// first. A state that no branch matches, an empty one included, ends in the general SIM error.
simProblem simProblemOf(std::string_view sim, bool pinSet) {
  if (sim == "SIM PIN" && pinSet) {
    return {"неверный PIN-код",
            {"Проверьте PIN-код на карточке модема (Модемы → Настроить).",
             "Внимание: после 3 неверных попыток SIM-карта заблокируется. Лучше отключите запрос PIN в обычном "
             "телефоне."}};
  }
  if (sim == "SIM PIN") {
    return {"SIM-карта просит PIN-код",
            {"Укажите PIN-код на карточке модема (Модемы → Настроить) — Orbalt введёт его сам.",
             "Или вставьте SIM в обычный телефон и отключите запрос PIN-кода."}};
  }
  if (sim == "SIM PUK") {
    return {"SIM-карта заблокирована (PUK)",
            {"Вставьте SIM-карту в обычный телефон и введите PUK-код (он на пластиковой карте или у оператора)."}};
  }
  if (sim == "NOT INSERTED") {
    return {"нет SIM-карты",
            {"Выньте модем из USB, вставьте SIM-карту (контактами вниз, срезанным углом внутрь) и вставьте модем "
             "обратно.",
             "Если карта вставлена — выньте её, протрите контакты и вставьте снова.",
             "Если этот модем сейчас не нужен — нажмите «Остановить» на его карточке, и сообщение пропадёт."}};
  }
  return {"ошибка SIM-карты",
          {kAutoRestartAdvice, "Выньте модем, протрите контакты SIM-карты, вставьте карту плотнее.",
           "Проверьте карту в обычном телефоне — возможно, она испорчена; замените у оператора."}};
}

// SIM states that a restart may cure; the others wait for a person.
bool simMayRecover(std::string_view sim) {
  return sim.empty() || sim == "ERROR" || sim == "FAILURE" || sim == "BUSY";
}

// The pointer leads into the configuration passed in: it serves to edit that object in place and
// must not outlive it.
base::Result<store::Modem*> lineIn(store::Config& c, std::string_view imei) {
  for (auto& l : c.modems) {
    if (l.imei == imei) return &l;
  }
  return base::Fail("модем не найден");
}

}  // namespace

// Moves an "HH:MM" time without leaving the day: "22:59" plus 60 gives "23:59", and "23:00" plus
// 60, which would be 24:00, gives "23:59" too. Text that is not a time, such as "25:00" or an
// empty string, comes back unchanged.
std::string addMinutes(std::string_view hm, int minutes) {
  const auto colon = hm.find(':');
  int h = -1, m = -1;
  if (colon != std::string_view::npos) {
    const std::string_view hs = hm.substr(0, colon), ms = hm.substr(colon + 1);
    const auto hr = std::from_chars(hs.data(), hs.data() + hs.size(), h);
    const auto mr = std::from_chars(ms.data(), ms.data() + ms.size(), m);
    if (hr.ec != std::errc() || hr.ptr != hs.data() + hs.size() || mr.ec != std::errc() ||
        mr.ptr != ms.data() + ms.size() || hs.empty() || ms.empty()) {
      h = m = -1;
    }
  }
  if (h < 0 || h > 23 || m < 0 || m > 59) return std::string(hm);
  const int total = h * 60 + m + minutes;
  if (total >= 24 * 60) return "23:59";
  if (total < 0) return "00:00";
  return fmt::format("{:02}:{:02}", total / 60, total % 60);
}

std::string lineName(const store::Config& cfg, std::string_view imei, const modemEntry* e) {
  if (e != nullptr) return e->nameIn(cfg);
  if (const auto* l = lineOf(cfg, imei); l != nullptr && !l->name.empty()) return l->name;
  return "Модем …" + imeiTail(imei);
}

// ---- Records

Modems::Health Modems::HealthOf(std::string_view imei) {
  const auto now = clock().Now();
  std::lock_guard g(mu_);
  Health h;
  // A plain find and not recordIn(), so asking about an unknown IMEI returns an empty Health and
  // adds no record.
  auto it = hl_.find(imei);
  if (it == hl_.end()) return h;
  h.state = it->second.State;
  h.text = it->second.Text;
  // The list is cut by length, not by age, so it can hold restarts older than a day; they are left
  // out of the count, while the last restart is shown whatever its age.
  for (const auto& r : it->second.restarts) {
    if (now - r.steady < 24h) h.restarts++;
  }
  if (!it->second.restarts.empty()) h.last = it->second.restarts.back().at;
  return h;
}

void Modems::setHealth(std::string_view imei, std::string_view state, std::string_view text) {
  const base::Time now = app_.now();
  bool changed = false;
  {
    std::lock_guard g(mu_);
    auto& h = recordIn(hl_, imei);
    changed = h.State != state || h.Text != text;
    h.State = state;
    h.Text = text;
    h.Checked = now;
  }
  // Checked moves on every call, but an event goes out for a new state or text alone, and after
  // the mutex has been released.
  if (changed) app_.notify("modems", base::List<ModemInfo>(Info()));
}

bool Modems::busy(const modemEntry& e) const {
  if (e.m->InCall()) return true;
  const auto engine = app_.engine();
  return engine && engine->LineBusy(e.m->IMEI);
}

// ---- The full check

void Modems::checkAll() {
  // A second full check does not queue behind the first: it returns at once, having checked
  // nothing.
  std::unique_lock slot(checkSlot_, std::try_to_lock);
  if (!slot.owns_lock()) return;
  const store::Config cfg = app_.store()->Get();
  std::atomic<int> working{0};
  {
    // Each line must be counted down once, by its task or by this loop if no task started, or
    // wait() would block for good. The tasks refer to cfg, line, working and done in this stack
    // frame, so the function may not go on before the last of them has counted down.
    std::latch done(static_cast<std::ptrdiff_t>(cfg.modems.size()));
    for (const auto& line : cfg.modems) {
      const bool started = tasks_.Go([this, &cfg, &line, &working, &done](std::stop_token) {
        if (checkLine(cfg, line)) working.fetch_add(1);
        done.count_down();
      });
      // A closing pool starts nothing: the line counts as checked, and not working.
      if (!started) done.count_down();
    }
    done.wait();
  }
  // Lines that are switched off are not missed: with all of them off, enabled is 0 and the alert
  // is resolved with a count of 0 working lines.
  const auto enabled = std::count_if(cfg.modems.begin(), cfg.modems.end(), [](const auto& l) { return l.enabled; });
  const int n = working.load();
  if (enabled > 0 && n == 0) {
    app_.Raise("lines", "error", "Нет ни одной рабочей GSM-линии",
               "входящие и исходящие звонки и SMS сейчас не работают", "modems",
               {"Посмотрите на карточки модемов в разделе «Модемы» — там написана причина и что сделать.",
                "Проверьте, что модемы вставлены в USB и на них горит индикатор.",
                "Нажмите «Найти модемы». Если не помогло — «Перезагрузить» на карточке модема."});
  } else if (cfg.modems.empty() && clock().Now() - born_ > kGrace) {
    app_.Raise("lines", "error", "Модемы не найдены", "Orbalt не видит ни одного модема", "modems",
               {"Вставьте модем в USB-порт компьютера и подождите 30 секунд.", kBusyPorts,
                "Если модем вставлен: команда «ls /dev/ttyUSB*» должна показать его порты. Если их нет — модем не "
                "переключён в режим модема: установите пакет usb-modeswitch и вставьте модем снова."});
  } else {
    // An empty configuration also comes here during the pool's first 120 s, so the alert about
    // missing modems starts after that time and not at it.
    app_.Resolve("lines", fmt::format("рабочих линий: {}", n));
  }
  app_.checkSystem();
}

bool Modems::checkLine(const store::Config& cfg, const store::Modem& line) {
  return line.IsTrunk() ? app_.checkTrunk(line) : check(cfg, line);
}

// Returns at once; the wait and the check run in a task of the pool, and a wait that is cut short
// drops the check.
void Modems::checkAt(base::Clock::TimePoint at) {
  tasks_.Go([this, at](std::stop_token st) {
    if (clock().SleepUntil(at, st)) checkAll();
  });
}

// ---- One GSM line

bool Modems::check(const store::Config& cfg, const store::Modem& line) {
  // The tests go from the most basic condition to the least: switched off, absent, in a call,
  // mute, radio off, SIM, network, voice, voice port, signal. A failed one sets the state and
  // returns, so the later ones can rely on those before them. Keep that order when adding a test.
  const std::string& imei = line.imei;
  const std::string key = "modem:" + imei;
  const auto entry = get(imei);
  const std::string name = lineName(cfg, imei, entry.get());
  const auto raise = [&](std::string_view suffix, std::string_view level, std::string_view title,
                         std::string_view text, const std::vector<std::string>& advice) {
    app_.Raise(key + std::string(suffix), level, name + std::string(title), text, key, advice);
  };
  const auto resolve = [&](std::string_view suffix, std::string_view text) {
    app_.Resolve(key + std::string(suffix), text);
  };
  const auto now = clock().Now();
  bool waitBack = false;
  // The two values differ in lifetime: waitBack says that a return is still awaited, while the
  // time of the last restart outlives the return, because autoRestart() measures its gap from it.
  std::optional<base::Clock::Duration> sinceRestart;
  {
    std::lock_guard g(mu_);
    auto& h = recordIn(hl_, imei);
    waitBack = h.waitBack;
    if (h.restarting) sinceRestart = now - *h.restarting;
  }

  if (!line.enabled) {
    // The closing colon ends the match right after this IMEI, so the prefix takes in every alert
    // of this line and none of another's.
    app_.ResolvePrefix(key + ":", kStoppedBy);
    setHealth(imei, "stopped", kStopped);
    // This catches a radio that Stop() left on because of a call. While the call lasts nothing is
    // sent, and a later check tries again.
    if (entry && !entry->m->GetStatus().RadioOff && !busy(*entry)) (void)entry->m->Radio(false);
    return false;
  }

  if (!entry) {
    // At 90 s after the restart the modem is still awaited and another scan is asked for; at 100 s
    // the wait is over and the line is treated as absent.
    if (waitBack && sinceRestart && *sinceRestart < kBackWithin) {
      setHealth(imei, "restarting", kRestarting);
      scanSoon(true);
      return false;
    }
    std::string port;
    bool seen = false, failedBack = false;
    {
      std::lock_guard g(mu_);
      auto& h = recordIn(hl_, imei);
      // The wait has run out. The flag passes to failedBack, so that later checks, which find
      // waitBack already false, still report a modem that did not return and not merely one that
      // is unseen.
      if (h.waitBack) {
        h.waitBack = false;
        h.failedBack = true;
      }
      failedBack = h.failedBack;
      port = h.port;
      // A recorded port that is still present means that the modem is plugged in but cannot be
      // opened, which calls for other advice than an absent one. A record without a port counts as
      // absent.
      seen = !port.empty() && present_.contains(port);
    }
    if (seen) {
      setHealth(imei, "error", "порт " + port + " есть, но не открывается");
      raise(":open", "error", ": модем не открывается", "порт " + port + " занят или модем завис",
            {kBusyPorts, "Выньте модем из USB на 10 секунд и вставьте обратно.",
             "Если не помогло — перезагрузите компьютер."});
    } else {
      const std::string text = failedBack ? "модем не вернулся после перезагрузки" : "модем не виден на USB";
      setHealth(imei, "offline", text);
      raise(":usb", "error", ": модем не подключён", text,
            {"Проверьте, что модем вставлен в USB и на нём горит индикатор.",
             "Вставьте модем в другой USB-порт, лучше сзади компьютера, без удлинителей и USB-хабов.",
             "Если модем больше не нужен — удалите его на карточке модема («Забыть»)."});
    }
    // Without an open modem there is nothing to ping, so an earlier alert about missing answers
    // gives way to the one raised above.
    resolve(":ping", "");
    return false;
  }

  resolve(":usb", "модем снова на месте");
  resolve(":open", "модем открыт");
  if (waitBack) {
    {
      std::lock_guard g(mu_);
      auto& h = recordIn(hl_, imei);
      h.waitBack = h.failedBack = false;
    }
    app_.Logf("✔ {}: модем снова работает после перезагрузки", name);
  }
  // A call is taken as proof that the line works. Returning here keeps the ping, the refresh and
  // the restarts, the daily one included, away from a modem in use.
  if (busy(*entry)) {
    setHealth(imei, "ok", "разговор");
    return true;
  }

  if (!entry->m->Ping()) {
    int fails = 0;
    {
      std::lock_guard g(mu_);
      fails = ++recordIn(hl_, imei).pingFails;
    }
    // One missed answer is forgiven: a modem busy with a long command misses a ping now and then.
    if (fails >= 2) {
      // The state is set before autoRestart() because a restart that goes through replaces it with
      // "restarting"; if none is allowed, the error stays on the card. The SIM and network
      // branches below depend on the same order.
      setHealth(imei, "error", "не отвечает на команды");
      raise(":ping", "error", ": модем не отвечает", "модем завис и не отвечает на команды",
            {kAutoRestartAdvice,
             "Если модем часто зависает — подключите его в другой USB-порт или через USB-хаб с внешним питанием.",
             "Выньте модем из USB на 10 секунд и вставьте обратно."});
      autoRestart(cfg, *entry, "модем не отвечает");
    }
    // A first miss leaves the card as it was, yet the line is not counted as working in this
    // round.
    return false;
  }
  {
    std::lock_guard g(mu_);
    recordIn(hl_, imei).pingFails = 0;
  }
  resolve(":ping", "модем отвечает");
  entry->m->Refresh();
  const modem::Status st = entry->m->GetStatus();

  if (st.RadioOff) {
    setHealth(imei, "warn", "включаю GSM…");
    (void)entry->m->Radio(true);
    // st was read while the radio was off, so its SIM and network values cannot be judged; that is
    // left to the next check.
    return false;
  }

  if (st.SIM != "READY") {
    base::Clock::Duration bad{};
    {
      std::lock_guard g(mu_);
      auto& h = recordIn(hl_, imei);
      if (!h.simBad) h.simBad = now;
      bad = now - *h.simBad;
    }
    const simProblem p = simProblemOf(st.SIM, !line.pin.empty());
    raise(":sim", "error", std::string(": ") + p.title, "SIM-карта: " + st.SIMText(), p.advice);
    setHealth(imei, "error", "SIM: " + st.SIMText());
    // simBad holds the time of the first bad reading until the SIM is ready or the modem restarts.
    // A SIM in error is left alone at 120 s and restarted at 121 s, while one that waits for a PIN
    // or PUK, or is not inserted, causes no restart however long it lasts.
    if (simMayRecover(st.SIM) && bad > kGrace) autoRestart(cfg, *entry, "SIM-карта не отвечает");
    return false;
  }
  {
    std::lock_guard g(mu_);
    recordIn(hl_, imei).simBad.reset();
  }
  resolve(":sim", "SIM-карта готова");

  // Values 1 and 5 count as registered and 3 as refused by the operator, which a restart is not
  // tried for; any other value is a search for the network, given a time limit below.
  if (st.Reg == 1 || st.Reg == 5) {
    {
      std::lock_guard g(mu_);
      recordIn(hl_, imei).noNetSince.reset();
    }
    resolve(":net", "модем в сети " + std::string(base::TrimSpace(st.Operator)));
  } else if (st.Reg == 3) {
    setHealth(imei, "error", "оператор отклонил регистрацию");
    raise(":net", "error", ": оператор не пускает в сеть", "регистрация в сети отклонена",
          {"Проверьте, что SIM-карта активна: вставьте её в обычный телефон и позвоните.",
           "Проверьте баланс и не заблокирован ли номер у оператора.",
           "Возможно, оператор заблокировал IMEI модема — позвоните оператору."});
    return false;
  } else {
    base::Clock::Duration without{};
    {
      std::lock_guard g(mu_);
      auto& h = recordIn(hl_, imei);
      if (!h.noNetSince) h.noNetSince = now;
      without = now - *h.noNetSince;
    }
    const base::Clock::Duration limit =
        cfg.watch.no_net_minutes > 0 ? std::chrono::minutes(cfg.watch.no_net_minutes) : base::Clock::Duration(3min);
    // With no_net_minutes at 2, a search of 119 s is a warning and one of 120 s an error with a
    // restart. A setting of zero or less means 3 minutes.
    if (without < limit) {
      setHealth(imei, "warn", "поиск сети…");
    } else {
      const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(without).count();
      setHealth(imei, "error", fmt::format("нет сети {} мин", minutes));
      raise(":net", "error", ": нет сети", fmt::format("модем не зарегистрирован в сети уже {} мин", minutes),
            {kAutoRestartAdvice,
             "Проверьте уровень сигнала: поставьте модем ближе к окну через USB-удлинитель.",
             "Проверьте SIM-карту в обычном телефоне: есть ли сеть, не закончились ли деньги."});
      autoRestart(cfg, *entry, "нет сети");
    }
    return false;
  }

  if (!st.Voice) {
    setHealth(imei, "error", "голос не поддерживается");
    raise(":voice", "error", ": модем не умеет звонить", "в прошивке модема выключен голос",
          {"Нужна прошивка E1550 с поддержкой голоса (voice). Обратитесь в Calmora.",
           "SMS через этот модем работают, звонки — нет."});
    // The line is reported as not working even though SMS may still pass, because calls cannot.
    return false;
  }
  resolve(":voice", "");

  if (entry->m->VoicePort.empty()) {
    setHealth(imei, "error", "нет голосового порта");
    raise(":vport", "error", ": нет голосового порта", "не найден порт «Application Interface» модема",
          {"Выньте модем и вставьте снова.",
           "Проверьте, что система видит все порты модема («ls /dev/ttyUSB*»): голосовой — «Application "
           "Interface»."});
    return false;
  }
  resolve(":vport", "");

  // A reading of 5, shown as -103 dBm, is weak and 6 is not. The card warns at once, the alert
  // waits for more than 120 s, and the line still counts as working.
  if (st.Signal == 99 || st.Signal < 6) {
    base::Clock::Duration weak{};
    {
      std::lock_guard g(mu_);
      auto& h = recordIn(hl_, imei);
      if (!h.weakSince) h.weakSince = now;
      weak = now - *h.weakSince;
    }
    if (weak > kGrace) {
      raise(":signal", "warn", ": слабый сигнал",
            fmt::format("{} dBm — звонки могут обрываться, голос — пропадать", signalDBm(st.Signal)),
            {"Подключите модем через USB-удлинитель и поставьте его у окна, подальше от компьютера и металла.",
             "Не ставьте модемы вплотную друг к другу."});
    }
    setHealth(imei, "warn", "слабый сигнал");
  } else {
    {
      std::lock_guard g(mu_);
      recordIn(hl_, imei).weakSince.reset();
    }
    resolve(":signal", "сигнал нормальный");
    setHealth(imei, "ok", "работает");
  }
  // Reached by a working line alone, and after its state has been set, so that "restarting" is not
  // overwritten by "ok". The check still returns true when this starts a restart.
  dailyRestart(cfg, *entry);
  return true;
}

// ---- Restarts

void Modems::autoRestart(const store::Config& cfg, const modemEntry& e, std::string_view reason) {
  if (!cfg.watch.auto_restart) return;
  const std::string& imei = e.m->IMEI;
  const auto now = clock().Now();
  int count = 0;
  std::optional<base::Clock::Duration> since;
  {
    std::lock_guard g(mu_);
    const auto& h = recordIn(hl_, imei);
    // Restarts by the administrator and the daily one count as well, since Restart() records them
    // all in the same list.
    for (const auto& r : h.restarts) count += now - r.steady < kRestartsHour ? 1 : 0;
    if (h.restarting) since = now - *h.restarting;
  }
  // Tested before the hourly limit, so the last restart gets its 240 s before the alert is raised.
  // With a limit of 2 and restarts at 0 and 240 s, a call at 479 s does nothing and one at 480 s
  // raises the alert.
  if (since && *since < kRestartGap) return;
  const std::int64_t limit = cfg.watch.max_per_hour > 0 ? cfg.watch.max_per_hour : 3;
  const std::string name = e.nameIn(cfg);
  if (count < limit) {
    app_.Logf("🔄 {}: автоматическая перезагрузка модема ({})", name, reason);
    (void)Restart(imei, reason);
    return;
  }
  const std::string key = "modem:" + imei;
  // A check that finds the modem working does not resolve this alert; switching the line off does,
  // through the common prefix.
  app_.Raise(key + ":limit", "error", name + ": перезагрузки не помогают",
             fmt::format("модем перезагружался {} раз за час ({}), но не заработал", count, reason), key,
             {"Выньте модем из USB на 30 секунд и вставьте обратно.", "Проверьте SIM-карту в обычном телефоне.",
              "Если модем снова не заработает — замените модем или USB-порт."});
}

void Modems::dailyRestart(const store::Config& cfg, const modemEntry& e) {
  const std::string& at = cfg.watch.daily_restart;
  if (at.empty()) return;
  // The application's wall clock carries the local offset, so these are local.
  const base::Time now = app_.now();
  const std::string hm = now.HourMinute();
  // The times are compared as text, which follows the clock as long as both have two-digit hours
  // and minutes; the setting must be written that way too.
  if (hm < at) return;
  {
    std::lock_guard g(mu_);
    auto& h = recordIn(hl_, e.m->IMEI);
    const std::string today = now.DateString();
    if (h.daily == today) return;
    // The day is marked before the window is tested, so it gets one decision. With the setting at
    // "10:00", a first check at 12:00 marks the day and then finds 11:00 already past; moving the
    // setting to "12:00" afterwards changes nothing until the next day.
    h.daily = today;
  }
  // This relies on addMinutes() stopping at "23:59": if a setting of "23:30" ended at "00:30"
  // instead, every time from 23:30 on would compare as too late.
  if (hm > addMinutes(at, 60)) return;
  app_.Logf("🔄 {}: плановая ежедневная перезагрузка", e.nameIn(cfg));
  (void)Restart(e.m->IMEI, "плановая перезагрузка");
}

base::Result<> Modems::Restart(std::string_view imei, std::string_view reason) {
  const auto e = get(imei);
  if (!e) return base::Fail("модем не подключён");
  if (busy(*e)) return base::Fail("на модеме идёт разговор — перезагрузка отменена");
  const auto now = clock().Now();
  const base::Time wall = app_.now();
  {
    // The record and the removal from the pool change under one lock, so a check that no longer
    // finds the modem also finds its restart on record and shows it as awaited.
    std::lock_guard g(mu_);
    // A closing pool closes the modems itself.
    if (closing_) return base::Fail("модем не подключён");
    auto& h = recordIn(hl_, imei);
    // The wall time is for display; the other one measures intervals, which a change of the system
    // time must not distort.
    h.restarts.push_back({wall, now});
    if (h.restarts.size() > kRestartsKept) h.restarts.erase(h.restarts.begin());
    h.restarting = now;
    h.why = reason;
    h.waitBack = true;
    // What can trigger an automatic restart starts from zero, so the returned modem is not
    // restarted again for trouble that came before.
    h.pingFails = 0;
    h.noNetSince.reset();
    h.simBad.reset();
    // The entry was fetched before the lock was taken. If another has replaced it since, or the
    // port now belongs to another modem, that one must stay.
    if (auto it = list_.find(imei); it != list_.end() && it->second == e) list_.erase(it);
    if (auto it = byPort_.find(e->m->CtrlPort); it != byPort_.end() && it->second == imei) byPort_.erase(it);
    resetting_.push_back(e->m);
  }
  setLines();
  setHealth(imei, "restarting", kRestarting);
  // The fallback's result is ignored, since the modem may drop off before it answers; closing it
  // and looking for it again follow in either case.
  if (!e->m->Reset()) (void)e->m->Cmd("AT^RESET", kResetTimeout);
  (void)e->m->Close();
  {
    std::lock_guard g(mu_);
    std::erase(resetting_, e->m);
  }
  // The rounds are counted from the time taken before the reset, so slow commands do not push them
  // back: scans are asked for at 10 s, 20 s and on to 100 s, or until the modem is found. The task
  // needs its own copy of the IMEI because it outlives this call, which reports success before the
  // modem is back.
  tasks_.Go([this, id = std::string(imei), now](std::stop_token st) {
    for (int i = 1; i <= kReturnRounds; i++) {
      if (!clock().SleepUntil(now + i * kReturnRound, st) || get(id)) return;
      scanSoon(true);
    }
  });
  return {};
}

// ---- The administrator's switch

base::Result<> Modems::Stop(std::string_view imei) {
  // The configuration goes first: if the IMEI is unknown or the change fails, the modem has not
  // been touched.
  auto cfg = app_.applyConfig([imei](store::Config& c) -> base::Result<> {
    auto l = lineIn(c, imei);
    if (!l) return base::Fail(l.error());
    (*l)->enabled = false;
    return {};
  });
  if (!cfg) return base::Fail(cfg.error());
  const auto e = get(imei);
  const std::string name = lineName(*cfg, imei, e.get());
  if (e) {
    if (busy(*e)) {
      // The radio stays on for the call; the first check after it switches it off.
      app_.Logf("{}: модем остановится после окончания разговора", name);
    } else if (auto r = e->m->Radio(false); !r) {
      // The failure is logged and not returned, because the line is already off in the
      // configuration and check() will try the radio again.
      app_.Logf("⚠ {}: не удалось выключить GSM: {}", name, r.error().Message());
    }
    app_.Logf("⏹ {}: модем остановлен администратором", name);
  }
  setHealth(imei, "stopped", kStopped);
  app_.ResolvePrefix("modem:" + std::string(imei) + ":", kStoppedBy);
  return {};
}

base::Result<> Modems::Start(std::string_view imei) {
  auto cfg = app_.applyConfig([imei](store::Config& c) -> base::Result<> {
    auto l = lineIn(c, imei);
    if (!l) return base::Fail(l.error());
    (*l)->enabled = true;
    return {};
  });
  if (!cfg) return base::Fail(cfg.error());
  if (const auto e = get(imei)) {
    const std::string name = lineName(*cfg, imei, e.get());
    // A failure here does not end the start: a check that finds the radio off switches it on.
    if (auto r = e->m->Radio(true); !r) app_.Logf("⚠ {}: не удалось включить GSM: {}", name, r.error().Message());
    app_.Logf("▶ {}: модем включён", name);
  } else {
    scanSoon(true);
  }
  // A provisional state, shown until the check 15 s later replaces it with what it finds.
  setHealth(imei, "warn", "включается…");
  checkAt(clock().Now() + kCheckAfterStart);
  return {};
}

}  // namespace orbalt::app

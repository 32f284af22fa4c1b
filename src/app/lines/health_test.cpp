// The line checks over simulated modems, on the test's clocks: the health of a modem in each
// state the simulator can take, the line alerts, the restarts and their limits, the daily
// restart, and the administrator's stop and start.
#include <gmock/gmock.h>

#include <future>

#include "app/lines/modems.h"
#include "app/testing/modem_test_support.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

constexpr const char* kKey = "modem:861234567890123";

TEST(AddMinutes, StaysWithinTheDay) {
  struct Case {
    const char* at;
    int minutes;
    const char* want;
  };
  const Case cases[] = {{"10:00", 60, "11:00"}, {"09:05", 60, "10:05"}, {"22:59", 60, "23:59"},
                        {"23:30", 60, "23:59"}, {"23:00", 60, "23:59"}, {"утро", 60, "утро"},
                        {"25:00", 60, "25:00"}, {"", 60, ""}};
  for (const auto& tc : cases) EXPECT_EQ(addMinutes(tc.at, tc.minutes), tc.want) << tc.at;
}

// The pool checks only when the test says so.
class HealthTest : public PoolTest {
 protected:
  void StartLine(std::function<void(store::Config&)> tweak = {}, modemsim::Modem::Options o = {},
                 std::function<void(modemsim::Modem&)> prepare = {}) {
    periodicChecks = false;
    auto& m = Add(std::move(o));
    if (prepare) prepare(m);
    auto cfg = Quiet();
    cfg.modems.push_back(Line(kIMEI, "Офис"));
    if (tweak) tweak(cfg);
    StartPool(cfg);
    ASSERT_TRUE(pool().get(kIMEI));
  }
  // Without the system check's own alerts (the disk of the machine, nobody online) and without
  // the daily backup's, whose time comes while the clock runs on.
  static store::Config Quiet() {
    auto cfg = SavableConfig();
    cfg.alerts.disk_min_mb = 0;
    cfg.hours.forced = "closed";
    cfg.backup.enabled = false;
    return cfg;
  }
  modemsim::Modem& sim() { return rig.At(0); }
  store::Modem LineCfg() { return *lineOf(Config(), kIMEI); }

  // One check of the line; with a modem that does not answer, the modems' clock runs until it
  // is over.
  bool Check(bool hung = false) {
    if (!hung) return pool().check(Config(), LineCfg());
    auto done = std::async(std::launch::async, [&] { return pool().check(Config(), LineCfg()); });
    while (done.wait_for(20ms) != std::future_status::ready) atClock.Advance(500ms);
    return done.get();
  }
  void CheckAll() { pool().checkAll(); }

  // The active alerts as "key|title|text".
  std::vector<std::string> Active() {
    std::vector<std::string> out;
    for (const auto& a : app->Alerts()) out.push_back(a.key + "|" + a.title + "|" + a.text);
    return out;
  }
  bool ActiveKey(std::string_view key) {
    for (const auto& a : app->Alerts()) {
      if (a.key == key) return true;
    }
    return false;
  }
  Modems::Health Health() { return pool().HealthOf(kIMEI); }
  int Resets() { return Count(sim(), "AT+CFUN=1,1"); }
  int Pings() {
    const auto all = sim().Commands();
    return static_cast<int>(std::count(all.begin(), all.end(), "AT"));
  }

  // The simulated modem leaves on its reset (before anything could open it again) and comes
  // back.
  void Leave() {
    simClock.Advance(500ms);
    sim().Settle();
  }
  void Return() {
    simClock.Advance(5s);
    sim().Settle();
  }
  // The restart's own rescan 10 s later opens it again; the clock is moved only where no
  // rescan of the pool's falls, so no scan is left running.
  void BringBack() {
    Leave();
    Return();
    const auto n = Scans().size();
    Advance(10s);
    ASSERT_TRUE(WaitScans(n + 1));
    ASSERT_TRUE(testutil::Eventually([&] { return pool().get(kIMEI) != nullptr; }, 30s));
  }
  // Moves the clock over one rescan of the pool's, and waits for it.
  void AdvanceOverRescan(base::Clock::Duration d) {
    const auto n = Scans().size();
    Advance(d);
    ASSERT_TRUE(WaitScans(n + 1));
  }
};

// ---- Health over the simulator's states

struct Step {
  base::Clock::Duration after;  // the clock moved before the check
  std::string state, text;
  bool working;
  std::vector<std::string> alerts;  // "key|title|text"
  int resets;                       // AT+CFUN=1,1 sent so far
};

struct HealthCase {
  std::string name;
  std::function<void(modemsim::Modem::Options&)> modem;
  std::function<void(modemsim::Modem&)> prepare;  // before the pool opens it
  std::function<void(store::Config&)> cfg;
  bool hung = false;  // the modem stops answering once open
  std::vector<Step> steps;
};

std::string A(std::string suffix, std::string title, std::string text) {
  return std::string(kKey) + suffix + "|Офис" + title + "|" + text;
}

// A row is shown by its name in test listings.
void PrintTo(const HealthCase& c, std::ostream* os) { *os << c.name; }

class HealthTable : public HealthTest, public ::testing::WithParamInterface<HealthCase> {};

TEST_P(HealthTable, Steps) {
  const HealthCase& tc = GetParam();
  modemsim::Modem::Options o;
  if (tc.modem) tc.modem(o);
  StartLine(tc.cfg, o, tc.prepare);
  if (tc.hung) sim().Hang(true);
  int n = 0;
  for (const auto& s : tc.steps) {
    SCOPED_TRACE(++n);
    if (s.after > base::Clock::Duration::zero()) Advance(s.after);
    EXPECT_EQ(Check(tc.hung), s.working);
    EXPECT_EQ(Health().state, s.state);
    EXPECT_EQ(Health().text, s.text);
    EXPECT_THAT(Active(), UnorderedElementsAreArray(s.alerts));
    EXPECT_EQ(Resets(), s.resets);
  }
}

const std::string kPingAlert = A(":ping", ": модем не отвечает", "модем завис и не отвечает на команды");
const std::string kNoPIN = A(":sim", ": SIM-карта просит PIN-код", "SIM-карта: нужен PIN-код");

INSTANTIATE_TEST_SUITE_P(
    States, HealthTable,
    ::testing::Values(
        HealthCase{"Working", {}, {}, {}, false, {{0s, "ok", "работает", true, {}, 0}}},
        // The first missed ping is forgiven; the second is an error and a restart.
        HealthCase{"TwoFailedPings",
                   {},
                   {},
                   {},
                   true,
                   {{0s, "", "", false, {}, 0}, {30s, "restarting", "перезагружается…", false, {kPingAlert}, 1}}},
        HealthCase{"TwoFailedPingsWithoutRestarts",
                   {},
                   {},
                   [](auto& c) { c.watch.auto_restart = false; },
                   true,
                   {{0s, "", "", false, {}, 0}, {30s, "error", "не отвечает на команды", false, {kPingAlert}, 0}}},
        HealthCase{"PINConfigured",
                   [](auto& o) { o.status.SIM = "SIM PIN"; },
                   {},
                   [](auto& c) { c.modems[0].pin = "0000"; },
                   false,
                   {{0s, "error", "SIM: нужен PIN-код", false,
                     {A(":sim", ": неверный PIN-код", "SIM-карта: нужен PIN-код")}, 0},
                    {300s, "error", "SIM: нужен PIN-код", false,
                     {A(":sim", ": неверный PIN-код", "SIM-карта: нужен PIN-код")}, 0}}},
        HealthCase{"PINNotConfigured",
                   [](auto& o) { o.status.SIM = "SIM PIN"; },
                   {},
                   {},
                   false,
                   {{0s, "error", "SIM: нужен PIN-код", false, {kNoPIN}, 0},
                    {300s, "error", "SIM: нужен PIN-код", false, {kNoPIN}, 0}}},
        HealthCase{"PUK",
                   [](auto& o) { o.status.SIM = "SIM PUK"; },
                   {},
                   {},
                   false,
                   {{300s, "error", "SIM: заблокирована, нужен PUK", false,
                     {A(":sim", ": SIM-карта заблокирована (PUK)", "SIM-карта: заблокирована, нужен PUK")}, 0}}},
        HealthCase{"NotInserted",
                   [](auto& o) { o.status.SIMError = 10; },
                   {},
                   {},
                   false,
                   {{0s, "error", "SIM: не вставлена", false,
                     {A(":sim", ": нет SIM-карты", "SIM-карта: не вставлена")}, 0},
                    {300s, "error", "SIM: не вставлена", false,
                     {A(":sim", ": нет SIM-карты", "SIM-карта: не вставлена")}, 0}}},
        // A SIM that does not answer gets 120 s before the restart.
        HealthCase{"SIMErrorPast120s",
                   [](auto& o) { o.status.SIMError = 5; },
                   {},
                   {},
                   false,
                   {{0s, "error", "SIM: SIM не отвечает", false,
                     {A(":sim", ": ошибка SIM-карты", "SIM-карта: SIM не отвечает")}, 0},
                    {120s, "error", "SIM: SIM не отвечает", false,
                     {A(":sim", ": ошибка SIM-карты", "SIM-карта: SIM не отвечает")}, 0},
                    {1s, "restarting", "перезагружается…", false,
                     {A(":sim", ": ошибка SIM-карты", "SIM-карта: SIM не отвечает")}, 1}}},
        HealthCase{"RegistrationDenied",
                   [](auto& o) { o.status.Reg = 3; },
                   {},
                   {},
                   false,
                   {{0s, "error", "оператор отклонил регистрацию", false,
                     {A(":net", ": оператор не пускает в сеть", "регистрация в сети отклонена")}, 0},
                    {600s, "error", "оператор отклонил регистрацию", false,
                     {A(":net", ": оператор не пускает в сеть", "регистрация в сети отклонена")}, 0}}},
        // At exactly the configured minutes the line is an error, and restarted.
        HealthCase{"NoNetworkAtTheLimit",
                   [](auto& o) { o.status.Reg = 2; },
                   {},
                   [](auto& c) { c.watch.no_net_minutes = 2; },
                   false,
                   {{0s, "warn", "поиск сети…", false, {}, 0},
                    {119s, "warn", "поиск сети…", false, {}, 0},
                    {1s, "restarting", "перезагружается…", false,
                     {A(":net", ": нет сети", "модем не зарегистрирован в сети уже 2 мин")}, 1}}},
        // The modem's firmware refuses to switch voice on.
        HealthCase{"VoiceOff",
                   [](auto& o) { o.status.Voice = 1; },
                   [](modemsim::Modem& m) { m.Override("AT^CVOICE=0", modemsim::Answer::Error()); },
                   {},
                   false,
                   {{0s, "error", "голос не поддерживается", false,
                     {A(":voice", ": модем не умеет звонить", "в прошивке модема выключен голос")}, 0}}},
        HealthCase{"NoVoicePort",
                   [](auto& o) { o.voicePort = false; },
                   {},
                   {},
                   false,
                   {{0s, "error", "нет голосового порта", false,
                     {A(":vport", ": нет голосового порта", "не найден порт «Application Interface» модема")}, 0}}},
        // A weak signal shows at once, is alerted after 120 s, and the line still works.
        HealthCase{"RSSI5",
                   [](auto& o) { o.status.Signal = 5; },
                   {},
                   {},
                   false,
                   {{0s, "warn", "слабый сигнал", true, {}, 0},
                    {120s, "warn", "слабый сигнал", true, {}, 0},
                    {1s, "warn", "слабый сигнал", true,
                     {A(":signal", ": слабый сигнал", "-103 dBm — звонки могут обрываться, голос — пропадать")},
                     0}}},
        HealthCase{"RSSI6",
                   [](auto& o) { o.status.Signal = 6; },
                   {},
                   {},
                   false,
                   {{0s, "ok", "работает", true, {}, 0}, {300s, "ok", "работает", true, {}, 0}}},
        HealthCase{"RSSI99",
                   [](auto& o) { o.status.Signal = 99; },
                   {},
                   {},
                   false,
                   {{0s, "warn", "слабый сигнал", true, {}, 0},
                    {121s, "warn", "слабый сигнал", true,
                     {A(":signal", ": слабый сигнал", "0 dBm — звонки могут обрываться, голос — пропадать")},
                     0}}}),
    [](const auto& info) { return info.param.name; });

// ---- The radio, the call, the alerts that clear

TEST_F(HealthTest, CallIsWorkingWithoutAPing) {
  StartLine();
  ASSERT_TRUE(pool().get(kIMEI)->Dial("+79001234567"));
  const int pings = Pings();
  EXPECT_TRUE(Check());
  EXPECT_EQ(Health().state, "ok");
  EXPECT_EQ(Health().text, "разговор");
  EXPECT_EQ(Pings(), pings);
}

TEST_F(HealthTest, RadioOffIsSwitchedOn) {
  StartLine();
  ASSERT_TRUE(pool().get(kIMEI)->m->Radio(false));
  EXPECT_FALSE(Check());
  EXPECT_EQ(Health().state, "warn");
  EXPECT_EQ(Health().text, "включаю GSM…");
  EXPECT_TRUE(sim().GetStatus().Radio);
}

TEST_F(HealthTest, ProblemsClearWhenTheModemRecovers) {
  StartLine();
  sim().Update([](modemsim::Status& s) { s.Signal = 3; });
  EXPECT_TRUE(Check());
  Advance(121s);
  Check();
  ASSERT_TRUE(ActiveKey(std::string(kKey) + ":signal"));
  sim().Update([](modemsim::Status& s) { s.Signal = 20; });
  EXPECT_TRUE(Check());
  EXPECT_THAT(Active(), IsEmpty());
  EXPECT_EQ(app->AlertHistory().at(0).text, "сигнал нормальный");
  EXPECT_EQ(Health().text, "работает");
}

// ---- The full check

TEST_F(HealthTest, LinesAlertAndTheSystemCheck) {
  periodicChecks = false;
  StartPool(Quiet());
  Advance(120s);
  CheckAll();
  EXPECT_FALSE(ActiveKey("lines"));
  Advance(1s);
  CheckAll();
  ASSERT_EQ(app->Alerts().size(), 1u);
  EXPECT_EQ(app->Alerts()[0].title, "Модемы не найдены");
  EXPECT_EQ(app->Alerts()[0].target, "modems");

  // Lines that are all off: resolved, with no working line.
  ASSERT_TRUE(app->store()->Update([](store::Config& c) -> base::Result<> {
    c.modems.push_back(Line("861234567899876", "Склад", false));
    return {};
  }));
  CheckAll();
  EXPECT_FALSE(ActiveKey("lines"));
  EXPECT_EQ(app->AlertHistory().at(0).text, "рабочих линий: 0");

  // A configured modem never seen: offline, and no working line at all.
  ASSERT_TRUE(app->store()->Update([](store::Config& c) -> base::Result<> {
    c.modems[0].enabled = true;
    return {};
  }));
  CheckAll();
  EXPECT_THAT(Active(), UnorderedElementsAreArray(std::vector<std::string>{
                            "lines|Нет ни одной рабочей GSM-линии|входящие и исходящие звонки и SMS сейчас не работают",
                            "modem:861234567899876:usb|Склад: модем не подключён|модем не виден на USB"}));
  EXPECT_EQ(pool().HealthOf("861234567899876").state, "offline");
}

TEST_F(HealthTest, WorkingLineIsCounted) {
  StartLine();
  CheckAll();
  EXPECT_FALSE(ActiveKey("lines"));
  Advance(121s);
  CheckAll();
  EXPECT_THAT(Active(), IsEmpty());
  EXPECT_EQ(Health().state, "ok");
}

// The cards are published when a line's state or text changes, not at every check.
TEST_F(HealthTest, ChangesArePublished) {
  StartLine();
  EXPECT_TRUE(Check());
  auto q = app->subscribe();
  const auto published = [&] {
    bool any = false;
    while (auto m = q->TryRecv()) any = any || (*m)->name == "modems";
    return any;
  };
  EXPECT_TRUE(Check());
  EXPECT_FALSE(published());
  sim().Update([](modemsim::Status& s) { s.Signal = 3; });
  EXPECT_TRUE(Check());
  EXPECT_TRUE(published());
  app->unsubscribe(q);
}

// A full check held by a modem that does not answer makes another one return at once.
TEST_F(HealthTest, OneFullCheckAtATime) {
  StartLine();
  // The modem's start-up reads its stored messages last, from a task of its own: a ping after
  // that reading is answered once the reading is over, and the modem is idle for the hang.
  ASSERT_TRUE(sim().WaitCommand("AT+CMGL=4"));
  ASSERT_TRUE(pool().get(kIMEI)->m->Ping());
  const int pings = Pings();
  sim().Hang(true);
  auto first = std::async(std::launch::async, [&] { pool().checkAll(); });
  ASSERT_TRUE(sim().WaitCommand("AT", pings + 1));
  pool().checkAll();  // returns while the first waits for its ping
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(Pings(), pings + 1);
  while (first.wait_for(20ms) != std::future_status::ready) atClock.Advance(500ms);
  first.get();
  EXPECT_EQ(Health().state, "");  // one missed ping
  EXPECT_TRUE(ActiveKey("lines"));
}

// The pool's own checks: the first 20 s after start, and one 5 s after a lost port.
TEST_F(PoolTest, ChecksOfThePool) {
  Add();
  auto cfg = SavableConfig();
  cfg.modems.push_back(Line(kIMEI, "Офис"));
  StartPool(cfg);
  Advance(19s);
  EXPECT_EQ(pool().HealthOf(kIMEI).state, "");
  Advance(1s);
  ASSERT_TRUE(testutil::Eventually([&] { return pool().HealthOf(kIMEI).state == "ok"; }, 30s));

  rig.At(0).Unplug();
  ASSERT_TRUE(testutil::Eventually([&] { return pool().entries().empty(); }, 30s));
  ASSERT_TRUE(pool().Scan(false));  // the port is gone from the last scan
  Advance(5s);
  ASSERT_TRUE(testutil::Eventually([&] { return pool().HealthOf(kIMEI).state == "offline"; }, 30s));
  EXPECT_EQ(pool().HealthOf(kIMEI).text, "модем не виден на USB");
}

// ---- Restarts

TEST_F(HealthTest, RestartAndReturn) {
  StartLine();
  EXPECT_TRUE(Check());
  auto q = app->subscribe();
  ASSERT_TRUE(pool().Restart(kIMEI, "перезагрузка администратором"));
  Leave();
  EXPECT_EQ(Resets(), 1);
  EXPECT_EQ(pool().get(kIMEI), nullptr);
  EXPECT_FALSE(app->engine()->LineFree(kIMEI));
  EXPECT_EQ(Health().state, "restarting");
  EXPECT_EQ(Health().text, "перезагружается…");
  EXPECT_EQ(Health().restarts, 1);
  EXPECT_EQ(Health().last, kWall);
  bool published = false;
  while (auto m = q->TryRecv()) published = published || (*m)->name == "modems";
  EXPECT_TRUE(published);
  app->unsubscribe(q);

  // Awaited: a check shows the restart and asks for a scan, which ends before the modem comes
  // back (a scan meeting the ports half made would wait for an answer on the stopped clock).
  const auto n = Scans().size();
  EXPECT_FALSE(Check());
  EXPECT_EQ(Health().state, "restarting");
  ASSERT_TRUE(WaitScans(n + 1));

  Return();
  Advance(10s);
  ASSERT_TRUE(testutil::Eventually([&] { return pool().get(kIMEI) != nullptr; }, 30s))
      << RecentLog();
  EXPECT_TRUE(Check());
  EXPECT_EQ(Logged("✔ Офис: модем снова работает после перезагрузки"), 1);
  EXPECT_EQ(Health().state, "ok");
  const auto cards = pool().Info();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].restarts, 1);
  EXPECT_EQ(cards[0].last_restart, kWall);
  EXPECT_TRUE(testutil::Eventually([&] { return app->engine()->LineFree(kIMEI); }));
}

TEST_F(HealthTest, ModemThatNeverReturnsIsOffline) {
  StartLine();
  sim().SetReset(500ms, std::nullopt);
  ASSERT_TRUE(pool().Restart(kIMEI, "перезагрузка администратором"));
  Leave();
  for (int i = 0; i < 9; i++) Advance(10s);
  ASSERT_TRUE(pool().Scan(false));  // after the rescans of the restart
  EXPECT_FALSE(Check());
  EXPECT_EQ(Health().state, "restarting");
  Advance(10s);
  ASSERT_TRUE(pool().Scan(false));
  EXPECT_FALSE(Check());
  EXPECT_EQ(Health().state, "offline");
  EXPECT_EQ(Health().text, "модем не вернулся после перезагрузки");
  EXPECT_THAT(Active(), ElementsAre(A(":usb", ": модем не подключён", "модем не вернулся после перезагрузки")));
}

TEST_F(HealthTest, RestartRefusedDuringACall) {
  StartLine();
  ASSERT_TRUE(pool().get(kIMEI)->Dial("+79001234567"));
  const auto r = pool().Restart(kIMEI, "перезагрузка администратором");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "на модеме идёт разговор — перезагрузка отменена");
  EXPECT_EQ(Resets(), 0);
  EXPECT_NE(pool().get(kIMEI), nullptr);
  EXPECT_EQ(Health().state, "");
  EXPECT_EQ(Health().restarts, 0);
  EXPECT_EQ(pool().Restart("000", "x").error().Message(), "модем не подключён");
}

// Automatic restarts: at least 240 s apart, and within the hourly limit, past which the alert
// stays until the line is stopped.
TEST_F(HealthTest, AutomaticRestartLimits) {
  StartLine([](store::Config& c) { c.watch.max_per_hour = 2; });
  const auto cfg = Config();
  // The restarts fall between the pool's rescans, every 20 s.
  Advance(5s);
  pool().autoRestart(cfg, *pool().get(kIMEI), "нет сети");
  EXPECT_EQ(Resets(), 1);
  EXPECT_EQ(Logged("🔄 Офис: автоматическая перезагрузка модема (нет сети)"), 1);
  BringBack();
  AdvanceOverRescan(229s);  // 239 s after the restart
  pool().autoRestart(cfg, *pool().get(kIMEI), "нет сети");
  EXPECT_EQ(Resets(), 1);
  EXPECT_THAT(Active(), IsEmpty());
  Advance(1s);  // exactly 240 s
  pool().autoRestart(cfg, *pool().get(kIMEI), "нет сети");
  EXPECT_EQ(Resets(), 2);
  BringBack();
  AdvanceOverRescan(230s);
  pool().autoRestart(cfg, *pool().get(kIMEI), "нет сети");
  EXPECT_EQ(Resets(), 2);
  EXPECT_THAT(Active(), ElementsAre(A(":limit", ": перезагрузки не помогают",
                                      "модем перезагружался 2 раз за час (нет сети), но не заработал")));
  // A working modem keeps the alert; stopping the line clears it.
  EXPECT_TRUE(Check());
  EXPECT_TRUE(ActiveKey(std::string(kKey) + ":limit"));
  ASSERT_TRUE(pool().Stop(kIMEI));
  EXPECT_THAT(Active(), IsEmpty());
  EXPECT_EQ(app->AlertHistory().at(0).text, "модем остановлен администратором");
}

TEST_F(HealthTest, NoAutomaticRestartWhenSwitchedOff) {
  StartLine([](store::Config& c) {
    c.watch.auto_restart = false;
    c.watch.max_per_hour = 0;
  });
  for (int i = 0; i < 5; i++) {
    pool().autoRestart(Config(), *pool().get(kIMEI), "нет сети");
    Advance(300s);
  }
  EXPECT_EQ(Resets(), 0);
  EXPECT_THAT(Active(), IsEmpty());
}

TEST_F(HealthTest, FiftyRestartsAreKept) {
  StartLine();
  // The list keeps the newest 50; the card counts those of the last 24 hours.
  // The clock stands still: the modem is opened again by hand, and no rescan of the pool's runs.
  for (int i = 0; i < 51; i++) {
    ASSERT_TRUE(pool().Restart(kIMEI, "перезагрузка администратором")) << i;
    Leave();
    Return();
    ASSERT_TRUE(pool().Scan(true));
  }
  EXPECT_EQ(Health().restarts, 50);
}

// ---- The daily restart

TEST_F(HealthTest, DailyRestartInItsWindow) {
  wallStart = base::Time::Date(2026, 12, 15, 23, 29, 50);
  StartLine([](store::Config& c) { c.watch.daily_restart = "23:30"; });
  EXPECT_TRUE(Check());
  EXPECT_EQ(Resets(), 0);
  Advance(10s);  // 23:30
  EXPECT_TRUE(Check());
  EXPECT_EQ(Resets(), 1);
  EXPECT_EQ(Logged("🔄 Офис: плановая ежедневная перезагрузка"), 1);
  BringBack();
  Advance(10min);
  EXPECT_TRUE(Check());  // once a day
  EXPECT_EQ(Resets(), 1);
}

TEST_F(HealthTest, DailyRestartAtTheLastMinute) {
  wallStart = base::Time::Date(2026, 12, 15, 23, 59, 0);
  StartLine([](store::Config& c) { c.watch.daily_restart = "23:30"; });
  EXPECT_TRUE(Check());
  EXPECT_EQ(Resets(), 1);
}

// A modem first found working past the hour of its restart is left alone that day, and the
// day counts as decided.
TEST_F(HealthTest, DailyRestartMissedIsDecided) {
  wallStart = base::Time::Date(2026, 12, 15, 12, 0, 0);
  StartLine([](store::Config& c) { c.watch.daily_restart = "10:00"; });
  EXPECT_TRUE(Check());
  ASSERT_TRUE(app->store()->Update([](store::Config& c) -> base::Result<> {
    c.watch.daily_restart = "12:00";
    return {};
  }));
  EXPECT_TRUE(Check());
  EXPECT_EQ(Resets(), 0);
}

// ---- Stop and start

TEST_F(HealthTest, StopDuringACallAndStartAgain) {
  StartLine();
  sim().Update([](modemsim::Status& s) { s.Signal = 3; });
  EXPECT_TRUE(Check());
  Advance(121s);
  Check();
  ASSERT_TRUE(ActiveKey(std::string(kKey) + ":signal"));
  const auto e = pool().get(kIMEI);
  ASSERT_TRUE(e->Dial("+79001234567"));
  ASSERT_TRUE(pool().Stop(kIMEI));
  EXPECT_FALSE(LineCfg().enabled);
  EXPECT_EQ(Health().state, "stopped");
  EXPECT_EQ(Health().text, "остановлен — звонки и SMS через него не идут");
  EXPECT_THAT(Active(), IsEmpty());
  EXPECT_EQ(Logged("Офис: модем остановится после окончания разговора"), 1);
  EXPECT_EQ(Logged("⏹ Офис: модем остановлен администратором"), 1);
  EXPECT_EQ(Count(sim(), "AT+CFUN=0"), 0);
  EXPECT_FALSE(Check());  // still in the call: the radio stays on
  EXPECT_EQ(Count(sim(), "AT+CFUN=0"), 0);
  ASSERT_TRUE(e->Hangup());
  ASSERT_TRUE(testutil::Eventually([&] { return !e->m->InCall(); }));
  EXPECT_FALSE(Check());
  EXPECT_EQ(Count(sim(), "AT+CFUN=0"), 1);
  EXPECT_FALSE(sim().GetStatus().Radio);

  ASSERT_TRUE(pool().Start(kIMEI));
  EXPECT_TRUE(LineCfg().enabled);
  EXPECT_TRUE(sim().GetStatus().Radio);
  EXPECT_EQ(Logged("▶ Офис: модем включён"), 1);
  EXPECT_EQ(Health().state, "warn");
  EXPECT_EQ(Health().text, "включается…");
  Advance(15s);  // the check after the start
  ASSERT_TRUE(testutil::Eventually([&] { return Health().state == "warn" && Health().text == "слабый сигнал"; }, 30s));

  EXPECT_EQ(pool().Stop("000").error().Message(), "модем не найден");
  EXPECT_EQ(pool().Start("000").error().Message(), "модем не найден");
}

TEST_F(HealthTest, StopSwitchesTheRadioOff) {
  StartLine();
  ASSERT_TRUE(pool().Stop(kIMEI));
  EXPECT_EQ(Count(sim(), "AT+CFUN=0"), 1);
  EXPECT_FALSE(sim().GetStatus().Radio);
  EXPECT_EQ(Logged("модем остановится"), 0);
}

}  // namespace
}  // namespace orbalt::app

// SIP trunk lines in the application: their cards, their campaign lines, their check with its
// alerts against SIPp as the provider, the advice for registration errors and the lines page's
// actions. The application and its engine share one fake steady clock and one wall clock that
// follows it, so the alerts' delays are reached by moving the clock.
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "app/testing/modem_test_support.h"
#include "app/testing/test_support.h"
#include "pbx/testing/trunk_test_support.h"
#include "pbx/trunk/trunk.h"
#include "sip/dns.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using pbx::testing::kTrunkA;
using pbx::testing::Sipp;
using pbx::testing::WaitFor;

// The id of a configured line that is not a trunk, which the trunk actions must refuse.
constexpr const char* kModemIMEI = "861234567890123";

// The advice lists repeat the texts of App::trunkAdvice word for word, so a change of wording
// there has to be made here too.
const std::vector<std::string> kPasswordAdvice = {
    "Проверьте имя пользователя и пароль (secret) — их выдаёт провайдер.",
    "Если у провайдера отдельное имя для аутентификации — укажите его в поле «Auth username».",
    "Уточните у провайдера, разрешено ли подключение с вашего IP-адреса.",
    "После исправления нажмите «Перерегистрировать» на карточке транка."};
const std::vector<std::string> kAuthOffAdvice = {
    "В настройках транка выберите аутентификацию «Outbound» или «Both» и укажите пароль."};
const std::vector<std::string> kDNSAdvice = {"Проверьте адрес SIP-сервера (без «sip:» и без порта).",
                                             "Проверьте, что на компьютере работает интернет."};
const std::vector<std::string> kSilentAdvice = {
    "Проверьте подключение компьютера к интернету.", "Проверьте адрес и порт SIP-сервера.",
    "Роутер или брандмауэр может блокировать SIP (UDP). Уточните у провайдера адрес и порт."};
const std::vector<std::string> kOtherAdvice = {
    "Проверьте настройки транка по данным, которые выдал провайдер.",
    "Нажмите «Перерегистрировать» на карточке транка. Если ошибка повторяется — сообщите её провайдеру."};

// Runs the application with trunk lines on two fake clocks. The engine runs on clock, and the wall
// time of both the engine and the application is derived from it, so moving clock ages trunk
// states and alerts together. Helpers that read the application need StartWith first.
class TrunkLines : public AppTest {
 protected:
  // Closing unregisters a registered trunk and waits for the answer on the engine's clock,
  // which moves on here until it is over.
  void TearDown() override {
    // A test that ended before StartWith has nothing to close.
    if (app) {
      // The flag is declared before the thread that reads it, so it outlives the thread: the
      // jthread joins in its destructor at the end of this block.
      std::atomic<bool> done{false};
      std::jthread pump([&] {
        while (!done) {
          // Each real millisecond lets one second pass for the engine, so a time-out of 30 s on
          // its clock ends in about 30 ms.
          clock.Advance(1s);
          std::this_thread::sleep_for(1ms);
        }
      });
      app->Close();
      // Set only after Close has returned, since Close may be waiting on the moving clock. Without
      // it the join at the end of the block would never finish.
      done = true;
    }
    AppTest::TearDown();
  }

  // Puts the lines into the configuration before the application starts, so that the engine has
  // its trunks from the beginning and no separate change of the configuration is needed.
  void StartWith(std::vector<store::Modem> lines) {
    store::Config cfg = SavableConfig();
    for (auto& l : lines) cfg.modems.push_back(std::move(l));
    Prepare(cfg);
    Options o;
    // The application's own clock stands still, so that the pool's periodic checks never run
    // beside the test's; the engine's moves the trunks and the wall clock.
    o.clock = &appClock;
    o.engine.clock = &clock;
    // The application and the engine must read the same wall time, because checkTrunk subtracts
    // the engine's time of the state from the application's now.
    o.now = [this] { return Wall(); };
    o.engine.now = [this] { return Wall(); };
    Start(std::move(o));
  }

  // The start date plus the time the engine's clock has moved: after 89 s of steps it reads
  // 09:01:29.
  base::Time Wall() const { return kWall.Add(clock.Now() - kStart); }

  // Returns a copy from the current configuration, so a call after an action sees what the action
  // changed. An unknown id fails the test and gives an empty line instead of ending the run.
  store::Modem Line(const char* id = kTrunkA) {
    for (const auto& l : app->store()->Get().modems) {
      if (l.imei == id) return l;
    }
    ADD_FAILURE() << "no line " << id;
    return {};
  }
  // Reads the line anew for each check, as checkTrunk decides by the enabled flag of the line it
  // is given.
  bool Check(const char* id = kTrunkA) { return app->checkTrunk(Line(id)); }

  // A copy of the engine's row at this moment; a value kept across a clock step is out of date.
  // Empty when the engine has no such trunk.
  std::optional<pbx::TrunkStatus> Row(const char* id = kTrunkA) {
    for (auto& st : app->engine()->Trunks()) {
      if (st.id == id) return st;
    }
    return std::nullopt;
  }
  // A missing trunk gives an empty string, so a wait for a state simply goes on until the row
  // appears.
  std::string State(const char* id = kTrunkA) {
    auto r = Row(id);
    return r ? r->state : "";
  }

  // The trunk's task at rest: the number of its wait.
  std::uint64_t Idle(const char* id = kTrunkA) {
    auto t = app->engine()->trunkByID(id);
    EXPECT_TRUE(t);
    // EXPECT_TRUE does not leave the function, so the null pointer has to be caught here.
    if (!t) return 0;
    std::uint64_t r = 0;
    // Zero means the task is not at rest. The number is stored inside the condition, so the value
    // returned is the one that ended the wait.
    EXPECT_TRUE(WaitFor([&] { return (r = t->idleRound()) != 0; })) << "the trunk's task does not come to rest";
    return r;
  }
  // Moves the clock once the trunk rests and returns when it rests again.
  void Step(base::Clock::Duration d, const char* id = kTrunkA) {
    // The number is taken before the clock moves. Read afterwards, it could already belong to the
    // new rest, and the wait below for a higher one would run out.
    const auto r = Idle(id);
    clock.Advance(d);
    auto t = app->engine()->trunkByID(id);
    EXPECT_TRUE(WaitFor([&] { return t->idleRound() > r; })) << "the trunk did not step";
  }

  // Copies the alert's list into a vector, the type of the expected lists.
  static std::vector<std::string> Advice(const base::List<std::string>& a) { return {a.begin(), a.end()}; }
  // Matches the whole key, such as trunk:<id>:reg, and returns a copy that stays readable after
  // the alert is resolved.
  std::optional<Alert> Active(std::string_view key) const {
    for (auto& a : app->Alerts()) {
      if (a.key == key) return a;
    }
    return std::nullopt;
  }
  // The keys of the lines' active alerts.
  std::vector<std::string> Keys() {
    // Other alerts, such as the one with the key "lines", are left out, and the keys are sorted so
    // that comparisons do not depend on the order of the alerts.
    std::vector<std::string> out;
    for (const auto& a : app->Alerts()) {
      if (a.key.starts_with("trunk:") || a.key.starts_with("modem:")) out.push_back(a.key);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The newest history entry of a resolution with this title.
  std::string ResolvedWith(std::string_view title) {
    for (const auto& h : app->AlertHistory()) {
      // A resolution is an entry of level "ok" under the title of the alert it ends. The first
      // match is returned, and the fallback text cannot be taken for a real reason.
      if (h.level == "ok" && h.title == title) return h.text;
    }
    return "<never resolved>";
  }
  bool Logged(std::string_view text) {
    // Asks for as many lines as the log ring keeps, so later messages do not hide the one looked
    // for. The text must match in full.
    for (const auto& l : app->Recent(App::kRingKeep)) {
      if (l.text == text) return true;
    }
    return false;
  }

  // SIPp as the provider, on a loopback port of its own.
  struct Provider {
    // The order of the members matters: sipp is built last, from run and port. Were port declared
    // after it, its initializer would put back 0 over the port that Listening filled in. In
    // destruction sipp goes first, while its directory still exists.
    testutil::TempDir run;
    std::uint16_t port = 0;
    std::unique_ptr<Sipp> sipp;
    explicit Provider(const std::string& scenario)
        : sipp(Sipp::Listening(run, {"-sf", scenario, "-m", "1"}, port)) {}
    base::Addr Addr() const { return pbx::testing::At("127.0.0.1", port); }
  };
  // A scenario of this package's.
  static std::string Scenario(const char* name) {
    return (testutil::SourceDir() / "src/app/testdata/sipp" / name).string();
  }

  inline static const base::Time kWall = base::Time::Date(2026, 12, 15, 9, 0, 0);
  // Must be declared before kStart, which is initialized from it.
  base::FakeClock clock;
  const base::Clock::TimePoint kStart = clock.Now();
  // No test here moves this clock, so what the application does between start and close comes from
  // its start-up and the test's own calls.
  base::FakeClock appClock;
  SimModems sims;
};

// ---- Cards and campaign lines

TEST_F(TrunkLines, CardFollowsTheEngineState) {
  // A trunk by address does not register, so it reaches "nonreg" with no provider running.
  store::Modem line = pbx::testing::TrunkLine(kTrunkA, "Провайдер", pbx::testing::ByAddress(pbx::testing::At("127.0.0.1", 5099)));
  StartWith({line});
  const store::Modem l = Line();
  struct Case {
    std::string state, text, error;
    std::string health, healthText;
  };
  // One row for each state trunkInfo tells apart. In the error group the card joins text and
  // error, as in "не зарегистрирован — повтор позже: 403 Forbidden", and leaves out the colon when
  // the error is empty. A "registering" trunk shows its text alone even though it has an error.
  const Case rows[] = {
      {"ok", "зарегистрирован", "", "ok", "зарегистрирован"},
      {"nonreg", "работает без регистрации", "", "ok", "работает без регистрации"},
      {"off", "выключен", "", "stopped", "остановлен — звонки через него не идут"},
      {"waiting", "ждёт регистрации провайдера", "", "warn", "ждёт регистрации провайдера"},
      {"registering", "регистрация…", "503 Service Unavailable", "warn", "регистрация…"},
      {"failed", "не зарегистрирован — повтор позже", "403 Forbidden", "error",
       "не зарегистрирован — повтор позже: 403 Forbidden"},
      {"stopped", "не зарегистрирован — попытки остановлены", "", "error", "не зарегистрирован — попытки остановлены"},
      {"unreachable", "провайдер не отвечает", "провайдер не отвечает", "error",
       "провайдер не отвечает: провайдер не отвечает"},
  };
  for (const auto& r : rows) {
    // The rows are made by hand and passed straight to trunkInfo, which works from its two
    // arguments, so states the engine is not in can be tried too.
    pbx::TrunkStatus st;
    st.id = kTrunkA;
    st.state = r.state;
    st.text = r.text;
    st.error = r.error;
    st.server = "sip.example.net:5070";
    // Two calls in the "ok" row and none in the others, so busy is seen both ways.
    st.calls = r.state == "ok" ? 2 : 0;
    st.channels = 4;
    const ModemInfo c = app->trunkInfo(l, st);
    EXPECT_EQ(c.health, r.health) << r.state;
    EXPECT_EQ(c.health_text, r.healthText) << r.state;
    EXPECT_EQ(c.sim_text, r.text);
    EXPECT_EQ(c.op, "sip.example.net:5070");
    EXPECT_EQ(c.busy, r.state == "ok");
    EXPECT_EQ(c.trunk, st);
    EXPECT_EQ(c.kind, "sip");
    EXPECT_TRUE(c.online);
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.imei, kTrunkA);
    EXPECT_EQ(c.name, "Провайдер");
    // trunkInfo leaves the modem fields at their defaults: signal stays 0, not the 99 shown for a
    // GSM line without its modem.
    EXPECT_EQ(c.signal, 0);
    EXPECT_EQ(c.restarts, 0);
  }

  // On the lines page, the trunk's card carries the engine's row whole.
  ASSERT_TRUE(WaitFor([&] { return State() == "nonreg"; }));
  const auto cards = app->modems().Info();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].kind, "sip");
  EXPECT_EQ(cards[0].health, "ok");
  EXPECT_EQ(cards[0].trunk, Row());
}

TEST_F(TrunkLines, CampaignLinesFollowTheModems) {
  // The modem is added before the start, because the application's clock stands still and no
  // periodic scan would find it later.
  auto& sim = sims.rig.Add({});
  (void)sim;
  auto settings = pbx::testing::ByAddress(pbx::testing::At("127.0.0.1", 5099));
  settings.max_channels = 3;
  // The last argument switches this line off. It is still listed among the campaign lines, since
  // trunkModems does not look at the enabled flag, and is kept from calls by VoiceReady.
  auto off = pbx::testing::TrunkLine(pbx::testing::kTrunkB, "Запасной", settings, false);
  StartWith({pbx::testing::TrunkLine(kTrunkA, "Провайдер", settings), off});
  ASSERT_TRUE(WaitFor([&] { return app->modems().entries().size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return State() == "nonreg" && State(pbx::testing::kTrunkB) == "off"; }));

  const auto lines = app->campaignLines();
  ASSERT_EQ(lines.size(), 3u);
  // The connected modem comes first although the configuration was given only trunks; the trunks
  // follow in the order of the configuration.
  EXPECT_EQ(lines[0]->ID(), app->modems().entries()[0]->ID());
  EXPECT_EQ(lines[1]->ID(), kTrunkA);
  EXPECT_EQ(lines[2]->ID(), pbx::testing::kTrunkB);

  // The lines vector keeps the object alive, so this reference is still valid after the trunk is
  // deleted below.
  auto& trunk = *lines[1];
  EXPECT_EQ(trunk.Name(), "Провайдер");
  EXPECT_FALSE(trunk.SMSReady());
  auto sent = trunk.SendSMS("0991234567", "привет", false);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "SIP-транк не отправляет SMS");
  // Modem and VoiceLine are separate bases of the trunk's line object, so the voice side is
  // reached by a cast at run time.
  auto* voice = dynamic_cast<campaign::VoiceLine*>(&trunk);
  ASSERT_NE(voice, nullptr);
  EXPECT_TRUE(voice->VoiceReady());
  EXPECT_EQ(voice->Channels(), 3);
  auto* offVoice = dynamic_cast<campaign::VoiceLine*>(lines[2].get());
  ASSERT_NE(offVoice, nullptr);
  EXPECT_FALSE(offVoice->VoiceReady());

  // Once the line is gone, a line object still held is no trunk the engine knows.
  ASSERT_TRUE(app->trunkAction(kTrunkA, "forget"));
  // The object keeps just the id and looks up the rest at each use. With the line and the row
  // gone, it falls back to the name "SIP", to not ready and to 1 channel instead of 3.
  EXPECT_EQ(trunk.Name(), "SIP");
  EXPECT_FALSE(voice->VoiceReady());
  EXPECT_EQ(voice->Channels(), 1);
}

// ---- The check against a provider

TEST_F(TrunkLines, RegisteredTrunkResolvesItsAlerts) {
  // Started before the application, because the trunk's settings need the port SIPp listens on.
  Provider provider(Sipp::Scenario("trunk_registrar.xml"));
  StartWith({pbx::testing::TrunkLine(kTrunkA, "Провайдер", pbx::testing::Provider(provider.Addr()))});
  // Both alerts are raised by hand under the keys checkTrunk uses, as a trunk that registers
  // normally would raise neither. One ResolvePrefix on the trunk's prefix has to end the two
  // together.
  app->Raise(std::string("trunk:") + kTrunkA + ":reg", "error", "Провайдер: SIP-транк не зарегистрирован", "—",
             std::string("modem:") + kTrunkA, {});
  app->Raise(std::string("trunk:") + kTrunkA + ":qual", "error", "Провайдер: провайдер не отвечает", "x",
             std::string("modem:") + kTrunkA, {});
  ASSERT_TRUE(WaitFor([&] { return State() == "ok"; })) << provider.sipp->Report();

  EXPECT_TRUE(Check());
  EXPECT_THAT(Keys(), IsEmpty());
  EXPECT_EQ(ResolvedWith("Провайдер: SIP-транк не зарегистрирован"), "SIP-транк снова работает");
  EXPECT_EQ(ResolvedWith("Провайдер: провайдер не отвечает"), "SIP-транк снова работает");
}

TEST_F(TrunkLines, RefusedLoginAlertsFromNinetySecondsAfterTheFirstFailure) {
  Provider provider(Scenario("trunk_forbidden.xml"));
  // The default retry times: a refusal is tried again every 10 s, each attempt stamping the
  // engine's time of the state anew.
  StartWith({pbx::testing::TrunkLine(kTrunkA, "Провайдер", pbx::testing::Provider(provider.Addr()))});
  ASSERT_TRUE(WaitFor([&] { return State() == "failed"; })) << provider.sipp->Report();
  // Lets the first attempt finish before the error and the time of the failure are read from the
  // row.
  Idle();
  const std::string err = "провайдер отклонил логин или пароль (403 Forbidden)";
  EXPECT_EQ(Row()->error, err);
  EXPECT_FALSE(Check());
  // The alert's age counts from here: failingSince stores the first time with try_emplace, so
  // later attempts do not replace it.
  const base::Time firstFailure = Row()->since;

  // Eight retries, 10 s apart, bring the failure to an age of 80 s, still under the 90 s of
  // kRegAlert.
  for (int i = 0; i < 8; ++i) {
    Step(10s);
    EXPECT_EQ(State(), "failed");
    EXPECT_FALSE(Check());
  }
  Step(9s);
  // Checks the test's own arithmetic, 80 s + 9 s, so that the missing alert below is known to be
  // tested one second before the limit.
  EXPECT_EQ(Wall().Sub(firstFailure), 89s);
  EXPECT_FALSE(Check());
  EXPECT_THAT(Keys(), IsEmpty()) << "89 s of failures";
  // The last attempt was at 80 s, so the row's own time makes the failure look 9 s old. An alert
  // aged by it would never come while retries go on.
  EXPECT_GT(Row()->since.Sub(firstFailure), 60s) << "the engine's time restarts at every attempt";

  // At 90 s the next retry falls due together with the alert. The state must be "failed" again by
  // the time of the check, as a trunk still registering raises nothing.
  Step(1s);
  ASSERT_EQ(State(), "failed");
  EXPECT_FALSE(Check());
  const auto reg = Active(std::string("trunk:") + kTrunkA + ":reg");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->level, "error");
  EXPECT_EQ(reg->title, "Провайдер: SIP-транк не зарегистрирован");
  EXPECT_EQ(reg->text, err);
  EXPECT_EQ(reg->target, std::string("modem:") + kTrunkA);
  EXPECT_EQ(Advice(reg->advice), kPasswordAdvice);
  EXPECT_THAT(Keys(), ElementsAre(std::string("trunk:") + kTrunkA + ":reg"));
}

TEST_F(TrunkLines, PermanentRefusalAlertsAtOnceAndSilentProbesTakeOver) {
  Provider provider(Scenario("trunk_forbidden.xml"));
  auto settings = pbx::testing::Provider(provider.Addr());
  // One refusal now ends the attempts, and the trunk goes to "stopped" instead of "failed".
  settings.permanent_auth_reject = true;
  // Turns on the probes that later find the provider silent.
  settings.qualify_frequency = 30;
  StartWith({pbx::testing::TrunkLine(kTrunkA, "Провайдер", settings)});
  ASSERT_TRUE(WaitFor([&] {
    auto r = Row();
    return r && r->state == "stopped";
  })) << provider.sipp->Report();
  // The clock has not been moved yet: a stopped trunk is reported without the 90 s delay, since no
  // further attempt is coming.
  EXPECT_FALSE(Check());
  EXPECT_THAT(Keys(), ElementsAre(std::string("trunk:") + kTrunkA + ":reg"));
  EXPECT_EQ(Advice(Active(std::string("trunk:") + kTrunkA + ":reg")->advice), kPasswordAdvice);

  // The provider never answers the probe: it ends in the transaction's own time-out.
  ASSERT_TRUE(WaitFor([&] {
    // Every poll of the wait moves the engine 4 s on, so the test need not know at which second
    // the probe is sent or given up.
    clock.Advance(4s);
    app->engine()->transport().Settle();
    return Row()->reachable == 0;
  }));
  EXPECT_EQ(State(), "unreachable");
  EXPECT_FALSE(Check());
  // The two alerts replace each other: checkTrunk resolves the registration alert before it raises
  // this one, so a single cause is shown at a time.
  EXPECT_THAT(Keys(), ElementsAre(std::string("trunk:") + kTrunkA + ":qual"));
  const auto qual = Active(std::string("trunk:") + kTrunkA + ":qual");
  EXPECT_EQ(qual->title, "Провайдер: провайдер не отвечает");
  EXPECT_EQ(qual->text, "SIP-сервер провайдера не отвечает на проверку связи (OPTIONS) — звонки через этот транк не идут");
  EXPECT_EQ(Advice(qual->advice),
            (std::vector<std::string>{
                "Проверьте подключение компьютера к интернету.", "Проверьте адрес и порт SIP-сервера в настройках транка.",
                "Если провайдер не отвечает на OPTIONS, поставьте «Qualify Frequency» = 0 (проверка выключится)."}));
  // checkTrunk gives no reason when it resolves this alert, and the history then shows the
  // standard text.
  EXPECT_EQ(ResolvedWith("Провайдер: SIP-транк не зарегистрирован"), "в порядке");
}

TEST_F(TrunkLines, ReceivingTrunkWaitsFiveMinutesBeforeItsAlert) {
  auto settings = pbx::testing::Provider(pbx::testing::At("127.0.0.1", 5099));
  // The provider's equipment registers with this side, so the trunk needs no server address and
  // starts in "waiting".
  settings.registration = "receive";
  settings.server.clear();
  StartWith({pbx::testing::TrunkLine(kTrunkA, "Провайдер", settings)});
  ASSERT_TRUE(WaitFor([&] { return State() == "waiting"; }));
  Idle();
  const base::Time since = Row()->since;
  // Takes off the time already spent waiting, so the trunk is exactly 299 s old, one second short
  // of kWaitAlert. This state is aged by the row's own time, not by failingSince.
  clock.Advance(299s - Wall().Sub(since));
  EXPECT_FALSE(Check());
  EXPECT_THAT(Keys(), IsEmpty());

  clock.Advance(1s);
  // The limit is inclusive: at exactly 300 s the alert is raised, and the trunk still counts as
  // not working.
  EXPECT_FALSE(Check());
  const auto wait = Active(std::string("trunk:") + kTrunkA + ":wait");
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->level, "warn");
  EXPECT_EQ(wait->title, "Провайдер: провайдер не зарегистрировался");
  EXPECT_EQ(wait->text, "SIP-транк ждёт, когда оборудование провайдера зарегистрируется в Orbalt");
  EXPECT_EQ(Advice(wait->advice),
            (std::vector<std::string>{
                "В настройках оборудования провайдера (шлюза) укажите адрес этого компьютера, порт SIP Orbalt, имя "
                "пользователя и пароль транка.",
                "Брандмауэр этого компьютера, если он включён, должен пропускать Orbalt (порт SIP UDP)."}));

  // A line switched off counts as not working and has no alerts left; its card says so.
  ASSERT_TRUE(app->trunkAction(kTrunkA, "stop"));
  // The action resolves the alert itself. The check below, which resolves with no reason, finds
  // nothing left and cannot replace this text.
  EXPECT_EQ(ResolvedWith("Провайдер: провайдер не зарегистрировался"), "SIP-транк выключен администратором");
  ASSERT_TRUE(WaitFor([&] { return State() == "off"; }));
  EXPECT_FALSE(Check());
  EXPECT_THAT(Keys(), IsEmpty());
  EXPECT_EQ(app->modems().Info()[0].health, "stopped");
}

// ---- Advice

TEST(TrunkAdvice, ByTheEngineErrorTexts) {
  struct Case {
    std::string err;
    const std::vector<std::string>* advice;
  };
  // The search is for exact, case-sensitive parts of the text, and the first match wins: a text
  // with both the password and the DNS part gets the password advice, and the same words in
  // capitals get the general one. The DNS rows take the engine's own error texts, so new wording
  // there fails here.
  const Case rows[] = {
      {"провайдер отклонил логин или пароль (403 Forbidden)", &kPasswordAdvice},
      {"провайдер требует пароль, а аутентификация для исходящих выключена", &kAuthOffAdvice},
      {"не удалось найти адрес sip.example.net: " + pbx::shortErr(sip::ErrNoSuchName), &kDNSAdvice},
      // "не отвечает" is in it too: the DNS row comes first.
      {"не удалось найти адрес sip.example.net: " + pbx::shortErr(sip::ErrDNSFailed), &kDNSAdvice},
      {"провайдер не отвечает", &kSilentAdvice},
      {"503 Service Unavailable", &kOtherAdvice},
      {"", &kOtherAdvice},
      {"логин или пароль, и DNS", &kPasswordAdvice},
      {"ЛОГИН ИЛИ ПАРОЛЬ", &kOtherAdvice},
  };
  for (const auto& r : rows) EXPECT_EQ(App::trunkAdvice(r.err), *r.advice) << r.err;
}

// ---- Actions

TEST_F(TrunkLines, ActionsOfTheLinesPage) {
  auto settings = pbx::testing::ByAddress(pbx::testing::At("127.0.0.1", 5099));
  // A GSM line that is switched on but has no modem connected. It does not count as working, so
  // the trunk alone decides whether the "lines" alert is raised.
  store::Modem gsm;
  gsm.imei = kModemIMEI;
  gsm.enabled = true;
  StartWith({pbx::testing::TrunkLine(kTrunkA, "Провайдер", settings), gsm});
  ASSERT_TRUE(WaitFor([&] { return State() == "nonreg"; }));
  const std::string key = std::string("trunk:") + kTrunkA;

  // Raised by hand, so that the stop has an alert to resolve; this trunk does not register.
  app->Raise(key + ":reg", "error", "Провайдер: SIP-транк не зарегистрирован", "—", "modem:" + std::string(kTrunkA), {});
  ASSERT_TRUE(app->trunkAction(kTrunkA, "stop"));
  EXPECT_FALSE(Line().enabled);
  EXPECT_TRUE(Logged("⏹ Провайдер: SIP-транк выключен администратором"));
  EXPECT_EQ(ResolvedWith("Провайдер: SIP-транк не зарегистрирован"), "SIP-транк выключен администратором");
  ASSERT_TRUE(WaitFor([&] { return State() == "off"; }));

  // The full check of the lines counts the trunk among them.
  app->modems().checkAll();
  EXPECT_TRUE(Active("lines"));
  ASSERT_TRUE(app->trunkAction(kTrunkA, "start"));
  EXPECT_TRUE(Line().enabled);
  EXPECT_TRUE(Logged("▶ Провайдер: SIP-транк включён"));
  // The engine must have the trunk running before the full check: a line that is enabled but whose
  // row still says "off" is not counted as working.
  ASSERT_TRUE(WaitFor([&] { return State() == "nonreg"; }));
  app->modems().checkAll();
  EXPECT_FALSE(Active("lines"));
  // The alert's title speaks of GSM lines, but the one working line that ends it is the trunk.
  EXPECT_EQ(ResolvedWith("Нет ни одной рабочей GSM-линии"), "рабочих линий: 1");

  ASSERT_TRUE(app->trunkAction(kTrunkA, "restart"));
  EXPECT_TRUE(WaitFor([&] { return State() == "nonreg"; }));

  // The trunk exists, so these calls get past the lookup of the line and fail on the action.
  for (const char* action : {"ussd", "reopen", ""}) {
    auto r = app->trunkAction(kTrunkA, action);
    ASSERT_FALSE(r) << action;
    EXPECT_EQ(r.error().Message(), "нет такого действия");
  }
  // The first id is a configured line but no trunk, the second is not configured here; both get
  // the same answer.
  for (const char* id : {kModemIMEI, pbx::testing::kTrunkB}) {
    auto r = app->trunkAction(id, "stop");
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().Message(), "SIP-транк не найден");
  }

  app->Raise(key + ":qual", "error", "Провайдер: провайдер не отвечает", "x", "modem:" + std::string(kTrunkA), {});
  // This key starts with "modem:", outside the trunk's own prefix, so the deletion has to resolve
  // it separately. It does so with no reason, hence the different text expected below.
  app->Raise("modem:" + std::string(kTrunkA) + ":usb", "error", "Провайдер: модем не подключён", "x",
             "modem:" + std::string(kTrunkA), {});
  // Copied before the deletion, because Line would fail the test afterwards. It stands for a check
  // that still holds an old copy of the configuration.
  const store::Modem gone = Line();
  ASSERT_TRUE(app->trunkAction(kTrunkA, "forget"));
  ASSERT_EQ(app->store()->Get().modems.size(), 1u);
  EXPECT_EQ(app->store()->Get().modems[0].imei, kModemIMEI);
  EXPECT_TRUE(Logged("SIP-транк «Провайдер» удалён"));
  EXPECT_EQ(ResolvedWith("Провайдер: провайдер не отвечает"), "SIP-транк удалён");
  EXPECT_EQ(ResolvedWith("Провайдер: модем не подключён"), "в порядке");
  // Looks for the id anywhere in the key, so a leftover under either prefix is found.
  for (const auto& k : Keys()) EXPECT_EQ(k.find(kTrunkA), std::string::npos) << k;
  EXPECT_FALSE(Row());
  // With no row in the engine the check reports the line as not working, although the old copy is
  // still enabled.
  EXPECT_FALSE(app->checkTrunk(gone));
  auto again = app->trunkAction(kTrunkA, "forget");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "SIP-транк не найден");
}

}  // namespace
}  // namespace orbalt::app

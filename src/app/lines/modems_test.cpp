// The modem pool over simulated modems, with the whole application around it: scans, balances,
// what each modem event becomes, and the line cards.
#include "app/lines/modems.h"

#include <gmock/gmock.h>

#include <future>

#include "app/testing/modem_test_support.h"
#include "app/testing/test_support.h"
#include "gsm/ussd.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;


// ---- Scans

TEST_F(PoolTest, NewModemGetsTheDefaultLineAndBecomesALine) {
  Add();
  StartPool();
  ASSERT_EQ(pool().entries().size(), 1u);
  const auto e = pool().entries()[0];
  EXPECT_EQ(e->ID(), kIMEI);
  EXPECT_EQ(e->opened, kWall);

  store::Modem want;
  want.imei = kIMEI;
  want.enabled = true;
  want.allow_in = want.allow_out = want.allow_sms = want.allow_dialer = true;
  want.sms_per_hour = 60;
  want.sms_per_day = 300;
  want.record = true;
  EXPECT_THAT(Config().modems, ElementsAre(want));
  EXPECT_EQ(Logged("Новый модем IMEI 861234567890123 добавлен в настройки"), 1);
  EXPECT_EQ(Logged(fmt::format("📶 Модем MegaFon-0123 (IMEI 861234567890123, {}/{}): SIM готова, голос есть",
                               rig.ControlName(0), rig.VoiceName(0))),
            1);
  // The engine has the line, and the same object.
  EXPECT_TRUE(app->engine()->LineFree(kIMEI));
  EXPECT_THAT(DebugTexts("scan"),
              Contains(fmt::format("{} роль=control группа=usb:1-1 PC UI Interface", rig.ControlName(0))));
  // A background scan leaves an open modem alone.
  ASSERT_TRUE(pool().Scan(false));
  EXPECT_EQ(pool().entries()[0], e);
  EXPECT_EQ(Count(rig.At(0), "AT+CGSN"), 1);
}

TEST_F(PoolTest, ConfiguredModemIsLeftAsItIs) {
  Add();
  auto cfg = SavableConfig();
  cfg.modems.push_back(Line(kIMEI, "Офис"));
  StartPool(cfg);
  ASSERT_EQ(pool().entries().size(), 1u);
  EXPECT_EQ(Config().modems, cfg.modems);
  EXPECT_EQ(Logged("Новый модем"), 0);
  EXPECT_EQ(Logged("📶 Модем Офис (IMEI 861234567890123"), 1);
  EXPECT_EQ(Count(rig.At(0), "AT+CFUN="), 0);
}

// The radio follows the line's switch at every open.
TEST_F(PoolTest, RadioFollowsTheLine) {
  modemsim::Modem::Options off;
  off.status.Radio = false;
  off.id.IMEI = "861234567890001";
  Add(off);
  modemsim::Modem::Options on;
  on.id.IMEI = "861234567890002";
  Add(on);
  auto cfg = SavableConfig();
  cfg.modems.push_back(Line("861234567890002", "Выключена", false));
  StartPool(cfg);
  ASSERT_EQ(pool().entries().size(), 2u);
  EXPECT_TRUE(rig.At(0).WaitCommand("AT+CFUN=1"));
  EXPECT_TRUE(rig.At(1).WaitCommand("AT+CFUN=0"));
  EXPECT_EQ(Count(rig.At(0), "AT+CFUN=0"), 0);
}

TEST_F(PoolTest, OneModemOnTwoPortsIsOneLine) {
  Add();
  Add();  // the same identity
  StartPool();
  EXPECT_EQ(pool().entries().size(), 1u);
  EXPECT_EQ(Logged("📶 Модем"), 1);
  EXPECT_EQ(Logged("⚠"), 0);
}

// A port that does not open is logged once, left alone by background scans for 180 s and
// tried at once by a verbose scan; its closing report is no lost modem.
TEST_F(PoolTest, FailingPortBacksOff) {
  auto& bad = Add();
  bad.Override("AT+CGSN", modemsim::Answer::Error());
  StartPool();
  const std::string line = fmt::format("⚠ Порт {}: {}: не удалось прочитать IMEI", rig.ControlName(0),
                                       rig.ControlName(0));
  EXPECT_EQ(Logged(line), 1);
  EXPECT_EQ(Count(bad, "AT+CGSN"), 1);

  Advance(179s);  // one tick: the port is skipped
  ASSERT_TRUE(WaitScans(2));
  EXPECT_EQ(Count(bad, "AT+CGSN"), 1);
  Advance(1s);  // the next tick tries it again, silently
  ASSERT_TRUE(WaitScans(3));
  EXPECT_EQ(Count(bad, "AT+CGSN"), 2);
  EXPECT_EQ(Logged(line), 1);
  ASSERT_TRUE(pool().Scan(true));
  EXPECT_EQ(Count(bad, "AT+CGSN"), 3);
  EXPECT_EQ(Logged(line), 2);
  EXPECT_TRUE(pool().entries().empty());

  // Behind the failed opens' reports, a registration change of a working modem: once it is
  // logged, the reports before it have been handled.
  Add(modemsim::Modem::Options{.id = {.IMEI = "861234567890009"}});
  ASSERT_TRUE(pool().Scan(true));
  ASSERT_EQ(pool().entries().size(), 1u);
  rig.At(1).Send("+CREG: 2");
  ASSERT_TRUE(WaitLogged("📵 MegaFon-0009: поиск сети"));
  EXPECT_EQ(Logged("модем отключён"), 0);
}

// Ticks that come while a background scan is held up by a port that does not answer make one
// scan after it, not one each.
TEST_F(PoolTest, TicksDuringAHeldScanMakeOneMore) {
  StartPool();
  modemsim::Modem::Options o;
  o.hung = true;
  auto& sim = Add(o);
  Advance(20s);
  ASSERT_TRUE(sim.WaitCommand("AT"));  // the tick's scan waits for the modem
  for (int i = 0; i < 10; i++) Advance(20s);
  sim.Hang(false);
  atClock.Advance(2s);  // the first AT runs out; the next one is answered
  ASSERT_TRUE(testutil::Eventually([&] { return pool().entries().size() == 1; }, 30s));
  ASSERT_TRUE(WaitScans(3));
  ASSERT_TRUE(pool().Scan(true));
  EXPECT_THAT(Scans(), ElementsAre(true, false, false, true));
}

TEST_F(PoolTest, ReopenOpensTheModemAgain) {
  Add();
  StartPool();
  EXPECT_EQ(pool().Reopen("000").error().Message(), "модем не найден");
  const auto old = pool().get(kIMEI);
  ASSERT_TRUE(old);
  ASSERT_TRUE(Reopen(kIMEI));
  const auto now = pool().get(kIMEI);
  ASSERT_TRUE(now);
  EXPECT_NE(now, old);

  // The old object removed again leaves the new one in place.
  pool().remove(old->m);
  EXPECT_EQ(pool().get(kIMEI), now);
  pool().remove(now->m);
  EXPECT_EQ(pool().get(kIMEI), nullptr);
}

// ---- Balances

class Balances : public PoolTest {
 protected:
  void SetUp() override {
    modemsim::USSD u;
    u.text = gsm::EncodeUSSD("Balance: 100.50 rub");
    sim().SetUSSD(u);
  }
  modemsim::Modem& sim() {
    if (rig.Size() == 0) Add();
    return rig.At(0);
  }
  store::Config WithCode(std::string code = "*100#") {
    auto cfg = SavableConfig();
    auto l = Line(kIMEI);
    l.ussd_balance = std::move(code);
    cfg.modems.push_back(l);
    return cfg;
  }
  ModemInfo Card() { return pool().Info().at(0); }
  // The start-up pass has asked once and taken the answer (or not, when it failed).
  void AwaitStartUpPass(const std::string& balance) {
    ASSERT_TRUE(sim().WaitCommand("AT+CUSD=1,*"));
    ASSERT_TRUE(testutil::Eventually([&] { return Card().balance == balance && !Card().balance_at.IsZero(); }));
    pool().balances(true);  // waits for the pass to end
  }
  // A tick of the balance passes, and the pass it started over.
  void BalanceTick(base::Clock::Duration d) {
    Advance(d);
    pool().balances(true);
  }
};

TEST_F(Balances, StartUpAsksAndTicksWaitSixHours) {
  StartPool(WithCode());
  // The start-up pass is forced; the one above asks again.
  AwaitStartUpPass("Balance: 100.50 rub");
  EXPECT_EQ(Count(sim(), "AT+CUSD=1"), 2);
  EXPECT_EQ(Card().balance_at, kWall);
  Advance(60s);
  Advance(6h - 60s);  // the tick asks again only now
  ASSERT_TRUE(sim().WaitCommand("AT+CUSD=1,*", 3));
  EXPECT_TRUE(testutil::Eventually([&] { return Card().balance_at == kWall.Add(6h); }));
  EXPECT_EQ(Count(sim(), "AT+CUSD=1"), 3);
}

// A modem whose line has no code, whose SIM is not ready or that is in a call is not asked.
TEST_F(Balances, ModemsThatAreNeverAsked) {
  struct Case {
    const char* what;
    std::string code;
    std::string sim;
    bool inCall;
  };
  const Case cases[] = {
      {"no code", "", "READY", false},
      {"SIM not ready", "*100#", "SIM PIN", false},
      {"in a call", "*100#", "READY", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto& s = sim();
    s.Update([&](modemsim::Status& st) { st.SIM = tc.sim; });
    StartPool(WithCode(""));
    if (tc.inCall) {
      ASSERT_TRUE(pool().get(kIMEI)->Dial("+79001234567"));
    }
    ASSERT_TRUE(app->store()->Update([&](store::Config& c) -> base::Result<> {
      c.modems[0].ussd_balance = tc.code;
      return {};
    }));
    pool().balances(true);
    EXPECT_EQ(Count(s, "AT+CUSD"), 0);
    EXPECT_TRUE(Card().balance_at.IsZero());
    app->Close();
    app.reset();
    std::lock_guard g(mu);
    scans.clear();
  }
}

TEST_F(Balances, FailedQueryStillWaitsSixHours) {
  modemsim::USSD u;
  u.refuseHex = u.refusePlain = true;
  sim().SetUSSD(u);
  StartPool(WithCode());
  ASSERT_TRUE(sim().WaitCommand("AT+CUSD=1,\"*100#\"*"));  // the plain form after the coded one
  ASSERT_TRUE(testutil::Eventually([&] { return Card().balance_at == kWall; }));
  BalanceTick(60s);
  EXPECT_EQ(Count(sim(), "AT+CUSD=1"), 4);  // the start-up pass and the forced one above
  EXPECT_EQ(Card().balance, "");
  EXPECT_EQ(Card().balance_at, kWall.Add(60s));
}

// A pass waiting for a silent network drops the ticks that come meanwhile; the modem counts as
// asked from the moment the request went out.
TEST_F(Balances, OnePassAtATime) {
  modemsim::USSD u;
  u.when = modemsim::USSD::When::Never;
  sim().SetUSSD(u);
  StartPool(WithCode());
  ASSERT_TRUE(sim().WaitCommand("AT+CUSD=1,*"));
  EXPECT_TRUE(testutil::Eventually([&] { return Card().balance_at == kWall; }));
  Advance(60s);  // its pass is dropped
  pool().balances(false);  // and so is this one
  EXPECT_EQ(Count(sim(), "AT+CUSD=1"), 1);
  // The request's 30 s time-out runs on the session's clock, which has not moved since the
  // request went out; the session's other tasks wait on that clock too, so the request's wait
  // is known by its time.
  ASSERT_TRUE(atClock.AwaitWaitsUntil(atClock.Now() + 30s));
  atClock.Advance(30s);
  EXPECT_TRUE(sim().WaitCommand("AT+CUSD=2", 1, 60s));
  EXPECT_EQ(Count(sim(), "AT+CUSD=1"), 1);
}

TEST_F(Balances, RequestWithTheBalanceCodeKeepsItsAnswer) {
  StartPool(WithCode("*102#"));
  AwaitStartUpPass("Balance: 100.50 rub");
  auto r = pool().USSD(kIMEI, "*100#");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "Balance: 100.50 rub");
  EXPECT_EQ(Card().balance, "Balance: 100.50 rub");  // from the passes, with *102#
  modemsim::USSD other;
  other.text = gsm::EncodeUSSD("Other");
  sim().SetUSSD(other);
  ASSERT_TRUE(pool().USSD(kIMEI, "*100#"));
  EXPECT_EQ(Card().balance, "Balance: 100.50 rub");
  ASSERT_TRUE(pool().USSD(kIMEI, "*102#"));
  EXPECT_EQ(Card().balance, "Other");
  EXPECT_EQ(pool().USSD("000", "*100#").error().Message(), "модем не подключён");
}

// ---- Events

class Events : public PoolTest {
 protected:
  void StartWithModem(store::Config cfg = SavableConfig()) {
    Add();
    cfg.modems.push_back(Line(kIMEI, "Офис"));
    StartPool(cfg);
    entry = pool().get(kIMEI);
    ASSERT_TRUE(entry);
  }
  modem::Event Ev(modem::EventType t, std::shared_ptr<modem::Modem> m = nullptr) {
    modem::Event e;
    e.Modem = m ? m : entry->m;
    e.Type = t;
    e.Time = kWall;
    return e;
  }
  std::shared_ptr<modemEntry> entry;
};

TEST_F(Events, RingReachesTheEngineOnlyFromTheCurrentModem) {
  StartWithModem();
  const auto old = entry->m;
  ASSERT_TRUE(Reopen(kIMEI));
  entry = pool().get(kIMEI);
  auto ring = Ev(modem::EventRing, old);
  ring.Number = "+79001234567";
  pool().handle(ring);
  ring.Modem = entry->m;
  pool().handle(ring);
  ASSERT_TRUE(WaitLogged("☎ Офис: входящий от +79001234567"));
  EXPECT_EQ(Logged("входящий"), 1);
}

TEST_F(Events, Registration) {
  StartWithModem();
  auto q = app->subscribe();
  struct Case {
    std::uint8_t state;
    std::string line;
  };
  const Case cases[] = {
      {1, "📶 Офис: в сети"},
      {5, "📶 Офис: в сети"},
      {0, "📵 Офис: не зарегистрирован"},
      {2, "📵 Офис: поиск сети"},
      {3, "📵 Офис: регистрация отклонена"},
      {4, "📵 Офис: неизвестно"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.state);
    auto e = Ev(modem::EventRegistration);
    e.Status = tc.state;
    pool().handle(e);
    EXPECT_EQ(app->Recent(1).at(0).text, tc.line);
    std::shared_ptr<const sseMsg> m;
    while (auto got = q->TryRecv()) {
      if ((*got)->name == "modems") m = *got;
    }
    ASSERT_TRUE(m);
    EXPECT_THAT(m->data, HasSubstr("\"imei\":\"861234567890123\""));
  }
  app->unsubscribe(q);
}

TEST_F(Events, DeliveryReports) {
  StartWithModem();
  std::vector<std::pair<std::string, bool>> finals;
  pool().setDelivered([&](const std::string& id, bool delivered) { finals.emplace_back(id, delivered); });
  struct Case {
    std::uint8_t status;
    std::string after;  // the message's status after the report
    std::optional<bool> final;
  };
  const Case cases[] = {
      {0x00, "delivered", true}, {0x1F, "delivered", true}, {0x20, "sent", std::nullopt},
      {0x3F, "sent", std::nullopt}, {0x40, "failed", false}, {0xFF, "failed", false},
  };
  int mr = 10;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    finals.clear();
    store::SMS out;
    out.dir = "out";
    out.imei = kIMEI;
    out.number = "+79001234567";
    out.text = "Привет";
    out.time = kWall;
    const std::string id = app->sms().Add(out);
    app->sms().SetStatus(id, kWall, "sent", "", {++mr}, kIMEI);
    auto e = Ev(modem::EventReport);
    e.MR = mr;
    e.Status = tc.status;
    pool().handle(e);
    const auto got = app->sms().Query(kWall, kWall.Add(1h), [&](const store::SMS& s) { return s.id == id; }, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, tc.after);
    if (tc.final) {
      EXPECT_THAT(finals, ElementsAre(std::pair<std::string, bool>(id, *tc.final)));
    } else {
      EXPECT_THAT(finals, IsEmpty());
    }
  }
}

TEST_F(Events, IncomingMessages) {
  Prepare();
  ASSERT_TRUE(vault::WriteFileAtomic(dir / "contacts.json",
                                     R"([{"id":"c1","name":"Анна Петрова","phones":["+79001234567"]}])"));
  Add();
  StartPool(SavableConfig());
  entry = pool().get(kIMEI);
  ASSERT_TRUE(entry);
  auto q = app->subscribe();
  struct Case {
    std::string number, logLine, name;
  };
  const Case cases[] = {
      {"+79001234567", "✉ MegaFon-0123: SMS от +79001234567 (Анна Петрова)", "Анна Петрова"},
      {"+79007654321", "✉ MegaFon-0123: SMS от +79007654321", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.number);
    auto e = Ev(modem::EventSMS);
    e.Number = tc.number;
    e.Text = "Перезвоните";
    pool().handle(e);
    EXPECT_EQ(app->Recent(1).at(0).text, tc.logLine);
    const auto got =
        app->sms().Query(kWall, kWall, [&](const store::SMS& m) { return m.number == tc.number; }, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].dir, "in");
    EXPECT_EQ(got[0].imei, kIMEI);
    EXPECT_EQ(got[0].line, "MegaFon-0123");
    EXPECT_EQ(got[0].number, tc.number);
    std::shared_ptr<const sseMsg> m;
    while (auto next = q->TryRecv()) {
      if ((*next)->name == "sms") m = *next;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, fmt::format(R"({{"id":"{}","line":"MegaFon-0123","name":"{}","number":"{}","text":"Перезвоните"}})",
                                   got[0].id, tc.name, tc.number));
  }
  app->unsubscribe(q);
}

TEST_F(Events, OtherEventsAreLogLines) {
  StartWithModem();
  auto e = Ev(modem::EventUSSD);
  e.Text = "Ваш баланс 5 р";
  pool().handle(e);
  EXPECT_EQ(app->Recent(1).at(0).text, "Офис: сообщение сети: Ваш баланс 5 р");
  e = Ev(modem::EventSIM);
  e.Detail = "SIM готова";
  pool().handle(e);
  EXPECT_EQ(app->Recent(1).at(0).text, "Офис: SIM — SIM готова");
  e = Ev(modem::EventBadSMS);
  e.Detail = "SMS не разобрано";
  pool().handle(e);
  EXPECT_EQ(app->Recent(1).at(0).text, "Офис: SMS не разобрано");
}

// A lost port removes the line at once.
TEST_F(Events, LostPortRemovesTheLine) {
  StartWithModem();
  rig.At(0).Unplug();
  ASSERT_TRUE(WaitLogged("⚠ Офис: модем отключён"));
  ASSERT_TRUE(testutil::Eventually([&] { return pool().entries().empty(); }));
  // The engine is told right after.
  EXPECT_TRUE(testutil::Eventually([&] { return !app->engine()->LineFree(kIMEI); }));
}

// ---- Cards

TEST(Signal, DBmAndBars) {
  struct Case {
    int index;
    std::int64_t dbm, bars;
  };
  const Case cases[] = {{99, 0, 0}, {0, -113, 0}, {1, -111, 0}, {2, -109, 1}, {8, -97, 2},
                        {12, -89, 3}, {16, -81, 4}, {20, -73, 5}, {31, -51, 5}, {32, 0, 0}};
  for (const auto& tc : cases) {
    EXPECT_EQ(signalDBm(tc.index), tc.dbm) << tc.index;
    EXPECT_EQ(signalBars(tc.index), tc.bars) << tc.index;
  }
}

TEST_F(PoolTest, CardOfAConnectedModem) {
  Add();
  auto cfg = SavableConfig();
  cfg.modems.push_back(Line(kIMEI, "Офис"));
  StartPool(cfg);
  EXPECT_EQ(app->lineCards().text,
            fmt::format(R"([{{"imei":"861234567890123","name":"Офис","model":"E1550","revision":"11.608.12.02.00",)"
                        R"("ctrl":"{}","voice_port":"{}","sim":"READY","sim_text":"готова","iccid":"8970101234567890123",)"
                        R"("signal":20,"dbm":-73,"bars":5,"operator":"MegaFon","reg":"в сети","voice":true,"busy":false,)"
                        R"("online":true,"balance":"","balance_at":"0001-01-01T00:00:00Z","enabled":true,"health":"warn",)"
                        R"("health_text":"проверяется…","restarts":0,"last_restart":"0001-01-01T00:00:00Z",)"
                        R"("opened":"2026-12-15T09:00:00Z","kind":""}}])",
                        rig.ControlName(0), rig.VoiceName(0)));
}

TEST_F(PoolTest, CardsWithoutAModemOrWithoutALine) {
  StartPool();
  EXPECT_EQ(app->lineCards().text, "[]");

  Add();
  ASSERT_TRUE(pool().Scan(true));
  // The line taken away from a connected modem.
  ASSERT_TRUE(app->store()->Update([](store::Config& c) -> base::Result<> {
    c.modems.clear();
    c.modems.push_back(Line("861234567899876", ""));
    c.modems.push_back(Line("1234", "Склад", false));
    return {};
  }));
  const auto cards = pool().Info();
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].imei, kIMEI);
  EXPECT_FALSE(cards[0].enabled);
  EXPECT_EQ(cards[0].health, "stopped");
  EXPECT_EQ(cards[0].health_text, "остановлен");

  ModemInfo away;
  away.imei = "861234567899876";
  away.name = "Модем …9876";
  away.sim_text = "не подключён";
  away.signal = 99;
  away.enabled = true;
  away.health = "offline";
  away.health_text = "не подключён";
  EXPECT_EQ(cards[1], away);
  EXPECT_EQ(cards[2].name, "Склад");
  EXPECT_EQ(cards[2].health, "stopped");
  EXPECT_FALSE(cards[2].online);
}

}  // namespace
}  // namespace orbalt::app

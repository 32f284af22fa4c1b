// A voice campaign through the real engine: two simulated GSM modems and a SIP trunk of two
// channels to SIPp as the provider. The campaign's worker runs on the application's clock,
// which the test moves one gap between call starts at a time, and the modems' call progress on
// the simulator's clock, so which line takes which number is fixed; the calls themselves run in
// real time. Also a shutdown in the middle of a call, and what the next start finds.
#include <gmock/gmock.h>

#include <cmath>
#include <future>

#include "app/testing/modem_test_support.h"
#include "app/testing/test_support.h"
#include "audio/wav.h"
#include "pbx/testing/test_support.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;
using pbx::testing::Sipp;

constexpr const char* kIMEI1 = "861234567890123";
constexpr const char* kIMEI2 = "861234567890456";
constexpr const char* kLabel = "Обзвон «Акция»";

// One second of a 1 kHz tone at half scale, 16-bit little-endian.
std::vector<std::uint8_t> Tone() {
  std::vector<std::uint8_t> pcm;
  for (int i = 0; i < 8000; i++) {
    const auto v = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 1000.0 * i / 8000));
    pcm.push_back(static_cast<std::uint8_t>(v & 0xff));
    pcm.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
  }
  return pcm;
}

store::Modem ModemLine(std::string imei, std::string name, bool dialer = true) {
  store::Modem l;
  l.imei = std::move(imei);
  l.name = std::move(name);
  l.enabled = true;
  l.allow_in = l.allow_out = l.allow_sms = true;
  l.allow_dialer = dialer;
  return l;
}

class DialCampaignTest : public AppTest {
 protected:
  modemsim::Modem& AddModem(const std::string& imei, const std::string& iccid) {
    modemsim::Modem::Options o;
    o.id.IMEI = imei;
    o.id.ICCID = iccid;
    o.clock = &simClock;
    return rig.Add(std::move(o));
  }

  // The modems' lines (and the trunk to `provider` when given), the sound "msg" of one second
  // of tone.
  store::Config Cfg(std::optional<std::uint16_t> provider, bool dialer = true) {
    auto cfg = SavableConfig();
    cfg.alerts.disk_min_mb = 0;
    cfg.hours.forced = "closed";
    cfg.modems.push_back(ModemLine(kIMEI1, "Модем 1", dialer));
    cfg.modems.push_back(ModemLine(kIMEI2, "Модем 2", dialer));
    if (provider) {
      store::SIPTrunk t = store::DefaultTrunk();
      t.server = "127.0.0.1";
      t.port = *provider;
      t.registration = "none";
      t.qualify_frequency = 0;
      t.max_channels = 2;
      t.Normalize();
      store::Modem line;
      line.imei = kTrunk;
      line.name = "Провайдер";
      line.enabled = line.allow_out = line.allow_dialer = true;
      line.trunk = std::move(t);
      cfg.modems.push_back(std::move(line));
    }
    cfg.sounds.push_back({"msg", "Сообщение", "msg.wav", 1, ""});
    return cfg;
  }

  void WriteSound() {
    std::filesystem::create_directories(dir / "sounds");
    auto w = audio::CreateWAV(dir / "sounds" / "msg.wav");
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_FALSE((*w)->Write(tone).err);
    ASSERT_TRUE((*w)->Close());
  }

  // The application with its own clock standing (the campaign's worker, the pool's periodic
  // work) and the engine and the modems' commands in real time; once every modem is open and
  // done with its start-up, and the trunk, when there is one, is up.
  void StartAll(const store::Config& cfg) {
    Prepare(cfg);
    Options o;
    o.clock = &appClock;
    o.engine.clock = &base::SystemClock();
    o.modems.modemClock = &base::SystemClock();
    o.modems.periodicChecks = false;
    o.afterCallSeen = [this](const store::CDR& r) {
      std::lock_guard g(mu);
      records.push_back(r);
    };
    Start(std::move(o));
    ++startups;
    ASSERT_TRUE(testutil::Eventually([&] { return app->modems().entries().size() == 2; }, 30s)) << RecentLog();
    for (auto& e : app->modems().entries()) {
      // The start-up reads the stored messages last, from a task of its own; a ping answered
      // after that reading means the modem is idle.
      auto& sim = Sim(e->ID());
      ASSERT_TRUE(sim.WaitCommand("AT+CMGL=4", startups, 30s));
      ASSERT_TRUE(e->m->Ping());
    }
    if (cfg.ModemCfg(kTrunk) != nullptr) {
      ASSERT_TRUE(testutil::Eventually(
          [&] {
            for (const auto& st : app->engine()->Trunks()) {
              if (st.id == kTrunk && st.state == "nonreg") return true;
            }
            return false;
          },
          30s))
          << RecentLog();
    }
  }

  static int Count(const modemsim::Modem& sim, std::string_view prefix) {
    int n = 0;
    for (const auto& c : sim.Commands()) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }

  modemsim::Modem& Sim(const std::string& imei) {
    for (std::size_t i = 0; i < rig.Size(); ++i) {
      if (rig.At(i).ID().IMEI == imei) return rig.At(i);
    }
    ADD_FAILURE() << "no modem " << imei;
    return rig.At(0);
  }
  // The simulated modem behind the pool's n-th line (pool order is the campaign's line order).
  modemsim::Modem& SimOfLine(std::size_t n) { return Sim(app->modems().entries().at(n)->ID()); }
  std::string NameOfLine(std::size_t n) {
    return app->modems().entries().at(n)->ID() == kIMEI1 ? "Модем 1" : "Модем 2";
  }

  // Every number gets the same script on both modems: the line it lands on does not change
  // what happens to it.
  void Script(const std::string& number, modemsim::CallScript s) {
    for (std::size_t i = 0; i < rig.Size(); ++i) rig.At(i).ScriptCall(number, s);
  }

  std::string Create(std::vector<std::string> numbers, std::int64_t ringTimeout) {
    campaign::DialCampaign c;
    c.Name = "Акция";
    c.Sound = "msg";
    c.Repeats = 1;
    c.RingTimeout = ringTimeout;
    for (auto& n : numbers) c.Items.push_back(campaign::DialItem{.Number = std::move(n)});
    auto made = app->camp().CreateDial(std::move(c));
    EXPECT_TRUE(made) << made.error().Message();
    return made ? made->ID : "";
  }
  campaign::DialItem Item(const std::string& id, std::size_t i) {
    auto c = app->camp().DialGet(id);
    if (!c || i >= c->Items.size()) return {};
    return c->Items[i];
  }
  std::string State(const std::string& id) {
    auto c = app->camp().DialGet(id);
    return c ? c->State : "";
  }
  bool Final(const std::string& id, std::size_t i) {
    const auto s = Item(id, i).Status;
    return s != "pending" && s != "calling" && !s.empty();
  }
  bool WaitFinal(const std::string& id, std::size_t i) {
    return testutil::Eventually([&] { return Final(id, i); }, 60s);
  }

  // Moves the application's clock by the worker's gap between call starts until item `i`
  // is being called. The worker starts at most one call per gap and the test looks after each
  // one, so no later item slips in.
  void Next(const std::string& id, std::size_t i) {
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          appClock.Advance(300ms);
          EXPECT_TRUE(appClock.AwaitSettled());
          return Item(id, i).Status != "pending";
        },
        30s))
        << "item " << i << " is not called\n" << RecentLog();
  }

  // A line whose call has ended is free again a little later (a trunk channel 200 ms after
  // its end): the test waits for it before the worker looks, or the call would be skipped.
  void AllChannelsFree(const std::string& id) {
    ASSERT_TRUE(testutil::Eventually([&] { return app->engine()->LineFree(id) && !app->engine()->LineBusy(id) && Calls(id) == 0; },
                                     30s))
        << id;
  }
  std::int64_t Calls(const std::string& id) {
    for (const auto& st : app->engine()->Trunks()) {
      if (st.id == id) return st.calls;
    }
    return 0;
  }

  std::vector<store::CDR> Records() {
    std::lock_guard g(mu);
    return records;
  }

  const std::vector<std::uint8_t> tone = Tone();
  base::FakeClock appClock;
  base::FakeClock simClock;
  SimModems sims;
  modemsim::Rig& rig = sims.rig;
  std::mutex mu;
  std::vector<store::CDR> records;
  int startups = 0;
};

// The modems' calls wait for the simulator's clock: a second of it brings the answer, or the
// busy signal, so both modems are held while the trunk takes the next numbers.
modemsim::CallScript AnsweredLater() {
  modemsim::CallScript s;
  s.alert = 1s;
  return s;
}
modemsim::CallScript BusyLater() {
  modemsim::CallScript s;
  s.alert = 1s;
  s.end = modemsim::CallScript::End::Cend;
  s.answered = false;
  s.cause = 17;
  return s;
}
// Rings at once and is never answered.
modemsim::CallScript Unanswered() {
  modemsim::CallScript s;
  s.answered = false;
  s.talk = 24h;
  return s;
}

TEST_F(DialCampaignTest, ModemsAndTrunkTakeTheNumbersInLineOrder) {
  pbx::testing::NeedSipp();
  AddModem(kIMEI1, "8970101234567890123");
  AddModem(kIMEI2, "8970101234567890456");
  WriteSound();
  testutil::TempDir run;
  pbx::testing::Peer rtp;
  std::uint16_t port = 0;
  auto provider = Sipp::Listening(
      run,
      {"-sf", (testutil::SourceDir() / "src/app/testdata/sipp/campaign_provider.xml").string(), "-m", "3", "-key",
       "rtp", std::to_string(rtp.Addr().port)},
      port);
  StartAll(Cfg(port));

  // The numbers and what becomes of them, in the order the worker takes them.
  Script("0990000001", AnsweredLater());  // first modem
  Script("0990000002", BusyLater());      // second modem
  // 0990000003 (busy), 0990000004 (answered), 0990000005 (no answer): the trunk
  Script("0990000006", Unanswered());  // first modem again
  const std::string id =
      Create({"0990000001", "0990000002", "0990000003", "0990000004", "0990000005", "0990000006"}, 4);
  ASSERT_TRUE(app->camp().DialControl(id, "start"));

  // The worker's first call starts at once.
  ASSERT_TRUE(SimOfLine(0).WaitCommand("ATD0990000001;", 1, 30s)) << RecentLog();
  Next(id, 1);
  ASSERT_TRUE(SimOfLine(1).WaitCommand("ATD0990000002;", 1, 30s)) << RecentLog();
  // Both modems are in calls: the trunk's two channels take the next ones.
  Next(id, 2);
  ASSERT_TRUE(WaitFinal(id, 2)) << RecentLog();
  AllChannelsFree(kTrunk);
  Next(id, 3);
  Next(id, 4);
  // The modems' calls go on: one answered, the other busy.
  simClock.Advance(1s);
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(WaitFinal(id, i)) << i << "\n" << RecentLog() << base::json::Encode(*app->camp().DialGet(id)) << "\n"
                                  << provider->Report();
  }
  // Every line is free again: the first modem comes first.
  for (const char* line : {kIMEI1, kIMEI2, kTrunk}) AllChannelsFree(line);
  Next(id, 5);
  ASSERT_TRUE(WaitFinal(id, 5)) << RecentLog();
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        appClock.Advance(300ms);
        EXPECT_TRUE(appClock.AwaitSettled());
        return State(id) == "done";
      },
      30s));
  EXPECT_EQ(provider->Wait(), 0) << provider->Report();

  const auto c = app->camp().DialGet(id);
  ASSERT_TRUE(c);
  struct want {
    const char* status;
    std::string line;
  };
  const want wants[] = {{"answered", NameOfLine(0)}, {"busy", NameOfLine(1)},       {"busy", "Провайдер"},
                        {"answered", "Провайдер"},   {"noanswer", "Провайдер"},      {"noanswer", NameOfLine(0)}};
  ASSERT_EQ(c->Items.size(), std::size(wants));
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(c->Items[i].Number);
    EXPECT_EQ(c->Items[i].Status, wants[i].status);
    EXPECT_EQ(c->Items[i].Modem, wants[i].line);
    EXPECT_EQ(c->Items[i].Attempts, 1);
    EXPECT_FALSE(c->Items[i].LastTry.IsZero());
    if (std::string(wants[i].status) == "answered") {
      // The whole message and its half second of silence were played.
      EXPECT_GE(c->Items[i].Listened, 1.0);
    } else {
      EXPECT_EQ(c->Items[i].Listened, 0);
    }
  }

  // The answered modem call carried the message to the modem's voice port, as it is.
  const auto heard = SimOfLine(0).Heard();
  EXPECT_NE(std::search(heard.begin(), heard.end(), tone.begin(), tone.end()), heard.end())
      << "the message is not on the voice port (" << heard.size() << " bytes heard)";
  EXPECT_TRUE(SimOfLine(1).Heard().empty()) << "a busy call opens no audio";
  // The unanswered modem call was hung up by the exchange when the ring time was over.
  EXPECT_GE(Count(SimOfLine(0), "AT+CHUP"), 1);

  // One call record per call, with the campaign's label.
  ASSERT_TRUE(testutil::Eventually([&] { return Records().size() == 6; }, 30s)) << Records().size();
  std::map<std::string, store::CDR> byNumber;
  for (const auto& r : Records()) byNumber[r.number] = r;
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const auto& number = c->Items[i].Number;
    ASSERT_TRUE(byNumber.contains(number)) << number;
    const auto& r = byNumber[number];
    EXPECT_EQ(r.dir, "out");
    EXPECT_EQ(r.ext, "обзвон");
    EXPECT_EQ(r.path, base::List<std::string>({kLabel})) << number;
    EXPECT_EQ(r.result, wants[i].status) << number;
  }
  EXPECT_EQ(byNumber["0990000001"].imei, app->modems().entries().at(0)->ID());
  EXPECT_EQ(byNumber["0990000004"].imei, kTrunk);
  EXPECT_NE(RecentLog().find("☏ Обзвон «Акция» завершён"), std::string::npos) << RecentLog();
}

// Closing the application in the middle of a call ends the call at once; the number stays
// "calling" in the file, and the next start makes it "pending" with the attempt counted.
TEST_F(DialCampaignTest, ShutdownDuringACallKeepsTheNumberForTheNextStart) {
  AddModem(kIMEI1, "8970101234567890123");
  AddModem(kIMEI2, "8970101234567890456");
  WriteSound();
  StartAll(Cfg(std::nullopt));
  Script("0990000009", Unanswered());
  // Nobody answers, and the ring time is ten minutes: only the shutdown ends this call early.
  const std::string id = Create({"0990000009"}, 600);
  ASSERT_TRUE(app->camp().DialControl(id, "start"));
  ASSERT_TRUE(SimOfLine(0).WaitCommand("ATD0990000009;", 1, 30s)) << RecentLog();
  ASSERT_EQ(Item(id, 0).Status, "calling");

  auto closed = std::async(std::launch::async, [&] { app->Close(); });
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready) << "the shutdown waits for the call";
  closed.get();
  EXPECT_GE(Count(SimOfLine(0), "AT+CHUP"), 1) << "the call was not hung up";
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].number, "0990000009");
  EXPECT_EQ(recs[0].path, base::List<std::string>({kLabel}));
  EXPECT_EQ(recs[0].result, "АТС остановлена");

  campaign::DialCampaign saved;
  ASSERT_TRUE(base::json::Decode(vault::ReadFile(dir / "campaigns" / ("dial_" + id + ".json")).value(), saved));
  EXPECT_EQ(saved.State, "running");
  ASSERT_EQ(saved.Items.size(), 1u);
  EXPECT_EQ(saved.Items[0].Status, "calling");
  EXPECT_EQ(saved.Items[0].Attempts, 1);

  // The next start, with the modems kept from campaigns: the number waits for a line.
  app.reset();
  records.clear();
  StartAll(Cfg(std::nullopt, false));
  const auto c = app->camp().DialGet(id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->State, "running");
  EXPECT_EQ(c->Items[0].Status, "pending");
  EXPECT_EQ(c->Items[0].Attempts, 1);
  EXPECT_EQ(c->Items[0].Modem, NameOfLine(0));
}

}  // namespace
}  // namespace orbalt::app

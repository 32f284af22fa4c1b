// The panel's sections of the lines and of the text messages, on a running application with one
// simulated modem connected, one configured modem that is not, and one SIP trunk line.
#include <gmock/gmock.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "app/testing/modem_test_support.h"
#include "app/testing/panel_test_support.h"
#include "modem/discovery.h"
#include "pbx/testing/trunk_test_support.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Has to be the IMEI the simulated modem reports, since SetUp waits for a modem under this id. Its
// last four digits, 0123, appear in the expected log line.
constexpr const char* kConnected = "861234567890123";
// An IMEI may begin with "99" too: only the trunk ids have 17 characters.
constexpr const char* kAway = "990000000000001";

// Each test starts its own application with three lines in a fixed order: the connected modem, the
// absent one, the trunk. The tests rely on that order when they index modems[1], modems[2] and the
// cards.
class ModemAPI : public Panel {
 protected:
  // Everything the application is to find, the configuration, the contacts file and the simulated
  // modem, is put in place before StartApp.
  void SetUp() override {
    store::Config cfg = SavableConfig();
    cfg.network.ui_remote = true;
    store::Modem connected;
    connected.imei = kConnected;
    connected.name = "Офис";
    connected.enabled = true;
    store::Modem away;
    away.imei = kAway;
    away.enabled = true;
    const store::Modem trunk = pbx::testing::TrunkLine(
        kTrunk, "Провайдер", pbx::testing::ByAddress(pbx::testing::At("127.0.0.1", 5099)));
    cfg.modems = {connected, away, trunk};
    Prepare(cfg);
    // The only contact. Its phone is the number of one message in the list test, which is how that
    // row gets a name while the other row's stays empty.
    ASSERT_TRUE(vault::WriteFileAtomic(dir / "contacts.json",
                                       R"([{"id":"c1","name":"Анна Петрова","phones":["0991234567"]}])"));
    sims.rig.Add({});
    Options o;
    // The modems talk in real time; the application's own clock stands still.
    o.modems.modemClock = &base::SystemClock();
    // Replaces the search for devices, so that a test can make it fail at will. The flag is read
    // at each call, not once at the start, and can therefore be switched while the application
    // runs.
    o.modems.discover = [this]() -> base::Result<modem::ScanResult> {
      if (discoveryFails) return base::Fail("нет доступа к списку устройств");
      return modem::Scan({}, base::SystemClock());
    };
    StartApp(std::move(o));
    // The modem comes up in the background. Without this wait, the cases that need it connected
    // would depend on timing.
    ASSERT_TRUE(testutil::Eventually([&] { return app->modems().get(kConnected) != nullptr; }, 30s));
  }

  // The ids of the configured lines in their stored order, read afresh at each call, so a
  // comparison shows both removals and reordering.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& l : app->store()->Get().modems) out.push_back(l.imei);
    return out;
  }
  // Compares the whole key, not a prefix, so it answers for exactly one alert.
  bool Active(std::string_view key) {
    for (const auto& a : app->Alerts()) {
      if (a.key == key) return true;
    }
    return false;
  }

  // Atomic because the discover hook may run on another thread than the test that sets it.
  std::atomic<bool> discoveryFails{false};
  SimModems sims;
};

// Runs a table of requests against one application, row after row. The rows are refusals, reads
// and a scan that opens nothing, so none disturbs the next; a row that changed a line would affect
// those after it.
TEST_F(ModemAPI, Answers) {
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    // Left empty when only the status matters, for instance where the message comes from the JSON
    // reader; the body is then not compared.
    std::string answer;
  };
  const std::string trunk = std::string("/api/modems/") + kTrunk;
  const std::string away = std::string("/api/modems/") + kAway;
  const std::string connected = std::string("/api/modems/") + kConnected;
  const Case cases[] = {
      // Every action is a POST.
      {"GET", "/api/modems/scan", "", 405, ""},
      {"GET", connected + "/reopen", "", 405, ""},
      {"GET", away + "/forget", "", 405, ""},
      {"GET", trunk + "/restart", "", 405, ""},
      {"GET", "/api/sms/send", "", 405, ""},
      {"GET", "/api/sms/read", "", 405, ""},
      // No such action.
      {"POST", "/api/modems", "", 404, ErrBody("нет такого действия")},
      {"POST", connected, "", 404, ErrBody("нет такого действия")},
      {"POST", connected + "/dial", "", 404, ErrBody("нет такого действия")},
      {"POST", "/api/sms", "", 404, ErrBody("нет такого действия")},
      {"POST", "/api/sms/nothing", "", 404, ErrBody("нет такого действия")},
      // The SMS campaigns live below the section.
      {"GET", "/api/sms/campaigns", "", 200, "[]\n"},
      // The 17 characters of a trunk line go to the trunk's actions, the 15 of an IMEI to the
      // modem's, "99" at the start or not.
      {"POST", trunk + "/ussd", R"({"code":"*100#"})", 400, ErrBody("нет такого действия")},
      {"POST", "/api/modems/99000000000000009/stop", "", 400, ErrBody("SIP-транк не найден")},
      {"POST", away + "/ussd", R"({"code":" *100# "})", 400, ErrBody("модем не подключён")},
      {"POST", connected + "/ussd", "{", 400, ""},
      {"POST", connected + "/forget", "", 400, ErrBody("модем подключён — сначала отключите его от компьютера")},
      // Sending needs a number and a text.
      {"POST", "/api/sms/send", R"({"number":"   ","text":"привет"})", 400, ErrBody("укажите номер и текст")},
      {"POST", "/api/sms/send", R"({"number":"0991234567","text":" "})", 400, ErrBody("укажите номер и текст")},
      {"POST", "/api/sms/send", "[1", 400, ""},
      {"POST", "/api/sms/parts", R"({"TEXT":"привет"})", 200, "{\"parts\":1,\"unicode\":true}\n"},
      {"POST", "/api/sms/parts", "not json", 200, ""},
      {"POST", "/api/modems/scan", "", 200, "{\"opened\":0}\n"},
      {"POST", away + "/restart", "", 400, ErrBody("модем не подключён")},
      {"POST", "/api/modems/861111111111111/stop", "", 400, ErrBody("модем не найден")},
      {"POST", "/api/modems/861111111111111/start", "", 400, ErrBody("модем не найден")},
  };
  for (const auto& c : cases) {
    const Answer a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << a.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer) << c.method << " " << c.path;
    }
  }
  // The refused "forget" requests above, one by GET and one for a connected modem, must have left
  // all three lines in place.
  EXPECT_EQ(Lines(), (std::vector<std::string>{kConnected, kAway, kTrunk})) << "nothing was removed";
}

// Stop and start are checked through the stored configuration, which is why they work on a modem
// that is not plugged in, whereas Answers expects a restart of the same modem to be refused.
TEST_F(ModemAPI, SwitchesAndRestart) {
  const std::string away = std::string("/api/modems/") + kAway;
  EXPECT_EQ(Call("POST", away + "/stop").body, kOKBody);
  EXPECT_FALSE(app->store()->Get().modems[1].enabled);
  EXPECT_EQ(Call("POST", away + "/start").body, kOKBody);
  EXPECT_TRUE(app->store()->Get().modems[1].enabled);

  const std::string trunk = std::string("/api/modems/") + kTrunk;
  EXPECT_EQ(Call("POST", trunk + "/stop").body, kOKBody);
  EXPECT_FALSE(app->store()->Get().modems[2].enabled);
  // The trunk was stopped just above and a restart is still accepted.
  EXPECT_EQ(Call("POST", trunk + "/restart").body, kOKBody);

  EXPECT_EQ(Call("POST", std::string("/api/modems/") + kConnected + "/restart").body, kOKBody);
  bool logged = false;
  // Searches the kept log instead of looking at its last line, since other parts of the running
  // application may log in between.
  for (const auto& l : app->Recent(App::kRingKeep)) {
    logged = logged || l.text == "🔄 Модем …0123: перезагрузка по команде администратора";
  }
  EXPECT_TRUE(logged);
}

// One card for each configured line, in the configuration's order, whether it is online or not;
// the trunk's card also carries its kind and an object of its own.
TEST_F(ModemAPI, CardsOfEveryLine) {
  const Answer a = Call("GET", "/api/modems");
  ASSERT_EQ(a.status, 200);
  const auto cards = nlohmann::json::parse(a.body);
  ASSERT_EQ(cards.size(), 3u) << a.body;
  EXPECT_EQ(cards[0]["imei"], kConnected);
  EXPECT_EQ(cards[0]["online"], true);
  EXPECT_EQ(cards[1]["imei"], kAway);
  EXPECT_EQ(cards[1]["online"], false);
  EXPECT_EQ(cards[2]["imei"], kTrunk);
  EXPECT_EQ(cards[2]["kind"], "sip");
  EXPECT_EQ(cards[2]["trunk"]["id"], kTrunk);
}

TEST_F(ModemAPI, ForgetRemovesTheLineAndItsAlerts) {
  // Begins with "modem:", the IMEI and a colon, the prefix that "forget" resolves. A key without
  // that second colon would stay active.
  const std::string key = std::string("modem:") + kAway + ":usb";
  app->Raise(key, "error", "Модем …0001: модем не подключён", "модем не виден на USB", std::string("modem:") + kAway,
             {});
  const Answer a = Call("POST", std::string("/api/modems/") + kAway + "/forget");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, kOKBody);
  EXPECT_EQ(Lines(), (std::vector<std::string>{kConnected, kTrunk}));
  EXPECT_FALSE(Active(key));
  // A line that is not configured is forgotten as well.
  EXPECT_EQ(Call("POST", std::string("/api/modems/") + kAway + "/forget").body, kOKBody);

  // A trunk line goes through its own actions.
  EXPECT_EQ(Call("POST", std::string("/api/modems/") + kTrunk + "/forget").body, kOKBody);
  EXPECT_EQ(Lines(), (std::vector<std::string>{kConnected}));
}

// The flag is set only after SetUp has seen the modem connect, so the start is not affected. The
// hook's message must come through unchanged, under status 500.
TEST_F(ModemAPI, DiscoveryErrorIsAFailure) {
  discoveryFails = true;
  const Answer a = Call("POST", "/api/modems/scan");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, ErrBody("нет доступа к списку устройств"));
}

TEST_F(ModemAPI, MessagesListedAndMarkedRead) {
  // Midday: the hours before it stay on the same local day whatever the machine's zone.
  const base::Time now = base::Time::Date(2026, 12, 15, 12, 0, 0).Local();
  // Fixes the application's time, on which the default day of the list and the two months of
  // "read" depend; the ages below are counted from the same instant.
  SetWall(now);
  // Stores one message and returns its id. The read flag is not set, so each message starts as
  // unread.
  const auto add = [&](std::string dir, std::string number, std::string text, base::Time t) {
    store::SMS m;
    m.dir = std::move(dir);
    m.number = std::move(number);
    m.text = std::move(text);
    m.time = t;
    m.imei = kConnected;
    return app->sms().Add(std::move(m));
  };
  const std::string today = add("in", "0991234567", "Привет, нужен счёт", now - 1h);
  const std::string sent = add("out", "0997654321", "Счёт отправлен", now - 30min);
  // Forty days back is 5 November, inside the window that opens on 15 October; the seventy days of
  // the next message lead to 6 October, outside it.
  const std::string older = add("in", "0997654321", "Вторая просьба", now - 24h * 40);
  const std::string oldest = add("in", "0997654321", "Давно", now - 24h * 70);

  const Answer list = Call("GET", "/api/sms");
  ASSERT_EQ(list.status, 200);
  const auto rows = nlohmann::json::parse(list.body);
  ASSERT_EQ(rows.size(), 2u) << "today's only: " << list.body;
  // The newest comes first: sent 30 minutes ago, before the one received an hour ago.
  EXPECT_EQ(rows[0]["id"], sent);
  EXPECT_EQ(rows[0]["name"], "");
  EXPECT_EQ(rows[1]["id"], today);
  EXPECT_EQ(rows[1]["name"], "Анна Петрова");
  EXPECT_EQ(rows[1]["dir"], "in");

  // Takes the raw query string, already percent-encoded, and returns the ids in the order of the
  // answer.
  const auto ids = [&](const std::string& query) {
    const auto found = nlohmann::json::parse(Call("GET", "/api/sms" + query).body);
    std::vector<std::string> out;
    for (const auto& r : found) out.push_back(r["id"]);
    return out;
  };
  EXPECT_EQ(ids("?from=2026-09-01&to=2026-12-15&dir=in"), (std::vector<std::string>{today, older, oldest}));
  // The two messages that match write the shared word once with a capital and once without, so
  // letter case must be ignored beyond ASCII as well.
  EXPECT_EQ(ids("?from=2026-09-01&to=2026-12-15&q=%D0%A1%D0%A7%D0%81%D0%A2"), (std::vector<std::string>{sent, today}));
  // Three messages have this number. The search continues past it, over the joining space, into
  // the text, which leaves one.
  EXPECT_EQ(ids("?from=2026-09-01&to=2026-12-15&q=0997654321%20%D0%B4"), (std::vector<std::string>{oldest}));

  EXPECT_EQ(Call("POST", "/api/sms/read", R"({"ids":["nothing"]})").body, kOKBody);
  EXPECT_EQ(Call("POST", "/api/sms/read", R"({"ids":["all"]})").body, kOKBody);
  std::map<std::string, bool> read;
  // Reads a hundred days back, so that the message outside the window is in the map too. Otherwise
  // read[oldest] would create a false entry and its check would prove nothing.
  for (const auto& m : app->sms().Query(now - 24h * 100, now, {}, 0)) read[m.id] = m.read;
  EXPECT_TRUE(read[today]);
  EXPECT_TRUE(read[older]);
  EXPECT_FALSE(read[oldest]) << "older than two months";
  // Outgoing messages are left alone even by "all".
  EXPECT_FALSE(read[sent]);
}

}  // namespace
}  // namespace orbalt::app

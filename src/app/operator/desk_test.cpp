#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <cmath>
#include <fstream>
#include <iterator>

#include "app/testing/panel_test_support.h"
#include "deskphone/testing/fakes.h"
#include "http/server.h"
#include "pbx/testing/baresip_test_support.h"
#include "platform/testing/sound_card.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;
using pbx::testing::LoudFrames;
using pbx::testing::Tone;

// The panel with two extensions: 101, the administrator's own, and 103, a phone.
class DeskWorkplace : public Panel {
 protected:
  void SetUp() override {
    store::Config cfg = SavableConfig();
    cfg.network.ui_remote = true;
    store::Extension e101;
    e101.number = "101";
    e101.name = "Администратор";
    e101.password = "Desk-101-secret";
    store::Extension e103;
    e103.number = "103";
    e103.name = "Телефон";
    e103.password = "Phone-103-secret";
    cfg.extensions = {e101, e103};
    Prepare(cfg);
    Options opts;
    opts.deskSyncTask = [this] {
      std::unique_lock l(gateMu);
      ++syncTasks;
      gateCv.notify_all();
      gateCv.wait(l, [this] { return !held; });
    };
    StartApp(std::move(opts));
  }
  void TearDown() override {
    Hold(false);
    Panel::TearDown();
  }

  // While held, every desk sync task stops at its start, before it waits for its turn.
  void Hold(bool on) {
    {
      std::lock_guard g(gateMu);
      held = on;
    }
    gateCv.notify_all();
  }
  int SyncTasks() {
    std::lock_guard g(gateMu);
    return syncTasks;
  }

  // The desk phone enabled on fake sound.
  void Enable() {
    app->EnableDesk(sound.Factory(), nullptr);
    ASSERT_TRUE(app->deskEngine());
  }
  std::shared_ptr<deskphone::Engine> Engine() { return app->deskEngine(); }

  bool Logged(std::string_view line) {
    return testutil::Eventually([&] {
      const auto lines = app->Recent(App::kRingKeep);
      return std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) { return l.text == line; });
    });
  }

  deskphone::testing::FakeSoundCard sound;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool held = false;
  int syncTasks = 0;
};

TEST_F(DeskWorkplace, StatusWithoutAnEngine) {
  EXPECT_EQ(Call("GET", "/api/desk").body, R"({"ext":"","off":false,"engine":false,"local":true})" "\n");
  EXPECT_EQ(Call("GET", "/api/desk", "", "192.0.2.7:5000").body,
            R"({"ext":"","off":false,"engine":false,"local":false})" "\n");
  // Choosing works without an engine; nothing runs.
  const Answer put = Call("PUT", "/api/desk", R"({"ext":"101"})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, R"({"ext":"101","off":false,"engine":false,"local":true})" "\n");
}

TEST_F(DeskWorkplace, ChoiceOfAMissingExtensionChangesNothing) {
  const Answer bad = Call("PUT", "/api/desk", R"({"ext":"999"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, ErrBody("внутренний номер 999 не найден"));
  EXPECT_EQ(app->store()->Get().admin.ext, "");
  EXPECT_EQ(Call("POST", "/api/desk", "{").status, 400);
  // The panel's own checks come first.
  EXPECT_EQ(Do(http::TestRequest("GET", "/api/desk").From("127.0.0.1:40000")).status, 401);
  auto noHeader = http::TestRequest("PUT", "/api/desk").Body(R"({"ext":"101"})").From("127.0.0.1:40000");
  noHeader.headers.emplace_back("Cookie", "orbalt_session=" + session);
  EXPECT_EQ(Do(std::move(noHeader)).status, 403);
  EXPECT_EQ(app->store()->Get().admin.ext, "");
}

TEST_F(DeskWorkplace, WantedKeyTable) {
  struct Case {
    std::string ext;
    bool off;
    std::string want;
  };
  const Case cases[] = {
      {"", false, ""},
      {"101", false, "admin:101"},
      {"101", true, ""},       // switched off
      {"109", false, ""},      // no such extension (deleted)
  };
  for (const auto& c : cases) {
    store::Config cfg = app->store()->Get();
    cfg.admin.ext = c.ext;
    cfg.admin.desk_off = c.off;
    EXPECT_EQ(app->deskWanted(cfg), c.want) << c.ext << " " << c.off;
  }
}

TEST_F(DeskWorkplace, OwnExtensionStartsAndStopsTheEngine) {
  Enable();
  const Answer put = Call("PUT", "/api/desk", R"({"ext":"101"})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(Logged("Свой номер администратора: 101"));
  EXPECT_TRUE(Logged("🎧 Рабочее место администратора: номер 101 принимает звонки на этом компьютере"));
  EXPECT_TRUE(Engine()->Running());
  EXPECT_EQ(Engine()->Key(), "admin:101");
  EXPECT_EQ(Call("GET", "/api/desk").body,
            R"({"ext":"101","off":false,"engine":true,"local":true,"running":true,"error":""})" "\n");

  const Answer clear = Call("PUT", "/api/desk", R"({"ext":""})");
  ASSERT_EQ(clear.status, 200);
  EXPECT_TRUE(Logged("Рабочее место администратора выключено"));
  EXPECT_TRUE(testutil::Eventually([&] { return !Engine()->Running(); }));
  EXPECT_EQ(app->store()->Get().admin.ext, "");
}

// Syncs that come while a sync task waits start nothing more: that task reads the configuration
// once its turn comes and does their work too.
TEST_F(DeskWorkplace, SyncsWhileOneWaitsStartNoMoreTasks) {
  ASSERT_EQ(Call("PUT", "/api/desk", R"({"ext":"101"})").status, 200);  // no engine yet: no task
  Hold(true);
  Enable();  // the sync loop's first sync starts the one task
  ASSERT_TRUE(testutil::Eventually([&] { return SyncTasks() == 1; }));
  const store::Config cfg = app->store()->Get();
  for (int i = 0; i < 5; ++i) app->deskSync(cfg);
  ASSERT_EQ(Call("PUT", "/api/desk", R"({"ext":"101"})").status, 200);
  Hold(false);
  EXPECT_TRUE(Logged("🎧 Рабочее место администратора: номер 101 принимает звонки на этом компьютере"));
  EXPECT_TRUE(testutil::Eventually([&] { return Engine()->Running(); }));
  app->Close();  // joins every task that was started
  EXPECT_EQ(SyncTasks(), 1);
}

TEST_F(DeskWorkplace, SwitchedOffStaysOffUntilTheNextConnection) {
  Enable();
  ASSERT_EQ(Call("PUT", "/api/desk", R"({"ext":"101"})").status, 200);
  ASSERT_TRUE(testutil::Eventually([&] { return Engine()->Running(); }));
  // What the browser's "off" does: stored, and the engine stops.
  Engine()->OnOff();
  EXPECT_TRUE(app->store()->Get().admin.desk_off);
  EXPECT_TRUE(testutil::Eventually([&] { return !Engine()->Running(); }));
  EXPECT_FALSE(Engine()->Start("admin:101"));  // the key is no longer granted
  clock.Advance(15s);
  EXPECT_TRUE(clock.AwaitSettled());
  EXPECT_FALSE(Engine()->Running());
  // The next connection of the workplace page switches it on again.
  Engine()->OnConnect("admin:101");
  EXPECT_FALSE(app->store()->Get().admin.desk_off);
  EXPECT_TRUE(testutil::Eventually([&] { return Engine()->Running(); }));
}

// The workplace page's operator session, and which WebSockets go to the engine.
TEST_F(DeskWorkplace, SessionOfTheOwnExtensionAndTheLocalEngine) {
  const Answer none = Call("POST", "/api/desk/session");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, ErrBody("выберите свой внутренний номер: Настройки → Администратор"));
  EXPECT_EQ(Call("GET", "/api/desk/session").status, 405);

  Enable();
  ASSERT_EQ(Call("PUT", "/api/desk", R"({"ext":"101"})").status, 200);
  ASSERT_TRUE(testutil::Eventually([&] { return Engine()->Running(); }));
  const Answer made = Call("POST", "/api/desk/session");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, R"({"ok":true,"ext":"101"})" "\n");
  const std::string_view cookie = made.header.Get("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("orbalt_op=")) << cookie;
  const std::string token(cookie.substr(10, cookie.find(';') - 10));

  // Another session, an ordinary one of the same extension.
  http::Recorder rec;
  app->startOpSession(rec.Writer(), "101", false);
  const std::string_view other = rec.Writer().Header().Get("Set-Cookie");
  const std::string plain(other.substr(10, other.find(';') - 10));

  struct Case {
    std::string what, token, from, ext;
    bool engine;
  };
  for (const Case& c : {Case{"the workplace here", token, "127.0.0.1:40000", "101", true},
                        Case{"another computer", token, "192.0.2.7:5000", "101", false},
                        Case{"an ordinary session", plain, "127.0.0.1:40000", "101", false},
                        Case{"another extension", token, "127.0.0.1:40000", "103", false}}) {
    auto t = http::TestRequest("GET", "/api/op/ws").From(c.from);
    t.headers.emplace_back("Cookie", "orbalt_op=" + c.token);
    const auto r = http::Request::ForTest(std::move(t));
    EXPECT_EQ(app->deskLocal(r, c.ext) != nullptr, c.engine) << c.what;
  }
}

// The workplace page's WebSocket: the Python client run with `steps` against `port`.
std::string Browse(std::uint16_t port, const std::vector<std::string>& steps) {
  testutil::TempDir d;
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   (testutil::SourceDir() / "src/deskphone/testing/desk_client.py").string(),
                                   fmt::format("ws://127.0.0.1:{}/ws", port)};
  argv.insert(argv.end(), steps.begin(), steps.end());
  testutil::Process p(argv, d.Path(), "out.txt");
  EXPECT_EQ(p.Wait(60s), 0);
  std::ifstream f(d / "out.txt");
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST_F(DeskWorkplace, APhoneCallRingsOnTheSoundCardAndIsAnsweredFromTheBrowser) {
  pbx::testing::NeedBaresip();
  platform::testing::SoundCard card(Tone(1000, 30));
  app->EnableDesk(
      [] {
        return platform::NewAudio(std::string(platform::testing::SoundCard::kPlayback),
                                  std::string(platform::testing::SoundCard::kCapture));
      },
      nullptr);
  // The workplace's WebSocket on a server of the test's own.
  auto srv = http::Server::Start("127.0.0.1", 0, [this](http::Response& w, http::Request& r) {
    app->deskEngine()->ServeWS(w, r, "admin:101");
  });
  ASSERT_TRUE(srv) << srv.error().Message();

  ASSERT_EQ(Call("PUT", "/api/desk", R"({"ext":"101"})").status, 200);
  ASSERT_TRUE(Logged("🎧 Рабочее место администратора: номер 101 принимает звонки на этом компьютере"))
      << RecentLog();
  pbx::testing::Baresip phone("103", "Phone-103-secret", app->engine()->SIPPort(), pbx::PCM(Tone(600, 30)), false);
  ASSERT_TRUE(testutil::Eventually([&] { return app->engine()->registration("103").has_value(); }, 15s))
      << phone.Out();

  phone.Command("/dial 101");
  const std::string ringing = Browse((*srv)->Port(), {"until:\"status\":\"incoming\""});
  EXPECT_NE(ringing.find(R"("number":"103")"), std::string::npos) << ringing;
  // The ring tone, paced by the application's clock, reaches the sound card. Its task may begin
  // after any number of ticks and then skips the ones it missed, so the clock moves a tick each
  // time the card has taken sound in, never faster: the card's queue never overflows and drops
  // the tone, and the ticks go on until the tone is heard however late its task began.
  std::size_t seen = 0;
  ASSERT_TRUE(testutil::Eventually([&] {
    const auto played = card.Played();
    if (LoudFrames(played) >= 3) return true;
    if (played.size() > seen) {
      seen = played.size();
      clock.Advance(20ms);
      EXPECT_TRUE(clock.AwaitSettled());
    }
    return false;
  }, 20s));

  const std::string answered = Browse((*srv)->Port(), {R"(send:{"cmd":"answer"})", "until:\"status\":\"talking\""});
  EXPECT_NE(answered.find(R"("status":"talking")"), std::string::npos) << answered;
  EXPECT_TRUE(testutil::Eventually([&] { return LoudFrames(phone.Heard()) >= 25; }, 20s))
      << "the phone does not hear the microphone\n" << RecentLog() << phone.Out();
  EXPECT_TRUE(testutil::Eventually([&] { return LoudFrames(card.Played()) >= 30; }, 20s))
      << "the headset does not hear the phone\n" << RecentLog();

  phone.Command("/hangup");
  const std::string ended = Browse((*srv)->Port(), {"until:\"status\":\"idle\""});
  EXPECT_NE(ended.find(R"("ended":"собеседник положил трубку")"), std::string::npos) << ended;
  (*srv)->Close();
}

}  // namespace
}  // namespace orbalt::app

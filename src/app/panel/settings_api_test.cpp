// The owner, security, system and language sections, from this computer and from others.
#include <gmock/gmock.h>

#include "app/testing/panel_test_support.h"
#include "i18n/i18n.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A peer that is not loopback, because the rules about the administrator's own address do not
// apply to requests from this computer. Calls that name no peer come from 127.0.0.1.
constexpr const char* kOutside = "10.0.0.7:5000";

class Settings : public Panel {
 protected:
  // The interface language is shared by the whole process and the language tests change it, so it
  // is put back to "hy" for whichever test runs next.
  void TearDown() override {
    Panel::TearDown();
    i18n::SetLang("hy");
  }
  // Reads the configuration from the store, so a test can check what was kept and not only what
  // was answered.
  store::Config Stored() { return app->store()->Get(); }
};

// The refused requests run first and the one valid write last, so the stored owner at the end
// shows both that the write worked and that no refusal got in after it.
TEST_F(Settings, OwnerIsReadAndWrittenTrimmed) {
  StartApp();
  EXPECT_EQ(Call("GET", "/api/owner").body, R"({"company":"Ромашка","phone":"+374 10 123456"})"
                                            "\n");
  // The answer is compared as a prefix, since a decoding error goes on with details the test does
  // not pin down.
  const struct {
    std::string method;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", R"({"company":"Я","phone":"123456"})", 400, ErrBody("укажите название компании")},
      {"PUT", R"({"company":"Лютик","phone":"12-34-5"})", 400, ErrBody("укажите телефон компании")},
      {"PUT", R"({"company":"Лютик",)", 400, R"({"error":"неверные данные: )"},
      {"DELETE", "", 405, ErrBody("метод")},
      {"POST", R"({"Company":"  Лютик  ","PHONE":" 12 34 56 "})", 200, R"({"company":"Лютик","phone":"12 34 56"})"
                                                                       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    const Answer a = Call(c.method, "/api/owner", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_THAT(a.body, StartsWith(c.answer));
  }
  // The spaces around the values are gone while those inside the phone remain: " 12 34 56 " became
  // "12 34 56". The keys "Company" and "PHONE" in that body also show that letter case in names
  // does not matter.
  EXPECT_EQ(Stored().owner, (store::Owner{"Лютик", "12 34 56"}));
  EXPECT_TRUE(app->auditLog("", 100).empty()) << "the owner is not audited";
}

// A fresh application has no lists and no bans, and each of the three must read as null. Only
// max_fails is taken from the stored settings; the other values are spelled out.
TEST_F(Settings, SecurityReadShowsUnsetListsAndNoBansAsNull) {
  StartApp();
  const Answer a = Call("GET", "/api/security", "", kOutside);
  EXPECT_EQ(a.body, fmt::format(R"({{"settings":{{"max_fails":{},"window":10,"ban_minutes":60,"ban_lan":false,)"
                                R"("white":null,"black":null}},"bans":null,"your_ip":"10.0.0.7"}})"
                                "\n",
                                Stored().security.max_fails));
  ASSERT_EQ(Call("POST", "/api/security/ban", R"({"ip":"10.0.0.9","minutes":5,"reason":" шум "})").body, kOKBody);
  // Without minutes or a reason the ban is still accepted.
  ASSERT_EQ(Call("POST", "/api/security/ban", R"({"ip":"10.0.0.8"})").body, kOKBody);
  const std::string bans = Call("GET", "/api/security").body;
  EXPECT_THAT(bans, HasSubstr(R"("bans":[{"ip":"10.0.0.)"));
  EXPECT_THAT(bans, HasSubstr(R"("reason":"шум","manual":true})"));
  EXPECT_THAT(bans, HasSubstr(R"(},{"ip":"10.0.0.)"));
  // The reads above named no peer, so the address shown is now loopback instead of 10.0.0.7.
  EXPECT_THAT(bans, ::testing::EndsWith(R"(}],"your_ip":"127.0.0.1"})"
                                        "\n"));
}

// Each case puts a whole section over what the previous one left, so the cases run as a sequence.
// A refused case must leave the section exactly as it found it.
TEST_F(Settings, SecurityWriteReplacesTheWholeSection) {
  StartApp();
  const struct {
    std::string from;
    std::string body;
    int status;
    std::string answer;
    // Null for the refused cases, which have nothing new to look at.
    std::function<void(const store::Security&)> check;
  } cases[] = {
      {kOutside, R"({"max_fails":3})", 200, kOKBody,
       [](const store::Security& s) {
         // Compared with a fresh Security holding just max_fails, which proves that fields missing
         // from the body are reset and not merged with the old ones.
         EXPECT_EQ(s, (store::Security{.max_fails = 3}));
       }},
      // Blank rules go, the others lose their spaces.
      {kOutside, R"({"black":[{"rule":"","note":"пусто"},{"rule":" 192.0.2.0/24 ","note":" сеть "}]})", 200, kOKBody,
       [](const store::Security& s) {
         EXPECT_EQ(s.black, (base::List<store::IPRule>{{"192.0.2.0/24", "сеть"}}));
         // A list the body does not mention ends up null, not empty.
         EXPECT_TRUE(s.white.IsNull());
       }},
      // The administrator's own address, even while the allow list has it too.
      {kOutside, R"({"white":[{"rule":"10.0.0.7"}],"black":[{"rule":"10.0.0.0/8"}]})", 400,
       ErrBody("правило «10.0.0.0/8» закрывает ваш собственный адрес 10.0.0.7"), nullptr},
      {"[::ffff:10.0.0.7]:5000", R"({"black":[{"rule":"10.0.0.*"}]})", 400,
       ErrBody("правило «10.0.0.*» закрывает ваш собственный адрес 10.0.0.7"), nullptr},
      {kOutside, R"({"black":[{"rule":"10.0.0.300"}]})", 400, "{\"error\":", nullptr},
      {kOutside, R"({"max_fails":-1})", 400, ErrBody("значения не могут быть отрицательными"), nullptr},
      {kOutside, R"({"max_fails":"три"})", 400, R"({"error":"неверные данные: )", nullptr},
      // From this computer nothing is shut out.
      {"127.0.0.1:40000", R"({"black":[{"rule":"10.0.0.0/8"},{"rule":"127.0.0.0/8"}]})", 200, kOKBody,
       [](const store::Security& s) { EXPECT_EQ(s.black.size(), 2u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " " + c.body);
    // Taken anew for each case, because the accepted ones change the section: a refusal is
    // compared with the state just before it, not with the starting state.
    const store::Security was = Stored().security;
    const Answer a = Call("PUT", "/api/security", c.body, c.from);
    EXPECT_EQ(a.status, c.status);
    EXPECT_THAT(a.body, StartsWith(c.answer));
    if (c.status != 200) {
      EXPECT_EQ(Stored().security, was);
    }
    if (c.check) c.check(Stored().security);
  }
  EXPECT_TRUE(app->auditLog("", 100).empty()) << "logged, not audited";
  int logged = 0;
  for (const auto& l : app->Recent(500)) logged += l.text == "Настройки защиты изменены" ? 1 : 0;
  // Three of the eight cases answer 200, and only a saved change writes the line.
  EXPECT_EQ(logged, 3);
}

TEST_F(Settings, BansByHand) {
  StartApp();
  const struct {
    std::string method;
    std::string path;
    std::string body;
    std::string from;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/api/security/unban", R"({"ip":"*"})", kOutside, 200, R"({"unbanned":0})"
                                                                      "\n"},
      {"POST", "/api/security/ban", R"({"ip":" 10.0.0.7 "})", kOutside, 400, ErrBody("это ваш собственный адрес")},
      {"POST", "/api/security/ban", R"({"ip":"::ffff:10.0.0.7"})", kOutside, 400,
       ErrBody("это ваш собственный адрес")},
      {"POST", "/api/security/ban", R"({"ip":"10.0.0.7"})", "[::ffff:10.0.0.7]:5000", 400,
       ErrBody("это ваш собственный адрес")},
      {"POST", "/api/security/ban", R"({"ip":"nobody"})", kOutside, 400, ErrBody("неверный IP-адрес")},
      {"POST", "/api/security/ban", R"({"ip":"127.0.0.1"})", kOutside, 400,
       ErrBody("этот компьютер заблокировать нельзя")},
      {"POST", "/api/security/ban", R"({"ip":1})", kOutside, 400, R"({"error":"неверные данные: )"},
      {"POST", "/api/security/ban", R"({"ip":"10.0.0.20","minutes":10})", kOutside, 200, kOKBody},
      {"POST", "/api/security/ban", R"({"ip":"10.0.0.21"})", kOutside, 200, kOKBody},
      {"POST", "/api/security/unban", R"({"ip":" 10.0.0.21 "})", kOutside, 200, kOKBody},
      {"POST", "/api/security/unban", "not json", kOutside, 200, kOKBody},
      {"POST", "/api/security/unban", R"({"ip":"*"})", kOutside, 200, R"({"unbanned":1})"
                                                                      "\n"},
      // A GET never changes state.
      {"GET", "/api/security/ban", "", kOutside, 405, ErrBody("метод")},
      {"GET", "/api/security/unban", "", kOutside, 405, ErrBody("метод")},
      {"POST", "/api/security", "{}", kOutside, 405, ErrBody("метод")},
      {"POST", "/api/security/lift", "{}", kOutside, 404, ErrBody("нет такого действия")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body + " from " + c.from);
    const Answer a = Call(c.method, c.path, c.body, c.from);
    EXPECT_EQ(a.status, c.status);
    EXPECT_THAT(a.body, StartsWith(c.answer));
  }
  // The cases after the last "*" are wrong methods and an unknown action, so an empty list here
  // also shows that none of them banned anyone.
  EXPECT_TRUE(app->ipg()->Bans().empty());
}

// The stored port is moved to another free one first; otherwise an answer taken from the
// configuration would look the same as one taken from the engine.
TEST_F(Settings, SystemReadShowsTheBoundPort) {
  StartApp();
  // The configured port changes; the engine keeps the one it has until a restart.
  ASSERT_EQ(Call("PUT", "/api/config/network", fmt::format(R"({{"sip_port":{}}})", testutil::FreeUDPPort())).status,
            200);
  const Answer a = Call("GET", "/api/system");
  ASSERT_EQ(a.status, 200);
  // The folder is encoded as JSON before it is compared, since a path may hold characters that
  // need escaping.
  EXPECT_THAT(a.body, StartsWith(fmt::format(R"({{"dir":{},"ips":[)", base::json::Encode(dir.Path().string()))));
  // The addresses of the machine vary, so the match starts at the bracket that closes their list.
  EXPECT_THAT(a.body, HasSubstr(fmt::format(R"(],"service":{{"supported":false,"installed":false,"background":false}},)"
                                            R"("sip_port":{},"started":{},"version":"1.9.2"}})",
                                            app->engine()->SIPPort(), base::json::Encode(app->started()))));
  // Any method reads it.
  EXPECT_EQ(Call("POST", "/api/system").body, a.body);
}

// StartApp without options gives no serviceControl, so the service reads as unsupported and a
// well-formed switch is refused.
TEST_F(Settings, TheBackgroundServiceCannotBeSwitchedHere) {
  StartApp();
  EXPECT_EQ(Call("GET", "/api/system/service").body, R"({"supported":false,"installed":false,"background":false})"
                                                     "\n");
  EXPECT_EQ(Call("POST", "/api/system/service", R"({"on":true})").body, ErrBody("фоновый режим здесь недоступен"));
  // The body is decoded before support is checked, so this gets the decoding error and not the
  // refusal above.
  EXPECT_THAT(Call("POST", "/api/system/service", "[]").body, StartsWith(R"({"error":"неверные данные: )"));
}

// The desktop program's switch: the wish goes to the shell, which answers at once; the panel
// learns the outcome from "installed" in later reads.
TEST_F(Settings, TheBackgroundServiceIsSwitchedThroughTheShell) {
  // Guards `asked` and `installed`, which the callbacks use while a request is handled and the
  // test body reads or sets between requests.
  std::mutex mu;
  std::vector<std::pair<bool, std::filesystem::path>> asked;
  bool installed = false;
  Options opts;
  opts.serviceControl = [&](bool on, const std::filesystem::path& d) -> base::Result<> {
    std::lock_guard g(mu);
    asked.emplace_back(on, d);
    // The call is recorded before this test, so the third one fails and still counts in `asked`.
    if (asked.size() == 3) return base::Fail("не удалось запустить с правами администратора (код 2)");
    return {};
  };
  opts.serviceInstalled = [&] {
    std::lock_guard g(mu);
    return installed;
  };
  StartApp(std::move(opts));
  EXPECT_EQ(Call("GET", "/api/system/service").body, R"({"supported":true,"installed":false,"background":false})"
                                                     "\n");
  EXPECT_EQ(Call("POST", "/api/system/service", R"({"on":true})").body, kOKBody);
  {
    std::lock_guard g(mu);
    // Plays the part of the shell finishing its work. The POST before it only passed on the wish
    // and left "installed" alone.
    installed = true;
  }
  EXPECT_EQ(Call("GET", "/api/system/service").body, R"({"supported":true,"installed":true,"background":false})"
                                                     "\n");
  EXPECT_EQ(Call("POST", "/api/system/service", R"({"on":false})").body, kOKBody);
  EXPECT_EQ(Call("POST", "/api/system/service", R"({"on":true})").body,
            ErrBody("не удалось запустить с правами администратора (код 2)"));
  // A body that does not decode never reaches the callback, which is why only three calls are
  // found below.
  EXPECT_THAT(Call("POST", "/api/system/service", "{").body, StartsWith(R"({"error":"неверные данные: )"));
  {
    std::lock_guard g(mu);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0], std::pair(true, dir.Path()));
    EXPECT_EQ(asked[1], std::pair(false, dir.Path()));
  }
  const auto log = app->auditLog("до входа", 10);
  // Two entries for three calls: the failed one is not audited. The newest comes first, so
  // switching off stands before switching on.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].what, "выключил работу до входа в систему");
  EXPECT_EQ(log[1].what, "включил работу до входа в систему");
}

// Each value must come back from the store letter for letter, including one that is neither "open"
// nor "closed". The key "Forced" also checks that letter case in names is ignored.
TEST_F(Settings, ForcedHoursAreStoredAsGiven) {
  StartApp();
  for (const std::string forced : {"closed", "open", "как-нибудь", ""}) {
    EXPECT_EQ(Call("POST", "/api/system/hours", base::json::Encode(base::Map<std::string>{{"Forced", forced}})).body,
              kOKBody);
    EXPECT_EQ(Stored().hours.forced, forced);
  }
  EXPECT_EQ(Call("GET", "/api/system/hours").status, 405);
  EXPECT_THAT(Call("POST", "/api/system/hours", "{").body, StartsWith(R"({"error":"неверные данные: )"));
  EXPECT_EQ(Call("POST", "/api/system/reboot").body, ErrBody("нет такого действия"));
}

// The answer goes out first; the program is told to go 300 ms later, once.
TEST_F(Settings, RestartAnswersThenShutsDown) {
  StartApp();
  EXPECT_EQ(Call("GET", "/api/system/restart").status, 405);
  EXPECT_EQ(Call("GET", "/api/system/shutdown").status, 405);
  EXPECT_FALSE(app->Done().Fired());
  // Each request's task waits on a thread of the application's own, known by the time it waits for.
  const auto asked = clock.Now();
  EXPECT_EQ(Call("POST", "/api/system/restart").body, kOKBody);
  // The clock may move only once the task is known to be waiting; moved earlier, the wait would
  // start from the later time and end after the expected moment.
  ASSERT_TRUE(clock.AwaitWaitsUntil(asked + 300ms));
  clock.Advance(299ms);
  ASSERT_TRUE(clock.AwaitSettled());
  // At 299 ms the wait is one millisecond short of its end.
  EXPECT_FALSE(app->Done().Fired());
  // Asked at 299 ms, this second task waits until 299 + 300 = 599 ms, so it is still asleep when
  // the first one ends.
  EXPECT_EQ(Call("POST", "/api/system/shutdown").body, kOKBody);
  ASSERT_TRUE(clock.AwaitWaitsUntil(asked + 599ms));
  clock.Advance(1ms);
  // The 30 s are real time, a limit for the other thread to get its turn after the clock reaches
  // 300 ms.
  ASSERT_TRUE(testutil::Eventually([&] { return app->Done().Fired(); }, 30s));
  // Still a restart: the plain shutdown asked for later has not replaced it.
  EXPECT_TRUE(app->WantsRestart());
}

// The language is checked in three places: the answer, the running i18n state and the stored
// configuration.
TEST_F(Settings, LanguageIsNormalisedAndTakesEffectAtOnce) {
  StartApp();
  EXPECT_EQ(Call("GET", "/api/lang").body, R"({"lang":"hy"})"
                                           "\n");
  EXPECT_EQ(Call("PUT", "/api/lang", R"({"LANG":"ru"})").body, R"({"lang":"ru"})"
                                                              "\n");
  EXPECT_EQ(i18n::Lang(), "ru");
  EXPECT_EQ(Stored().language, "ru");
  // A language that is not offered is accepted and turned into "hy", so the answer differs from
  // the request and the status is not an error.
  EXPECT_EQ(Call("PUT", "/api/lang", R"({"lang":"en"})").body, R"({"lang":"hy"})"
                                                              "\n");
  EXPECT_EQ(Stored().language, "hy");
  EXPECT_EQ(Call("POST", "/api/lang", R"({"lang":"ru"})").status, 405);
  EXPECT_THAT(Call("PUT", "/api/lang", "ru").body, StartsWith(R"({"error":"неверные данные: )"));
}

// Makes the save itself fail and then checks that the running language, the stored one and the
// file are all as before.
TEST_F(Settings, AFailedLanguageSaveChangesNothing) {
  StartApp();
  const auto config = dir / "config.json";
  const auto before = base::ReadWholeFile(config);
  ASSERT_TRUE(before);
  // The save renames over config.json, which a folder with something inside refuses.
  const auto moved = dir / "config.json.moved";
  std::filesystem::rename(config, moved);
  std::filesystem::create_directories(config / "inside");
  const Answer a = Call("PUT", "/api/lang", R"({"lang":"ru"})");
  // A failed save is a 500 here, unlike a body that does not decode, which is a 400.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(i18n::Lang(), "hy");
  EXPECT_EQ(Stored().language, "hy");
  // The folder must go before the real file can take its name back; only then can its contents be
  // compared with the copy read at the start.
  std::filesystem::remove_all(config);
  std::filesystem::rename(moved, config);
  EXPECT_EQ(base::ReadWholeFile(config).value_or(""), *before);
}

}  // namespace
}  // namespace orbalt::app

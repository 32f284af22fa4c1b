// The application's start order, its stop, and what its engine hooks do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>

#include "app/testing/test_support.h"
#include "i18n/i18n.h"

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A UDP socket bound on `ip` and `port`; -1 when the port is taken.
int BindUDP(const char* ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(AppTest, StartsLogsAndClosesInOrder) {
  Prepare();
  Start();
  const int port = app->engine()->SIPPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(BindUDP("127.0.0.1", port), -1);  // the engine holds it
  app->Close();
  app->Close();
  const int fd = BindUDP("127.0.0.1", port);
  EXPECT_GE(fd, 0) << "Close frees the SIP port";
  ::close(fd);
  EXPECT_THAT(EventTexts(), ElementsAre("Запуск Orbalt 1.9.2, данные: " + dir.Path().string(), "Orbalt остановлен"));
  EXPECT_EQ(app->Recent(10).back().text, "Orbalt остановлен");
}

// The engine names a caller from the contacts the application opened; a contacts file that does
// not read stops the start with its reason.
TEST_F(AppTest, TheEngineNamesCallersFromTheContacts) {
  Prepare();
  ASSERT_TRUE(vault::WriteFileAtomic(dir / "contacts.json",
                                     R"([{"id":"c1","name":"Анна Петрова","phones":["+374 10 123456"]}])"));
  Start();
  const auto& lookup = app->engine()->hooks().Lookup;
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup("+37410123456"), "Анна Петрова");
  EXPECT_EQ(lookup("+37499999999"), "");
}

TEST_F(AppTest, UnreadableContactsTicketsOrChatsStopTheStart) {
  Prepare();
  for (const auto& [file, prefix] : {std::pair{"contacts.json", "клиенты: "}, std::pair{"tickets.json", "заявки: "},
                                     std::pair{"chats.json", "чат: "}}) {
    ASSERT_TRUE(vault::WriteFileAtomic(dir / file, "{not json"));
    auto a = newApp(dir.Path(), kVersion, false, Options{});
    ASSERT_FALSE(a);
    EXPECT_THAT(a.error().Message(), StartsWith(prefix));
    std::filesystem::remove(dir / file);
  }
}

// Another program took the SIP port of the prepared configuration before the start: the test
// fixture gives the configuration another free port and starts on it.
TEST_F(AppTest, FixtureMovesOffAPreparedSIPPortTakenSince) {
  auto cfg = SavableConfig();
  std::uint16_t taken = 0;
  const int holder = testutil::LoopbackUDP(taken);
  ASSERT_GE(holder, 0);
  cfg.network.sip_port = taken;
  Prepare(cfg);
  Start();
  ::close(holder);
  ASSERT_TRUE(app);
  EXPECT_NE(app->store()->Get().network.sip_port, taken);
}

// A new folder gets its configuration made, which the log says once; the default SIP port is
// taken here on purpose, so the start stops with the engine's error.
TEST_F(AppTest, NewFolderIsLoggedAndAnEngineFailureStopsTheStart) {
  const int holder = BindUDP("0.0.0.0", 5060);  // -1: someone else holds it, as good
  Options opts;
  opts.engine.sipHost = "0.0.0.0";
  auto a = newApp(dir.Path(), kVersion, false, opts);
  if (holder >= 0) ::close(holder);
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().Message(), HasSubstr("не удалось открыть SIP-порт 5060"));
  const auto texts = EventTexts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Запуск Orbalt 1.9.2, данные: " + dir.Path().string());
  EXPECT_EQ(texts[1], "Создана новая база настроек");

  // The same folder again: its configuration exists now.
  auto cfg = TestConfig();
  Prepare(cfg);
  Start();
  app->Close();
  const auto again = EventTexts();
  EXPECT_EQ(std::count(again.begin(), again.end(), "Создана новая база настроек"), 1);
}

TEST_F(AppTest, ServerLanguageFromTheConfiguration) {
  const struct {
    const char* configured;
    const char* lang;
  } cases[] = {{"en", "hy"}, {"ru", "ru"}, {"hy", "hy"}, {"", "hy"}};
  for (const auto& c : cases) {
    auto cfg = TestConfig();
    cfg.language = c.configured;
    Prepare(cfg);
    Start();
    EXPECT_EQ(i18n::Lang(), c.lang) << c.configured;
    app->Close();
    app.reset();
  }
}

TEST_F(AppTest, FirstShutdownFlagWins) {
  Prepare();
  Start();
  EXPECT_FALSE(app->Done().Fired());
  app->Shutdown(true);
  app->Shutdown(false);
  EXPECT_TRUE(app->Done().Fired());
  EXPECT_TRUE(app->WantsRestart());
  EXPECT_FALSE(app->HandedOver());
  EXPECT_FALSE(app->ServiceMode());
  EXPECT_EQ(app->Dir(), dir.Path());
}

// A finished call reaches the call log, then the subscribers, then the work after the call.
TEST_F(AppTest, CallRecordGoesToTheLogThenTheHubThenTheAfterCallWork) {
  Prepare();
  base::Chan<std::string> steps(8);
  std::shared_ptr<Queue> q;
  Options opts;
  opts.afterCallSeen = [&](const store::CDR& r) {
    bool published = false;
    while (auto m = q->TryRecv()) published = published || (*m)->name == "cdr";
    steps.TrySend(published ? "after " + r.id : "after before the event");
  };
  Start(opts);
  q = app->subscribe();
  store::CDR r;
  r.id = "0123456789";
  r.start = base::Time::Now();
  r.end = r.start;
  r.dir = "in";
  r.number = "79001234567";
  r.result = "missed";
  app->engineHooks().CDR(r);
  const auto done = steps.Recv(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, "after 0123456789");
  const auto logged = app->cdr().Query(r.start - std::chrono::hours(1), r.start + std::chrono::hours(1), {}, 0);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], r);
}

TEST_F(AppTest, PopupIsPublishedWithSortedKeys) {
  Prepare();
  Start();
  auto q = app->subscribe();
  app->engineHooks().Popup("101", "+79001234567", "Иван", "GSM 1");
  auto m = q->TryRecv();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->name, "popup");
  EXPECT_EQ((*m)->data, R"({"ext":"101","line":"GSM 1","name":"Иван","number":"+79001234567"})");
  EXPECT_TRUE((*m)->receivers.empty());
}

TEST_F(AppTest, ApplyConfigSavesThenReloadsTheEngine) {
  Prepare();
  Start();
  const int port = app->engine()->SIPPort();
  auto changed = app->applyConfig([port](store::Config& c) -> base::Result<> {
    c.network.sip_port = port;  // the test's port 0 is no valid setting
    c.extensions.push_back({});
    c.extensions.back().number = "150";
    c.extensions.back().password = "Secret-150";
    return {};
  });
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(app->store()->Get().extensions.back().number, "150");
  EXPECT_EQ(app->engine()->config()->extensions.back().number, "150");

  auto refused = app->applyConfig([](store::Config&) -> base::Result<> { return base::Fail("нельзя"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "нельзя");
  EXPECT_EQ(app->engine()->config()->extensions.back().number, "150");
}

TEST_F(AppTest, BalloonIsTranslatedAndOptional) {
  Prepare();
  Start();
  app->showBalloon("Orbalt остановлен", "АТС остановлена", true);  // no tray: nothing happens
  std::vector<std::string> shown;
  app->setBalloon([&](std::string_view title, std::string_view text, bool error) {
    shown.push_back(fmt::format("{}|{}|{}", title, text, error));
  });
  i18n::SetLang("hy");
  app->showBalloon("Orbalt остановлен", "⚠ АТС остановлена", true);
  i18n::SetLang("ru");
  app->showBalloon("Orbalt остановлен", "x", false);
  EXPECT_THAT(shown, ElementsAre("Orbalt-ը կանգնեցված է|⚠ Հեռախոսակայանը կանգնեցված է|true",
                                 "Orbalt остановлен|x|false"));
}

}  // namespace
}  // namespace orbalt::app

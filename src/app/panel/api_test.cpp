// The API dispatcher, the first administrator, logging in, changing the password, and the
// background core's handover, all through the request seam.
#include <gmock/gmock.h>

#include <thread>

#include "app/panel/web.h"
#include "app/testing/test_support.h"
#include "store/password.h"
#include "vault/file.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;


// The session token of an answer's cookie; empty when it set none.
std::string CookieOf(const Answer& a) {
  const std::string_view c = a.header.Get("Set-Cookie");
  if (!c.starts_with("orbalt_session=")) return {};
  // 15 is the length of "orbalt_session=". For "orbalt_session=abc; Path=/" the semicolon is at
  // 18, so 18 - 15 = 3 characters are taken: "abc".
  return std::string(c.substr(15, c.find(';') - 15));
}

// SetUp only prepares the folder and the configuration. Each test calls StartApp itself, to choose
// between the desktop program and the background core, and must do so before the helpers that send
// requests.
class API : public AppTest {
 protected:
  // The wall clock of the cookies; the steady clock of sessions and pauses is the fake one.
  const base::Time wall = base::Time::Date(2026, 12, 15, 10, 0, 0, 0, 4 * 3600);

  void SetUp() override { Prepare(SavableConfig()); }

  // A failed ASSERT ends only this helper, not the test that called it.
  void StartApp(bool service = false) {
    Options opts;
    opts.clock = &clock;
    // The engine runs on the real clock, so advancing the fake one by days ages sessions without
    // disturbing it.
    opts.engine.clock = &base::SystemClock();
    opts.engine.sipHost = "127.0.0.1";
    opts.now = [this] { return wall; };
    auto a = Open(std::move(opts), service);
    ASSERT_TRUE(a) << a.error().Message();
    app = *a;
  }

  // Needed before requests from another address, so that a refusal comes from the check under test
  // and not from remote access being closed.
  void RemoteAccess(bool on) {
    ASSERT_TRUE(app->applyConfig([on](store::Config& c) -> base::Result<> {
      c.network.ui_remote = on;
      return {};
    }));
  }

  // Carries the X-Orbalt header. Tests of a missing header build their TestRequest directly
  // instead.
  static http::TestRequest Post(std::string path, std::string body) {
    return http::TestRequest("POST", std::move(path)).With("X-Orbalt", "1").Body(std::move(body));
  }

  // The first administrator "admin" with kAdminPassword; the session's token.
  std::string FirstAdmin() {
    // The login goes out with blanks around it, so every test that later logs in as "admin" also
    // relies on the trimming. Doubled braces are how fmt writes a literal one.
    const Answer a = Do(Post("/api/setup", fmt::format(R"({{"login":" admin ","password":"{}","company":"Ромашка",)"
                                                       R"("phone":"+374 10 123456"}})",
                                                       kAdminPassword)));
    // EXPECT, because gtest's ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(a.status, 200) << a.body;
    return CookieOf(a);
  }

  // For logins that must succeed; each call opens one more session beside those already open.
  // Refused logins go through Paused.
  std::string Login(std::string_view login = "admin", std::string_view password = kAdminPassword) {
    const Answer a = Do(Post("/api/login", fmt::format(R"({{"login":"{}","password":"{}"}})", login, password)));
    EXPECT_EQ(a.status, 200) << a.body;
    return CookieOf(a);
  }

  // A refused login is held back on the application's clock, which is fake here and does not run
  // by itself. Such requests go through this helper with the fixture's clock and the length of the
  // pause.
  Answer Paused(http::TestRequest t, base::Clock::Duration pause = 700ms) {
    return AppTest::Paused(clock, std::move(t), pause);
  }

  // StartApp hands the application a pointer to this clock, so an Advance in a test is seen at
  // once by the sessions.
  base::FakeClock clock;
};

static http::TestRequest Get(std::string path, const std::string& session = "") {
  auto t = http::TestRequest("GET", std::move(path));
  // The session is put after another cookie, so the server has to find it by name and not take the
  // first one.
  if (!session.empty()) t.headers.emplace_back("Cookie", "theme=dark; orbalt_session=" + session);
  return t;
}

TEST_F(API, OpenPathsAndTheSessionAndHeaderRules) {
  StartApp();
  // The data folder only to this computer, never to a page that renamed itself to the loopback
  // address.
  EXPECT_EQ(Do(Get("/api/ping")).body,
            R"({"app":"Orbalt","data":")" + dir.Path().string() + R"(","mode":"desktop","version":"1.9.2"})"
                                                                 "\n");
  // The same request under a foreign host name: the connection is still local, yet the data folder
  // must be missing from the answer.
  EXPECT_EQ(Do(Get("/api/ping").With("Host", "evil.example:1995")).body,
            R"({"app":"Orbalt","mode":"desktop","version":"1.9.2"})"
            "\n");
  // The prepared configuration has neither a password nor an owner, so setup and need_owner are
  // both true, and there is no admin_login key at all.
  EXPECT_EQ(Do(Get("/api/session")).body,
            R"({"lang":"hy","local":true,"logged":false,"need_owner":true,"setup":true,"version":"1.9.2"})"
            "\n");
  const std::string session = FirstAdmin();
  ASSERT_EQ(session.size(), 48u);

  // Rows come in pairs that differ in one condition, which pins the order of the checks. POST
  // logout without the header is 403, not 200, and GET logout is 405, since GET needs no header.
  // "ping/" and "Ping" are not the open path "ping": without a session they give 401, with one
  // 404.
  const struct {
    std::string method;
    std::string path;
    bool withSession;
    bool withHeader;
    int status;
    std::string body;  // a prefix
  } cases[] = {
      {"GET", "/api/ping/", false, false, 401, ErrBody("нужен вход")},
      {"GET", "/api/ping/", true, false, 404, ErrBody("нет такого раздела")},
      {"GET", "/api/", false, false, 401, ErrBody("нужен вход")},
      {"GET", "/api/", true, false, 404, ErrBody("нет такого раздела")},
      {"GET", "/api/Ping", false, false, 401, ErrBody("нужен вход")},
      {"GET", "/api/op/contacts", false, false, 401, ErrBody("нужен вход")},
      {"POST", "/api/op/login", false, false, 403, ErrBody("запрос отклонён")},
      {"GET", "/api/state", false, false, 401, ErrBody("нужен вход")},
      {"GET", "/api/state", true, false, 200, "{\"alerts\":"},
      {"PUT", "/api/config", true, false, 403, ErrBody("запрос отклонён")},
      {"PUT", "/api/config", true, true, 400, ErrBody("раздел не указан")},
      {"GET", "/api/chat", true, false, 404, ErrBody("нет такого раздела")},
      {"GET", "/api/service", true, false, 404, ErrBody("нет такого раздела")},
      {"GET", "/api/log", true, false, 200, "[{\"time\":"},
      {"GET", "/api/log/", true, false, 200, "[{\"time\":"},
      {"GET", "/api/audit?limit=0", true, false, 200, "[]\n"},
      {"GET", "/api/logout", true, false, 405, ErrBody("метод")},
      {"POST", "/api/logout", true, false, 403, ErrBody("запрос отклонён")},
      {"GET", "/api/password", true, false, 405, ErrBody("метод")},
      {"POST", "/api/password", true, false, 403, ErrBody("запрос отклонён")},
      {"GET", "/api/ui/show", false, false, 403, ErrBody("запрос отклонён")},
      {"POST", "/api/ui/show", false, true, 403, ErrBody("запрос отклонён")},  // no window here
      {"POST", "/api/handover", false, true, 403, ErrBody("запрос отклонён")},  // not the background core
  };
  for (const auto& c : cases) {
    // Get builds the request with its cookie, and the method is then replaced, so one helper
    // serves the GET, POST and PUT rows.
    auto t = Get(c.path, c.withSession ? session : "");
    t.method = c.method;
    if (c.withHeader) t.headers.emplace_back("X-Orbalt", "1");
    const Answer a = Do(std::move(t));
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    // Only the start is compared, because the state and the log hold times and other changing
    // values.
    EXPECT_THAT(a.body, StartsWith(c.body)) << c.method << " " << c.path;
  }
  // The audit listing: nothing was written before a login.
  EXPECT_EQ(Do(Get("/api/audit", session)).body, "[]\n");
  // Setup writes to the event log and not to the audit, which is why the listing above is empty
  // while this one names the administrator.
  EXPECT_THAT(Do(Get("/api/log", session)).body, HasSubstr("Создан администратор «admin», компания «Ромашка»"));

  // The same question as before setup, now with a session: the flags have turned round and
  // admin_login has appeared, still with the keys in byte order.
  const std::string summary = Do(Get("/api/session", session)).body;
  EXPECT_EQ(summary, R"({"admin_login":"admin","lang":"hy","local":true,"logged":true,"need_owner":false,)"
                     R"("setup":false,"version":"1.9.2"})"
                     "\n");
}

// HEAD is GET without the body: no header is needed and nothing is written after the head.
TEST_F(API, HeadIsAnsweredAsGetWithoutTheBody) {
  StartApp();
  const std::string session = FirstAdmin();
  auto head = Get("/api/log", session);
  head.method = "HEAD";
  const Answer log = Do(std::move(head));
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.body, "");
  auto state = Get("/api/state", session);
  state.method = "HEAD";
  const Answer a = Do(std::move(state));
  // Were HEAD treated like POST, the dispatcher's header rule would answer 403. Only that is ruled
  // out here; the exact status is checked on the log above.
  EXPECT_NE(a.status, 403) << "HEAD needs no X-Orbalt";
  EXPECT_EQ(a.body, "");
}

TEST_F(API, LogoutEndsOnlyThatSession) {
  StartApp();
  const std::string first = FirstAdmin();
  // A second session of the same administrator. Logging out goes by the token in the cookie, not
  // by the account, so this one must survive.
  const std::string second = Login();
  EXPECT_EQ(Do(Post("/api/logout", "").With("Cookie", "orbalt_session=" + first)).body, kOKBody);
  EXPECT_EQ(Do(Get("/api/log", first)).status, 401);
  EXPECT_EQ(Do(Get("/api/log", second)).status, 200);
}

TEST_F(API, TheWindowOpenerRunsOnlyForAPostFromThisComputerWithTheHeader) {
  StartApp();
  // The opener runs in a task, possibly after the answer has been sent, so the test has to wait
  // for a signal instead of looking straight away.
  base::Signal shown;
  // A value the opener is never given, so the empty address expected at the end cannot be mistaken
  // for a call that did not happen.
  std::string address = "unset";
  app->setShowUI([&](std::string_view a) {
    // Written before the signal fires, and read by the test only after the wait.
    address = a;
    shown.Fire();
  });
  EXPECT_EQ(Do(http::TestRequest("POST", "/api/ui/show")).status, 403);
  EXPECT_EQ(Do(http::TestRequest("GET", "/api/ui/show").With("X-Orbalt", "1")).status, 403);
  RemoteAccess(true);
  EXPECT_EQ(Do(http::TestRequest("POST", "/api/ui/show").With("X-Orbalt", "1").From("10.0.0.7:1")).status, 403);
  // Checked before the good request: a missing header, a wrong method and another computer have
  // each been refused by now without opening anything.
  EXPECT_FALSE(shown.Fired());
  EXPECT_EQ(Do(http::TestRequest("POST", "/api/ui/show").With("X-Orbalt", "1")).body, kOKBody);
  // The deadline is on the real clock, since the task runs in real time whatever the fake clock
  // says.
  ASSERT_TRUE(shown.Wait(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(address, "");
}

TEST_F(API, SetupTable) {
  StartApp();
  RemoteAccess(true);
  // Sits on the lower limits: a password of 8 characters and a phone with exactly six digits. The
  // last two bad rows of data below go one under or empty, and "(12) 3-45" has five digits.
  const std::string good = R"({"login":"admin","password":"12345678","company":"Ромашка","phone":"(12) 3-456"})";
  // Each row breaks a single rule and leaves the rest of the request good, so the message shows
  // which check refused it.
  const struct {
    http::TestRequest req;
    int status;
    std::string body;
  } cases[] = {
      {http::TestRequest("GET", "/api/setup"), 405, ErrBody("POST")},
      {Post("/api/setup", good).From("10.0.0.7:5000"), 403, ErrBody("первый пароль можно задать только на этом компьютере")},
      {http::TestRequest("POST", "/api/setup").Body(good), 403, ErrBody("запрос отклонён")},
      {Post("/api/setup", "{"), 400, ErrBody("неверные данные: JSON: неожиданный конец данных")},
      {Post("/api/setup", R"({"login":"admin","password":"12345678","company":" Р ","phone":"123456"})"), 400,
       ErrBody("укажите название компании")},
      {Post("/api/setup", R"({"login":"admin","password":"12345678","company":"Ромашка","phone":"(12) 3-45"})"), 400,
       ErrBody("укажите телефон компании")},
      {Post("/api/setup", R"({"login":"a b","password":"12345678","company":"Ромашка","phone":"123456"})"), 400,
       ErrBody("логин: от 3 до 32 символов, без пробелов и кавычек")},
      {Post("/api/setup", R"({"login":"","password":"12345678","company":"Ромашка","phone":"123456"})"), 400,
       ErrBody("укажите логин администратора")},
      {Post("/api/setup", R"({"login":"admin","password":"1234567","company":"Ромашка","phone":"123456"})"), 400,
       ErrBody("пароль администратора должен быть не короче 8 символов")},
  };
  for (const auto& c : cases) {
    // Do consumes its request, and the original is still needed for the failure messages.
    auto req = c.req;
    const Answer a = Do(std::move(req));
    EXPECT_EQ(a.status, c.status) << c.req.body;
    EXPECT_EQ(a.body, c.body) << c.req.body;
    // A refusal must not open a session: apiSetup starts one only after the store has accepted the
    // administrator.
    EXPECT_FALSE(a.header.Has("Set-Cookie"));
  }
  // None of the refused rows may have stored anything, or the good setup that follows would be
  // turned away as a second one.
  EXPECT_TRUE(app->store()->Get().admin.password_hash.empty());

  const Answer done = Do(Post("/api/setup", good));
  EXPECT_EQ(done.body, kOKBody);
  // Expires 30 days after the login, in GMT; no Max-Age, Domain or Secure.
  const std::string token = CookieOf(done);
  // The fixed wall time is 15 December 2026, 10:00 at +4, or 06:00 GMT. Sixteen days reach 31
  // December and fourteen more give 14 January 2027, the thirtieth day.
  EXPECT_EQ(done.header.Get("Set-Cookie"),
            "orbalt_session=" + token + "; Path=/; Expires=Thu, 14 Jan 2027 06:00:00 GMT; HttpOnly; SameSite=Strict");
  const store::Config cfg = app->store()->Get();
  EXPECT_EQ(cfg.admin.login, "admin");
  EXPECT_EQ(cfg.owner.company, "Ромашка");
  EXPECT_EQ(cfg.owner.phone, "(12) 3-456");
  EXPECT_TRUE(cfg.CheckAdmin("admin", "12345678"));
  // The cookie from setup is a working session; no separate login is needed.
  EXPECT_EQ(Do(Get("/api/log", token)).status, 200);

  // The very same body that was just accepted. What refuses it now is the stored password hash,
  // not anything in the request.
  const Answer again = Do(Post("/api/setup", good));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, ErrBody("администратор уже задан"));
}

TEST_F(API, LoginTable) {
  StartApp();
  FirstAdmin();
  // Three requests refused before any password is compared: a wrong method, a missing header, a
  // broken body. They need no pause and leave no trace in the audit checked at the end.
  EXPECT_EQ(Do(http::TestRequest("GET", "/api/login")).body, ErrBody("POST"));
  EXPECT_EQ(Do(http::TestRequest("POST", "/api/login").Body(R"({"login":"admin","password":"Very-Secret-1"})")).body,
            ErrBody("запрос отклонён"));
  EXPECT_EQ(Do(Post("/api/login", "[")).body, ErrBody("неверные данные: JSON: неожиданный конец данных"));

  // The login trimmed and in any letter case; the password exactly.
  const std::string session = Login("  ADMIN ");
  EXPECT_EQ(Do(Get("/api/log", session)).status, 200);
  // The right password with one space added. The login is trimmed, but the password must not be,
  // so this has to fail.
  const Answer wrong = Paused(Post("/api/login", R"({"login":"admin","password":"Very-Secret-1 "})"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, ErrBody("неверный логин или пароль"));
  EXPECT_FALSE(wrong.header.Has("Set-Cookie"));

  // Longer than a login can be, to see how the audit copes with it: 40 letters come back as 30 and
  // an ellipsis.
  const std::string longLogin(40, 'x');
  const Answer cut = Paused(Post("/api/login", fmt::format(R"({{"login":"{}","password":"x"}})", longLogin)));
  EXPECT_EQ(cut.status, 401);
  // Exactly three entries: the one good login under the administrator's name, then the two
  // failures under a dash, since nobody was logged in.
  EXPECT_THAT(AuditTexts(), testing::ElementsAre("администратор | вход в панель с 127.0.0.1",
                                                 "— | неверный пароль панели (логин «admin») с 127.0.0.1",
                                                 "— | неверный пароль панели (логин «" + std::string(30, 'x') +
                                                     "…») с 127.0.0.1"));
}

// Wrong passwords from this computer are never counted; from another computer the fifth in ten
// minutes bans the address, and the guard then refuses it everywhere.
TEST_F(API, RepeatedWrongPasswordsBanAnOutsideAddress) {
  StartApp();
  FirstAdmin();
  // Five failures from this computer, as many as ban an outside address, and the fifth is still an
  // ordinary 401.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Paused(Post("/api/login", R"({"login":"admin","password":"nope"})")).status, 401);
  }
  RemoteAccess(true);
  // Uses a login that does not exist, so the count goes by address and the name can be recognised
  // in the ban's reason.
  const auto wrong = [&] { return Paused(Post("/api/login", R"({"login":"boss","password":"nope"})").From("203.0.113.9:4000")); };
  // Four are merely wrong. The fifth, sent next, brings the ban and is itself answered with 403.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(wrong().status, 401) << i;
  const Answer banned = wrong();
  EXPECT_EQ(banned.status, 403);
  EXPECT_EQ(banned.body, ErrBody("Слишком много неверных паролей — вход с вашего адреса заблокирован (5 неверных паролей "
                             "(панель, логин «boss»))"));
  // Another port and a path open to everybody: the ban holds for the address as a whole, and the
  // answer is the guard's, not that of a login.
  const Answer after = Do(http::TestRequest("GET", "/api/ping").From("203.0.113.9:4001"));
  EXPECT_EQ(after.status, 403);
  EXPECT_THAT(after.body, StartsWith("Доступ с вашего адреса запрещён (5 неверных паролей"));
  EXPECT_EQ(Login().size(), 48u) << "this computer still logs in";
}

TEST_F(API, PasswordTable) {
  StartApp();
  const std::string session = FirstAdmin();
  // All changes are sent from one and the same session, so the check near the end shows that it
  // outlived a change of password.
  const auto change = [&](std::string body) {
    return Do(Post("/api/password", std::move(body)).With("Cookie", "orbalt_session=" + session));
  };
  // Each answer names the first rule broken. "nonsense" fails at byte 2 because a leading n can
  // only begin null. A login of blanks counts as none given, and an old password differing only in
  // letter case is wrong.
  const struct {
    std::string body;
    std::string answer;
  } cases[] = {
      {"nonsense", ErrBody("неверные данные: JSON: недопустимый символ 'o' (байт 2)")},
      {R"({"old":"Very-Secret-1","login":"  "})", ErrBody("укажите новый логин или пароль")},
      {R"({"old":"Very-Secret-1","new":"1234567"})", ErrBody("новый пароль короче 8 символов")},
      {R"({"old":"Very-Secret-1","login":"x"})", ErrBody("логин: от 3 до 32 символов, без пробелов и кавычек")},
      {R"({"old":"very-secret-1","new":"12345678"})", ErrBody("текущий пароль неверный")},
  };
  for (const auto& c : cases) EXPECT_EQ(change(c.body).body, c.answer) << c.body;
  // After all the refusals the first login and password must still fit together.
  EXPECT_TRUE(app->store()->Get().CheckAdmin("admin", kAdminPassword));

  // Only the login: the password stays.
  EXPECT_EQ(change(R"({"OLD":"Very-Secret-1","Login":" chief "})").body, kOKBody);
  // The keys were sent as "OLD" and "Login", so their letter case does not matter, and the blanks
  // around the new login were cut off.
  EXPECT_TRUE(app->store()->Get().CheckAdmin("chief", kAdminPassword));
  // Only the password: the login stays.
  EXPECT_EQ(change(R"({"old":"Very-Secret-1","new":"Another-Secret"})").body, kOKBody);
  // The login changed a moment ago must survive a change of password alone.
  EXPECT_TRUE(app->store()->Get().CheckAdmin("chief", "Another-Secret"));
  EXPECT_EQ(Do(Get("/api/log", session)).status, 200) << "the changing browser stays in";
  EXPECT_EQ(AuditTexts(), std::vector<std::string>{}) << "a password change is not audited here";
}

TEST_F(API, ANewPasswordEndsOnlyTheOtherBrowsersSession) {
  StartApp();
  const std::string mine = FirstAdmin();
  // A second browser of the same administrator: the one that should be put out when the first
  // changes the password.
  const std::string other = Login();
  // A new login alone leaves every session.
  EXPECT_EQ(Do(Post("/api/password", R"({"old":"Very-Secret-1","login":"chief"})").With("Cookie", "orbalt_session=" + mine)).body,
            kOKBody);
  // Changing only the login calls no EndOthers, so the other browser is still inside.
  EXPECT_EQ(Do(Get("/api/log", other)).status, 200);
  EXPECT_EQ(Do(Post("/api/password", R"({"old":"Very-Secret-1","new":"Another-Secret"})")
                   .With("Cookie", "orbalt_session=" + mine))
                .body,
            kOKBody);
  EXPECT_EQ(Do(Get("/api/log", mine)).status, 200);
  EXPECT_EQ(Do(Get("/api/log", other)).status, 401);
  // The session path is open to everyone, so an ended session is reported there as logged out
  // rather than refused with 401.
  EXPECT_THAT(Do(Get("/api/session", other)).body, HasSubstr(R"("logged":false)"));
}

// A session checked within seven days of its last use lives on; one left longer is gone.
TEST_F(API, SessionsAgeOnTheApplicationsClock) {
  StartApp();
  const std::string session = FirstAdmin();
  // Six days is within the limit, and the request that follows counts as a use, so the seven days
  // start again from it.
  clock.Advance(24h * 6);
  EXPECT_THAT(Do(Get("/api/session", session)).body, HasSubstr(R"("logged":true)"));
  // One second past seven days since that last use. The cookie's own 30 days play no part, as the
  // test sends the cookie itself.
  clock.Advance(24h * 7 + 1s);
  EXPECT_THAT(Do(Get("/api/session", session)).body, HasSubstr(R"("logged":false)"));
  EXPECT_EQ(Do(Get("/api/log", session)).status, 401);
}

// ---- The handover of the background core.

TEST_F(API, HandoverTable) {
  // Only the background core makes a token and accepts a handover, so this test starts the
  // application in that mode.
  StartApp(true);
  EXPECT_THAT(Do(Get("/api/ping")).body, HasSubstr(R"("mode":"service")"));
  // Taken from the data folder, the way the desktop program comes by it.
  auto token = vault::ReadFile(dir / "service.token");
  ASSERT_TRUE(token) << token.error().Message();
  ASSERT_EQ(token->size(), 48u);
  std::string offByOne = *token;
  // Changes one character in the middle and keeps the length at 48. The choice between two letters
  // makes sure it really differs, even if an 'a' stood there.
  offByOne[17] = offByOne[17] == 'a' ? 'b' : 'a';
  // Otherwise the row from another computer could be refused for closed remote access and not by
  // the handover's own check.
  RemoteAccess(true);

  const auto body = [](std::string_view t) { return fmt::format(R"({{"token":"{}"}})", t); };
  // Most rows carry the right token and spoil one other thing. The last appends 4096 blanks to a
  // good body, so its size alone is what gets it refused.
  const struct {
    const char* name;
    http::TestRequest req;
  } refused[] = {
      {"GET", http::TestRequest("GET", "/api/handover").With("X-Orbalt", "1").Body(body(*token))},
      {"no header", http::TestRequest("POST", "/api/handover").Body(body(*token))},
      {"another computer", Post("/api/handover", body(*token)).From("10.0.0.7:5000")},
      {"another site's name", Post("/api/handover", body(*token)).With("Host", "evil.example:1995")},
      {"shorter", Post("/api/handover", body(token->substr(0, 47)))},
      {"longer", Post("/api/handover", body(*token + "0"))},
      {"one byte off", Post("/api/handover", body(offByOne))},
      {"none", Post("/api/handover", "{}")},
      {"empty", Post("/api/handover", body(""))},
      {"not JSON", Post("/api/handover", *token)},
      {"over 4096 bytes", Post("/api/handover", body(*token) + std::string(4096, ' '))},
  };
  for (const auto& c : refused) {
    auto req = c.req;
    const Answer a = Do(std::move(req));
    EXPECT_EQ(a.status, 403) << c.name;
    EXPECT_THAT(a.body, Not(HasSubstr("ok"))) << c.name;
  }
  // Not one refused request may have marked the handover or begun the shutdown.
  EXPECT_FALSE(app->HandedOver());
  EXPECT_FALSE(app->Done().Fired());

  EXPECT_EQ(Do(Post("/api/handover", body(*token))).body, kOKBody);
  EXPECT_TRUE(app->HandedOver());
  // The shutdown runs in a task queued after the answer, so its end can only be waited for.
  ASSERT_TRUE(testutil::Eventually([&] { return app->Done().Fired(); }, 30s)) << "the core shuts down after answering";
  // A handover ends the core for good: the desktop program takes over, so nothing should start it
  // again.
  EXPECT_FALSE(app->WantsRestart());
  app->Close();
  const auto texts = EventTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Orbalt работает в фоновом режиме (до входа в систему)"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Вход в систему: АТС переходит в программу на рабочем столе"),
            texts.end());
}

TEST_F(API, NoHandoverToTheDesktopProgram) {
  StartApp(false);
  // The desktop program makes no token, so there is no file to find.
  EXPECT_FALSE(std::filesystem::exists(dir / "service.token"));
  // An empty token is the telling case: with no token made, the secret is empty too, and a bare
  // comparison would find them equal. The mode is what refuses it first.
  EXPECT_EQ(Do(Post("/api/handover", R"({"token":""})")).status, 403);
  EXPECT_FALSE(app->HandedOver());
}

}  // namespace
}  // namespace orbalt::app

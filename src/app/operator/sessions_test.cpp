// Operator sessions through the application's own handler: login, the session's life on the
// fake clock, the administrator's workplace session, logout, and what configuration changes
// take away.
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <thread>

#include "app/testing/panel_test_support.h"
#include "store/password.h"
#include "ws/conn.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr auto kWaitLimit = 60s;
constexpr const char* kAnnaPassword = "anna-pass-1";
constexpr const char* kBorisPassword = "boris-pass-2";

// The token of an answer's operator cookie; empty when it set none.
std::string OpTokenOf(const Answer& a) {
  const std::string_view c = a.header.Get("Set-Cookie");
  if (!c.starts_with("orbalt_op=")) return {};
  return std::string(c.substr(10, c.find(';') - 10));
}

// A WebSocket over one end of a socket pair, as a bridge holds its browser's connection, and
// the browser's end.
struct SocketBrowser {
  SocketBrowser() {
    auto req = http::Request::ForTest(http::TestRequest("GET", "/api/op/ws"), rec);
    auto t = req.TakeOver();
    EXPECT_TRUE(t);
    auto c = ws::Conn::Over(std::move(*t));
    EXPECT_TRUE(c);
    conn = *c;
  }
  // Whether the server's end was closed: the browser reads the end of the stream.
  bool Closed() {
    pollfd p{rec.Peer(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWaitLimit).count())) != 1) return false;
    char b;
    return ::read(rec.Peer(), &b, 1) == 0;
  }
  // Whether it is still open: a frame written now reaches the browser.
  bool Open() {
    if (!conn->WriteText("x")) return false;
    char b[3];
    return ::read(rec.Peer(), b, 3) == 3;
  }
  http::Recorder rec;
  std::shared_ptr<ws::Conn> conn;
};

class OperatorSession : public Panel {
 protected:
  // 101 and 102 sign in as "anna" and "boris"; 103 is the administrator's own extension
  // without web access; 104 has no web access.
  void SetUp() override { Prepare(Operators()); }

  static store::Config Operators() {
    store::Config cfg = SavableConfig();
    cfg.network.ui_remote = true;
    cfg.extensions.push_back(cfg.extensions.back());
    cfg.extensions.back().number = "104";
    cfg.extensions.back().password = "Sip-Pass-104";
    const auto web = [&](std::size_t i, std::string login, std::string_view password) {
      store::WebAccess& w = cfg.extensions[i].web;
      w.enabled = true;
      w.login = std::move(login);
      if (!password.empty()) {
        const auto h = store::HashPassword(password);
        w.salt = h.salt;
        w.password_hash = h.hash;
      }
    };
    web(0, "anna", kAnnaPassword);
    web(1, "boris", kBorisPassword);
    cfg.extensions[0].name = "Анна";
    cfg.extensions[1].name = "Борис";
    cfg.admin.ext = "103";
    return cfg;
  }

  static http::TestRequest Login(std::string_view login, std::string_view password,
                                 std::string from = "10.0.0.7:5000") {
    return http::TestRequest("POST", "/api/op/login")
        .With("X-Orbalt", "1")
        .Body(fmt::format(R"({{"login":"{}","password":"{}"}})", login, password))
        .From(std::move(from));
  }
  // A successful login's token.
  std::string LoggedIn(std::string_view login = "anna", std::string_view password = kAnnaPassword) {
    const Answer a = Do(Login(login, password));
    EXPECT_EQ(a.status, 200) << a.body;
    return OpTokenOf(a);
  }
  // A session registered as the desk phone's workplace request registers it.
  std::string Register(std::string_view ext, bool admin) {
    http::Recorder rec;
    app->startOpSession(rec.Writer(), ext, admin);
    const std::string_view c = rec.Writer().Header().Get("Set-Cookie");
    return std::string(c.substr(10, c.find(';') - 10));
  }
  static http::TestRequest OpReq(std::string method, std::string path, std::string_view token,
                                 std::string_view panel = "") {
    auto t = http::TestRequest(std::move(method), std::move(path)).From("10.0.0.7:5000");
    std::string cookie = "theme=dark";
    if (!token.empty()) cookie += "; orbalt_op=" + std::string(token);
    if (!panel.empty()) cookie += "; orbalt_session=" + std::string(panel);
    t.headers.emplace_back("Cookie", cookie);
    return t;
  }
  // Whether the session probe finds the session.
  bool Logged(std::string_view token, std::string_view panel = "") {
    const Answer a = Do(OpReq("GET", "/api/op/session", token, panel));
    EXPECT_EQ(a.status, 200);
    if (a.body == R"({"logged":true,"version":"1.9.2"})" "\n") return true;
    EXPECT_EQ(a.body, R"({"logged":false,"version":"1.9.2"})" "\n");
    return false;
  }
  bool Registered(std::string_view token) {
    auto& o = app->ops();
    std::lock_guard g(o.mu);
    return o.ses.contains(token);
  }
  // A bridge of `ext` in the registry, started with the extension's password, with a browser.
  std::shared_ptr<opPhone> Bridge(std::string_view ext, SocketBrowser& b) {
    auto p = std::make_shared<opPhone>();
    p->ext = std::string(ext);
    p->pass = app->store()->Get().Ext(ext)->password;
    p->conn = b.conn;
    auto& o = app->ops();
    std::lock_guard g(o.mu);
    o.phones.insert_or_assign(std::string(ext), p);
    return p;
  }
  bool HasBridge(std::string_view ext) {
    auto& o = app->ops();
    std::lock_guard g(o.mu);
    return o.phones.contains(ext);
  }
  void Change(const std::function<void(store::Config&)>& fn) {
    ASSERT_TRUE(app->applyConfig([&](store::Config& c) -> base::Result<> {
      fn(c);
      return {};
    }));
  }
};

struct loginCase {
  std::string name;
  http::TestRequest req;
  bool paused;  // a refusal of the password, answered after the pause
  int status;
  std::string body;
};

TEST_F(OperatorSession, LoginTable) {
  StartApp();
  const auto bad = [](std::string login, std::string password) {
    return Login(login, password);
  };
  const std::vector<loginCase> cases = {
      {"another method", http::TestRequest("GET", "/api/op/login"), false, 405, ErrBody("POST")},
      {"no header", http::TestRequest("POST", "/api/op/login").Body(R"({"login":"anna","password":"anna-pass-1"})"),
       false, 403, ErrBody("запрос отклонён")},
      {"not JSON", Login("", "").Body("["), false, 400, ErrBody("неверные данные: JSON: неожиданный конец данных")},
      {"wrong password", bad("anna", "anna-pass-2"), true, 401, ErrBody("неверный логин или пароль")},
      {"another extension's password", bad("anna", kBorisPassword), true, 401, ErrBody("неверный логин или пароль")},
      {"unknown login", bad("vera", kAnnaPassword), true, 401, ErrBody("неверный логин или пароль")},
      {"spaces and another case", Login("  AnNa ", kAnnaPassword), false, 200, kOKBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = c.paused ? Paused(clock, c.req, 700ms) : Do(c.req);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(OpTokenOf(a).empty(), c.status != 200);
  }
  const std::string token = LoggedIn("anna");
  const auto user = app->opExt(http::Request::ForTest(OpReq("GET", "/api/op/x", token)));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->ext, *app->store()->Get().Ext("101")) << "the configuration's own record";
}

// Two configurations the panel never saves, but a file edited by hand may hold: one login on two
// extensions (the first in the configuration signs in), and web access without a password.
TEST_F(OperatorSession, HandEditedConfigurationsSignInOnlyWhatTheyCan) {
  StartApp();
  store::Config cfg = app->store()->Get();
  cfg.extensions[1].web.login = "anna";  // 102 keeps Boris's password
  store::WebAccess& w = cfg.extensions[3].web;
  w.enabled = true;
  w.login = "vera";
  w.salt.clear();
  w.password_hash.clear();
  // Written over the closed application's file, as an editor would, and opened again.
  app->Close();
  app.reset();
  Prepare(cfg);
  Options opts;
  opts.clock = &clock;
  opts.engine.clock = &base::SystemClock();
  opts.engine.sipHost = "127.0.0.1";
  opts.now = [this] { return Wall(); };
  auto reopened = Open(std::move(opts));
  ASSERT_TRUE(reopened) << reopened.error().Message();
  app = *reopened;
  ASSERT_EQ(app->store()->Get().extensions[1].web.login, "anna");
  const std::vector<loginCase> cases = {
      {"the second extension of the login", Login("anna", kBorisPassword), true, 401,
       ErrBody("неверный логин или пароль")},
      {"no stored password", Login("vera", ""), true, 401, ErrBody("неверный логин или пароль")},
      {"no stored password, any text", Login("vera", "vera-pass-1"), true, 401, ErrBody("неверный логин или пароль")},
      {"the first extension of the login", Login("anna", kAnnaPassword), false, 200, kOKBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = c.paused ? Paused(clock, c.req, 700ms) : Do(c.req);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    if (c.status == 200) {
      const auto user = app->opExt(http::Request::ForTest(OpReq("GET", "/api/op/x", OpTokenOf(a))));
      ASSERT_TRUE(user);
      EXPECT_EQ(user->ext.number, "101");
    }
  }
}

TEST_F(OperatorSession, LoginSetsTheCookieAndWritesTheLogs) {
  StartApp();
  SetWall(base::Time::Date(2026, 12, 15, 10, 0, 0, 0, 4 * 3600));
  const Answer a = Do(Login("anna", kAnnaPassword));
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string token = OpTokenOf(a);
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.header.Get("Set-Cookie"),
            "orbalt_op=" + token + "; Path=/; Expires=Sat, 13 Feb 2027 06:00:00 GMT; HttpOnly; SameSite=Strict");
  EXPECT_TRUE(Logged(token));
  EXPECT_THAT(EventTexts(), testing::Contains("👤 Оператор 101 (Анна) вошёл в программу с 10.0.0.7"));
  EXPECT_EQ(AuditTexts().back(), "101 (Анна) | вход в программу оператора с 10.0.0.7");
}

// The fifth failure in the guard's window from another computer bans it; the long login is cut
// to 30 characters in the guard's reason and in the audit log.
TEST_F(OperatorSession, FailuresReachTheGuardWithTheLoginCut) {
  StartApp();
  const std::string longLogin(40, 'x');
  const auto wrong = [&] { return Paused(clock, Login(longLogin, "nope", "203.0.113.9:4000"), 700ms); };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(wrong().status, 401) << i;
  const Answer banned = wrong();
  const std::string shown = std::string(30, 'x') + "…";
  EXPECT_EQ(banned.status, 403);
  EXPECT_EQ(banned.body, ErrBody("Слишком много неверных паролей — вход с этого компьютера заблокирован (5 неверных "
                                 "паролей (программа оператора, логин «" +
                                 shown + "»))"));
  EXPECT_EQ(AuditTexts().back(), "— | неверный пароль программы оператора (логин «" + shown + "») с 203.0.113.9");
  // The guard now refuses the address before any route.
  EXPECT_EQ(Do(Login("anna", kAnnaPassword, "203.0.113.9:4001")).status, 403);
  EXPECT_EQ(Do(Login("anna", kAnnaPassword)).status, 200) << "another computer still signs in";
}

TEST_F(OperatorSession, ASessionLivesFourteenDaysAfterItsLastUse) {
  StartApp();
  const std::string used = LoggedIn();
  const std::string unused = LoggedIn();
  clock.Advance(24h * 13);
  EXPECT_TRUE(Logged(used));
  clock.Advance(24h * 14);
  EXPECT_TRUE(Logged(used));
  // The other one, unused for 27 days, was swept by that request without being presented.
  EXPECT_FALSE(Registered(unused));
  EXPECT_FALSE(Logged(unused));
  clock.Advance(24h * 14 + 1ms);
  EXPECT_TRUE(Registered(used));
  EXPECT_FALSE(Logged(used));
  EXPECT_FALSE(Registered(used));
}

TEST_F(OperatorSession, ExpiredSessionsAreSweptAtEachNewSession) {
  StartApp();
  const std::string old = LoggedIn();
  clock.Advance(24h * 14 + 1ms);
  ASSERT_TRUE(Registered(old));
  LoggedIn();
  EXPECT_FALSE(Registered(old));
}

TEST_F(OperatorSession, TheAdministratorsSessionFollowsThePanelSession) {
  StartApp();
  const std::string token = Register("103", true);
  EXPECT_FALSE(Logged(token)) << "without the panel's session";
  EXPECT_TRUE(Logged(token, session));
  const auto user = app->opExt(http::Request::ForTest(OpReq("GET", "/api/op/x", token, session)));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->ext.number, "103");
  EXPECT_TRUE(user->ext.web.enabled);
  EXPECT_EQ(user->ext.web.perms, store::FullPerms());
  EXPECT_FALSE(app->store()->Get().Ext("103")->web.enabled) << "a private copy";
  EXPECT_TRUE(app->opIsAdmin(http::Request::ForTest(OpReq("GET", "/", token))));
  EXPECT_FALSE(app->opIsAdmin(http::Request::ForTest(OpReq("GET", "/", LoggedIn()))));

  // The panel's session ends after a week; the workplace's stays registered and works again
  // once the administrator signs in to the panel.
  clock.Advance(24h * 7 + 1s);
  EXPECT_FALSE(Logged(token, session));
  EXPECT_TRUE(Registered(token));
  const Answer login = Do(http::TestRequest("POST", "/api/login")
                              .With("X-Orbalt", "1")
                              .Body(fmt::format(R"({{"login":"admin","password":"{}"}})", kAdminPassword)));
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string_view c = login.header.Get("Set-Cookie");
  EXPECT_TRUE(Logged(token, c.substr(15, c.find(';') - 15)));
}

TEST_F(OperatorSession, AnAdministratorSessionOfAnotherExtensionResolvesToNothing) {
  StartApp();
  EXPECT_FALSE(Logged(Register("101", true), session));
  EXPECT_FALSE(Logged(Register("999", false)));
}

TEST_F(OperatorSession, TheDispatcherOrderAndLogout) {
  StartApp();
  EXPECT_EQ(Do(OpReq("GET", "/api/op", "")).body, ErrBody("нужен вход"));
  EXPECT_EQ(Do(OpReq("GET", "/api/op/", "nonsense")).status, 401);
  const std::string token = LoggedIn();
  EXPECT_EQ(Do(OpReq("GET", "/api/op", token)).body, ErrBody("нет такого раздела"));
  EXPECT_EQ(Do(OpReq("GET", "/api/op/nothing/here", token)).body, ErrBody("нет такого раздела"));
  EXPECT_EQ(Do(OpReq("POST", "/api/op/nothing", token)).body, ErrBody("запрос отклонён"));
  EXPECT_EQ(Do(OpReq("POST", "/api/op/nothing", token).With("X-Orbalt", "1")).status, 404);

  EXPECT_EQ(Do(OpReq("GET", "/api/op/logout", token)).body, ErrBody("метод"));
  EXPECT_EQ(Do(OpReq("POST", "/api/op/logout", token)).body, ErrBody("запрос отклонён"));
  EXPECT_TRUE(Logged(token));
  EXPECT_EQ(Do(http::TestRequest("POST", "/api/op/logout").With("X-Orbalt", "1")).body, kOKBody);
  const std::string other = LoggedIn();
  EXPECT_EQ(Do(OpReq("POST", "/api/op/logout", token).With("X-Orbalt", "1")).body, kOKBody);
  EXPECT_FALSE(Logged(token));
  EXPECT_TRUE(Logged(other)) << "only the calling browser's session ends";
}

TEST_F(OperatorSession, ConfigurationChangesDropWhatTheyNoLongerAllow) {
  StartApp();
  const std::string anna = LoggedIn();
  const std::string anna2 = LoggedIn();  // the same extension, another browser
  const std::string boris = LoggedIn("boris", kBorisPassword);
  const std::string nodigest = Register("104", false);
  const std::string admin = Register("103", true);
  SocketBrowser b101, b102, b103;
  Bridge("101", b101);
  Bridge("102", b102);
  Bridge("103", b103);

  // Permissions and names: nothing is closed, the next request sees them.
  Change([](store::Config& c) {
    c.Ext("101")->web.perms.call_out = true;
    c.Ext("101")->name = "Анна Б.";
  });
  EXPECT_TRUE(HasBridge("101") && b101.Open());
  const auto user = app->opExt(http::Request::ForTest(OpReq("GET", "/api/op/x", anna)));
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->ext.web.perms.call_out);

  // A new SIP password: the bridge closes, the session stays.
  Change([](store::Config& c) { c.Ext("101")->password = "New-Sip-Pass"; });
  EXPECT_FALSE(HasBridge("101"));
  EXPECT_TRUE(b101.Closed());
  EXPECT_TRUE(Logged(anna));
  EXPECT_TRUE(Logged(anna2));

  // Web access off: the sessions go, and the bridge.
  Change([](store::Config& c) { c.Ext("102")->web.enabled = false; });
  EXPECT_FALSE(Registered(boris));
  EXPECT_FALSE(HasBridge("102"));
  EXPECT_TRUE(b102.Closed());
  EXPECT_TRUE(Registered(anna));
  EXPECT_TRUE(Registered(admin));
  EXPECT_TRUE(HasBridge("103") && b103.Open()) << "the administrator's extension needs no web access";

  // Another administrator's extension: the old one's sessions go, and its bridge, as it has no
  // web access of its own.
  Change([](store::Config& c) { c.admin.ext = "101"; });
  EXPECT_FALSE(Registered(admin));
  EXPECT_FALSE(HasBridge("103"));
  EXPECT_TRUE(b103.Closed());

  // A removed extension.
  Change([](store::Config& c) { std::erase_if(c.extensions, [](const auto& e) { return e.number == "104"; }); });
  EXPECT_FALSE(Registered(nodigest));
  EXPECT_TRUE(Registered(anna));
}

TEST_F(OperatorSession, ClosingABridgeLeavesANewerOneOfTheSameNumber) {
  StartApp();
  SocketBrowser first, second;
  const auto old = Bridge("101", first);
  Bridge("101", second);
  app->closeOpPhone("101", old);
  EXPECT_TRUE(first.Closed());
  EXPECT_TRUE(HasBridge("101"));
  EXPECT_TRUE(second.Open());
  std::lock_guard g(old->mu);
  EXPECT_EQ(old->conn, nullptr);
}

TEST_F(OperatorSession, TheRegistryIsMadeOnceAndClosedWithTheApplication) {
  StartApp();
  std::vector<operators*> seen(8);
  {
    std::vector<std::jthread> callers;
    for (auto& s : seen) callers.emplace_back([&] { s = &app->ops(); });
  }
  for (auto* s : seen) EXPECT_EQ(s, seen.front());
  const std::int64_t rtpMax = app->store()->Get().network.rtp_max;
  EXPECT_EQ(app->ops().ports->Min(), rtpMax % 2 == 0 ? rtpMax + 2 : rtpMax + 3);
  EXPECT_EQ(app->ops().ports->Max(), rtpMax + 402);
  SocketBrowser b;
  Bridge("101", b);
  app->Close();
  EXPECT_TRUE(b.Closed());
}

}  // namespace
}  // namespace orbalt::app

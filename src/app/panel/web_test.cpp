// The answering and reading helpers, who counts as this computer, the local day, and the access
// guard in front of every request.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <gmock/gmock.h>

#include "app/panel/web.h"
#include "app/testing/test_support.h"
#include "base/testutil/command.h"
#include "base/testutil/process.h"

namespace orbalt::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Asks the system the same way thisMachine does, so the cases built on it hold on whatever machine
// runs the tests.
std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The first IPv4 address of this machine that is not a loopback one; empty when it has none.
std::string OutsideAddress() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return {};
  std::string found;
  for (const ifaddrs* i = all; i != nullptr && found.empty(); i = i->ifa_next) {
    // An interface may be listed without any address, so the null check has to come before the
    // family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(sa->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(all);
  return found;
}

TEST(WriteJSON, ListsAreNeverNullAndHTMLIsEscaped) {
  {
    http::Recorder rec;
    // A list that was never set and, further down, one made explicitly empty must both come out as
    // [], so that pages never meet null.
    writeJSON(rec.Writer(), base::List<std::string>{});
    EXPECT_EQ(rec.Status(), 200);
    EXPECT_EQ(rec.Body(), "[]\n");
    EXPECT_EQ(rec.Header().Get("Content-Type"), "application/json; charset=utf-8");
  }
  {
    http::Recorder rec;
    writeJSON(rec.Writer(), base::List<std::string>::Empty());
    EXPECT_EQ(rec.Body(), "[]\n");
  }
  {
    http::Recorder rec;
    writeJSON(rec.Writer(), base::Map<std::string>{{"b", "<x & y>"}, {"a", ""}});
    EXPECT_EQ(rec.Body(), R"({"a":"","b":"\u003cx \u0026 y\u003e"})"
                          "\n");
  }
  {
    http::Recorder rec;
    fail(rec.Writer(), 404, "нет такого раздела");
    EXPECT_EQ(rec.Status(), 404);
    EXPECT_EQ(rec.Body(), "{\"error\":\"нет такого раздела\"}\n");
    EXPECT_EQ(rec.Header().Get("Content-Type"), "application/json; charset=utf-8");
  }
}

struct Login {
  std::string login;
  std::string password;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("login", &Login::login), base::json::Field("password", &Login::password));
};

TEST(ReadJSON, FirstValueAnyCaseAndAtMostTheCap) {
  // The JSON around the letters takes 12 bytes, 10 before and 2 after, so 52 letters make a body
  // of exactly 64. That must pass a cap of 64, and one more space must not.
  const std::string atCap = R"({"login":")" + std::string(64 - 12, 'a') + R"("})";
  // One byte above the default cap and nothing but spaces, so the expected message can only come
  // from the size check, not from the decoder.
  const std::string over(kMaxJSONBody + 1, ' ');
  const struct {
    std::string body;
    bool chunked;
    std::uint64_t cap;
    std::string want;  // the error, or "login|password"
  } cases[] = {
      {R"({"LOGIN":"admin","Password":" secret ","x":1} trailing)", false, kMaxJSONBody, "admin| secret "},
      {"", false, kMaxJSONBody, "неверные данные: JSON: неожиданный конец данных"},
      {R"({"login":5})", false, kMaxJSONBody, "неверные данные: JSON: "},
      {R"({"login":"a")", false, kMaxJSONBody, "неверные данные: JSON: неожиданный конец данных"},
      {over, false, kMaxJSONBody, "неверные данные: тело запроса слишком велико"},
      {over, true, kMaxJSONBody, "неверные данные: тело запроса слишком велико"},
      {atCap, false, 64, std::string(64 - 12, 'a') + "|"},
      {atCap + " ", false, 64, "неверные данные: тело запроса слишком велико"},
      {atCap + " ", true, 64, "неверные данные: тело запроса слишком велико"},
  };
  for (const auto& c : cases) {
    auto t = http::TestRequest("POST", "/api/login").Body(c.body);
    // A chunked body has no length announced in advance, so these cases need the cap to hold while
    // the body is being read.
    if (c.chunked) t.headers.emplace_back("Transfer-Encoding", "chunked");
    auto r = http::Request::ForTest(std::move(t));
    Login l;
    const auto read = readJSON(r, l, c.cap);
    // Success and failure are folded into one string, so a single column of the table can describe
    // both.
    const std::string got = read ? l.login + "|" + l.password : read.error().Message();
    // Only the beginning is compared, which leaves the decoder's wording for a number in place of
    // a string open.
    EXPECT_THAT(got, StartsWith(c.want)) << c.body.substr(0, 40) << " " << c.body.size();
  }
}

TEST(IsLocal, LoopbackPeerAndAHostThatNamesThisComputer) {
  const std::string host = HostName();
  const struct {
    std::string peer;
    std::string host;  // empty: no Host header
    bool local;
  } cases[] = {
      {"127.0.0.1:5000", "", true},
      {"127.0.0.9:5000", "", true},
      {"[::1]:5000", "", true},
      {"[::ffff:127.0.0.1]:5000", "", true},
      {"[::ffff:10.0.0.7]:5000", "", false},
      {"::ffff:10.0.0.7", "", false},
      {"10.0.0.7:5000", "", false},
      {"[fe80::1]:5000", "", false},
      {"not an address", "", false},
      {"", "", false},
      {"127.0.0.1:5000", "localhost:1995", true},
      {"127.0.0.1:5000", "LocalHost", true},
      {"127.0.0.1:5000", "localhost.:1995", true},
      {"127.0.0.1:5000", "127.0.0.1:1995", true},
      {"127.0.0.1:5000", "192.168.1.5:1995", true},
      {"[::1]:5000", "[::1]:1995", true},
      {"[::1]:5000", "[::1]", true},
      {"127.0.0.1:5000", host + ":1995", true},
      {"127.0.0.1:5000", host, true},
      {"127.0.0.1:5000", "evil.example", false},
      {"127.0.0.1:5000", "evil.example:1995", false},
      {"127.0.0.1:5000", "localhost.evil.example", false},
      {"127.0.0.1:5000", ":1995", false},
      {"127.0.0.1:5000", "[::1", false},
      {"10.0.0.7:5000", "localhost:1995", false},
  };
  for (const auto& c : cases) {
    auto t = http::TestRequest("GET", "/api/session").From(c.peer);
    // Leaving the header out differs from sending one with an empty host: no Host at all is
    // accepted, ":1995" is not.
    if (!c.host.empty()) t.headers.emplace_back("Host", c.host);
    const auto r = http::Request::ForTest(std::move(t));
    EXPECT_EQ(isLocal(r), c.local) << c.peer << " Host " << c.host;
  }
}

TEST(RemoteIP, MappedAddressesReadAsIPv4) {
  // "nonsense:80" loses its port like any other peer, then fails to parse, and the text comes back
  // empty.
  const struct {
    const char* peer;
    const char* text;
  } cases[] = {
      {"[::ffff:10.0.0.7]:5000", "10.0.0.7"},
      {"10.0.0.7:5000", "10.0.0.7"},
      {"[2001:db8::1]:5000", "2001:db8::1"},
      {"[::1]:80", "::1"},
      {"nonsense:80", ""},
  };
  for (const auto& c : cases) {
    const auto r = http::Request::ForTest(http::TestRequest("GET", "/").From(c.peer));
    EXPECT_EQ(remoteText(r), c.text) << c.peer;
  }
}

TEST(OperatorPath, OnlyTheOperatorsPagesAPIPingAndIcons) {
  for (const char* p : {"/op/", "/op", "/op/index.html", "/api/op/state", "/api/ping", "/icon.png", "/favicon.ico"}) {
    EXPECT_TRUE(operatorPath(p)) << p;
  }
  // Near misses: a prefix without its slash ("/opx", "/api/oper"), the bare "/api/op", and
  // "/api/ping/", which must match exactly or not at all.
  for (const char* p : {"/", "/opx", "/api/op", "/api/ping/", "/api/state", "/app.css", "/api/oper"}) {
    EXPECT_FALSE(operatorPath(p)) << p;
  }
}

// A time zone with daylight saving for the length of a test.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because setenv may invalidate the pointer that getenv
    // returned. An empty optional records that TZ was not set at all.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    // Puts back the earlier value, or removes the variable if there was none, so that tests
    // running later in this process see the zone they started with.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, ParseDayEndsWhereTheLocalDayEnds) {
  // Passed in explicitly, so the fallback cases do not depend on the day the test runs. Its offset
  // of two hours is the zone's summer time.
  const base::Time today = base::Time::Date(2026, 7, 14, 15, 30, 0, 0, 2 * 3600);
  // The expected offsets show the clock change inside a day: March 29 starts at +01:00 and ends at
  // +02:00, October 25 the other way round. February 30 and the dotted date do not parse, so both
  // give today, July 14.
  const struct {
    const char* text;
    bool end;
    const char* want;
  } cases[] = {
      {"2026-01-15", false, "2026-01-15T00:00:00+01:00"},
      {"2026-01-15", true, "2026-01-15T23:59:59.999999999+01:00"},
      {"2026-03-29", false, "2026-03-29T00:00:00+01:00"},  // 23 hours
      {"2026-03-29", true, "2026-03-29T23:59:59.999999999+02:00"},
      {"2026-10-25", false, "2026-10-25T00:00:00+02:00"},  // 25 hours
      {"2026-10-25", true, "2026-10-25T23:59:59.999999999+01:00"},
      {"2026-12-31", true, "2026-12-31T23:59:59.999999999+01:00"},
      {"", false, "2026-07-14T00:00:00+02:00"},
      {"", true, "2026-07-14T23:59:59.999999999+02:00"},
      {"2026-02-30", false, "2026-07-14T00:00:00+02:00"},
      {"14.07.2026", true, "2026-07-14T23:59:59.999999999+02:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDay(c.text, c.end, today).RFC3339(), c.want) << c.text << " " << c.end;
  // The end is the last nanosecond of the day, hence one nanosecond less than the day's real
  // length.
  EXPECT_EQ(parseDay("2026-03-29", true, today) - parseDay("2026-03-29", false, today),
            std::chrono::hours(23) - std::chrono::nanoseconds(1));
  EXPECT_EQ(parseDay("2026-10-25", true, today) - parseDay("2026-10-25", false, today),
            std::chrono::hours(25) - std::chrono::nanoseconds(1));
}

// ---- The guard, through the application's handler.

class Guard : public AppTest {
 protected:
  void SetUp() override {
    Prepare(SavableConfig());
    Start();
  }
  // Changes the setting on the running application, so the next request already meets it. A failed
  // ASSERT inside a helper leaves only the helper, not the test that called it.
  void RemoteAccess(bool on) {
    ASSERT_TRUE(app->applyConfig([on](store::Config& c) -> base::Result<> {
      c.network.ui_remote = on;
      return {};
    }));
  }
};

// Ends with a line feed because plainError's form adds one, and some tests compare the whole body.
constexpr const char* kLocalOnly =
    "Доступ к панели администратора Orbalt с других компьютеров выключен. Программа оператора: /op/\n";

TEST_F(Guard, OtherComputersReachOnlyTheOperatorPathsWhileRemoteAccessIsOff) {
  // Refusals by the guard are the 403 rows. A 401 or 404 means the request got past it and was
  // answered further in, as "/api/op/state" and "/op/nothing.js" show. The page "/" is sent on to
  // the operator's pages instead of being refused. The last two rows repeat blocked paths from
  // loopback, where they must go through.
  const struct {
    std::string path;
    std::string peer;
    int status;
    std::string body;  // a prefix
  } cases[] = {
      {"/", "10.0.0.7:5000", 302, "<a href=\"/op/\">Found</a>"},
      {"/app.css", "10.0.0.7:5000", 403, kLocalOnly},
      {"/api/state", "10.0.0.7:5000", 403, kLocalOnly},
      {"/api/login", "[::ffff:10.0.0.7]:5000", 403, kLocalOnly},
      {"/api/ping", "10.0.0.7:5000", 200, R"({"app":"Orbalt")"},
      {"/api/op/state", "10.0.0.7:5000", 401, R"({"error":"нужен вход"})"},  // the operator API asks for its session
      {"/op/nothing.js", "10.0.0.7:5000", 404, "404 page not found"},
      {"/icon.png", "10.0.0.7:5000", 200, "\x89PNG"},
      {"/op/i18n.js", "10.0.0.7:5000", 200, ""},
      {"/api/state", "127.0.0.1:5000", 401, R"({"error":"нужен вход"})"},
      {"/app.css", "[::1]:5000", 200, "/*"},
  };
  for (const auto& c : cases) {
    const Answer a = Do(http::TestRequest("GET", c.path).From(c.peer));
    EXPECT_EQ(a.status, c.status) << c.path << " from " << c.peer;
    // An empty expected body matches anything, so for "/op/i18n.js" only the status and headers
    // count here.
    EXPECT_THAT(a.body, StartsWith(c.body)) << c.path << " from " << c.peer;
    if (c.status == 302) {
      EXPECT_EQ(a.header.Get("Location"), "/op/");
    }
    if (c.status == 403) {
      // The plain error form, without the headers of answers that pass.
      EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_FALSE(a.header.Has("X-Frame-Options"));
      EXPECT_FALSE(a.header.Has("Referrer-Policy"));
    }
    // Every answer that got past the guard carries these headers, errors included; the redirect is
    // left out of the check.
    if (c.status == 200 || c.status == 401 || c.status == 404) {
      EXPECT_EQ(a.header.Get("X-Frame-Options"), "SAMEORIGIN") << c.path;
      EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff") << c.path;
      EXPECT_EQ(a.header.Get("Referrer-Policy"), "no-referrer") << c.path;
    }
  }
}

TEST_F(Guard, ALocalBrowserOnAnotherSitesNameIsNotThisComputer) {
  // No peer is set, so the request comes from the test's default one. The last request of this
  // test shows that peer to count as local, which leaves the Host as the only cause of the
  // refusal.
  const Answer evil = Do(http::TestRequest("POST", "/api/setup").With("Host", "evil.example").With("X-Orbalt", "1"));
  EXPECT_EQ(evil.status, 403);
  EXPECT_EQ(evil.body, kLocalOnly);
  // The ping is an operator path and stays open under any Host.
  const Answer ping = Do(http::TestRequest("GET", "/api/ping").With("Host", "evil.example"));
  EXPECT_EQ(ping.status, 200);
  const Answer named = Do(http::TestRequest("GET", "/api/session").With("Host", HostName() + ":1995"));
  EXPECT_EQ(named.status, 200);
  EXPECT_THAT(named.body, HasSubstr(R"("local":true)"));
}

TEST_F(Guard, RemoteAccessOnLetsOtherComputersIn) {
  RemoteAccess(true);
  // 401 instead of 403 is the point: the guard lets the request in and only the login is missing.
  EXPECT_EQ(Do(http::TestRequest("GET", "/api/state").From("10.0.0.7:5000")).status, 401);
  EXPECT_EQ(Do(http::TestRequest("GET", "/").From("10.0.0.7:5000")).status, 200);  // the panel itself
  // Permission to connect does not make the caller local; the session answer must still say false.
  const Answer s = Do(http::TestRequest("GET", "/api/session").From("10.0.0.7:5000"));
  EXPECT_THAT(s.body, HasSubstr(R"("local":false)"));
  RemoteAccess(false);
  EXPECT_EQ(Do(http::TestRequest("GET", "/api/state").From("10.0.0.7:5000")).status, 403);
}

TEST_F(Guard, ABannedAddressIsRefusedEverywhere) {
  // The ban names the plain IPv4 address while the requests below arrive in mapped form, so both
  // have to be reduced to the same address before the lookup.
  ASSERT_TRUE(app->ipg()->BanNow("10.0.0.7", 60, "проверка"));
  // Includes paths that stay open to other computers, since a ban has to win over that exception.
  for (const char* path : {"/api/ping", "/op/", "/api/op/state", "/"}) {
    const Answer a = Do(http::TestRequest("GET", path).From("[::ffff:10.0.0.7]:5000"));
    EXPECT_EQ(a.status, 403) << path;
    // What stands between the parentheses is left open; only the opening and the closing are
    // checked.
    EXPECT_THAT(a.body, StartsWith("Доступ с вашего адреса запрещён (")) << path;
    EXPECT_TRUE(a.body.ends_with(")\n")) << a.body;
    EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // A neighbouring address still gets through, so the ban covers one address and not its network.
  EXPECT_EQ(Do(http::TestRequest("GET", "/api/ping").From("10.0.0.8:5000")).status, 200);
}

TEST_F(Guard, TranslationScript) {
  const Answer a = Do(http::TestRequest("GET", "/op/i18n.js"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-cache");
  EXPECT_THAT(a.body, HasSubstr("orbLocale"));
}

TEST_F(Guard, ServeRefusesABusyPort) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The zeroed address means port 0 on all interfaces: the kernel picks a free port at bind, and
  // getsockname reads back which one.
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int port = ntohs(sa.sin_port);
  ASSERT_TRUE(app->applyConfig([port](store::Config& c) -> base::Result<> {
    c.network.ui_port = port;
    return {};
  }));
  // Must run while the holder still listens. The socket is closed before the assertions, so a
  // failing one does not leave it open.
  const auto served = app->Serve();
  ::close(holder);
  ASSERT_FALSE(served);
  // The system's own reason follows the colon and is not compared.
  EXPECT_THAT(served.error().Message(), StartsWith(fmt::format("порт панели {} занят: ", port)));
}

// Serving the panel also starts the discovery responder on the panel's port number.
TEST_F(Guard, ServingAnswersDiscoveryOnThePanelPort) {
  // The panel listens on TCP and the responder on UDP with the same number: a port free for
  // UDP alone may be held on TCP by another test running meanwhile.
  const std::uint16_t port = testutil::FreeTCPAndUDPPort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(app->applyConfig([port](store::Config& c) -> base::Result<> {
    c.network.ui_port = port;
    return {};
  }));
  ASSERT_TRUE(app->Serve());
  std::uint16_t mine = 0;
  const int fd = testutil::LoopbackUDP(mine);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // The responder's socket may open a moment after Serve returns: ask until it answers.
  std::string answer;
  // Each attempt sends the question again, because a UDP datagram that arrives before the
  // responder's socket opens is simply lost.
  ASSERT_TRUE(testutil::Eventually([&] {
    (void)::sendto(fd, "ORBALT?", 7, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd pfd{fd, POLLIN, 0};
    // Waits at most 200 ms for an answer; a timeout or an error makes this attempt fail and the
    // next one start.
    if (::poll(&pfd, 1, 200) != 1) return false;
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) answer.assign(buf, static_cast<std::size_t>(n));
    return n > 0;
  }, std::chrono::seconds(60)));
  ::close(fd);
  // The answer has to carry the panel's port and this machine's host name, which is what a
  // searching program needs in order to connect.
  EXPECT_EQ(answer, fmt::format("ORBALT {} {}", port, host));
}

// A real request over the machine's own outside address: its peer is that address, not
// loopback, so the panel is closed to it and the ping is not.
TEST_F(Guard, ARequestFromAnOutsideAddressOfThisMachine) {
  const std::string ip = OutsideAddress();
  // A machine with loopback alone cannot produce such a peer, so the test is skipped instead of
  // failed.
  if (ip.empty()) GTEST_SKIP() << "this machine has no address but loopback";
  auto url = app->Serve();
  ASSERT_TRUE(url) << url.error().Message();
  const auto port = app->store()->Get().network.ui_port;
  const auto fetch = [&](std::string_view path) {
    // curl prints the status after the body, and the doubled braces are fmt's escape for single
    // ones. As the bodies end in a line feed, a result looks like the text, a new line and " 403".
    return testutil::RunCommand(fmt::format("curl -s -m 60 -w ' %{{http_code}}' 'http://{}:{}{}'", ip, port, path));
  };
  EXPECT_EQ(fetch("/api/state"), std::string(kLocalOnly) + " 403");
  EXPECT_EQ(fetch("/api/ping"), "{\"app\":\"Orbalt\",\"mode\":\"desktop\",\"version\":\"1.9.2\"}\n 200");
  // The same server and path asked over loopback give 401, so the address alone made the
  // difference.
  EXPECT_EQ(testutil::RunCommand(fmt::format("curl -s -m 60 -w ' %{{http_code}}' 'http://127.0.0.1:{}/api/state'", port)),
            "{\"error\":\"нужен вход\"}\n 401");
}

}  // namespace
}  // namespace orbalt::app

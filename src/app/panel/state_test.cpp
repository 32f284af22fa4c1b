// The dashboard's snapshot, this computer's addresses and the administrator's event stream.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <thread>

#include "app/panel/web.h"
#include "app/testing/panel_test_support.h"
#include "app/testing/stream_test_support.h"
#include "http/server.h"
#include "store/password.h"
#include "vault/file.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// ---- This computer's addresses.

struct iface {
  std::string name;
  unsigned flags;
  std::string addr;  // "" for none, "packet" for a link-layer address
};

// The interfaces as getifaddrs lists them.
class Interfaces {
 public:
  explicit Interfaces(const std::vector<iface>& list) : nodes_(list.size()) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      node& n = nodes_[i];
      n.name = list[i].name;
      n.ifa.ifa_name = n.name.data();
      n.ifa.ifa_flags = list[i].flags;
      n.ifa.ifa_next = i + 1 < list.size() ? &nodes_[i + 1].ifa : nullptr;
      const std::string& a = list[i].addr;
      auto* in = reinterpret_cast<sockaddr_in*>(&n.storage);
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&n.storage);
      if (a.empty()) {
        n.ifa.ifa_addr = nullptr;
        continue;
      }
      n.ifa.ifa_addr = reinterpret_cast<sockaddr*>(&n.storage);
      if (a == "packet") {
        n.storage.ss_family = AF_PACKET;
      } else if (inet_pton(AF_INET, a.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
      } else {
        EXPECT_EQ(inet_pton(AF_INET6, a.c_str(), &in6->sin6_addr), 1) << a;
        in6->sin6_family = AF_INET6;
      }
    }
  }
  const ifaddrs* List() const { return nodes_.empty() ? nullptr : &nodes_[0].ifa; }

 private:
  struct node {
    ifaddrs ifa{};
    sockaddr_storage storage{};
    std::string name;
  };
  std::vector<node> nodes_;
};

TEST(LocalIPs, OnlyLANAddressesOfInterfacesThatAreUp) {
  constexpr unsigned up = IFF_UP | IFF_RUNNING;
  const struct {
    std::vector<iface> list;
    std::vector<std::string> want;
  } cases[] = {
      {{{"lo", up | IFF_LOOPBACK, "127.0.0.1"},
        {"eth0", up, "packet"},
        {"eth0", up, "192.168.1.10"},
        {"eth0", up, "fe80::1"},
        {"eth1", IFF_RUNNING, "10.0.0.5"},
        {"wlan0", up, "169.254.3.4"},
        {"wlan0", up, "::ffff:172.16.0.9"},
        {"wlan0", up, ""},
        {"tun0", up, "10.8.0.1"},
        {"tun0", up, "169.253.255.255"}},
       {"192.168.1.10", "172.16.0.9", "10.8.0.1", "169.253.255.255"}},
      {{{"eth0", up, "169.254.10.20"}, {"lo", up | IFF_LOOPBACK, "127.0.0.1"}, {"lo", up | IFF_LOOPBACK, "::1"}}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    const Interfaces ifs(c.list);
    EXPECT_THAT(localIPsOf(ifs.List()), ElementsAreArray(c.want));
  }
}

// ---- The snapshot.

class State : public Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // Three in the afternoon, local time.
    SetWall((parseDay("2026-12-15", false) + 15h).Local());
    midnight = parseDay("", false, Wall());
  }

  void AddCall(base::Time start, std::string dir, std::string result) {
    store::CDR c;
    c.id = store::NewID();
    c.start = start;
    c.end = start + 1s;
    c.dir = std::move(dir);
    c.number = "+37410000000";
    c.result = std::move(result);
    ASSERT_TRUE(app->cdr().Add(c));
  }
  std::string AddSMS(base::Time t, std::string dir) {
    store::SMS m;
    m.time = t;
    m.dir = std::move(dir);
    m.number = "+37491000000";
    m.text = "привет";
    return app->sms().Add(m);
  }

  base::Time midnight;
};

TEST_F(State, CountsFollowTheRules) {
  StartApp();
  const base::Time now = Wall();
  const struct {
    std::chrono::nanoseconds at;  // from midnight
    std::string dir;
    std::string result;
  } calls[] = {
      {1min, "in", "answered"},   {2min, "in", "missed"},    {3min, "in", "abandoned"},
      {4min, "in", "busy"},       {5min, "out", "answered"}, {6min, "out", "failed"},
      {7min, "internal", "answered"},
      {-1s, "in", "answered"},    // yesterday
      {16h, "in", "missed"},      // after now
  };
  for (const auto& c : calls) AddCall(midnight + c.at, c.dir, c.result);
  EXPECT_EQ(app->callsToday(now), (todayCounts{.answered = 1, .in = 4, .missed = 2, .out = 2}));

  AddSMS(now - 29 * 24h, "in");
  AddSMS(now - 1h, "in");
  const std::string read = AddSMS(now - 2h, "in");
  app->sms().MarkRead(read, now - 2h);
  AddSMS(now - 3h, "out");
  AddSMS(now - 31 * 24h, "in");  // older than 30 days
  AddSMS(now + 1h, "in");        // not yet
  EXPECT_EQ(app->unreadSMS(now - 30 * 24h), 2);
  EXPECT_EQ(app->unreadSMS(now - 2 * 24h), 1);

  const Answer a = Call("GET", "/api/state");
  ASSERT_EQ(a.status, 200) << a.body;
  base::Map<base::json::Raw> got;
  ASSERT_TRUE(base::json::Decode(a.body, got));
  std::vector<std::string> keys;
  for (const auto& [k, v] : got) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("alerts", "calls", "exts", "forced", "ips", "modems", "open", "queues", "sip_port",
                                "started", "time", "today", "unread", "version"));
  EXPECT_THAT(a.body, StartsWith(R"({"alerts":[],"calls":[],"exts":[{"number":"101",)"));
  EXPECT_EQ(got["modems"].text, "[]");
  EXPECT_EQ(got["queues"].text, "{}");
  EXPECT_EQ(got["today"].text, R"({"answered":1,"in":4,"missed":2,"out":2})");
  EXPECT_EQ(got["unread"].text, "2");
  EXPECT_EQ(got["version"].text, "\"1.9.2\"");
  EXPECT_EQ(got["time"].text, base::json::Encode(now));
  EXPECT_EQ(got["started"].text, base::json::Encode(app->started()));
  EXPECT_EQ(got["sip_port"].text, std::to_string(app->engine()->SIPPort()));
  EXPECT_EQ(got["forced"].text, "\"\"");
  EXPECT_EQ(got["open"].text, app->engine()->IsOpen(now) ? "true" : "false");
}

// The counts kept between snapshots equal the logs' own queries after every kind of change.
TEST_F(State, KeptCountsEqualTheQueriesAtEveryStep) {
  StartApp();
  std::vector<std::string> ids;
  const struct {
    const char* step;
    std::function<void()> change;
  } steps[] = {
      {"empty logs", [] {}},
      {"first records",
       [&] {
         AddCall(midnight + 1h, "in", "answered");
         AddCall(midnight + 2h, "in", "missed");
         AddCall(midnight - 1h, "out", "answered");
         ids.push_back(AddSMS(Wall() - 1h, "in"));
         ids.push_back(AddSMS(Wall() - 40 * 24h, "in"));
         ids.push_back(AddSMS(Wall() - 20 * 24h, "in"));
       }},
      {"appended",
       [&] {
         AddCall(midnight + 3h, "out", "failed");
         AddCall(midnight + 90min, "in", "abandoned");  // an earlier start after a later one
         AddCall(midnight + 4h, "internal", "answered");
         ids.push_back(AddSMS(Wall() - 2h, "in"));
         AddSMS(Wall() - 2h, "out");
       }},
      {"read marks",
       [&] {
         app->sms().MarkRead(ids[0], Wall() - 1h);
         app->sms().MarkRead(ids[2], Wall() - 20 * 24h);
       }},
      {"a read mark in a later month's file", [&] { app->sms().MarkRead(ids[3], Wall() - 2h + 31 * 24h); }},
      {"a month file put in place of another",
       [&] {
         const auto file = store::monthFile(app->cdr().Dir(), midnight);
         const auto lines = ReadLines(file);
         ASSERT_TRUE(vault::WriteFileAtomic(file, lines.at(0) + "\n" + lines.at(3) + "\n"));
       }},
      {"the next day", [&] { SetWall(Wall() + 12h); }},
      {"a call after midnight", [&] { AddCall(parseDay("", false, Wall()) + 1min, "in", "missed"); }},
      {"the next month", [&] { SetWall(Wall() + 20 * 24h); }},
      {"an SMS month file removed", [&] { std::filesystem::remove(store::monthFile(app->sms().Dir(), Wall() - 21 * 24h)); }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    s.change();
    const base::Time now = Wall();
    const base::Time from = now - 30 * 24h;
    EXPECT_EQ(app->callsToday(now), queryCalls(app->cdr(), parseDay("", false, now), now));
    EXPECT_EQ(app->unreadSMS(from), queryUnread(app->sms(), from, now));
    EXPECT_EQ(app->unreadSMS(now - 60 * 24h), queryUnread(app->sms(), now - 60 * 24h, now));
  }
}

// ---- The event stream over the request seam.

class Stream : public State {
 protected:
  // The frames of the stream that carry `name`.
  static int Count(const std::string& body, std::string_view name) {
    int n = 0;
    const std::string head = fmt::format("event: {}\ndata: ", name);
    for (auto at = body.find(head); at != std::string::npos; at = body.find(head, at + 1)) ++n;
    return n;
  }
};

TEST_F(Stream, StateAtOnceThenEveryEventAndATickEachSecond) {
  StartApp();
  http::Recorder rec;
  auto req = http::Request::ForTest(Req("GET", "/api/events"), rec);
  std::thread handler([&] { app->Handler()(rec.Writer(), req); });
  ASSERT_TRUE(rec.WaitBody("\n\n"));
  EXPECT_THAT(rec.Body(), StartsWith("event: state\ndata: {\"alerts\":"));
  EXPECT_TRUE(rec.Streamed());
  EXPECT_EQ(rec.Header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(rec.Header().Get("Cache-Control"), "no-cache");
  ASSERT_TRUE(clock.AwaitWaitOf(handler.get_id()));
  EXPECT_EQ(app->Subscribers(), 1u);

  app->Logf("Проверка <связи>");
  const std::string logFrame = "event: log\ndata: " + base::json::Encode(app->Recent(1).at(0)) + "\n\n";
  ASSERT_TRUE(rec.WaitBody(logFrame));
  EXPECT_THAT(logFrame, HasSubstr(R"("text":"Проверка \u003cсвязи\u003e"})"));
  app->notify("tickets", base::Map<std::string>{{"id", "7"}}, {"101"});
  ASSERT_TRUE(rec.WaitBody("event: tickets\ndata: {\"id\":\"7\"}\n\n"));

  clock.Advance(1s);
  ASSERT_TRUE(testutil::Eventually([&] { return Count(rec.Body(), "state") == 2; }));
  // Every frame is exactly its two lines and a blank one.
  const std::string all = rec.Body();
  std::string_view body = all;
  while (!body.empty()) {
    const auto end = body.find("\n\n");
    ASSERT_NE(end, std::string_view::npos);
    const std::string_view frame = body.substr(0, end);
    EXPECT_THAT(std::string(frame), ::testing::MatchesRegex("event: [a-z]+\ndata: [^\n]+"));
    body.remove_prefix(end + 2);
  }

  rec.Hangup();
  handler.join();
  EXPECT_EQ(app->Subscribers(), 0u);
}

TEST_F(Stream, ShutdownEndsEveryStream) {
  StartApp();
  http::Recorder one, two;
  auto r1 = http::Request::ForTest(Req("GET", "/api/events"), one);
  auto r2 = http::Request::ForTest(Req("GET", "/api/events"), two);
  std::thread h1([&] { app->Handler()(one.Writer(), r1); });
  std::thread h2([&] { app->Handler()(two.Writer(), r2); });
  ASSERT_TRUE(one.WaitBody("\n\n"));
  ASSERT_TRUE(two.WaitBody("\n\n"));
  app->Shutdown(false);
  h1.join();
  h2.join();
  EXPECT_EQ(app->Subscribers(), 0u);
  // A stream that begins after the quit ends at once.
  http::Recorder late;
  auto r3 = http::Request::ForTest(Req("GET", "/api/events"), late);
  app->Handler()(late.Writer(), r3);
  EXPECT_EQ(app->Subscribers(), 0u);
}

// ---- The event stream over a socket, read by Python's HTTP client.

using Client = StreamClient;

class Socket : public State {
 protected:
  void TearDown() override {
    if (server) server->Close();
    State::TearDown();
  }
  void Serve() {
    auto srv = http::Server::Start("127.0.0.1", 0, app->Handler());
    ASSERT_TRUE(srv) << srv.error().Message();
    server = std::move(*srv);
  }
  std::unique_ptr<http::Server> server;
};

TEST_F(Socket, AClosedClientLeavesTheHub) {
  StartApp();
  Serve();
  // The stream waits on a thread of the server, known by the time of its first tick.
  const auto tick = clock.Now() + 1s;
  {
    Client py(server->Port(), session, "read");
    EXPECT_EQ(py.Line(), "200 text/event-stream no-cache");
    EXPECT_THAT(py.Line(), StartsWith("state {\"alerts\":[],"));
    ASSERT_TRUE(clock.AwaitWaitsUntil(tick));
    app->Logf("Звонок «{}» & ещё", "101");
    EXPECT_EQ(py.Line(), "log " + base::json::Encode(app->Recent(1).at(0)));
    EXPECT_EQ(py.Line(), "closed");
  }
  // The next tick finds the client gone, if nothing noticed before.
  clock.Advance(1s);
  EXPECT_TRUE(testutil::Eventually([&] { return app->Subscribers() == 0; }, 60s));
}

TEST_F(Socket, ShutdownEndsEveryStream) {
  StartApp();
  Serve();
  Client a(server->Port(), session, "wait");
  Client b(server->Port(), session, "wait");
  EXPECT_EQ(a.Line(), "200 text/event-stream no-cache");
  EXPECT_EQ(b.Line(), "200 text/event-stream no-cache");
  EXPECT_THAT(a.Line(), StartsWith("state "));
  EXPECT_THAT(b.Line(), StartsWith("state "));
  app->Shutdown(false);
  EXPECT_EQ(a.Line(), "end");
  EXPECT_EQ(b.Line(), "end");
  EXPECT_TRUE(testutil::Eventually([&] { return app->Subscribers() == 0; }, 60s));
}

}  // namespace
}  // namespace orbalt::app

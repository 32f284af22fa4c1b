// The operator's snapshot on hand-made engine rows, and the operator's event stream read over a
// socket by Python's HTTP client while the application runs on its fake clock.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "app/crm/chat.h"
#include "app/testing/operator_test_support.h"
#include "app/testing/stream_test_support.h"
#include "http/server.h"
#include "pbx/testing/fake_line.h"
#include "pbx/testing/test_support.h"
#include "store/password.h"
#include "store/phone.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ---- The snapshot.

pbx::ExtStatus Row(std::string number, std::string name, std::string state) {
  pbx::ExtStatus s;
  s.number = std::move(number);
  s.name = std::move(name);
  s.state = std::move(state);
  // Derived, not passed in: "talking" and "idle" give online true, "offline" gives false.
  s.online = s.state != "offline";
  return s;
}

// The fixed part is an incoming call already talking on 101, so the test rows differ in just id,
// number and name, which is what the contact lookup works on.
pbx::CallInfo Live(std::string id, std::string number, std::string name) {
  pbx::CallInfo c;
  c.id = std::move(id);
  c.dir = "in";
  c.number = std::move(number);
  c.name = std::move(name);
  c.ext = "101";
  c.state = "talking";
  return c;
}

// Calls buildOpState directly on a configuration and rows filled in by hand, with no application
// running. A test may change rows before it takes a Snapshot; gtest makes a new fixture per test,
// so such changes do not carry over.
class OperatorState : public ::testing::Test {
 protected:
  OperatorState() {
    cfg = store::Default();
    // One q is reused for the three queues. push_back stores a copy, so changing q afterwards
    // leaves the queues already added as they were.
    store::Queue q;
    q.id = "q1";
    q.members = {"101", "102"};
    cfg.queues.push_back(q);
    q.id = "q2";
    q.members = {"102"};
    cfg.queues.push_back(q);
    q.id = "q3";
    q.members = {"101"};
    cfg.queues.push_back(q);
    // Added to the stored copy, not to q. The queues end up as q1 {101, 102}, q2 {102} and q3
    // {101, 103}, so 101 stands in the first and the third.
    cfg.queues.back().members.push_back("103");

    rows.exts = {Row("101", "Анна", "talking"), Row("102", "Борис", "idle")};
    rows.exts[1].dnd = true;
    rows.exts[1].app = true;
    // k1 and k2 come from one number in two spellings, and k2 already carries a name. k3 has a
    // number the lookup below does not know.
    rows.calls = {Live("k1", "099 123456", ""), Live("k2", "099123456", "Из сети"), Live("k3", "077000111", "")};
    // The counts are picked so that any wrong choice of queues changes the sum: 101 must get 2 + 7
    // = 9, while q2 counted by mistake would give 12 and "gone" would give 20.
    rows.waiting = {{"q1", 2}, {"q2", 3}, {"q3", 7}, {"gone", 11}};
    rows.open = true;
    rows.time = base::Time::Date(2026, 12, 15, 12, 0, 0);
    rows.chatUnread = 4;
    rows.unread = 6;
  }

  // Builds a bare extension with a number and permissions, and returns the snapshot as the browser
  // would read it. The number need not be among the rows: "150" is used for that case.
  Json Snapshot(const store::Perms& perms, std::string number = "101") {
    store::Extension e;
    e.number = std::move(number);
    e.web.perms = perms;
    const auto lookup = [](std::string_view n) -> std::optional<store::Contact> {
      // Both sides are compared in canonical form, so "099 123456" and "099123456" find the same
      // contact and "077000111" finds none.
      if (store::Canon(n, "374") != "099123456") return std::nullopt;
      store::Contact c;
      c.id = "c1";
      c.name = "Анна Петрова";
      return c;
    };
    // The parse is into ordered_json, which keeps keys as written. That is why Keys and dump() in
    // the tests check the order of the keys and not just their presence.
    return Json::parse(base::json::Encode(buildOpState(e, cfg, rows, lookup)));
  }

  static std::vector<std::string> Keys(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }

  store::Config cfg;
  opRows rows;
};

TEST_F(OperatorState, KeysFollowThePermissions) {
  using Keys_ = std::vector<std::string>;
  // What an operator with no rights gets. The other cases add keys to this set and take none away.
  const Keys_ base = {"calls", "chat_unread", "me", "open", "queue_waiting", "time"};
  struct Case {
    std::string name;
    store::Perms perms;
    bool parties;
    Keys_ want;
  };
  // reader and mates hold one right apiece, so a key that shows up in their case can be traced to
  // that right.
  store::Perms reader, mates, all = store::FullPerms();
  reader.sms_read = true;
  mates.colleagues = true;
  const std::vector<Case> cases = {
      {"none", {}, false, base},
      {"sms_read", reader, false, {"calls", "chat_unread", "me", "open", "queue_waiting", "time", "unread"}},
      {"colleagues", mates, false, {"calls", "chat_unread", "colleagues", "me", "open", "queue_waiting", "time"}},
      {"conference", {}, true, {"calls", "chat_unread", "me", "open", "parties", "queue_waiting", "time"}},
      {"every", all, true,
       {"calls", "chat_unread", "colleagues", "me", "open", "parties", "queue_waiting", "time", "unread"}},
  };
  for (const auto& c : cases) {
    // rows outlives the iteration. Without the reset, the parties of one case would leak into the
    // next and the result would depend on the order of the table.
    rows.parties.reset();
    // The conference key depends on the engine's rows and not on a permission: the "conference"
    // case has no rights at all and still expects "parties".
    if (c.parties) rows.parties = std::vector<pbx::Party>{{"101", "operator"}, {"102", "listen"}};
    EXPECT_EQ(Keys(Snapshot(c.perms)), c.want) << c.name;
  }
}

TEST_F(OperatorState, RowsOfTheExtension) {
  store::Perms p;
  p.sms_read = true;
  p.colleagues = true;
  rows.parties = std::vector<pbx::Party>{{"101", "operator"}, {"102", "listen"}};
  const Json s = Snapshot(p);
  // "me" is the engine's whole row of the extension, so it is compared with that row's own
  // encoding and not with a written-out text.
  EXPECT_EQ(s["me"], Json::parse(base::json::Encode(rows.exts[0])));
  // Queues 1 and 3 hold the extension; a queue that is no longer configured counts nowhere.
  EXPECT_EQ(s["queue_waiting"], 9);
  EXPECT_EQ(s["open"], true);
  EXPECT_EQ(s["chat_unread"], 4);
  EXPECT_EQ(s["unread"], 6);
  EXPECT_EQ(s["time"], "2026-12-15T12:00:00Z");
  EXPECT_EQ(s["parties"].dump(), R"([{"ext":"101","mode":"operator"},{"ext":"102","mode":"listen"}])");
  // The operator's own row is listed among the colleagues too. The compared text has no "online",
  // although Row set it: a colleague's object carries fewer keys than the engine's row.
  EXPECT_EQ(s["colleagues"].dump(),
            R"([{"number":"101","name":"Анна","state":"talking","dnd":false,"paused":false,"app":false,"phone":false},)"
            R"({"number":"102","name":"Борис","state":"idle","dnd":true,"paused":false,"app":true,"phone":false}])");
  // Without the right to the contacts every call says so with an empty contact.
  ASSERT_EQ(s["calls"].size(), 3u);
  for (const auto& c : s["calls"]) EXPECT_EQ(c["contact"], "") << c;
  // The lookup would know this number, but without the right the name stays empty as well as the
  // contact.
  EXPECT_EQ(s["calls"][0]["name"], "");
  // Every key of the engine's row, then the contact.
  std::string first = base::json::Encode(rows.calls[0]);
  // The position size() - 1 is that of the closing brace, so the contact becomes the last key of
  // the engine's object: {...} turns into {...,"contact":""}.
  first.insert(first.size() - 1, R"(,"contact":"")");
  EXPECT_EQ(s["calls"][0].dump(), first);

  // An extension the engine does not list gets the empty row.
  EXPECT_EQ(Snapshot({}, "150")["me"], Json::parse(base::json::Encode(pbx::ExtStatus{})));
  // 150 is a member of none of the three queues, so nothing is summed.
  EXPECT_EQ(Snapshot({}, "150")["queue_waiting"], 0);
}

TEST_F(OperatorState, KnownCallersNamedWithTheRight) {
  store::Perms p;
  p.contacts = true;
  // The same three calls as above, now with the right: k1 takes the contact's id and name, k2
  // takes the id alone, and k3 stays without either.
  const Json calls = Snapshot(p)["calls"];
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["contact"], "c1");
  EXPECT_EQ(calls[0]["name"], "Анна Петрова");
  // A name the call already has stays.
  EXPECT_EQ(calls[1]["contact"], "c1");
  EXPECT_EQ(calls[1]["name"], "Из сети");
  EXPECT_EQ(calls[2]["contact"], "");
  EXPECT_EQ(calls[2]["name"], "");
}

// With nothing filled in, the permanent keys are still written: the list as [], the counters as 0
// and the time as the zero time. The keys that depend on a right or a conference are left out.
TEST_F(OperatorState, AnEmptySnapshotWritesEveryKey) {
  rows = {};
  // The lookup may be null here because the extension has no right to the contacts and there are
  // no calls to name.
  EXPECT_EQ(base::json::Encode(buildOpState({}, store::Config{}, rows, nullptr)),
            R"({"calls":[],"chat_unread":0,"me":)" + base::json::Encode(pbx::ExtStatus{}) +
                R"(,"open":false,"queue_waiting":0,"time":"0001-01-01T00:00:00Z"})");
}

// ---- The snapshot of a call of the real engine.

// An outside call on the line "L1" goes to 101, whose phone is SIPp; the contact c1 owns the
// caller's number.
class OperatorStateOnTheEngine : public OperatorTest {
 protected:
  void SetUp() override {
    store::Config cfg = Operators();
    cfg.extensions[0].web.perms.contacts = true;
    LineTo101(cfg);
    Prepare(cfg);
    // Written before StartApp, so the contact is on disk when the application starts.
    ASSERT_TRUE(vault::WriteFileAtomic(
        dir / "contacts.json", R"([{"id":"c1","name":"Анна Петрова","phones":["099 123456"]}])"));
    StartApp();
  }
  // Parsing without exceptions turns a broken body into a discarded value, so callers that poll
  // must test is_object() before they index it. A status other than 200 is recorded as a failure
  // even when a later poll succeeds.
  Json State(std::string_view token) {
    const Answer a = Op(token, "GET", "/api/op/state");
    EXPECT_EQ(a.status, 200) << a.body;
    return Json::parse(a.body, nullptr, false);
  }
};

TEST_F(OperatorStateOnTheEngine, AnAnsweredCallOfTheOperator) {
  pbx::testing::NeedSipp();
  testutil::TempDir run;
  std::uint16_t port = 0;
  // SIPp plays the telephone of 101. With -m 1 it exits after a single call, which lets the test
  // wait for it at the end; -key hands the scenario a free UDP port for the media.
  auto sipp =
      pbx::testing::Sipp::Listening(run,
                                    {"-sf", pbx::testing::Sipp::Scenario("leg_answer.xml"), "-m",
                                     "1", "-key", "rtp", std::to_string(testutil::FreeUDPPort())},
                                    port);
  ASSERT_TRUE(sipp);
  // The engine has to know where the telephone listens before the call arrives, so the
  // registration uses the port SIPp was started on and the password the store holds.
  pbx::testing::RegisterPhone(*app->engine(), "101", app->store()->Get().Ext("101")->password,
                              port);
  const std::string anna = OpSession("101");
  const std::string boris = OpSession("102");

  auto line = std::make_shared<pbx::testing::FakeChanLine>("L1", "МТС-1");
  // The caller's number comes in international form while contacts.json has "099 123456", so a
  // match proves that the two spellings are brought together.
  app->engine()->HandleLineEvent({line, pbx::LineIncoming, "+374 99 123456", 0, ""});
  Json s;
  // The lambda writes into s, so after success s is the very snapshot that met the condition, and
  // the checks below read one consistent state instead of asking again.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        s = State(anna);
        // The order matters: nlohmann throws when a discarded value is indexed by key, and [0] on
        // an empty array of a non-const value would add an element. The extension's state and the
        // call's state use different words for the same conversation.
        return s.is_object() && s["me"]["state"] == "talking" && s["calls"].size() == 1 &&
               s["calls"][0]["state"] == "разговор";
      },
      60s))
      << s.dump() << sipp->Report() << RecentLog();
  EXPECT_EQ(s["me"]["number"], "101");
  EXPECT_EQ(s["me"]["online"], true);
  const Json& call = s["calls"][0];
  EXPECT_EQ(call["dir"], "in");
  EXPECT_EQ(call["number"], "+374 99 123456");
  EXPECT_EQ(call["ext"], "101");
  EXPECT_EQ(call["contact"], "c1") << "the contact of the number in another spelling";
  EXPECT_EQ(call["name"], "Анна Петрова") << "named after the contact";
  EXPECT_EQ(s["open"], true);
  EXPECT_EQ(s["queue_waiting"], 0);
  EXPECT_FALSE(s.contains("parties")) << "no conference";

  // Another operator sees his own calls only, and 101 talking among his colleagues only with
  // the right to see them.
  const Json other = State(boris);
  EXPECT_EQ(other["calls"], Json::array()) << other.dump();
  // No telephone was registered for 102 in this test, so its own row is offline while 101 talks.
  EXPECT_EQ(other["me"]["state"], "offline");
  EXPECT_FALSE(other.contains("colleagues"));
  EXPECT_FALSE(other.contains("unread"));

  // The caller hangs up: the exchange ends the phone's leg and the snapshot empties.
  app->engine()->HandleLineEvent({line, pbx::LineEnded, "", 16, ""});
  // SIPp exits with 0 when its call went through the scenario to the end, so this also checks the
  // telephone's side of the hangup.
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        s = State(anna);
        return s.is_object() && s["calls"].empty() && s["me"]["state"] != "talking";
      },
      60s))
      << s.dump();
}

// ---- The event stream.

constexpr const char* kLogout = R"(logout {"reason":"доступ отключён администратором"})";

// Four operators signed in: 101 with the contacts and the messages, 102 with no right, 103 who
// sees every call and 104 with the tickets.
class OperatorEvents : public OperatorTest {
 protected:
  void SetUp() override {
    store::Config cfg = SavableConfig();
    // The last extension is copied to make a fourth. The copy gets its own number, and the loop
    // below gives it its own login and password.
    cfg.extensions.push_back(cfg.extensions.back());
    cfg.extensions.back().number = "104";
    for (auto& e : cfg.extensions) {
      e.web.enabled = true;
      // Rights from the base configuration are wiped first, so an operator holds just what is
      // granted after the loop. There, indexes 0, 2 and 3 are 101, 103 and 104; 102 is left with
      // nothing.
      e.web.perms = {};
      e.web.login = "op" + e.number;
      const auto h = store::HashPassword("web-pass-" + e.number);
      e.web.salt = h.salt;
      e.web.password_hash = h.hash;
    }
    cfg.extensions[0].web.perms.contacts = true;
    cfg.extensions[0].web.perms.sms_read = true;
    cfg.extensions[2].web.perms.journal_all = true;
    cfg.extensions[3].web.perms.tickets = true;
    Prepare(cfg);
    ASSERT_TRUE(vault::WriteFileAtomic(dir / "contacts.json",
                                       R"([{"id":"c1","name":"Анна Петрова","phones":["099 123456"]}])"));
    StartApp();
    ServeOnLoopback();
  }

  // The stream of a new session of `ext`.
  std::unique_ptr<StreamClient> Open(std::string_view ext) {
    // Signs in anew at every call, then reads the line with the status and headers. The next
    // Line() of the returned client is therefore the first event.
    auto client = std::make_unique<StreamClient>(server->Port(), OpSession(ext), "wait", "/api/op/events", "orbalt_op");
    EXPECT_EQ(client->Line(), "200 text/event-stream no-cache");
    return client;
  }

  // The time of the first tick of the streams opened before the clock moves: each stream waits
  // for it on a thread of the server, known to the clock only by that time.
  base::Clock::TimePoint FirstTick() const { return clock.Now() + 1s; }

  // Every event a stream writes before the marker, which reaches every operator.
  void Mark() {
    // Sent through the same notify as the events under test, after them. Reading up to it shows
    // what did not arrive without having to wait for a timeout.
    chatEvent e;
    e.type = "update";
    e.chat = "marker";
    app->notify("chat", e, {"101", "102", "103", "104"});
  }
  // Returns the lines before the marker and consumes the marker itself. State lines are kept, so a
  // test that expects an empty list must not let the clock reach a tick in between. A stream that
  // ends early fails the test and returns what was read so far.
  static std::vector<std::string> UntilMark(StreamClient& c) {
    std::vector<std::string> out;
    for (std::string l = c.Line(); l != "<eof>" && l != "end"; l = c.Line()) {
      if (l == R"(chat {"type":"update","chat":"marker"})") return out;
      out.push_back(l);
    }
    ADD_FAILURE() << "the stream ended before the marker: " << ::testing::PrintToString(out);
    return out;
  }
  // Ends every stream with the application's quit; each client sees its stream end.
  void End(std::vector<StreamClient*> clients) {
    app->Shutdown(false);
    for (auto* c : clients) {
      // A tick may have put states into the stream that the test did not read; they are skipped so
      // that the end is what gets compared.
      std::string l = c->Line();
      while (l.starts_with("state ")) l = c->Line();
      EXPECT_EQ(l, "end");
    }
  }

  static store::CDR Record(std::string id, std::string dir, std::string number, std::string ext) {
    store::CDR c;
    c.id = std::move(id);
    c.dir = std::move(dir);
    c.number = std::move(number);
    c.ext = std::move(ext);
    c.result = "answered";
    return c;
  }
  // Expected text in the form StreamClient gives a line: the event's name, a space and the JSON.
  // For a CDR with name "cdr" that is cdr {...}.
  static std::string Line(std::string_view name, const auto& value) {
    return fmt::format("{} {}", name, base::json::Encode(value));
  }
};

TEST_F(OperatorEvents, StateAtOnceAndEverySecond) {
  // Taken before the streams open, while the clock stands still, so it is the deadline of both.
  const auto tick = FirstTick();
  auto anna = Open("101");
  auto boris = Open("102");
  const std::string first = anna->Line();
  EXPECT_THAT(first, StartsWith(R"(state {"calls":[],"chat_unread":0,"me":{"number":"101",)"));
  // The closing brace in the pattern means that "unread" is the last key, as it is when the
  // operator may read messages.
  EXPECT_THAT(first, HasSubstr(R"(,"unread":0})"));
  const std::string other = boris->Line();
  EXPECT_THAT(other, StartsWith(R"(state {"calls":[],"chat_unread":0,"me":{"number":"102",)"));
  // The brace matters here too: "chat_unread":0 is present in this snapshot but is followed by a
  // comma, so it does not match.
  EXPECT_THAT(other, Not(HasSubstr("unread\":0}")));
  EXPECT_THAT(other, Not(HasSubstr("colleagues")));
  // Nothing more until the clock moves a second.
  ASSERT_TRUE(clock.AwaitWaitsUntil(tick, 2));
  clock.Advance(999ms);
  Mark();
  EXPECT_EQ(UntilMark(*anna), std::vector<std::string>{});
  EXPECT_EQ(UntilMark(*boris), std::vector<std::string>{});
  // The marker took the streams off their wait. They must return to the same deadline: an event
  // does not postpone the tick, so 999 ms + 1 ms brings the second state.
  ASSERT_TRUE(clock.AwaitWaitsUntil(tick, 2));
  clock.Advance(1ms);
  EXPECT_THAT(anna->Line(), StartsWith(R"(state {"calls":[],"chat_unread":0,"me":{"number":"101",)"));
  EXPECT_THAT(boris->Line(), StartsWith(R"(state {"calls":[],"chat_unread":0,"me":{"number":"102",)"));
  End({anna.get(), boris.get()});
  // Polled, because a stream leaves the subscribers on the server's thread, which may come after
  // the client has seen the end.
  EXPECT_TRUE(testutil::Eventually([&] { return app->Subscribers() == 0; }, 60s));
}

TEST_F(OperatorEvents, EachOperatorGetsWhatConcernsThem) {
  std::vector<std::unique_ptr<StreamClient>> ops;
  for (const char* ext : {"101", "102", "103", "104"}) {
    ops.push_back(Open(ext));
    // The first state is read off here so that it does not turn up in the lists compared below.
    EXPECT_THAT(ops.back()->Line(), StartsWith("state {"));
  }

  // An internal call has two operators in it: 101 as the number and 102 as the extension. Both get
  // it, 103 gets it by the right to every call, and 104 does not.
  const store::CDR internal = Record("i1", "internal", "101", "102");
  app->notify("cdr", internal);
  // 101 may see the contacts, so this popup is expected to come out with the contact's id and name
  // filled in.
  app->notify("popup", base::Map<std::string>{{"ext", "101"}, {"number", "099 123456"}, {"name", ""}, {"line", "Офис"}});
  // 102 may not see the contacts, so the name is expected to be gone from the popup, and no
  // contact is added.
  app->notify("popup",
              base::Map<std::string>{{"ext", "102"}, {"number", "099123456"}, {"name", "Анна Петрова"}, {"line", "Офис"}});
  // No contact has this number, so the popup must pass through unchanged, with the name it came
  // with.
  const base::Map<std::string> unknown{{"ext", "101"}, {"number", "077000111"}, {"name", "Кто-то"}, {"line", ""}};
  app->notify("popup", unknown);
  const base::Map<std::string> sms{{"id", "s1"}, {"number", "077000111"}, {"text", "Привет"}, {"line", "Офис"}, {"name", ""}};
  app->notify("sms", sms);
  chatEvent talk;
  talk.type = "msg";
  talk.chat = "d-101-102";
  talk.from = "101";
  app->notify("chat", talk, {"101", "102"});
  Notice n;
  n.id = 7;
  n.ext = "103";
  n.kind = "ticket";
  n.title = "Заявка";
  app->notify("notice", n);
  const base::Map<std::string> ticket{{"id", "t1"}};
  app->notify("tickets", ticket);
  // The log line, the alerts and the modems appear in none of the four lists below.
  app->Logf("Оператор {} вошёл", "101");
  app->notify("alerts", base::List<Alert>::Empty());
  app->notify("modems", base::List<std::string>::Empty());
  const store::CDR foreign = Record("f1", "in", "055000333", "104");
  app->notify("cdr", foreign);
  // Payloads that are not what their names promise go nowhere.
  app->publish(std::make_shared<const sseMsg>(sseMsg{"cdr", "[1]", {}}));
  app->publish(std::make_shared<const sseMsg>(sseMsg{"popup", R"("101")", {}}));
  app->publish(std::make_shared<const sseMsg>(sseMsg{"notice", R"({"ext":7})", {}}));
  Mark();

  // Whole lists are compared, so an event too many, one missing or a changed order fails. The
  // tickets, the notice and the call of 104 must be absent here.
  EXPECT_EQ(UntilMark(*ops[0]),
            (std::vector<std::string>{
                Line("cdr", internal),
                R"(popup {"contact":"c1","ext":"101","line":"Офис","name":"Анна Петрова","number":"099 123456"})",
                Line("popup", unknown), Line("sms", sms), Line("chat", talk)}));
  EXPECT_EQ(UntilMark(*ops[1]), (std::vector<std::string>{Line("cdr", internal),
                                                         R"(popup {"ext":"102","line":"Офис","number":"099123456"})",
                                                         Line("chat", talk)}));
  EXPECT_EQ(UntilMark(*ops[2]),
            (std::vector<std::string>{Line("cdr", internal), Line("notice", n), Line("cdr", foreign)}));
  EXPECT_EQ(UntilMark(*ops[3]), (std::vector<std::string>{Line("tickets", ticket), Line("cdr", foreign)}));
  End({ops[0].get(), ops[1].get(), ops[2].get(), ops[3].get()});
}

TEST_F(OperatorEvents, PermissionsFollowTheConfiguration) {
  const auto tick = FirstTick();
  auto anna = Open("101");
  auto boris = Open("102");
  EXPECT_THAT(anna->Line(), StartsWith("state {"));
  EXPECT_THAT(boris->Line(), StartsWith("state {"));

  // A call of 104 with an outside number concerns neither 101 nor 102, so at first both streams
  // must stay silent.
  const store::CDR first = Record("f1", "in", "055000333", "104");
  app->notify("cdr", first);
  Mark();
  EXPECT_EQ(UntilMark(*anna), std::vector<std::string>{});
  EXPECT_EQ(UntilMark(*boris), std::vector<std::string>{});

  // Every call for 101, and no more access for 102: the one at the next event, the other at
  // the next tick.
  ASSERT_TRUE(app->applyConfig([](store::Config& c) -> base::Result<> {
    c.Ext("101")->web.perms.journal_all = true;
    c.Ext("102")->web.enabled = false;
    return {};
  }));
  const store::CDR second = Record("f2", "in", "055000333", "104");
  app->notify("cdr", second);
  Mark();
  // The second record differs from the first in its id alone, so it is the new right that lets it
  // through, on a stream that was open before the change.
  EXPECT_EQ(UntilMark(*anna), std::vector<std::string>{Line("cdr", second)});
  // 102 still reads the marker: its stream stays open until the tick, but brings no call.
  EXPECT_EQ(UntilMark(*boris), std::vector<std::string>{});

  ASSERT_TRUE(clock.AwaitWaitsUntil(tick, 2));
  clock.Advance(1s);
  // The logout takes the place of the state at this tick, and the stream ends right after it.
  EXPECT_EQ(boris->Line(), kLogout);
  EXPECT_EQ(boris->Line(), "end");
  EXPECT_THAT(anna->Line(), StartsWith("state {"));
  EXPECT_TRUE(testutil::Eventually([&] { return app->Subscribers() == 1; }, 60s));
  End({anna.get()});
}

TEST_F(OperatorEvents, ARemovedExtensionIsLoggedOutAtTheNextTick) {
  const auto tick = FirstTick();
  auto gleb = Open("104");
  EXPECT_THAT(gleb->Line(), StartsWith("state {"));
  ASSERT_TRUE(app->applyConfig([](store::Config& c) -> base::Result<> {
    // Here the extension is gone altogether, where the test above switched its access off; the
    // browser must see the same logout.
    std::erase_if(c.extensions, [](const store::Extension& e) { return e.number == "104"; });
    return {};
  }));
  ASSERT_TRUE(clock.AwaitWaitsUntil(tick));
  clock.Advance(1s);
  EXPECT_EQ(gleb->Line(), kLogout);
  EXPECT_EQ(gleb->Line(), "end");
}

}  // namespace
}  // namespace orbalt::app

// The engine's views over its trunks: the comparison key, the channels as outside lines, the
// status rows and the providers that authenticate to the exchange.
#include "pbx/testing/trunk_test_support.h"

namespace orbalt::pbx::testing {
namespace {

using TrunksTest = TrunkFixture;

// A trunk that works without registration and sends nothing on its own.
store::SIPTrunk Quiet() {
  // The settings are returned as they are, not normalised; TrunkLine does that, and a test that
  // bypasses it calls Normalize itself.
  store::SIPTrunk t = store::DefaultTrunk();
  t.username = "trunkuser";
  t.secret = kSecret;
  t.server = "127.0.0.1";
  t.registration = "none";
  t.qualify_frequency = 0;
  return t;
}

// The key is the enabled flag followed by the settings as JSON, and syncTrunks replaces a trunk
// only when its key differs. A setting missing from the key could be changed in the configuration
// without ever reaching the running trunk.
TEST(TrunkKey, ChangesWithTheFlagAndEverySetting) {
  const store::SIPTrunk base = [] {
    auto t = Quiet();
    t.Normalize();
    return t;
  }();
  const std::string key = PBX::trunkKey(true, base);
  // Equal settings must give an equal key, or every reload would close and register the trunk
  // anew.
  EXPECT_EQ(PBX::trunkKey(true, base), key);
  EXPECT_NE(PBX::trunkKey(false, base), key);
  const std::vector<std::pair<const char*, std::function<void(store::SIPTrunk&)>>> changes = {
      {"secret", [](store::SIPTrunk& t) { t.secret += "x"; }},
      {"server", [](store::SIPTrunk& t) { t.server = "127.0.0.2"; }},
      {"port", [](store::SIPTrunk& t) { t.port = 5070; }},
      {"dial rule", [](store::SIPTrunk& t) { t.dial_rules.push_back({"374", "0", "XXXXXXXX", ""}); }},
      {"codec order", [](store::SIPTrunk& t) { t.codecs = {"alaw", "ulaw"}; }},
      {"max channels", [](store::SIPTrunk& t) { t.max_channels = 4; }},
      {"qualify", [](store::SIPTrunk& t) { t.qualify_frequency = 30; }},
      {"session timers", [](store::SIPTrunk& t) { t.session_timers = !t.session_timers; }},
      {"force rport", [](store::SIPTrunk& t) { t.force_rport = !t.force_rport; }},
      {"match", [](store::SIPTrunk& t) { t.match = "203.0.113.0/24"; }},
  };
  for (const auto& [what, change] : changes) {
    // Each change starts from a fresh copy of the base, so a setting the key ignores cannot hide
    // behind an earlier change.
    auto t = base;
    change(t);
    EXPECT_NE(PBX::trunkKey(true, t), key) << what;
  }
}

// The configuration names the trunks in the order C, B, A, while the lines come out by trunk id; B
// is disabled and has lines nowhere, only a status row.
TEST_F(TrunksTest, ChannelsAreLinesOfTheirTrunk) {
  auto a = Quiet();
  a.max_channels = 2;
  a.dial_rules.push_back({"374", "0", "XXXXXXXX", ""});
  auto b = Quiet();
  b.max_channels = 5;
  auto cfg = WithTrunks({TrunkLine(kTrunkC, "C", Quiet()), TrunkLine(kTrunkB, "B", b, false),
                         TrunkLine(kTrunkA, "A", a)});
  Start(cfg);
  engine = pbx.get();

  const auto lines = pbx->trunkLines();
  ASSERT_EQ(lines.size(), 2u + 30u) << "a disabled trunk offers no lines; 0 channels are 30";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]->ID(), i < 2 ? kTrunkA : kTrunkC) << i;
    EXPECT_EQ(lines[i]->Name(), i < 2 ? "A" : "C") << i;
    EXPECT_EQ(dynamic_cast<trunkChannel&>(*lines[i]).index(), i < 2 ? i : i - 2);
  }
  EXPECT_NE(lines[0], lines[1]);
  // Repeated calls hand out the same channel objects, so holders may compare pointers.
  EXPECT_EQ(pbx->trunkLines()[1], lines[1]);
  const auto rows = pbx->Trunks();
  ASSERT_EQ(rows.size(), 3u);
  // Rows are sorted by name, which puts B second.
  EXPECT_EQ(rows[1].channels, 5);
  EXPECT_EQ(rows[1].calls, 0);

  // The reference stays valid through the reloads below because the vector lines still shares
  // ownership of the channel.
  auto& line = *lines[0];
  auto& cap = dynamic_cast<trunkLine&>(line);
  EXPECT_FALSE(cap.busy());
  // The rule wants a 0 and eight more digits: 012345678 is 0 plus 12345678, while 12345 has
  // neither the 0 nor the length.
  EXPECT_TRUE(cap.accepts("012345678", "101"));
  EXPECT_FALSE(cap.accepts("12345", "101"));
  EXPECT_TRUE(dynamic_cast<trunkLine&>(*lines[2]).accepts("12345", "101"));
  EXPECT_EQ(line.Dial("12345").error().Message(), "номер 12345 не подходит под правила набора транка");
  // With no call on the channel, answering and sending digits are refused, while hanging up
  // succeeds because there is nothing left to end.
  EXPECT_EQ(line.Answer().error().Message(), "нет входящего звонка");
  EXPECT_EQ(line.OpenVoicePort().error().Message(), "SIP-транк: голос идёт по RTP");
  EXPECT_EQ(line.SendDTMF('5').error().Message(), "нет разговора");
  EXPECT_TRUE(line.Hangup());
  EXPECT_TRUE(line.StartVoiceStream());

  // A rename shows on the channels; a replaced trunk's channels stay valid for whoever holds
  // them.
  cfg.modems.back().name = "A2";
  // A was added last, so back() is its line. The name is not part of the key, so syncTrunks writes
  // it into the running trunk and the channels stay the same objects.
  pbx->Reload(cfg);
  EXPECT_EQ(line.Name(), "A2");
  EXPECT_EQ(pbx->trunkLines()[0], lines[0]);
  cfg.modems.back().trunk->max_channels = 3;
  // The channel limit is part of the key, so this reload replaces the trunk: 3 new channels for A
  // beside C's 30.
  pbx->Reload(cfg);
  EXPECT_EQ(pbx->trunkLines().size(), 3u + 30u);
  EXPECT_NE(pbx->trunkLines()[0], lines[0]);
  // The old channel reads its name and id from its own trunk, so that trunk must live as long as
  // somebody holds the channel.
  EXPECT_EQ(line.Name(), "A2");
  EXPECT_EQ(line.ID(), kTrunkA);
}

TEST_F(TrunksTest, StatusRowShowsEveryState) {
  // The engine runs no trunks here. Each case builds one with newTrunk and never starts it, so no
  // task changes the state the case sets.
  StartWith({});
  struct Case {
    std::string registration;
    std::string state;
    std::int64_t qualify;
    int reachable;
    std::string shown;
    std::string text;
  };
  // An empty state shows as registering. A reachable of 0 turns the row into unreachable only
  // while probing is on and the trunk is not off: "ok" with qualify 60 becomes unreachable, with
  // qualify 0 it stays ok, and "off" stays off. A reachable of -1 means no verdict yet and changes
  // nothing.
  const Case cases[] = {
      {"send", "", 0, -1, "registering", "регистрация…"},
      {"send", "registering", 0, -1, "registering", "регистрация…"},
      {"send", "ok", 0, -1, "ok", "зарегистрирован"},
      {"receive", "ok", 0, -1, "ok", "провайдер зарегистрирован у нас"},
      {"send", "failed", 0, -1, "failed", "не зарегистрирован — повтор позже"},
      {"send", "stopped", 0, -1, "stopped", "не зарегистрирован — попытки остановлены"},
      {"receive", "waiting", 0, -1, "waiting", "ждёт регистрации провайдера"},
      {"none", "nonreg", 0, -1, "nonreg", "работает без регистрации"},
      {"send", "off", 0, -1, "off", "выключен"},
      {"send", "off", 60, 0, "off", "выключен"},
      {"send", "ok", 60, 0, "unreachable", "провайдер не отвечает"},
      {"none", "nonreg", 60, 0, "unreachable", "провайдер не отвечает"},
      {"send", "ok", 60, -1, "ok", "зарегистрирован"},
      {"send", "ok", 0, 0, "ok", "зарегистрирован"},
  };
  for (const auto& c : cases) {
    auto settings = Quiet();
    settings.registration = c.registration;
    settings.qualify_frequency = c.qualify;
    auto t = pbx->newTrunk(TrunkLine(kTrunkA, "A", settings));
    {
      // The trunk's fields are guarded by its mutex, and the block ends before status() reads
      // them.
      std::lock_guard g(t->mu);
      t->state = c.state;
      t->reachable = c.reachable;
    }
    const auto row = t->status();
    EXPECT_EQ(row.state, c.shown) << c.registration << " " << c.state;
    EXPECT_EQ(row.text, c.text) << c.registration << " " << c.state;
  }
}

// Names run against the ids, trunk A being called "B" and trunk B "A", so that sorting by id would
// fail the test.
TEST_F(TrunksTest, RowsSortedByNameWithEveryKey) {
  Peer provider;
  auto receiving = Quiet();
  receiving.registration = "receive";
  receiving.server.clear();
  receiving.max_channels = 4;
  auto sending = Provider(provider.Addr());
  StartWith({TrunkLine(kTrunkA, "B", receiving), TrunkLine(kTrunkB, "A", Quiet(), false),
             TrunkLine(kTrunkC, "C", sending)});
  EXPECT_TRUE(WaitFor([&] { return State(kTrunkB) == "off" && State(kTrunkA) == "waiting"; }));
  // The answer has no Contact parameters, so the Expires of 300 s alone sets the end of the
  // registration.
  Reply(provider, Expect(provider, "REGISTER"), 200, {{"Expires", "300"}});
  Idle(kTrunkC);
  // The clock has not moved since the start, so this is also the moment the 200 was taken.
  const base::Time registered = pbx->now();
  {
    // Stands in for a provider's REGISTER by writing the contact straight into the trunk, valid
    // for 60 s; the task takes notice at its next step.
    auto t = T(kTrunkA);
    std::lock_guard g(t->mu);
    t->contact = *base::MakeAddr("192.0.2.44", 5070);
    t->contactURI = "sip:prov@192.0.2.44:5070";
    t->contactExp = clock.Now() + 60s;
  }
  Step(1s, kTrunkA);

  auto rows = pbx->Trunks();
  ASSERT_EQ(rows.size(), 3u);
  // Pins the names, the order and the empty values of all keys. The row's own since is spliced in,
  // so the literal does not depend on the clock.
  EXPECT_EQ(base::json::Encode(rows[0]),
            R"({"id":"99000000000000002","name":"A","enabled":false,"server":"127.0.0.1","registration":"none",)"
            R"("state":"off","text":"выключен","error":"","reachable":-1,"rtt_ms":0,"calls":0,"channels":30,)"
            R"("reg_until":"0001-01-01T00:00:00Z","since":)" +
                base::json::Encode(rows[0].since) + R"(,"contact":""})");
  EXPECT_EQ(rows[1].name, "B");
  EXPECT_EQ(rows[1].state, "ok");
  EXPECT_EQ(rows[1].text, "провайдер зарегистрирован у нас");
  EXPECT_EQ(rows[1].contact, "192.0.2.44:5070");
  EXPECT_EQ(rows[1].server, "");
  EXPECT_EQ(rows[1].channels, 4);
  EXPECT_EQ(rows[2].name, "C");
  EXPECT_EQ(rows[2].state, "ok");
  EXPECT_EQ(rows[2].server, provider.Addr().String());
  EXPECT_EQ(rows[2].reg_until, registered + 300s);
  EXPECT_EQ(rows[2].since, registered);

  // The provider's registration runs out: the address goes, and the next step notices.
  Step(60s, kTrunkA);
  // Rows are snapshots and must be fetched again. The clock has moved 1 s and then 60 s, which is
  // past the contact's 60 s.
  rows = pbx->Trunks();
  EXPECT_EQ(rows[1].contact, "");
  EXPECT_EQ(rows[1].state, "waiting");
  EXPECT_EQ(rows[1].text, "ждёт регистрации провайдера");
}

// A user name finds a trunk only if that trunk is on and its provider either registers here or
// must authenticate: a does the first, b the second, c neither, and d is like a but disabled.
TEST_F(TrunksTest, ProvidersThatAuthenticateToTheExchange) {
  auto a = Quiet();
  a.registration = "receive";
  a.username = "prov1";
  auto b = Quiet();
  b.authentication = "inbound";
  b.username = "prov2";
  // A separate authentication name replaces the user name, so b is found as auth2 and not as
  // prov2.
  b.auth_username = "auth2";
  auto c = Quiet();
  c.username = "prov3";
  auto d = a;
  d.username = "prov4";
  StartWith({TrunkLine(kTrunkA, "A", a), TrunkLine(kTrunkB, "B", b), TrunkLine(kTrunkC, "C", c),
             TrunkLine("99000000000000004", "D", d, false)});
  EXPECT_EQ(pbx->trunkByUser("prov1"), T(kTrunkA));
  EXPECT_EQ(pbx->trunkByUser("auth2"), T(kTrunkB));
  for (const char* user : {"prov2", "prov3", "prov4", "PROV1", ""}) EXPECT_FALSE(pbx->trunkByUser(user)) << user;
  EXPECT_EQ(pbx->trunkPassword(T(kTrunkA)), std::optional<std::string>(kSecret));
  EXPECT_FALSE(pbx->trunkPassword(T(kTrunkB))) << "only a provider that registers with us signs in with the secret";
  // The general password lookup must agree with trunkPassword, giving the secret for prov1 and
  // nothing for auth2.
  EXPECT_EQ(pbx->password("prov1"), std::optional<std::string>(kSecret));
  EXPECT_FALSE(pbx->password("auth2"));
}

}  // namespace
}  // namespace orbalt::pbx::testing

// Extension state, availability and the extension rows, with devices that answer the keep-alive
// probe from a real SIP transport on loopback.
#include "base/json.h"
#include "pbx/testing/test_support.h"

namespace orbalt::pbx::testing {
namespace {

// A device on loopback that answers the engine's OPTIONS with `status` (0: not at all).
class Device {
 public:
  Device() {
    auto t = sip::Listen("127.0.0.1:0");
    EXPECT_TRUE(t) << t.error().Message();
    if (!t) return;
    tr = *t;
    tr->Handler = [this](sip::Msg m) {
      if (!m.Request || m.Method != "OPTIONS") return;
      ++options;
      if (const int st = status.load()) (void)tr->Respond(m, sip::NewResponse(m, st, sip::NewTag()));
    };
    serve = std::jthread([t = tr] { t->Serve(); });
  }
  ~Device() {
    if (tr) tr->Close();
  }
  base::Addr Addr() const { return tr ? At("127.0.0.1", tr->LocalPort()) : base::Addr{}; }

  std::atomic<int> status{200};
  std::atomic<int> options{0};

 private:
  std::shared_ptr<sip::Transport> tr;
  std::jthread serve;
};

class ExtStateTest : public EngineFixture {
 protected:
  void Registered(const base::Addr& src, std::string_view user, std::string_view password, std::string_view ua) {
    ASSERT_EQ(Authenticated(Register(src, user, "", "", ua), user, password).Status, 200);
  }

  std::pair<int, base::Time> State(std::string_view ext, const base::Addr& addr) {
    for (const auto& r : pbx->allRegistrations(ext)) {
      if (r.Addr == addr) return {r.Fails, r.LastSeen};
    }
    return {-1, {}};
  }

  void Start(store::Config cfg = TestConfig()) {
    started = clock.Now();
    EngineFixture::Start(std::move(cfg));
  }

  // One keep-alive round: the clock moves to the next round's start and on through the period
  // it spreads its probes over, and the probe of `dev`'s binding of `ext` is done.
  void Probe(std::string_view ext, Device& dev) {
    const auto before = State(ext, dev.Addr());
    auto round = started + PBX::kKeepAliveEvery;
    while (round <= clock.Now()) round += PBX::kKeepAliveEvery;
    clock.Advance(round - clock.Now());
    ASSERT_TRUE(clock.AwaitSettled());
    clock.Advance(PBX::kKeepAliveEvery - PBX::kProbeStep);
    ASSERT_TRUE(WaitFor([&] { return State(ext, dev.Addr()) != before; })) << "no probe result";
  }

  base::Clock::TimePoint started;

  ExtStatus Row(std::string_view number) {
    for (auto& r : pbx->Extensions()) {
      if (r.number == number) return r;
    }
    ADD_FAILURE() << "no row " << number;
    return {};
  }

  // A conversation of `ext` that ends now.
  void Conversation(std::string_view ext) {
    pbx->extStart(ext);
    pbx->extTalking(ext);
    pbx->extDone(ext, true);
  }
};

TEST_F(ExtStateTest, RowsForOnlineUnreachableAndOfflineExtensions) {
  auto cfg = TestConfig();
  cfg.extensions.push_back(Ext("104", "pass104", "Склад"));
  Start(cfg);
  Device deskA, app, deskC, lostPhone;
  Registered(deskA.Addr(), "101", "s3cret", "Yealink T21");
  Registered(app.Addr(), "101", "s3cret", "Orbalt Operator/1.0");
  Registered(app.Addr(), "102", "pass102", "Orbalt Operator/1.0");
  Registered(lostPhone.Addr(), "103", "pass103", "Grandstream");
  Registered(deskC.Addr(), "103", "pass103", "Orbalt Operator/1.1");

  Probe("103", lostPhone);  // answered once
  const base::Time answered = State("103", lostPhone.Addr()).second;
  ASSERT_FALSE(answered.IsZero());
  lostPhone.status = 408;
  deskC.status = 0;  // the application never answers: it stays reachable
  Probe("103", lostPhone);
  Probe("103", lostPhone);
  ASSERT_TRUE(WaitFor([&] { return log.Count("⚠ Телефон 103 не отвечает") == 1; }));

  const auto a = Row("101");
  EXPECT_TRUE(a.online);
  EXPECT_EQ(a.state, "idle");
  EXPECT_EQ(a.devices, 2);
  EXPECT_TRUE(a.app);
  EXPECT_TRUE(a.phone);
  EXPECT_FALSE(a.lost);
  // The phone is shown even when the operator application registered last.
  EXPECT_EQ(a.addr, deskA.Addr().String());
  EXPECT_EQ(a.agent, "Yealink T21");

  const auto b = Row("102");
  EXPECT_TRUE(b.online);
  EXPECT_EQ(b.state, "idle");
  EXPECT_TRUE(b.app);
  EXPECT_FALSE(b.phone);
  EXPECT_EQ(b.devices, 1);
  EXPECT_EQ(b.agent, "Orbalt Operator/1.0");

  // Only the operator application is reachable: online, but the phone is lost.
  const auto c = Row("103");
  EXPECT_TRUE(c.online);
  EXPECT_TRUE(c.app);
  EXPECT_FALSE(c.phone);
  EXPECT_TRUE(c.lost);
  EXPECT_EQ(c.devices, 1);
  EXPECT_EQ(c.addr, lostPhone.Addr().String());
  EXPECT_EQ(c.agent, "Grandstream");
  EXPECT_EQ(c.seen, answered);

  EXPECT_EQ(pbx->Online(), (PBX::OnlineCount{4, 3})) << "as the rows count them";

  const auto d = Row("104");
  EXPECT_EQ(base::json::Encode(d),
            R"({"number":"104","name":"Склад","online":false,"addr":"","agent":"","state":"offline","dnd":false,)"
            R"("paused":false,"calls_today":0,"last_call":"0001-01-01T00:00:00Z","devices":0,"app":false,)"
            R"("phone":false,"lost":false,"seen":"0001-01-01T00:00:00Z"})");
}

TEST_F(ExtStateTest, PhoneThatStopsAnsweringGoesOfflineAndComesBack) {
  Start();
  Device phone;
  Registered(phone.Addr(), "101", "s3cret", "Yealink T21");
  Probe("101", phone);
  const base::Time seen = State("101", phone.Addr()).second;
  ASSERT_FALSE(seen.IsZero());

  phone.status = 408;
  Probe("101", phone);
  EXPECT_TRUE(pbx->registration("101"));  // one failure is not enough
  Probe("101", phone);
  ASSERT_TRUE(WaitFor([&] { return log.Count("не отвечает") == 1; }));
  EXPECT_EQ(log.Lines().back(), fmt::format("⚠ Телефон 101 не отвечает ({}): звонки на него не идут, пока он не "
                                            "появится снова",
                                            phone.Addr().String()));
  EXPECT_FALSE(pbx->registration("101"));
  EXPECT_TRUE(pbx->registrations("101").empty());
  EXPECT_FALSE(pbx->available("101"));
  auto row = Row("101");
  EXPECT_EQ(row.state, "offline");
  EXPECT_FALSE(row.online);
  EXPECT_TRUE(row.lost);
  EXPECT_EQ(row.seen, seen);
  EXPECT_EQ(pbx->Online().online, 0u);

  // Registering again keeps what the device's last answer was, but not its failures.
  Registered(phone.Addr(), "101", "s3cret", "Yealink T21");
  EXPECT_EQ(State("101", phone.Addr()), std::make_pair(0, seen));
  EXPECT_TRUE(pbx->registration("101"));
  EXPECT_EQ(pbx->Online().online, 1u);
  phone.status = 408;
  Probe("101", phone);
  Probe("101", phone);
  ASSERT_TRUE(WaitFor([&] { return log.Count("не отвечает") == 2; }));

  phone.status = 200;
  Probe("101", phone);
  ASSERT_TRUE(WaitFor([&] { return log.Count("✔ Телефон 101 снова отвечает") == 1; }));
  EXPECT_EQ(log.Lines().back(), fmt::format("✔ Телефон 101 снова отвечает ({})", phone.Addr().String()));
  EXPECT_TRUE(pbx->registration("101"));
  EXPECT_EQ(Row("101").state, "idle");
}

TEST_F(ExtStateTest, DeviceThatNeverAnsweredStaysReachable) {
  Start();
  Device phone;
  phone.status = 0;
  Registered(phone.Addr(), "101", "s3cret", "Old phone");
  clock.Advance(PBX::kKeepAliveEvery);
  ASSERT_TRUE(WaitFor([&] { return phone.options >= 1; }));
  // Unanswered for the whole transaction time: the transport's own 408, probe after probe.
  ASSERT_TRUE(WaitFor([&] {
    clock.Advance(4s);
    pbx->transport().Settle();
    return State("101", phone.Addr()).first >= 2;
  }));
  EXPECT_TRUE(pbx->registration("101"));
  EXPECT_EQ(log.Count("не отвечает"), 0);
}

// Probes are awaited together: a device that answers counts at once, and is probed again on
// the next round, while another stays silent.
TEST_F(ExtStateTest, ASilentDeviceDoesNotHoldUpTheOthers) {
  Start();
  Device silent, phone;
  silent.status = 0;
  Registered(silent.Addr(), "101", "s3cret", "Old phone");
  Registered(phone.Addr(), "101", "s3cret", "Yealink SIP-T21P");
  // Two devices: one at the round's start, the other half a period later.
  const auto before = State("101", phone.Addr());
  clock.Advance(PBX::kKeepAliveEvery);
  ASSERT_TRUE(clock.AwaitSettled());
  clock.Advance(PBX::kKeepAliveEvery / 2);
  ASSERT_TRUE(WaitFor([&] { return State("101", phone.Addr()) != before; })) << "no probe result";
  ASSERT_TRUE(WaitFor([&] { return silent.options >= 1; }));
  EXPECT_EQ(State("101", silent.Addr()).first, 0);
  const int again = phone.options;
  clock.Advance(PBX::kKeepAliveEvery / 2);
  ASSERT_TRUE(WaitFor([&] { return phone.options > again; }));
  EXPECT_EQ(State("101", silent.Addr()).first, 0) << "its probe still waits for an answer";
}

// Thousands of devices are not probed in one burst: each round spreads its probes evenly over
// the period, the same number in every stretch of it, and probes every device once.
TEST_F(ExtStateTest, ProbesAreSpreadEvenlyOverThePeriod) {
  constexpr int kExts = 30, kPerExt = 4;  // 120 devices
  auto cfg = TestConfig();
  for (int e = 0; e < kExts; ++e) cfg.extensions.push_back(Ext(std::to_string(300 + e), fmt::format("pass{}", 300 + e)));
  Start(std::move(cfg));
  // Every device on one socket: 127.0.0.1, .2, … of loopback, all on its port. Nobody answers.
  const base::Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(sock.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  // Probes and their retransmissions, read after every step.
  const int buffer = 2 << 20;
  ASSERT_EQ(setsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int port = ntohs(sa.sin_port);
  for (int e = 0; e < kExts; ++e) {
    for (int d = 0; d < kPerExt; ++d) {
      const auto ext = std::to_string(300 + e);
      Registered(At(fmt::format("127.0.0.{}", 1 + e * kPerExt + d), port), ext, "pass" + ext, "Yealink SIP-T21P");
    }
  }

  // The probes seen so far, by Call-ID (a retransmission repeats one).
  std::set<std::string> probes;
  const auto probed = [&] {
    char buf[4096];
    for (ssize_t n; (n = recv(sock.Get(), buf, sizeof buf, 0)) > 0;) {
      auto m = sip::Parse(std::string_view(buf, static_cast<std::size_t>(n)));
      if (m && m->Request && m->Method == "OPTIONS") probes.insert(std::string(m->Get("Call-ID")));
    }
    return probes.size();
  };
  // The round starts with its first probe; then every tenth of the period carries a tenth of
  // the devices (120 over 20 s: one every 1/6 s, twelve in every 2 s).
  clock.Advance(PBX::kKeepAliveEvery);
  ASSERT_TRUE(clock.AwaitSettled());
  EXPECT_EQ(probed(), 1u);
  for (int step = 1; step < 10; ++step) {
    clock.Advance(PBX::kKeepAliveEvery / 10);
    ASSERT_TRUE(clock.AwaitSettled());
    EXPECT_EQ(probed(), static_cast<std::size_t>(1 + 12 * step)) << "after " << step << " tenths";
  }
  clock.Advance(PBX::kKeepAliveEvery / 10 - 1ms);
  ASSERT_TRUE(clock.AwaitSettled());
  EXPECT_EQ(probed(), static_cast<std::size_t>(kExts * kPerExt));
}

TEST_F(ExtStateTest, StateFollowsLegsAndConversations) {
  Start();
  Device phone;
  phone.status = 0;
  Registered(phone.Addr(), "101", "s3cret", "Yealink T21");
  EXPECT_EQ(Row("101").state, "idle");
  pbx->extStart("101");
  EXPECT_EQ(Row("101").state, "ringing");
  pbx->extTalking("101");
  EXPECT_EQ(Row("101").state, "talking");
  clock.Advance(90s);
  pbx->extDone("101", true);
  const auto row = Row("101");
  EXPECT_EQ(row.state, "idle");
  EXPECT_EQ(row.calls_today, 1);
  EXPECT_EQ(row.last_call, WallStart() + 90s);

  // An unanswered leg counts no conversation; the counters never go below zero.
  pbx->extStart("101");
  pbx->extDone("101", false);
  pbx->extDone("101", true);
  EXPECT_EQ(Row("101").calls_today, 1);
  EXPECT_EQ(Row("101").state, "idle");
  pbx->extStart("101");
  EXPECT_EQ(Row("101").state, "ringing");
}

TEST_F(ExtStateTest, CallsTodayCountByDate) {
  Start();
  Conversation("101");
  Conversation("101");
  EXPECT_EQ(Row("101").calls_today, 2);
  clock.Advance(24h);  // the next day
  EXPECT_EQ(Row("101").calls_today, 0);
  Conversation("101");
  EXPECT_EQ(Row("101").calls_today, 1);
  // The same day of the year, a year later, is another day.
  clock.Advance(365 * 24h);
  EXPECT_EQ(Row("101").calls_today, 0);
}

TEST_F(ExtStateTest, Availability) {
  Start();
  Device phone;
  phone.status = 0;
  EXPECT_FALSE(pbx->available("101"));  // nothing registered
  Registered(phone.Addr(), "101", "s3cret", "Yealink T21");
  EXPECT_TRUE(pbx->available("101"));

  pbx->SetDND("101", true);
  EXPECT_FALSE(pbx->available("101"));
  EXPECT_TRUE(Row("101").dnd);
  pbx->SetDND("101", false);

  pbx->extStart("101");  // ringing: no call waiting
  EXPECT_FALSE(pbx->available("101"));
  pbx->extTalking("101");
  pbx->extDone("101", true);
  EXPECT_TRUE(pbx->available("101"));

  // Queues also respect the pause and the wrap-up time after the last conversation.
  EXPECT_FALSE(pbx->available("101", 30s, true));
  clock.Advance(29s);
  EXPECT_FALSE(pbx->available("101", 30s, true));
  clock.Advance(2s);
  EXPECT_TRUE(pbx->available("101", 30s, true));
  pbx->SetPaused("101", true);
  EXPECT_FALSE(pbx->available("101", 30s, true));
  EXPECT_TRUE(pbx->available("101"));
  EXPECT_TRUE(Row("101").paused);
}

}  // namespace
}  // namespace orbalt::pbx::testing

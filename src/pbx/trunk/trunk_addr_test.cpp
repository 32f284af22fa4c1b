// A trunk's provider on the network: name resolution against a DNS server on loopback, which
// senders are the provider, where requests go, the OPTIONS probe and when calls may use the
// trunk.
#include "pbx/testing/trunk_test_support.h"
#include "sip/testing/dns_test_support.h"

namespace orbalt::pbx::testing {
namespace {

using sip::testing::FakeDNS;

// Most tests here call resolve(), target(), matches() or usable() directly on a trunk from
// Loose(); those about retries and probes run a started one through StartWith.
class AddressTest : public TrunkFixture {
 protected:
  void SetUp() override {
    TrunkFixture::SetUp();
    extraOptions.dns = sip::DNSOptions{{dns.Server()}, 200ms, 1};
  }
  // A trunk that is not started: its operations run on the test's thread.
  std::shared_ptr<trunk> Loose(store::SIPTrunk settings, bool enabled = true) {
    // The first call starts a PBX without trunks and later calls in the same test share it. Since
    // the trunk is not started, a test can set its fields and nothing of the trunk's own changes
    // them in between.
    if (!pbx) StartWith({});
    return pbx->newTrunk(TrunkLine(kTrunkA, "Провайдер", std::move(settings), enabled));
  }
  static store::SIPTrunk Settings(std::string server, std::int64_t port = 0) {
    store::SIPTrunk t = store::DefaultTrunk();
    t.username = "trunkuser";
    t.secret = kSecret;
    t.server = std::move(server);
    t.port = port;
    // Zero turns probing off, so usable() ignores reachability unless a test sets its own
    // frequency.
    t.qualify_frequency = 0;
    return t;
  }
  // The port is arbitrary, as matches() ignores it. The text must be a valid IPv4 literal because
  // the result is dereferenced unchecked.
  static bool Matches(const trunk& t, std::string_view ip) { return t.matches(*base::MakeAddr(ip, 5060)); }

  FakeDNS dns;
};

TEST_F(AddressTest, ProviderAddressFromSRVProxyOrName) {
  // The record with the worse priority, 20, is added first, so taking records in the order they
  // were added would give port 5090 and fail the first case.
  dns.AddSRV("_sip._udp.provider.test", 20, 0, 5090, "backup.provider.test.");
  dns.AddSRV("_sip._udp.provider.test", 10, 0, 5070, "sip1.provider.test.");
  dns.AddA("sip1.provider.test", "127.0.0.2");
  dns.AddA("provider.test", "127.0.0.3");
  dns.AddA("plain.test", "127.0.0.5");
  dns.AddA("proxy.test", "127.0.0.4");
  // The proxy's SRV port, 5099, differs from the 5091 written in the other proxy case, so the
  // expected destination shows which source the port came from.
  dns.AddSRV("_sip._udp.proxy.test", 0, 0, 5099, "proxy.test");
  struct Case {
    const char* what;
    store::SIPTrunk settings;
    std::string dest;
    std::string host;
    bool srv;  // an SRV question went out for the name requests go to
  };
  const auto proxied = [&](std::string proxy) {
    auto t = Settings("provider.test");
    t.outbound_proxy = std::move(proxy);
    return t;
  };
  const Case cases[] = {
      {"name without port: SRV, lowest priority first", Settings("provider.test"), "127.0.0.2:5070", "provider.test", true},
      {"name with port: no SRV", Settings("provider.test", 5080), "127.0.0.3:5080", "provider.test:5080", false},
      {"no SRV record: the name on 5060", Settings("plain.test"), "127.0.0.5:5060", "plain.test", true},
      {"address literal: no DNS", Settings("127.0.0.9"), "127.0.0.9:5060", "127.0.0.9", false},
      {"outbound proxy with port", proxied("sip:proxy.test:5091;lr"), "127.0.0.4:5091", "provider.test", false},
      {"outbound proxy without port: its SRV", proxied("proxy.test"), "127.0.0.4:5099", "provider.test", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = Loose(c.settings);
    const std::string name = c.settings.outbound_proxy.empty() ? c.settings.server : "proxy.test";
    // Several cases ask about the same name and the DNS server outlives each of them, so the
    // questions are counted as a difference.
    const int asked = dns.Asked("_sip._udp." + name, FakeDNS::kSRV);
    ASSERT_TRUE(t->resolve()) << t->lastErr();
    EXPECT_EQ(dns.Asked("_sip._udp." + name, FakeDNS::kSRV) - asked, c.srv ? 1 : 0);
    const auto tg = t->target();
    ASSERT_TRUE(tg.addr);
    EXPECT_EQ(tg.addr->String(), c.dest);
    EXPECT_EQ(tg.host, c.host);
    // The requests go to the proxy, and the server still counts as the provider.
    EXPECT_TRUE(t->matches(*tg.addr));
    if (c.settings.server == "provider.test") {
      EXPECT_TRUE(Matches(*t, "127.0.0.3"));
    }
    EXPECT_FALSE(Matches(*t, "127.0.0.7"));
  }
  EXPECT_EQ(dns.Asked("127.0.0.9", FakeDNS::kA), 0);
}

TEST_F(AddressTest, MatchListAddsAddressesNamesAndNetworks) {
  // Two A records under one name: both must be accepted, although a destination would use just the
  // first.
  dns.AddA("peer.provider.test", "198.51.100.10");
  dns.AddA("peer.provider.test", "198.51.100.11");
  auto settings = Settings("203.0.113.1", 5060);
  // The items are split by a comma, spaces, a semicolon and a line break. The unknown name and the
  // two IPv6 items add nothing and must not make resolve() fail.
  settings.match = "203.0.114.0/24, peer.provider.test;198.51.100.77\nnosuch.provider.test 2001:db8::/32 2001:db8::1";
  auto t = Loose(settings);
  ASSERT_TRUE(t->resolve());
  for (const char* ip : {"203.0.113.1", "203.0.114.0", "203.0.114.255", "198.51.100.10", "198.51.100.11",
                         "198.51.100.77"}) {
    EXPECT_TRUE(Matches(*t, ip)) << ip;
  }
  for (const char* ip : {"203.0.115.1", "198.51.100.12", "10.0.0.1"}) EXPECT_FALSE(Matches(*t, ip)) << ip;
  {
    std::lock_guard g(t->mu);
    // The contact is set by hand after resolve(), so it matches through the contact check and not
    // through the address sets.
    t->contact = *base::MakeAddr("192.0.2.44", 5070);
  }
  EXPECT_TRUE(Matches(*t, "192.0.2.44"));
}

TEST_F(AddressTest, FailedResolutionSaysWhyAndKeepsTheAddresses) {
  dns.AddA("provider.test", "127.0.0.3");
  struct Case {
    const char* what;
    store::SIPTrunk settings;
    bool silent;
    std::string error;
  };
  auto badProxy = Settings("provider.test");
  // A port without a host fails while the proxy is being split, before any DNS question.
  badProxy.outbound_proxy = ":5060";
  const Case cases[] = {
      {"missing name", Settings("nosuch.provider.test", 5060), false,
       "не удалось найти адрес nosuch.provider.test: такого имени нет в DNS"},
      {"silent DNS", Settings("provider.test", 5060), true, "не удалось найти адрес provider.test: DNS не отвечает"},
      {"malformed proxy", badProxy, false, "«:5060»: неверный адрес"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = Loose(c.settings);
    // Set for every case, so the silence of one does not carry over into the next.
    dns.Silence(c.silent);
    const auto r = t->resolve();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    // A trunk that has never resolved has no destination after a failure, as resolve() returns
    // before it stores anything.
    EXPECT_FALSE(t->target().addr);
  }

  // The second half starts from a success: when DNS then falls silent, the destination and the
  // senders found earlier must stay in use.
  dns.Silence(false);
  auto t = Loose(Settings("provider.test", 5060));
  ASSERT_TRUE(t->resolve());
  dns.Silence(true);
  ASSERT_FALSE(t->resolve());
  ASSERT_TRUE(t->target().addr);
  EXPECT_EQ(t->target().addr->String(), "127.0.0.3:5060");
  EXPECT_TRUE(Matches(*t, "127.0.0.3"));
}

TEST_F(AddressTest, UnresolvedProviderIsTriedEveryHalfMinute) {
  Peer provider;
  dns.AddA("provider.test", "127.0.0.1");
  // Silenced before the trunk starts, so that its first attempt fails.
  dns.Silence(true);
  StartWith({TrunkLine(kTrunkA, "Провайдер", Settings("provider.test", provider.Addr().port))});
  ASSERT_TRUE(WaitFor([&] { return State() == "failed"; }));
  EXPECT_EQ(Error(), "не удалось найти адрес provider.test: DNS не отвечает");
  const auto row = pbx->Trunks()[0];
  EXPECT_EQ(row.state, "failed");
  EXPECT_EQ(row.text, "не зарегистрирован — повтор позже");
  dns.Silence(false);
  // The count is taken after DNS is back. It must be unchanged after the 30 s step, and one second
  // more brings the lookup and the REGISTER, so the retry is not early.
  const int asked = dns.Asked("provider.test", FakeDNS::kA);
  Step(30s);
  EXPECT_EQ(dns.Asked("provider.test", FakeDNS::kA), asked);
  EXPECT_FALSE(provider.Recv());
  Idle();
  clock.Advance(1s);
  Reply(provider, Expect(provider, "REGISTER"), 200);
  Idle();
  // The 200 both sets the state and clears the error left by the failed lookup.
  EXPECT_EQ(State(), "ok");
  EXPECT_EQ(Error(), "");
}

TEST_F(AddressTest, TargetOfAReceivingTrunkIsTheProvidersContact) {
  dns.AddA("provider.test", "127.0.0.3");
  auto settings = Settings("provider.test", 5080);
  settings.registration = "receive";
  auto t = Loose(settings);
  ASSERT_TRUE(t->resolve());
  // Until a contact is known, a receiving trunk falls back to the resolved server.
  EXPECT_EQ(t->target().addr->String(), "127.0.0.3:5080");
  struct Case {
    const char* uri;
    const char* host;
  };
  // The URIs cover a user with port and parameters, a bare address, and a name in angle brackets.
  // The address always comes from the contact; the host comes from the URI, so the last case keeps
  // the name.
  const Case cases[] = {{"sip:trunk@192.0.2.44:5070;transport=udp", "192.0.2.44:5070"},
                        {"sip:192.0.2.44", "192.0.2.44"},
                        {"<sip:trunk@pbx.provider.test>", "pbx.provider.test"}};
  for (const auto& c : cases) {
    {
      std::lock_guard g(t->mu);
      t->contact = *base::MakeAddr("192.0.2.44", 5070);
      t->contactURI = c.uri;
    }
    const auto tg = t->target();
    ASSERT_TRUE(tg.addr);
    EXPECT_EQ(tg.addr->String(), "192.0.2.44:5070");
    EXPECT_EQ(tg.host, c.host) << c.uri;
  }
  // The contact does not change the domain while a server is configured.
  EXPECT_EQ(t->domain(), "provider.test");
  settings.from_domain = "calls.provider.test";
  EXPECT_EQ(Loose(settings)->domain(), "calls.provider.test");
  settings.from_domain.clear();
  settings.server.clear();
  auto bare = Loose(settings);
  {
    std::lock_guard g(bare->mu);
    bare->contact = *base::MakeAddr("192.0.2.44", 5070);
    bare->contactURI = "sip:trunk@192.0.2.44:5070";
  }
  // With neither from_domain nor server, the domain is the host of the contact's URI, port
  // included.
  EXPECT_EQ(bare->domain(), "192.0.2.44:5070");
}

TEST_F(AddressTest, ProbeMeasuresAndReportsReachability) {
  Peer provider;
  auto settings = Provider(provider.Addr());
  // Without registration the trunk is usable as soon as its address is known, so the probe alone
  // decides the changes below.
  settings.registration = "none";
  settings.qualify_frequency = 30;
  StartWith({TrunkLine(kTrunkA, "Провайдер", settings)});
  const auto reachable = [&] { return pbx->Trunks()[0].reachable; };

  const sip::Msg probe = Expect(provider, "OPTIONS");
  std::vector<std::string> names;
  for (const auto& h : probe.Headers) names.push_back(h.Name);
  // The order is that in which qualify() adds the headers; Content-Length is not among them and
  // comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"Via", "Max-Forwards", "From", "To", "Call-ID", "CSeq", "Contact",
                                             "User-Agent", "Content-Length"}));
  EXPECT_EQ(probe.URI, "sip:" + provider.Addr().String());
  EXPECT_EQ(probe.Get("From"), "<sip:trunkuser@127.0.0.1>;tag=" + probe.FromTag());
  EXPECT_EQ(probe.Get("To"), "<sip:" + provider.Addr().String() + ">");
  EXPECT_TRUE(probe.CallID().ends_with("@Orbalt"));
  // Twelve random bytes make 24 hex digits, and "@Orbalt" adds 7 characters.
  EXPECT_EQ(probe.CallID().size(), 24u + 7u);
  EXPECT_EQ(probe.Get("CSeq"), "1 OPTIONS");
  EXPECT_EQ(probe.Get("Contact"), fmt::format("<sip:trunkuser@127.0.0.1:{}>", pbx->SIPPort()));
  EXPECT_EQ(probe.Get("User-Agent"), "Calmora Orbalt");
  EXPECT_EQ(pbx->Trunks()[0].reachable, -1);
  EXPECT_TRUE(T()->usable()) << "an outstanding first probe does not make the trunk unusable";
  // The clock moves while the probe is unanswered, so the measured round trip is exactly 250 ms.
  clock.Advance(250ms);
  const int before = changes;
  Reply(provider, probe, 200);
  ASSERT_TRUE(WaitFor([&] { return reachable() == 1; }));
  EXPECT_EQ(pbx->Trunks()[0].rtt_ms, 250);
  // The hook runs after reachable is stored and the lock released, so seeing reachable at 1 does
  // not mean it has been called yet.
  EXPECT_TRUE(WaitFor([&] { return changes == before + 1; }));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{}) << "a first answer is no recovery";

  Idle();
  clock.Advance(30s);
  // An explicit 408 counts as silence, which spares the test a wait for a timeout.
  Reply(provider, Expect(provider, "OPTIONS"), 408);
  ASSERT_TRUE(WaitFor([&] { return reachable() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return log.Count("⚠ провайдер не отвечает на проверку связи (OPTIONS)") == 1; }));
  const auto row = pbx->Trunks()[0];
  // The row shows "unreachable" in place of the stored "nonreg", which returns below after the
  // next answer.
  EXPECT_EQ(row.state, "unreachable");
  EXPECT_EQ(row.text, "провайдер не отвечает");
  EXPECT_FALSE(T()->usable());
  EXPECT_FALSE(T()->line(0)->Usable());

  Idle();
  clock.Advance(30s);
  // A refusal is still an answer: 404 makes the provider reachable again, and this time, coming
  // from 0, it is logged as a recovery.
  Reply(provider, Expect(provider, "OPTIONS"), 404);
  ASSERT_TRUE(WaitFor([&] { return reachable() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return log.Count("☁ Провайдер: связь с провайдером восстановлена") == 1; }));
  EXPECT_EQ(pbx->Trunks()[0].state, "nonreg");
  EXPECT_TRUE(T()->usable());
  EXPECT_TRUE(T()->line(0)->Usable());
}

TEST_F(AddressTest, WhenCallsMayUseTheTrunk) {
  struct Case {
    const char* what;
    std::string registration;
    bool enabled;
    std::int64_t qualify;
    int reachable;
    std::string state;
    bool dest;
    std::optional<std::chrono::seconds> contactLeft;  // the provider's registration: time left
    bool usable;
  };
  // Each case differs in what usable() looks at for its mode: "send" needs the state "ok",
  // "receive" an unexpired contact, "none" an address. With 0 s left the contact is already
  // expired, since now must be below the expiry. "provider not registered" has a destination and
  // is still refused.
  const Case cases[] = {
      {"registered", "send", true, 0, -1, "ok", true, {}, true},
      {"refreshing", "send", true, 0, -1, "registering", true, {}, false},
      {"failed", "send", true, 0, -1, "failed", true, {}, false},
      {"disabled", "send", false, 0, -1, "ok", true, {}, false},
      {"probe unanswered", "send", true, 60, 0, "ok", true, {}, false},
      {"probe unanswered, probing off", "send", true, 0, 0, "ok", true, {}, true},
      {"first probe outstanding", "send", true, 60, -1, "ok", true, {}, true},
      {"provider registered", "receive", true, 0, -1, "ok", false, 30s, true},
      {"provider's registration expired", "receive", true, 0, -1, "ok", false, 0s, false},
      {"provider not registered", "receive", true, 0, -1, "waiting", true, {}, false},
      {"without registration, address known", "none", true, 0, -1, "nonreg", true, {}, true},
      {"without registration, no address", "none", true, 0, -1, "nonreg", false, {}, false},
  };
  for (const auto& c : cases) {
    auto settings = Settings("127.0.0.1", 5060);
    settings.registration = c.registration;
    settings.qualify_frequency = c.qualify;
    auto t = Loose(settings, c.enabled);
    {
      // resolve() is not called, so the trunk has a destination only where the case gives it one.
      std::lock_guard g(t->mu);
      t->state = c.state;
      t->reachable = c.reachable;
      if (c.dest) t->dest = *base::MakeAddr("127.0.0.1", 5060);
      if (c.contactLeft) {
        t->contact = *base::MakeAddr("127.0.0.1", 5070);
        t->contactExp = clock.Now() + *c.contactLeft;
      }
    }
    EXPECT_EQ(t->usable(), c.usable) << c.what;
    // The line must agree with its trunk in every case.
    EXPECT_EQ(t->line(1)->Usable(), c.usable) << c.what;
  }
}

}  // namespace
}  // namespace orbalt::pbx::testing

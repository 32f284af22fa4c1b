#include "sip/dns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/testutil/process.h"
#include "sip/testing/dns_test_support.h"

namespace orbalt::sip {
namespace {

using namespace std::chrono_literals;
using testing::FakeDNS;

class DNSTest : public ::testing::Test {
 protected:
  Resolver resolver() { return Resolver(DNSOptions{{dns.Server()}, 200ms, 1}); }
  FakeDNS dns;
};

TEST_F(DNSTest, SRVRecordsComeLowestPriorityFirst) {
  dns.AddSRV("_sip._udp.provider.test", 20, 0, 5080, "backup.provider.test.");
  dns.AddSRV("_sip._udp.provider.test", 10, 5, 5070, "main.provider.test.");
  dns.AddSRV("_sip._udp.provider.test", 10, 0, 5071, "second.provider.test.");
  auto got = resolver().LookupSRV("sip", "udp", "provider.test");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].target, "main.provider.test");
  EXPECT_EQ((*got)[0].port, 5070);
  EXPECT_EQ((*got)[0].priority, 10);
  EXPECT_EQ((*got)[0].weight, 5);
  EXPECT_EQ((*got)[1].target, "second.provider.test");
  EXPECT_EQ((*got)[2].port, 5080);
}

TEST_F(DNSTest, AddressesOfANameInAnswerOrder) {
  dns.AddA("sip.provider.test", "198.51.100.7");
  dns.AddA("sip.provider.test", "198.51.100.8");
  auto got = resolver().LookupIPv4("SIP.Provider.test");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{"198.51.100.7", "198.51.100.8"}));
}

TEST_F(DNSTest, LiteralIsItsOwnAnswer) {
  auto got = resolver().LookupIPv4("203.0.113.9");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"203.0.113.9"});
  EXPECT_EQ(dns.Asked("203.0.113.9", FakeDNS::kA), 0);
}

TEST_F(DNSTest, MissingNameIsToldFromSilence) {
  dns.AddA("only-a.provider.test", "198.51.100.7");
  struct Case {
    const char* what;
    std::function<base::Result<>(Resolver&)> lookup;
  };
  const auto host = [](const char* name) {
    return [name](Resolver& r) -> base::Result<> {
      if (auto got = r.LookupIPv4(name); !got) return base::Fail(got.error());
      return {};
    };
  };
  const auto srv = [](const char* name) {
    return [name](Resolver& r) -> base::Result<> {
      if (auto got = r.LookupSRV("sip", "udp", name); !got) return base::Fail(got.error());
      return {};
    };
  };
  const Case missing[] = {{"unknown name", host("nosuch.provider.test")},
                          {"no SRV of an existing name", srv("only-a.provider.test")},
                          {"SRV of an unknown name", srv("nosuch.provider.test")}};
  for (const auto& c : missing) {
    Resolver r = resolver();
    auto res = c.lookup(r);
    ASSERT_FALSE(res) << c.what;
    EXPECT_TRUE(res.error().Is(ErrNoSuchName)) << c.what << ": " << res.error().Message();
    EXPECT_FALSE(res.error().Is(ErrDNSFailed)) << c.what;
  }

  dns.Silence(true);
  const Case silent[] = {{"address", host("only-a.provider.test")}, {"SRV", srv("only-a.provider.test")}};
  for (const auto& c : silent) {
    Resolver r = resolver();
    auto res = c.lookup(r);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(ErrDNSFailed)) << res.error().Message();
    EXPECT_TRUE(res.error().Is(base::ErrTimeout)) << res.error().Message();
    EXPECT_FALSE(res.error().Is(ErrNoSuchName));
  }
  EXPECT_GE(dns.Asked("only-a.provider.test", FakeDNS::kA), 1);
}

TEST_F(DNSTest, StopCutsALookupShort) {
  dns.Silence(true);
  Resolver slow(DNSOptions{{dns.Server()}, 60s, 1});
  std::stop_source stop;
  std::jthread stopper([&] {
    EXPECT_TRUE(testutil::Eventually([&] { return dns.Asked("sip.provider.test", FakeDNS::kA) > 0; }));
    stop.request_stop();
  });
  // Without the stop the answer would be a time-out after a minute.
  auto got = slow.LookupIPv4("sip.provider.test", stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrClosed)) << got.error().Message();
}

TEST_F(DNSTest, BadServerListIsAnError) {
  Resolver r(DNSOptions{{"not an address"}, 200ms, 1});
  auto got = r.LookupIPv4("sip.provider.test");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrDNSFailed));
}

}  // namespace
}  // namespace orbalt::sip

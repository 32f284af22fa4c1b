// Rules of the allow and deny lists, and addresses as the guard files them.
#include "ipguard/rules.h"

#include <gtest/gtest.h>

namespace orbalt::ipguard {
namespace {

TEST(IPTest, CanonicalText) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.0.0.7", "10.0.0.7"},
      {"::ffff:10.0.0.7", "10.0.0.7"},
      {"2001:0DB8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
      {"2001:db8::0001", "2001:db8::1"},
      {"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
  };
  for (const auto& c : cases) {
    const auto ip = IP::Parse(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
  }
  for (const char* bad : {"", "1.2.3", "01.2.3.4", "1.2.3.4 ", "fe80::1%eth0", "host", "1.2.3.4:80"}) {
    EXPECT_FALSE(IP::Parse(bad)) << bad;
  }
}

TEST(IPTest, LoopbackAndLocal) {
  const struct {
    const char* ip;
    bool loopback, local;
  } cases[] = {
      {"127.0.0.1", true, false},    {"127.5.6.7", true, false},   {"::1", true, false},
      {"::ffff:127.0.0.1", true, false},
      {"10.1.2.3", false, true},     {"172.16.0.1", false, true},  {"172.31.255.255", false, true},
      {"172.32.0.1", false, false},  {"192.168.1.20", false, true}, {"169.254.3.4", false, true},
      {"fd00::5", false, true},      {"fe80::1", false, true},     {"febf::1", false, true},
      {"fec0::1", false, false},     {"8.8.8.8", false, false},    {"2001:db8::1", false, false},
  };
  for (const auto& c : cases) {
    const auto ip = IP::Parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(ip->Loopback(), c.loopback) << c.ip;
    EXPECT_EQ(ip->Local(), c.local) << c.ip;
  }
}

TEST(RuleTest, Errors) {
  const struct {
    const char* rule;
    const char* message;
  } cases[] = {
      {"", "пустое правило"},
      {"  \t", "пустое правило"},
      {" 192.168.1.0/33 ", "«192.168.1.0/33»: неверная сеть (пример 192.168.1.0/24)"},
      {"192.168.1.0/", "«192.168.1.0/»: неверная сеть (пример 192.168.1.0/24)"},
      {"fe80::/129", "«fe80::/129»: неверная сеть (пример 192.168.1.0/24)"},
      {"1.2.3.0*", "«1.2.3.0*-1.2.3.0*»: маска пишется как 192.168.1.*"},
      {"192.168.*", "«192.168.*»: маска пишется как 192.168.1.*"},
      {"300.*.*.*", "«300.0.0.0-300.255.255.255»: неверный диапазон (пример 192.168.1.10-192.168.1.50)"},
      {"fe80::1-fe80::9", "«fe80::1-fe80::9»: неверный диапазон (пример 192.168.1.10-192.168.1.50)"},
      {"10.0.0.1-", "«10.0.0.1-»: неверный диапазон (пример 192.168.1.10-192.168.1.50)"},
      {"-10.0.0.1", "«-10.0.0.1»: неверный IP-адрес"},
      {"1.2.3.256", "«1.2.3.256»: неверный IP-адрес"},
  };
  for (const auto& c : cases) {
    const auto r = ParseRule(c.rule);
    ASSERT_FALSE(r) << c.rule;
    EXPECT_EQ(r.error().Message(), c.message) << c.rule;
  }
}

TEST(RuleTest, Matching) {
  const struct {
    const char* rule;
    const char* ip;
    bool match;
  } cases[] = {
      // Networks, host bits ignored; an IPv4 network also takes the mapped form.
      {"192.168.1.5/24", "192.168.1.200", true},
      {"192.168.1.5/24", "192.168.2.1", false},
      {"192.168.1.0/24", "::ffff:192.168.1.9", true},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"::/0", "10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      // Masks, position by position.
      {"192.168.1.*", "192.168.1.0", true},
      {"192.168.1.*", "192.168.1.255", true},
      {"192.168.1.*", "192.168.2.1", false},
      {"10.*.5.*", "10.7.5.9", true},
      {"10.*.5.*", "10.1.200.3", false},
      {"10.*.5.*", "10.255.4.255", false},
      {"*.*.*.*", "1.2.3.4", true},
      {"*.*.*.*", "2001:db8::1", false},
      // Ranges, either order, IPv4 only.
      {"192.168.1.50-192.168.1.10", "192.168.1.10", true},
      {"192.168.1.10 - 192.168.1.50", "192.168.1.50", true},
      {"192.168.1.10-192.168.1.50", "192.168.1.51", false},
      {"192.168.1.10-192.168.1.50", "::ffff:192.168.1.20", true},
      {"0.0.0.0-255.255.255.255", "::1", false},
      // Single addresses; the mapped form is the same address.
      {"10.0.0.7", "::ffff:10.0.0.7", true},
      {"::ffff:10.0.0.7", "10.0.0.7", true},
      {"10.0.0.7", "10.0.0.8", false},
      {"2001:db8::1", "2001:0db8:0:0::1", true},
  };
  for (const auto& c : cases) {
    const auto r = ParseRule(c.rule);
    ASSERT_TRUE(r) << c.rule << ": " << r.error().Message();
    const auto ip = IP::Parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(r->Matches(*ip), c.match) << c.rule << " / " << c.ip;
  }
}

TEST(RuleTest, Validate) {
  store::Security s;
  s.white = {{"10.0.0.1", ""}, {"bad", ""}};
  s.black = {{"also bad", ""}};
  auto v = Validate(s);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "«bad»: неверный IP-адрес") << "the allow list first";
  s.white = {{"10.0.0.1", ""}};
  v = Validate(s);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "«also bad»: неверный IP-адрес");
  s.black.clear();
  EXPECT_TRUE(Validate(s));
  for (auto field : {&store::Security::max_fails, &store::Security::window, &store::Security::ban_minutes}) {
    store::Security neg = s;
    neg.*field = -1;
    v = Validate(neg);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "значения не могут быть отрицательными");
  }
}

}  // namespace
}  // namespace orbalt::ipguard

#include "base/net.h"

#include <gtest/gtest.h>

namespace orbalt::base {
namespace {

TEST(Addr, ParsesAndPrints) {
  auto a = ParseAddr("192.168.1.20:5060");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->String(), "192.168.1.20:5060");
  EXPECT_EQ(a->ip, 0xC0A80114u);
  EXPECT_EQ(Addr::From(a->Sockaddr()), *a);
  EXPECT_TRUE(Addr{}.Empty());
  EXPECT_FALSE(a->Empty());
}

TEST(Addr, RefusesWhatIsNotAnIPv4AddressAndPort) {
  for (std::string_view bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:x", "1.2.3.4:65536",
                               "1.2.3.4:-1", "host:5060", "::1:5060", "1.2.3:5060"}) {
    EXPECT_FALSE(ParseAddr(bad)) << bad;
  }
  EXPECT_FALSE(MakeAddr("1.2.3.4", 70000));
}

}  // namespace
}  // namespace orbalt::base

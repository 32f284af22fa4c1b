// Ports for tests chosen by trying them: a port that another program holds is passed over.
#include <gtest/gtest.h>

#include "base/testutil/process.h"

namespace orbalt::testutil {
namespace {

TEST(FreePortRun, PassesOverPortsAnotherProgramHoldsUntilItEnds) {
  const int base = ClaimPortRange(42000, 10, 100);
  const int last = base + 99;
  const int lo = FreePortRun(base, last, 3);
  ASSERT_NE(lo, 0);
  {
    PortHolder other(lo + 2, lo + 2);
    ASSERT_TRUE(other.Holding());
    EXPECT_EQ(FreePortRun(lo, lo + 4, 1), lo);
    EXPECT_EQ(FreePortRun(lo, lo + 4, 3), 0);
    EXPECT_EQ(FreePortRun(lo + 2, lo + 2, 1), 0);
    const int next = FreePortRun(lo, last, 3);
    EXPECT_GE(next, lo + 4) << "the run starts after the held port";
  }
  EXPECT_EQ(FreePortRun(lo, last, 3), lo);
  EXPECT_EQ(FreePortRun(lo, lo + 2, 3), 0) << "a run longer than the range";
  EXPECT_EQ(FreePortRun(lo, last, 0), 0);
}

}  // namespace
}  // namespace orbalt::testutil

// The operator API's application at a fixed midday, with one known contact ("c1", "Анна
// Петрова", 099 123456), for tests that fill the call or SMS log by hand.
#pragma once

#include "app/testing/operator_test_support.h"

namespace orbalt::app {

class OperatorLogs : public OperatorTest {
 protected:
  void SetUp() override {
    OperatorTest::SetUp();
    ASSERT_TRUE(vault::WriteFileAtomic(dir / "contacts.json",
                                       R"([{"id":"c1","name":"Анна Петрова","phones":["099 123456"]}])"));
    StartApp();
    SetWall(now);
  }

  // Midday, so that hours before it stay on the same local day in any zone.
  const base::Time now = base::Time::Date(2026, 12, 15, 12, 0, 0).Local();
};

}  // namespace orbalt::app

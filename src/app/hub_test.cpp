// The event hub.
#include <gmock/gmock.h>

#include "app/testing/test_support.h"

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;

// A queue nobody reads loses the 65th event and the ones after it; a queue that is read gets
// every one, and both see the same message.
TEST_F(AppTest, UnreadQueueLosesThe65thEventOnly) {
  Prepare();
  Start();
  auto idle = app->subscribe();
  auto busy = app->subscribe();
  std::vector<std::string> got;
  for (int i = 1; i <= 70; ++i) {
    app->notify("tickets", base::Map<std::string>{{"id", std::to_string(i)}});
    auto m = busy->TryRecv();
    ASSERT_TRUE(m);
    got.push_back((*m)->data);
    // On the first pass the idle queue holds a single message, so taking it out and sending it
    // back leaves the order unchanged; on a later pass it would land behind newer ones.
    if (i == 1) {
      auto first = idle->TryRecv();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->get(), m->get()) << "one message shared by every queue";
      ASSERT_TRUE(idle->TrySend(*first));  // back where it was
    }
  }
  ASSERT_EQ(got.size(), 70u);
  EXPECT_EQ(got.back(), R"({"id":"70"})");
  // Messages 65 to 70 met a full queue: publish() ignores a refused TrySend and moves on, so the
  // 64 oldest remain.
  ASSERT_EQ(idle->Size(), App::kQueueSize);
  std::vector<std::string> kept;
  while (auto m = idle->TryRecv()) kept.push_back((*m)->data);
  EXPECT_EQ(kept.front(), R"({"id":"1"})");
  EXPECT_EQ(kept.back(), R"({"id":"64"})");
  // Draining the queue made room again, and the overflow did not end the subscription: message 71
  // arrives, while 65 to 70 are not delivered late.
  app->notify("tickets", base::Map<std::string>{{"id", "71"}});
  auto next = idle->TryRecv();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->data, R"({"id":"71"})");
}

TEST_F(AppTest, ReceiversTravelWithTheMessage) {
  Prepare();
  Start();
  auto q = app->subscribe();
  app->notify("chat", base::Map<std::string>{{"chat", "abc"}}, {"101", "102"});
  auto m = q->TryRecv();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->name, "chat");
  EXPECT_EQ((*m)->data, R"({"chat":"abc"})");
  EXPECT_THAT((*m)->receivers, ElementsAre("101", "102"));
}

TEST_F(AppTest, EveryEventLogLineIsPublished) {
  Prepare();
  Options opts;
  opts.now = [] { return base::Time::Date(2026, 3, 5, 9, 7, 1, 500000000, 4 * 3600); };
  Start(opts);
  auto q = app->subscribe();
  app->Logf("✔ {}", "готово");
  auto m = q->TryRecv();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->name, "log");
  EXPECT_EQ((*m)->data, R"({"time":"2026-03-05T09:07:01.5+04:00","text":"✔ готово"})");
  // The test keeps its own pointer, so the queue can still be read after leaving the hub; it stays
  // empty because publish() no longer reaches it.
  app->unsubscribe(q);
  app->Logf("никому");
  EXPECT_FALSE(q->TryRecv());
}

}  // namespace
}  // namespace orbalt::app

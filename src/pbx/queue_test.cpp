// Queues with several callers on fake lines and agents as phones on loopback. The engine's clock
// is the test's: waits, ring times and the retries between attempts come when the test moves it.
#include <deque>
#include <future>

#include "pbx/call.h"
#include "pbx/queue.h"
#include "pbx/testing/fake_line.h"
#include "pbx/testing/phone_test_support.h"
#include "pbx/testing/test_support.h"

namespace orbalt::pbx::testing {
namespace {

using Dur = base::Clock::Duration;

// One caller: its line, its call and what runQueue returned.
struct Caller {
  std::shared_ptr<FakeChanLine> line;
  std::shared_ptr<Call> call;
  std::future<bool> taken;

  bool Ended(std::chrono::milliseconds wait = 5s) { return taken.wait_for(wait) == std::future_status::ready; }
  bool Ringing(std::string_view ext) { return call->info().state == fmt::format("звонит {}", ext); }
};

class QueueTest : public EngineFixture {
 protected:
  void SetUp() override {
    auto cfg = TestConfig();
    cfg.sounds.push_back({"intro", "Объявление", "intro.wav", 0, ""});
    Start(cfg);
  }

  static store::Queue Sales() {
    store::Queue q;
    q.id = "sales";
    q.name = "Продажи";
    q.strategy = "order";
    q.members = base::List<std::string>(std::vector<std::string>{"101"});
    q.ring_time = 30;
    return q;
  }

  // A caller from `number` joins the queue on a line of its own. Unless it is expected not to
  // wait, the test goes on once it is in the waiting list and hears the music, which starts
  // once its wait is counted.
  Caller& Join(const std::string& number, const store::Queue& q, bool vip = false, bool waits = true) {
    Caller& c = callers_.emplace_back();
    c.line = std::make_shared<FakeChanLine>("L" + number, "Линия " + number);
    c.call = pbx->newCall(DirIn, c.line, number);
    EXPECT_TRUE(pbx->claimLine(c.line, c.call));
    pbx->addCall(c.call);
    c.call->setVIP(vip);
    c.taken = Go([call = c.call, q] { return call->runQueue(q); });
    if (waits) {
      EXPECT_TRUE(WaitFor([&] { return std::ranges::count(Waiting(q.id), number) == 1; })) << number;
      EXPECT_TRUE(WaitFor([&] { return c.line->chan->queued() > 0; })) << number;
    }
    return c;
  }

  // The numbers in the waiting list, the head first.
  std::vector<std::string> Waiting(std::string_view id) {
    auto st = pbx->queue(id);
    std::lock_guard g(st->mu);
    std::vector<std::string> out;
    for (const auto& c : st->waiting) out.push_back(c->number());
    return out;
  }

  Phone& Agent(const std::string& ext) {
    phones_.push_back(std::make_unique<Phone>(ext, At("127.0.0.1", pbx->SIPPort())));
    EXPECT_EQ(Authenticated(Register(phones_.back()->Addr(), ext), ext, kPasswords.at(ext)).Status, 200);
    return *phones_.back();
  }

  // Moves the clock `step` at a time until the phone rings; the time that took, or nothing
  // when it has not rung after `limit`.
  std::optional<Dur> RingsWithin(Phone& phone, Dur step, Dur limit) {
    return AdvanceUntil([&] { return phone.Rings(0ms); }, step, limit);
  }

  std::deque<Caller> callers_;  // futures last: the engine's close ends every wait first

 private:
  std::vector<std::unique_ptr<Phone>> phones_;
};

// ---------------------------------------------------------------------------------------------

TEST_F(QueueTest, CallersAreOfferedInTheirOrderWithVIPsFirst) {
  Phone& agent = Agent("101");
  pbx->SetDND("101", true);  // nobody can take a call while the callers arrive
  const auto q = Sales();
  Caller& a = Join("+7001", q);
  Caller& b = Join("+7002", q);
  Caller& v1 = Join("+7101", q, true);
  Caller& v2 = Join("+7102", q, true);
  EXPECT_EQ(Waiting("sales"), (std::vector<std::string>{"+7101", "+7102", "+7001", "+7002"}));
  EXPECT_EQ(pbx->QueueWaiting(), (std::map<std::string, int, std::less<>>{{"sales", 4}}));
  for (Caller* c : {&a, &b, &v1, &v2}) {
    EXPECT_EQ(c->line->Answers(), 1);
    EXPECT_EQ(c->call->info().path, base::List<std::string>(std::vector<std::string>{"Очередь «Продажи»"}));
  }

  pbx->SetDND("101", false);
  for (Caller* c : {&v1, &v2, &a, &b}) {
    const std::string number = c->call->number();
    ASSERT_TRUE(RingsWithin(agent, 500ms, 3s)) << number;
    for (Caller* other : {&a, &b, &v1, &v2}) EXPECT_EQ(other->Ringing("101"), other == c) << number;
    agent.Reply(200);
    ASSERT_TRUE(c->Ended()) << number;
    EXPECT_TRUE(c->taken.get());
    EXPECT_EQ(c->call->info().state, "разговор");
    EXPECT_EQ(std::ranges::count(Waiting("sales"), number), 0);
    // The agent hangs up: the call ends and the agent is free for the next caller.
    agent.Bye();
    ASSERT_TRUE(WaitFor([&] { return c->call->isGone(); }));
  }
  EXPECT_TRUE(Waiting("sales").empty());
  EXPECT_EQ(pbx->QueueWaiting(), (std::map<std::string, int, std::less<>>{{"sales", 0}}));
}

TEST_F(QueueTest, AFullQueueTurnsTheCallerAwayAndEveryLeaverMakesRoom) {
  auto q = Sales();
  q.max_callers = 2;  // and 101 has no phone: nobody answers
  EXPECT_TRUE(pbx->QueueWaiting().empty());
  Caller& a = Join("+7001", q);
  Join("+7002", q);

  Caller& c = Join("+7003", q, false, false);
  ASSERT_TRUE(c.Ended());
  EXPECT_FALSE(c.taken.get());
  EXPECT_EQ(log.Count("⚠ Очередь «Продажи» переполнена"), 1);
  EXPECT_EQ(c.line->Answers(), 0);  // turned away before the line was answered
  EXPECT_EQ(c.call->info().path, base::List<std::string>(std::vector<std::string>{"Очередь «Продажи»"}));
  EXPECT_EQ(Waiting("sales"), (std::vector<std::string>{"+7001", "+7002"}));

  // A VIP is turned away as well.
  Caller& v = Join("+7100", q, true, false);
  ASSERT_TRUE(v.Ended());
  EXPECT_FALSE(v.taken.get());

  // The caller at the head hangs up: its place is free at once.
  a.call->markGone();
  ASSERT_TRUE(a.Ended());
  EXPECT_FALSE(a.taken.get());
  EXPECT_EQ(Waiting("sales"), (std::vector<std::string>{"+7002"}));

  // A caller whose line cannot be answered leaves again.
  Caller& broken = callers_.emplace_back();
  broken.line = std::make_shared<FakeChanLine>("Lx");
  broken.line->SetAnswerResult(base::Fail("нет ответа"));
  broken.call = pbx->newCall(DirIn, broken.line, "+7004");
  broken.taken = Go([call = broken.call, q] { return call->runQueue(q); });
  ASSERT_TRUE(broken.Ended());
  EXPECT_FALSE(broken.taken.get());
  EXPECT_EQ(Waiting("sales"), (std::vector<std::string>{"+7002"}));

  Join("+7005", q);
  EXPECT_EQ(Waiting("sales"), (std::vector<std::string>{"+7002", "+7005"}));
  EXPECT_EQ(pbx->QueueWaiting(), (std::map<std::string, int, std::less<>>{{"sales", 2}}));
  EXPECT_EQ(log.Count("переполнена"), 2);
}

TEST_F(QueueTest, TurnedAwayOrGivenUpTheCallerGoesToTheTimeoutDestination) {
  auto cfg = TestConfig();
  auto q = Sales();
  q.max_callers = 1;
  q.max_wait = 5;
  q.timeout = {"ext", "103"};  // no phone: nobody takes the call there either
  cfg.queues.push_back(q);
  pbx->Reload(cfg);
  const auto routed = [&](const std::string& number) {
    Caller& c = callers_.emplace_back();
    c.line = std::make_shared<FakeChanLine>("L" + number);
    c.call = pbx->newCall(DirIn, c.line, number);
    EXPECT_TRUE(pbx->claimLine(c.line, c.call));
    pbx->addCall(c.call);
    c.taken = Go([call = c.call] {
      call->route("queue", "sales");
      return call->taken();
    });
    return &c;
  };
  const base::List<std::string> path({"Очередь «Продажи»", "103"});

  Caller* a = routed("+7001");
  ASSERT_TRUE(WaitFor([&] { return a->line->chan->queued() > 0; }));
  Caller* b = routed("+7002");
  ASSERT_TRUE(b->Ended());
  EXPECT_EQ(b->call->info().path, path);
  EXPECT_EQ(b->line->Hangups(), 1);

  ASSERT_TRUE(AdvanceUntil([&] { return a->Ended(0ms); }, 500ms, 7s));
  EXPECT_EQ(a->call->info().path, path);
  EXPECT_EQ(log.Count("⌛ Очередь «Продажи»: +7001 ждал 5 с, никто не ответил"), 1);
}

TEST_F(QueueTest, WrapUpAndPauseKeepAnAgentOut) {
  Phone& agent = Agent("101");
  auto q = Sales();
  q.wrapup = 10;
  // 101's last conversation ended 5 s ago.
  pbx->extStart("101");
  pbx->extTalking("101");
  pbx->extDone("101", true);
  clock.Advance(5s);
  EXPECT_TRUE(pbx->available("101"));  // a ring group would ring it now

  Join("+7001", q);
  const auto rang = RingsWithin(agent, 500ms, 10s);
  ASSERT_TRUE(rang);
  EXPECT_GE(*rang, 5s);
  EXPECT_LE(*rang, 6500ms);
  clock.Advance(30s);
  ASSERT_TRUE(agent.Cancelled());

  // Paused: never rung by a queue, however long the caller waits.
  pbx->SetPaused("101", true);
  EXPECT_FALSE(AdvanceUntil([&] { return agent.Next("INVITE", 0ms).has_value(); }, 1s, 20s));
  pbx->SetPaused("101", false);
  const auto back = RingsWithin(agent, 250ms, 2s);
  ASSERT_TRUE(back);
  EXPECT_LE(*back, 1500ms);
}

TEST_F(QueueTest, OnlyTheHeadRingsAndTheNextFollowsWhenItLeaves) {
  Phone& a101 = Agent("101");
  Phone& a102 = Agent("102");
  auto q = Sales();
  q.members = base::List<std::string>(std::vector<std::string>{"101", "102"});
  // Both agents are on other calls.
  pbx->extStart("101");
  pbx->extStart("102");
  Caller& a = Join("+7001", q);
  Caller& b = Join("+7002", q);
  EXPECT_FALSE(AdvanceUntil([&] { return a101.Next("INVITE", 0ms) || a102.Next("INVITE", 0ms); }, 500ms, 3s));

  pbx->extDone("101", false);
  pbx->extDone("102", false);
  const auto rang = RingsWithin(a101, 250ms, 2s);
  ASSERT_TRUE(rang);
  EXPECT_LE(*rang, 1250ms);  // the head tries again every second
  EXPECT_TRUE(a.Ringing("101"));
  // 102 is free, but B is not at the head.
  EXPECT_FALSE(AdvanceUntil([&] { return a102.Next("INVITE", 0ms).has_value(); }, 500ms, 5s));
  EXPECT_EQ(b.call->info().state, "очередь «Продажи»");

  a101.Reply(200);
  ASSERT_TRUE(a.Ended());
  EXPECT_TRUE(a.taken.get());
  const auto next = RingsWithin(a102, 100ms, 2s);
  ASSERT_TRUE(next);
  EXPECT_LE(*next, 700ms);  // B looks at the head every half second
  EXPECT_TRUE(b.Ringing("102"));
  EXPECT_EQ(Waiting("sales"), (std::vector<std::string>{"+7002"}));
}

TEST_F(QueueTest, RingTimeEndsAtTheDeadlineAndTheCallerGivesUp) {
  Phone& agent = Agent("101");
  auto q = Sales();
  q.ring_time = 0;  // 15 s
  q.max_wait = 20;
  const auto start = clock.Now();
  Caller& c = Join("+7001", q);
  ASSERT_TRUE(agent.Rings());
  Advance(14900ms);
  EXPECT_FALSE(agent.Next("CANCEL", 0ms));
  clock.Advance(100ms);
  ASSERT_TRUE(agent.Cancelled());

  // Nobody else to try: a pause of a second, then 101 again for what is left of the wait.
  const auto again = RingsWithin(agent, 250ms, 3s);
  ASSERT_TRUE(again);
  EXPECT_GE(*again, 1s);
  EXPECT_LE(*again, 1750ms);
  // It rings until the deadline, 20 s after the caller came, and not a moment longer.
  Advance(start + 20s - 100ms - clock.Now());
  EXPECT_FALSE(agent.Next("CANCEL", 0ms));
  EXPECT_FALSE(c.Ended(0ms));
  clock.Advance(100ms);
  EXPECT_TRUE(agent.Cancelled());
  ASSERT_TRUE(c.Ended());
  EXPECT_FALSE(c.taken.get());
  EXPECT_EQ(log.Count("⌛ Очередь «Продажи»: +7001 ждал 20 с, никто не ответил"), 1);
  EXPECT_TRUE(Waiting("sales").empty());
}

TEST_F(QueueTest, TheDefaultWaitIsFiveMinutes) {
  auto q = Sales();
  q.max_wait = 0;
  q.members = base::List<std::string>(std::vector<std::string>{"103"});  // no phone
  Caller& c = Join("+7001", q);
  Advance(299500ms);
  EXPECT_FALSE(c.Ended(0ms));
  const auto gaveUp = AdvanceUntil([&] { return c.Ended(0ms); }, 250ms, 2s);
  ASSERT_TRUE(gaveUp);
  EXPECT_LE(*gaveUp, 1500ms);
  EXPECT_FALSE(c.taken.get());
  EXPECT_EQ(log.Count("⌛ Очередь «Продажи»: +7001 ждал 300 с, никто не ответил"), 1);
}

TEST_F(QueueTest, StrategyAllRingsEveryFreeAgentTogetherAgainAfterAPause) {
  Phone& a101 = Agent("101");
  Phone& a102 = Agent("102");
  Phone& a103 = Agent("103");
  pbx->SetDND("103", true);
  for (const char* strategy : {"all", ""}) {
    SCOPED_TRACE(strategy);
    auto q = Sales();
    q.strategy = strategy;
    q.ring_time = 10;
    q.members = base::List<std::string>(std::vector<std::string>{"101", "102", "103"});
    Caller& c = Join(std::string("+700") + (*strategy ? "1" : "2"), q);
    ASSERT_TRUE(a101.Rings());
    ASSERT_TRUE(a102.Rings());
    Advance(9900ms);
    EXPECT_FALSE(a101.Next("CANCEL", 0ms));
    clock.Advance(100ms);
    ASSERT_TRUE(a101.Cancelled());
    ASSERT_TRUE(a102.Cancelled());

    const auto again = RingsWithin(a101, 250ms, 3s);
    ASSERT_TRUE(again);
    EXPECT_GE(*again, 1s);
    EXPECT_LE(*again, 1750ms);
    ASSERT_TRUE(a102.Rings());
    a102.Reply(200);
    ASSERT_TRUE(c.Ended());
    EXPECT_TRUE(c.taken.get());
    EXPECT_TRUE(a101.Cancelled());
    EXPECT_FALSE(a103.Next("INVITE", 0ms));
    a102.Bye();
    ASSERT_TRUE(WaitFor([&] { return c.call->isGone(); }));
  }
}

TEST_F(QueueTest, RoundRobinMovesOnAtEveryAttempt) {
  std::map<std::string, Phone*> agents;
  for (const char* ext : {"101", "102", "103"}) agents[ext] = &Agent(ext);
  // Every attempt turns the rotation, also the one that finds everybody tried; so what rings
  // after the pause tells how many attempts there were.
  const struct {
    std::string off;  // in do-not-disturb
    std::vector<std::string> pass, next;
  } cases[] = {
      {"", {"101", "102", "103"}, {"102"}},
      {"103", {"101", "102"}, {"101"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.off);
    if (!tc.off.empty()) pbx->SetDND(tc.off, true);
    auto q = Sales();
    q.id = "rr" + tc.off;  // a rotation of its own
    q.strategy = "roundrobin";
    q.ring_time = 5;
    q.members = base::List<std::string>(std::vector<std::string>{"101", "102", "103"});
    Caller& c = Join("+700" + tc.off, q);
    for (const auto& ext : tc.pass) {
      ASSERT_TRUE(agents[ext]->Rings()) << ext;
      clock.Advance(5s);
      ASSERT_TRUE(agents[ext]->Cancelled()) << ext;
    }
    for (const auto& ext : tc.next) ASSERT_TRUE(RingsWithin(*agents[ext], 250ms, 3s)) << ext;
    for (const auto& [ext, phone] : agents) EXPECT_FALSE(phone->Next("INVITE", 0ms)) << ext;
    c.call->markGone();
    ASSERT_TRUE(c.Ended());
    ASSERT_TRUE(agents[tc.next.front()]->Cancelled());
  }
}

TEST_F(QueueTest, ACallerWhoHangsUpLeavesAtOnce) {
  Phone& agent = Agent("101");
  const auto q = Sales();
  Caller& a = Join("+7001", q);
  Caller& b = Join("+7002", q);
  ASSERT_TRUE(agent.Rings());
  EXPECT_TRUE(a.Ringing("101"));

  b.call->markGone();  // behind the head
  ASSERT_TRUE(b.Ended());
  EXPECT_FALSE(b.taken.get());
  EXPECT_EQ(Waiting("sales"), (std::vector<std::string>{"+7001"}));

  a.call->markGone();  // while its agent rings
  ASSERT_TRUE(a.Ended());
  EXPECT_FALSE(a.taken.get());
  EXPECT_TRUE(agent.Cancelled());
  EXPECT_TRUE(Waiting("sales").empty());
  // The music stopped with the caller: nothing is left playing on the line.
  EXPECT_GE(a.line->chan->Stops(), 1);
  EXPECT_EQ(a.line->chan->queued(), 0u);
}

TEST_F(QueueTest, TheAnnouncementPlaysToItsEndBeforeTheMusic) {
  WriteSound("intro.wav", 1600);
  auto q = Sales();
  q.announce = "intro";
  Caller& c = Join("+7001", q, false, false);
  auto& ch = *c.line->chan;
  ASSERT_TRUE(WaitFor([&] { return ch.queued() == 1600; }));
  EXPECT_EQ(c.call->info().state, "очередь «Продажи»");
  // A key does not cut the announcement short.
  ch.Press('1');
  EXPECT_FALSE(AdvanceUntil([&] { return ch.queued() != 1600 || ch.Stops() != 0; }, 40ms, 1s));

  // The announcement has been heard: at its next look the caller's task starts the music on a
  // task of its own, which plays a chunk at a time.
  ch.Drain();
  Advance(Call::kPlayTick);
  ASSERT_TRUE(WaitFor([&] { return ch.queued() == 8000; }));
  c.call->markGone();
  ASSERT_TRUE(c.Ended());
  EXPECT_EQ(ch.queued(), 0u);
}

}  // namespace
}  // namespace orbalt::pbx::testing

/*
 * Drives the campaign manager on a test clock, with lines whose readiness, calls and failures each
 * test sets. A send goes from SendOne or a campaign's worker through the choice of a line to that
 * line and the SMS log, and the tests look at both ends: what the line took and what the log
 * holds. ManagerTestPeer reaches the limit check and the send history directly, without the choice
 * of a line in between. Delivery reports and Purge are judged by what they leave in the campaigns.
 */
#include <gtest/gtest.h>

#include "campaign/testing/test_support.h"

namespace orbalt::campaign {
namespace {

using namespace std::chrono_literals;

TEST_F(ManagerTest, CanSendAsksTheLineTheEngineTheSwitchesAndTheLimits) {
  struct Case {
    const char* name;
    std::optional<store::Modem> mc;
    bool ready = true;
    bool busy = false;
    std::vector<std::chrono::seconds> history;  // sends at kStart + each
    std::chrono::seconds nextAfterLast{0};      // the pause after the last send
    std::chrono::seconds at;                    // the question's time after kStart
    bool want;
  };
  // h and d are the hourly and daily limits, and 0 means no limit. The two flags default to true,
  // so a case turns off just the one it is about.
  auto cfg = [](std::int64_t h, std::int64_t d, bool enabled = true, bool allow = true) {
    store::Modem mc = Limits(h, d);
    mc.enabled = enabled;
    mc.allow_sms = allow;
    return mc;
  };
  // The two bounds differ. With 2 per hour and sends at 0 s and 1800 s, the first still counts at
  // exactly 3600 s and drops out at 3601 s. A pause is over at its very end: 60 s after the send
  // at 4 s refuses at 63 s and allows at 64 s.
  const Case cases[] = {
      {"per hour 2, at exactly one hour after the first", cfg(2, 0), true, false, {0s, 1800s}, 0s, 3600s, false},
      {"per hour 2, a second later", cfg(2, 0), true, false, {0s, 1800s}, 0s, 3601s, true},
      {"no limits: only the pause", cfg(0, 0), true, false, {0s, 1s, 2s, 3s, 4s}, 60s, 63s, false},
      {"no limits, the pause over", cfg(0, 0), true, false, {0s, 1s, 2s, 3s, 4s}, 60s, 64s, true},
      {"per day 3 reached", cfg(0, 3), true, false, {0s, 3600s, 7200s}, 0s, 80000s, false},
      {"per day 3, the first a day old", cfg(0, 3), true, false, {0s, 3600s, 7200s}, 0s, 86401s, true},
      {"SIM not ready", cfg(0, 0), false, false, {}, 0s, 0s, false},
      {"in a call", cfg(0, 0), true, true, {}, 0s, 0s, false},
      {"disabled", cfg(0, 0, false), true, false, {}, 0s, 0s, false},
      {"SMS not allowed", cfg(0, 0, true, false), true, false, {}, 0s, 0s, false},
      {"no configuration: no limits", std::nullopt, true, false, {0s, 1s, 2s}, 0s, 3s, true},
      {"no configuration, still pausing", std::nullopt, true, false, {0s}, 10s, 5s, false},
  };
  Start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // History and pauses are kept per line id, so a fresh id keeps one case's sends out of the
    // next.
    const std::string id = "line" + std::to_string(n++);
    auto line = AddLine(id, c.name, c.mc);
    line->ready = c.ready;
    if (c.busy) dialer->busy.insert(id);
    // The history on the manager's own clock, each send noted at its moment; every case on a
    // line of its own, from where the clock stands.
    const auto origin = clock.Now();
    // Taken before the loop moves the clock: the history offsets and c.at must count from the same
    // moment. Read after the loop, it would shift the question by the offset of the last send.
    const base::Time base = now();
    for (std::size_t i = 0; i < c.history.size(); ++i) {
      clock.Set(origin + c.history[i]);
      // Only the last send carries the pause; the earlier ones pass 0s, so the next allowed time
      // follows from the last send alone.
      ManagerTestPeer::noteSent(*m, id, i + 1 == c.history.size() ? c.nextAfterLast : 0s);
    }
    // The question's time is an argument, so the clock itself stays at the last send and the next
    // case starts from there.
    EXPECT_EQ(ManagerTestPeer::canSend(*m, *line, base + c.at, MakeEnv().Config()), c.want);
  }
}

// canSend does more than answer: it also drops sends that no limit can count any longer. The send
// 25 hours old survives the second noteSent, which gives two entries, and goes when canSend is
// asked.
TEST_F(ManagerTest, HistoryIsTrimmedOnlyWhenTheLineIsAsked) {
  auto line = AddLine("a", "A", Limits(0, 0));
  Start();
  ManagerTestPeer::noteSent(*m, "a", 0s);
  clock.Advance(25h);
  ManagerTestPeer::noteSent(*m, "a", 0s);
  EXPECT_EQ(ManagerTestPeer::history(*m, "a").size(), 2u);
  EXPECT_TRUE(ManagerTestPeer::canSend(*m, *line, now(), MakeEnv().Config()));
  EXPECT_EQ(ManagerTestPeer::history(*m, "a"), std::vector<base::Time>{now()});
}

TEST_F(ManagerTest, SingleSMSesTakeTheLinesInTurn) {
  auto a = AddLine("a", "A", Limits(0, 0));
  auto b = AddLine("b", "B", Limits(0, 0));
  auto c = AddLine("c", "C", Limits(0, 0));
  c->ready = false;
  Start();
  // The test does not advance the clock between the sends, so line a can take the third and fourth
  // in a row only because a single SMS leaves no pause behind it.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(m->SendOne("", "1000" + std::to_string(i), "t", false, "admin"));
  // rr moves on every choice: 0 -> a, 1 -> b, 2 -> c is not ready so a, 3 -> a again.
  EXPECT_EQ(a->took().size(), 3u);
  EXPECT_EQ(b->took().size(), 1u);
}

// The log keeps the number exactly as it was typed, leading space and brackets included, while the
// line gets DialNumber's form of it. Code that compares the two has to normalise first.
TEST_F(ManagerTest, SendOneLogsTheMessageAndHandsTheLineItsDialForm) {
  auto a = AddLine("a", "Линия А", Limits(0, 0));
  Start();
  auto id = m->SendOne("", " +44 (20) 7946-0958", "Привет", true, "admin");
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_EQ(a->took().size(), 1u);
  EXPECT_EQ(a->took()[0].number, "+442079460958");
  EXPECT_EQ(a->took()[0].text, "Привет");
  EXPECT_TRUE(a->took()[0].report);
  auto logged = Sent();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].id, *id);
  EXPECT_EQ(logged[0].number, " +44 (20) 7946-0958");
  EXPECT_EQ(logged[0].dir, "out");
  EXPECT_EQ(logged[0].imei, "a");
  EXPECT_EQ(logged[0].line, "Линия А");
  EXPECT_EQ(logged[0].status, "sent");
  EXPECT_EQ(logged[0].by, "admin");
  EXPECT_EQ(logged[0].mr, (base::List<std::int64_t>{1}));
  EXPECT_TRUE(logged[0].time.Equal(now()));
  // The reference waits for its report on that line.
  EXPECT_EQ(sms->Report("a", 1, true, false), *id);
}

TEST_F(ManagerTest, SendOneOnANamedLineSkipsEveryLimit) {
  auto a = AddLine("a", "A", Limits(1, 1));
  dialer->busy.insert("a");
  Start();
  // By now the line is in a call, has used up its limits of 1 and has an hour's pause ahead; the
  // next line forbids SMS on it too. Naming the line gets past all four.
  ManagerTestPeer::noteSent(*m, "a", 1h);
  SetConfig([](store::Config& c) { c.modems[0].allow_sms = false; });
  ASSERT_TRUE(m->SendOne("a", "100000", "t", false, "система"));
  EXPECT_EQ(a->took().size(), 1u);
  // Its next allowed time is now: a campaign pause still running on it ends at once.
  dialer->busy.clear();
  // The assignment replaces the whole entry, so the imei must be set again for it to belong to
  // line a. With limits and call out of the way, the pause is the one thing left that could refuse
  // the automatic choice below.
  SetConfig([](store::Config& c) { c.modems[0] = Limits(0, 0); c.modems[0].imei = "a"; });
  EXPECT_TRUE(m->SendOne("", "100001", "t", false, "система"));
}

TEST_F(ManagerTest, SendOneRefusalsWriteNothing) {
  auto a = AddLine("a", "A", Limits(1, 0));
  auto b = AddLine("b", "B");
  b->ready = false;
  Start();
  // Spends line a's hourly limit of 1. As b is not ready, the automatic choice in the first case
  // then finds no line.
  ASSERT_TRUE(m->SendOne("", "100000", "t", false, "admin"));
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"", "нет свободного модема для SMS (проверьте SIM и лимиты)"},
      {"x", "модем не найден"},
      {"b", "SIM-карта модема не готова"},
  };
  for (const auto& c : cases) {
    auto r = m->SendOne(c.line, "100001", "t", false, "admin");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The one record is the successful send above; a refusal comes before anything is logged.
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(ManagerTest, AFailedSendIsLoggedAndStillCounts) {
  auto a = AddLine("a", "A", Limits(0, 1));
  a->Fail("+CMS ERROR: 500");
  Start();
  auto r = m->SendOne("", "100000", "t", false, "admin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "+CMS ERROR: 500");
  auto logged = Sent();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].status, "error");
  EXPECT_EQ(logged[0].error, "+CMS ERROR: 500");
  // The line works again from here, so the next refusal can come only from the limit.
  a->Fail(std::nullopt);
  EXPECT_FALSE(m->SendOne("", "100000", "t", false, "admin"));  // the daily limit of 1 is spent
}

TEST_F(ManagerTest, DeliveredMarksTheItemOnce) {
  auto a = AddLine("a", "A", Limits(0, 0));
  Start();
  auto c = Campaign({"100000", "100001"}, 1);
  // The worker notes which item an SMS id belongs to only when the campaign asks for reports;
  // Delivered needs that link to find the item.
  c.Report = true;
  auto made = m->CreateSMS(c);
  ASSERT_TRUE(made);
  ASSERT_TRUE(m->SMSControl(made->ID, "start"));
  // The worker sets "done" once no item is pending or in flight, so both items have their SMSID by
  // the time they are read below.
  ASSERT_TRUE(StepUntil([&] { return State(made->ID) == "done"; }));
  auto got = m->SMSGet(made->ID);
  const std::string first = got->Items[0].SMSID, second = got->Items[1].SMSID;
  m->Delivered(first, true);
  m->Delivered(second, false);
  m->Delivered(first, false);  // a second final report changes nothing
  m->Delivered("nosuchid00", true);
  got = m->SMSGet(made->ID);
  EXPECT_EQ(got->Items[0].Status, "delivered");
  EXPECT_EQ(got->Items[1].Status, "failed");
}

TEST_F(ManagerTest, PurgeTakesWhatIsNotRunningWithinThePeriod) {
  // With its only line not ready, the started campaign keeps its pending item and stays "running"
  // throughout the test.
  AddLine("a", "A", Limits(0, 0))->ready = false;
  Start();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(m->CreateSMS(Campaign({"100000"}))->ID);
    // Spaces the creation times at kStart plus 0, 1, 2 and 3 hours. The stop below comes at plus 4
    // hours, yet the third campaign falls within the period, so creation time is what counts.
    clock.Advance(1h);
  }
  ASSERT_TRUE(m->SMSControl(ids[1], "start"));
  ASSERT_TRUE(m->SMSControl(ids[2], "stop"));
  // With true as the last argument Purge only counts: three are not running, and all four are
  // still listed afterwards.
  EXPECT_EQ(m->Purge({}, {}, true), 3);
  EXPECT_EQ(m->SMSList().size(), 4u);
  // [kStart + 1h, kStart + 3h): the second (running) and the third.
  EXPECT_EQ(m->Purge(kStart + 1h, kStart + 3h, false), 1);
  EXPECT_FALSE(m->SMSGet(ids[2]));
  EXPECT_FALSE(std::filesystem::exists(dir / "campaigns" / ("sms_" + ids[2] + ".json")));
  EXPECT_TRUE(std::filesystem::exists(dir / "campaigns" / ("sms_" + ids[0] + ".json")));
  // Empty bounds leave the period open on both sides, so the first and fourth go and the running
  // one stays.
  EXPECT_EQ(m->Purge({}, {}, false), 2);
  ASSERT_EQ(m->SMSList().size(), 1u);
  EXPECT_EQ(m->SMSList()[0].ID, ids[1]);
}

}  // namespace
}  // namespace orbalt::campaign

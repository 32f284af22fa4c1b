#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "campaign/testing/test_support.h"

namespace orbalt::campaign {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::vector<std::string> Numbers(const std::vector<Took>& took) {
  std::vector<std::string> out;
  for (const auto& t : took) out.push_back(t.number);
  return out;
}

TEST_F(ManagerTest, CreateRefusesEmptyCampaignsAndFillsDefaults) {
  Start();
  auto blank = Campaign({"100000"});
  blank.Template = "  \n ";
  EXPECT_EQ(m->CreateSMS(blank).error().Message(), "пустой текст сообщения");
  EXPECT_EQ(m->CreateSMS(Campaign({})).error().Message(), "нет номеров");

  struct Case {
    std::int64_t min, max, wantMin, wantMax;
  };
  for (const Case& c : {Case{0, 0, 5, 5}, Case{-3, 2, 5, 5}, Case{10, 3, 10, 10}, Case{10, 30, 10, 30}}) {
    auto in = Campaign({"100000"});
    in.DelayMin = c.min;
    in.DelayMax = c.max;
    in.State = "running";
    in.Items[0].Status = "sent";
    auto made = m->CreateSMS(in);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->DelayMin, c.wantMin);
    EXPECT_EQ(made->DelayMax, c.wantMax);
    EXPECT_EQ(made->State, "draft");
    EXPECT_EQ(made->Items[0].Status, "pending");
    EXPECT_TRUE(made->Created.Equal(now()));
    EXPECT_EQ(made->ID.size(), 10u);
    // Saved at once.
    EXPECT_TRUE(std::filesystem::exists(dir / "campaigns" / ("sms_" + made->ID + ".json")));
  }
}

TEST_F(ManagerTest, ControlActions) {
  AddLine("a", "A", Limits(0, 0))->ready = false;
  Start();
  const std::string id = m->CreateSMS(Campaign({"100000"}))->ID;
  struct Step {
    std::string action;
    std::string error;  // empty: none
    std::string state;
  };
  const Step steps[] = {
      {"resume", "неизвестное действие", "draft"},
      {"Start", "неизвестное действие", "draft"},
      {"pause", "", "paused"},
      {"start", "", "running"},
      {"start", "", "running"},
      {"stop", "", "stopped"},
      {"pause", "", "stopped"},  // a stopped campaign stays stopped
      {"start", "рассылка уже завершена", "stopped"},
  };
  for (const auto& s : steps) {
    auto r = m->SMSControl(id, s.action);
    EXPECT_EQ(r ? "" : r.error().Message(), s.error) << s.action;
    EXPECT_EQ(State(id), s.state) << s.action;
  }
  EXPECT_EQ(m->SMSControl("0000000000", "start").error().Message(), "рассылка не найдена");
  EXPECT_EQ(m->SMSControl("0000000000", "resume").error().Message(), "рассылка не найдена");
  ASSERT_TRUE(m->SMSControl(id, "delete"));
  EXPECT_FALSE(m->SMSGet(id));
  EXPECT_FALSE(std::filesystem::exists(dir / "campaigns" / ("sms_" + id + ".json")));
  EXPECT_EQ(m->SMSControl(id, "delete").error().Message(), "рассылка не найдена");
}

TEST_F(ManagerTest, WorkerSendsEveryItemRecordsErrorsAndFinishes) {
  auto a = AddLine("a", "Линия А", Limits(0, 0));
  Start();
  auto c = Campaign({"+1 (000) 001", "100002", "100003"});
  c.Report = true;
  const std::string id = m->CreateSMS(c)->ID;
  a->Fail("+CMS ERROR: 500");
  ASSERT_TRUE(m->SMSControl(id, "start"));
  ASSERT_TRUE(AwaitWaiting(2));
  a->Fail(std::nullopt);
  ASSERT_TRUE(StepUntil([&] { return State(id) == "done"; }));

  EXPECT_THAT(Numbers(a->took()), ElementsAre("+1000001", "100002", "100003"));
  EXPECT_EQ(a->took()[1].text, "Здравствуйте, N100002!");
  auto got = *m->SMSGet(id);
  EXPECT_EQ(got.Items[0].Status, "error");
  EXPECT_EQ(got.Items[0].Error, "+CMS ERROR: 500");
  EXPECT_EQ(got.Items[1].Status, "sent");
  EXPECT_EQ(got.Items[1].Modem, "Линия А");
  EXPECT_TRUE(got.Items[1].Time.Equal(kStart + 1s));  // after the line's pause of 1 s
  EXPECT_TRUE(got.Items[2].Time.Equal(kStart + 2s));

  auto logged = Sent();
  ASSERT_EQ(logged.size(), 3u);
  for (const auto& rec : logged) {
    EXPECT_EQ(rec.campaign, id);
    EXPECT_EQ(rec.by, "");
    const auto item = std::find_if(got.Items.begin(), got.Items.end(), [&](const SMSItem& i) { return i.SMSID == rec.id; });
    ASSERT_NE(item, got.Items.end());
    EXPECT_EQ(rec.number, item->Number);
    EXPECT_EQ(rec.status, item->Status);
  }
  EXPECT_THAT(Log(), ElementsAre("✉ Рассылка запущена", "⚠ Рассылка «Акция»: +1 (000) 001: +CMS ERROR: 500",
                                 "✉ Рассылка «Акция» завершена"));
  // Reports reach the sent items, even after the end.
  m->Delivered(got.Items[2].SMSID, true);
  EXPECT_EQ(m->SMSGet(id)->Items[2].Status, "delivered");
  EXPECT_EQ(m->SMSList()[0].Stats, (Stats{{"delivered", 1}, {"error", 1}, {"sent", 1}}));
}

TEST_F(ManagerTest, TwoLinesWithAPauseOfAMinute) {
  auto a = AddLine("a", "A", Limits(0, 0));
  auto b = AddLine("b", "B", Limits(0, 0));
  Start();
  auto c = Campaign({"100001", "100002", "100003"}, 60);
  c.DelayMax = 0;
  const std::string id = m->CreateSMS(c)->ID;
  ASSERT_TRUE(m->SMSControl(id, "start"));
  ASSERT_TRUE(AwaitWaiting(2));
  ASSERT_TRUE(clock.AwaitSettled());
  // The first two at once, one per line; then every line waits its pause.
  ASSERT_EQ(a->took().size(), 1u);
  ASSERT_EQ(b->took().size(), 1u);
  EXPECT_TRUE(a->took()[0].at.Equal(kStart));
  EXPECT_TRUE(b->took()[0].at.Equal(kStart));
  clock.Advance(59s);
  ASSERT_TRUE(clock.AwaitSettled());
  EXPECT_EQ(a->took().size() + b->took().size(), 2u);
  ASSERT_TRUE(StepUntil([&] { return State(id) == "done"; }));
  std::vector<Took> all = a->took();
  for (const auto& t : b->took()) all.push_back(t);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_THAT(Numbers(all), UnorderedElementsAre("100001", "100002", "100003"));
  for (const auto& t : all) {
    if (t.number == "100003") {
      EXPECT_TRUE(t.at.Equal(kStart + 60s)) << t.at.RFC3339();
    }
  }
}

TEST_F(ManagerTest, CampaignUsesOnlyItsLines) {
  auto a = AddLine("a", "A", Limits(0, 0));
  auto b = AddLine("b", "B", Limits(0, 0));
  Start();
  auto c = Campaign({"100001", "100002"});
  c.Modems = {"b"};
  const std::string id = m->CreateSMS(c)->ID;
  ASSERT_TRUE(m->SMSControl(id, "start"));
  ASSERT_TRUE(StepUntil([&] { return State(id) == "done"; }));
  EXPECT_TRUE(a->took().empty());
  EXPECT_EQ(b->took().size(), 2u);
}

TEST_F(ManagerTest, ClosedWindowWaitsInNapsOfHalfAMinute) {
  auto a = AddLine("a", "A", Limits(0, 0));
  Start();
  auto c = Campaign({"100001"});
  c.Window.StartAt = kStart + 70s;
  const std::string id = m->CreateSMS(c)->ID;
  ASSERT_TRUE(m->SMSControl(id, "start"));
  ASSERT_TRUE(StepUntil([&] { return State(id) == "done"; }, 10s));
  ASSERT_EQ(a->took().size(), 1u);
  EXPECT_TRUE(a->took()[0].at.Equal(kStart + 90s)) << a->took()[0].at.RFC3339();
}

// The network's final report can come in while the worker is still on its way from the line to
// the log with the message's references: the line is held there and the report handled as the
// modem events handle it. The item still ends "delivered" or "failed", once.
TEST_F(ManagerTest, AReportBeforeTheSendIsRecordedReachesTheItem) {
  auto a = AddLine("a", "A", Limits(0, 0));
  auto b = AddLine("b", "B", Limits(0, 0));
  a->hold = b->hold = true;
  Start();
  auto c = Campaign({"100001", "100002"});
  c.Report = true;
  const std::string id = m->CreateSMS(c)->ID;
  std::vector<std::string> finals;
  auto report = [&](const std::string& line, bool delivered) {
    // Each fake line's first reference is 1.
    const std::string msg = sms->Report(line, 1, delivered, !delivered);
    if (!msg.empty()) {
      finals.push_back(msg);
      m->Delivered(msg, delivered);
    }
  };
  ASSERT_TRUE(m->SMSControl(id, "start"));
  // The lines in turn: "a" first, then "b" while "a" waits its pause.
  ASSERT_TRUE(a->AwaitSends(1));
  report("a", true);
  a->Release();
  ASSERT_TRUE(b->AwaitSends(1));
  report("b", false);
  b->Release();
  ASSERT_TRUE(testutil::Eventually([&] { return State(id) == "done"; }));

  EXPECT_TRUE(finals.empty());  // nothing was found when the reports came
  const SMSCampaign got = *m->SMSGet(id);
  EXPECT_EQ(got.Items[0].Status, "delivered");
  EXPECT_EQ(got.Items[1].Status, "failed");
  for (const auto& rec : Sent()) {
    EXPECT_EQ(rec.status, rec.id == got.Items[0].SMSID ? "delivered" : "failed") << rec.number;
  }
  // Nothing waits any more, and nothing is applied again.
  report("a", false);
  report("b", true);
  EXPECT_TRUE(finals.empty());
  EXPECT_EQ(m->SMSGet(id)->Items[0].Status, "delivered");
  EXPECT_EQ(m->SMSGet(id)->Items[1].Status, "failed");
}

// The worker waits for the first of its lines to end its pause, not a whole second.
TEST_F(ManagerTest, TheWorkerWakesWhenTheFirstPauseEnds) {
  auto a = AddLine("a", "A", Limits(0, 0));
  auto b = AddLine("b", "B", Limits(0, 0));
  b->hold = true;
  Start();
  const std::string id = m->CreateSMS(Campaign({"100001", "100002", "100003"}, 2))->ID;
  ASSERT_TRUE(m->SMSControl(id, "start"));
  // "a" sends at once and pauses until +2 s; "b" is held for half a second and pauses until
  // +2.5 s, so the worker's wait begins at +0.5 s.
  ASSERT_TRUE(b->AwaitSends(1));
  clock.Advance(500ms);
  b->Release();
  ASSERT_TRUE(AwaitWaiting(2));
  for (int i = 0; i < 40 && a->took().size() < 2; ++i) {
    ASSERT_TRUE(clock.AwaitSettled());
    if (a->took().size() >= 2) break;
    clock.Advance(100ms);
  }
  ASSERT_EQ(a->took().size(), 2u);
  EXPECT_TRUE(a->took()[1].at.Equal(kStart + 2s)) << a->took()[1].at.RFC3339();
  ASSERT_TRUE(testutil::Eventually([&] { return State(id) == "done"; }));
}

// A new worker started while the old one is inside a send must not send that item again.
TEST_F(ManagerTest, PauseAndStartDuringASendSendsNoNumberTwice) {
  auto [a, id] = StartHeld({"100001", "100002", "100003"});
  ASSERT_TRUE(m->SMSControl(id, "pause"));
  ASSERT_TRUE(m->SMSControl(id, "start"));
  ASSERT_TRUE(a->AwaitSends(2));  // the new worker took the next item
  a->Unhold();
  ASSERT_TRUE(StepUntil([&] { return State(id) == "done"; }));
  EXPECT_THAT(Numbers(a->took()), UnorderedElementsAre("100001", "100002", "100003"));
  const SMSCampaign got = *m->SMSGet(id);
  for (const auto& item : got.Items) EXPECT_EQ(item.Status, "sent");
  EXPECT_EQ(Sent().size(), 3u);
}

TEST_F(ManagerTest, PauseAloneDuringASendRecordsItAndStops) {
  auto [a, id] = StartHeld({"100001", "100002"});
  ASSERT_TRUE(m->SMSControl(id, "pause"));
  a->Unhold();
  // The worker records the message, then ends at its next check.
  ASSERT_TRUE(testutil::Eventually([&] { return ManagerTestPeer::tasks(*m) == 1; }));
  EXPECT_EQ(m->SMSGet(id)->Items[0].Status, "sent");
  EXPECT_EQ(a->took().size(), 1u);
  EXPECT_EQ(State(id), "paused");
  EXPECT_EQ(m->SMSGet(id)->Items[1].Status, "pending");
}

TEST_F(ManagerTest, PauseAndStartWhileWaitingForALine) {
  auto a = AddLine("a", "A", Limits(0, 0));
  a->ready = false;
  Start();
  const std::string id = m->CreateSMS(Campaign({"100001", "100002"}))->ID;
  ASSERT_TRUE(m->SMSControl(id, "start"));
  ASSERT_TRUE(AwaitWaiting(2));
  ASSERT_TRUE(m->SMSControl(id, "pause"));
  ASSERT_TRUE(testutil::Eventually([&] { return ManagerTestPeer::tasks(*m) == 1; }));
  a->ready = true;
  ASSERT_TRUE(m->SMSControl(id, "start"));
  ASSERT_TRUE(StepUntil([&] { return State(id) == "done"; }));
  EXPECT_THAT(Numbers(a->took()), ElementsAre("100001", "100002"));
}

// A pause that comes while the worker has chosen its line, before the message is logged.
TEST_F(ManagerTest, PauseAfterTheLineChoiceSendsNothing) {
  auto a = AddLine("a", "A", Limits(0, 0));
  a->holdName = true;
  Start();
  const std::string id = m->CreateSMS(Campaign({"100001"}))->ID;
  ASSERT_TRUE(m->SMSControl(id, "start"));
  ASSERT_TRUE(a->AwaitNames(1));
  ASSERT_TRUE(m->SMSControl(id, "pause"));
  a->Unhold();
  ASSERT_TRUE(testutil::Eventually([&] { return ManagerTestPeer::tasks(*m) == 1; }));
  EXPECT_TRUE(a->took().empty());
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(m->SMSGet(id)->Items[0].Status, "pending");
  EXPECT_EQ(State(id), "paused");
  // Started again, the item is free to send.
  ASSERT_TRUE(m->SMSControl(id, "start"));
  ASSERT_TRUE(StepUntil([&] { return State(id) == "done"; }));
  EXPECT_THAT(Numbers(a->took()), ElementsAre("100001"));
}

}  // namespace
}  // namespace orbalt::campaign

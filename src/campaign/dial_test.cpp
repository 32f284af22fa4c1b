// Voice campaigns over fake lines and a fake engine whose calls the tests end at will, on the
// fake clock: creation and control, retries, the line choice, the gaps between calls, pauses
// during calls and the stop of the whole manager.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "campaign/testing/test_support.h"
#include "vault/file.h"

namespace orbalt::campaign {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Drives the campaign manager through complete dialling runs and checks the items' statuses, the
// times of the calls and the saved files. A test sets up lines, starts the manager, then creates
// and starts a campaign; from there it alternates between stepping the shared fake clock until an
// item is "calling" and ending that call through the fake dialer. Finish joins the two halves: it
// returns once the manager has recorded the result, so a later step or check sees the new state.
// Progress is read from copies that DialGet returns, while the dialer keeps its own list of placed
// calls, which outlives a manager and can be compared with them.
class DialTest : public ManagerTest {
 protected:
  // A campaign of these numbers with one retry minute and nothing else to retry.
  static DialCampaign Dial(const std::vector<std::string>& numbers) {
    // The three retry counts stay at zero, so one result of any kind is final unless a test raises
    // a count. Modems stays empty too, which lets any line take the calls.
    DialCampaign c;
    c.Name = "Опрос";
    c.Sound = "s1";
    c.Repeats = 2;
    c.RingTimeout = 30;
    c.RetryMinutes = 1;
    for (const auto& n : numbers) c.Items.push_back(DialItem{.Number = n});
    return c;
  }
  std::string StartDial(const DialCampaign& c) {
    auto made = m->CreateDial(c);
    // The message is built only when the check fails, so error() is not asked of a successful
    // result.
    EXPECT_TRUE(made) << made.error().Message();
    // A fatal assertion cannot be used in a function that returns a value, hence the plain check
    // and an empty id.
    if (!made) return "";
    EXPECT_TRUE(m->DialControl(made->ID, "start"));
    return made->ID;
  }
  std::string State(const std::string& id) {
    // A campaign that is gone reads as an empty state, so a wait for "done" simply goes on instead
    // of dereferencing nothing.
    auto c = m->DialGet(id);
    return c ? c->State : "";
  }
  // Returned by value because the campaign it is taken from is a temporary. The id must exist; an
  // index past the end throws.
  DialItem Item(const std::string& id, std::size_t i) { return m->DialGet(id)->Items.at(i); }
  // Counts ended calls as well as those in progress, over all campaigns, so a test that runs
  // several has to subtract the count it began with.
  std::size_t CallCount() { return dialer->Calls().size(); }
  // Ends the call to the number with the result and waits until its item has left "calling"
  // (its call task has recorded it). The clock must stand still meanwhile.
  void Finish(const std::string& id, const std::string& number, std::string status, double listened = 0) {
    // A failed assertion here leaves only this helper, and the calling test carries on.
    ASSERT_TRUE(dialer->End(number, DialResult{std::move(status), listened, std::nullopt}));
    ASSERT_TRUE(testutil::Eventually([&] {
      // A named copy keeps the items alive through the loop; looping over a member of the
      // dereferenced temporary would leave the range dangling.
      const DialCampaign c = *m->DialGet(id);
      for (const auto& item : c.Items) {
        // `number` is the form the dialer sees, so the item's number is normalised before the
        // comparison: " +7 (999) 000-11-22 " matches "+79990001122".
        if (DialNumber(item.Number) == number && item.Status == "calling") return false;
      }
      return true;
    }, 30s));
  }
  // How many items have a call in progress.
  int Calling(const std::string& id) {
    const DialCampaign c = *m->DialGet(id);
    return static_cast<int>(std::count_if(c.Items.begin(), c.Items.end(),
                                          [](const DialItem& i) { return i.Status == "calling"; }));
  }
  bool IsCalling(const std::string& id, std::size_t i) { return Item(id, i).Status == "calling"; }
  // When the call to the item at `i` was started last.
  base::Time Started(const std::string& id, std::size_t i) { return Item(id, i).LastTry; }
  // Only the saver is left: every worker and call task has ended.
  bool WorkersEnded() {
    return testutil::Eventually([&] { return ManagerTestPeer::tasks(*m) == 1; }, 30s);
  }
  static store::Modem Dialing(bool enabled, bool allowDialer) {
    store::Modem mc;
    mc.enabled = enabled;
    mc.allow_dialer = allowDialer;
    return mc;
  }
};

TEST_F(DialTest, CreateRefusesAndFillsDefaults) {
  Start();
  // Both refusals leave everything else valid, so each message can come only from the field under
  // test.
  auto noSound = Dial({"100001"});
  noSound.Sound = "";
  EXPECT_EQ(m->CreateDial(noSound).error().Message(), "выберите звуковой файл");
  EXPECT_EQ(m->CreateDial(Dial({})).error().Message(), "нет номеров");

  // The first five fields go in, the last three are expected back. Pause and retries have no
  // expected value of their own because they must come back unchanged.
  struct Case {
    std::int64_t repeats, ring, minutes, pause, retries;
    std::int64_t wantRepeats, wantRing, wantMinutes;
  };
  // Zero and negative values alike turn into 1 repeat, 40 seconds of ringing and 30 retry minutes,
  // while 3, 25 and 10 are kept.
  for (const Case& c : {Case{0, 0, 0, 0, 0, 1, 40, 30}, Case{-1, -5, -2, 7, 3, 1, 40, 30},
                        Case{3, 25, 10, 5, 2, 3, 25, 10}}) {
    auto in = Dial({"100001"});
    in.Repeats = c.repeats;
    in.RingTimeout = c.ring;
    in.RetryMinutes = c.minutes;
    in.Pause = c.pause;
    in.RetryBusy = in.RetryNoAns = in.RetryFailed = c.retries;
    // Progress handed in by the caller must not survive creation: "running" becomes "draft", and
    // an answered item with four attempts becomes pending with none.
    in.State = "running";
    in.Items[0].Status = "answered";
    in.Items[0].Attempts = 4;
    auto made = m->CreateDial(in);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->Repeats, c.wantRepeats);
    EXPECT_EQ(made->RingTimeout, c.wantRing);
    EXPECT_EQ(made->RetryMinutes, c.wantMinutes);
    EXPECT_EQ(made->Pause, c.pause);
    EXPECT_EQ(made->RetryBusy, c.retries);
    EXPECT_EQ(made->RetryNoAns, c.retries);
    EXPECT_EQ(made->RetryFailed, c.retries);
    EXPECT_EQ(made->State, "draft");
    EXPECT_EQ(made->Items[0], (DialItem{.Number = "100001", .Status = "pending"}));
    EXPECT_TRUE(made->Created.Equal(now()));
    // The length matters beyond looks: load() takes only files whose name holds a ten-character
    // id, so a campaign with any other would be ignored at the next start.
    EXPECT_EQ(made->ID.size(), 10u);
    EXPECT_EQ(*m->DialGet(made->ID), *made);
    // Saved at once, with every key.
    const auto file = dir / "campaigns" / ("dial_" + made->ID + ".json");
    DialCampaign stored;
    ASSERT_TRUE(base::json::Decode(vault::ReadFile(file).value(), stored));
    EXPECT_EQ(stored, *made);
  }
  EXPECT_FALSE(m->DialGet("0000000000"));
}

TEST_F(DialTest, ControlActionsAndList) {
  // With no line ready, "start" changes the state but places no call, so both items are still
  // pending when the list is encoded below.
  AddLine("a", "A")->ready = false;
  Start();
  const std::string id = m->CreateDial(Dial({"100001", "100002"}))->ID;
  // Gives the two campaigns different creation times, which the newest-first order of the list
  // depends on.
  clock.Advance(1s);
  const std::string newer = m->CreateDial(Dial({"100003"}))->ID;
  struct Step {
    std::string action;
    std::string error;  // empty: none
    std::string state;
  };
  // The rows run in order on one campaign, each starting from the state the row before left. A
  // repeated start is accepted, a pause after the stop is accepted without effect, and only a
  // start after the stop is refused.
  const Step steps[] = {
      {"resume", "неизвестное действие", "draft"},
      {"pause", "", "paused"},
      {"start", "", "running"},
      {"start", "", "running"},
      {"stop", "", "stopped"},
      {"pause", "", "stopped"},
      {"start", "обзвон уже завершён", "stopped"},
  };
  for (const auto& s : steps) {
    auto r = m->DialControl(id, s.action);
    EXPECT_EQ(r ? "" : r.error().Message(), s.error) << s.action;
    EXPECT_EQ(State(id), s.state) << s.action;
  }
  EXPECT_EQ(m->DialControl("0000000000", "start").error().Message(), "обзвон не найден");
  EXPECT_EQ(m->DialControl("0000000000", "delete").error().Message(), "обзвон не найден");

  const auto list = m->DialList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, newer);
  // Compares the exact text, so the keys, their order and the form of empty values are all fixed:
  // no lines chosen gives null, and an unset start time gives year 1.
  EXPECT_EQ(base::json::Encode(list[1]),
            fmt::format(R"({{"id":"{}","name":"Опрос","created":"{}","state":"stopped","total":2,)"
                        R"("stats":{{"pending":2}},"sound":"s1","modems":null,"repeats":2,"ring_timeout":30,)"
                        R"("window":{{"start_at":"0001-01-01T00:00:00Z","hour_from":"","hour_to":""}}}})",
                        id, kStart.RFC3339()));
  EXPECT_TRUE(m->SMSList().empty());

  // Neither the clock nor the saver runs between the deletion and the checks, so the file has to
  // be gone when the call returns.
  ASSERT_TRUE(m->DialControl(id, "delete"));
  EXPECT_FALSE(m->DialGet(id));
  EXPECT_FALSE(std::filesystem::exists(dir / "campaigns" / ("dial_" + id + ".json")));
}

// Each row: the retry counts, the results of the calls one after another, and how the number
// ends. Every retry comes about a retry minute after the previous call ended.
TEST_F(DialTest, RetriesCountEveryAttemptAgainstTheLatestResult) {
  AddLine("a", "Линия А");
  Start();
  struct Row {
    std::string name;
    std::int64_t noAns, busy, failed;
    std::vector<std::string> results;
    std::string want;
  };
  // All attempts so far are held against the count for the latest result. With noAns at 2,
  // attempts 1 and 2 are retried and the third is final. With busy at 2 and noAns at 0, the busy
  // first call is retried, but "noanswer" on attempt 2 is final at once. "unavailable" uses the
  // failed count and is stored as "failed".
  const Row rows[] = {
      {"no answer twice retried", 2, 0, 0, {"noanswer", "noanswer", "noanswer"}, "noanswer"},
      {"busy not retried", 0, 0, 0, {"busy"}, "busy"},
      {"unreachable retried as failed", 0, 0, 1, {"unavailable", "unavailable"}, "failed"},
      {"busy retried, then no answer final", 0, 2, 0, {"busy", "noanswer"}, "noanswer"},
      {"busy retried, then answered", 0, 1, 0, {"busy", "answered"}, "answered"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = Dial({"100001"});
    c.RetryNoAns = row.noAns;
    c.RetryBusy = row.busy;
    c.RetryFailed = row.failed;
    // One manager and one dialer serve all the rows, so calls of earlier rows are subtracted.
    const std::size_t first = CallCount();
    const std::string id = StartDial(c);
    base::Time ended;
    for (std::size_t k = 0; k < row.results.size(); ++k) {
      ASSERT_TRUE(StepUntil([&] { return IsCalling(id, 0); }));
      const base::Time at = Started(id, 0);
      if (k > 0) {
        // The retry may not come early, but it may lag a little because the worker looks for due
        // items at intervals: it must start from 60 up to 62.5 seconds after the end.
        EXPECT_FALSE(at.Before(ended + 1min)) << at.RFC3339();
        EXPECT_TRUE(at.Before(ended + 1min + 2500ms)) << at.RFC3339();
      }
      EXPECT_EQ(Item(id, 0).Attempts, static_cast<std::int64_t>(k + 1));
      // Separates the start of the call from its end. A call started at 0 ends at 5 seconds, so
      // its retry is due at 65; counting from the start would give 60 and fail.
      clock.Advance(5s);
      Finish(id, "100001", row.results[k], row.results[k] == "answered" ? 4.5 : 0);
      // Exact, because Finish leaves the clock where it was.
      ended = now();
      if (k + 1 < row.results.size()) {
        EXPECT_EQ(Item(id, 0).Status, "pending");
        EXPECT_TRUE(Item(id, 0).NextTry.Equal(ended + 1min));
      }
    }
    ASSERT_TRUE(StepUntil([&] { return State(id) == "done"; }));
    const DialItem item = Item(id, 0);
    EXPECT_EQ(item.Status, row.want);
    EXPECT_EQ(item.Attempts, static_cast<std::int64_t>(row.results.size()));
    EXPECT_EQ(item.Listened, row.want == "answered" ? 4.5 : 0);
    EXPECT_EQ(item.Modem, "Линия А");
    EXPECT_EQ(CallCount(), first + row.results.size()) << "no call after the final result";
    EXPECT_EQ(Log().back(), "☏ Обзвон «Опрос» завершён");
  }
}

TEST_F(DialTest, CallsCarryTheCampaignsSoundNumberAndLabel) {
  AddLine("a", "A");
  AddSound("s1", PCM{1, 2, 3, 4});
  Start();
  const std::string id = StartDial(Dial({" +7 (999) 000-11-22 "}));
  // No clock step comes before the first call, which is why its start can be compared with kStart
  // exactly.
  ASSERT_TRUE(dialer->AwaitCalls(1));
  const Placed p = dialer->Calls()[0];
  EXPECT_EQ(p.line, "a");
  EXPECT_EQ(p.number, "+79990001122");
  EXPECT_EQ(p.sound, (PCM{1, 2, 3, 4}));
  EXPECT_EQ(p.repeats, 2);
  EXPECT_EQ(p.ring, 30s);
  EXPECT_EQ(p.label, "Обзвон «Опрос»");
  EXPECT_EQ(Item(id, 0).Status, "calling");
  EXPECT_TRUE(Item(id, 0).LastTry.Equal(kStart));
  // The item keeps the line's name, whereas the dialer was given its id, "a".
  EXPECT_EQ(Item(id, 0).Modem, "A");
  Finish(id, "+79990001122", "answered", 3.25);
  ASSERT_TRUE(StepUntil([&] { return State(id) == "done"; }));
  EXPECT_EQ(Item(id, 0).Listened, 3.25);

  // A sound that no longer resolves: the call is placed all the same, with nothing to play.
  auto gone = Dial({"100003"});
  // Creation refuses only an empty sound here, so an id that leads nowhere gets through and
  // matters only when the call is placed.
  gone.Sound = "missing";
  const std::string other = StartDial(gone);
  ASSERT_TRUE(dialer->AwaitCalls(2));
  EXPECT_TRUE(dialer->Calls()[1].sound.empty());
  Finish(other, "100003", "answered", 1);
  ASSERT_TRUE(StepUntil([&] { return State(other) == "done"; }));
}

// The first line of the list that passes every check takes the call: no round robin.
TEST_F(DialTest, LineChoiceInListOrder) {
  AddLine("x", "X");                             // not among the campaign's lines
  AddLine("b", "B", Dialing(true, false));       // not allowed to dial
  AddLine("c", "C")->ready = false;              // SIM not ready
  AddLine("d", "D");                             // the engine has it busy
  AddLine("e", "E", Dialing(true, true));
  AddLine("f", "F");
  AddTrunk("t", "T", 2)->voiceReady = false;     // a trunk that cannot take a call now
  {
    std::lock_guard g(dialer->mu);
    dialer->busy.insert("d");
  }
  Start();
  auto c = Dial({"100001", "100002", "100003"});
  c.Modems = {"t", "b", "c", "d", "e", "f"};
  const std::string id = StartDial(c);
  // Two is the most this list can carry, as only "e" and "f" pass. Steps of 100 ms are fine enough
  // to hit the 300 ms gap exactly; a longer step would blur it.
  ASSERT_TRUE(StepUntil([&] { return Calling(id) == 2; }, 100ms));
  EXPECT_EQ(Item(id, 0).Modem, "E");
  EXPECT_EQ(Item(id, 1).Modem, "F");
  // The gap holds between any two starts of the campaign, even on different lines.
  EXPECT_TRUE(Started(id, 1).Equal(kStart + 300ms));
  Finish(id, "100001", "answered");
  Finish(id, "100002", "answered");
  // With both lines free again the choice begins at the top, so "E" is taken although "F" was used
  // last.
  ASSERT_TRUE(StepUntil([&] { return IsCalling(id, 2); }, 100ms));
  EXPECT_EQ(Item(id, 2).Modem, "E");
  Finish(id, "100003", "answered");
  std::vector<std::string> lines;
  for (const auto& p : dialer->Calls()) lines.push_back(p.line);
  EXPECT_THAT(lines, UnorderedElementsAre("e", "f", "e"));
  ASSERT_TRUE(StepUntil([&] { return State(id) == "done"; }));
}

TEST_F(DialTest, GSMLineRestsItsPauseBetweenCalls) {
  AddLine("a", "A");
  Start();
  auto c = Dial({"100001", "100002", "100003"});
  c.Pause = 5;
  const std::string id = StartDial(c);
  base::Time ended;
  for (std::size_t k = 0; k < 3; ++k) {
    ASSERT_TRUE(StepUntil([&] { return IsCalling(id, k); }, 100ms));
    const base::Time at = Started(id, k);
    // The rest is counted from the end of the call: the next start falls from 5 up to 6.5 seconds
    // after it.
    if (k > 0) {
      EXPECT_FALSE(at.Before(ended + 5s)) << at.RFC3339();
      EXPECT_TRUE(at.Before(ended + 6500ms)) << at.RFC3339();
    }
    // Ten seconds of call: the one line carries no second one meanwhile.
    for (int i = 0; i < 100; ++i) {
      // Every step waits first for the workers to go back to sleep; advancing earlier could jump
      // over a wake-up. The hundred steps last twice the pause, so a rest counted from the start
      // of the call would show up as a second call.
      ASSERT_TRUE(clock.AwaitSettled());
      clock.Advance(100ms);
    }
    ASSERT_TRUE(clock.AwaitSettled());
    EXPECT_EQ(Calling(id), 1);
    // Expects 2, 1, then 0 waiting numbers. In the last round the key may be absent, and indexing
    // the map then yields zero.
    EXPECT_EQ(m->DialList()[0].Stats["pending"], static_cast<std::int64_t>(2 - k));
    Finish(id, c.Items[k].Number, "answered", 9);
    ended = now();
  }
  ASSERT_TRUE(StepUntil([&] { return State(id) == "done"; }));
}

TEST_F(DialTest, TrunkCarriesFourCallsStartedApart) {
  AddTrunk("t", "Провайдер", 4);
  Start();
  const std::string id = StartDial(Dial({"100001", "100002", "100003", "100004", "100005", "100006"}));
  ASSERT_TRUE(StepUntil([&] { return Calling(id) == 4; }, 100ms));
  for (std::size_t k = 0; k < 4; ++k) {
    // The four calls start at 0, 300, 600 and 900 ms.
    EXPECT_TRUE(Started(id, k).Equal(kStart + static_cast<int>(k) * 300ms)) << Started(id, k).RFC3339();
    EXPECT_EQ(Item(id, k).Modem, "Провайдер");
  }
  // Three more seconds are ten times the gap, so only the lack of a free channel can be holding
  // the fifth call back.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(clock.AwaitSettled());
    clock.Advance(100ms);
  }
  ASSERT_TRUE(clock.AwaitSettled());
  EXPECT_EQ(Calling(id), 4) << "every channel holds a call";
  // Waiting for a channel costs the number no attempt.
  EXPECT_EQ(Item(id, 4).Attempts, 0);
  Finish(id, "100002", "answered", 2);
  const base::Time ended = now();
  ASSERT_TRUE(StepUntil([&] { return IsCalling(id, 4); }, 100ms));
  EXPECT_TRUE(Started(id, 4).Before(ended + 1100ms)) << "no rest after a trunk call";
  // "100005" is among them because it took the channel that "100002" gave up.
  for (const char* n : {"100001", "100003", "100004", "100005"}) Finish(id, n, "answered", 2);
  ASSERT_TRUE(StepUntil([&] { return IsCalling(id, 5); }, 100ms));
  Finish(id, "100006", "answered", 2);
  ASSERT_TRUE(StepUntil([&] { return State(id) == "done"; }));
  EXPECT_EQ(m->DialList()[0].Stats, (Stats{{"answered", 6}}));
}

TEST_F(DialTest, SkippedCallGivesBackTheAttempt) {
  AddLine("a", "A");
  Start();
  auto c = Dial({"100001"});
  c.Pause = 5;
  const std::string id = StartDial(c);
  ASSERT_TRUE(dialer->AwaitCalls(1));
  // The clock has not moved since the start, so this call begins and ends at kStart and the line's
  // rest runs until kStart + 5s.
  Finish(id, "100001", "skipped");
  DialItem item = Item(id, 0);
  EXPECT_EQ(item.Status, "pending");
  EXPECT_EQ(item.Attempts, 0);
  EXPECT_TRUE(item.LastTry.Equal(kStart));
  EXPECT_EQ(item.Modem, "A");
  // No retry time is set, so the number itself is due at once and only the line's rest delays the
  // next call.
  EXPECT_TRUE(item.NextTry.IsZero());
  // The line rests after a skipped call as after any other.
  ASSERT_TRUE(StepUntil([&] { return IsCalling(id, 0); }, 100ms));
  EXPECT_FALSE(Started(id, 0).Before(kStart + 5s)) << Started(id, 0).RFC3339();
  Finish(id, "100001", "answered", 1);
  ASSERT_TRUE(StepUntil([&] { return State(id) == "done"; }));
  // Two calls were placed, but the skipped one is not counted.
  EXPECT_EQ(Item(id, 0).Attempts, 1);
}

TEST_F(DialTest, ClosedWindowNapsTwoSeconds) {
  AddLine("a", "A");
  Start();
  auto c = Dial({"100001"});
  c.Window.StartAt = kStart + 5s;
  const std::string id = StartDial(c);
  ASSERT_TRUE(StepUntil([&] { return IsCalling(id, 0); }, 100ms));
  // The worker looks at 0, 2, 4 and 6 seconds. The window opens at 5, so the call starts at the
  // look after that, not at the opening.
  EXPECT_TRUE(Started(id, 0).Equal(kStart + 6s)) << Started(id, 0).RFC3339();
  Finish(id, "100001", "answered");
}

TEST_F(DialTest, PauseLetsCallsInProgressFinishAndRecords) {
  AddTrunk("t", "T", 4);
  Start();
  const std::string id = StartDial(Dial({"100001", "100002", "100003", "100004", "100005"}));
  // Pausing at three calls leaves one channel free and two numbers waiting, so the fourth call is
  // held back by the pause and not by a full trunk.
  ASSERT_TRUE(StepUntil([&] { return Calling(id) == 3; }, 100ms));
  ASSERT_TRUE(m->DialControl(id, "pause"));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock.AwaitSettled());
    clock.Advance(1s);
  }
  ASSERT_TRUE(clock.AwaitSettled());
  EXPECT_EQ(Calling(id), 3);
  EXPECT_EQ(dialer->Cut(), 0) << "a pause cuts no call";
  Finish(id, "100001", "answered", 7.5);
  Finish(id, "100002", "busy");
  Finish(id, "100003", "noanswer");
  // Waiting for the tasks to end shows that the worker really leaves on a pause, and that nothing
  // can change the items after the copy is taken.
  ASSERT_TRUE(WorkersEnded());
  const DialCampaign got = *m->DialGet(id);
  EXPECT_EQ(got.State, "paused");
  EXPECT_EQ(got.Items[0].Status, "answered");
  EXPECT_EQ(got.Items[0].Listened, 7.5);
  EXPECT_EQ(got.Items[1].Status, "busy");
  EXPECT_EQ(got.Items[2].Status, "noanswer");
  EXPECT_EQ(got.Items[3].Status, "pending");
  EXPECT_EQ(got.Items[4].Status, "pending");
}

TEST_F(DialTest, PauseDuringTheLineChoiceStartsNoCall) {
  AddLine("a", "A");
  // Makes the engine's busy query block, which stops the worker halfway through its line choice.
  dialer->HoldBusy(true);
  Start();
  const std::string id = StartDial(Dial({"100001"}));
  // Without this wait the pause could arrive before the worker had begun choosing, and the moment
  // under test would be missed.
  ASSERT_TRUE(dialer->AwaitBusyAsked(1));
  ASSERT_TRUE(m->DialControl(id, "pause"));
  dialer->HoldBusy(false);
  // The call count means something only after the worker has ended; checked earlier, zero might
  // just be too soon.
  ASSERT_TRUE(WorkersEnded());
  EXPECT_EQ(CallCount(), 0u);
  // The whole item is compared: no attempt, time or line may be left behind by the abandoned
  // choice.
  EXPECT_EQ(Item(id, 0), (DialItem{.Number = "100001", .Status = "pending"}));
  EXPECT_EQ(State(id), "paused");
}

// The new worker leaves the old one's calls alone: no number is called twice.
TEST_F(DialTest, PauseAndStartDuringCallsCallsNoNumberTwice) {
  AddTrunk("t", "T", 2);
  Start();
  const std::string id = StartDial(Dial({"100001", "100002", "100003"}));
  ASSERT_TRUE(StepUntil([&] { return Calling(id) == 2; }, 100ms));
  // Nothing waits between the two actions, so the new worker can begin while the old one is still
  // leaving and both of its calls are open.
  ASSERT_TRUE(m->DialControl(id, "pause"));
  ASSERT_TRUE(m->DialControl(id, "start"));
  ASSERT_TRUE(dialer->AwaitCalls(3));
  for (const char* n : {"100001", "100002", "100003"}) Finish(id, n, "answered", 1);
  ASSERT_TRUE(StepUntil([&] { return State(id) == "done"; }));
  std::vector<std::string> numbers;
  for (const auto& p : dialer->Calls()) numbers.push_back(p.number);
  EXPECT_THAT(numbers, UnorderedElementsAre("100001", "100002", "100003"));
  const DialCampaign got = *m->DialGet(id);
  for (const auto& item : got.Items) EXPECT_EQ(item.Attempts, 1);
  ASSERT_TRUE(WorkersEnded());
}

TEST_F(DialTest, WaitingRetryKeepsTheCampaignRunning) {
  AddLine("a", "A");
  Start();
  auto c = Dial({"100001"});
  c.RetryNoAns = 1;
  c.RetryMinutes = 30;
  const std::string id = StartDial(c);
  ASSERT_TRUE(dialer->AwaitCalls(1));
  Finish(id, "100001", "noanswer");
  const base::Time ended = now();
  // Coarse steps cover the long wait; the last minute goes in one-second steps so that the start
  // can be placed closely.
  ASSERT_TRUE(StepUntil([&] { return !now().Before(ended + 29min); }, 10s));
  // Nothing is being called and nothing is due, yet the campaign must not count as finished while
  // a retry lies ahead.
  EXPECT_EQ(State(id), "running");
  EXPECT_EQ(CallCount(), 1u);
  ASSERT_TRUE(StepUntil([&] { return IsCalling(id, 0); }, 1s, 120));
  EXPECT_FALSE(Started(id, 0).Before(ended + 30min));
  EXPECT_EQ(State(id), "running");
  Finish(id, "100001", "noanswer");
  ASSERT_TRUE(StepUntil([&] { return State(id) == "done"; }));
  // The second attempt exceeds the single retry allowed, so this result is final.
  EXPECT_EQ(Item(id, 0).Status, "noanswer");
  EXPECT_EQ(Item(id, 0).Attempts, 2);
}

// Close ends the calls at once and records none of them: the number stays "calling" in the
// file, and after the next start it is "pending" with the cut call counted and called again.
TEST_F(DialTest, CloseCutsCallsAndTheNextStartCallsAgain) {
  AddLine("a", "A");
  Start();
  const std::string id = StartDial(Dial({"100001"}));
  ASSERT_TRUE(dialer->AwaitCalls(1));
  m->Close();
  // Close waits for its tasks and then writes the changed campaigns, so the cut and the file can
  // be checked straight away.
  EXPECT_EQ(dialer->Cut(), 1);
  DialCampaign stored;
  ASSERT_TRUE(base::json::Decode(vault::ReadFile(dir / "campaigns" / ("dial_" + id + ".json")).value(), stored));
  // The state has to stay "running" in the file, since only campaigns stored that way are resumed
  // by the next manager.
  EXPECT_EQ(stored.State, "running");
  EXPECT_EQ(stored.Items[0].Status, "calling");
  EXPECT_EQ(stored.Items[0].Attempts, 1);

  m.reset();
  // Keeps the resumed worker from placing its call, so the item can be read as load() left it;
  // otherwise it could already be "calling" again.
  dialer->HoldBusy(true);  // the resumed worker waits in its line choice
  Start();
  EXPECT_EQ(Item(id, 0).Status, "pending");
  EXPECT_EQ(Item(id, 0).Attempts, 1);
  dialer->HoldBusy(false);
  // The dialer outlived the first manager, so the cut call is the first of these two.
  ASSERT_TRUE(dialer->AwaitCalls(2));
  Finish(id, "100001", "answered", 2);
  ASSERT_TRUE(StepUntil([&] { return State(id) == "done"; }));
  // One attempt for the cut call and one for the answered call.
  EXPECT_EQ(Item(id, 0).Attempts, 2);
}

}  // namespace
}  // namespace orbalt::campaign

/*
 * Checks the SMS log both through its calls and through the raw lines of its month files. Add
 * stores a record, SetStatus and MarkRead append updates to it, and Query rebuilds the messages
 * from those lines, newest first. Report then matches a network's delivery report to a part that
 * SetStatus recorded, by line and reference, and may append one more update. The Delivery fixture
 * shares one recorded message and a fake clock between its tests, since a report may also come
 * before the part it belongs to.
 */
#include "store/sms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/testutil/temp_dir.h"
#include "store/jsonl.h"
#include "store/testing/contacts_test_support.h"
#include "store/testing/test_support.h"
#include "vault/key.h"
#include "vault/testing.h"
#include "vault/testing/test_support.h"

namespace orbalt::store {
namespace {

namespace fs = std::filesystem;
using base::Time;
using test::kHour;
using namespace std::chrono_literals;

// Leaves status, error, references and delivery time at their defaults, so a test sees only what
// later calls put there.
SMS Msg(std::string id, Time t, std::string dir = "out") {
  SMS m;
  m.id = std::move(id);
  m.time = t;
  m.dir = std::move(dir);
  m.imei = "861234567890123";
  m.line = "Beeline-0123";
  m.number = "+37491000000";
  m.text = "Привет";
  return m;
}

// Reads through readJSONL and copies each line, so tests can count and compare lines after the
// callback has returned.
std::vector<std::string> JSONLLines(const fs::path& path) {
  std::vector<std::string> lines;
  readJSONL(path, [&](std::string_view l) { lines.emplace_back(l); });
  return lines;
}

using test::IDs;

// Everything of May 2024, at the offset the test messages are made in.
std::vector<SMS> May(SMSLog& log) {
  // A null filter lets every message through and a limit of 0 sets no limit.
  return log.Query(Time::Date(2024, 5, 1, 0, 0, 0, 0, 4 * kHour),
                   Time::Date(2024, 5, 31, 23, 59, 59, 0, 4 * kHour), nullptr, 0);
}

TEST(SMSLog, RecordAndUpdateLines) {
  testutil::TempDir tmp;
  SMSLog log(tmp.Path());
  const Time t = Time::Date(2024, 5, 6, 12, 30, 0, 0, 4 * kHour);
  EXPECT_EQ(log.Add(Msg("a1", t)), "a1");
  // Each call appends one line and rewrites none: one record and three updates make the four lines
  // checked below.
  log.SetStatus("a1", t, "sent", "", {5, 6}, "861234567890123");
  log.SetStatus("a1", t, "error", "+CMS ERROR: 500", {}, "861234567890123");
  log.MarkRead("a1", t);

  auto lines = JSONLLines(tmp / "2024-05.jsonl");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            R"({"id":"a1","time":"2024-05-06T12:30:00+04:00","dir":"out","imei":"861234567890123",)"
            R"("line":"Beeline-0123","number":"+37491000000","text":"Привет",)"
            R"("delivered":"0001-01-01T00:00:00Z"})");
  // Ends where the time value starts, because the test does not fix when an update is written.
  const std::string noDelivery = R"("delivered":"0001-01-01T00:00:00Z","time":")";
  EXPECT_TRUE(lines[1].starts_with(R"({"update":"a1","status":"sent","mr":[5,6],)" + noDelivery))
      << lines[1];
  // The empty reference list given with this status leaves no "mr" key in the line, just as the
  // empty error left no "error" key in the line before.
  EXPECT_TRUE(lines[2].starts_with(R"({"update":"a1","status":"error","error":"+CMS ERROR: 500",)" +
                                   noDelivery))
      << lines[2];
  // Cutting the last 8 characters drops the opening of the time key, because "read" stands between
  // "delivered" and "time".
  EXPECT_TRUE(lines[3].starts_with(R"({"update":"a1",)" + noDelivery.substr(0, noDelivery.size() - 8) +
                                   R"("read":true,"time":")"))
      << lines[3];
  EXPECT_EQ(lines[0].find(R"("update")"), std::string::npos);
  // find gives npos, a huge number, when the key is absent, so this one bound proves both that the
  // key is there and that it stands near the start.
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_LT(lines[i].find(R"("update")"), 20u);
}

TEST(SMSLog, AddFillsInTheIdAndTime) {
  testutil::TempDir tmp;
  SMSLog log(tmp.Path());
  // The empty id and the zero time ask Add to supply both.
  SMS m = Msg("", Time(), "in");
  const Time before = Time::Now();
  const std::string id = log.Add(m);
  const Time after = Time::Now();
  ASSERT_EQ(id.size(), 10u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The bounds are the moments around Add. A stored time cut to whole seconds could fall before
  // the first one, and the query would miss the message.
  auto got = log.Query(before, after, nullptr, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, id);
  EXPECT_FALSE(got[0].time.Before(before));
  EXPECT_FALSE(got[0].time.After(after));
  EXPECT_EQ(got[0].time.Offset(), before.Offset());
  EXPECT_EQ(got[0].text, "Привет");
}

TEST(SMSLog, QueryRebuildsMessagesFromTheirLines) {
  testutil::TempDir tmp;
  SMSLog log(tmp.Path());
  const auto file = tmp / "2024-05.jsonl";
  // Written by hand to mix good lines with ones Query must pass over. Message "a" shows how
  // updates add up: it starts as queued with [1], becomes sent with [7,8], then gets a delivery
  // time from an update whose empty status leaves "sent" alone.
  for (const char* line : {
           // An update that comes before its record, and one for a record that is not there.
           R"({"update":"a","status":"failed","time":"2024-05-06T11:00:00+04:00"})",
           R"({"update":"zz","status":"failed","time":"2024-05-06T11:00:00+04:00"})",
           R"({"id":"a","time":"2024-05-06T12:00:00+04:00","dir":"out","text":"one","status":"queued","mr":[1]})",
           R"({"id":"b","time":"2024-05-06T13:00:00+04:00","dir":"out","text":"two","status":"queued","mr":[2,3]})",
           R"({"id":"c","time":"2024-05-06T14:00:00+04:00","dir":"in","text":"three"})",
           R"({"id":"","time":"2024-05-06T15:00:00+04:00","dir":"in","text":"no id"})",
           R"({"id":"d","time":"not a time","dir":"in"})",
           R"({"update":"a","status":"sent","error":"","mr":[7,8],"delivered":"0001-01-01T00:00:00Z","time":"2024-05-06T12:01:00+04:00"})",
           R"({"update":"a","status":"","error":"","delivered":"2024-05-06T12:05:00+04:00","time":"2024-05-06T12:05:00+04:00"})",
           R"({"update":"b","status":"error","error":"нет сети","mr":[],"time":"2024-05-06T13:01:00+04:00"})",
           R"({"id":"e","time":"2024-05-06T09:00:00+04:00","dir":"out","text":"four","status":"queued","mr":[4]})",
           R"({"update":"e","status":"sent","mr":null,"time":"2024-05-06T09:01:00+04:00"})",
           R"({"update":"c","read":true,"time":"2024-05-06T14:10:00+04:00"})",
           R"({"update":"c","read":false,"time":"2024-05-06T14:11:00+04:00"})",
           R"({"update":"c","read":"yes","status":"sent","time":"2024-05-06T14:12:00+04:00"})",
       }) {
    ASSERT_TRUE(appendJSONL(file, line));
  }
  auto got = May(log);
  // Sorted by the record's time, not by place in the file: "e" is written after "c" but dates from
  // 09:00, so it comes last. The record with an empty id, the one with an unreadable time and the
  // update for "zz" yield no message.
  ASSERT_EQ(IDs(got), (std::vector<std::string>{"c", "b", "a", "e"}));

  EXPECT_EQ(got[2].status, "sent");
  EXPECT_EQ(got[2].mr, (base::List<std::int64_t>{7, 8}));
  EXPECT_EQ(got[2].delivered, Time::Date(2024, 5, 6, 12, 5, 0, 0, 4 * kHour));
  EXPECT_EQ(got[1].status, "error");
  EXPECT_EQ(got[1].error, "нет сети");
  EXPECT_TRUE(got[1].mr.empty()) << "an empty list in an update replaces the references";
  EXPECT_TRUE(got[1].delivered.IsZero());
  EXPECT_EQ(got[3].status, "sent");
  EXPECT_EQ(got[3].mr, (base::List<std::int64_t>{4})) << "a null list in an update changes nothing";
  // The later update with a false "read" does not take back the true one.
  EXPECT_TRUE(got[0].read);
  EXPECT_EQ(got[0].status, "") << "an update line that does not decode is passed over";
}

TEST(SMSLog, ALaterRecordOfTheSameIdReplacesTheEarlierOnce) {
  testutil::TempDir tmp;
  SMSLog log(tmp.Path());
  log.Add(Msg("a", Time::Date(2024, 5, 6, 10, 0, 0, 0, 4 * kHour)));
  // This status belongs to the first record and must be gone once the second one replaces it.
  log.SetStatus("a", Time::Date(2024, 5, 6, 10, 0, 0, 0, 4 * kHour), "sent", "", {}, "l");
  SMS again = Msg("a", Time::Date(2024, 5, 6, 11, 0, 0, 0, 4 * kHour));
  again.text = "второй";
  log.Add(again);
  log.Add(Msg("b", Time::Date(2024, 5, 6, 10, 30, 0, 0, 4 * kHour)));

  auto got = May(log);
  // "a" is listed once and takes the new record's time, 11:00, which puts it ahead of "b" at
  // 10:30.
  ASSERT_EQ(IDs(got), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got[0].text, "второй");
  EXPECT_EQ(got[0].status, "") << "the replacing record starts over";
}

TEST(SMSLog, QueryPeriodFilterAndLimit) {
  testutil::TempDir tmp;
  SMSLog log(tmp.Path());
  for (int day = 1; day <= 31; day += 3) {
    for (int month : {4, 5, 6}) {
      // Of these three months only May has a 31st, so May gets 11 messages and the others 10 each.
      if (day > 30 && month != 5) continue;
      // The id spells month and day, and the direction follows the day: odd days are incoming,
      // even ones outgoing.
      SMS m = Msg(std::to_string(month) + "-" + std::to_string(day), Time::Date(2024, month, day, 9),
                  day % 2 ? "in" : "out");
      log.Add(m);
    }
  }
  // The upper bound equals the time of message "6-4", which is still returned, so the end of the
  // period is inclusive.
  auto all = log.Query(Time::Date(2024, 4, 20), Time::Date(2024, 6, 4, 9), nullptr, 0);
  EXPECT_EQ(IDs(all).front(), "6-4");
  EXPECT_EQ(IDs(all).back(), "4-22");
  EXPECT_EQ(all.size(), 3u + 11u + 2u);  // from the 22nd of April to the 4th of June
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_TRUE(all[i - 1].time.After(all[i].time));

  // The limit counts only messages that pass the filter. The newest in May are the 31st, 28th and
  // 25th; limiting first would drop the outgoing 28th and leave two results instead of three.
  auto in = log.Query(Time::Date(2024, 5, 1), Time::Date(2024, 5, 31, 23), [](const SMS& m) {
    return m.dir == "in";
  }, 3);
  EXPECT_EQ(IDs(in), (std::vector<std::string>{"5-31", "5-25", "5-19"}));
}

// Every test starts with "m1" recorded but no part waiting, so Report can find nothing until
// SetStatus names the references.
class Delivery : public ::testing::Test {
 protected:
  static constexpr const char* kLine = "861234567890123";
  // Sent last month: its updates belong to its own month's file.
  const Time sent = Time::Date(2024, 4, 30, 23, 0, 0, 0, 4 * kHour);
  const fs::path file = "2024-04.jsonl";

  void SetUp() override { log.Add(Msg("m1", sent)); }
  std::size_t LineCount() { return JSONLLines(tmp.Path() / file).size(); }
  // Both bounds are the same moment, so this expects exactly one message at that time. Do not call
  // it after adding a second message at `sent`; filter by id instead. The empty SMS avoids reading
  // past an empty list once the failure is noted.
  SMS Get() {
    auto got = log.Query(sent, sent, nullptr, 0);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? SMS{} : got[0];
  }

  testutil::TempDir tmp;
  base::FakeClock clock;
  // Declared last because it is built from the folder and the clock and must be destroyed before
  // them.
  SMSLog log{tmp.Path(), {}, &clock};
};

TEST_F(Delivery, DeliveredOnlyWhenEveryPartIs) {
  log.SetStatus("m1", sent, "sent", "", {5, 6, 7}, kLine);
  const std::size_t lines = LineCount();
  // The id comes back for each matched part, even when the message as a whole does not change yet.
  EXPECT_EQ(log.Report(kLine, 6, true, false), "m1");
  EXPECT_EQ(log.Report(kLine, 5, true, false), "m1");
  EXPECT_EQ(LineCount(), lines) << "nothing is written before the last part";
  EXPECT_EQ(Get().status, "sent");

  // The delivery time is compared with the real time, although the log is given a fake clock.
  const Time before = Time::Now();
  EXPECT_EQ(log.Report(kLine, 7, true, false), "m1");
  const Time after = Time::Now();
  EXPECT_EQ(LineCount(), lines + 1);
  SMS m = Get();
  EXPECT_EQ(m.status, "delivered");
  EXPECT_FALSE(m.delivered.Before(before));
  EXPECT_FALSE(m.delivered.After(after));
  EXPECT_EQ(m.mr, (base::List<std::int64_t>{5, 6, 7}));

  // Every part has been reported: nothing waits any more.
  EXPECT_EQ(log.Report(kLine, 7, true, false), "");
  EXPECT_EQ(LineCount(), lines + 1);
}

TEST_F(Delivery, TemporaryReportsKeepThePartWaiting) {
  log.SetStatus("m1", sent, "sent", "", {5}, kLine);
  const std::size_t lines = LineCount();
  // Both flags false mean the network is still trying: the part is matched but not used up, so the
  // same reference answers again.
  EXPECT_EQ(log.Report(kLine, 5, false, false), "m1");
  EXPECT_EQ(log.Report(kLine, 5, false, false), "m1");
  EXPECT_EQ(LineCount(), lines);
  EXPECT_EQ(log.Report(kLine, 5, true, false), "m1");
  EXPECT_EQ(Get().status, "delivered");
}

TEST_F(Delivery, APermanentFailureIsFinal) {
  log.SetStatus("m1", sent, "sent", "", {5, 6, 7}, kLine);
  EXPECT_EQ(log.Report(kLine, 6, false, true), "m1");
  SMS m = Get();
  EXPECT_EQ(m.status, "failed");
  EXPECT_TRUE(m.delivered.IsZero());
  const std::size_t lines = LineCount();
  // After one part has failed, the remaining parts still match and return the id, but they write
  // nothing and cannot turn the message into a delivered one.
  EXPECT_EQ(log.Report(kLine, 5, true, false), "m1");
  EXPECT_EQ(log.Report(kLine, 7, true, false), "m1");
  EXPECT_EQ(LineCount(), lines);
  EXPECT_EQ(Get().status, "failed");
}

TEST_F(Delivery, NegativeReferencesCountAsPartsButNeverWait) {
  // The second part got no reference from the network: it cannot be reported, so the message
  // never counts as delivered.
  log.SetStatus("m1", sent, "sent", "", {5, -1}, kLine);
  EXPECT_EQ(log.Report(kLine, -1, true, false), "");
  EXPECT_EQ(log.Report(kLine, 5, true, false), "m1");
  EXPECT_EQ(Get().status, "sent");
  EXPECT_EQ(Get().mr, (base::List<std::int64_t>{5, -1}));
}

TEST_F(Delivery, ReportsMatchTheLineAndTheReference) {
  log.SetStatus("m1", sent, "sent", "", {5}, kLine);
  EXPECT_EQ(log.Report("other", 5, true, false), "");
  EXPECT_EQ(log.Report(kLine, 4, true, false), "");
  EXPECT_EQ(Get().status, "sent");

  // A new message on the same reference takes the key over.
  log.Add(Msg("m2", sent));
  // "m1" was still waiting on this line and reference. Recording "m2" replaces it there, so the
  // next report goes to "m2" and the one after finds nothing.
  log.SetStatus("m2", sent, "sent", "", {5}, kLine);
  EXPECT_EQ(log.Report(kLine, 5, true, false), "m2");
  EXPECT_EQ(log.Report(kLine, 5, true, false), "");
}

// The network may answer before the sender has recorded its send: a final report that finds no
// waiting part is kept a while and applied, once, when the part is recorded.
TEST_F(Delivery, AnEarlyFinalReportIsAppliedWhenThePartIsRecorded) {
  // `returned` and `again` hold what SetStatus gives back: true when an early delivery was
  // applied, false for an early failure, and nullopt when no kept report matched.
  struct Case {
    std::string name;
    bool delivered, failed;
    base::Clock::Duration late;    // how long after the report the send is recorded
    std::vector<std::int64_t> mr;  // the parts recorded
    std::optional<bool> returned;
    std::string after;
    std::vector<std::int64_t> waiting;  // the parts still waiting afterwards
    std::optional<bool> again;          // what a second message recorded on reference 5 gets
  };
  // The report is always for reference 5. With parts {5, 6} it settles 5 and leaves 6 waiting, so
  // the message stays "sent". With part {4} it matches nothing and stays kept for the second
  // message. The two timing cases pin the limit: exactly kEarlyReportKeep still counts, one
  // millisecond more does not.
  const Case cases[] = {
      {"delivered", true, false, 0s, {5}, true, "delivered", {}, std::nullopt},
      {"failed", false, true, 0s, {5}, false, "failed", {}, std::nullopt},
      {"still trying: not kept", false, false, 0s, {5}, std::nullopt, "sent", {5}, std::nullopt},
      {"one of two parts", true, false, 0s, {5, 6}, true, "sent", {6}, std::nullopt},
      {"kept for its time", true, false, SMSLog::kEarlyReportKeep, {5}, true, "delivered", {}, std::nullopt},
      {"dropped after it", true, false, SMSLog::kEarlyReportKeep + 1ms, {5}, std::nullopt, "sent", {5},
       std::nullopt},
      {"another reference", true, false, 0s, {4}, std::nullopt, "sent", {4}, true},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A line name of its own keeps each case apart: a kept report or waiting part from one case
    // cannot match in the next.
    const std::string id = "e" + std::to_string(++n), line = "line" + std::to_string(n);
    log.Add(Msg(id, sent));
    EXPECT_EQ(log.Report(line, 5, tc.delivered, tc.failed), "");
    clock.Advance(tc.late);
    EXPECT_EQ(log.SetStatus(id, sent, "sent", "", tc.mr, line), tc.returned);
    // Every message here has the same time, "m1" included, so the id has to pick out the right
    // one.
    auto got = log.Query(sent, sent, [&](const SMS& m) { return m.id == id; }, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, tc.after);
    for (const std::int64_t mr : tc.mr) {
      const bool waits = std::find(tc.waiting.begin(), tc.waiting.end(), mr) != tc.waiting.end();
      // A report with both flags false works as a probe: it returns the id if the part waits,
      // without settling it, and is not kept if nothing waits, so the check below is not
      // disturbed.
      EXPECT_EQ(log.Report(line, mr, false, false), waits ? id : "") << mr;
    }
    // Applied once at most.
    log.Add(Msg(id + "b", sent));
    EXPECT_EQ(log.SetStatus(id + "b", sent, "sent", "", {5}, line), tc.again);
  }
}

// Two parts both reported before they were recorded: the message is delivered, once.
TEST_F(Delivery, EarlyReportsOfEveryPart) {
  EXPECT_EQ(log.Report(kLine, 6, true, false), "");
  EXPECT_EQ(log.Report(kLine, 5, true, false), "");
  const std::size_t lines = LineCount();
  // Both kept reports are applied within this one call, so it already returns true and no further
  // Report is needed.
  EXPECT_EQ(log.SetStatus("m1", sent, "sent", "", {5, 6}, kLine), true);
  EXPECT_EQ(Get().status, "delivered");
  EXPECT_EQ(LineCount(), lines + 2);  // the status, then the delivery
}

TEST(SMSLog, WriteFailuresGoToTheLogFunction) {
  testutil::TempDir tmp;
  std::vector<std::string> logged;
  // The folder is never created, so every write fails to open its file.
  SMSLog log(tmp / "missing", [&](const std::string& s) { logged.push_back(s); });
  const Time t = Time::Date(2024, 5, 6);
  EXPECT_EQ(log.Add(Msg("a", t)), "a");
  log.SetStatus("a", t, "sent", "", {9}, "l");
  log.MarkRead("a", t);
  // The part is found although no line was ever stored: waiting parts are matched from memory, not
  // read back from the file.
  EXPECT_EQ(log.Report("l", 9, true, false), "a");
  // One failure for each call above; Report's comes from the delivery update it tries to write.
  ASSERT_EQ(logged.size(), 4u);
  for (const auto& s : logged) {
    EXPECT_TRUE(s.starts_with("⚠ журнал SMS: open " + (tmp / "missing").string())) << s;
  }

  // Without a log function the failure is only lost.
  SMSLog quiet(tmp / "missing");
  EXPECT_EQ(quiet.Add(Msg("b", t)), "b");
}

TEST(SMSLog, ConcurrentSendsAndReports) {
  testutil::TempDir tmp;
  auto log = NewSMSLog(tmp.Path());
  constexpr int kLines = 4, kEach = 40;
  const Time t = Time::Date(2024, 5, 6, 12, 0, 0, 0, 4 * kHour);
  std::vector<std::thread> threads;
  for (int l = 0; l < kLines; ++l) {
    // `l` is captured by value because the loop changes it while the threads already run.
    threads.emplace_back([&, l] {
      const std::string line = "line" + std::to_string(l);
      for (int i = 0; i < kEach; ++i) {
        const std::string id = log->Add(Msg("", t));
        // References are distinct within a line, for example 6 and 7 when i is 3, and each thread
        // has its own line, so no send takes over another's waiting part.
        log->SetStatus(id, t, "sent", "", {2 * i, 2 * i + 1}, line);
        EXPECT_EQ(log->Report(line, 2 * i + 1, true, false), id);
        EXPECT_EQ(log->Report(line, 2 * i, true, false), id);
      }
    });
  }
  threads.emplace_back([&] {
    // Reads while the others write. The results are ignored because they depend on timing.
    for (int i = 0; i < 10; ++i) log->Query(t, t, nullptr, 0);
  });
  for (auto& th : threads) th.join();
  auto got = log->Query(t, t, nullptr, 0);
  // Two equal generated ids would merge into one message, so the full count of 160 also shows that
  // the ids did not collide.
  ASSERT_EQ(got.size(), std::size_t{kLines * kEach});
  for (const auto& m : got) EXPECT_EQ(m.status, "delivered") << m.id;
}

using SMSLogWithKey = vault::test::WithActiveKey;

TEST_F(SMSLogWithKey, LinesAreSealed) {
  testutil::TempDir tmp;
  SMSLog log(tmp.Path());
  const Time t = Time::Date(2024, 5, 6);
  log.Add(Msg("secret", t));
  log.MarkRead("secret", t);
  // Reads the bytes as they lie on disk, without readJSONL, to show that the id cannot be found in
  // them.
  auto raw = base::ReadWholeFile(tmp / "2024-05.jsonl").value();
  EXPECT_EQ(raw.find("secret"), std::string::npos);
  auto got = log.Query(t, t, nullptr, 0);
  ASSERT_EQ(got.size(), 1u);
  // The flag comes from the second line, so both the record and its update were opened again.
  EXPECT_TRUE(got[0].read);
}

}  // namespace
}  // namespace orbalt::store

#include "store/cdr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/testutil/temp_dir.h"
#include "store/jsonl.h"
#include "store/testing/contacts_test_support.h"
#include "store/testing/test_support.h"
#include "vault/key.h"
#include "vault/line.h"
#include "vault/testing.h"
#include "vault/testing/test_support.h"

namespace orbalt::store {
namespace {

namespace fs = std::filesystem;
using base::Time;
using test::kHour;

CDR Call(std::string id, Time start, std::string number = "091000000") {
  CDR c;
  c.id = std::move(id);
  c.start = start;
  c.end = start + std::chrono::seconds(30);
  c.dir = "in";
  c.number = std::move(number);
  c.wait = 30;
  c.result = "missed";
  return c;
}

using test::IDs;

TEST(CDRLog, WritesTheRecordsKeysInOrder) {
  testutil::TempDir tmp;
  CDRLog log(tmp.Path());
  CDR bare = Call("a1", Time::Date(2024, 3, 5, 10, 0, 0, 0, 4 * kHour));
  ASSERT_TRUE(log.Add(bare));

  CDR full;
  full.id = "b2";
  full.start = Time::Date(2024, 3, 5, 11, 0, 0, 0, 4 * kHour);
  full.answer = Time::Date(2024, 3, 5, 11, 0, 7, 250000000, 4 * kHour);
  full.end = Time::Date(2024, 3, 5, 11, 2, 0, 0, 4 * kHour);
  full.dir = "internal";
  full.number = "101";
  full.name = "Ани <VIP>";
  full.line = "Beeline-1234";
  full.imei = "861234567890123";
  full.ext = "102";
  full.path = {"ivr:Меню", "ext:102"};
  full.wait = 7;
  full.duration = 112;
  full.result = "answered";
  full.recording = "2024-03-05/b2.wav";
  full.called = "102";
  ASSERT_TRUE(log.Add(full));

  EXPECT_EQ(base::ReadWholeFile(tmp / "2024-03.jsonl").value(),
            R"({"id":"a1","start":"2024-03-05T10:00:00+04:00","answer":"0001-01-01T00:00:00Z",)"
            R"("end":"2024-03-05T10:00:30+04:00","dir":"in","number":"091000000","wait":30,)"
            R"("duration":0,"result":"missed"})"
            "\n"
            R"({"id":"b2","start":"2024-03-05T11:00:00+04:00","answer":"2024-03-05T11:00:07.25+04:00",)"
            R"("end":"2024-03-05T11:02:00+04:00","dir":"internal","number":"101",)"
            R"("name":"Ани \u003cVIP\u003e","line":"Beeline-1234","imei":"861234567890123",)"
            R"("ext":"102","path":["ivr:Меню","ext:102"],"wait":7,"duration":112,)"
            R"("result":"answered","recording":"2024-03-05/b2.wav","called":"102"})"
            "\n");

  auto got = log.Query(Time::Date(2024, 3, 1), Time::Date(2024, 4, 1), nullptr, 0);
  EXPECT_EQ(got, (std::vector<CDR>{full, bare}));
}

TEST(CDRLog, MonthFilesFollowTheStartInItsOwnZone) {
  testutil::TempDir tmp;
  CDRLog log(tmp.Path());
  // Starts on the last evening of January and ends in February.
  CDR late = Call("late", Time::Date(2024, 1, 31, 23, 50, 0, 0, 4 * kHour));
  late.end = Time::Date(2024, 2, 1, 0, 20, 0, 0, 4 * kHour);
  // Still January in UTC, already February where it was made.
  CDR early = Call("early", Time::Date(2024, 2, 1, 1, 0, 0, 0, 4 * kHour));
  // Already February in UTC, still January where it was made.
  CDR west = Call("west", Time::Date(2024, 1, 31, 22, 0, 0, 0, -5 * kHour));
  for (const auto& c : {late, early, west}) ASSERT_TRUE(log.Add(c));

  auto idsIn = [&](const char* file) {
    std::vector<std::string> ids;
    readJSONL(tmp / file, [&](std::string_view line) {
      CDR c;
      ASSERT_TRUE(base::json::Decode(line, c));
      ids.push_back(c.id);
    });
    return ids;
  };
  EXPECT_EQ(idsIn("2024-01.jsonl"), (std::vector<std::string>{"late", "west"}));
  EXPECT_EQ(idsIn("2024-02.jsonl"), (std::vector<std::string>{"early"}));

  // January as seen at +04:00 holds the late call; the west one began in February there.
  auto jan = log.Query(Time::Date(2024, 1, 1, 0, 0, 0, 0, 4 * kHour),
                       Time::Date(2024, 2, 1, 0, 0, 0, 0, 4 * kHour) - std::chrono::nanoseconds(1),
                       nullptr, 0);
  EXPECT_EQ(IDs(jan), (std::vector<std::string>{"late"}));
  // January as seen at -05:00 ends later and also holds the west call.
  auto janWest = log.Query(Time::Date(2024, 1, 1, 0, 0, 0, 0, -5 * kHour),
                           Time::Date(2024, 1, 31, 23, 59, 59, 0, -5 * kHour), nullptr, 0);
  EXPECT_EQ(IDs(janWest), (std::vector<std::string>{"west", "late"}));
}

TEST(CDRLog, QueryKeepsThePeriodNewestFirst) {
  testutil::TempDir tmp;
  CDRLog log(tmp.Path());
  // Written out of order over three months.
  const std::vector<std::pair<const char*, Time>> calls = {
      {"m3-20", Time::Date(2024, 3, 20, 9)},  {"m1-10", Time::Date(2024, 1, 10, 9)},
      {"m1-16", Time::Date(2024, 1, 16, 9)},  {"m2-01", Time::Date(2024, 2, 1, 0)},
      {"m2-15", Time::Date(2024, 2, 15, 18)}, {"m3-09", Time::Date(2024, 3, 9, 23)},
      {"m3-10", Time::Date(2024, 3, 10, 0)},  {"m1-15", Time::Date(2024, 1, 15, 0)},
  };
  for (const auto& [id, t] : calls) ASSERT_TRUE(log.Add(Call(id, t, id[1] == '2' ? "555" : "777")));

  struct Case {
    const char* name;
    Time from, to;
    std::function<bool(const CDR&)> filter;
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {"three months, bounds included", Time::Date(2024, 1, 15), Time::Date(2024, 3, 10), nullptr, 0,
       {"m3-10", "m3-09", "m2-15", "m2-01", "m1-16", "m1-15"}},
      {"15th to the 10th of the next", Time::Date(2024, 1, 15), Time::Date(2024, 2, 10), nullptr, 0,
       {"m2-01", "m1-16", "m1-15"}},
      {"limit", Time::Date(2024, 1, 1), Time::Date(2024, 12, 31), nullptr, 3,
       {"m3-20", "m3-10", "m3-09"}},
      {"limit above the count", Time::Date(2024, 2, 1), Time::Date(2024, 2, 29), nullptr, 9,
       {"m2-15", "m2-01"}},
      {"filter", Time::Date(2024, 1, 1), Time::Date(2024, 12, 31),
       [](const CDR& c) { return c.number == "555"; }, 0, {"m2-15", "m2-01"}},
      {"missing months", Time::Date(2023, 6, 1), Time::Date(2023, 12, 31), nullptr, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IDs(log.Query(c.from, c.to, c.filter, c.limit)), c.want) << c.name;
  }
}

using CDRLogWithKey = vault::test::WithActiveKey;

TEST_F(CDRLogWithKey, DamagedLinesDoNotHideTheRestOfTheMonth) {
  testutil::TempDir tmp;
  CDRLog log(tmp.Path());
  const auto file = tmp / "2024-05.jsonl";
  // A plain line from before the key was loaded.
  tmp.Write("2024-05.jsonl", base::json::Encode(Call("plain", Time::Date(2024, 5, 1))) + "\n");
  ASSERT_TRUE(log.Add(Call("sealed", Time::Date(2024, 5, 2))));
  ASSERT_EQ(base::ReadWholeFile(file).value().find("sealed"), std::string::npos);
  // A line that does not open, one that does not decode, and one past the reader's limit.
  std::string damaged = vault::SealLine(base::json::Encode(Call("damaged", Time::Date(2024, 5, 3))));
  damaged[20] = damaged[20] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(appendJSONL(file, "{not json"));
  ASSERT_TRUE(appendJSONL(file, R"({"id":"x","start":"yesterday"})"));
  ASSERT_TRUE(appendJSONL(file, std::string(kMaxJSONLine + 10, ' ') + base::json::Encode(Call("long", Time::Date(2024, 5, 4)))));
  {
    auto raw = base::ReadWholeFile(file).value();
    raw += damaged + "\n";
    tmp.Write("2024-05.jsonl", raw);
  }
  ASSERT_TRUE(log.Add(Call("after", Time::Date(2024, 5, 5))));

  auto got = log.Query(Time::Date(2024, 5, 1), Time::Date(2024, 5, 31), nullptr, 0);
  EXPECT_EQ(IDs(got), (std::vector<std::string>{"after", "sealed", "plain"}));
}

TEST_F(CDRLogWithKey, TornLastLineIsNotMergedWithTheNextRecord) {
  testutil::TempDir tmp;
  CDRLog log(tmp.Path());
  ASSERT_TRUE(log.Add(Call("before", Time::Date(2024, 5, 1))));
  // The program died in the middle of writing a line.
  auto raw = base::ReadWholeFile(tmp / "2024-05.jsonl").value();
  const std::string torn = vault::SealLine(base::json::Encode(Call("torn", Time::Date(2024, 5, 2))));
  tmp.Write("2024-05.jsonl", raw + torn.substr(0, torn.size() / 2));
  ASSERT_TRUE(log.Add(Call("next", Time::Date(2024, 5, 3))));

  auto got = log.Query(Time::Date(2024, 5, 1), Time::Date(2024, 5, 31), nullptr, 0);
  EXPECT_EQ(IDs(got), (std::vector<std::string>{"next", "before"}));
}

// A month large enough to be opened and decoded on several threads: every record once, in the
// order of a single read, with the damaged lines left out; the shared records are the copies'.
TEST_F(CDRLogWithKey, LargeMonthReadAsAWhole) {
  testutil::TempDir tmp;
  const Time march = Time::Date(2024, 3, 1, 0, 0, 0, 0, 4 * kHour);
  std::string content;
  std::vector<std::string> want;
  for (int i = 0; content.size() < (std::size_t{3} << 20); ++i) {
    CDR c = Call(std::to_string(i), march + std::chrono::seconds(20 * (i / 3)));
    c.name = "Арам \"" + std::to_string(i) + "\"";
    c.path = {"ivr:Меню", "ext:" + std::to_string(i % 40)};
    content += vault::SealLine(base::json::Encode(c)) + "\n";
    want.push_back(c.id);
    if (i % 1000 == 0) content += "~damaged\n{\"id\":\n";
  }
  tmp.Write("2024-03.jsonl", content);
  // Newest first, records of one second in file order.
  std::ranges::stable_sort(want, [](const std::string& a, const std::string& b) {
    return std::stoi(a) / 3 > std::stoi(b) / 3;
  });
  CDRLog log(tmp.Path());
  const Time from = march, to = march + std::chrono::hours(24 * 31);
  const auto copies = log.Query(from, to, nullptr, 0);
  EXPECT_TRUE(IDs(copies) == want);
  const auto shared = log.QueryShared(from, to, nullptr, 0);
  ASSERT_EQ(shared.size(), copies.size());
  for (std::size_t i = 0; i < shared.size(); ++i) ASSERT_EQ(*shared[i], copies[i]) << i;
}

// A log keeps the records of the months it has read. Whatever happens to a month file after
// that (lines appended, a last line without its line feed, another file put in its place, the
// file gone, another key), its answers must be those of a log that reads the files afresh.
TEST_F(CDRLogWithKey, KeptRecordsAnswerAsAFreshRead) {
  testutil::TempDir tmp;
  const Time may = Time::Date(2024, 5, 1, 0, 0, 0, 0, 4 * kHour);
  const Time april = Time::Date(2024, 4, 30, 20, 0, 0, 0, 4 * kHour);
  auto answered = [](const CDR& c) { return c.result == "answered"; };
  struct Query {
    Time from, to;
    std::function<bool(const CDR&)> filter;
    int limit;
  };
  const Query queries[] = {
      {may, may + std::chrono::hours(24 * 31), nullptr, 0},
      {april - std::chrono::hours(24), may + std::chrono::hours(24 * 40), nullptr, 0},
      {may + std::chrono::hours(24), may + std::chrono::hours(48), nullptr, 0},
      {may, may + std::chrono::hours(24 * 31), answered, 0},
      {april, may + std::chrono::hours(24 * 31), nullptr, 3},
  };
  CDRLog log(tmp.Path());
  // Keeps one month at most: a query over two reads one of them afresh each time.
  CDRLog small(tmp.Path(), 8);
  auto same = [&](const char* step, std::size_t wantMay) {
    SCOPED_TRACE(step);
    for (std::size_t i = 0; i < std::size(queries); ++i) {
      const Query& q = queries[i];
      CDRLog fresh(tmp.Path());
      const auto want = fresh.Query(q.from, q.to, q.filter, q.limit);
      EXPECT_EQ(log.Query(q.from, q.to, q.filter, q.limit), want) << i;
      EXPECT_EQ(small.Query(q.from, q.to, q.filter, q.limit), want) << i;
    }
    EXPECT_EQ(log.Query(may, may + std::chrono::hours(24 * 31), nullptr, 0).size(), wantMay);
  };

  for (int i = 0; i < 4; ++i) ASSERT_TRUE(log.Add(Call("a" + std::to_string(i), april + std::chrono::minutes(i))));
  for (int i = 0; i < 6; ++i) {
    CDR c = Call("m" + std::to_string(i), may + std::chrono::hours(5 * i));
    if (i % 2 == 0) c.result = "answered";
    ASSERT_TRUE(log.Add(c));
  }
  same("first read", 6);

  ASSERT_TRUE(log.Add(Call("m6", may + std::chrono::hours(3))));
  ASSERT_TRUE(log.Add(Call("m7", may + std::chrono::hours(40))));
  same("lines appended after the read", 8);

  const fs::path file = tmp / "2024-05.jsonl";
  {
    // A plain record without its line feed: read, and read again once it is whole.
    auto raw = base::ReadWholeFile(file).value();
    tmp.Write("2024-05.jsonl", raw + base::json::Encode(Call("nolf", may + std::chrono::hours(30))));
  }
  same("a last line without its line feed", 9);
  ASSERT_TRUE(log.Add(Call("m8", may + std::chrono::hours(50))));
  same("the last line finished", 10);

  {
    // Another file of the same month renamed over it (a restore, an import).
    const fs::path other = tmp.Write("other.tmp", base::json::Encode(Call("new", may)) + "\n");
    fs::rename(other, file);
  }
  same("another file in its place", 1);
  ASSERT_TRUE(log.Add(Call("sealed", may + std::chrono::hours(1))));
  same("appended to that file", 2);

  vault::SetActive(vault::RandomKey());
  same("another key: the sealed line no longer opens", 1);

  fs::remove(file);
  same("the file gone", 0);
}

TEST(CDRLog, AddReportsWriteErrors) {
  testutil::TempDir tmp;
  CDRLog log(tmp / "missing");
  auto r = log.Add(Call("a", Time::Date(2024, 5, 1)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrNotExist));
  EXPECT_TRUE(log.Query(Time::Date(2024, 5, 1), Time::Date(2024, 5, 31), nullptr, 0).empty());
}

TEST(CDRLog, ConcurrentAddsAndQueriesLoseNothing) {
  testutil::TempDir tmp;
  auto log = NewCDRLog(tmp.Path());
  constexpr int kWriters = 4, kEach = 50;
  const Time base = Time::Date(2024, 5, 31, 23, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Every other record falls into the next month's file.
        ASSERT_TRUE(log->Add(Call(std::to_string(w) + "-" + std::to_string(i),
                                  base + std::chrono::minutes(i * 2 + w))));
      }
    });
  }
  std::size_t seen = 0;
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      auto got = log->Query(base, base + std::chrono::hours(24), nullptr, 0);
      EXPECT_GE(got.size(), seen);  // records only ever come in, and whole
      seen = got.size();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(log->Query(base, base + std::chrono::hours(24), nullptr, 0).size(),
            std::size_t{kWriters * kEach});
}

}  // namespace
}  // namespace orbalt::store

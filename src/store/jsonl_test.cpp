#include "store/jsonl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <fstream>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/testutil/temp_dir.h"
#include "vault/key.h"
#include "vault/line.h"
#include "vault/testing.h"
#include "vault/testing/test_support.h"

namespace orbalt::store {
namespace {

namespace fs = std::filesystem;
using base::Time;

std::vector<std::string> ReadAll(const fs::path& path) {
  std::vector<std::string> lines;
  readJSONL(path, [&](std::string_view l) { lines.emplace_back(l); });
  return lines;
}

// The lines readJSONLBackward gives, up to `most` of them.
std::vector<std::string> ReadBack(const fs::path& path, std::size_t most = SIZE_MAX) {
  std::vector<std::string> lines;
  readJSONLBackward(path, [&](std::string_view l) {
    lines.emplace_back(l);
    return lines.size() < most;
  });
  return lines;
}

using JSONLWithKey = vault::test::WithActiveKey;

TEST(ReadJSONL, SplitsLinesAsWritten) {
  testutil::TempDir tmp;
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  } cases[] = {
      {"empty file", "", {}},
      {"line feeds", "a\nb\n", {"a", "b"}},
      {"carriage returns dropped", "a\r\nb\r\n", {"a", "b"}},
      {"only the last carriage return", "a\r\r\nb\rc\n", {"a\r", "b\rc"}},
      {"last line without a line feed", "a\nb", {"a", "b"}},
      {"last line with a carriage return only", "a\nb\r", {"a", "b"}},
      {"empty lines skipped", "\n\r\na\n\n\nb\n\n", {"a", "b"}},
  };
  for (const auto& c : cases) {
    const auto path = tmp.Write("f.jsonl", c.content);
    EXPECT_EQ(ReadAll(path), c.want) << c.name;
    // Backwards the same lines come last first, without a last one that lacks its line feed.
    std::vector<std::string> back(c.want.rbegin(), c.want.rend());
    if (!c.content.ends_with('\n') && !back.empty()) back.erase(back.begin());
    EXPECT_EQ(ReadBack(path), back) << c.name << ", backwards";
  }
}

TEST(ReadJSONL, UnopenableFilesGiveNothing) {
  testutil::TempDir tmp;
  EXPECT_TRUE(ReadAll(tmp / "missing.jsonl").empty());
  fs::create_directory(tmp / "dir.jsonl");
  EXPECT_TRUE(ReadAll(tmp / "dir.jsonl").empty());
}

TEST(ReadJSONL, LinesAcrossReadChunks) {
  // Lines of every length around the reader's chunks, so that many of them are cut between two
  // reads and have to be put together again.
  testutil::TempDir tmp;
  std::vector<std::string> want;
  std::string content;
  for (int i = 0; content.size() < (std::size_t{3} << 20); ++i) {
    std::string line(static_cast<std::size_t>(1 + (i * 7919) % 70000), static_cast<char>('a' + i % 26));
    line += std::to_string(i);
    content += line + (i % 3 == 0 ? "\r\n" : "\n");
    want.push_back(std::move(line));
  }
  EXPECT_TRUE(ReadAll(tmp.Write("f.jsonl", content)) == want);
}

TEST(ReadJSONL, OverlongLinesAreSkippedAndReadingGoesOn) {
  testutil::TempDir tmp;
  const std::string longest(kMaxJSONLine, 'x');
  const std::string tooLong(kMaxJSONLine + 1, 'y');
  const std::string content = "first\n" + tooLong + "\nsecond\n" + longest + "\n" +
                              std::string(3 * kMaxJSONLine, 'z') + "\r\nthird\n" + tooLong;
  auto got = ReadAll(tmp.Write("f.jsonl", content));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "first");
  EXPECT_EQ(got[1], "second");
  EXPECT_TRUE(got[2] == longest);
  EXPECT_EQ(got[3], "third");
}

TEST(ReadJSONLBackward, StopsWhenToldAndUnopenableFilesGiveNothing) {
  testutil::TempDir tmp;
  EXPECT_EQ(ReadBack(tmp.Write("f.jsonl", "a\nb\nc\n"), 2), (std::vector<std::string>{"c", "b"}));
  EXPECT_TRUE(ReadBack(tmp.Write("f.jsonl", "{\"n\":1}")).empty()) << "a torn line alone";
  EXPECT_TRUE(ReadBack(tmp / "missing.jsonl").empty());
  fs::create_directory(tmp / "dir.jsonl");
  EXPECT_TRUE(ReadBack(tmp / "dir.jsonl").empty());
}

TEST(ReadJSONLBackward, GivesTheLinesReadJSONLGivesInTheOtherOrder) {
  // Lines of every length around the reads, so that many begin in one read and end in another,
  // and lines at and past the limit among them.
  testutil::TempDir tmp;
  std::string content;
  for (int i = 0; i < 150; ++i) {
    content += std::string(static_cast<std::size_t>(1 + (i * 7919) % 40000),
                           static_cast<char>('a' + i % 26));
    content += std::to_string(i) + (i % 3 == 0 ? "\r\n" : "\n");
    if (i == 20)
      content += std::string(kMaxJSONLine + 1, 'y') + "\n" + std::string(kMaxJSONLine, 'x') + "\n";
  }
  const auto path = tmp.Write("f.jsonl", content);
  auto want = ReadAll(path);
  std::reverse(want.begin(), want.end());
  ASSERT_GT(want.size(), 100u);
  ASSERT_EQ(std::ranges::count(want, std::string(kMaxJSONLine, 'x')), 1)
      << "the longest line is read";
  EXPECT_TRUE(ReadBack(path) == want);
}

TEST_F(JSONLWithKey, PlainAndSealedLinesReadTogether) {
  testutil::TempDir tmp;
  std::string damaged = vault::SealLine(R"({"n":3})");
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  const std::string content = std::string(R"({"n":1})") + "\n" + vault::SealLine(R"({"n":2})") +
                              "\n" + damaged + "\n~\n" + vault::SealLine(R"({"n":4})") + "\r\n" +
                              R"({"n":5})";
  auto path = tmp.Write("f.jsonl", content);
  EXPECT_EQ(ReadAll(path),
            (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":4})", R"({"n":5})"}));

  EXPECT_EQ(ReadBack(path), (std::vector<std::string>{R"({"n":4})", R"({"n":2})", R"({"n":1})"}))
      << "the last line has no line feed";

  // Without the key the sealed lines are passed over, the plain ones still read.
  vault::ClearActiveKeyForTesting();
  EXPECT_EQ(ReadAll(path), (std::vector<std::string>{R"({"n":1})", R"({"n":5})"}));
  EXPECT_EQ(ReadBack(path), (std::vector<std::string>{R"({"n":1})"}));
}

TEST_F(JSONLWithKey, AppendSealsEachLine) {
  testutil::TempDir tmp;
  auto path = tmp / "2024-05.jsonl";
  ASSERT_TRUE(appendJSONL(path, R"({"n":1})"));
  ASSERT_TRUE(appendJSONL(path, R"({"n":2})"));
  auto raw = base::ReadWholeFile(path).value();
  EXPECT_EQ(raw.find("\"n\""), std::string::npos) << "stored in clear";
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 2);
  EXPECT_EQ(raw[0], '~');
  EXPECT_EQ(ReadAll(path), (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, base::kFileMode);
}

TEST(AppendJSONL, PlainWithoutKey) {
  testutil::TempDir tmp;
  auto path = tmp / "f.jsonl";
  ASSERT_TRUE(appendJSONL(path, R"({"n":1})"));
  ASSERT_TRUE(appendJSONL(path, R"({"n":2})"));
  EXPECT_EQ(base::ReadWholeFile(path).value(), "{\"n\":1}\n{\"n\":2}\n");
}

TEST(AppendJSONL, TornLastLineStaysApart) {
  testutil::TempDir tmp;
  auto path = tmp.Write("f.jsonl", "{\"n\":1}\n{\"n\":");
  ASSERT_TRUE(appendJSONL(path, R"({"n":3})"));
  EXPECT_EQ(base::ReadWholeFile(path).value(), "{\"n\":1}\n{\"n\":\n{\"n\":3}\n");
  EXPECT_EQ(ReadAll(path), (std::vector<std::string>{R"({"n":1})", R"({"n":)", R"({"n":3})"}));
}

TEST(AppendJSONL, ReportsWhatCannotBeWritten) {
  testutil::TempDir tmp;
  auto r = appendJSONL(tmp / "missing" / "f.jsonl", "{}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrNotExist));
  fs::create_directory(tmp / "dir.jsonl");
  EXPECT_FALSE(appendJSONL(tmp / "dir.jsonl", "{}"));
  EXPECT_FALSE(appendJSONL("/dev/full", "{}"));
}

// What one readJSONLSince gave: whether it started over, and the lines.
struct Since {
  bool restarted = false;
  std::vector<std::string> lines;
  bool operator==(const Since&) const = default;
};

Since ReadSince(const fs::path& path, LinesMark& mark) {
  Since got;
  readJSONLSince(
      path, mark, [&] { got.restarted = true; }, [&](std::string_view l) { got.lines.emplace_back(l); });
  return got;
}

void Append(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// Sets the modification time, so that a rewrite of the same size is not hidden by the clock's
// resolution.
void Touch(const fs::path& path, std::int64_t sec) {
  const timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ReadJSONLSince, ReadsOnlyWhatWasAppendedToTheSameFile) {
  testutil::TempDir tmp;
  const fs::path path = tmp / "f.jsonl";
  LinesMark mark;
  const struct {
    const char* step;
    std::function<void()> change;
    Since want;
  } steps[] = {
      {"missing, never read", [] {}, {}},
      {"first read", [&] { tmp.Write("f.jsonl", "a\nb\n"); }, {false, {"a", "b"}}},
      {"nothing new", [] {}, {}},
      {"appended", [&] { Append(path, "c\r\n\n"); }, {false, {"c"}}},
      {"a line still being written", [&] { Append(path, "d"); }, {}},
      {"and finished", [&] { Append(path, "d\n"); }, {false, {"dd"}}},
      {"replaced by another file",
       [&] {
         tmp.Write("g.jsonl", "x\ny\nz\nw\nv\n");
         fs::rename(tmp / "g.jsonl", path);
       },
       {true, {"x", "y", "z", "w", "v"}}},
      {"cut", [&] { fs::resize_file(path, 4); }, {true, {"x", "y"}}},
      {"rewritten in place to the same size",
       [&] {
         std::ofstream(path, std::ios::binary) << "p\nq\n";
         Touch(path, 1'000'000'000);
       },
       {true, {"p", "q"}}},
      {"rewritten in place and longer", [&] { std::ofstream(path, std::ios::binary) << "r\ns\nt\n"; },
       {true, {"r", "s", "t"}}},
      {"removed", [&] { fs::remove(path); }, {true, {}}},
      {"made again", [&] { tmp.Write("f.jsonl", "n\n"); }, {false, {"n"}}},
  };
  for (const auto& s : steps) {
    s.change();
    EXPECT_EQ(ReadSince(path, mark), s.want) << s.step;
  }
}

// A read in stretches: each stretch's lines, as handed over, and the lines that count put one
// after the other.
struct Stretches {
  std::vector<std::vector<std::string>> parts;
  std::size_t counted = 0;
  std::vector<std::string> unfinished;

  std::vector<std::string> Lines() const {
    std::vector<std::string> all;
    for (std::size_t k = 0; k < counted; ++k) all.insert(all.end(), parts[k].begin(), parts[k].end());
    return all;
  }
  std::size_t Used() const {
    return static_cast<std::size_t>(std::ranges::count_if(parts, [](const auto& p) { return !p.empty(); }));
  }
};

Stretches ReadStretches(const fs::path& path, LinesMark& mark, std::size_t parts) {
  Stretches got;
  got.parts.resize(parts);
  got.counted = readJSONLSince(
      path, mark, [] {}, parts,
      [&](std::size_t k, std::string_view l) { got.parts.at(k).emplace_back(l); },
      [&](std::string_view l) { got.unfinished.emplace_back(l); });
  return got;
}

TEST_F(JSONLWithKey, StretchesReadAsOneScanWould) {
  // Lines of many lengths, sealed and plain, with CR LF, empty lines and over-long lines among
  // them, so that the cuts between stretches fall in every kind of place; a last line without its
  // line feed.
  testutil::TempDir tmp;
  std::string content;
  for (int i = 0; content.size() < (std::size_t{7} << 20); ++i) {
    std::string line = "{\"i\":" + std::to_string(i) + ",\"pad\":\"" +
                       std::string(static_cast<std::size_t>((i * 7919) % 3000), 'p') + "\"}";
    if (i % 5 == 0) line = vault::SealLine(line);
    content += line + (i % 3 == 0 ? "\r\n" : "\n");
    if (i % 97 == 0) content += "\n";
    if (i == 1000) content += std::string(kMaxJSONLine + 10, 'y') + "\n";
  }
  content += "{\"last\":";
  const fs::path path = tmp.Write("f.jsonl", content);

  LinesMark oneMark, manyMark;
  const Stretches one = ReadStretches(path, oneMark, 1);
  const Stretches many = ReadStretches(path, manyMark, 4);
  EXPECT_EQ(one.Used(), 1u);
  EXPECT_GT(many.Used(), 1u);
  EXPECT_EQ(many.counted, many.Used());
  std::vector<std::string> all = ReadAll(path);
  all.pop_back();  // the unfinished line, which readJSONL hands over as it stands
  EXPECT_TRUE(one.Lines() == all);
  EXPECT_TRUE(many.Lines() == all);
  EXPECT_EQ(many.unfinished, std::vector<std::string>{"{\"last\":"});
  EXPECT_EQ(manyMark.offset, oneMark.offset);
  EXPECT_EQ(manyMark.offset, content.size() - 8);

  // The rest is read on from the mark, in one stretch however many are offered.
  Append(path, "1}\n");
  const Stretches rest = ReadStretches(path, manyMark, 4);
  EXPECT_EQ(rest.Lines(), std::vector<std::string>{"{\"last\":1}"});
  EXPECT_TRUE(rest.unfinished.empty());
}

TEST_F(JSONLWithKey, SinceOpensSealedLines) {
  testutil::TempDir tmp;
  const fs::path path = tmp / "f.jsonl";
  LinesMark mark;
  ASSERT_TRUE(appendJSONL(path, "{\"n\":1}"));
  EXPECT_EQ(ReadSince(path, mark), (Since{false, {"{\"n\":1}"}}));
  ASSERT_TRUE(appendJSONL(path, "{\"n\":2}"));
  EXPECT_EQ(ReadSince(path, mark), (Since{false, {"{\"n\":2}"}}));
}

TEST(MonthFile, UsesTheTimesOwnZone) {
  const int h = 3600;
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time::Date(2024, 1, 31, 23, 30, 0, 0, -5 * h), "2024-01.jsonl"},  // already February in UTC
      {Time::Date(2024, 2, 1, 1, 0, 0, 0, 4 * h), "2024-02.jsonl"},      // still January in UTC
      {Time::Date(2023, 12, 31, 23, 59, 59, 999999999), "2023-12.jsonl"},
      {Time(), "0001-01.jsonl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(monthFile("/d", c.t), fs::path("/d") / c.want) << c.t.RFC3339();
  }
}

TEST(WalkMonths, CalendarMonthsFromTheMonthOfFrom) {
  const int h = 3600;
  struct Case {
    const char* name;
    Time from, to;
    std::vector<std::string> want;
  } cases[] = {
      {"inside one month", Time::Date(2024, 3, 5), Time::Date(2024, 3, 9), {"2024-03.jsonl"}},
      {"15th to the 10th", Time::Date(2024, 1, 15), Time::Date(2024, 2, 10),
       {"2024-01.jsonl", "2024-02.jsonl"}},
      {"over the new year", Time::Date(2023, 11, 30), Time::Date(2024, 1, 1),
       {"2023-11.jsonl", "2023-12.jsonl", "2024-01.jsonl"}},
      {"to on a month's first instant", Time::Date(2024, 4, 30), Time::Date(2024, 5, 1),
       {"2024-04.jsonl", "2024-05.jsonl"}},
      {"to just before it", Time::Date(2024, 4, 30), Time::Date(2024, 5, 1) - std::chrono::nanoseconds(1),
       {"2024-04.jsonl"}},
      // May begins at 2024-04-30T20:00Z at +04:00, which is before `to`.
      {"months begin at the offset of from", Time::Date(2024, 4, 10, 0, 0, 0, 0, 4 * h),
       Time::Date(2024, 4, 30, 21), {"2024-04.jsonl", "2024-05.jsonl"}},
      {"to before from", Time::Date(2024, 6, 1), Time::Date(2024, 5, 1), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    walkMonths("/d", c.from, c.to,
               [&](const fs::path& p) { got.push_back(p.filename().string()); });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace orbalt::store

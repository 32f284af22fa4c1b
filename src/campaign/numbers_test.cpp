/*
 * Calls the campaign helpers and the JSON encoder directly, with no manager, line or clock. The
 * helpers cover a number's way from an uploaded list to its dial form, the filling of a template,
 * the sending window and the random pause. No test needs another to have run first.
 */
#include <gtest/gtest.h>

#include "campaign/campaign.h"

namespace orbalt::campaign {
namespace {

using namespace std::chrono_literals;

store::Config WithCountry(std::string country, std::vector<std::string> black = {}) {
  store::Config cfg;
  cfg.network.country = std::move(country);
  for (auto& p : black) {
    store::ListEntry e;
    e.pattern = std::move(p);
    cfg.lists.black.push_back(e);
  }
  return cfg;
}

// kept holds positions in the input, not numbers, so a caller can pick the matching rows. Blank
// entries are skipped without being counted.
TEST(CleanNumbers, KeepsFirstOfEachCanonicalNumberAndCountsTheRest) {
  struct Case {
    const char* name;
    store::Config cfg;
    std::vector<std::string> numbers;
    std::vector<std::size_t> kept;
    Stats dropped;
  };
  // Length is judged on the digits as written, before the country code is applied. Duplicates are
  // judged after it: with country 44, "020 7946 0958" becomes the same number as "+44 20 7946
  // 0958", so position 2 is kept and the two later forms count as duplicates.
  const Case cases[] = {
      {"international and two national forms",
       WithCountry("44"),
       {"", "12345", " +44 20 7946 0958 ", "020 7946 0958", "02079460958"},
       {2},
       {{"дубль", 2}, {"неверный номер", 1}}},
      {"length bounds: 6 and 15 digits kept, 5 and 16 not",
       WithCountry("374"),
       {"123456", "123456789012345", "12345", "1234567890123456", "   "},
       {0, 1},
       {{"неверный номер", 2}}},
      {"a black-listed number counts each time, never as a duplicate",
       WithCountry("374", {"+37491*"}),
       {"091 123456", "+374 91 123456", "091 654321", "093 111111", "093111111"},
       {3},
       {{"дубль", 1}, {"чёрный список", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Cleaned got = CleanNumbers(c.numbers, c.cfg);
    EXPECT_EQ(got.kept, c.kept);
    EXPECT_EQ(got.dropped, c.dropped);
    EXPECT_EQ(base::json::Encode(got.dropped).front(), '{');
  }
}

// A plus survives only at the front of the trimmed number. No country code is applied, so a
// national number keeps its own first digit.
TEST(DialNumber, KeepsDigitsAndALeadingPlus) {
  EXPECT_EQ(DialNumber("  +44 (20) 7946-0958 "), "+442079460958");
  EXPECT_EQ(DialNumber("8 (495) 123-45-67"), "84951234567");
  EXPECT_EQ(DialNumber("12+34"), "1234");
  EXPECT_EQ(DialNumber(""), "");
}

// Each column is replaced through the whole text before the next one starts. Names match by exact
// case, and a column without a value becomes empty: "{a}{a} {b}" with the single value x gives "xx
// ".
TEST(Render, FillsColumnsInTurn) {
  struct Case {
    std::string tmpl;
    std::vector<std::string> columns, values;
    std::string want;
  };
  const Case cases[] = {
      {"{имя}, {Имя}!", {"имя"}, {"Ольга"}, "Ольга, {Имя}!"},
      {"{a}{a} {b}", {"a", "b"}, {"x"}, "xx "},
      // A value holding a later column's placeholder is filled as well; an earlier one is not.
      {"{a}", {"a", "b"}, {"{b}/{a}", "B"}, "B/{a}"},
      {"{c} stays", {"a"}, {"1"}, "{c} stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.tmpl, c.columns, c.values), c.want) << c.tmpl;
}

TEST(Window, OpensByStartTimeAndDailyHours) {
  constexpr int kOff = 3 * 3600;
  auto at = [](int h, int m) { return base::Time::Date(2026, 12, 15, h, m, 0, 0, kOff); };
  struct Case {
    Window w;
    base::Time now;
    bool open;
  };
  // The closing minute is outside the window, so equal hours never open. When the start is later
  // than the end, the window runs over midnight: 22:00 to 06:00 takes 23:30 and 05:59. If either
  // hour is empty, only the start time decides.
  const Case cases[] = {
      {{{}, "09:00", "09:00"}, at(9, 0), false},
      {{{}, "09:00", "09:00"}, at(15, 0), false},
      {{{}, "22:00", "06:00"}, at(23, 30), true},
      {{{}, "22:00", "06:00"}, at(5, 59), true},
      {{{}, "22:00", "06:00"}, at(6, 0), false},
      {{{}, "22:00", "06:00"}, at(21, 59), false},
      {{{}, "09:00", "18:00"}, at(9, 0), true},
      {{{}, "09:00", "18:00"}, at(18, 0), false},
      {{at(12, 0), "09:00", ""}, at(11, 59), false},
      {{at(12, 0), "09:00", ""}, at(3, 0) + 24h, true},
      {{at(12, 0), "", ""}, at(12, 0), true},
      // The hours are read at the offset the time carries (the local one).
      {{{}, "09:00", "10:00"}, base::Time::Date(2026, 12, 15, 6, 30, 0, 0, 0).In(kOff), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.w.open(c.now), c.open) << c.w.HourFrom << "-" << c.w.HourTo << " at " << c.now.RFC3339();
  }
}

// The upper bound is never reached, and a longest pause not above the shortest gives the shortest
// exactly.
TEST(RandDelay, StaysWithinItsBounds) {
  EXPECT_EQ(randDelay(5, 5), 5s);
  EXPECT_EQ(randDelay(10, 3), 10s);
  std::set<std::int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto d = randDelay(10, 30);
    ASSERT_GE(d, 10s);
    ASSERT_LT(d, 30s);
    seen.insert(d.count());
  }
  // Pauses are drawn in nanoseconds, so repeats are rare; whole seconds would give at most 20
  // different values here.
  EXPECT_GT(seen.size(), 900u);
}

// Compares the exact text, so reordering or renaming a field fails here. Unset item fields such as
// the error are left out, while zero times, false flags and the null lists are written.
TEST(Files, CampaignKeepsKeyOrderAndOmissions) {
  SMSCampaign c;
  c.ID = "0123456789";
  c.Name = "n";
  c.Template = "t";
  c.DelayMin = 5;
  c.DelayMax = 5;
  c.State = "draft";
  SMSItem item;
  item.Number = "+1";
  item.Status = "pending";
  c.Items.push_back(item);
  EXPECT_EQ(base::json::Encode(c),
            R"({"id":"0123456789","name":"n","created":"0001-01-01T00:00:00Z","template":"t","columns":null,)"
            R"("modems":null,"delay_min":5,"delay_max":5,"report":false,)"
            R"("window":{"start_at":"0001-01-01T00:00:00Z","hour_from":"","hour_to":""},"state":"draft",)"
            R"("items":[{"number":"+1","status":"pending","time":"0001-01-01T00:00:00Z"}]})");
  // Zero counters are written too: attempts and listened appear even on an untouched item.
  DialItem d;
  d.Number = "1";
  d.Status = "pending";
  EXPECT_EQ(base::json::Encode(d),
            R"({"number":"1","status":"pending","attempts":0,"next_try":"0001-01-01T00:00:00Z",)"
            R"("last_try":"0001-01-01T00:00:00Z","listened":0})");
}

}  // namespace
}  // namespace orbalt::campaign

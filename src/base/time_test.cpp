/*
 * Checks times by building them through Date, FromUnix, Parse or the local clock and comparing the
 * printed text, the calendar parts or the instant with values worked out by hand. Much rests on
 * the printed form: a failure in RFC3339 shows up in many tests that are really about parsing,
 * carrying or offsets. Tests that expect a fixed local offset install a ScopedTZ first, while the
 * remaining ones use explicit offsets or accept the zone of the machine. Near the end the helpers
 * for plain dates and times of day are checked, including the exact Russian error texts.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testutil/scoped_tz.h"

namespace orbalt::base {
namespace {

using namespace std::chrono_literals;

// Offsets are given in seconds, so +03:00 is 3 * kHour = 10800 and -05:30 is -(5 * kHour + 1800) =
// -19800.
constexpr int kHour = 3600;

using testutil::ScopedTZ;

TEST(Time, ZeroValueIsYearOneUTC) {
  const Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.RFC3339(), "0001-01-01T00:00:00Z");
  // There are 719162 days from 0001-01-01 to 1970-01-01, and 719162 * 86400 = 62135596800; the
  // sign is negative because the zero time lies before the Unix epoch.
  EXPECT_EQ(t.Unix(), -62135596800);
  EXPECT_EQ(t.Year(), 1);
  EXPECT_EQ(t.Month(), 1);
  EXPECT_EQ(t.Day(), 1);
  EXPECT_EQ(t.Weekday(), 1);  // 1 January of year 1 is a Monday in the proleptic calendar
  // The zero instant seen at another offset is still the zero time.
  EXPECT_TRUE(t.In(4 * kHour).IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

// HTTP and SIP dates: always GMT, English names, the fraction dropped.
TEST(Time, RFC1123InGMT) {
  // 12:05 at +03:00 is 09:05 GMT. The 999999999 ns must be cut, not rounded, or the text would end
  // in 09:05:01.
  EXPECT_EQ(Time::Date(2026, 12, 6, 12, 5, 0, 999999999, 3 * kHour).RFC1123(), "Sun, 06 Dec 2026 09:05:00 GMT");
  EXPECT_EQ(Time::Date(2024, 2, 29, 23, 59, 59).RFC1123(), "Thu, 29 Feb 2024 23:59:59 GMT");
  // Moving to GMT has to happen before the date is split into parts: 00:30 at +02:00 on 1 January
  // falls back to 22:30 the day before, which changes the weekday, day, month and year together.
  EXPECT_EQ(Time::Date(2025, 1, 1, 0, 30, 0, 0, 2 * kHour).RFC1123(), "Tue, 31 Dec 2024 22:30:00 GMT");
}

// The fraction is nine digits with the trailing zeros cut and the leading ones kept: 120 ns is
// 000000120 and prints as .00000012. A negative offset must lose its sign before it is split, so
// that -19800 gives -05:30. FromUnix(1, -1) borrows a second and becomes second 0 with 999999999
// ns.
TEST(Time, RFC3339Output) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time::Date(2024, 3, 5, 9, 7, 3), "2024-03-05T09:07:03Z"},
      {Time::Date(2024, 3, 5, 9, 7, 3, 500000000), "2024-03-05T09:07:03.5Z"},
      {Time::Date(2024, 3, 5, 9, 7, 3, 123456789), "2024-03-05T09:07:03.123456789Z"},
      {Time::Date(2024, 3, 5, 9, 7, 3, 1000), "2024-03-05T09:07:03.000001Z"},
      {Time::Date(2024, 3, 5, 9, 7, 3, 120, 3 * kHour), "2024-03-05T09:07:03.00000012+03:00"},
      {Time::Date(2024, 3, 5, 23, 59, 59, 0, 4 * kHour), "2024-03-05T23:59:59+04:00"},
      {Time::Date(2024, 3, 5, 0, 0, 0, 0, -(5 * kHour + 1800)), "2024-03-05T00:00:00-05:30"},
      {Time::Date(0, 1, 1), "0000-01-01T00:00:00Z"},
      {Time::Date(10000, 1, 1), "10000-01-01T00:00:00Z"},
      {Time::Date(-1, 1, 1), "-0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(-1), "1969-12-31T23:59:59Z"},
      {Time::FromUnix(1, -1), "1970-01-01T00:00:00.999999999Z"},
      {Time::FromUnix(1709629623, 0).In(3 * kHour), "2024-03-05T12:07:03+03:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.RFC3339(), c.want);
}

TEST(Time, ParseKeepsTheOffsetAndRoundTrips) {
  // These texts are already in the shortest form, so parsing and printing must give back the same
  // bytes; a text such as "03.50Z" belongs in the second table below.
  const char* canonical[] = {
      "2024-03-05T09:07:03Z",
      "2024-03-05T09:07:03.5+03:00",
      "2024-12-31T23:59:59.999999999-11:30",
      "0001-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",
      "2024-02-29T12:00:00+04:00",
  };
  for (const char* s : canonical) {
    auto t = Time::Parse(s);
    // ASSERT rather than EXPECT, because the next line dereferences the result and an error holds
    // no time to read.
    ASSERT_TRUE(t) << s << ": " << t.error().Message();
    EXPECT_EQ(t->RFC3339(), s);
  }

  auto t = Time::Parse("2024-03-05T01:30:00+03:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Offset(), 3 * kHour);
  EXPECT_EQ(t->Day(), 5);
  EXPECT_EQ(t->Hour(), 1);
  EXPECT_EQ(t->UTC().RFC3339(), "2024-03-04T22:30:00Z");
  // Equal compares the instant alone. With == this would be false, since one side has offset 10800
  // and the other 0.
  EXPECT_TRUE(t->Equal(*Time::Parse("2024-03-04T22:30:00Z")));

  // Accepted inputs that print differently: the value holds a count of nanoseconds and an offset
  // in seconds, so neither trailing zeros nor the spelling of a zero offset ("Z", "+00:00",
  // "-00:00") can survive.
  struct Case {
    const char* in;
    const char* out;
  } normalised[] = {
      {"2024-03-05T09:07:03.120Z", "2024-03-05T09:07:03.12Z"},
      {"2024-03-05T09:07:03.000Z", "2024-03-05T09:07:03Z"},
      {"2024-03-05T09:07:03+00:00", "2024-03-05T09:07:03Z"},
      {"2024-03-05T09:07:03-00:00", "2024-03-05T09:07:03Z"},
      // Digits past the ninth are dropped, not rounded.
      {"2024-03-05T09:07:03.1234567899Z", "2024-03-05T09:07:03.123456789Z"},
  };
  for (const auto& c : normalised) {
    auto p = Time::Parse(c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->RFC3339(), c.out);
  }
}

TEST(Time, ParseRefusesAnythingButStrictRFC3339) {
  // Parsing must check ranges itself and not lean on Date, which would carry them: 30 February
  // would become 1 March and second 60 the next minute, where Parse has to fail.
  const char* bad[] = {
      "",
      "2024-03-05",
      "2024-03-05 09:07:03Z",
      "2024-03-05t09:07:03Z",
      "2024-03-05T09:07:03z",
      "2024-03-05T09:07:03",
      "2024-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-03-00T00:00:00Z",
      "2024-03-05T24:00:00Z",
      "2024-03-05T09:60:00Z",
      "2024-03-05T09:07:60Z",
      "2024-03-05T09:07:03+0300",
      "2024-03-05T09:07:03+03",
      "2024-03-05T09:07:03+24:00",
      "2024-03-05T09:07:03+03:60",
      "2024-03-05T09:07:03.Z",
      "2024-03-05T09:07:03,5Z",
      "2024-3-05T09:07:03Z",
      "2024-03-05T9:07:03Z",
      "+2024-03-05T09:07:03Z",
      "2024-03-05T09:07:03Zx",
      "2024-03-05T09:07:03 Z",
  };
  for (const char* s : bad) EXPECT_FALSE(Time::Parse(s)) << s;
  // The whole message is compared, with the input repeated inside it, so a change to the wording
  // has to be made here too.
  EXPECT_EQ(Time::Parse("вчера").error().Message(),
            "неверное время «вчера»: нужен формат RFC 3339");
}

// Day 0 is the day before the first, so March 0 gives 29 February in 2024 but 28 February in 2023.
// Nanosecond -1 borrows through each larger part up to the year, and hour 25 on 31 January carries
// into the next month as 1 February 01:00.
TEST(Time, DateCarriesPartsOutOfRangeOver) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time::Date(2024, 13, 1), "2025-01-01T00:00:00Z"},
      {Time::Date(2024, 0, 1), "2023-12-01T00:00:00Z"},
      {Time::Date(2024, 3, 0), "2024-02-29T00:00:00Z"},
      {Time::Date(2023, 3, 0), "2023-02-28T00:00:00Z"},
      {Time::Date(2024, 1, 1, 0, 0, 60), "2024-01-01T00:01:00Z"},
      {Time::Date(2024, 1, 1, 0, 0, 0, -1), "2023-12-31T23:59:59.999999999Z"},
      {Time::Date(2024, 1, 31, 25), "2024-02-01T01:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.RFC3339(), c.want);
}

// The day of the year shows whether leap years are right: 5 March 2024 is 31 + 29 + 5 = 65. Both
// 29 February 2000 and 1 March 1900 are day 60, because 2000 is a leap year and 1900 is not.
TEST(Time, PartsAtTheTimesOwnOffset) {
  struct Case {
    Time t;
    int year, month, day, weekday, yday, hour, minute, second;
  } cases[] = {
      {Time::Date(2024, 3, 5, 9, 7, 3), 2024, 3, 5, 2, 65, 9, 7, 3},
      {Time::FromUnix(0), 1970, 1, 1, 4, 1, 0, 0, 0},
      {Time::Date(2000, 2, 29, 23, 59, 58), 2000, 2, 29, 2, 60, 23, 59, 58},
      {Time::Date(2024, 12, 31), 2024, 12, 31, 2, 366, 0, 0, 0},
      {Time::Date(1900, 3, 1), 1900, 3, 1, 4, 60, 0, 0, 0},
      // 22:30 UTC on the 4th is already the 5th at +03:00.
      {Time::Date(2024, 3, 4, 22, 30).In(3 * kHour), 2024, 3, 5, 2, 65, 1, 30, 0},
      {Time::Date(2024, 3, 5, 1, 30).In(-3 * kHour), 2024, 3, 4, 1, 64, 22, 30, 0},
  };
  for (const auto& c : cases) {
    // Adds the printed time to a failure message, which would otherwise not tell which row of the
    // table was being checked.
    SCOPED_TRACE(c.t.RFC3339());
    EXPECT_EQ(c.t.Year(), c.year);
    EXPECT_EQ(c.t.Month(), c.month);
    EXPECT_EQ(c.t.Day(), c.day);
    EXPECT_EQ(c.t.Weekday(), c.weekday);
    EXPECT_EQ(c.t.YearDay(), c.yday);
    EXPECT_EQ(c.t.Hour(), c.hour);
    EXPECT_EQ(c.t.Minute(), c.minute);
    EXPECT_EQ(c.t.Second(), c.second);
  }
  const Time t = Time::Date(2024, 3, 5, 23, 5, 0, 0, 4 * kHour);
  EXPECT_EQ(t.DateString(), "2024-03-05");
  EXPECT_EQ(t.HourMinute(), "23:05");
  EXPECT_EQ(t.UTC().DateString(), "2024-03-05");
  EXPECT_EQ(t.UTC().HourMinute(), "19:05");
  EXPECT_EQ(Time().DateString(), "0001-01-01");
}

TEST(Time, UnixConversions) {
  const Time t = Time::FromUnix(1709629623, 123456789);
  EXPECT_EQ(t.Unix(), 1709629623);
  EXPECT_EQ(t.UnixMilli(), 1709629623123);
  EXPECT_EQ(t.UnixNano(), 1709629623123456789);
  EXPECT_EQ(t.Nanosecond(), 123456789);
  EXPECT_EQ(t.In(5 * kHour).Unix(), 1709629623);
  // Nanoseconds count forward from the second even before 1970: second -2 plus 500000000 ns is
  // -1.5 s, so Unix gives -2 and UnixMilli gives -2 * 1000 + 500 = -1500.
  const Time before = Time::FromUnix(-2, 500000000);
  EXPECT_EQ(before.Unix(), -2);
  EXPECT_EQ(before.UnixMilli(), -1500);
}

TEST(Time, ArithmeticAndComparison) {
  const Time t = Time::Date(2024, 3, 5, 9, 0, 0, 900000000, 3 * kHour);
  // The fraction starts at 900 ms so that small steps cross a second: adding 200 ms makes 1100 ms,
  // which carries to 09:00:01.1, and adding -901 ms leaves -1 ms, which borrows to 08:59:59.999.
  // The offset stays +03:00 throughout.
  EXPECT_EQ((t + 200ms).RFC3339(), "2024-03-05T09:00:01.1+03:00");
  EXPECT_EQ((t - 1s).RFC3339(), "2024-03-05T08:59:59.9+03:00");
  EXPECT_EQ(t.Add(-901ms).RFC3339(), "2024-03-05T08:59:59.999+03:00");
  EXPECT_EQ((t + 24h).Day(), 6);
  EXPECT_EQ((t + 90min) - t, 90min);
  EXPECT_EQ(t.Sub(t + 1ns), -1ns);

  // Spans past about 292 years saturate instead of wrapping.
  const Time now = Time::FromUnix(1709629623);
  // The span is more than 2000 years, so both directions are pinned to the limit with the matching
  // sign.
  EXPECT_EQ(now.Sub(Time{}), std::chrono::nanoseconds::max());
  EXPECT_EQ(Time{}.Sub(now), std::chrono::nanoseconds::min());

  const Time utc = t.UTC();
  EXPECT_TRUE(utc.Equal(t));
  EXPECT_FALSE(utc == t);  // same instant, different offset: they print differently
  EXPECT_TRUE(utc == t.In(0));
  EXPECT_TRUE(t.Before(t + 1ns));
  EXPECT_TRUE((t + 1ns).After(t));
  EXPECT_FALSE(t.Before(utc));
  EXPECT_EQ(t.Compare(t + 1ns), -1);
  EXPECT_EQ((t + 1ns).Compare(t), 1);
  EXPECT_EQ(t.Compare(utc), 0);
}

TEST(Time, LocalUsesTheMachinesOffsetForThatInstant) {
  {
    // POSIX zone strings count hours west of UTC, so the sign is the reverse of the printed one:
    // "-4" means +04:00.
    ScopedTZ tz("XYZ-4");  // UTC+4 all year
    EXPECT_EQ(Time::FromUnix(0).Local().RFC3339(), "1970-01-01T04:00:00+04:00");
    EXPECT_EQ(Time::Now().Offset(), 4 * kHour);
  }
  {
    // Central European rules: +01:00 in winter, +02:00 in summer.
    ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(Time::Date(2024, 1, 15, 12).Local().RFC3339(), "2024-01-15T13:00:00+01:00");
    EXPECT_EQ(Time::Date(2024, 7, 15, 12).Local().RFC3339(), "2024-07-15T14:00:00+02:00");
    // Which offset is right depends on the season in which the test runs, so both are accepted.
    const Time now = Time::Now();
    EXPECT_TRUE(now.Offset() == kHour || now.Offset() == 2 * kHour);
    // This is ==, so Now must already hold the offset that Local works out for the same instant.
    EXPECT_EQ(now.Local(), now);
  }
}

// The zone goes to summer time on the last Sunday of March, which in 2024 is the 31st. That day
// begins at +01:00 (23:00 UTC on the 30th) and the next at +02:00 (22:00 UTC on the 31st), hence
// 23 hours between the two midnights and not 24.
TEST(Time, LocalMidnightBeginsTheDayAtTheOffsetOfThatDay) {
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(Time::LocalMidnight(2024, 1, 15).RFC3339(), "2024-01-15T00:00:00+01:00");
  EXPECT_EQ(Time::LocalMidnight(2024, 7, 15).RFC3339(), "2024-07-15T00:00:00+02:00");
  // Day 32 of January is the first of February; the day after the last of a month follows it.
  EXPECT_EQ(Time::LocalMidnight(2024, 1, 32).RFC3339(), "2024-02-01T00:00:00+01:00");
  // The day the clocks go forward lasts 23 hours.
  EXPECT_EQ(Time::LocalMidnight(2024, 4, 1) - Time::LocalMidnight(2024, 3, 31), 23h);
}

// Pages ask for today's bounds while other threads stamp times: the zone is shared by them all.
TEST(Time, LocalTimesFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The loop counter is captured by value because the loop goes on changing it while the thread
    // runs.
    threads.emplace_back([i] {
      for (int n = 0; n < 200; ++n) {
        // The remainder keeps the day within 1..28, and adding i makes the threads ask for
        // different days at the same step.
        const Time day = Time::LocalMidnight(2026, 12, 1 + (i + n) % 28);
        EXPECT_EQ(day.Hour(), 0);
        EXPECT_FALSE(Time::Now().Local().IsZero());
      }
    });
  }
  // Joining is required before the vector goes away: destroying a thread that is still joinable
  // ends the program.
  for (auto& t : threads) t.join();
}

TEST(Time, NowIsCurrent) {
  const Time now = Time::Now();
  const std::int64_t sys = std::time(nullptr);
  // The two clocks are read one after the other, so a second may pass in between; two seconds of
  // slack cover that.
  EXPECT_LE(std::abs(now.Unix() - sys), 2);
  EXPECT_FALSE(now.IsZero());
}

TEST(Time, DatesAndTimesOfDay) {
  auto d = ParseDate("2024-02-29");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->RFC3339(), "2024-02-29T00:00:00Z");
  // The date is midnight at the given offset, which in UTC is 20:00 on 4 March; DateString still
  // says the 5th because it reads the parts at the time's own offset.
  auto local = ParseDate("2024-03-05", 4 * kHour);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->RFC3339(), "2024-03-05T00:00:00+04:00");
  EXPECT_EQ(local->DateString(), "2024-03-05");

  for (const char* s : {"2023-02-29", "2024-13-01", "2024-00-10", "2024-01-32", "2024-1-01",
                        "24-01-01", "2024/01/01", "2024-01-01 ", " 2024-01-01", "2024-01-0a",
                        "2024-01-01T00:00:00Z", ""}) {
    EXPECT_FALSE(ParseDate(s)) << s;
  }
  EXPECT_EQ(ParseDate("2024-1-1").error().Message(),
            "неверная дата «2024-1-1»: нужен формат ГГГГ-ММ-ДД");

  // Used in both directions, so the texts need two-digit hours as FormatTimeOfDay writes them;
  // 09:05 is 9 * 60 + 5 = 545.
  struct Case {
    const char* s;
    int minutes;
  } good[] = {{"00:00", 0}, {"09:05", 545}, {"23:59", 1439}, {"12:30", 750}};
  for (const auto& c : good) {
    auto m = ParseTimeOfDay(c.s);
    ASSERT_TRUE(m) << c.s;
    EXPECT_EQ(*m, c.minutes);
    EXPECT_EQ(FormatTimeOfDay(c.minutes), c.s);
  }
  EXPECT_EQ(ParseTimeOfDay("9:05").value(), 545);  // a one-digit hour, as stored files have it
  for (const char* s : {"24:00", "23:60", "009:05", ":05", "09:5", "0905", "09:05:00", "09-05",
                        " 09:05", "+9:05", "09:0x", ""}) {
    EXPECT_FALSE(ParseTimeOfDay(s)) << s;
  }
  EXPECT_EQ(ParseTimeOfDay("25:00").error().Message(),
            "неверное время «25:00»: нужен формат ЧЧ:ММ");
  // 24 * 60 + 5 = 1445 wraps to 5 minutes.
  EXPECT_EQ(FormatTimeOfDay(24 * 60 + 5), "00:05");
  // A plain C++ remainder would leave -1 here; the result has to be brought up to 1439, which is
  // 23:59.
  EXPECT_EQ(FormatTimeOfDay(-1), "23:59");
}

}  // namespace
}  // namespace orbalt::base

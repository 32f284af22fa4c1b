// Points in time as the stored documents, pages and peers carry them: an instant to the
// nanosecond together with the UTC offset it was observed in, printed as RFC 3339 with the
// fraction's trailing zeros dropped (the shortest text that keeps every nanosecond). The offset is
// part of the value because a time read from a file must be written back exactly as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbalt::base {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z: what an unset time is written as.
  constexpr Time() = default;

  // The current instant with the local offset of the machine (localtime_r, tm_gmtoff).
  static Time Now();
  // The instant `sec` seconds plus `nsec` nanoseconds after 1970-01-01 UTC, with offset 0.
  static Time FromUnix(std::int64_t sec, std::int64_t nsec = 0);
  // The civil time at `offset` seconds east of UTC; parts out of range carry over
  // (month 13 is January of the next year, second 60 the next minute), so that callers can add
  // to any part without normalising it themselves.
  static Time Date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                   int nsec = 0, int offset = 0);
  // The local midnight that begins a calendar day, at the machine's offset then; parts out of
  // range carry over as in Date. A day that begins with a clock change begins at the first
  // instant that exists.
  static Time LocalMidnight(int year, int month, int day);
  // Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction "." and digits (digits past the
  // ninth are dropped), then "Z" or "+hh:mm"/"-hh:mm"; upper-case "T" and "Z" only. The offset
  // is kept.
  static Result<Time> Parse(std::string_view s);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  std::int64_t Unix() const { return sec_ - kUnixToInternal; }
  std::int64_t UnixMilli() const { return Unix() * 1000 + nsec_ / 1000000; }
  // Meaningful between the years 1678 and 2262, the span that 64-bit nanoseconds can hold.
  std::int64_t UnixNano() const { return Unix() * 1000000000 + nsec_; }
  // Seconds east of UTC.
  int Offset() const { return offset_; }

  // The same instant seen at another offset.
  Time In(int offset) const;
  Time UTC() const { return In(0); }
  // The same instant at the machine's local offset for that instant.
  Time Local() const;

  Time Add(std::chrono::nanoseconds d) const;
  // t - u, saturated at the limits of nanoseconds (about 292 years), so that a far-off time gives
  // the longest duration, never one of the wrong sign.
  std::chrono::nanoseconds Sub(Time u) const;

  // Instant comparisons; the offsets do not matter.
  bool Equal(Time u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
  bool Before(Time u) const { return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_); }
  bool After(Time u) const { return u.Before(*this); }
  int Compare(Time u) const { return Before(u) ? -1 : After(u) ? 1 : 0; }
  // The same instant AND the same offset (values that print the same).
  bool operator==(const Time&) const = default;

  // Date and clock parts at the time's own offset.
  int Year() const;
  int Month() const;     // 1..12
  int Day() const;       // 1..31
  int Weekday() const;   // 0 Sunday .. 6 Saturday
  int YearDay() const;   // 1..366
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nsec_; }

  // "2006-01-02T15:04:05.999999999-07:00": no fraction when it is zero, "Z" for offset 0.
  std::string RFC3339() const;
  // "2006-01-02" at the time's own offset.
  std::string DateString() const;
  // "15:04" at the time's own offset.
  std::string HourMinute() const;
  // "Sun, 06 Dec 2026 09:05:00 GMT": RFC 1123 in GMT with English names whatever the locale,
  // as HTTP and SIP dates and cookie expiries are written.
  std::string RFC1123() const;

  friend Time operator+(Time t, std::chrono::nanoseconds d) { return t.Add(d); }
  friend Time operator-(Time t, std::chrono::nanoseconds d) { return t.Add(-d); }
  friend std::chrono::nanoseconds operator-(Time t, Time u) { return t.Sub(u); }

 private:
  // Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
  static constexpr std::int64_t kUnixToInternal = 62135596800;

  std::int64_t sec_ = 0;    // seconds since 0001-01-01T00:00:00Z
  std::int32_t nsec_ = 0;   // 0..999999999
  std::int32_t offset_ = 0;
};

// A date "YYYY-MM-DD" exactly (four, two and two digits, a real calendar day), as midnight at
// `offset` seconds east of UTC.
Result<Time> ParseDate(std::string_view s, int offset = 0);
// A time of day "HH:MM" (00:00 to 23:59; the hour may also be one digit, "9:30", as the stored
// configurations were written) as minutes since midnight.
Result<int> ParseTimeOfDay(std::string_view s);
// Minutes since midnight (taken modulo a day) as "HH:MM".
std::string FormatTimeOfDay(int minutes);

}  // namespace orbalt::base

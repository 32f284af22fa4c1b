#include "base/time.h"

#include <ctime>
#include <limits>
#include <mutex>

#include "base/utf8.h"

namespace orbalt::base {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1000000000;
// Days from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kUnixDaysToInternal = 719162;

constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
constexpr std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, any day number).
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + (d - 1);
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

constexpr Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

constexpr bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr int DaysIn(int month, std::int64_t year) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Optional '-', then at least `width` digits.
void AppendInt(std::string& b, std::int64_t x, int width) {
  std::uint64_t u = static_cast<std::uint64_t>(x);
  if (x < 0) {
    b.push_back('-');
    u = 0 - u;
  }
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = n; i < width; ++i) b.push_back('0');
  while (n > 0) b.push_back(digits[--n]);
}

// Every look at the machine's time zone goes through this lock. The C library guards its zone
// with a lock of its own, but mktime reloads the zone on each call while TZ is unset, freeing
// and copying its record, and the race detector cannot see the library's lock.
std::mutex& zoneLock() {
  static std::mutex m;
  return m;
}

int LocalOffsetAt(std::int64_t unixSec) {
  const std::time_t t = static_cast<std::time_t>(unixSec);
  std::tm tm{};
  std::lock_guard lock(zoneLock());
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string Quoted(std::string_view s) {
  std::string q = "«";
  q.append(CutRunes(s, 64)).append("»");
  return q;
}

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Number(std::string_view s) {
  int x = 0;
  for (char c : s) x = x * 10 + (c - '0');
  return x;
}

}  // namespace

Time Time::Now() {
  std::timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t = FromUnix(ts.tv_sec, ts.tv_nsec);
  t.offset_ = LocalOffsetAt(ts.tv_sec);
  return t;
}

Time Time::FromUnix(std::int64_t sec, std::int64_t nsec) {
  sec += FloorDiv(nsec, kNanosPerSecond);
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<std::int32_t>(FloorMod(nsec, kNanosPerSecond));
  return t;
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int nsec,
                int offset) {
  std::int64_t y = year + FloorDiv(std::int64_t{month} - 1, 12);
  const int m = static_cast<int>(FloorMod(std::int64_t{month} - 1, 12)) + 1;
  const std::int64_t days = DaysFromCivil(y, m, day);
  const std::int64_t local = days * kSecondsPerDay + std::int64_t{hour} * 3600 +
                             std::int64_t{minute} * 60 + second;
  Time t = FromUnix(local - offset, nsec);
  t.offset_ = offset;
  return t;
}

Result<Time> Time::Parse(std::string_view s) {
  const auto bad = [&] {
    return Fail("неверное время " + Quoted(s) + ": нужен формат RFC 3339");
  };
  constexpr std::string_view kLayout = "2006-01-02T15:04:05";
  if (s.size() < kLayout.size()) return bad();
  const std::string_view date = s.substr(0, kLayout.size());
  if (date[4] != '-' || date[7] != '-' || date[10] != 'T' || date[13] != ':' || date[16] != ':') {
    return bad();
  }
  for (std::size_t i : {0, 5, 8, 11, 14, 17}) {
    if (!Digits(date.substr(i, i == 0 ? 4 : 2))) return bad();
  }
  const int year = Number(date.substr(0, 4));
  const int month = Number(date.substr(5, 2));
  const int day = Number(date.substr(8, 2));
  const int hour = Number(date.substr(11, 2));
  const int minute = Number(date.substr(14, 2));
  const int second = Number(date.substr(17, 2));
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  std::string_view rest = s.substr(kLayout.size());

  int nsec = 0;
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // Nine digits count; further ones are dropped, being finer than a nanosecond.
    const std::string_view frac = rest.substr(1, std::min<std::size_t>(n - 1, 9));
    nsec = Number(frac);
    for (std::size_t i = frac.size(); i < 9; ++i) nsec *= 10;
    rest.remove_prefix(n);
  }

  int offset = 0;
  if (rest != "Z") {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' ||
        !Digits(rest.substr(1, 2)) || !Digits(rest.substr(4, 2))) {
      return bad();
    }
    const int oh = Number(rest.substr(1, 2));
    const int om = Number(rest.substr(4, 2));
    if (oh > 23 || om > 59) return bad();
    offset = (oh * 60 + om) * 60 * (rest[0] == '-' ? -1 : 1);
  }
  return Date(year, month, day, hour, minute, second, nsec, offset);
}

Time Time::In(int offset) const {
  Time t = *this;
  t.offset_ = offset;
  return t;
}

Time Time::LocalMidnight(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_isdst = -1;
  std::time_t t;
  {
    std::lock_guard lock(zoneLock());
    t = std::mktime(&tm);
  }
  return FromUnix(t).Local();
}

Time Time::Local() const { return In(LocalOffsetAt(Unix())); }

Time Time::Add(std::chrono::nanoseconds d) const {
  const std::int64_t ns = d.count();
  Time t = *this;
  t.sec_ += ns / kNanosPerSecond;
  std::int64_t n = std::int64_t{nsec_} + ns % kNanosPerSecond;
  if (n < 0) {
    n += kNanosPerSecond;
    --t.sec_;
  } else if (n >= kNanosPerSecond) {
    n -= kNanosPerSecond;
    ++t.sec_;
  }
  t.nsec_ = static_cast<std::int32_t>(n);
  return t;
}

std::chrono::nanoseconds Time::Sub(Time u) const {
  using Limits = std::numeric_limits<std::int64_t>;
  std::int64_t d = 0;
  if (!__builtin_mul_overflow(sec_ - u.sec_, kNanosPerSecond, &d) &&
      !__builtin_add_overflow(d, std::int64_t{nsec_} - u.nsec_, &d)) {
    return std::chrono::nanoseconds(d);
  }
  return std::chrono::nanoseconds(Before(u) ? Limits::min() : Limits::max());
}

namespace {

struct Parts {
  Civil date;
  std::int64_t days;        // since 1970-01-01, local
  std::int64_t secOfDay;
};

Parts Split(std::int64_t internalSec, int offset) {
  const std::int64_t local = internalSec + offset;
  const std::int64_t days = FloorDiv(local, kSecondsPerDay) - kUnixDaysToInternal;
  return {CivilFromDays(days), days, FloorMod(local, kSecondsPerDay)};
}

}  // namespace

int Time::Year() const { return static_cast<int>(Split(sec_, offset_).date.year); }
int Time::Month() const { return Split(sec_, offset_).date.month; }
int Time::Day() const { return Split(sec_, offset_).date.day; }
int Time::Weekday() const {
  // 1970-01-01 was a Thursday.
  return static_cast<int>(FloorMod(Split(sec_, offset_).days + 4, 7));
}
int Time::YearDay() const {
  const Parts p = Split(sec_, offset_);
  return static_cast<int>(p.days - DaysFromCivil(p.date.year, 1, 1) + 1);
}
int Time::Hour() const { return static_cast<int>(Split(sec_, offset_).secOfDay / 3600); }
int Time::Minute() const { return static_cast<int>(Split(sec_, offset_).secOfDay / 60 % 60); }
int Time::Second() const { return static_cast<int>(Split(sec_, offset_).secOfDay % 60); }

std::string Time::RFC3339() const {
  const Parts p = Split(sec_, offset_);
  std::string b;
  b.reserve(36);
  AppendInt(b, p.date.year, 4);
  b.push_back('-');
  AppendInt(b, p.date.month, 2);
  b.push_back('-');
  AppendInt(b, p.date.day, 2);
  b.push_back('T');
  AppendInt(b, p.secOfDay / 3600, 2);
  b.push_back(':');
  AppendInt(b, p.secOfDay / 60 % 60, 2);
  b.push_back(':');
  AppendInt(b, p.secOfDay % 60, 2);
  if (nsec_ != 0) {
    char frac[10] = ".";
    int n = nsec_;
    for (int i = 9; i >= 1; --i, n /= 10) frac[i] = static_cast<char>('0' + n % 10);
    int len = 10;
    while (frac[len - 1] == '0') --len;
    b.append(frac, static_cast<std::size_t>(len));
  }
  if (offset_ == 0) {
    b.push_back('Z');
    return b;
  }
  // Whole minutes, truncated toward zero: RFC 3339 has no seconds in an offset.
  int zone = offset_ / 60;
  if (zone < 0) {
    b.push_back('-');
    zone = -zone;
  } else {
    b.push_back('+');
  }
  AppendInt(b, zone / 60, 2);
  b.push_back(':');
  AppendInt(b, zone % 60, 2);
  return b;
}

std::string Time::DateString() const {
  const Parts p = Split(sec_, offset_);
  std::string b;
  AppendInt(b, p.date.year, 4);
  b.push_back('-');
  AppendInt(b, p.date.month, 2);
  b.push_back('-');
  AppendInt(b, p.date.day, 2);
  return b;
}

std::string Time::HourMinute() const {
  return FormatTimeOfDay(static_cast<int>(Split(sec_, offset_).secOfDay / 60));
}

std::string Time::RFC1123() const {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Time u = UTC();
  std::string b(kDays[u.Weekday()]);
  b.append(", ");
  AppendInt(b, u.Day(), 2);
  b.push_back(' ');
  b.append(kMonths[u.Month() - 1]);
  b.push_back(' ');
  AppendInt(b, u.Year(), 4);
  b.push_back(' ');
  AppendInt(b, u.Hour(), 2);
  b.push_back(':');
  AppendInt(b, u.Minute(), 2);
  b.push_back(':');
  AppendInt(b, u.Second(), 2);
  b.append(" GMT");
  return b;
}

Result<Time> ParseDate(std::string_view s, int offset) {
  if (s.size() == 10 && s[4] == '-' && s[7] == '-' && Digits(s.substr(0, 4)) &&
      Digits(s.substr(5, 2)) && Digits(s.substr(8, 2))) {
    const int year = Number(s.substr(0, 4));
    const int month = Number(s.substr(5, 2));
    const int day = Number(s.substr(8, 2));
    if (month >= 1 && month <= 12 && day >= 1 && day <= DaysIn(month, year)) {
      return Time::Date(year, month, day, 0, 0, 0, 0, offset);
    }
  }
  return Fail("неверная дата " + Quoted(s) + ": нужен формат ГГГГ-ММ-ДД");
}

Result<int> ParseTimeOfDay(std::string_view s) {
  const std::size_t colon = s.find(':');
  if ((colon == 1 || colon == 2) && s.size() == colon + 3 && Digits(s.substr(0, colon)) &&
      Digits(s.substr(colon + 1))) {
    const int hour = Number(s.substr(0, colon));
    const int minute = Number(s.substr(colon + 1));
    if (hour <= 23 && minute <= 59) return hour * 60 + minute;
  }
  return Fail("неверное время " + Quoted(s) + ": нужен формат ЧЧ:ММ");
}

std::string FormatTimeOfDay(int minutes) {
  const auto m = static_cast<int>(FloorMod(minutes, 24 * 60));
  std::string b;
  AppendInt(b, m / 60, 2);
  b.push_back(':');
  AppendInt(b, m % 60, 2);
  return b;
}

}  // namespace orbalt::base

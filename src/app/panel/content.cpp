/*
 * Works out how to answer a request for stored content and supplies what such an answer needs,
 * without sending anything itself. planContent takes the request's fields, the content's size and
 * its modification time, and returns a status, header fields to add or drop, and a body made of
 * literal text and byte ranges. It checks preconditions first, with parseHTTPDate reading their
 * dates, and only then lets parseRange decide which bytes are asked for. contentDisposition
 * separately builds the field that carries a file name. For recordings, fixWAV wraps the file in a
 * wavFix, whose reads give a rebuilt 44-byte header followed by the file's own data.
 */
#include "app/panel/content.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.h"

namespace orbalt::app {

namespace {

// Serves both as the ceiling at which digits saturates and as the last position of a range with an
// open end.
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits only, saturating: a last position past anything real is still a valid one.
std::optional<std::int64_t> digits(std::string_view s) {
  // Rejecting empty input is what makes "bytes=-" malformed: both of its sides are empty.
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so the signed value never overflows. With v = 922337203685477580 a
    // digit 7 still gives exactly the maximum, while an 8 saturates; once there, v stays there.
    v = v > (kMaxInt - (c - '0')) / 10 ? kMaxInt : v * 10 + (c - '0');
  }
  return v;
}

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Months count from 1, and the match is exact in case: "nov" is not a month.
std::optional<int> monthOf(std::string_view s) {
  for (int i = 0; i < 12; ++i) {
    if (s == kMonths[static_cast<std::size_t>(i)]) return i + 1;
  }
  return std::nullopt;
}

std::optional<int> fixedNumber(std::string_view s) {
  // Four digits at most, so the cast to int below can't lose anything.
  if (s.empty() || s.size() > 4) return std::nullopt;
  auto v = digits(s);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

// "08:49:37" into its three numbers.
bool clockOf(std::string_view s, int& h, int& m, int& sec) {
  // The length check comes first because it makes the fixed indexes and substrings below valid.
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  auto hh = fixedNumber(s.substr(0, 2));
  auto mm = fixedNumber(s.substr(3, 2));
  auto ss = fixedNumber(s.substr(6, 2));
  // A second of 60 is accepted for leap seconds. The outputs are written only after all three
  // numbers pass.
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return false;
  h = *hh;
  m = *mm;
  sec = *ss;
  return true;
}

// Runs of spaces count as one separator, so the padded day in "Nov  6" still gives two fields. The
// results are views into s and live no longer than its buffer.
std::vector<std::string_view> fieldsOf(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<std::int64_t> unixOf(int year, int month, int day, int h, int m, int s) {
  // The month needs no check here, as the callers take it from monthOf, which gives 1 to 12.
  if (day < 1 || day > 31 || year < 1) return std::nullopt;
  // A day beyond the month's end carries over: 31 April becomes 1 May, whose day 1 differs from
  // 31, and the date is refused.
  const base::Time t = base::Time::Date(year, month, day, h, m, s);
  if (t.Day() != day) return std::nullopt;  // 31 April and the like
  return t.Unix();
}

}  // namespace

// One malformed element makes the whole field count as absent, and so do overlapping ranges; the
// caller then sends everything. Unsatisfiable means the field was well formed but no range touches
// the content.
rangeAsk parseRange(std::string_view field, std::int64_t size) {
  rangeAsk whole;
  constexpr std::string_view kUnit = "bytes=";
  if (field.size() < kUnit.size() || !base::EqualFold(field.substr(0, kUnit.size()), kUnit)) return whole;
  std::string_view rest = field.substr(kUnit.size());
  std::vector<byteRange> ranges;
  bool any = false;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view spec = trimOWS(rest.substr(0, comma));
    // Empty list elements are skipped, so "bytes=0-1,,5-6" is valid, but a list of nothing but
    // commas leaves any false and is ignored.
    if (!spec.empty()) {
      any = true;
      const auto dash = spec.find('-');
      if (dash == std::string_view::npos) return whole;
      const std::string_view first = trimOWS(spec.substr(0, dash));
      const std::string_view last = trimOWS(spec.substr(dash + 1));
      if (first.empty()) {
        // The last n bytes: all of them when the content is shorter, none for n = 0.
        auto n = digits(last);
        if (!n) return whole;
        if (*n > 0 && size > 0) {
          // With a size of 1000, "-300" gives start 700 and length 300, and "-5000" gives all 1000
          // bytes from 0.
          const std::int64_t len = std::min(*n, size);
          ranges.push_back({size - len, len});
        }
      } else {
        auto from = digits(first);
        if (!from) return whole;
        std::int64_t to = kMaxInt;
        if (!last.empty()) {
          auto l = digits(last);
          if (!l || *l < *from) return whole;
          to = *l;
        }
        // Last positions are inclusive, hence the + 1: for a size of 1000, "900-5000" is cut to
        // 999 and gives 100 bytes. A range starting past the end is dropped without spoiling the
        // others.
        if (*from < size) ranges.push_back({*from, std::min(to, size - 1) - *from + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any) return whole;
  // Reached with any set, so valid ranges were asked for and all of them fell outside the content.
  if (ranges.empty()) return {rangeAsk::Unsatisfiable, {}};
  // Overlapping ranges, or more bytes than the content holds, are worth no partial answer.
  std::vector<byteRange> sorted = ranges;
  // Sorts a copy, because the answer sends the ranges in the order they were asked for.
  std::sort(sorted.begin(), sorted.end(), [](const byteRange& a, const byteRange& b) { return a.start < b.start; });
  std::int64_t total = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Once sorted, comparing neighbours is enough. Ranges that only touch are allowed: 0-99 and
    // 100-199 give 100 < 0 + 100, which is false.
    if (i > 0 && sorted[i].start < sorted[i - 1].start + sorted[i - 1].length) return whole;
    total += sorted[i].length;
  }
  if (total > size) return whole;
  return {rangeAsk::Partial, std::move(ranges)};
}

// The number of fields tells the three forms apart: 6, 4 or 5. The weekday is checked only for its
// length and comma, not against the date.
std::optional<std::int64_t> parseHTTPDate(std::string_view s) {
  const auto f = fieldsOf(s);
  int h = 0;
  int m = 0;
  int sec = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',' && f[5] == "GMT" && f[1].size() == 2 &&
      f[3].size() == 4) {
    auto day = fixedNumber(f[1]);
    auto month = monthOf(f[2]);
    auto year = fixedNumber(f[3]);
    if (!day || !month || !year || !clockOf(f[4], h, m, sec)) return std::nullopt;
    return unixOf(*year, *month, *day, h, m, sec);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT".
  if (f.size() == 4 && f[0].size() > 4 && f[0].back() == ',' && f[3] == "GMT" && f[1].size() == 9 &&
      f[1][2] == '-' && f[1][6] == '-') {
    auto day = fixedNumber(f[1].substr(0, 2));
    auto month = monthOf(f[1].substr(3, 3));
    auto yy = fixedNumber(f[1].substr(7, 2));
    if (!day || !month || !yy || !clockOf(f[2], h, m, sec)) return std::nullopt;
    // Two-digit years from 69 on belong to the 1900s: 94 is 1994, 69 is 1969 and 68 is 2068.
    return unixOf(*yy >= 69 ? 1900 + *yy : 2000 + *yy, *month, *day, h, m, sec);
  }
  // asctime: "Sun Nov  6 08:49:37 1994".
  if (f.size() == 5 && f[0].size() == 3 && f[2].size() <= 2 && f[4].size() == 4) {
    auto month = monthOf(f[1]);
    auto day = fixedNumber(f[2]);
    auto year = fixedNumber(f[4]);
    if (!day || !month || !year || !clockOf(f[3], h, m, sec)) return std::nullopt;
    return unixOf(*year, *month, *day, h, m, sec);
  }
  return std::nullopt;
}

contentPlan planContent(const contentAsk& ask, std::int64_t size, std::optional<base::Time> modified,
                        std::string_view type, std::string_view boundary) {
  contentPlan p;
  const bool get = ask.method == "GET" || ask.method == "HEAD";
  std::optional<std::int64_t> mod;
  // Kept in whole seconds, as HTTP dates have no fraction; otherwise content could look newer than
  // its own Last-Modified. A zero time counts as unknown, which turns off the field and the date
  // conditions.
  if (modified && !modified->IsZero() && modified->Unix() != 0) mod = modified->Unix();
  if (mod) p.fields.emplace_back("Last-Modified", base::Time::FromUnix(*mod).RFC1123());

  // Preconditions in the standard's order; without an entity tag only "*" matches one.
  auto anyStar = [](std::string_view list) {
    while (!list.empty()) {
      const auto comma = list.find(',');
      if (trimOWS(list.substr(0, comma)) == "*") return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return false;
  };
  // Ends the plan with no body and has the content's describing fields dropped. Last-Modified,
  // added earlier, stays in the answer.
  auto bare = [&p](int status) {
    p.status = status;
    p.drop = {"Content-Type", "Content-Disposition"};
    return p;
  };
  // If-Match silences If-Unmodified-Since even when it passes, and If-None-Match does the same to
  // If-Modified-Since below. A date that can't be parsed is ignored.
  if (const auto im = ask.field("If-Match"); !im.empty()) {
    if (!anyStar(im)) return bare(412);
  } else if (const auto ius = ask.field("If-Unmodified-Since"); !ius.empty() && mod) {
    if (auto t = parseHTTPDate(ius); t && *mod > *t) return bare(412);
  }
  if (const auto inm = ask.field("If-None-Match"); !inm.empty()) {
    if (anyStar(inm)) return bare(get ? 304 : 412);
  } else if (const auto ims = ask.field("If-Modified-Since"); get && !ims.empty() && mod) {
    // Equality counts as unchanged: a client that sends back the Last-Modified it was given gets
    // 304.
    if (auto t = parseHTTPDate(ims); t && *mod <= *t) return bare(304);
  }

  const std::string contentType = type.empty() ? "application/octet-stream" : std::string(type);
  p.fields.emplace_back("Accept-Ranges", "bytes");

  rangeAsk ranges;
  if (const auto range = ask.field("Range"); get && !range.empty()) {
    bool apply = true;
    if (const auto ir = trimOWS(ask.field("If-Range")); !ir.empty()) {
      // An entity tag never matches (none is given); a date must be the modification time.
      const auto t = ir.front() == '"' || ir.starts_with("W/") ? std::nullopt : parseHTTPDate(ir);
      // When If-Range doesn't match, ranges keeps its default and the full content goes out with
      // 200, so a client never joins parts of two versions.
      apply = t && mod && *t == *mod;
    }
    if (apply) ranges = parseRange(range, size);
  }

  switch (ranges.kind) {
    case rangeAsk::Whole:
      p.status = 200;
      p.fields.emplace_back("Content-Type", contentType);
      if (size > 0) p.body.push_back({{}, 0, size});
      p.length = static_cast<std::uint64_t>(size);
      break;
    case rangeAsk::Unsatisfiable:
      p.status = 416;
      p.fields.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      p.drop = {"Content-Type", "Content-Disposition"};
      break;
    case rangeAsk::Partial:
      p.status = 206;
      if (ranges.ranges.size() == 1) {
        const byteRange& r = ranges.ranges[0];
        // The last position is inclusive: start 700 and length 300 of 1000 bytes give "bytes
        // 700-999/1000".
        p.fields.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
        p.fields.emplace_back("Content-Type", contentType);
        p.body.push_back({{}, r.start, r.length});
        p.length = static_cast<std::uint64_t>(r.length);
        break;
      }
      p.fields.emplace_back("Content-Type", fmt::format("multipart/byteranges; boundary={}", boundary));
      for (std::size_t i = 0; i < ranges.ranges.size(); ++i) {
        const byteRange& r = ranges.ranges[i];
        // The line break before a boundary belongs to the delimiter, so it is left out for the
        // first part. The content's own type moves into each part, as the answer's field names the
        // multipart type.
        p.body.push_back({fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                                      i == 0 ? "" : "\r\n", boundary, r.start, r.start + r.length - 1, size,
                                      contentType),
                          0, 0});
        p.body.push_back({{}, r.start, r.length});
      }
      p.body.push_back({fmt::format("\r\n--{}--\r\n", boundary), 0, 0});
      // A piece is either text or a range. parseRange never returns an empty range, so a length
      // above 0 is enough to tell them apart.
      for (const auto& piece : p.body) p.length += piece.length > 0 ? piece.length : piece.text.size();
      break;
  }
  return p;
}

std::string urlPathEscape(std::string_view s) {
  std::string out;
  // Works byte by byte and unsigned, so each byte of a UTF-8 character gets its own two-digit
  // escape; a slash is escaped too, as %2F.
  for (const unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A name of plain characters goes in one quoted parameter. Any other name gets an ASCII fallback
// plus the exact name percent-encoded in filename*.
std::string contentDisposition(std::string_view type, std::string_view name) {
  auto plain = [](char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '_' || c == '.' || c == '(' || c == ')';
  };
  std::string fallback;
  bool allPlain = true;
  for (std::size_t i = 0; i < name.size();) {
    const base::Rune r = base::DecodeRune(name, i);
    if (plain(r.cp) && r.size == 1) {
      fallback += static_cast<char>(r.cp);
    } else {
      // One underscore per decoded character, not per byte: "Анна.wav" falls back to "____.wav".
      fallback += '_';
      allPlain = false;
    }
    i += r.size;
  }
  // Needs no escaping, since plain admits neither quotes nor backslashes nor control characters.
  if (allPlain) return fmt::format("{}; filename=\"{}\"", type, name);
  return fmt::format("{}; filename=\"{}\"; filename*=UTF-8''{}", type, fallback, urlPathEscape(name));
}

// ---- Recordings with a rebuilt header.

namespace {

// Lowest byte first, as WAV requires: 8000 is 0x1F40 and is stored as 40 1F 00 00.
void putLE(std::array<std::uint8_t, 44>& h, std::size_t at, std::uint32_t v, int width) {
  for (int i = 0; i < width; ++i) h[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Takes the file over and returns either the same file or a wrapper that owns it. Files that are
// too short, can't be read in full or lack the two markers are returned as they came.
std::unique_ptr<vault::File> fixWAV(std::unique_ptr<vault::File> file) {
  const std::int64_t size = file->Size();
  if (size < 44) return file;
  std::array<std::uint8_t, 44> stored{};
  if (file->ReadAt(stored, 0).n != stored.size()) return file;
  // "data" at byte 36 means that the samples start at 44; with any other layout the new header
  // would overwrite real content.
  if (std::memcmp(stored.data(), "RIFF", 4) != 0 || std::memcmp(stored.data() + 36, "data", 4) != 0) return file;
  // The sizes count from the file's real size (as the format has it, in 32 bits).
  const auto size32 = static_cast<std::uint32_t>(size);
  std::array<std::uint8_t, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size leaves out the first 8 bytes and the data size all 44: a file of 16044 bytes
  // gets 16036 here and 16000 below.
  putLE(h, 4, size32 - 8, 4);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  putLE(h, 16, 16, 4);
  // These fields are fixed, not copied from the stored header: PCM, one channel, 8000 samples a
  // second of 16 bits, hence 2 bytes a frame and 16000 bytes a second.
  putLE(h, 20, 1, 2);
  putLE(h, 22, 1, 2);
  putLE(h, 24, 8000, 4);
  putLE(h, 28, 16000, 4);
  putLE(h, 32, 2, 2);
  putLE(h, 34, 16, 2);
  std::memcpy(h.data() + 36, "data", 4);
  putLE(h, 40, size32 - 44, 4);
  return std::make_unique<wavFix>(std::move(file), h);
}

// Shared by Read and ReadAt, and leaves pos_ alone. A request across the border is served from
// both sides: 10 bytes at 40 take 4 from the header and 6 from the file at 44.
base::IoResult wavFix::fill(std::span<std::uint8_t> out, std::int64_t offset) {
  base::IoResult r;
  if (offset >= size_ || out.empty()) return r;
  if (offset < 44) {
    const auto n = std::min<std::size_t>(out.size(), static_cast<std::size_t>(44 - offset));
    std::memcpy(out.data(), header_.data() + offset, n);
    r.n = n;
    offset += static_cast<std::int64_t>(n);
  }
  if (r.n < out.size() && offset < size_) {
    auto more = file_->ReadAt(out.subspan(r.n), offset);
    r.n += more.n;
    // The file's end of data is not passed on, because the two callers report it under different
    // rules.
    if (more.err && !more.Eof()) r.err = more.err;
  }
  return r;
}

base::IoResult wavFix::Read(std::span<std::uint8_t> out) {
  if (pos_ >= size_) return {0, base::ErrEOF};
  auto r = fill(out, pos_);
  pos_ += static_cast<std::int64_t>(r.n);
  // Reports the end only when nothing at all was read; a short read succeeds, and the next call
  // gives the end.
  if (r.n == 0 && !r.err && !out.empty()) r.err = base::ErrEOF;
  return r;
}

base::IoResult wavFix::ReadAt(std::span<std::uint8_t> out, std::int64_t offset) {
  if (offset < 0) return {0, base::Error("negative position")};
  auto r = fill(out, offset);
  // Unlike Read, any short result here carries the end-of-file error, so a caller can tell a full
  // buffer from a partial one.
  if (r.n < out.size() && !r.err) r.err = base::ErrEOF;
  return r;
}

// whence 0 counts from the start, 1 from the current position and 2 from the end. Every failure
// returns before pos_ is set, so the position survives it.
base::Result<std::int64_t> wavFix::Seek(std::int64_t offset, int whence) {
  std::int64_t target = 0;
  switch (whence) {
    case 0:
      target = offset;
      break;
    case 1:
      if (__builtin_add_overflow(pos_, offset, &target)) return base::Fail("invalid position");
      break;
    case 2:
      if (__builtin_add_overflow(size_, offset, &target)) return base::Fail("invalid position");
      break;
    default:
      return base::Fail("invalid whence");
  }
  if (target < 0) return base::Fail("negative position");
  // A target past the end is accepted; the next Read then reports the end.
  pos_ = target;
  return pos_;
}

}  // namespace orbalt::app

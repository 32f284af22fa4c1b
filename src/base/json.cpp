#include "base/json.h"

#include <locale.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"

namespace orbalt::base::json::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// The deepest nesting read, which keeps hostile input from exhausting the stack and memory while
// leaving any real document far inside it.
constexpr int kMaxDepth = 10000;

// ASCII bytes written as they are inside a string: everything printable except the quote, the
// backslash and the three characters HTML gives a meaning to. DEL passes unchanged: it is
// printable enough for JSON, and stored documents already hold it that way.
constexpr std::array<bool, 128> kSafe = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

void AppendEscapedByte(std::string& out, unsigned char b) {
  out.append("\\u00");
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

std::string ShowByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b > 0x20 && b < 0x7F) return std::string("'") + c + "'";
  std::string s = "0x";
  s.push_back(kHex[b >> 4]);
  s.push_back(kHex[b & 0xF]);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that a string holds as they stand in the text: printable ASCII except the quote and
// the backslash. Any other byte ends the quick scan and is looked at closely.
constexpr std::array<bool, 256> kPlainInString = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

// The length of the valid UTF-8 sequence at s[i] (a byte of 0x80 or more), or 0 where
// DecodeRune would see an invalid byte: a bad lead or continuation byte, a sequence cut by the
// end of the text, an overlong form, a surrogate, or a code point past U+10FFFF. The last three
// show in the second byte, whose range depends on the first.
std::size_t Utf8SequenceAt(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = byte(0);
  std::size_t size = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    if (lead == 0xE0) low = 0xA0;   // below U+0800
    if (lead == 0xED) high = 0x9F;  // U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) low = 0x90;   // below U+10000
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - i < size || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < size; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
  }
  return size;
}

// Marks (0x80) the bytes of an eight-byte word that kPlainInString refuses: quotes,
// backslashes, bytes below 0x20 and bytes of 0x80 and up. The marks below 0x20 and of a zero
// byte come from the usual subtraction test, (x - 0x01..01) & ~x & 0x80..80; a borrow can mark
// a byte wrongly only above one that is rightly marked, so the lowest mark is always right.
std::uint64_t NonPlainBytes(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const auto zeroBytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  return zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\')) |
         ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh);
}

// Where the run of bytes from `j` that a string takes over unchanged ends: at a quote, a
// backslash, a control character, a byte that is not valid UTF-8, or the end of the text.
// Plain ASCII goes eight bytes at a time (the word test needs the first byte lowest).
std::size_t PlainRunEnd(std::string_view s, std::size_t j) {
  constexpr bool kWords = std::endian::native == std::endian::little;
  const std::size_t n = s.size();
  while (j < n) {
    if (kWords && n - j >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + j, sizeof w);
      const std::uint64_t marks = NonPlainBytes(w);
      if (marks == 0) {
        j += 8;
        continue;
      }
      j += static_cast<std::size_t>(std::countr_zero(marks)) / 8;
    } else if (kPlainInString[static_cast<unsigned char>(s[j])]) {
      ++j;
      continue;
    }
    // s[j] is a quote, a backslash, a control character or the start of a longer sequence; a
    // run of such sequences (a word in Cyrillic) is checked in one go.
    if (static_cast<unsigned char>(s[j]) < 0x80) break;
    do {
      const std::size_t size = Utf8SequenceAt(s, j);
      if (size == 0) return j;
      j += size;
    } while (j < n && static_cast<unsigned char>(s[j]) >= 0x80);
  }
  return j;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EndsScalar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ']' || c == '}' ||
         c == ':';
}

bool Ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string Shorten(std::string_view literal) {
  constexpr std::size_t kMax = 64;
  if (literal.size() <= kMax) return std::string(literal);
  return std::string(literal.substr(0, kMax)) + "…";
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kSafe[b]) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        // The two short forms, as every other short escape is written; stored documents that
        // hold \u0008 and \u000c read the same.
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          AppendEscapedByte(out, b);
      }
      start = ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (r.cp == kRuneError && r.size == 1) {
      out.append(s.substr(start, i - start));
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // Valid JSON, but they end a line in JavaScript, which breaks pages that embed the text.
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      out.append(s.substr(start, i - start));
      out.append("\\u202");
      out.push_back(kHex[r.cp & 0xF]);
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void AppendFloat(std::string& out, double f) {
  if (f == 0) {
    out.append(std::signbit(f) ? "-0" : "0");
    return;
  }
  // The shortest digits that read back as the same double, so that a number written and read
  // again is the same number and the same text.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const double a = std::fabs(f);
  // The exponent form only far from 1, where the plain form would run long.
  if (a < 1e-6 || a >= 1e21) {
    // "e-07" becomes "e-7"; positive exponents keep their sign and two digits, the form stored
    // documents and the pages already hold.
    const std::size_t n = sci.size();
    if (sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  // Plain form from the same digits: std::to_chars in fixed form would print the exact value
  // of large numbers (…567168) where the shortest digits padded with zeros (…567000) are what
  // reads back as the same double.
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
  if (mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const int n = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  if (point >= n) {
    out.append(digits).append(static_cast<std::size_t>(point - n), '0');
  } else if (point > 0) {
    out.append(digits, 0, static_cast<std::size_t>(point))
        .append(".")
        .append(digits, static_cast<std::size_t>(point));
  } else {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  }
}

// ---- Writer ----

void Writer::Newline() {
  out_.push_back('\n');
  out_.append(prefix_);
  for (int i = 0; i < depth_; ++i) out_.append(indent_);
}

void Writer::Unsupported(std::string message) {
  if (strict_ && !error_) error_ = Error(std::move(message));
}

void Writer::Int(std::int64_t v) {
  Pending();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Uint(std::uint64_t v) {
  Pending();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Float(double f) {
  if (!std::isfinite(f)) {
    Unsupported(std::string("JSON: недопустимое число ") +
                (std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf"));
    Null();
    return;
  }
  Pending();
  AppendFloat(out_, f);
}

void Writer::Time(const base::Time& t) {
  Pending();
  const std::string s = t.RFC3339();
  if (strict_) {
    const int year = t.Year();
    if (year < 0 || year > 9999) {
      Unsupported("JSON: время " + s + " не записывается: год вне диапазона 0–9999");
    } else if (std::abs(t.Offset() / 60) / 60 >= 24) {
      Unsupported("JSON: время " + s + " не записывается: смещение пояса больше 23 часов");
    }
  }
  out_.push_back('"');
  out_.append(s);
  out_.push_back('"');
}

void Writer::RawValue(std::string_view text) {
  Reader check(text);
  if (!check.Skip() || !check.Finish()) {
    Unsupported("JSON: неверное значение Raw: " + check.TakeError().Message());
    Null();
    return;
  }
  // Re-emitted token by token so that it is compacted or indented like the rest, with the
  // same escapes inside strings as every other string written.
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++i;
        break;
      case '{':
      case '[':
        Open(c);
        ++i;
        break;
      case '}':
      case ']':
        Close(c);
        ++i;
        break;
      case ',':
        Comma();
        ++i;
        break;
      case ':':
        Colon();
        ++i;
        break;
      case '"': {
        Pending();
        out_.push_back('"');
        for (++i;;) {
          const char d = text[i];
          if (d == '"') {
            out_.push_back('"');
            ++i;
            break;
          }
          if (d == '\\') {
            out_.append(text.substr(i, 2));
            i += 2;
          } else if (d == '<' || d == '>' || d == '&') {
            AppendEscapedByte(out_, static_cast<unsigned char>(d));
            ++i;
          } else if (d == '\xE2' && i + 2 < n && text[i + 1] == '\x80' &&
                     (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out_.append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
            i += 3;
          } else {
            out_.push_back(d);
            ++i;
          }
        }
        break;
      }
      default: {
        Pending();
        std::size_t j = i;
        while (j < n && !EndsScalar(text[j])) ++j;
        out_.append(text.substr(i, j - i));
        i = j;
      }
    }
  }
}

// ---- numbers and field names ----

IntStatus ParseInt(std::string_view literal, std::int64_t min, std::int64_t max,
                   std::int64_t& out) {
  if (literal.find_first_of(".eE") != std::string_view::npos) return IntStatus::kNotInteger;
  std::int64_t v = 0;
  const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (res.ec == std::errc::result_out_of_range || (res.ec == std::errc() && (v < min || v > max))) {
    return IntStatus::kRange;
  }
  if (res.ec != std::errc() || res.ptr != literal.data() + literal.size()) {
    return IntStatus::kNotInteger;
  }
  out = v;
  return IntStatus::kOk;
}

IntStatus ParseUint(std::string_view literal, std::uint64_t max, std::uint64_t& out) {
  if (literal.find_first_of(".eE") != std::string_view::npos) return IntStatus::kNotInteger;
  if (!literal.empty() && literal[0] == '-') return IntStatus::kRange;
  std::uint64_t v = 0;
  const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (res.ec == std::errc::result_out_of_range || (res.ec == std::errc() && v > max)) {
    return IntStatus::kRange;
  }
  if (res.ec != std::errc() || res.ptr != literal.data() + literal.size()) {
    return IntStatus::kNotInteger;
  }
  out = v;
  return IntStatus::kOk;
}

bool ParseDouble(std::string_view literal, double& out) {
  double v = 0;
  const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (res.ec == std::errc()) {
    out = v;
    return true;
  }
  if (res.ec != std::errc::result_out_of_range) return false;
  // Out of range either way: too large is an error, too small rounds to zero (or the nearest
  // subnormal), which strtod in the C locale tells apart.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string s(literal);
  v = strtod_l(s.c_str(), nullptr, cLocale);
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

FieldIndex::FieldIndex(std::span<const std::string_view> names) : names_(names) {
  lowered_.reserve(names.size());  // folded_ points into these strings
  for (std::size_t i = 0; i < names.size(); ++i) {
    exact_.emplace(names[i], i);  // keeps the first of two equal names
    if (!Ascii(names[i])) {
      unicode_.push_back(i);
      continue;
    }
    std::string& low = lowered_.emplace_back(names[i]);
    for (char& c : low) c = AsciiLower(c);
    folded_.emplace(low, i);
  }
}

std::size_t FieldIndex::Find(std::string_view key) const {
  if (auto it = exact_.find(key); it != exact_.end()) return it->second;
  constexpr std::size_t npos = std::string_view::npos;
  // A key with other than ASCII characters may still match an ASCII name ("\u212A" folds to
  // "k"), so it is compared with every name.
  char buf[64];
  if (key.size() > sizeof buf || !Ascii(key)) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (EqualFold(names_[i], key)) return i;
    }
    return npos;
  }
  for (std::size_t k = 0; k < key.size(); ++k) buf[k] = AsciiLower(key[k]);
  std::size_t best = npos;
  if (auto it = folded_.find(std::string_view(buf, key.size())); it != folded_.end()) {
    best = it->second;
  }
  for (std::size_t i : unicode_) {
    if (i < best && EqualFold(names_[i], key)) return i;
  }
  return best;
}

// ---- Reader ----

Kind Reader::KindOf(char c) {
  switch (c) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
      return Kind::kTrue;
    case 'f':
      return Kind::kFalse;
    case 'n':
      return Kind::kNull;
    default:
      return c == '-' || IsDigit(c) ? Kind::kNumber : Kind::kBad;
  }
}

bool Reader::Eof() {
  failed_ = syntax_ = true;
  at_ = in_.size();
  reason_ = message_ = "неожиданный конец данных";
  return false;
}

bool Reader::SyntaxError(std::size_t at, std::string what) {
  if (at >= in_.size()) return Eof();
  failed_ = syntax_ = true;
  at_ = at;
  reason_ = std::move(what);
  message_ = reason_ + " (байт " + std::to_string(at + 1) + ")";
  return false;
}

bool Reader::Unexpected() {
  if (pos_ >= in_.size()) return Eof();
  return SyntaxError(pos_, "недопустимый символ " + ShowByte(in_[pos_]));
}

bool Reader::TypeError(std::string message) {
  failed_ = true;
  syntax_ = false;
  message_ = std::move(message);
  return false;
}

bool Reader::Deeper() {
  if (++depth_ <= kMaxDepth) return true;
  failed_ = syntax_ = true;
  at_ = pos_;
  reason_ = message_ = "вложенность глубже " + std::to_string(kMaxDepth) + " уровней";
  return false;
}

bool Reader::Expect(char c) {
  SkipSpace();
  if (pos_ >= in_.size() || in_[pos_] != c) return Unexpected();
  ++pos_;
  return true;
}

bool Reader::Literal() {
  const char c = in_[pos_];
  const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (pos_ + k >= in_.size()) return Eof();
    if (in_[pos_ + k] != word[k]) {
      pos_ += k;
      return Unexpected();
    }
  }
  pos_ += word.size();
  return true;
}

bool Reader::Number(std::string_view& literal) {
  const std::size_t n = in_.size();
  std::size_t i = pos_;
  const auto digits = [&] {
    if (i >= n) return Eof();
    if (!IsDigit(in_[i])) {
      pos_ = i;
      return Unexpected();
    }
    while (i < n && IsDigit(in_[i])) ++i;
    return true;
  };
  if (in_[i] == '-') ++i;
  if (i < n && in_[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && in_[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (in_[i] == 'e' || in_[i] == 'E')) {
    ++i;
    if (i < n && (in_[i] == '+' || in_[i] == '-')) ++i;
    if (!digits()) return false;
  }
  literal = in_.substr(pos_, i - pos_);
  pos_ = i;
  return true;
}

bool Reader::String(std::string_view& view, std::string& scratch) {
  const std::size_t n = in_.size();
  const std::size_t begin = pos_ + 1;
  std::size_t j = PlainRunEnd(in_, begin);
  // Most strings need no decoding: the view then points into the text.
  if (j < n && in_[j] == '"') {
    view = in_.substr(begin, j - begin);
    pos_ = j + 1;
    return true;
  }
  // Otherwise the string is built in `scratch`: each escape or invalid byte is decoded by
  // itself, and the plain runs between them are copied whole.
  scratch.assign(in_.substr(begin, j - begin));
  while (true) {
    if (j >= n) return Eof();
    const auto c = static_cast<unsigned char>(in_[j]);
    if (c == '"') {
      view = scratch;
      pos_ = j + 1;
      return true;
    }
    if (c < 0x20) {
      pos_ = j;
      return Unexpected();
    }
    if (c == '\\') {
      if (!Escape(j, scratch)) return false;
    } else {
      AppendRune(scratch, kRuneError);  // a byte that is not valid UTF-8
      ++j;
    }
    const std::size_t runEnd = PlainRunEnd(in_, j);
    scratch.append(in_.substr(j, runEnd - j));
    j = runEnd;
  }
}

bool Reader::Escape(std::size_t& j, std::string& scratch) {
  const std::size_t n = in_.size();
  if (j + 1 >= n) return Eof();
  const char e = in_[j + 1];
  switch (e) {
    case '"':
    case '\\':
    case '/':
      scratch.push_back(e);
      break;
    case 'b':
      scratch.push_back('\b');
      break;
    case 'f':
      scratch.push_back('\f');
      break;
    case 'n':
      scratch.push_back('\n');
      break;
    case 'r':
      scratch.push_back('\r');
      break;
    case 't':
      scratch.push_back('\t');
      break;
    case 'u':
      break;
    default:
      pos_ = j + 1;
      return Unexpected();
  }
  if (e != 'u') {
    j += 2;
    return true;
  }
  const auto hex4 = [&](std::size_t at, int& value) {
    value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (at + k >= n) return Eof();
      const int h = HexValue(in_[at + k]);
      if (h < 0) {
        pos_ = at + k;
        return Unexpected();
      }
      value = value * 16 + h;
    }
    return true;
  };
  int u = 0;
  if (!hex4(j + 2, u)) return false;
  j += 6;
  if (u >= 0xD800 && u < 0xE000) {
    // A pair makes one code point; anything else is U+FFFD, as invalid UTF-8 is.
    int low = 0;
    if (u < 0xDC00 && j + 6 <= n && in_[j] == '\\' && in_[j + 1] == 'u' && hex4(j + 2, low) &&
        low >= 0xDC00 && low < 0xE000) {
      AppendRune(scratch, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                              (static_cast<char32_t>(low) - 0xDC00));
      j += 6;
    } else {
      if (failed_) return false;
      AppendRune(scratch, kRuneError);
    }
  } else {
    AppendRune(scratch, static_cast<char32_t>(u));
  }
  return true;
}

bool Reader::String(std::string& out) {
  std::string_view view;
  if (!String(view, out)) return false;
  if (view.data() != out.data()) out.assign(view);
  return true;
}

bool Reader::RawString(std::string_view& content) {
  const std::size_t begin = pos_;
  std::string_view view;
  if (!String(view, scratch_)) return false;
  content = in_.substr(begin + 1, pos_ - begin - 2);
  return true;
}

bool Reader::Skip(std::string_view* raw) {
  if (failed_) return false;
  SkipSpace();
  const std::size_t start = pos_;
  std::string open;  // the containers entered so far, '{' or '['
  std::string_view ignored;
  const auto key = [&] {
    SkipSpace();
    if (pos_ >= in_.size() || in_[pos_] != '"') return Unexpected();
    return String(ignored, scratch_) && Expect(':');
  };
  while (true) {
    switch (Peek()) {
      case Kind::kObject:
      case Kind::kArray: {
        const char c = in_[pos_++];
        if (!Deeper()) return false;
        open.push_back(c);
        SkipSpace();
        if (pos_ < in_.size() && in_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          --depth_;
          open.pop_back();
          break;
        }
        if (c == '{' && !key()) return false;
        continue;
      }
      case Kind::kString:
        if (!String(ignored, scratch_)) return false;
        break;
      case Kind::kNumber:
        if (!Number(ignored)) return false;
        break;
      case Kind::kTrue:
      case Kind::kFalse:
      case Kind::kNull:
        if (!Literal()) return false;
        break;
      default:
        return Unexpected();
    }
    // After a value: close what ends here, then go on to the next value, if any.
    while (true) {
      if (open.empty()) {
        if (raw != nullptr) *raw = in_.substr(start, pos_ - start);
        return true;
      }
      SkipSpace();
      if (pos_ >= in_.size()) return Eof();
      const char c = in_[pos_];
      if (c == (open.back() == '{' ? '}' : ']')) {
        ++pos_;
        --depth_;
        open.pop_back();
        continue;
      }
      if (c != ',') return Unexpected();
      ++pos_;
      if (open.back() == '{' && !key()) return false;
      break;
    }
  }
}

bool Reader::BeginObject() {
  ++pos_;
  return Deeper();
}

bool Reader::BeginArray() {
  ++pos_;
  return Deeper();
}

int Reader::NextKey(bool& first, std::string_view& key, std::string& scratch,
                    std::string_view expected) {
  SkipSpace();
  if (pos_ >= in_.size()) return Eof(), -1;
  char c = in_[pos_];
  if (c == '}' && first) {
    ++pos_;
    --depth_;
    return 0;
  }
  if (!first) {
    if (c == '}') {
      ++pos_;
      --depth_;
      return 0;
    }
    if (c != ',') return Unexpected(), -1;
    ++pos_;
    SkipSpace();
    if (pos_ >= in_.size()) return Eof(), -1;
    c = in_[pos_];
  }
  first = false;
  if (c != '"') return Unexpected(), -1;
  const std::size_t end = pos_ + 1 + expected.size();  // where its closing quote would be
  if (!expected.empty() && end < in_.size() && in_[end] == '"' && in_[pos_ + 1] == expected[0] &&
      in_.compare(pos_ + 1, expected.size(), expected) == 0) {
    key = expected;
    pos_ = end + 1;
  } else if (!String(key, scratch)) {
    return -1;
  }
  if (!Expect(':')) return -1;
  return 1;
}

int Reader::NextElement(bool& first) {
  SkipSpace();
  if (pos_ >= in_.size()) return Eof(), -1;
  const char c = in_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return 0;
  }
  if (!first) {
    if (c != ',') return Unexpected(), -1;
    ++pos_;
  }
  first = false;
  return 1;
}

bool Reader::Finish() {
  SkipSpace();
  if (pos_ >= in_.size()) return true;
  return Unexpected();
}

bool Reader::Mismatch(std::string_view expected) {
  std::string_view got;
  switch (Peek()) {
    case Kind::kEnd:
      return Eof();
    case Kind::kBad:
      return Unexpected();
    case Kind::kString:
      got = "получена строка";
      break;
    case Kind::kNumber:
      got = "получено число";
      break;
    case Kind::kObject:
      got = "получен объект";
      break;
    case Kind::kArray:
      got = "получен массив";
      break;
    default:
      got = "получено логическое значение";
  }
  return TypeError(std::string(expected) + ", " + std::string(got));
}

bool Reader::NotInteger(std::string_view literal, IntStatus status) {
  if (status == IntStatus::kNotInteger) {
    return TypeError("ожидалось целое число, получено число " + Shorten(literal));
  }
  return TypeError("число " + Shorten(literal) + " вне допустимого диапазона");
}

bool Reader::ValueError(const Error& e) { return TypeError(e.Message()); }

Error Reader::TakeError() {
  if (!syntax_) {
    // A broken text is named as broken: a syntax error further on is reported in preference to
    // the wrong value met first.
    Reader check(in_);
    if (!check.Skip() || !check.Finish()) return check.TakeError();
  }
  std::string m = "JSON: ";
  // A syntax error is placed by its byte offset; keys only make sense for a wrong value.
  if (!syntax_ && !path_.empty()) {
    m.append("ключ \"");
    for (std::size_t k = path_.size(); k-- > 0;) {
      if (pathIsIndex_[k]) {
        m.append("[").append(path_[k]).append("]");
      } else {
        if (k + 1 != path_.size()) m.push_back('.');
        m.append(path_[k]);
      }
    }
    m.append("\": ");
  }
  m.append(message_);
  return Error(std::move(m));
}

}  // namespace orbalt::base::json::detail

namespace orbalt::base::json {

std::optional<SyntaxFault> FindSyntaxFault(std::string_view text) {
  detail::Reader r(text);
  if (r.Skip() && r.Finish()) return std::nullopt;
  SyntaxFault f;
  f.offset = r.FaultAt();
  f.reason = r.FaultReason();
  for (std::size_t i = 0; i < f.offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++f.line;
      f.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++f.column;  // a continuation byte is part of the character before it
    }
  }
  return f;
}

}  // namespace orbalt::base::json

// The machinery behind base/json.h: a writer that lays tokens out compact or indented, a reader
// that scans the text once without building a tree, and one codec per member type. Include
// base/json.h, not this header.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace orbalt::base::json::detail {

// Appends `s` as a quoted JSON string with the escapes of the one exact form (see json.h).
void AppendQuoted(std::string& out, std::string_view s);
// Whether `s` is written between quotes unchanged.
constexpr bool PlainASCII(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}
// Appends a finite double in its shortest form (see json.h).
void AppendFloat(std::string& out, double f);

class Writer {
 public:
  Writer(std::string_view prefix, std::string_view indent, bool pretty, bool strict)
      : prefix_(prefix), indent_(indent), pretty_(pretty), strict_(strict) {
    out_.reserve(256);
  }

  void Open(char c) {
    Pending();
    out_.push_back(c);
    needIndent_ = pretty_;
  }
  void Close(char c) {
    if (pretty_) {
      if (needIndent_) {
        needIndent_ = false;  // an empty [] or {} stays on one line
      } else {
        --depth_;
        Newline();
      }
    }
    out_.push_back(c);
  }
  void Comma() {
    out_.push_back(',');
    if (pretty_) Newline();
  }
  void Colon() {
    out_.push_back(':');
    if (pretty_) out_.push_back(' ');
  }
  void Null() {
    Pending();
    out_.append("null");
  }
  void Bool(bool b) {
    Pending();
    out_.append(b ? "true" : "false");
  }
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Float(double f);
  void String(std::string_view s) {
    Pending();
    AppendQuoted(out_, s);
  }
  // A record's key and its colon; `plain` when the name needs no escaping.
  void Key(std::string_view name, bool plain) {
    Pending();
    if (plain) {
      out_.push_back('"');
      out_.append(name);
      out_.push_back('"');
    } else {
      AppendQuoted(out_, name);
    }
    Colon();
  }
  void Time(const base::Time& t);
  void RawValue(std::string_view text);

  std::string Take() { return std::move(out_); }
  std::optional<Error> TakeError() { return std::move(error_); }

 private:
  void Pending() {
    if (needIndent_) {
      needIndent_ = false;
      ++depth_;
      Newline();
    }
  }
  void Newline();
  void Unsupported(std::string message);

  std::string out_;
  std::string_view prefix_;
  std::string_view indent_;
  bool pretty_;
  bool strict_;
  bool needIndent_ = false;
  int depth_ = 0;
  std::optional<Error> error_;
};

enum class Kind : unsigned char { kEnd, kBad, kNull, kTrue, kFalse, kNumber, kString, kObject, kArray };

// What went wrong with a number read into an integer.
enum class IntStatus { kOk, kNotInteger, kRange };
IntStatus ParseInt(std::string_view literal, std::int64_t min, std::int64_t max, std::int64_t& out);
IntStatus ParseUint(std::string_view literal, std::uint64_t max, std::uint64_t& out);
// False when the number is too large for a double; small ones round to zero, since a value too
// small to hold is as good as none, while one too large would change its meaning.
bool ParseDouble(std::string_view literal, double& out);
// A record's field names, looked up by the exact name first, then ignoring case (the first field
// in table order wins), so that a document edited by hand with a key in another case still reads.
// Built once per record type.
class FieldIndex {
 public:
  explicit FieldIndex(std::span<const std::string_view> names);
  // The field's position in the table, or npos.
  std::size_t Find(std::string_view key) const;

 private:
  std::span<const std::string_view> names_;
  std::unordered_map<std::string_view, std::size_t> exact_;
  std::vector<std::string> lowered_;  // the ASCII names in lower case; exact_-like keys below
  std::unordered_map<std::string_view, std::size_t> folded_;
  std::vector<std::size_t> unicode_;  // names with other than ASCII characters
};

// A pull reader over the whole text. Every operation returns false (or -1) once an error is
// recorded; decoders then return false at once and TakeError builds the message.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // The kind of the next value, after white space; consumes nothing.
  Kind Peek() {
    SkipSpace();
    if (pos_ >= in_.size()) return Kind::kEnd;
    return KindOf(in_[pos_]);
  }
  // Consumes the literal true, false or null that Peek announced.
  bool Literal();
  bool Number(std::string_view& literal);
  // A string value; `view` points into the text or into `scratch`.
  bool String(std::string_view& view, std::string& scratch);
  bool String(std::string& out);
  // The bytes between the quotes, escapes left as they stand (times are parsed from these: a
  // time is plain ASCII, and one written with escapes is refused rather than guessed at).
  bool RawString(std::string_view& content);
  // Skips one value of any kind; `raw` receives its bytes.
  bool Skip(std::string_view* raw = nullptr);

  bool BeginObject();
  // 1: a key follows (its colon consumed); 0: the object ended; -1: error. `expected` is the
  // key the caller looks for next, a name that needs no escapes (or empty): when the text holds
  // exactly that name, `key` is set to `expected` itself and the string is not decoded.
  int NextKey(bool& first, std::string_view& key, std::string& scratch,
              std::string_view expected = {});
  bool BeginArray();
  // 1: an element follows; 0: the array ended; -1: error.
  int NextElement(bool& first);
  // Only white space may follow the top-level value.
  bool Finish();

  // The next value is not of the `expected` kind (a phrase: "ожидалась строка").
  bool Mismatch(std::string_view expected);
  bool NotInteger(std::string_view literal, IntStatus status);
  bool ValueError(const Error& e);
  bool Unexpected();
  // After a syntax error: the byte offset it was found at (the text's length when the text ends
  // too soon) and its reason without the offset.
  std::size_t FaultAt() const { return at_; }
  const std::string& FaultReason() const { return reason_; }
  // While an error unwinds: the key or index it happened under.
  void AddKey(std::string_view key) { path_.emplace_back(key); pathIsIndex_.push_back(false); }
  void AddIndex(std::size_t i) { path_.push_back(std::to_string(i)); pathIsIndex_.push_back(true); }
  Error TakeError();

 private:
  static Kind KindOf(char c);
  void SkipSpace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool Expect(char c);
  // Appends the escape at in_[j] (a backslash) to `scratch` and moves j past it.
  bool Escape(std::size_t& j, std::string& scratch);
  bool Eof();
  bool SyntaxError(std::size_t at, std::string what);
  bool TypeError(std::string message);
  bool Deeper();

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  bool syntax_ = false;
  std::size_t at_ = 0;
  std::string reason_;
  std::string message_;
  std::vector<std::string> path_;  // innermost first
  std::vector<bool> pathIsIndex_;
  std::string scratch_;
};

template <class T>
struct Codec {
  static_assert(sizeof(T) == 0, "this type has no JSON form; see base/json.h");
};

template <>
struct Codec<bool> {
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static bool Empty(bool v) { return !v; }
  static bool Decode(Reader& r, bool& v) {
    switch (r.Peek()) {
      case Kind::kTrue:
        v = true;
        return r.Literal();
      case Kind::kFalse:
        v = false;
        return r.Literal();
      case Kind::kNull:
        return r.Literal();
      default:
        return r.Mismatch("ожидалось логическое значение");
    }
  }
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                  !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <Integer T>
struct Codec<T> {
  static void Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static bool Empty(T v) { return v == 0; }
  static bool Decode(Reader& r, T& v) {
    const Kind k = r.Peek();
    if (k == Kind::kNull) return r.Literal();
    if (k != Kind::kNumber) return r.Mismatch("ожидалось целое число");
    std::string_view lit;
    if (!r.Number(lit)) return false;
    IntStatus st;
    if constexpr (std::is_signed_v<T>) {
      std::int64_t x = 0;
      st = ParseInt(lit, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x);
      if (st == IntStatus::kOk) v = static_cast<T>(x);
    } else {
      std::uint64_t x = 0;
      st = ParseUint(lit, std::numeric_limits<T>::max(), x);
      if (st == IntStatus::kOk) v = static_cast<T>(x);
    }
    return st == IntStatus::kOk || r.NotInteger(lit, st);
  }
};

template <>
struct Codec<double> {
  static void Encode(Writer& w, double v) { w.Float(v); }
  static bool Empty(double v) { return v == 0; }
  static bool Decode(Reader& r, double& v) {
    const Kind k = r.Peek();
    if (k == Kind::kNull) return r.Literal();
    if (k != Kind::kNumber) return r.Mismatch("ожидалось число");
    std::string_view lit;
    if (!r.Number(lit)) return false;
    return ParseDouble(lit, v) || r.NotInteger(lit, IntStatus::kRange);
  }
};

template <>
struct Codec<std::string> {
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static bool Empty(const std::string& v) { return v.empty(); }
  static bool Decode(Reader& r, std::string& v) {
    const Kind k = r.Peek();
    if (k == Kind::kString) return r.String(v);
    if (k == Kind::kNull) return r.Literal();
    return r.Mismatch("ожидалась строка");
  }
};

template <>
struct Codec<Time> {
  static void Encode(Writer& w, const Time& v) { w.Time(v); }
  static bool Empty(const Time&) { return false; }
  static bool Decode(Reader& r, Time& v) {
    const Kind k = r.Peek();
    if (k == Kind::kNull) return r.Literal();
    if (k != Kind::kString) return r.Mismatch("ожидалось время (строка RFC 3339)");
    std::string_view content;
    if (!r.RawString(content)) return false;
    auto t = Time::Parse(content);
    if (!t) return r.ValueError(t.error());
    v = *t;
    return true;
  }
};

template <>
struct Codec<Raw> {
  static void Encode(Writer& w, const Raw& v) {
    if (v.text.empty()) {
      w.Null();
    } else {
      w.RawValue(v.text);
    }
  }
  static bool Empty(const Raw& v) { return v.text.empty(); }
  static bool Decode(Reader& r, Raw& v) {
    std::string_view raw;
    if (!r.Skip(&raw)) return false;
    v.text.assign(raw);
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::Encode(w, *v);
    } else {
      w.Null();
    }
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
  static bool Decode(Reader& r, std::optional<T>& v) {
    if (r.Peek() == Kind::kNull) {
      v.reset();
      return r.Literal();
    }
    if (!v) v.emplace();
    return Codec<T>::Decode(r, *v);
  }
};

// Elements of List<bool> are bits, not bools; they go through a temporary.
template <class T, class Ref>
bool DecodeElement(Reader& r, Ref&& element) {
  if constexpr (std::is_same_v<T, bool>) {
    bool b = element;
    if (!Codec<bool>::Decode(r, b)) return false;
    element = b;
    return true;
  } else {
    return Codec<T>::Decode(r, element);
  }
}

template <class T, class Range>
void EncodeArray(Writer& w, const Range& v) {
  w.Open('[');
  bool first = true;
  for (const auto& e : v) {
    if (!first) w.Comma();
    first = false;
    Codec<T>::Encode(w, e);
  }
  w.Close(']');
}

// Runs element(i) for each element of the array the reader stands at; `count` gets their number.
template <class F>
bool ForEachElement(Reader& r, std::size_t& count, F&& element) {
  if (!r.BeginArray()) return false;
  bool first = true;
  for (count = 0;; ++count) {
    const int more = r.NextElement(first);
    if (more == 0) return true;
    if (more < 0) return false;
    if (!element(count)) {
      r.AddIndex(count);
      return false;
    }
  }
}

// Runs member(key) for each key of the object the reader stands at, in document order.
// `expected`, when given, is the key the caller looks for next (see Reader::NextKey); member
// may change it.
template <class F>
bool ForEachKey(Reader& r, F&& member, const std::string_view* expected = nullptr) {
  if (!r.BeginObject()) return false;
  bool first = true;
  std::string_view key;
  std::string scratch;
  while (true) {
    const int more =
        r.NextKey(first, key, scratch, expected != nullptr ? *expected : std::string_view());
    if (more == 0) return true;
    if (more < 0 || !member(key)) return false;
  }
}

template <class T>
struct Codec<List<T>> {
  static void Encode(Writer& w, const List<T>& v) {
    if (v.IsNull()) {
      w.Null();
    } else {
      EncodeArray<T>(w, v);
    }
  }
  static bool Empty(const List<T>& v) { return v.empty(); }
  static bool Decode(Reader& r, List<T>& v) {
    const Kind k = r.Peek();
    if (k == Kind::kNull) {
      v.SetNull();
      return r.Literal();
    }
    if (k != Kind::kArray) return r.Mismatch("ожидался массив");
    std::size_t n = 0;
    const bool ok = ForEachElement(r, n, [&](std::size_t i) {
      if (i == v.size()) v.emplace_back();
      return DecodeElement<T>(r, v[i]);
    });
    if (!ok) return false;
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
    if (v.empty()) v.SetEmpty();
    return true;
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static void Encode(Writer& w, const std::array<T, N>& v) { EncodeArray<T>(w, v); }
  static bool Empty(const std::array<T, N>&) { return N == 0; }
  // A shorter array zeroes the remaining elements; extra elements are skipped.
  static bool Decode(Reader& r, std::array<T, N>& v) {
    const Kind k = r.Peek();
    if (k == Kind::kNull) return r.Literal();
    if (k != Kind::kArray) return r.Mismatch("ожидался массив");
    std::size_t n = 0;
    const bool ok = ForEachElement(
        r, n, [&](std::size_t i) { return i < N ? Codec<T>::Decode(r, v[i]) : r.Skip(); });
    if (!ok) return false;
    for (std::size_t i = n; i < N; ++i) v[i] = T{};
    return true;
  }
};

template <class V>
struct Codec<Map<V>> {
  static void Encode(Writer& w, const Map<V>& v) {
    if (v.IsNull()) {
      w.Null();
      return;
    }
    w.Open('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) w.Comma();
      first = false;
      w.String(key);
      w.Colon();
      Codec<V>::Encode(w, value);
    }
    w.Close('}');
  }
  static bool Empty(const Map<V>& v) { return v.empty(); }
  // Keys already in the map stay; each key in the text gets a fresh value.
  static bool Decode(Reader& r, Map<V>& v) {
    const Kind k = r.Peek();
    if (k == Kind::kNull) {
      v.SetNull();
      return r.Literal();
    }
    if (k != Kind::kObject) return r.Mismatch("ожидался объект");
    if (v.empty()) v.SetEmpty();
    return ForEachKey(r, [&](std::string_view key) {
      V value{};
      if (!Codec<V>::Decode(r, value)) {
        r.AddKey(key);
        return false;
      }
      v.insert_or_assign(std::string(key), std::move(value));
      return true;
    });
  }
};

template <Record R>
struct Codec<R> {
  static constexpr auto kNames = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
      R::kJsonFields);
  static_assert(
      [] {
        for (std::size_t i = 0; i < kNames.size(); ++i) {
          for (std::size_t j = i + 1; j < kNames.size(); ++j) {
            if (kNames[i] == kNames[j]) return false;
          }
        }
        return true;
      }(),
      "two fields of this record have the same JSON name");
  // Names that need no escaping (all of them, in practice) are written as they are.
  static constexpr auto kPlain = [] {
    std::array<bool, kNames.size()> plain{};
    for (std::size_t i = 0; i < kNames.size(); ++i) plain[i] = PlainASCII(kNames[i]);
    return plain;
  }();

  static void Encode(Writer& w, const R& v) {
    w.Open('{');
    bool first = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (EncodeField(w, v, std::get<I>(R::kJsonFields), kPlain[I], first), ...);
    }(std::make_index_sequence<kNames.size()>());
    w.Close('}');
  }
  static bool Empty(const R&) { return false; }
  static bool Decode(Reader& r, R& v) {
    const Kind k = r.Peek();
    if (k == Kind::kNull) return r.Literal();
    if (k != Kind::kObject) return r.Mismatch("ожидался объект");
    // Documents we wrote list the keys in table order, leaving out empty ones: the field after
    // the last one decoded is the one expected next.
    std::size_t next = 0;
    std::string_view expected = Expected(0);
    return ForEachKey(
        r,
        [&](std::string_view key) {
          static const FieldIndex index(kNames);
          // NextKey hands back `expected` itself when the text held that name.
          const bool asExpected = !expected.empty() && key.data() == expected.data();
          const std::size_t idx = asExpected ? next : index.Find(key);
          if (idx == std::string_view::npos) return r.Skip();
          next = idx + 1;
          expected = Expected(next);
          if (!DecodeField(r, v, idx, std::make_index_sequence<kNames.size()>())) {
            r.AddKey(kNames[idx]);
            return false;
          }
          return true;
        },
        &expected);
  }

 private:
  // The name of field i when it can be matched as it stands in the text.
  static constexpr std::string_view Expected(std::size_t i) {
    return i < kNames.size() && kPlain[i] ? kNames[i] : std::string_view();
  }

  template <class F>
  static void EncodeField(Writer& w, const R& v, const F& f, bool plain, bool& first) {
    const auto& m = v.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if (f.omitEmpty && Codec<M>::Empty(m)) return;
    if (!first) w.Comma();
    first = false;
    w.Key(f.name, plain);
    Codec<M>::Encode(w, m);
  }

  template <std::size_t... I>
  static bool DecodeField(Reader& r, R& v, std::size_t idx, std::index_sequence<I...>) {
    bool ok = true;
    (void)((idx == I ? (ok = DecodeMember(r, v.*(std::get<I>(R::kJsonFields).member)), true)
                     : false) ||
           ...);
    return ok;
  }
  template <class M>
  static bool DecodeMember(Reader& r, M& m) {
    return Codec<M>::Decode(r, m);
  }
};

}  // namespace orbalt::base::json::detail

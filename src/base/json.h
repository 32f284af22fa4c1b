// JSON in one exact form, because stored documents, the browser pages and peers compare bytes:
// records keep their field order, maps are sorted by key bytes, "<", ">", "&", U+2028 and U+2029
// are escaped, invalid UTF-8 becomes U+FFFD, numbers take their shortest form, and a list or map
// that was never set is written as null.
//
// A record lists its fields once; encoding and decoding both follow that table:
//
//   struct WebAccess {
//     bool enabled = false;
//     std::string login;
//     std::string salt;
//     base::List<std::string> tags;
//     static constexpr auto kJsonFields = base::json::Fields(
//         base::json::Field("enabled", &WebAccess::enabled),
//         base::json::Field("login", &WebAccess::login),
//         base::json::OmitEmpty("salt", &WebAccess::salt),
//         base::json::Field("tags", &WebAccess::tags));
//   };
//
// Member types: bool, std::string, integers (range-checked), double, base::Time, records,
// List<T>, Map<V>, std::array<T, N> (a fixed-size array), std::optional<T> (a value that may be
// absent: absent is null) and json::Raw (a JSON value kept as text).
//
// Decoding works over the value it is given, the way documents are read over their defaults:
// keys missing from the text leave the field alone, null leaves a scalar, a time or a record
// alone and unsets a list, map or optional; a list's elements are decoded over the elements
// already there (so a stored list read over defaults keeps what the text leaves out of each
// element), elements past the old length start from T{}, and a map keeps the keys the text does
// not mention (a key the text names gets a fresh value).
// So a record's zero state should be its default-constructed state: defaults belong in a
// function that builds the default document.
//
// Any supported type can be encoded or decoded at the top level, not only records
// (Encode(List<Dest>{...}), Decode(text, Map<json::Raw>&)).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace orbalt::base {

// A container that also knows whether it was ever set, because stored documents tell a list or
// map never set (null) from an empty one ([] or {}): default-constructed it is null (written as null), while Empty(), one
// built from elements, from a plain container, or decoded from [] or {} is empty (written as []
// or {}). The flag only matters while the container is empty; adding and removing elements
// leaves it alone, so clear() on a list that came as [] still writes [].
template <class C>
class Nullable : public C {
 public:
  Nullable() = default;
  Nullable(std::initializer_list<typename C::value_type> init) : C(init), null_(false) {}
  Nullable(C c) : C(std::move(c)), null_(false) {}  // NOLINT: a plain container converts
  template <std::input_iterator It>
  Nullable(It first, It last) : C(first, last), null_(false) {}

  // No elements, written as [] or {}.
  static Nullable Empty() { return Nullable(C{}); }

  bool IsNull() const { return this->empty() && null_; }
  // No elements, written as null.
  void SetNull() {
    this->clear();
    null_ = true;
  }
  // No elements, written as [] or {}.
  void SetEmpty() {
    this->clear();
    null_ = false;
  }

  friend bool operator==(const Nullable& a, const Nullable& b) {
    return a.IsNull() == b.IsNull() && static_cast<const C&>(a) == static_cast<const C&>(b);
  }

 private:
  bool null_ = true;
};

// A list that knows whether it was ever set.
template <class T>
using List = Nullable<std::vector<T>>;
// A map from text keys, iterated in byte order, which is the order they are written in.
template <class V>
using Map = Nullable<std::map<std::string, V, std::less<>>>;

namespace json {

// A JSON value kept as its text, for parts of a document that are passed on unread: decoding stores the value's
// bytes as they stand in the document (null gives "null"); encoding writes the value compacted,
// with the same HTML escapes as every other string. An empty text is written as null and counts
// as empty for OmitEmpty.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

// One entry of a record's field table.
template <class R, class M>
struct FieldDef {
  std::string_view name;
  M R::*member;
  bool omitEmpty;
};

// A field that is always written.
template <class R, class M>
constexpr FieldDef<R, M> Field(std::string_view name, M R::*member) {
  return {name, member, false};
}
// A field left out when empty: false, 0, "", an empty or null list or map, an absent optional,
// an empty Raw. Records and times are never empty (the zero time is written, so readers always find the key).
template <class R, class M>
constexpr FieldDef<R, M> OmitEmpty(std::string_view name, M R::*member) {
  return {name, member, true};
}
// The table, in the order the keys are written.
template <class... F>
constexpr std::tuple<F...> Fields(F... fields) {
  return {fields...};
}

// A type with a field table.
template <class T>
concept Record = requires { T::kJsonFields; };

// Compact text, without a newline at the end. Never fails: a NaN or infinite number is written
// as null, a time outside the years 0..9999 as it prints, a Raw that is not valid JSON as null;
// TryEncode refuses those, for callers that must not store a value that will not read back.
template <class T>
std::string Encode(const T& value);
// Indented text: one element per line, each line after the first starting with prefix and one
// indent per level, empty [] and {} on one line.
template <class T>
std::string EncodeIndent(const T& value, std::string_view prefix, std::string_view indent);
template <class T>
Result<std::string> TryEncode(const T& value);
template <class T>
Result<std::string> TryEncodeIndent(const T& value, std::string_view prefix,
                                    std::string_view indent);

// Decodes `text` over `out`. All or nothing: on any error `out` is left exactly as it was (the
// decoding runs on a copy). A key matches a field by its exact name first, then ignoring case;
// keys are applied in document order, so a later duplicate wins; unknown keys are ignored.
// Errors are in Russian and name the key path ("extensions[2].web.login"); a syntax error
// anywhere in the text is reported in preference to a type error: a broken text is named as
// broken, not by the first value that happened to be wrong.
template <class T>
Result<> Decode(std::string_view text, T& out);
// Decodes the first value of `text` over `out` and ignores what follows it, as a stream
// decoder's first read does (a request body). An empty text fails as cut short.
template <class T>
Result<> DecodeFirst(std::string_view text, T& out);

// Where a text fails to be one JSON value, told the way a person finds it in an editor: the
// line and the column (both from 1, the column in characters, not bytes), the byte offset, and
// the reason. The end of a text cut short is the place just after its last character.
struct SyntaxFault {
  int line = 1;
  int column = 1;
  std::size_t offset = 0;
  std::string reason;
};
// Nothing when `text` is one valid value with only white space around it.
std::optional<SyntaxFault> FindSyntaxFault(std::string_view text);

}  // namespace json
}  // namespace orbalt::base

#include "base/json_detail.h"

namespace orbalt::base::json {

template <class T>
std::string Encode(const T& value) {
  detail::Writer w({}, {}, false, false);
  detail::Codec<T>::Encode(w, value);
  return w.Take();
}

template <class T>
std::string EncodeIndent(const T& value, std::string_view prefix, std::string_view indent) {
  detail::Writer w(prefix, indent, true, false);
  detail::Codec<T>::Encode(w, value);
  return w.Take();
}

template <class T>
Result<std::string> TryEncode(const T& value) {
  detail::Writer w({}, {}, false, true);
  detail::Codec<T>::Encode(w, value);
  if (auto err = w.TakeError()) return Fail(std::move(*err));
  return w.Take();
}

template <class T>
Result<std::string> TryEncodeIndent(const T& value, std::string_view prefix,
                                    std::string_view indent) {
  detail::Writer w(prefix, indent, true, true);
  detail::Codec<T>::Encode(w, value);
  if (auto err = w.TakeError()) return Fail(std::move(*err));
  return w.Take();
}

template <class T>
Result<> Decode(std::string_view text, T& out) {
  T copy = out;
  detail::Reader r(text);
  if (!detail::Codec<T>::Decode(r, copy) || !r.Finish()) return Fail(r.TakeError());
  out = std::move(copy);
  return {};
}

template <class T>
Result<> DecodeFirst(std::string_view text, T& out) {
  detail::Reader r(text);
  std::string_view first;
  if (!r.Skip(&first)) return Fail(r.TakeError());
  return Decode(first, out);
}

}  // namespace orbalt::base::json

/*
 * Pins down with GoogleTest cases how the json encoder and decoder treat C++ records, down to
 * exact bytes and exact error texts. Each record lists its keys in a static kJsonFields table, and
 * that one table drives both directions: Encode walks it in order, and Decode looks up incoming
 * keys in it. Filled() and kFilledJSON are the same document as a value and as text, so a change
 * to one needs the same change in the other. Further cases cover the null or empty state of List
 * and Map, decoding over values already present, and syntax fault positions. The tests share no
 * mutable state and can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace orbalt::base {
namespace {

using json::Field;
using json::Fields;
using json::OmitEmpty;
using namespace std::chrono_literals;

// ---- records shaped like the stored documents ----

struct Dest {
  std::string type;
  std::string id;
  bool operator==(const Dest&) const = default;
  // The order of entries here is the order of keys in the output, whatever the order of the
  // members, so swapping two entries breaks the expected texts below. The defaulted comparison
  // above lets tests compare whole records.
  static constexpr auto kJsonFields = Fields(Field("type", &Dest::type), Field("id", &Dest::id));
};

struct MenuOption {
  std::string digit;
  Dest dest;
  bool operator==(const MenuOption&) const = default;
  static constexpr auto kJsonFields =
      Fields(Field("digit", &MenuOption::digit), Field("dest", &MenuOption::dest));
};

// Nests a record (invalid) and a nullable list of records (options) inside a list element. This
// gives the error tests deep paths such as ivrs[0].options[0].dest.id.
struct Menu {
  std::string id;
  std::string name;
  std::int64_t timeout = 0;
  bool directDial = false;
  List<MenuOption> options;
  Dest invalid;
  bool operator==(const Menu&) const = default;
  static constexpr auto kJsonFields =
      Fields(Field("id", &Menu::id), Field("name", &Menu::name), Field("timeout", &Menu::timeout),
             Field("direct_dial", &Menu::directDial), Field("options", &Menu::options),
             Field("invalid", &Menu::invalid));
};

// changed uses plain Field while the others use OmitEmpty, so a record with nothing set still
// encodes as an object holding just the zero time.
struct BackupKey {
  std::string salt;
  std::int64_t iter = 0;
  std::string key;
  Time changed;
  bool fromAdmin = false;
  bool operator==(const BackupKey&) const = default;
  static constexpr auto kJsonFields =
      Fields(OmitEmpty("salt", &BackupKey::salt), OmitEmpty("iter", &BackupKey::iter),
             OmitEmpty("key", &BackupKey::key), Field("changed", &BackupKey::changed),
             OmitEmpty("from_admin", &BackupKey::fromAdmin));
};

struct DayHours {
  bool enabled = false;
  std::string from;
  std::string to;
  bool operator==(const DayHours&) const = default;
  static constexpr auto kJsonFields = Fields(
      Field("enabled", &DayHours::enabled), Field("from", &DayHours::from), Field("to", &DayHours::to));
};

// Combines nullable lists, a fixed array, a nullable map, a double and an optional record, so one
// round trip exercises these shapes together. Every key but backup_key is written even when its
// value is zero.
struct Settings {
  std::int64_t version = 0;
  std::string language;
  List<Menu> ivrs;
  List<std::string> modems;
  std::array<DayHours, 3> days{};
  Map<std::int64_t> dueHours;
  double seconds = 0;
  std::optional<BackupKey> backupKey;
  bool operator==(const Settings&) const = default;
  static constexpr auto kJsonFields =
      Fields(Field("version", &Settings::version), Field("language", &Settings::language),
             Field("ivrs", &Settings::ivrs), Field("modems", &Settings::modems),
             Field("days", &Settings::days), Field("due_hours", &Settings::dueHours),
             Field("seconds", &Settings::seconds), OmitEmpty("backup_key", &Settings::backupKey));
};

// The gaps and the disorder are deliberate inputs for kFilledJSON. modems stays unset and must
// come out as null, dueHours is listed out of key order and must come out sorted, and in backupKey
// just the time is set, so its other four keys must vanish.
Settings Filled() {
  Settings s;
  s.version = 4;
  s.language = "ru";
  Menu m;
  m.id = "a1";
  m.name = "Главное <меню>";
  m.timeout = 5;
  m.directDial = true;
  m.options = {MenuOption{"1", Dest{"ext", "101"}}, MenuOption{"#", Dest{"hangup", ""}}};
  m.invalid = Dest{"play", "s1"};
  s.ivrs = {m};
  s.days[0] = DayHours{true, "09:00", "18:00"};
  s.dueHours = {{"low", 168}, {"critical", 4}, {"high", 24}};
  s.seconds = 2.5;
  s.backupKey.emplace();
  // 500000000 nanoseconds is written as ".5", and an offset of 3 * 3600 seconds as "+03:00".
  s.backupKey->changed = Time::Date(2024, 3, 5, 9, 7, 3, 500000000, 3 * 3600);
  return s;
}

constexpr std::string_view kFilledJSON =
    R"({"version":4,"language":"ru","ivrs":[{"id":"a1","name":"Главное \u003cменю\u003e",)"
    R"("timeout":5,"direct_dial":true,"options":[{"digit":"1","dest":{"type":"ext","id":"101"}},)"
    R"({"digit":"#","dest":{"type":"hangup","id":""}}],"invalid":{"type":"play","id":"s1"}}],)"
    R"("modems":null,"days":[{"enabled":true,"from":"09:00","to":"18:00"},)"
    R"({"enabled":false,"from":"","to":""},{"enabled":false,"from":"","to":""}],)"
    R"("due_hours":{"critical":4,"high":24,"low":168},"seconds":2.5,)"
    R"("backup_key":{"changed":"2024-03-05T09:07:03.5+03:00"}})";

// Starts from a fresh Settings each time, so no case sees values left by another. Success becomes
// "ok", which lets a table hold successes and error texts in one column.
std::string DecodeError(std::string_view text) {
  Settings s;
  auto r = json::Decode(text, s);
  return r ? "ok" : r.error().Message();
}

// ---- encoding ----

TEST(JSONEncode, RecordsInFieldOrderMapsSortedNeverSetListsNull) {
  EXPECT_EQ(json::Encode(Filled()), kFilledJSON);
  // A default Settings shows the two kinds of absence: unset lists and maps are written as null,
  // while the absent optional under OmitEmpty loses its key altogether. The fixed array still
  // writes its three zero records.
  EXPECT_EQ(json::Encode(Settings{}),
            R"({"version":0,"language":"","ivrs":null,"modems":null,"days":[)"
            R"({"enabled":false,"from":"","to":""},{"enabled":false,"from":"","to":""},)"
            R"({"enabled":false,"from":"","to":""}],"due_hours":null,"seconds":0})");
}

// The input is a std::string with an explicit length of 7 where a NUL sits inside, since a plain
// literal would end at it. "a\xff" "b\xc0" is split because a hex escape swallows every hex digit
// after it, and \xffb would be one oversized value. A surrogate encoded as three bytes (ED A0 80)
// counts as three invalid bytes, a cut sequence of two bytes as two.
TEST(JSONEncode, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {R"(<a href="x">&amp;</a>)", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\nbreak\ttab\rcr", R"("line\nbreak\ttab\rcr")"},
      {"\b\f", R"("\b\f")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {R"(back\slash "quote" /slash)", R"("back\\slash \"quote\" /slash")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"Привет ☎ 😀 ԱԲԳ", "\"Привет ☎ 😀 ԱԲԳ\""},
      // Each invalid byte becomes one escaped U+FFFD; a real U+FFFD is kept as it is.
      {"a\xff" "b\xc0", R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Encode(c.in), c.want) << c.in;
}

TEST(JSONEncode, NumbersInTheirShortestForm) {
  struct Case {
    double in;
    const char* want;
  } floats[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {3.0, "3"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {12345678901234567890.0, "12345678901234567000"},
  };
  for (const auto& c : floats) EXPECT_EQ(json::Encode(c.in), c.want) << c.want;

  // Integers must not pass through a double on the way out: a double has 53 bits of precision and
  // would round the largest uint64 to 18446744073709551616.
  EXPECT_EQ(json::Encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(json::Encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(json::Encode(-7), "-7");
  EXPECT_EQ(json::Encode(true), "true");
}

// NaN, infinities and times that RFC 3339 cannot write have no JSON form: Encode writes something
// readable instead, and TryEncode refuses them for callers that must store only what reads back.
TEST(JSONEncode, UnsupportedValues) {
  EXPECT_EQ(json::Encode(std::nan("")), "null");
  EXPECT_EQ(json::TryEncode(std::nan("")).error().Message(), "JSON: недопустимое число NaN");
  EXPECT_EQ(json::TryEncode(-HUGE_VAL).error().Message(), "JSON: недопустимое число -Inf");

  // RFC 3339 has exactly four digits for the year, so year 10000 is the first that Encode writes
  // but TryEncode refuses.
  const Time far = Time::Date(10000, 1, 1);
  EXPECT_EQ(json::Encode(far), R"("10000-01-01T00:00:00Z")");
  EXPECT_FALSE(json::TryEncode(far));
  // An offset of 24 hours is one step past what the format can hold. The next check takes the
  // largest valid one, 23:59, in the last second of year 9999, so both limits are tested from the
  // inside.
  EXPECT_FALSE(json::TryEncode(Time::Date(2024, 1, 1).In(24 * 3600)));
  EXPECT_EQ(*json::TryEncode(Time::Date(9999, 12, 31, 23, 59, 59, 0, 23 * 3600 + 59 * 60)),
            R"("9999-12-31T23:59:59+23:59")");

  // Raw text is checked when it is encoded, not when it is stored. Broken text becomes null under
  // Encode, so the surrounding document remains valid JSON. "1 2" fails as well, because a Raw
  // must hold exactly one value.
  EXPECT_EQ(json::Encode(json::Raw{"{bad"}), "null");
  EXPECT_FALSE(json::TryEncode(json::Raw{"{bad"}));
  EXPECT_FALSE(json::TryEncodeIndent(json::Raw{"1 2"}, "", " "));

  // For a value without such problems TryEncode must give the same bytes as Encode.
  auto ok = json::TryEncode(Filled());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, kFilledJSON);
}

// Puts one member of each kind under OmitEmpty, so the test below shows for each kind what counts
// as empty.
struct Omits {
  bool b = false;
  std::int64_t i = 0;
  int small = 0;
  std::uint8_t u8 = 0;
  double d = 0;
  std::string s;
  List<int> l;
  Map<int> m;
  std::optional<int> o;
  json::Raw r;
  Time t;
  Dest rec;
  std::array<int, 2> arr{};
  bool operator==(const Omits&) const = default;
  static constexpr auto kJsonFields =
      Fields(OmitEmpty("b", &Omits::b), OmitEmpty("i", &Omits::i), OmitEmpty("small", &Omits::small),
             OmitEmpty("u8", &Omits::u8), OmitEmpty("d", &Omits::d), OmitEmpty("s", &Omits::s),
             OmitEmpty("l", &Omits::l), OmitEmpty("m", &Omits::m), OmitEmpty("o", &Omits::o),
             OmitEmpty("r", &Omits::r), OmitEmpty("t", &Omits::t), OmitEmpty("rec", &Omits::rec),
             OmitEmpty("arr", &Omits::arr));
};

TEST(JSONEncode, OmitEmptyLeavesOutEmptyValuesOnly) {
  // Times, records and fixed arrays are never left out; the zero time is written.
  const std::string kAlways = R"("t":"0001-01-01T00:00:00Z","rec":{"type":"","id":""},"arr":[0,0])";
  Omits empty;
  EXPECT_EQ(json::Encode(empty), "{" + kAlways + "}");
  // Under OmitEmpty the difference between null and empty does not matter: a list set to [] is
  // left out just like an unset one. Negative zero compares equal to zero and is left out too,
  // although on its own it would be written as -0.
  empty.l = List<int>::Empty();
  empty.m = Map<int>::Empty();
  empty.d = -0.0;
  EXPECT_EQ(json::Encode(empty), "{" + kAlways + "}");

  Omits full;
  full.b = true;
  full.i = -1;
  full.small = 2;
  // A uint8_t must be written as the number 255 and not as a character.
  full.u8 = 255;
  full.d = 0.5;
  full.s = "x";
  full.l = {1};
  full.m = {{"k", 1}};
  full.o = 0;  // present though zero: only an absent optional is empty
  full.r = json::Raw{"[ ]"};
  EXPECT_EQ(json::Encode(full),
            R"({"b":true,"i":-1,"small":2,"u8":255,"d":0.5,"s":"x","l":[1],"m":{"k":1},"o":0,)"
            R"("r":[],)" + kAlways + "}");
}

TEST(JSONEncode, MapKeysSortedByBytesAndEscaped) {
  // Keys are ordered by their unescaped bytes: "<" is 0x3C, "B" 0x42, "_" 0x5F, "a" 0x61, and "é"
  // starts with 0xC3. Sorting after escaping would move "<k>" behind "B", because its escaped form
  // starts with a backslash (0x5C).
  Map<int> m = {{"b", 1}, {"a", 2}, {"B", 3}, {"é", 4}, {"_", 5}, {"<k>", 6}};
  EXPECT_EQ(json::Encode(m), R"({"\u003ck\u003e":6,"B":3,"_":5,"a":2,"b":1,"é":4})");
  EXPECT_EQ(json::Encode(Map<bool>{{"ok", true}}), R"({"ok":true})");
  EXPECT_EQ(json::Encode(List<std::string>{"x", "y"}), R"(["x","y"])");
}

// Has no comparison operator because it is encoded here and not compared. tags will be empty and
// none stays unset, so one output shows both [] and null.
struct Small {
  List<std::string> tags;
  Map<std::int64_t> counts;
  List<Dest> dests;
  List<int> none;
  json::Raw raw;
  static constexpr auto kJsonFields =
      Fields(Field("tags", &Small::tags), Field("counts", &Small::counts),
             Field("dests", &Small::dests), Field("none", &Small::none), Field("raw", &Small::raw));
};

TEST(JSONEncode, IndentedOneElementPerLine) {
  Small v;
  v.tags = List<std::string>::Empty();
  v.counts = {{"b", 2}, {"a", 1}};
  v.dests = {Dest{"ext", "1"}};
  // Raw text is laid out anew with the indent of its place in the document, but its keys keep the
  // order they were written in: "z" stays before "y", while the counts map is sorted.
  v.raw.text = R"( {"z": [ ], "y" : {"q":[1,{}]}} )";

  EXPECT_EQ(json::EncodeIndent(v, "", " "),
            "{\n"
            " \"tags\": [],\n"
            " \"counts\": {\n"
            "  \"a\": 1,\n"
            "  \"b\": 2\n"
            " },\n"
            " \"dests\": [\n"
            "  {\n"
            "   \"type\": \"ext\",\n"
            "   \"id\": \"1\"\n"
            "  }\n"
            " ],\n"
            " \"none\": null,\n"
            " \"raw\": {\n"
            "  \"z\": [],\n"
            "  \"y\": {\n"
            "   \"q\": [\n"
            "    1,\n"
            "    {}\n"
            "   ]\n"
            "  }\n"
            " }\n"
            "}");
  // The prefix starts every line but the first.
  EXPECT_EQ(json::EncodeIndent(v.counts, "//", "\t"), "{\n//\t\"a\": 1,\n//\t\"b\": 2\n//}");
  // Empty containers, null and scalars stay on one line, so neither prefix nor indent appears in
  // their output.
  EXPECT_EQ(json::EncodeIndent(List<int>::Empty(), "  ", "  "), "[]");
  EXPECT_EQ(json::EncodeIndent(Map<int>(), "  ", "  "), "null");
  EXPECT_EQ(json::EncodeIndent(7, ">", "  "), "7");
  EXPECT_EQ(json::Encode(v),
            R"({"tags":[],"counts":{"a":1,"b":2},"dests":[{"type":"ext","id":"1"}],"none":null,)"
            R"("raw":{"z":[],"y":{"q":[1,{}]}}})");
}

TEST(JSONEncode, RawIsCompactedWithTheSameEscapes) {
  const json::Raw raw{"[ \"<b>&\xe2\x80\xa8\" , \"\\u003c\\n\" ]"};
  EXPECT_EQ(json::Encode(raw), R"(["\u003cb\u003e\u0026\u2028","\u003c\n"])");
  EXPECT_EQ(json::Encode(json::Raw{}), "null");
  EXPECT_EQ(json::Encode(json::Raw{" -1.50e+3 "}), "-1.50e+3");  // numbers stay as written
}

// ---- the nullable containers ----

TEST(JSONList, NullUntilSet) {
  // A list that was never marked is null whenever it has no elements, so it turns back to null
  // after clear(). SetEmpty() sets a mark that survives later push_back and clear calls, and
  // SetNull() takes it away.
  List<int> l;
  EXPECT_TRUE(l.IsNull());
  l.push_back(1);
  EXPECT_FALSE(l.IsNull());
  l.clear();
  EXPECT_TRUE(l.IsNull());  // the flag is only about how an empty list is written
  l.SetEmpty();
  EXPECT_FALSE(l.IsNull());
  l.push_back(2);
  l.clear();
  EXPECT_FALSE(l.IsNull());
  EXPECT_EQ(json::Encode(l), "[]");
  l.SetNull();
  EXPECT_EQ(json::Encode(l), "null");

  // Building from a vector, even an empty one, counts as setting the list. Comparison tells null
  // from empty, which is what lets the round trip tests notice when one turns into the other.
  EXPECT_FALSE(List<int>(std::vector<int>{}).IsNull());
  EXPECT_FALSE(List<int>::Empty().IsNull());
  EXPECT_FALSE(List<int>::Empty() == List<int>());
  EXPECT_TRUE((List<int>{1, 2} == List<int>(std::vector<int>{1, 2})));

  Map<int> m;
  EXPECT_TRUE(m.IsNull());
  m["a"] = 1;
  EXPECT_FALSE(m.IsNull());
  EXPECT_EQ(m.count("a"), 1u);
  EXPECT_TRUE(m.contains(std::string_view("a")));
  EXPECT_FALSE(Map<int>::Empty() == Map<int>());
}

// ---- decoding ----

TEST(JSONDecode, RoundTripsIncludingNullAndEmptyLists) {
  Settings s = Filled();
  // Leaves the document with one list that is empty but set (options) and one that is null
  // (modems). The round trip must keep them apart, or saving a document again would change its
  // text.
  s.ivrs[0].options.SetEmpty();
  Settings back;
  ASSERT_TRUE(json::Decode(json::Encode(s), back));
  EXPECT_EQ(back, s);
  EXPECT_TRUE(back.modems.IsNull());
  EXPECT_FALSE(back.ivrs[0].options.IsNull());
  EXPECT_EQ(json::Encode(back), json::Encode(s));

  Settings fromIndent;
  ASSERT_TRUE(json::Decode(json::EncodeIndent(s, "", "  "), fromIndent));
  EXPECT_EQ(fromIndent, s);
}

// Decoding merges into the value the target already holds. Most blocks start again from def, so
// the expected values are def plus just what the text mentions.
TEST(JSONDecode, OverDefaults) {
  Settings def;
  def.version = 3;
  def.language = "hy";
  def.modems = {"m1"};
  def.dueHours = {{"critical", 4}, {"high", 24}};
  def.days.fill(DayHours{true, "09:00", "18:00"});
  Menu menu;
  menu.id = "a";
  menu.name = "A";
  menu.timeout = 5;
  def.ivrs = {menu};

  Settings s = def;
  // The unknown key holds nested values, so the decoder must skip a whole subtree to reach the end
  // of the object.
  ASSERT_TRUE(json::Decode(R"({"version":4,"unknown":{"deep":[1,{"x":null}]}})", s));
  EXPECT_EQ(s.version, 4);
  EXPECT_EQ(s.language, "hy");
  EXPECT_EQ(s.modems, def.modems);
  EXPECT_EQ(s.dueHours, def.dueHours);

  // A map keeps keys the text does not mention; null in a map value gives the zero value.
  s = def;
  ASSERT_TRUE(json::Decode(R"({"due_hours":{"high":30,"low":null}})", s));
  EXPECT_EQ(s.dueHours, (Map<std::int64_t>{{"critical", 4}, {"high", 30}, {"low", 0}}));

  // List elements are decoded over the elements already there; new ones start empty.
  s = def;
  ASSERT_TRUE(json::Decode(R"({"ivrs":[{"name":"B"},{"id":"c"}]})", s));
  ASSERT_EQ(s.ivrs.size(), 2u);
  EXPECT_EQ(s.ivrs[0].id, "a");
  EXPECT_EQ(s.ivrs[0].name, "B");
  EXPECT_EQ(s.ivrs[0].timeout, 5);
  Menu fresh;
  fresh.id = "c";
  EXPECT_EQ(s.ivrs[1], fresh);

  // A shorter fixed array zeroes the rest; extra elements are ignored.
  s = def;
  ASSERT_TRUE(json::Decode(R"({"days":[{"from":"10:00"}]})", s));
  // Elements that are mentioned are merged: the text gives just "from", so enabled and "18:00"
  // survive from def. Elements past the end of the text's array are reset to zero and do not keep
  // their defaults.
  EXPECT_EQ(s.days[0], (DayHours{true, "10:00", "18:00"}));
  EXPECT_EQ(s.days[1], DayHours{});
  EXPECT_EQ(s.days[2], DayHours{});
  s = def;
  // The fifth element, [5], could not be decoded as a DayHours. The call still succeeds because
  // elements past the array's size are skipped without a type check.
  ASSERT_TRUE(json::Decode(
      R"({"days":[{"to":"1"},{"to":"2"},{"to":"3"},{"to":"4"},[5]]})", s));
  EXPECT_EQ(s.days[2].to, "3");
  EXPECT_EQ(s.days[2].from, "09:00");

  // An optional record: created when absent, decoded into when present, null removes it.
  s = def;
  ASSERT_TRUE(json::Decode(R"({"backup_key":{"iter":5}})", s));
  ASSERT_TRUE(s.backupKey);
  EXPECT_EQ(s.backupKey->iter, 5);
  EXPECT_TRUE(s.backupKey->changed.IsZero());
  // This step and the next continue from the previous result without resetting s: iter is still 5
  // because the existing record is decoded into and not replaced.
  ASSERT_TRUE(json::Decode(R"({"backup_key":{"salt":"s"}})", s));
  EXPECT_EQ(s.backupKey->iter, 5);
  EXPECT_EQ(s.backupKey->salt, "s");
  ASSERT_TRUE(json::Decode(R"({"backup_key":null})", s));
  EXPECT_FALSE(s.backupKey);
}

TEST(JSONDecode, NullUnsetsListsAndMapsAndLeavesEverythingElse) {
  Settings s = Filled();
  s.modems = {"m1"};
  // Null has two meanings by type: a List or Map becomes null, while a scalar, record, fixed array
  // or time keeps its value. The same holds inside list elements, so ivrs[0] loses its options but
  // keeps its timeout of 5.
  ASSERT_TRUE(json::Decode(
      R"({"version":null,"language":null,"days":null,"seconds":null,"modems":null,)"
      R"("due_hours":null,"ivrs":[{"invalid":null,"options":null,"timeout":null}]})",
      s));
  EXPECT_EQ(s.version, 4);
  EXPECT_EQ(s.language, "ru");
  EXPECT_EQ(s.days, Filled().days);
  EXPECT_EQ(s.seconds, 2.5);
  EXPECT_TRUE(s.modems.IsNull());
  EXPECT_TRUE(s.dueHours.IsNull());
  EXPECT_EQ(s.ivrs[0].invalid, (Dest{"play", "s1"}));
  EXPECT_EQ(s.ivrs[0].timeout, 5);
  EXPECT_TRUE(s.ivrs[0].options.IsNull());
  EXPECT_EQ(s.backupKey->changed, Filled().backupKey->changed);

  // The step above left both containers null, so this shows that [] and {} turn them into set but
  // empty ones.
  ASSERT_TRUE(json::Decode(R"({"modems":[],"due_hours":{},"backup_key":{"changed":null}})", s));
  EXPECT_FALSE(s.modems.IsNull());
  EXPECT_FALSE(s.dueHours.IsNull());
  EXPECT_TRUE(s.modems.empty());
  EXPECT_EQ(s.backupKey->changed, Filled().backupKey->changed);

  // A top-level null changes nothing: the value keeps what it held, as for any null field.
  Settings before = s;
  ASSERT_TRUE(json::Decode(" null ", s));
  EXPECT_EQ(s, before);
}

// Two names differ just in case and one is not ASCII, so exact matching, the fallback that ignores
// case, and folding beyond ASCII can each be told apart.
struct Names {
  std::string lower;
  std::string upper;
  std::string cyrillic;
  static constexpr auto kJsonFields =
      Fields(Field("name", &Names::lower), Field("NAME", &Names::upper),
             Field("имя", &Names::cyrillic));
};

TEST(JSONDecode, KeysMatchExactlyThenIgnoringCaseLaterDuplicatesWin) {
  Names n;
  // "NAME" must reach upper although "name" comes first in the table and would match when case is
  // ignored, so the exact lookup has to come first. "ИМЯ" has no exact match and is found by
  // folding Cyrillic letters.
  ASSERT_TRUE(json::Decode(R"({"NAME":"u","name":"l","ИМЯ":"c"})", n));
  EXPECT_EQ(n.lower, "l");
  EXPECT_EQ(n.upper, "u");
  EXPECT_EQ(n.cyrillic, "c");
  // "Name" matches no field exactly; ignoring case the first field in table order wins.
  ASSERT_TRUE(json::Decode(R"({"Name":"x"})", n));
  EXPECT_EQ(n.lower, "x");
  EXPECT_EQ(n.upper, "u");

  // The Kelvin sign folds to "k": a key need not be ASCII to match an ASCII name.
  BackupKey k;
  ASSERT_TRUE(json::Decode(R"({"\u212aEY":"x","Iter":2})", k));
  EXPECT_EQ(k.key, "x");
  EXPECT_EQ(k.iter, 2);

  Settings s;
  ASSERT_TRUE(json::Decode(R"({"VERSION":4,"Language":"ru","Due_Hours":{"A":1},"lang\u0075age":"hy"})", s));
  EXPECT_EQ(s.version, 4);
  EXPECT_EQ(s.language, "hy");  // the escaped key is the same key, and it came later
  EXPECT_EQ(s.dueHours, (Map<std::int64_t>{{"A", 1}}));  // map keys keep their case

  // The order in the text decides between duplicates, not the quality of the match. "LANGUAGE" in
  // last place overrides an exact "language" before it, and an exact key in last place overrides
  // both.
  ASSERT_TRUE(json::Decode(R"({"language":"a","LANGUAGE":"b","language":"c"})", s));
  EXPECT_EQ(s.language, "c");
  ASSERT_TRUE(json::Decode(R"({"language":"a","LANGUAGE":"b"})", s));
  EXPECT_EQ(s.language, "b");
  ASSERT_TRUE(json::Decode(R"({"due_hours":{"x":1,"x":2}})", s));
  EXPECT_EQ(s.dueHours["x"], 2);
}

// An integer field refuses any number written with a fraction or exponent, even a whole one such
// as 1.0 or 1e2. For a double, 1e400 is too large and fails, but 1e-400 is merely too small to
// represent and is accepted.
TEST(JSONDecode, Numbers) {
  struct Case {
    std::string_view text;
    std::string_view want;  // "ok" or the error
  } cases[] = {
      {R"({"version":9223372036854775807})", "ok"},
      {R"({"version":-9223372036854775808})", "ok"},
      {R"({"version":-0})", "ok"},
      {R"({"version":1.0})", R"(JSON: ключ "version": ожидалось целое число, получено число 1.0)"},
      {R"({"version":1e2})", R"(JSON: ключ "version": ожидалось целое число, получено число 1e2)"},
      {R"({"version":9223372036854775808})",
       R"(JSON: ключ "version": число 9223372036854775808 вне допустимого диапазона)"},
      {R"({"version":-9223372036854775809})",
       R"(JSON: ключ "version": число -9223372036854775809 вне допустимого диапазона)"},
      {R"({"version":"4"})", R"(JSON: ключ "version": ожидалось целое число, получена строка)"},
      {R"({"seconds":-1.5E+2})", "ok"},
      {R"({"seconds":1e-400})", "ok"},
      {R"({"seconds":1e400})", R"(JSON: ключ "seconds": число 1e400 вне допустимого диапазона)"},
      {R"({"seconds":true})", R"(JSON: ключ "seconds": ожидалось число, получено логическое значение)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeError(c.text), c.want) << c.text;

  Settings s;
  ASSERT_TRUE(json::Decode(R"({"seconds":-1.5E+2,"version":-9223372036854775808})", s));
  EXPECT_EQ(s.seconds, -150);
  EXPECT_EQ(s.version, std::numeric_limits<std::int64_t>::min());

  Omits o;
  ASSERT_TRUE(json::Decode(R"({"small":-2147483648,"u8":255,"d":5e-324})", o));
  EXPECT_EQ(o.small, std::numeric_limits<int>::min());
  EXPECT_EQ(o.u8, 255);
  EXPECT_EQ(o.d, 5e-324);
  // The range is that of the member's own type: 2147483648 is one more than a 32-bit int holds,
  // and 256 one more than a uint8_t. A negative number for an unsigned member is reported as out
  // of range, not as a wrong type.
  EXPECT_FALSE(json::Decode(R"({"small":2147483648})", o));
  EXPECT_FALSE(json::Decode(R"({"u8":256})", o));
  EXPECT_EQ(json::Decode(R"({"u8":-1})", o).error().Message(),
            R"(JSON: ключ "u8": число -1 вне допустимого диапазона)");
}

// The path joins keys with dots and adds list positions counted from zero in brackets, and map
// keys appear in it like field names. When the top-level value itself has the wrong type there is
// no path, and the message leaves out the key part.
TEST(JSONDecode, TypeErrorsNameTheKeyPath) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {R"({"ivrs":[{"options":[{"dest":{"id":5}}]}]})",
       R"(JSON: ключ "ivrs[0].options[0].dest.id": ожидалась строка, получено число)"},
      {R"({"modems":{}})", R"(JSON: ключ "modems": ожидался массив, получен объект)"},
      {R"({"modems":["a",["b"]]})", R"(JSON: ключ "modems[1]": ожидалась строка, получен массив)"},
      {R"({"due_hours":{"low":"x"}})",
       R"(JSON: ключ "due_hours.low": ожидалось целое число, получена строка)"},
      {R"({"days":[{},{"enabled":"yes"}]})",
       R"(JSON: ключ "days[1].enabled": ожидалось логическое значение, получена строка)"},
      {R"({"language":true})", R"(JSON: ключ "language": ожидалась строка, получено логическое значение)"},
      {R"({"ivrs":[5]})", R"(JSON: ключ "ivrs[0]": ожидался объект, получено число)"},
      {R"({"days":{}})", R"(JSON: ключ "days": ожидался массив, получен объект)"},
      {"[]", "JSON: ожидался объект, получен массив"},
      {R"("x")", "JSON: ожидался объект, получена строка"},
      {R"({"backup_key":{"changed":"2024-13-01T00:00:00Z"}})",
       R"(JSON: ключ "backup_key.changed": неверное время «2024-13-01T00:00:00Z»: нужен формат RFC 3339)"},
      {R"({"backup_key":{"changed":0}})",
       R"(JSON: ключ "backup_key.changed": ожидалось время (строка RFC 3339), получено число)"},
      // Times are read from the text between the quotes, escapes and all: an escaped time is refused.
      {R"({"backup_key":{"changed":"\u0032024-03-05T09:07:03Z"}})",
       R"(JSON: ключ "backup_key.changed": неверное время «\u0032024-03-05T09:07:03Z»: нужен формат RFC 3339)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeError(c.text), c.want) << c.text;
}

TEST(JSONDecode, FailureLeavesTheTargetUntouched) {
  Settings s = Filled();
  const Settings before = s;
  // The bad value comes last, after three valid keys, so a decoder that wrote straight into the
  // target would leave version 5 behind. The second text fails in a different way, by ending
  // before the closing brace.
  EXPECT_FALSE(json::Decode(R"({"version":5,"language":"hy","modems":["x"],"seconds":"bad"})", s));
  EXPECT_EQ(s, before);
  EXPECT_FALSE(json::Decode(R"({"version":5,"language":"hy")", s));
  EXPECT_EQ(s, before);
}

// Byte positions in these messages count from one. In {"version":} the brace is byte 1, the quoted
// key bytes 2 to 10, the colon 11, and the unexpected brace 12. Control characters are shown as
// hex codes because they would be unreadable in quotes. Input that ends too early has no position.
TEST(JSONDecode, SyntaxErrors) {
  struct Case {
    std::string text;
    std::string want;  // empty: only that it fails
  } cases[] = {
      {"", "JSON: неожиданный конец данных"},
      {"  \n ", "JSON: неожиданный конец данных"},
      {"{", "JSON: неожиданный конец данных"},
      {R"({"version":)", "JSON: неожиданный конец данных"},
      {R"({"version":})", "JSON: недопустимый символ '}' (байт 12)"},
      {R"({"version":01})", "JSON: недопустимый символ '1' (байт 13)"},
      {R"({"version":4,})", "JSON: недопустимый символ '}' (байт 14)"},
      {R"({"version":4}x)", "JSON: недопустимый символ 'x' (байт 14)"},
      {R"({"version" 4})", "JSON: недопустимый символ '4' (байт 12)"},
      {R"({'version':4})", "JSON: недопустимый символ ''' (байт 2)"},
      {"{\"language\":\"a\x01\"}", "JSON: недопустимый символ 0x01 (байт 15)"},
      {"{\"language\":\"a\tb\"}", "JSON: недопустимый символ 0x09 (байт 15)"},
      {R"({"language":"\x"})", "JSON: недопустимый символ 'x' (байт 15)"},
      {R"({"language":"\u12"})", "JSON: недопустимый символ '\"' (байт 18)"},
      {R"({"language":"\ud800\u12x4"})", "JSON: недопустимый символ 'x' (байт 24)"},
      {R"({"language":nul})", ""},
      {R"({"language":"x")", ""},
      {R"({"modems":["a",]})", ""},
      {R"({"modems":["a" "b"]})", ""},
      {R"({"seconds":1.})", ""},
      {R"({"seconds":-})", ""},
      {R"({"seconds":1e})", ""},
      {R"({"seconds":.5})", ""},
      {R"({"seconds":+1})", ""},
      {R"({"version":4}})", ""},
      {R"({"unknown":[1,2,{"a":}]})", ""},
      {R"({"unknown":tru})", ""},
      {R"({"unknown":{"a" 1}})", ""},
      {"\xef\xbb\xbf{}", ""},  // no byte-order mark: stored documents are written without one
  };
  for (const auto& c : cases) {
    const std::string got = DecodeError(c.text);
    // Rows with no expected text are still checked here, so they must fail with some error.
    EXPECT_NE(got, "ok") << c.text;
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

// A fault is placed where a person finds it in an editor: lines counted by LF, columns by
// characters, so that Cyrillic before the fault does not push the column on.
TEST(JSONSyntaxFault, LineColumnAndReason) {
  struct Case {
    std::string text;
    bool valid;
    int line, column;
    std::size_t offset;
    std::string reason;
  };
  // Lines and columns count from one, but offset is a byte index from zero. In {"имя": x} the
  // three Cyrillic letters take six bytes, so x is at offset 11 but in column 9. When the text
  // ends too early, the fault lies just past the last byte.
  const Case cases[] = {
      {"{\"a\": [1, 2]}", true, 0, 0, 0, ""},
      {" \n{}\r\n\t", true, 0, 0, 0, ""},
      {"{\n  \"a\": b\n}", false, 2, 8, 9, "недопустимый символ 'b'"},
      {"{\"имя\": x}", false, 1, 9, 11, "недопустимый символ 'x'"},
      {"{\r\n  \"a\": 1\r\n  \"b\": 2\r\n}", false, 3, 3, 15, "недопустимый символ '\"'"},
      {"{\"a\": 1", false, 1, 8, 7, "неожиданный конец данных"},
      {"{\"a\": \"Ёлка\n", false, 1, 12, 15, "недопустимый символ 0x0a"},
      {"", false, 1, 1, 0, "неожиданный конец данных"},
      {"{}\n{}", false, 2, 1, 3, "недопустимый символ '{'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto f = json::FindSyntaxFault(c.text);
    // An empty result means valid text. This must be an ASSERT, because a mismatch that let the
    // loop go on could dereference an empty result below.
    ASSERT_EQ(!f, c.valid);
    if (c.valid) continue;
    EXPECT_EQ(f->line, c.line);
    EXPECT_EQ(f->column, c.column);
    EXPECT_EQ(f->offset, c.offset);
    EXPECT_EQ(f->reason, c.reason);
  }
}

// Malformed text is reported as malformed even when a wrong type comes first, and this includes
// stray text after the closing brace, as in the second check.
TEST(JSONDecode, SyntaxErrorLaterInTheTextWinsOverATypeError) {
  EXPECT_EQ(DecodeError(R"({"version":"x","language":})"),
            "JSON: недопустимый символ '}' (байт 27)");
  EXPECT_EQ(DecodeError(R"({"version":"x"} [)"), "JSON: недопустимый символ '[' (байт 17)");
}

// A request body: its first value counts and what follows is never looked at.
TEST(JSONDecode, FirstValueOnly) {
  Dest d;
  ASSERT_TRUE(json::DecodeFirst(R"( {"type":"ext","id":"101"} {"type":"x"} [)", d));
  EXPECT_EQ(d, (Dest{"ext", "101"}));
  // The first value must still be complete and of the right types. After these failures d holds
  // what the first call gave it, which the last line checks.
  auto cut = json::DecodeFirst(R"({"type":"ext",)", d);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "JSON: неожиданный конец данных");
  auto empty = json::DecodeFirst("", d);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "JSON: неожиданный конец данных");
  EXPECT_FALSE(json::DecodeFirst(R"({"type":5} {})", d));
  EXPECT_EQ(d, (Dest{"ext", "101"}));
}

TEST(JSONDecode, NestingLimit) {
  // Builds depth nested arrays inside one object, so the total nesting is depth + 1: 9999 gives
  // the allowed 10000 levels, and 10000 gives one too many.
  const auto nested = [](int depth) {
    return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  Map<json::Raw> m;
  // Depth counts the outer object too: 10000 levels in all are allowed.
  ASSERT_TRUE(json::Decode(nested(9999), m));
  EXPECT_EQ(m["x"].text.size(), 2u * 9999);
  // In Settings "x" is an unknown key, so the limit also applies to values that are skipped and
  // not stored.
  EXPECT_EQ(DecodeError(nested(10000)), "JSON: вложенность глубже 10000 уровней");
}

TEST(JSONDecode, Strings) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"("a\u00e9b")", "aéb"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800")", "\uFFFD"},
      {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83dx")", "\uFFFDx"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD😀"},
      {"\"a\xff" "b\xed\xa0\x80\"", "a\uFFFDb\uFFFD\uFFFD\uFFFD"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u003c\u0000")", std::string("<\0", 2)},
      {"\"del\x7f\"", "del\x7f"},
      {"\"Ёж ☎\"", "Ёж ☎"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that decoding replaces the old content and does not
    // append to it.
    std::string s = "unchanged";
    ASSERT_TRUE(json::Decode(c.text, s)) << c.text;
    EXPECT_EQ(s, c.want) << c.text;
  }
}

// Spaces inside a value are kept and those around it are not. Null is stored as the text "null",
// unlike in a map of integers, where it gives zero. Compacting and key sorting happen later, in
// Encode, as the last line shows.
TEST(JSONDecode, RawKeepsTheValueAsWritten) {
  Map<json::Raw> m;
  ASSERT_TRUE(json::Decode(R"({"b": [1, 2] , "a" :{"x" : null},"c":null, "d":"\u003c"})", m));
  EXPECT_EQ(m["a"].text, R"({"x" : null})");
  EXPECT_EQ(m["b"].text, "[1, 2]");
  EXPECT_EQ(m["c"].text, "null");
  EXPECT_EQ(m["d"].text, R"("\u003c")");
  EXPECT_EQ(json::Encode(m), R"({"a":{"x":null},"b":[1,2],"c":null,"d":"\u003c"})");
}

TEST(JSONDecode, TimesRoundTripWithTheirOffset) {
  BackupKey k;
  // Trailing zeros of the fraction are dropped, so .120 is written back as .12. The offset is kept
  // as given and not converted to UTC. iter comes out first although the text had it last, because
  // the table order decides.
  ASSERT_TRUE(json::Decode(R"({"changed":"2024-03-05T09:07:03.120+04:00","iter":1})", k));
  EXPECT_EQ(k.changed.Offset(), 4 * 3600);
  EXPECT_EQ(json::Encode(k), R"({"iter":1,"changed":"2024-03-05T09:07:03.12+04:00"})");
  // The zero time has an ordinary text form and reads back as zero, so a time that was never set
  // survives being stored.
  ASSERT_TRUE(json::Decode(R"({"changed":"0001-01-01T00:00:00Z"})", k));
  EXPECT_TRUE(k.changed.IsZero());
  EXPECT_EQ(json::Encode(BackupKey{}), R"({"changed":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace orbalt::base

/*
 * Checks the UTF-8 helpers and Quote against fixed literals, and StripControls and
 * AppendWithoutControls also against a slower reference built on DecodeRune. The tests share no
 * state, so their order does not matter. Malformed input recurs throughout: bytes that do not
 * decode are counted, kept, replaced or escaped, depending on the helper. Literals such as "a\xff"
 * "b" are split because a hex escape takes in every hex digit after it, so \xffb would be read as
 * one escape.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace orbalt::base {
namespace {

TEST(UTF8, CountsAndCutsByCodePoint) {
  EXPECT_EQ(RuneCount("абв"), 3u);
  EXPECT_EQ(RuneCount("a\xff" "b"), 3u);  // an invalid byte counts as one
  EXPECT_EQ(CutRunes("привет", 2), "пр");
  EXPECT_EQ(CutRunes("ab", 5), "ab");
  EXPECT_EQ(CutRunes("😀x", 1), "😀");
}

TEST(UTF8, StripControlsKeepsTextAndOptionallyLineFeeds) {
  // C2 85 is the encoded control U+0085 and goes as a pair, while Ä (C3 84) stays although its
  // second byte lies in 80..9F. Of the colour sequence only the ESC byte goes, so "[31m" remains.
  const std::string_view forged = "101\r\n✔ подделка UA\x1b[31m\x07\xC2\x85 Ä\x7F\xff";
  EXPECT_EQ(StripControls(forged), "101✔ подделка UA[31m Ä\xff");  // invalid UTF-8 is no control
  EXPECT_EQ(StripControls(forged, true), "101\n✔ подделка UA[31m Ä\xff");
  // The explicit length keeps the NUL and the \r after it in the view.
  EXPECT_EQ(StripControls(std::string_view("\t\0\r", 3), true), "");
}

// The byte scan gives what decoding character by character gives, for every string of up to
// four bytes taken from controls, lead and continuation bytes, cut and invalid sequences.
TEST(UTF8, StripControlsMatchesACharacterWalk) {
  const auto byWalk = [](std::string_view s, bool keepLineFeeds) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      const Rune r = DecodeRune(s, i);
      // The size test limits the 80..9F range to two-byte encodings, so a stray 0x85 byte is kept.
      const bool control = r.cp < 0x20 || r.cp == 0x7F || (r.cp >= 0x80 && r.cp <= 0x9F && r.size == 2);
      if (!control || (keepLineFeeds && r.cp == '\n')) out.append(s.substr(i, r.size));
      i += r.size;
    }
    return out;
  };
  // 80 and 9F are the ends of the second control range and A0 is the first value past it, so C2 9F
  // must go and C2 A0 must stay.
  const unsigned char bytes[] = {0x00, '\n', '\r', 'a', 0x7F, 0x80, 0x85, 0x9F, 0xA0, 0xC2, 0xC3, 0xE2, 0xF0, 0xFF};
  std::string s;
  std::string appended = "x";
  for (std::size_t len = 1; len <= 4; ++len) {
    std::size_t count = 1;
    for (std::size_t i = 0; i < len; ++i) count *= std::size(bytes);
    for (std::size_t n = 0; n < count; ++n) {
      s.clear();
      // Reads n as a base-14 number, lowest digit first: with len 2, n = 93 gives digits 9 and 6,
      // the bytes C2 85.
      for (std::size_t i = 0, v = n; i < len; ++i, v /= std::size(bytes)) {
        s.push_back(static_cast<char>(bytes[v % std::size(bytes)]));
      }
      for (const bool keep : {false, true}) {
        ASSERT_EQ(StripControls(s, keep), byWalk(s, keep)) << testing::PrintToString(s) << " " << keep;
        // Keeps only the "x", which the append must leave in place.
        appended.resize(1);
        AppendWithoutControls(appended, s, keep);
        ASSERT_EQ(appended, "x" + byWalk(s, keep));
      }
    }
  }
}

TEST(UTF8, Validity) {
  struct Case {
    std::string_view s;
    bool valid;
  } cases[] = {
      {"", true},          {"ԱԲԳ", true},          {"\xc0\xaf", false},  // overlong
      {"\xed\xa0\x80", false},                                              // surrogate
      {"\xf4\x90\x80\x80", false},                                          // past U+10FFFF
      {"\xe2\x82", false},                                                  // cut sequence
      {"\xef\xbf\xbd", true},                                               // a real U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.s), c.valid) << c.s;
  // A run of adjacent invalid bytes becomes one replacement: FF FE yields a single U+FFFD.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b\xc0"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUTF8("a\xff" "b", ""), "ab");
}

TEST(UTF8, CaseMappingIsUnicode) {
  EXPECT_EQ(ToLower("ПРИВЕТ World ԱՐԱՄ"), "привет world արամ");
  EXPECT_EQ(ToUpper("ёж"), "ЁЖ");
  EXPECT_EQ(ToLower("A\xff" "B"), "a\xff" "b");
  EXPECT_TRUE(EqualFold("Sip_Port", "sip_port"));
  EXPECT_TRUE(EqualFold("\xe2\x84\xaa", "k"));  // Kelvin sign
  EXPECT_TRUE(EqualFold("ЁЛКА", "ёлка"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
}

TEST(UTF8, TrimSpaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("\xc2\xa0" "текст\xe2\x80\x83"), "текст");  // NBSP, em space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(Quote, MatchesGoEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"привет", "\"привет\""},
      {"\xC2\xA0", "\"\\u00a0\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xEF\xBB\xBF", "\"\\ufeff\""},
      {"\xF0\x9F\x98\x80", "\"😀\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
      {"\xff\xC3", "\"\\xff\\xc3\""},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

}  // namespace
}  // namespace orbalt::base

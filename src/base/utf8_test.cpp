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
  const std::string_view forged = "101\r\n✔ подделка UA\x1b[31m\x07\xC2\x85 Ä\x7F\xff";
  EXPECT_EQ(StripControls(forged), "101✔ подделка UA[31m Ä\xff");  // invalid UTF-8 is no control
  EXPECT_EQ(StripControls(forged, true), "101\n✔ подделка UA[31m Ä\xff");
  EXPECT_EQ(StripControls(std::string_view("\t\0\r", 3), true), "");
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

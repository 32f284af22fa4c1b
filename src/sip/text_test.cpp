#include "sip/text.h"

#include <gtest/gtest.h>

namespace orbalt::sip {
namespace {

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

TEST(Atoi, GoRules) {
  EXPECT_EQ(Atoi("0068"), 68);
  EXPECT_EQ(Atoi("+5"), 5);
  EXPECT_EQ(Atoi("-999"), -999);
  EXPECT_EQ(Atoi("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(Atoi("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "+", "-", " 1", "1 ", "1a", "9223372036854775808", "0x10"}) {
    EXPECT_FALSE(Atoi(bad).has_value()) << bad;
  }
  EXPECT_FALSE(AtoiInt("4294967301").has_value());
}

TEST(Trim, UnicodeSpaceAtEdges) {
  EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(Trim("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(Trim("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Fields("  1  INVITE\t"), (std::vector<std::string_view>{"1", "INVITE"}));
}

}  // namespace
}  // namespace orbalt::sip

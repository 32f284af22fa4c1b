/*
 * Checks number parsing, trimming and splitting at their edges: range limits, lone signs,
 * multi-byte spaces and broken UTF-8. The field cases run through both splitters, which must
 * agree.
 */
#include "sip/text.h"

#include <gtest/gtest.h>

namespace orbalt::sip {
namespace {

TEST(Atoi, SignedDecimalsOnly) {
  EXPECT_EQ(Atoi("0068"), 68);
  EXPECT_EQ(Atoi("+5"), 5);
  EXPECT_EQ(Atoi("-999"), -999);
  EXPECT_EQ(Atoi("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(Atoi("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "+", "-", " 1", "1 ", "1a", "9223372036854775808", "0x10"}) {
    EXPECT_FALSE(Atoi(bad).has_value()) << bad;
  }
  // This is 2^32 + 5: it fits 64 bits, but cut to 32 bits it would pass as 5.
  EXPECT_FALSE(AtoiInt("4294967301").has_value());
}

TEST(Trim, UnicodeSpaceAtEdges) {
  EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(Trim("\xC2\xA0x\xE3\x80\x80"), "x");
  // U+FEFF, the byte order mark, is not Unicode white space, so it stays.
  EXPECT_EQ(Trim("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Fields("  1  INVITE\t"), (std::vector<std::string_view>{"1", "INVITE"}));
}

TEST(Fields, OneAtATimeAsAllAtOnce) {
  const struct {
    std::string_view text;
    std::vector<std::string_view> fields;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"1 INVITE", {"1", "INVITE"}},
      {"\t1\xC2\xA0\xC2\xA0" "bye x ", {"1", "bye", "x"}},  // no-break spaces between
      {"\xE3\x80\x80" "a\xFF" "b\xE3\x80\x80", {"a\xFF" "b"}},  // a broken byte is no space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Fields(c.text), c.fields);
    std::vector<std::string_view> one;
    std::size_t pos = 0;
    while (auto f = NextField(c.text, pos)) one.push_back(*f);
    EXPECT_EQ(one, c.fields);
    // Holds after trailing space too, since the call that returns nullopt first walks to the end.
    EXPECT_EQ(pos, c.text.size());
  }
}

}  // namespace
}  // namespace orbalt::sip

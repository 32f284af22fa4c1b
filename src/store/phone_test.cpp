#include "store/phone.h"

#include <gtest/gtest.h>

namespace orbalt::store {
namespace {

TEST(Canon, RewritesInternationalFormsToNational) {
  struct Case {
    std::string_view number, country, want;
  } cases[] = {
      {"+374 91 23-45-67", "374", "091234567"},
      {"0037491234567", "374", "091234567"},
      {"37491234567", "374", "091234567"},
      {"091234567", "374", "091234567"},
      {"+374 555", "374", "0555"},      // plus and country code: always rewritten
      {"00374555", "374", "0555"},      // two zeros and country code: always rewritten
      {"374555", "374", "374555"},      // bare country code needs 8 national digits
      {"3749123456", "374", "3749123456"},
      {" +37491234567", "374", "091234567"},  // rule 5 still applies to the digits
      {" +374555", "374", "374555"},          // the plus must be the first character
      {"(+374)555", "374", "374555"},
      {"+37", "374", "37"},
      {"8 (800) 555-35-35", "", "88005553535"},
      {"abc", "374", ""},
      {"٣٧٤12345678", "374", "12345678"},  // digits of other scripts are dropped
      {"\xff" "1\xc0" "2", "", "12"},
  };
  for (const auto& c : cases) EXPECT_EQ(Canon(c.number, c.country), c.want) << c.number;
}

TEST(MatchNumber, Patterns) {
  struct Case {
    std::string_view pattern, number;
    bool want;
  } cases[] = {
      {"*", "", true},
      {"*", "12345", true},
      {"", "", false},
      {"   ", "123", false},
      {"+37491234567", "091234567", true},   // international pattern, national number
      {"091234567", "+374 91 234567", true},  // and the reverse
      {" 091234567 ", "091234567", true},
      {"091234568", "091234567", false},
      {"+3749*", "091234567", true},
      {"+3749*", "081234567", false},
      {"3749*", "091234567", false},  // without the plus the prefix is not rewritten
      {"abc*", "091234567", false},   // a prefix without digits matches nothing
      {"Иван", "", true},             // no digits on either side
      {"Иван", "123", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchNumber(c.pattern, c.number, "374"), c.want) << c.pattern << " ~ " << c.number;
  }
}

}  // namespace
}  // namespace orbalt::store

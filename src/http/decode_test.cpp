/*
 * Checks the decoding of request targets, queries and Cookie headers against complete expected
 * results, so order, repeats and left-out pieces are all compared.
 */
#include "http/decode.h"

#include <gtest/gtest.h>

namespace orbalt::http {
namespace {

TEST(Decode, Paths) {
  struct Case {
    std::string target;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"/", "/"},
      {"/api/ping?x=1#f", "/api/ping"},
      {"/%D0%B7%D0%B0%D0%BF%D0%B8%D1%81%D0%B8/a+b", "/записи/a+b"},
      {"/a%2Fb", "/a/b"},
      {"http://127.0.0.1:1995/api/session?a", "/api/session"},
      {"HTTP://host", "/"},
      {"/a%zz", std::nullopt},
      {"/a%2", std::nullopt},
      {"/a%00b", std::nullopt},
      {"api/ping", std::nullopt},
      {"*", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodePath(c.target), c.path) << c.target;
}

TEST(Decode, Queries) {
  EXPECT_EQ(RawQuery("/a?x=1&y=2#frag"), "x=1&y=2");
  // A "?" behind the "#" belongs to the fragment and starts no query.
  EXPECT_EQ(RawQuery("/a#x?y"), "");
  // The pieces "bad=%zz" and "semi=1;x=2" are missing here on purpose, while "=v" keeps its empty
  // key.
  const Pairs want = {{"q", "вход в панель"}, {"limit", "500"}, {"flag", ""}, {"", "v"}, {"q", "2"}};
  EXPECT_EQ(ParseQuery("q=%D0%B2%D1%85%D0%BE%D0%B4+%D0%B2+%D0%BF%D0%B0%D0%BD%D0%B5%D0%BB%D1%8C&&limit=500&flag&=v"
                       "&bad=%zz&semi=1;x=2&q=2"),
            want);
}

TEST(Decode, Cookies) {
  // Spaces and commas inside a value survive; a backslash or control character drops its pair.
  const Pairs want = {{"a", "1"}, {"orbalt_session", "tok"}, {"s", "x y,z"}, {"a", "2"}, {"e", ""}};
  EXPECT_EQ(ParseCookies({"a=1; orbalt_session=\"tok\";bad name=1; s=x y,z", "q=a\\b; lone; =v; a=2;e=; c=\"\x01\""}),
            want);
}

}  // namespace
}  // namespace orbalt::http

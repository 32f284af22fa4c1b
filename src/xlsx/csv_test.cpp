#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <string>
#include <vector>

#include "xlsx/internal.h"
#include "xlsx/testing/test_support.h"
#include "xlsx/xlsx.h"

namespace orbalt::xlsx {
namespace {

using Rows = std::vector<std::vector<std::string>>;

struct CSVCase {
  const char* what;
  std::string data;
  Rows rows;
  friend void PrintTo(const CSVCase& c, std::ostream* os) { *os << c.what; }
};

class CSVTable : public ::testing::TestWithParam<CSVCase> {};

TEST_P(CSVTable, Reads) {
  const CSVCase& c = GetParam();
  auto sheets = Read(c.data, "список.csv");
  ASSERT_TRUE(sheets.has_value()) << sheets.error().Message();
  ASSERT_EQ(sheets->size(), 1u);
  EXPECT_EQ((*sheets)[0].Name, "CSV");
  EXPECT_EQ((*sheets)[0].Rows, c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CSVTable,
    ::testing::Values(
        CSVCase{"byte-order mark removed", "\xEF\xBB\xBFимя,телефон\n1,2\n",
                {{"имя", "телефон"}, {"1", "2"}}},
        CSVCase{"more semicolons than commas", "a;b,c;d\n1;2,5\n", {{"a", "b,c", "d"}, {"1", "2,5"}}},
        CSVCase{"a tie goes to the comma", "a;b,c\n", {{"a;b", "c"}}},
        CSVCase{"only the first line counts", "a,b\nc;d;e\n", {{"a", "b"}, {"c;d;e"}}},
        CSVCase{"Windows-1251 letters", "\xC0\xE1\xE2;\xA8\xB8\n", {{"Абв", "Ёё"}}},
        // A name in guillemets and the number sign are everyday Russian spreadsheet content.
        CSVCase{"Windows-1251 punctuation", "\xAB\xCE\xCE\xCE \xD0\xEE\xEC\xE0\xF8\xEA\xE0\xBB \xB9 5",
                {{"«ООО Ромашка» № 5"}}},
        // Validity is decided on the whole input: one bad byte makes all of it Windows-1251.
        CSVCase{"UTF-8 with one stray byte", "Привет,\xC0\n", {{"РџСЂРёРІРµС‚", "А"}}},
        CSVCase{"lax quotes", "a\"b,\"c\"\"d\",\"e\"f\"\n", {{"a\"b", "c\"d", "e\"f"}}},
        CSVCase{"quoted line breaks, CR LF", "\"x\r\ny\",z\r\n1,2\r\n", {{"x\ny", "z"}, {"1", "2"}}},
        CSVCase{"quote open at the end", "a,\"open\nnext", {{"a", "open\nnext"}}},
        CSVCase{"spaces kept, quote after a space is text", " x , \"y\"\n", {{" x ", " \"y\""}}},
        CSVCase{"empty lines skipped, empty records inside kept", "a\n\n,\nb\n", {{"a"}, {"", ""}, {"b"}}},
        CSVCase{"trailing empty records removed", "a\n,,\n\"\"\n\n", {{"a"}}},
        CSVCase{"CR at the very end", "a,b\r", {{"a", "b"}}},
        CSVCase{"delimiter at the end of a line", "a,\n\"b\",\n", {{"a", ""}, {"b", ""}}},
        CSVCase{"nothing", "", {}}),
    [](const auto& info) {
      std::string name;
      for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(Read, CSVChosenByNameInAnyCaseOrByContent) {
  // "PK" would make it a workbook, but the name says CSV.
  auto named = Read("PK,x\n", "LIST.CSV");
  ASSERT_TRUE(named.has_value()) << named.error().Message();
  EXPECT_EQ((*named)[0].Rows, (Rows{{"PK", "x"}}));

  auto unnamed = Read("a;b\n", "clients.xlsx");
  ASSERT_TRUE(unnamed.has_value()) << unnamed.error().Message();
  EXPECT_EQ((*unnamed)[0].Name, "CSV");
  EXPECT_EQ((*unnamed)[0].Rows, (Rows{{"a", "b"}}));
}

TEST(CP1251, MatchesPythonsCodec) {
  std::string all;
  for (int b = 0x80; b <= 0xFF; ++b) all += static_cast<char>(b);
  auto expected = testing::RunPython(R"(
import json
# 0x98 has no character in Windows-1251.
print(json.dumps(bytes(range(0x80, 0x100)).decode("cp1251", errors="replace").replace("\ufffd", "?"),
                 ensure_ascii=False), end="")
)");
  EXPECT_EQ(cp1251ToUTF8(all), nlohmann::json::parse(expected).get<std::string>());
  EXPECT_EQ(cp1251ToUTF8("plain ASCII;1"), "plain ASCII;1");
}

}  // namespace
}  // namespace orbalt::xlsx

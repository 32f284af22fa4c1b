// Kept uploads: the preview, the chosen sheet's columns and rows, and how long uploads stay.
#include "app/panel/uploads.h"

#include <gmock/gmock.h>

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;

TEST(ColumnName, BijectiveBase26) {
  // The cases sit where the name changes length or its first letter: 26 to 27, 52 to 53, and 702
  // (26 + 26 * 26) to 703.
  const std::pair<std::int64_t, const char*> cases[] = {{1, "A"},   {2, "B"},   {26, "Z"},  {27, "AA"},
                                                        {52, "AZ"}, {53, "BA"}, {702, "ZZ"}, {703, "AAA"}};
  for (const auto& [n, name] : cases) EXPECT_EQ(columnName(n), name) << n;
}

TEST(Preview, FirstEightRowsAndTheCount) {
  xlsx::Sheet s{"Лист1", {}};
  for (int i = 0; i < 20; ++i) s.Rows.push_back({std::to_string(i)});
  // An empty row in the middle must still take one of the eight preview places, print as [] and
  // count in the total of 20.
  s.Rows[1] = {};
  const auto a = previewOf("t0k", "base.xlsx", {s, xlsx::Sheet{"CSV", {}}});
  EXPECT_EQ(base::json::Encode(a),
            R"({"file":"base.xlsx","sheets":[{"name":"Лист1","rows":[["0"],[],["2"],["3"],["4"],["5"],["6"],["7"]],)"
            R"("total":20},{"name":"CSV","rows":[],"total":0}],"token":"t0k"})");
}

class UploadBookTest : public ::testing::Test {
 protected:
  base::Time now = base::Time::Date(2026, 3, 10, 12, 0, 0, 0, 4 * 3600);
  // The book reads the fixture's clock through this lambda, so a test ages its uploads by changing
  // now instead of waiting.
  uploadBook book{[this] { return now; }};
};

TEST_F(UploadBookTest, SourceRows) {
  std::vector<xlsx::Sheet> sheets = {
      {"Клиенты", {{" Телефон ", "", "Имя"}, {"+37491000001", "x"}, {"+37491000002", "y", "Анна", "лишнее"}}},
      {"Пустой", {}},
  };
  // With 53 columns, names past "Z" are checked through rows() as well, up to "BA".
  std::vector<std::string> wide(53, "v");
  sheets.push_back({"Широкий", {wide}});
  const std::string token = book.keep(sheets, "clients.xlsx");
  EXPECT_EQ(token.size(), 48u);

  // A null error marks a case that must succeed. The first sheet's widest row has four cells, so
  // column 3 is the last valid one and 4 the first refused; shorter rows come back padded with
  // empty strings.
  const struct {
    const char* name;
    listSource src;
    const char* error;
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> rows;
  } cases[] = {
      {"titles",
       {token, 0, true, 0},
       nullptr,
       {"Телефон", "B", "Имя", "D"},
       {{"+37491000001", "x", "", ""}, {"+37491000002", "y", "Анна", "лишнее"}}},
      {"no titles: the first row is data",
       {token, 0, false, 3},
       nullptr,
       {"A", "B", "C", "D"},
       {{" Телефон ", "", "Имя", ""}, {"+37491000001", "x", "", ""}, {"+37491000002", "y", "Анна", "лишнее"}}},
      {"number column at the width", {token, 0, true, 4}, "выберите колонку с номерами", {}, {}},
      {"negative number column", {token, 0, true, -1}, "выберите колонку с номерами", {}, {}},
      {"empty sheet", {token, 1, true, 0}, "выберите колонку с номерами", {}, {}},
      {"sheet at the count", {token, 3, true, 0}, "нет такого листа", {}, {}},
      {"negative sheet", {token, -1, true, 0}, "нет такого листа", {}, {}},
      {"unknown token", {"0123", 0, true, 0}, "файл не найден, загрузите его снова", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = book.rows(c.src);
    if (c.error != nullptr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      // A failed result holds no table, so the checks below must not touch it.
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->names, c.names) << c.name;
    EXPECT_EQ(got->rows, c.rows) << c.name;
  }
  auto w = book.rows({token, 2, false, 52});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->names[26], "AA");
  EXPECT_EQ(w->names[51], "AZ");
  EXPECT_EQ(w->names[52], "BA");
}

// An old upload stays usable until the next upload sweeps it; the eleventh pushes out the first.
TEST_F(UploadBookTest, SweepAndLimit) {
  const std::vector<xlsx::Sheet> one = {{"CSV", {{"1"}}}};
  const std::string old = book.keep(one, "old.csv");
  now = now + std::chrono::hours(3);
  // Three hours is past the limit, yet the read succeeds: rows() does not look at the age, and no
  // keep has run since.
  EXPECT_TRUE(book.rows({old, 0, false, 0}));
  const std::string first = book.keep(one, "a.csv");
  EXPECT_EQ(book.rows({old, 0, false, 0}).error().Message(), "файл не найден, загрузите его снова");

  // Exactly two hours old is not yet too old.
  now = now + std::chrono::hours(2);
  std::vector<std::string> tokens = {first};
  // Nine more plus the first make exactly ten, so nothing is pushed out yet. The clock stands
  // still in this loop, which leaves seq alone to tell these uploads apart.
  for (int i = 0; i < 9; ++i) tokens.push_back(book.keep(one, "b.csv"));
  for (const auto& t : tokens) EXPECT_TRUE(book.rows({t, 0, false, 0}));
  // The eleventh keep finds ten entries, and the lowest seq belongs to tokens[0].
  tokens.push_back(book.keep(one, "c.csv"));
  EXPECT_FALSE(book.rows({tokens[0], 0, false, 0}));
  for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_TRUE(book.rows({tokens[i], 0, false, 0})) << i;
}

}  // namespace
}  // namespace orbalt::app

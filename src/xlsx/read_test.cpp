#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/testutil/temp_dir.h"
#include "xlsx/internal.h"
#include "xlsx/testing/test_support.h"
#include "xlsx/xlsx.h"

namespace orbalt::xlsx {
namespace {

using testing::Fixture;
using Rows = std::vector<std::vector<std::string>>;

std::vector<Sheet> ReadFixture(const std::string& name) {
  auto sheets = Read(Fixture(name), name);
  EXPECT_TRUE(sheets.has_value()) << sheets.error().Message();
  return sheets.value_or(std::vector<Sheet>{});
}

void ExpectSheet(const Sheet& sheet, const std::string& name, const Rows& rows) {
  EXPECT_EQ(sheet.Name, name);
  EXPECT_EQ(sheet.Rows, rows) << "sheet " << name;
}

// As a spreadsheet library writes it: absolute relationship targets, inline strings with
// character references, numbers, booleans, a date, a formula without a stored value, a skipped
// row, an empty sheet.
TEST(Read, WorkbookWrittenByOpenpyxl) {
  auto sheets = ReadFixture("openpyxl.xlsx");
  ASSERT_EQ(sheets.size(), 3u);
  ExpectSheet(sheets[0], "Клиенты",
              {{"Имя", "Телефон", "Сумма", "Активен", "Дата"},
               {"Иванов Иван", "+79001234567", "1500", "ИСТИНА", "45292"},
               {"Петров", "79001234567", "2.5", "ЛОЖЬ"},
               {},
               {"пробелы", "", "0.1", "", "последний"}});
  ExpectSheet(sheets[1], "Пустой", {});
  ExpectSheet(sheets[2], "Итого", {{}, {}, {"", "", "угол"}});
}

// Hand-made: "x:" prefixes, the relationship id under a prefix other than "r" (and a decoy "r:id"
// in another namespace), odd targets, shared strings with runs, sparse and misnumbered cells.
TEST(Read, PrefixedWorkbookWithSharedStringsAndSparseCells) {
  auto sheets = ReadFixture("prefixed.xlsx");
  ASSERT_EQ(sheets.size(), 4u);
  ExpectSheet(sheets[0], "Данные",
              {{"привет", "", "c"},
               {},
               {"", "b2"},
               {"Hello World", "", "ЛОЖЬ", "ИСТИНА", "#DIV/0!", "привет", "padded", "x<y"},
               {"3", "12", "0.1", "1500", "0.0000001", "45292", ""},
               {"без номера", "a&b"},
               {"", "second"}});
  ExpectSheet(sheets[1], "Второй", {{}, {"", "two"}});
  ExpectSheet(sheets[2], "Третий", {{"three"}});
  ExpectSheet(sheets[3], "Пустой", {});
}

// Without relationships each sheet is "sheet<N>.xml" by its position; sheets whose part is
// missing or broken are left out and the rest still read.
TEST(Read, SheetsByPositionAndUnreadableSheetsSkipped) {
  auto sheets = ReadFixture("fallback.xlsx");
  ASSERT_EQ(sheets.size(), 3u);
  ExpectSheet(sheets[0], "Один", {{"один"}});
  ExpectSheet(sheets[1], "Пусто", {});
  ExpectSheet(sheets[2], "Пятый", {{"пять"}});
}

struct ErrorCase {
  const char* fixture;
  std::string message;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.fixture; }
};

class ReadErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReadErrors, Message) {
  auto sheets = Read(Fixture(GetParam().fixture), GetParam().fixture);
  ASSERT_FALSE(sheets.has_value());
  EXPECT_EQ(sheets.error().Message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ReadErrors,
    ::testing::Values(
        ErrorCase{"no_workbook.xlsx", "в файле нет xl/workbook.xml"},
        ErrorCase{"no_sheets.xlsx", "в файле нет листов"},
        ErrorCase{"broken_workbook.xlsx",
                  "xl/workbook.xml: ошибка XML на позиции 79: Error parsing start element tag"},
        // A tiny file must not make the reader allocate billions of cells.
        ErrorCase{"far_column.xlsx", "в файле слишком много данных: ячейки заняли бы больше 512 МиБ"},
        ErrorCase{"far_row.xlsx", "в файле слишком много данных: ячейки заняли бы больше 512 МиБ"}),
    [](const auto& info) {
      std::string name = info.param.fixture;
      return name.substr(0, name.find('.'));
    });

TEST(Read, DataStartingWithPKButNoArchive) {
  auto sheets = Read("PK\x03\x04 not really", "upload.xlsx");
  ASSERT_FALSE(sheets.has_value());
  EXPECT_TRUE(sheets.error().Message().starts_with("это не файл Excel (.xlsx): "))
      << sheets.error().Message();
}

TEST(Read, PartInflatingPastTheLimitIsAnError) {
  testutil::TempDir dir;
  auto path = dir / "bomb.xlsx";
  testing::RunPython(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    with z.open("xl/workbook.xml", "w") as f:
        chunk = b" " * (1 << 20)
        for _ in range(201):
            f.write(chunk)
)",
                     {path.string()});
  auto data = base::ReadWholeFile(path);
  ASSERT_TRUE(data.has_value());
  auto sheets = Read(*data, "bomb.xlsx");
  ASSERT_FALSE(sheets.has_value());
  EXPECT_EQ(sheets.error().Message(), "xl/workbook.xml: часть файла больше 209715200 байт");
}

struct NumCase {
  std::string value;
  std::string text;
  friend void PrintTo(const NumCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }
};

class NumText : public ::testing::TestWithParam<NumCase> {};

TEST_P(NumText, Text) { EXPECT_EQ(numText(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Values, NumText,
    ::testing::Values(NumCase{"3.0", "3"}, NumCase{"12", "12"}, NumCase{"0.1", "0.1"},
                      NumCase{"1.5E+3", "1500"}, NumCase{"1e-7", "0.0000001"},
                      NumCase{"-2.50", "-2.5"}, NumCase{"45292.75", "45292.75"},
                      NumCase{".5", "0.5"}, NumCase{"+1.5", "1.5"}, NumCase{"-0.0", "0"},
                      NumCase{"0.30000000000000004", "0.30000000000000004"},
                      NumCase{"1e19", "10000000000000000000"},
                      NumCase{"1.5e300", "15" + std::string(299, '0')},
                      NumCase{"-9.223372036854775808e18", "-9223372036854775808"},
                      NumCase{"9.223372036854775808e18", "9223372036854776000"},
                      // Not parsed as numbers or without "e", "E", ".": unchanged.
                      NumCase{"123456789012345678901", "123456789012345678901"},
                      NumCase{"1e400", "1e400"}, NumCase{"1.2.3", "1.2.3"},
                      NumCase{"abc.", "abc."}, NumCase{" 1.0", " 1.0"}, NumCase{"", ""},
                      // Too small for a double reads as zero.
                      NumCase{"1e-400", "0"}));

}  // namespace
}  // namespace orbalt::xlsx

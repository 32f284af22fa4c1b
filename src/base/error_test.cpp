#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orbalt::base {
namespace {

const Error ErrA = Error::Sentinel("ошибка А");
const Error ErrB = Error::Sentinel("ошибка Б");

TEST(Error, WrapKeepsIdentityAndPrefixesContext) {
  Error e = ErrA.Wrap("config.json").Wrap("загрузка");
  EXPECT_EQ(e.Message(), "загрузка: config.json: ошибка А");
  EXPECT_TRUE(e.Is(ErrA));
  EXPECT_FALSE(e.Is(ErrB));
}

TEST(Error, SentinelsWithTheSameTextAreDistinct) {
  const Error twin = Error::Sentinel("ошибка А");
  EXPECT_FALSE(ErrA.Is(twin));
  EXPECT_TRUE(ErrA.Is(ErrA));
}

TEST(Error, PlainErrorsCompareByText) {
  EXPECT_TRUE(Error("x").Is(Error("x")));
  EXPECT_FALSE(Error("x").Is(Error("y")));
  EXPECT_FALSE(Error("x").Is(ErrA));
}

TEST(Error, AsAddsAnIdentityToACause) {
  Error e = ErrB.Wrap("чтение").As(ErrTimeout);
  EXPECT_EQ(e.Message(), "чтение: ошибка Б");
  EXPECT_TRUE(e.Is(ErrTimeout));
  EXPECT_TRUE(e.Is(ErrB));
}

TEST(Error, SysErrorMarksMissingFiles) {
  EXPECT_TRUE(SysError("open /x", ENOENT).Is(ErrNotExist));
  EXPECT_FALSE(SysError("open /x", EACCES).Is(ErrNotExist));
  EXPECT_EQ(SysError("open /x", ENOENT).Message().rfind("open /x: ", 0), 0u);
}

TEST(Error, ResultCarriesTheError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(ErrA.Wrap("f"));
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  ASSERT_FALSE(f(false));
  EXPECT_TRUE(f(false).error().Is(ErrA));
}

}  // namespace
}  // namespace orbalt::base

/*
 * Runs FilePINBook against a real file in a temporary folder. Each call of open reads that file
 * into a new book, which stands in for a restart, so an answer from a fresh book shows what was
 * written and not what another book holds in memory.
 */
#include "modem/pinbook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testutil/temp_dir.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/testing.h"

namespace orbalt::modem {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kICCID = "8970101234567890123";

// The active vault key outlives a single test, so it is cleared on both sides and the plain-file
// tests do not depend on the order of running.
class FilePINBookTest : public ::testing::Test {
 protected:
  void SetUp() override { vault::ClearActiveKeyForTesting(); }
  void TearDown() override { vault::ClearActiveKeyForTesting(); }

  std::shared_ptr<FilePINBook> open() {
    auto b = FilePINBook::Open(path);
    EXPECT_TRUE(b) << b.error().Message();
    return b ? *b : nullptr;
  }

  // Must stay above path, whose initializer uses it; members are initialized in the order of their
  // declaration.
  testutil::TempDir dir;
  std::filesystem::path path = dir / std::string(kPINBookFile);
};

// The refusal outlives the book that heard it; the file names the SIM and holds no PIN.
TEST_F(FilePINBookTest, ARefusedPINOutlivesTheBookAndIsNotStored) {
  auto book = open();
  ASSERT_TRUE(book);
  EXPECT_FALSE(std::filesystem::exists(path)) << "an empty book writes nothing";
  book->Remember(kICCID, "2468");
  book->Remember("imei:861234567890123", "1357");
  EXPECT_TRUE(book->Refused(kICCID, "2468"));
  EXPECT_FALSE(book->Refused(kICCID, "2469"));
  EXPECT_FALSE(book->Refused("8970000000000000000", "2468"));

  auto text = vault::ReadFile(path);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_THAT(*text, Not(HasSubstr("2468")));
  EXPECT_THAT(*text, Not(HasSubstr("1357")));
  base::Map<std::string> m;
  ASSERT_TRUE(base::json::Decode(*text, m));
  ASSERT_EQ(m.size(), 2u);
  // SHA-256 gives 32 bytes, hence 64 hexadecimal digits.
  EXPECT_THAT(m.at(std::string(kICCID)), MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(m.at(std::string(kICCID)), m.at("imei:861234567890123"));

  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Refused(kICCID, "2468"));
  EXPECT_TRUE(again->Refused("imei:861234567890123", "1357"));
  again->Forget(kICCID);
  // Both books opened from here on see the file after Forget: one entry is gone and the other is
  // still there.
  EXPECT_FALSE(open()->Refused(kICCID, "2468"));
  EXPECT_TRUE(open()->Refused("imei:861234567890123", "1357"));
}

TEST_F(FilePINBookTest, AFileThatDoesNotReadIsAnError) {
  // The JSON stops before the value, so the file exists but cannot be decoded.
  dir.Write(std::string(kPINBookFile), "{\"8970\": ");
  auto b = FilePINBook::Open(path);
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().Message(), StartsWith(path.string() + ": "));
}

TEST_F(FilePINBookTest, WithADataKeyTheFileIsEncrypted) {
  // The key is set before the first write and stays active, so the second open can read the
  // encrypted file back.
  vault::SetActive(vault::RandomKey());
  open()->Remember(kICCID, "2468");
  EXPECT_TRUE(vault::IsEncrypted(path));
  EXPECT_TRUE(open()->Refused(kICCID, "2468"));
}

}  // namespace
}  // namespace orbalt::modem

#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/testutil/temp_dir.h"

namespace orbalt::platform {
namespace {

namespace fs = std::filesystem;

const std::string kEntropy(34, 'e');

// Points the machine secret into a temporary folder, as if each test ran on a fresh computer.
class DataProtection : public ::testing::Test {
 protected:
  void SetUp() override { SetMachineSecretPath(secret); }
  void TearDown() override { SetMachineSecretPath(std::string(kDefaultMachineSecretPath)); }

  testutil::TempDir tmp;
  fs::path secret = tmp / "machine/secret";
};

TEST_F(DataProtection, RoundTripCreatesTheSecretOnce) {
  ASSERT_FALSE(fs::exists(secret));
  const std::string data(32, '\x5a');
  auto blob = ProtectData(data, kEntropy);
  ASSERT_TRUE(blob) << blob.error().Message();
  EXPECT_EQ(blob->size(), 1 + 12 + data.size() + 16);
  EXPECT_EQ(blob->find(data), std::string::npos);

  struct stat st{};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, base::kFileMode);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(secret.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, base::kDirMode);
  const std::string first = base::ReadWholeFile(secret).value();

  // A second blob uses the same secret and a fresh nonce; both open.
  auto again = ProtectData(data, kEntropy);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);
  EXPECT_EQ(base::ReadWholeFile(secret).value(), first);
  EXPECT_EQ(UnprotectData(*blob, kEntropy).value(), data);
  EXPECT_EQ(UnprotectData(*again, kEntropy).value(), data);
  EXPECT_EQ(std::distance(fs::directory_iterator(secret.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside the secret";
}

TEST_F(DataProtection, RefusesWhatThisComputerDidNotSeal) {
  const std::string data = "ключ данных";
  const std::string blob = ProtectData(data, kEntropy).value();

  std::string flipped = blob;
  flipped[20] ^= 1;
  std::string version = blob;
  version[0] = 2;
  struct Case {
    const char* name;
    std::string blob;
    std::string entropy;
  } cases[] = {
      {"changed byte", flipped, kEntropy},
      {"unknown version", version, kEntropy},
      {"too short", blob.substr(0, 28), kEntropy},
      {"empty", "", kEntropy},
      {"other entropy", blob, std::string(34, 'f')},
  };
  for (const auto& c : cases) {
    auto got = UnprotectData(c.blob, c.entropy);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), "данные защищены на другом компьютере или повреждены")
        << c.name;
  }

  // Another computer: another secret at the same path.
  testutil::TempDir other;
  SetMachineSecretPath(other / "secret");
  ASSERT_TRUE(ProtectData("x", kEntropy));
  EXPECT_FALSE(UnprotectData(blob, kEntropy));
}

TEST_F(DataProtection, ProcessesStartingTogetherAgreeOnOneSecret) {
  std::vector<std::string> blobs(8);
  {
    std::vector<std::jthread> threads;
    for (auto& b : blobs) {
      threads.emplace_back([&b] { b = ProtectData("общий ключ", kEntropy).value_or(""); });
    }
  }
  for (const auto& b : blobs) {
    auto got = UnprotectData(b, kEntropy);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "общий ключ");
  }
}

TEST_F(DataProtection, UnprotectNeverCreatesTheSecret) {
  const std::string blob = ProtectData("x", kEntropy).value();
  fs::remove(secret);
  auto got = UnprotectData(blob, kEntropy);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrNotExist)) << got.error().Message();
  EXPECT_FALSE(fs::exists(secret));
}

TEST_F(DataProtection, NeverReplacesADamagedSecret) {
  for (const std::string& content : {std::string(), std::string(31, 's'), std::string(33, 's')}) {
    tmp.Write("machine/secret", content);
    auto got = ProtectData("x", kEntropy);
    ASSERT_FALSE(got) << content.size();
    EXPECT_EQ(got.error().Message(), "секрет компьютера " + secret.string() + " повреждён");
    EXPECT_EQ(base::ReadWholeFile(secret).value(), content);
  }
  // A folder where the secret should be is not taken for a missing secret either.
  fs::remove(secret);
  fs::create_directory(secret);
  EXPECT_FALSE(ProtectData("x", kEntropy));
  EXPECT_TRUE(fs::is_directory(secret));
}

TEST_F(DataProtection, SecretFolderThatCannotBeMadeFails) {
  tmp.Write("machine", "a file where the folder should be");
  auto got = ProtectData("x", kEntropy);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Is(base::ErrNotExist));
}

}  // namespace
}  // namespace orbalt::platform

// The container and key-file formats checked against an independent implementation (Python's
// cryptography package): it must open what we write, and we must open what it writes.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/random.h"
#include "base/testutil/temp_dir.h"
#include "platform/data_protection.h"
#include "vault/backup.h"
#include "vault/detail.h"
#include "vault/file.h"
#include "vault/keyfile.h"
#include "vault/testing/test_support.h"

namespace orbalt::vault {
namespace {

namespace fs = std::filesystem;

const std::string kPassword = "пароль копий ☎";

class ContainerCheck : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetMachineSecretPath(tmp / "machine/secret"); }
  void TearDown() override {
    platform::SetMachineSecretPath(std::string(platform::kDefaultMachineSecretPath));
  }
  testutil::TempDir tmp;
};

std::string Hex(const Key& k) { return base::Hex(detail::RawBytes(k)); }

TEST_F(ContainerCheck, IndependentImplementationAgrees) {
  tmp.Write("password.hex", base::Hex(kPassword));
  const fs::path data = tmp / "ours/data";
  const Key key = LoadOrCreate(data).value();
  const std::string salt = base::RandomHex(8);
  ASSERT_TRUE(SetRecovery(data, key, PBKDF2(kPassword, salt, 1000, 32), salt, 1000));
  SetUIPort(data, 1995);
  tmp.Write("datakey.hex", Hex(key));

  for (std::size_t n : {0u, 1u, 65536u, 200000u}) {
    const std::string plain = test::Pattern(n, static_cast<std::uint32_t>(n) + 1);
    const std::string backup_salt = base::RandomHex(8);
    base::BufferWriter out;
    auto w = NewBackupWriter(out, PBKDF2(kPassword, backup_salt, 1000, 32), backup_salt, 1000);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write(plain));
    ASSERT_TRUE((*w)->Close());
    tmp.Write("ours/backup-" + std::to_string(n) + ".bin", out.Buffer());
    tmp.Write("ours/plain-" + std::to_string(n) + ".bin", plain);
  }

  ASSERT_EQ(test::RunScript("container_check.py", tmp.Path()), "ok\n");

  auto f = Open(tmp / "theirs/backup.orbk").value();
  ASSERT_TRUE(IsBackup(*f));
  const auto params = BackupSalt(*f).value();
  auto r = OpenBackup(*f, f->Size(),
                      PBKDF2(kPassword, params.salt, static_cast<int>(params.iterations), 32));
  ASSERT_TRUE(r) << r.error().Message();
  const std::string want = base::ReadWholeFile(tmp / "theirs/plain.bin").value();
  std::string got(static_cast<std::size_t>((*r)->Size()), '\0');
  EXPECT_EQ((*r)->ReadAt(test::Span(got), 0).n, want.size());
  EXPECT_EQ(got, want);

  const fs::path theirs = tmp / "theirs/data";
  const std::string their_key = base::ReadWholeFile(tmp / "theirs/datakey.hex").value();
  auto loaded = LoadOrCreate(theirs);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(Hex(*loaded), their_key);
  EXPECT_EQ(UIPort(theirs), 1996);
  auto unlocked = Unlock(theirs, kPassword);
  ASSERT_TRUE(unlocked) << unlocked.error().Message();
  EXPECT_EQ(Hex(*unlocked), their_key);
}

}  // namespace
}  // namespace orbalt::vault

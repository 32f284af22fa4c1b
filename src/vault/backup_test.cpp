#include "vault/backup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/random.h"
#include "base/testutil/temp_dir.h"
#include "vault/file.h"
#include "vault/testing/test_support.h"

namespace orbalt::vault {
namespace {

namespace fs = std::filesystem;

using test::kSalt;

std::string Derive(std::string_view password) { return PBKDF2(password, kSalt, 1000, 32); }

// A source whose every read fails.
class BrokenSource : public base::ReaderAt {
 public:
  base::IoResult ReadAt(std::span<std::uint8_t>, std::int64_t) override {
    return {0, base::Error("ошибка чтения")};
  }
};

class Backup : public ::testing::Test {
 protected:
  // A container of `plain` under `key`, written to a file and opened as a data file is.
  std::unique_ptr<File> Make(const std::string& plain, const std::string& key,
                             std::int64_t iterations = 1000) {
    base::BufferWriter out;
    auto w = NewBackupWriter(out, key, kSalt, iterations);
    EXPECT_TRUE(w) << w.error().Message();
    if (!w) return nullptr;
    EXPECT_TRUE((*w)->Write(plain));
    EXPECT_TRUE((*w)->Close());
    bytes = out.Buffer();
    return Reopen();
  }
  std::unique_ptr<File> Reopen() {
    path = tmp.Write("copy.orbk", bytes);
    return Open(path).value();
  }

  testutil::TempDir tmp;
  fs::path path;
  std::string bytes;
};

TEST_F(Backup, RoundTripWithThePassword) {
  for (std::size_t n : {0u, 100u, 200000u}) {
    SCOPED_TRACE(n);
    const std::string plain = test::Pattern(n, 2);
    auto f = Make(plain, Derive("пароль копий"));
    ASSERT_TRUE(f);
    EXPECT_EQ(bytes.size(), static_cast<std::size_t>(kBackupHeaderSize + StreamSize(n)));
    EXPECT_TRUE(IsBackup(*f));
    auto params = BackupSalt(*f);
    ASSERT_TRUE(params);
    EXPECT_EQ(params->salt, kSalt);
    EXPECT_EQ(params->iterations, 1000);

    auto r = OpenBackup(*f, f->Size(), PBKDF2("пароль копий", params->salt,
                                               static_cast<int>(params->iterations), 32));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE((*r)->Cut());
    ASSERT_EQ((*r)->Size(), static_cast<std::int64_t>(n));
    std::string got(n, '\0');
    EXPECT_EQ((*r)->ReadAt(test::Span(got), 0).n, n);
    EXPECT_EQ(got, plain);
    if (n > 70000) {
      std::string across(20, '\0');
      ASSERT_TRUE((*r)->Seek(65530, 0));
      EXPECT_EQ((*r)->Read(test::Span(across)).n, 20u);
      EXPECT_EQ(across, plain.substr(65530, 20));
    }
  }
}

TEST_F(Backup, HeaderLayout) {
  const std::string key = test::Pattern(32, 7);
  base::BufferWriter out;
  auto w = NewBackupWriter(out, key, kSalt, 600000);
  ASSERT_TRUE(w);
  // Header and stream header are written at once.
  ASSERT_EQ(out.Buffer().size(), static_cast<std::size_t>(kBackupHeaderSize + kHeaderSize));
  EXPECT_EQ(out.Buffer().substr(0, 24), "oRLTbak1" + kSalt);
  EXPECT_EQ(out.Buffer().substr(24, 4), std::string("\x00\x09\x27\xC0", 4));  // 600000
  EXPECT_EQ(out.Buffer().substr(28, 8), std::string("oRLTv1s\0", 8));
  ASSERT_TRUE((*w)->Close());
  const std::string stream = out.Buffer().substr(kBackupHeaderSize);
  EXPECT_EQ(NewKey(key).value().Decrypt(stream).value(), "");
}

TEST_F(Backup, WrongPasswordAndDamageAreTheSame) {
  auto f = Make("one chunk", Derive("верный"));
  ASSERT_TRUE(f);
  auto wrong = OpenBackup(*f, f->Size(), Derive("неверный"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrBadPassword));
  EXPECT_EQ(wrong.error().Message(), "неверный пароль");

  const std::string good = bytes;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"stream signature", good.substr(0, 28) + "X" + good.substr(29)},
      {"its only chunk", good.substr(0, good.size() - 1) + static_cast<char>(good.back() ^ 1)},
      {"header only", good.substr(0, 28)},
      {"shorter than the header", good.substr(0, 20)},
  };
  for (const auto& c : cases) {
    bytes = c.bytes;
    auto g = Reopen();
    auto r = OpenBackup(*g, g->Size(), Derive("верный"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrBadPassword)) << c.name;
  }

  auto short_key = OpenBackup(*f, f->Size(), "short");
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().Message(), "ключ должен быть 32 байта");
}

TEST_F(Backup, CutContainerOpensAsCut) {
  const std::string plain = test::Pattern(3 * 65536 + 5, 4);
  ASSERT_TRUE(Make(plain, Derive("pw")));
  bytes.resize(kBackupHeaderSize + kHeaderSize + 2 * kChunkSealed + 7);
  auto f = Reopen();
  auto r = OpenBackup(*f, f->Size(), Derive("pw"));
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->Cut());
  EXPECT_EQ((*r)->Size(), 2 * 65536);
}

TEST_F(Backup, WriterRefusesBadArgumentsBeforeWriting) {
  const std::string key = test::Pattern(32, 1);
  struct Case {
    const char* name;
    std::string key, salt;
    std::int64_t iterations;
    std::string message;
  } cases[] = {
      {"15-byte salt", key, kSalt.substr(1), 1000, "соль должна быть 16 байт"},
      {"17-byte salt", key, kSalt + "x", 1000, "соль должна быть 16 байт"},
      {"few iterations", key, kSalt, 999, "число итераций PBKDF2 должно быть от 1000 до 10000000"},
      {"many iterations", key, kSalt, 10000001,
       "число итераций PBKDF2 должно быть от 1000 до 10000000"},
      {"short key", "short", kSalt, 1000, "ключ должен быть 32 байта"},
  };
  for (const auto& c : cases) {
    base::BufferWriter out;
    auto w = NewBackupWriter(out, c.key, c.salt, c.iterations);
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error().Message(), c.message) << c.name;
    EXPECT_EQ(out.Buffer(), "") << c.name;
  }
  test::FailingWriter failing(0);
  auto w = NewBackupWriter(failing, key, kSalt, 1000);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "диск переполнен");
}

TEST_F(Backup, HeaderChecks) {
  ASSERT_TRUE(Make("data", Derive("pw")));
  const std::string good = bytes;
  BrokenSource broken;
  EXPECT_FALSE(IsBackup(broken));
  EXPECT_TRUE(BackupSalt(broken).error().Is(ErrNotBackup));

  auto count = [&](std::uint32_t n) {
    std::string b = good;
    b[24] = static_cast<char>(n >> 24);
    b[25] = static_cast<char>(n >> 16);
    b[26] = static_cast<char>(n >> 8);
    b[27] = static_cast<char>(n);
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool is_backup;
  } cases[] = {
      {"27 bytes", good.substr(0, 27), true},
      {"7 bytes", good.substr(0, 7), false},
      {"other signature", "oRLTbak2" + good.substr(8), false},
      {"count 999", count(999), true},
      {"count 10000001", count(10000001), true},
      {"count 2^32-1", count(0xFFFFFFFFu), true},
  };
  for (const auto& c : cases) {
    bytes = c.bytes;
    auto f = Reopen();
    EXPECT_EQ(IsBackup(*f), c.is_backup) << c.name;
    auto got = BackupSalt(*f);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrNotBackup)) << c.name;
    EXPECT_EQ(got.error().Message(), "это не зашифрованная резервная копия Orbalt");
  }
  bytes = count(10000000);
  auto f = Reopen();
  EXPECT_EQ(BackupSalt(*f).value().iterations, 10000000);
}

}  // namespace
}  // namespace orbalt::vault

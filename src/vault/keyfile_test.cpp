/*
 * Exercises the data key file on real folders, through the public functions, and then reads the
 * raw bytes of "key.dat" and its copy to see what was written. A test moves the folder to another
 * computer by pointing the machine secret at a different path, so the same files stop opening
 * under protection and the wrapped or plain form must serve. Whether a call rewrote the file is
 * judged by its inode, which an atomic write replaces even when the text is identical. One test
 * forks processes to make them contend for the folder lock.
 */
#include "vault/keyfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "base/testutil/temp_dir.h"
#include "platform/data_protection.h"
#include "vault/detail.h"
#include "vault/testing/test_support.h"

namespace orbalt::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kIter = 1000;  // the least accepted count keeps the tests quick
using test::kSalt;

std::string Raw(const Key& k) {
  auto b = detail::RawBytes(k);
  return {b.begin(), b.end()};
}

using test::Inode;

using test::Read;

// The value of a text key of the key file (the names are unique at any depth).
std::string Member(const std::string& text, const std::string& name) {
  // The pattern has the single space the encoder puts after a colon and the opening quote of a
  // string. Compact JSON written by a test and numeric values such as "iter" therefore do not
  // match and give "".
  const std::string open = "\"" + name + "\": \"";
  const auto at = text.find(open);
  if (at == std::string::npos) return "";
  const auto from = at + open.size();
  // Stops at the next quote without handling escapes, which is enough because the values looked up
  // are Base64.
  return text.substr(from, text.find('"', from) - from);
}

// Each test runs on its own "computer": a machine secret in its temporary folder.
class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetMachineSecretPath(tmp / "machine/secret"); }
  void TearDown() override {
    platform::SetMachineSecretPath(std::string(platform::kDefaultMachineSecretPath));
  }
  // Moves the data folder to another computer (or makes protection impossible here, when
  // the secret cannot be created).
  void OtherComputer(const std::string& name) {
    // Changes the secret's path and nothing in the data folder, so the key files stay byte for
    // byte what the previous computer wrote.
    platform::SetMachineSecretPath(tmp / name / "secret");
  }
  // Uses the same salt and count that the tests hand to SetRecovery. Unlock derives again from the
  // salt and count stored in the file, so a mismatch here would make the right password fail.
  std::string Derived(std::string_view password) const {
    return PBKDF2(password, kSalt, static_cast<int>(kIter), 32);
  }

  // Declared before the paths, since members are initialised in declaration order and each path
  // below is built from it.
  testutil::TempDir tmp;
  fs::path dir = tmp / "data";
  fs::path main = dir / "key.dat";
  fs::path copy = dir / "key.dat.bak";
};

TEST_F(KeyFileTest, CreatesProtectedKeyInMissingFolderAndReopensIt) {
  dir = tmp / "deep/data";
  // Recomputed because it was built from the old folder. `copy` still points there, which is why
  // the copy is spelled out from `dir` further down.
  main = dir / "key.dat";
  EXPECT_FALSE(HasKey(dir));
  auto key = LoadOrCreate(dir);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_TRUE(HasKey(dir));
  EXPECT_TRUE(SystemProtected());

  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, base::kDirMode);
  ASSERT_EQ(::stat(main.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, base::kFileMode);

  const std::string text = Read(main);
  const std::string blob = Member(text, "dpapi");
  // Comparing the whole text also proves that the empty "plain", "wrap" and "ui_port" are left
  // out.
  EXPECT_EQ(text, "{\n \"v\": 1,\n \"dpapi\": \"" + blob + "\"\n}");
  EXPECT_EQ(blob.size() % 4, 0u);
  EXPECT_EQ(Read(dir / "key.dat.bak"), text);
  EXPECT_EQ(text.find(Raw(*key)), std::string::npos);

  auto again = LoadOrCreate(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(Raw(*again), Raw(*key));
  EXPECT_EQ(Read(main), text) << "loading a protected key writes nothing";
}

TEST_F(KeyFileTest, PlainWhereProtectionFailsMovesUnderProtectionWhenItWorks) {
  // A regular file takes the place of the secret's parent folder, so the secret cannot be created,
  // Protect fails and ProtectInto falls back to the plain form.
  tmp.Write("blocked", "a file where the secret's folder should be");
  OtherComputer("blocked");
  auto key = LoadOrCreate(dir);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_FALSE(SystemProtected());
  const std::string plain = Member(Read(main), "plain");
  EXPECT_EQ(Read(main), "{\n \"v\": 1,\n \"plain\": \"" + plain + "\"\n}");
  EXPECT_EQ(Read(copy), Read(main));

  // Still no protection: the file is left as it is.
  const ino_t before = Inode(main);
  ASSERT_TRUE(LoadOrCreate(dir));
  // LoadOrCreate does retry protection here, but "dpapi" stays empty, so it skips WriteKF and the
  // inode survives.
  EXPECT_EQ(Inode(main), before);

  OtherComputer("machine");
  auto moved = LoadOrCreate(dir);
  ASSERT_TRUE(moved);
  EXPECT_EQ(Raw(*moved), Raw(*key));
  EXPECT_TRUE(SystemProtected());
  const std::string text = Read(main);
  EXPECT_EQ(Member(text, "plain"), "");
  EXPECT_NE(Member(text, "dpapi"), "");
  EXPECT_EQ(Read(copy), text);
}

TEST_F(KeyFileTest, PlainValueThatIsNoKeyIsRefused) {
  // "AAAA" is valid Base64 of 3 bytes. The other value has 11 characters, not a multiple of 4, so
  // Unbase64 refuses it and an empty string stands in. Both reach NewKey with a wrong length.
  for (const std::string& plain : {std::string("AAAA"), std::string("not base64!")}) {
    tmp.Write("data/key.dat", "{\"v\":1,\"plain\":\"" + plain + "\"}");
    auto got = LoadOrCreate(dir);
    ASSERT_FALSE(got) << plain;
    EXPECT_EQ(got.error().Message(), "ключ должен быть 32 байта");
  }
}

TEST_F(KeyFileTest, RestoresMainFileFromTheCopy) {
  const Key key = LoadOrCreate(dir).value();
  const std::string text = Read(main);
  // The empty string stands for a removed file. The second value is valid JSON with neither
  // "dpapi" nor "plain", which ParseKF refuses just like text that does not decode.
  for (const char* damage : {"", "{\"v\":1}", "not json"}) {
    SCOPED_TRACE(damage);
    if (*damage == '\0') {
      fs::remove(main);
    } else {
      tmp.Write("data/key.dat", damage);
    }
    auto got = LoadOrCreate(dir);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Raw(*got), Raw(key));
    EXPECT_EQ(Read(main), text);
    EXPECT_EQ(Read(copy), text);
  }
}

TEST_F(KeyFileTest, NeverMakesANewKeyOverACopyItCannotRead) {
  ASSERT_TRUE(LoadOrCreate(dir));
  struct Case {
    const char* name;
    std::string copy;  // empty: a folder in the copy's place
    std::string message;
  } cases[] = {
      {"not json", "{\"v\":1,\"dpapi\":", "файл ключа повреждён"},
      {"neither form", "{\"v\":1,\"ui_port\":1995}", "файл ключа повреждён"},
      {"wrong types", "{\"v\":\"1\",\"dpapi\":\"AAAA\"}", "файл ключа повреждён"},
      {"unreadable", "", "read " + copy.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The main file has to be missing, not damaged: in that case alone ReadKF returns the copy's
    // error instead of the main file's.
    fs::remove_all(main);
    fs::remove_all(copy);
    if (c.copy.empty()) {
      fs::create_directories(copy / "inside");
    } else {
      tmp.Write("data/key.dat.bak", c.copy);
    }
    auto got = LoadOrCreate(dir);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.message)) << got.error().Message();
    // ErrNotExist is the one error that sends LoadOrCreate on to make a new key, so it must not
    // come out of an unreadable copy.
    EXPECT_FALSE(got.error().Is(base::ErrNotExist));
    EXPECT_FALSE(fs::exists(main));
    if (c.copy.empty()) {
      EXPECT_TRUE(fs::is_directory(copy / "inside"));
    } else {
      EXPECT_EQ(Read(copy), c.copy);
    }
  }

  // A damaged main file with no copy at all is not "no key" either.
  fs::remove_all(copy);
  tmp.Write("data/key.dat", "{}");
  auto got = LoadOrCreate(dir);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "файл ключа повреждён");
  EXPECT_EQ(Read(main), "{}");
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(KeyFileTest, OtherComputerOpensOnlyThroughTheWrappedCopy) {
  const Key key = LoadOrCreate(dir).value();
  ASSERT_TRUE(SetRecovery(dir, key, Derived("секрет"), kSalt, kIter));
  SetUIPort(dir, 2001);
  const std::string before = Read(main);
  // Runs to the end of the file, so it covers the panel port as well, which is written after the
  // wrap.
  const std::string wrap_text = before.substr(before.find("\"wrap\""));

  OtherComputer("elsewhere");
  auto got = LoadOrCreate(dir);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrOtherComputer));
  EXPECT_EQ(got.error().Message(), "ключ данных защищён для другого компьютера");
  EXPECT_EQ(Read(main), before);

  // The wrong password still derives 32 bytes, so NewKey accepts them and it is the tag check in
  // UnwrapKey that fails, before ProtectInto and WriteKF are reached.
  auto wrong = Unlock(dir, "не тот");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrBadPassword));
  EXPECT_EQ(wrong.error().Message(), "неверный пароль");
  EXPECT_EQ(Read(main), before);
  EXPECT_EQ(Read(copy), before);

  auto opened = Unlock(dir, "секрет");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(Raw(*opened), Raw(key));
  EXPECT_TRUE(SystemProtected());
  const std::string after = Read(main);
  EXPECT_NE(Member(after, "dpapi"), Member(before, "dpapi"));
  EXPECT_EQ(after.substr(after.find("\"wrap\"")), wrap_text) << "wrap and panel port stay";
  EXPECT_EQ(Read(copy), after);
  EXPECT_EQ(UIPort(dir), 2001);

  // This computer now opens it by itself.
  auto loaded = LoadOrCreate(dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(Raw(*loaded), Raw(key));
}

TEST_F(KeyFileTest, WithoutWrappedCopyTheKeyIsLostHere) {
  ASSERT_TRUE(LoadOrCreate(dir));
  const std::string before = Read(main);
  // A removed machine secret (a reinstalled system) reads the same as another computer.
  fs::remove(tmp / "machine/secret");
  auto got = LoadOrCreate(dir);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNoRecovery));
  EXPECT_FALSE(fs::exists(tmp / "machine/secret")) << "opening never makes a secret";
  // Unlock looks for the wrap before it derives anything, so the password plays no part in this
  // error.
  auto unlocked = Unlock(dir, "что угодно");
  ASSERT_FALSE(unlocked);
  EXPECT_TRUE(unlocked.error().Is(ErrNoRecovery));
  EXPECT_EQ(Read(main), before);
}

TEST_F(KeyFileTest, UnlockRefusesIterationCountsOutsideTheLimits) {
  const Key key = LoadOrCreate(dir).value();
  ASSERT_TRUE(SetRecovery(dir, key, Derived("pw"), kSalt, kIter));
  const std::string text = Read(main);
  const std::string iter = "\"iter\": 1000,";
  ASSERT_NE(text.find(iter), std::string::npos);
  // 999 and 10000001 lie one step outside the limits. 4294967296000 is 1000 times 2^32, so its low
  // 32 bits are zero: the count has to be checked as 64 bits, before Unlock casts it to int.
  for (const char* count : {"999", "0", "-5", "10000001", "4294967296000"}) {
    std::string bad = text;
    bad.replace(bad.find(iter), iter.size(), std::string("\"iter\": ") + count + ",");
    // Replacing the main file is enough: it still parses, so ReadKF does not turn to the intact
    // copy.
    tmp.Write("data/key.dat", bad);
    auto got = Unlock(dir, "pw");
    ASSERT_FALSE(got) << count;
    EXPECT_TRUE(got.error().Is(ErrBadPassword)) << count;
  }
  tmp.Write("data/key.dat", text);
  EXPECT_TRUE(Unlock(dir, "pw"));

  auto refused = SetRecovery(dir, key, Derived("pw"), kSalt, 999);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "число итераций PBKDF2 должно быть от 1000 до 10000000");
}

TEST_F(KeyFileTest, SetRecoveryWritesOnlyWhatChanged) {
  const Key key = LoadOrCreate(dir).value();
  ASSERT_TRUE(SetRecovery(dir, key, Derived("pw"), kSalt, kIter));
  const std::string text = Read(main);
  const ino_t written = Inode(main);
  // Each sealing draws a new nonce, so "ct" cannot be compared directly. SetRecovery opens the
  // stored wrap with the derived key and returns early when the same data key comes out.
  ASSERT_TRUE(SetRecovery(dir, key, Derived("pw"), kSalt, kIter));
  EXPECT_EQ(Inode(main), written);
  EXPECT_EQ(Read(main), text);

  // The exact layout: wrap's keys in order, padded Base64, a 60-byte sealed key.
  const std::string ct = Member(text, "ct");
  EXPECT_EQ(text, "{\n \"v\": 1,\n \"dpapi\": \"" + Member(text, "dpapi") +
                      "\",\n \"wrap\": {\n  \"salt\": \"MDEyMzQ1Njc4OWFiY2RlZg==\",\n"
                      "  \"iter\": 1000,\n  \"ct\": \"" + ct + "\"\n }\n}");
  // Nonce and tag add 28 bytes to the 32 of the key. The 60 bytes become 60 / 3 * 4 = 80
  // characters without padding, so the raw decoder can take the text as it is.
  EXPECT_EQ(ct.size(), 80u);
  EXPECT_EQ(detail::Base64RawDecode(ct).value_or("").size(), 60u);

  // A new salt or password replaces the wrap; the old password no longer opens it.
  const std::string other_salt = "fedcba9876543210";
  ASSERT_TRUE(SetRecovery(dir, key, PBKDF2("new", other_salt, 1000, 32), other_salt, kIter));
  EXPECT_NE(Inode(main), written);
  EXPECT_NE(Read(main).find("\"salt\": \"ZmVkY2JhOTg3NjU0MzIxMA==\""), std::string::npos);
  EXPECT_EQ(Read(copy), Read(main));
  EXPECT_FALSE(Unlock(dir, "pw"));
  // A successful Unlock rewrites the key file, so the inode for the next step has to be taken
  // after this call.
  EXPECT_TRUE(Unlock(dir, "new"));

  // The same salt and count with another derived key is a new password, not the same wrap.
  const ino_t now = Inode(main);
  ASSERT_TRUE(SetRecovery(dir, key, PBKDF2("third", other_salt, 1000, 32), other_salt, kIter));
  EXPECT_NE(Inode(main), now);
  EXPECT_TRUE(Unlock(dir, "third"));

  // The five bytes are refused by NewKey before anything is sealed or written.
  auto short_key = SetRecovery(dir, key, "short", kSalt, kIter);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().Message(), "ключ должен быть 32 байта");
  // Unlike LoadOrCreate, SetRecovery does not create the folder, so taking the lock fails.
  EXPECT_FALSE(SetRecovery(tmp / "nothing", key, Derived("pw"), kSalt, kIter));
}

TEST_F(KeyFileTest, FailedWriteOfTheMainFileLeavesTheCopy) {
  const Key key = LoadOrCreate(dir).value();
  const std::string text = Read(copy);
  fs::remove(main);
  fs::create_directories(main / "blocker");  // rename cannot replace a folder that holds files
  // ReadKF still succeeds through the copy, ignoring that it cannot restore the main file. WriteKF
  // then fails on the main file and returns before it touches the copy.
  auto got = SetRecovery(dir, key, Derived("pw"), kSalt, kIter);
  ASSERT_FALSE(got);
  EXPECT_EQ(Read(copy), text);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  // The two entries are the folder standing in for "key.dat" and the copy.
  EXPECT_EQ(left.size(), 2u) << "no temporary file is left";
}

TEST_F(KeyFileTest, PanelPort) {
  EXPECT_EQ(UIPort(dir), 0) << "no folder";
  fs::create_directories(dir);
  EXPECT_EQ(UIPort(dir), 0) << "no key file";
  SetUIPort(dir, 1995);
  EXPECT_FALSE(HasKey(dir)) << "the port alone makes no key file";

  ASSERT_TRUE(LoadOrCreate(dir));
  EXPECT_EQ(UIPort(dir), 0);
  SetUIPort(dir, 1995);
  EXPECT_EQ(UIPort(dir), 1995);
  const std::string text = Read(main);
  EXPECT_TRUE(text.ends_with(",\n \"ui_port\": 1995\n}")) << text;
  EXPECT_EQ(Read(copy), text);
  const ino_t written = Inode(main);
  SetUIPort(dir, 1995);
  EXPECT_EQ(Inode(main), written);
  SetUIPort(dir, 0);
  EXPECT_EQ(Read(main).find("ui_port"), std::string::npos) << "0 is left out";
}

TEST_F(KeyFileTest, ProcessesOpeningAFreshFolderAgreeOnOneKey) {
  constexpr int kProcs = 6;
  int fds[kProcs][2];
  std::vector<pid_t> pids;
  for (auto& fd : fds) {
    ASSERT_EQ(::pipe(fd), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it runs neither the remaining tests nor the destructor of
    // `tmp`, which belongs to the parent.
    if (pid == 0) {
      // Each process has its own mutex, so the flock alone orders them. It is taken on a
      // descriptor opened after the fork, so the children really exclude one another: the first
      // makes the key and the rest read it.
      auto k = LoadOrCreate(dir);
      const std::string hex = k ? base::Hex(Raw(*k)) : "failed";
      (void)!::write(fd[1], hex.data(), hex.size());
      ::_exit(0);
    }
    ::close(fd[1]);
    pids.push_back(pid);
  }
  std::vector<std::string> keys;
  for (auto& fd : fds) {
    std::string hex(64, '\0');
    // Blocks until the child writes or exits. The parent has closed its write end, so a child that
    // dies without writing gives 0 and an empty key instead of a hang.
    const ssize_t n = ::read(fd[0], hex.data(), hex.size());
    ::close(fd[0]);
    keys.push_back(hex.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  // Without the length check, six children that all reported "failed" would agree with one another
  // and pass.
  ASSERT_EQ(keys[0].size(), 64u) << keys[0];
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(base::Hex(Raw(LoadOrCreate(dir).value())), keys[0]);
}

TEST_F(KeyFileTest, ProtectionErrorsNameTheService) {
  auto user = Protect("x", false);
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().Message().starts_with("DPAPI: "));
  auto bad = Unprotect("garbage");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("DPAPI: ")) << bad.error().Message();
  EXPECT_EQ(Unprotect(Protect("данные", true).value()).value(), "данные");
}

}  // namespace
}  // namespace orbalt::vault

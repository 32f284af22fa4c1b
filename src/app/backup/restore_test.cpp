#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/testing/backup_test_support.h"
#include "vault/keyfile.h"
#include "vault/testing.h"

namespace orbalt::app {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

store::Config Quiet(bool recordings = false) {
  store::Config cfg = SavableConfig();
  cfg.network.ui_remote = true;
  cfg.backup.enabled = false;
  cfg.backup.recordings = recordings;
  return cfg;
}

class Restore : public BackupFixture {
 protected:
  // A valid configuration as an archive holds it.
  static std::string ArchivedConfig() { return base::json::EncodeIndent(TestConfig(), "", "  "); }

  // Setting the password converts the old ".zip" copies in a task of its own, which on a slow
  // machine runs after the test has laid its ".zip" cases and takes them. One old copy laid
  // before marks the pass's end: it says so once it has converted it.
  void SetPasswordAndAwaitTheConversion() {
    dir.Write("backups/orbalt-2020-01-01_0300.zip", RawZip({{"config.json", ArchivedConfig()}}));
    SetPassword();
    ASSERT_TRUE(Eventually([&] { return !Logged("🔒 Зашифровано старых резервных копий").empty(); })) << RecentLog();
  }
};

// A copy made under one data key and restored into an installation with another: each kind is
// staged in this installation's form, and after the next start the restored data are in place
// beside the data the copy did not hold.
TEST_F(Restore, EveryKindIsStagedForThisInstallationsKey) {
  Prepare(Quiet(true));
  StartWithKey();
  SetPassword();
  const std::string contacts = R"([{"id":"a1","name":"Анна"}])";
  PutData("contacts.json", contacts, kT0);
  PutPlain("cdr/2026-11.jsonl", vault::SealLine(R"({"n":1})") + "\n\n" + R"({"n":2})" + "\n", kT0 + 2);
  const std::string sound = WavHeader(40, 4) + "abcd";
  PutPlain("sounds/hello.wav", sound, kT0 + 4);
  const std::string pcm(1000, '\x11');
  PutData("recordings/2026-11-01/call.wav", WavHeader(0, 0) + pcm, kT0 + 6);
  PutData("files/a1/Договор №1.pdf", "договор", kT0 + 8);
  auto made = app->Backup();
  ASSERT_TRUE(made) << made.error().Message();
  const std::string copy = base::ReadWholeFile(BackupsDir() / *made).value();

  // Another installation: a new data key, the copy uploaded, a newer month of its own.
  app->Close();
  app.reset();
  vault::ClearActiveKeyForTesting();
  for (const auto& e : fs::directory_iterator(dir.Path())) fs::remove_all(e.path());
  Prepare(Quiet());
  StartWithKey();
  dir.Write("backups/" + *made, copy);
  PutPlain("cdr/2026-12.jsonl", vault::SealLine(R"({"n":9})") + "\n");

  auto restored = app->Restore(*made, kBackupPassword);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_THAT(FilesUnder(Staging()),
              ElementsAre(".ready", "cdr/2026-11.jsonl", "config.json", "contacts.json", "files/a1/Договор №1.pdf",
                          "orgs.json", "recordings/2026-11-01/call.wav", "sounds/hello.wav"));
  EXPECT_EQ(base::ReadWholeFile(Staging() / ".ready").value(), *made);
  EXPECT_TRUE(vault::IsEncrypted(Staging() / "contacts.json"));
  EXPECT_EQ(vault::ReadFile(Staging() / "contacts.json").value(), contacts);
  EXPECT_EQ(MTime(Staging() / "contacts.json"), kT0);
  EXPECT_EQ(ReadLines(Staging() / "cdr/2026-11.jsonl"), (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
  const std::string stored = base::ReadWholeFile(Staging() / "cdr/2026-11.jsonl").value();
  for (std::size_t at = 0; at < stored.size(); at = stored.find('\n', at) + 1) {
    EXPECT_TRUE(vault::IsSealedLine(stored.substr(at, stored.find('\n', at) - at))) << stored;
  }
  EXPECT_EQ(base::ReadWholeFile(Staging() / "sounds/hello.wav").value(), sound);
  EXPECT_EQ(vault::ReadFile(Staging() / "recordings/2026-11-01/call.wav").value(), WavHeader(1036, 1000) + pcm);
  EXPECT_THAT(Logged("подготовлены"),
              ElementsAre(fmt::format("♻ Данные из {} подготовлены, перезапуск для восстановления", *made)));
  // The safety copy of what was here.
  EXPECT_THAT(FilesUnder(BackupsDir()), Contains(::testing::StartsWith("before-restore-")));

  // Half a second later the program restarts.
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(std::chrono::milliseconds(100));
    return app->Done().Fired();
  }));
  EXPECT_TRUE(app->WantsRestart());
  app->Close();
  app.reset();

  Start();
  EXPECT_FALSE(fs::exists(Staging()));
  EXPECT_EQ(vault::ReadFile(dir / "contacts.json").value(), contacts);
  EXPECT_EQ(ReadLines(dir / "cdr/2026-11.jsonl"), (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
  EXPECT_EQ(ReadLines(dir / "cdr/2026-12.jsonl"), (std::vector<std::string>{R"({"n":9})"}));
  EXPECT_EQ(vault::ReadFile(dir / "files/a1/Договор №1.pdf").value(), "договор");
}

// Whatever an archive holds, only what a backup holds is staged, by names that stay inside the
// staging folder, and only regular files.
TEST_F(Restore, ACraftedArchiveStagesOnlyWhatABackupHolds) {
  Prepare(Quiet());
  StartApp();
  // Named after this test's own folder: the folder above it is shared with other programs.
  const std::string outside = dir.Path().filename().string() + "-outside";
  dir.Write("backups/crafted.zip", RawZip({{"config.json", ArchivedConfig()},
                                           {"contacts.json", "[]"},
                                           {"key.dat", "x"},
                                           {"key.dat.bak", "x"},
                                           {"service.token", "x"},
                                           {"bans.json", "x"},
                                           {"../" + outside, "x"},
                                           {"/abs", "x"},
                                           {"C:x", "x"},
                                           {"cdr/../../key.dat", "x"},
                                           {"cdr/../cdr/2026-01.jsonl", "x"},
                                           {"cdr/link.jsonl", "", "/etc/passwd"},
                                           {"notes/", ""},
                                           {"logs/orbalt.log", "x"},
                                           {"restore-staging/.ready", "x"}}));
  auto restored = app->Restore("crafted.zip", "");
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_THAT(FilesUnder(Staging()), ElementsAre(".ready", "config.json", "contacts.json"));
  EXPECT_FALSE(fs::exists(dir.Path().parent_path() / outside));
  // Without a backup password there is no safety copy, only the line that says so.
  EXPECT_THAT(Logged("⚠ Перед восстановлением"),
              ElementsAre("⚠ Перед восстановлением копия текущих данных не сделана: не задан пароль резервных копий"));
}

TEST_F(Restore, AnOldZipNeedsNoPassword) {
  Prepare(Quiet());
  StartApp();
  SetPasswordAndAwaitTheConversion();
  dir.Write("backups/orbalt-2024-01-01_0300.zip",
            RawZip({{"config.json", ArchivedConfig()}, {"cdr/2024-01.jsonl", "{\"n\":1}\r\n\r\n{\"n\":2}"}}));
  auto restored = app->Restore("orbalt-2024-01-01_0300.zip", "");
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(base::ReadWholeFile(Staging() / "cdr/2024-01.jsonl").value(), "{\"n\":1}\n{\"n\":2}\n");
}

// Every refusal comes before anything is staged.
TEST_F(Restore, FailuresLeaveNoStagingFolder) {
  Prepare(Quiet());
  StartApp();
  SetPasswordAndAwaitTheConversion();
  auto made = app->Backup();
  ASSERT_TRUE(made) << made.error().Message();
  std::string damaged = base::ReadWholeFile(BackupsDir() / *made).value();
  damaged[damaged.size() / 2] ^= 0x55;
  dir.Write("backups/damaged.orbk", damaged);
  dir.Write("backups/broken-config.zip", RawZip({{"config.json", "{\"version\":"}}));
  dir.Write("backups/no-config.zip", RawZip({{"contacts.json", "[]"}}));
  dir.Write("backups/text.zip", "не архив");

  struct Case {
    std::string name, password, error;
  };
  const std::vector<Case> cases = {
      {*made, "неверный-пароль", "неверный пароль файла (или файл повреждён)"},
      {*made, "", "введите пароль файла"},
      {"damaged.orbk", kBackupPassword, "неверный пароль файла (или файл повреждён)"},
      {"broken-config.zip", "", "настройки в файле повреждены: "},
      {"no-config.zip", "", "в архиве нет настроек Orbalt"},
      {"text.zip", "", "архив повреждён: "},
      {"missing.orbk", kBackupPassword, "файл не найден"},
      {"a\\b.orbk", kBackupPassword, "неверное имя файла"},
  };
  for (const auto& c : cases) {
    auto restored = app->Restore(c.name, c.password);
    ASSERT_FALSE(restored) << c.name;
    EXPECT_THAT(restored.error().Message(), ::testing::StartsWith(c.error)) << c.name;
    EXPECT_FALSE(fs::exists(Staging())) << c.name;
  }
  EXPECT_THAT(FilesUnder(BackupsDir()), Not(Contains(::testing::StartsWith("before-restore-"))));
}

// ---- The backup password.

class Password : public BackupFixture {};

TEST_F(Password, LengthInCharacters) {
  Prepare(Quiet());
  StartApp();
  auto short7 = app->SetBackupPassword("1234567");
  ASSERT_FALSE(short7);
  EXPECT_EQ(short7.error().Message(), "пароль резервных копий — не короче 8 символов");
  EXPECT_FALSE(app->store()->Get().backup_key);
  // Eight Cyrillic letters, sixteen bytes; set without a data key too.
  ASSERT_TRUE(app->SetBackupPassword("абвгдежз"));
  const auto key = app->store()->Get().backup_key;
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->from_admin);
  EXPECT_EQ(key->iter, 600000);
}

TEST_F(Password, EverySettingMakesANewSalt) {
  Prepare(Quiet());
  StartApp();
  SetPassword();
  const auto first = app->store()->Get().backup_key.value();
  SetPassword();
  const auto second = app->store()->Get().backup_key.value();
  EXPECT_NE(first.salt, second.salt);
  EXPECT_NE(first.key, second.key);
  EXPECT_EQ(vault::Unbase64(second.salt)->size(), 16u);
  EXPECT_EQ(vault::Unbase64(second.key)->size(), 32u);
}

// The first administrator's password becomes the backup password (and unlocks the data key's
// recovery copy) until a separate one is set, which then outlives the administrator's changes.
TEST_F(Password, FollowsTheAdministratorUntilSetApart) {
  store::Config cfg = Quiet();
  cfg.backup.enabled = true;
  Prepare(cfg);
  StartWithKey();
  const auto fromAdmin = app->store()->Get().backup_key.value();
  EXPECT_TRUE(fromAdmin.from_admin);
  ASSERT_TRUE(Eventually([&] { return !Logged("🔑 Пароль резервных копий — пароль администратора панели").empty(); }));
  for (const auto& a : app->Alerts()) EXPECT_NE(a.key, "backup:password");
  auto unlocked = vault::Unlock(dir.Path(), kAdminPassword);
  ASSERT_TRUE(unlocked) << unlocked.error().Message();
  EXPECT_EQ(vault::Active()->Decrypt(unlocked->Encrypt("x")).value(), "x");

  // The administrator's new password follows.
  auto changed = Call("POST", "/api/password", fmt::format(R"({{"old":"{}","new":"Другой-пароль-1"}})", kAdminPassword));
  ASSERT_EQ(changed.status, 200) << changed.body;
  const auto followed = app->store()->Get().backup_key.value();
  EXPECT_TRUE(followed.from_admin);
  EXPECT_NE(followed.salt, fromAdmin.salt);

  SetPassword();
  const auto apart = app->store()->Get().backup_key.value();
  EXPECT_FALSE(apart.from_admin);
  changed = Call("POST", "/api/password", R"({"old":"Другой-пароль-1","new":"Третий-пароль-1"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(app->store()->Get().backup_key.value(), apart);
  EXPECT_TRUE(vault::Unlock(dir.Path(), kBackupPassword));
}

TEST_F(Password, WithoutADataKeyTheAdministratorsPasswordIsNotTaken) {
  Prepare(Quiet());
  StartApp();
  auto changed = Call("POST", "/api/password", fmt::format(R"({{"old":"{}","new":"Другой-пароль-1"}})", kAdminPassword));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_FALSE(app->store()->Get().backup_key);
}

// Old plain copies go into containers under the new password, keeping their time; one that
// does not read stays, named in a warning.
TEST_F(Password, OldZipCopiesAreEncrypted) {
  Prepare(Quiet());
  StartApp();
  const std::string zip = RawZip({{"config.json", "{}"}});
  PutPlain("backups/orbalt-2020-01-01_0300.zip", zip, kT0);
  PutPlain("backups/bad.zip", "не архив", kT0);
  SetPassword();
  ASSERT_TRUE(Eventually([&] { return !Logged("🔒 Зашифровано старых резервных копий").empty(); })) << RecentLog();
  EXPECT_THAT(Logged("🔒"), ElementsAre("🔒 Зашифровано старых резервных копий: 1"));
  EXPECT_THAT(Logged("⚠ шифрование копии"), ElementsAre(HasSubstr("⚠ шифрование копии bad.zip: ")));
  EXPECT_THAT(FilesUnder(BackupsDir()), ElementsAre("bad.zip", "orbalt-2020-01-01_0300.orbk"));
  EXPECT_EQ(MTime(BackupsDir() / "orbalt-2020-01-01_0300.orbk"), kT0);
  auto opened = openBackup(BackupsDir() / "orbalt-2020-01-01_0300.orbk", kBackupPassword);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto first = (*opened)->zip().Next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first).name, "config.json");
}

}  // namespace
}  // namespace orbalt::app

// The data key at start: opening, the staged restore, encryption of plain data and the
// background pass.
#include "app/datakey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/testutil/temp_dir.h"
#include "i18n/i18n.h"
#include "platform/data_protection.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/keyfile.h"
#include "vault/line.h"
#include "vault/stream.h"
#include "vault/testing.h"

namespace orbalt::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DataKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetMachineSecretPath(secrets / "secret"); }
  void TearDown() override { vault::ClearActiveKeyForTesting(); }

  LogFn Collect() {
    return [this](std::string_view t) { logged.emplace_back(t); };
  }
  void LoadKey() { ASSERT_TRUE(OpenVault(dir.Path())); }
  // The start's encryption, which these folders pass.
  BackgroundPass Encrypt() {
    auto pass = encryptData(dir.Path(), Collect());
    EXPECT_TRUE(pass) << pass.error().Message();
    return pass ? *pass : BackgroundPass([](const LogFn&, std::stop_token) {});
  }

  testutil::TempDir secrets;
  testutil::TempDir dir;
  std::vector<std::string> logged;
};

TEST_F(DataKeyTest, FreshFolderGetsAKeyAndNothingToEncrypt) {
  ASSERT_TRUE(OpenVault(dir.Path()));
  EXPECT_TRUE(vault::Enabled());
  EXPECT_TRUE(vault::HasKey(dir.Path()));
  const auto pass = Encrypt();
  pass(Collect(), {});
  EXPECT_THAT(logged, IsEmpty());
}

TEST_F(DataKeyTest, EncryptedDataWithoutTheirKeyFileAreRefused) {
  dir.Write("cdr/2026-11.jsonl", "~AAAA\n");
  auto r = OpenVault(dir.Path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "нет файла ключа key.dat, а данные зашифрованы: без него их не открыть");
  EXPECT_FALSE(vault::Enabled());
  // Other kinds of encrypted data count too; plain ones do not.
  fs::remove(dir / "cdr/2026-11.jsonl");
  dir.Write("logs/orbalt.log", "2026-12-13 10:00:00 plain\n");
  dir.Write("campaigns/sms_1.json", "{}");
  EXPECT_FALSE(anyEncrypted(dir.Path()));
  dir.Write("contacts.json", vault::RandomKey().Encrypt("[]"));
  EXPECT_TRUE(anyEncrypted(dir.Path()));
}

TEST_F(DataKeyTest, PlainDataBecomeEncrypted) {
  dir.Write("config.json", "{\"version\":4}");
  dir.Write("cdr/2026-11.jsonl", "{\"a\":1}\n{\"a\":2}\r\n");
  dir.Write("sms/2026-12.jsonl", "{\"b\":1}\n");
  dir.Write("logs/orbalt.log.1", "старое\n");
  dir.Write("campaigns/sms_x.json", "{}");
  dir.Write("tmp/upload/part", "x");
  dir.Write("tmp/export.zip", "x");
  LoadKey();
  // A month with plain and sealed lines counts once; an all-sealed one not at all.
  dir.Write("cdr/2026-12.jsonl", vault::SealLine("{\"c\":1}") + "\n{\"c\":2}\n");
  dir.Write("sms/2026-11.jsonl", vault::SealLine("{\"d\":1}") + "\n");
  fs::create_symlink(dir / "config.json", dir / "cdr/link.jsonl");

  const auto pass = Encrypt();
  EXPECT_THAT(logged, ElementsAre("🔒 Зашифровано файлов с данными: 6"));
  EXPECT_TRUE(vault::IsEncrypted(dir / "config.json"));
  EXPECT_EQ(vault::ReadFile(dir / "config.json").value(), "{\"version\":4}");
  EXPECT_TRUE(vault::IsEncrypted(dir / "campaigns/sms_x.json"));
  for (const char* f : {"cdr/2026-11.jsonl", "cdr/2026-12.jsonl", "sms/2026-12.jsonl", "logs/orbalt.log.1"}) {
    const std::string text = base::ReadWholeFile(dir / f).value();
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1, ++lines) {
      EXPECT_EQ(text[at], '~') << f;
    }
    EXPECT_GT(lines, 0u) << f;
  }
  EXPECT_TRUE(fs::is_directory(dir / "tmp"));
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  EXPECT_TRUE(fs::is_symlink(dir / "cdr/link.jsonl")) << "symlinks are passed over";

  // Nothing is left for the next start.
  logged.clear();
  Encrypt();
  EXPECT_THAT(logged, IsEmpty());
}

// A document broken by hand stays plain and refuses the start, with where it breaks; nothing
// else is encrypted either. Mended, it is encrypted at the next start.
TEST_F(DataKeyTest, ABrokenPlainDocumentIsLeftAsItIs) {
  const std::string broken = "{\n  \"version\": 4,\n  \"language\": \"ru\"\n  \"admin\": {}\n}\n";
  dir.Write("config.json", broken);
  dir.Write("contacts.json", "[]");
  dir.Write("cdr/2026-11.jsonl", "{\"a\":1}\n");
  dir.Write("tmp/export.zip", "x");
  LoadKey();
  auto r = encryptData(dir.Path(), Collect());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "файл данных повреждён (" + (dir / "config.json").string() +
                                     ", строка 4, столбец 3): недопустимый символ '\"'. Это обычный текст, он не "
                                     "зашифрован: исправьте его в текстовом редакторе и запустите Orbalt снова");
  // The refused start shows it under its heading, through the translation: all of it in Armenian.
  EXPECT_FALSE(i18n::hasCyr(i18n::To("hy", "Не удалось запустить Orbalt:\n\n" + r.error().Message())))
      << i18n::To("hy", r.error().Message());
  EXPECT_EQ(base::ReadWholeFile(dir / "config.json").value(), broken);
  EXPECT_FALSE(vault::IsEncrypted(dir / "contacts.json"));
  EXPECT_EQ(base::ReadWholeFile(dir / "cdr/2026-11.jsonl").value(), "{\"a\":1}\n");
  EXPECT_TRUE(fs::exists(dir / "tmp/export.zip"));
  EXPECT_THAT(logged, IsEmpty());

  dir.Write("config.json", "{\"version\": 4, \"language\": \"ru\", \"admin\": {}}\n");
  Encrypt();
  EXPECT_THAT(logged, ElementsAre("🔒 Зашифровано файлов с данными: 3"));
  EXPECT_TRUE(vault::IsEncrypted(dir / "config.json"));
}

// Every document the start encrypts is looked at; blank ones are their readers' to judge.
TEST_F(DataKeyTest, EveryPlainDocumentIsLookedAt) {
  LoadKey();
  dir.Write("contacts.json", " \n");
  dir.Write("orgs.json", "[]");
  for (const char* doc : {"config.json", "contacts.json", "orgs.json", "tickets.json", "bans.json", "campaigns/sms_7.json"}) {
    SCOPED_TRACE(doc);
    const fs::path p = dir / doc;
    const auto before = base::ReadWholeFile(p);
    dir.Write(doc, "[{\"id\": 1},\n {\"id\": 2,}]");
    auto r = encryptData(dir.Path(), Collect());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("файл данных повреждён (" + p.string() + ", строка 2, столбец 11): недопустимый символ '}'."));
    EXPECT_FALSE(vault::IsEncrypted(p));
    if (before) {
      dir.Write(doc, *before);
    } else {
      fs::remove(p);
    }
  }
  Encrypt();
  EXPECT_TRUE(vault::IsEncrypted(dir / "orgs.json"));
  EXPECT_TRUE(vault::IsEncrypted(dir / "contacts.json"));
}

// A document that parses but does not decode as the start reads it refuses the start before
// anything is sealed, naming the key at fault; the start would have refused it anyway, and
// sealed it could no longer be mended in an editor. Bans and campaigns that do not decode are
// passed over by their readers and do not stop the start.
TEST_F(DataKeyTest, APlainDocumentThatDoesNotDecodeIsLeftToMend) {
  const struct {
    const char* doc;
    const char* text;
    const char* key;
  } cases[] = {
      {"config.json", "{\n  \"network\": {\"ui_port\": \"abc\"}\n}\n", "network.ui_port"},
      {"contacts.json", "[{\"name\": \"Анна\", \"phones\": \"+37410\"}]", "[0].phones"},
      {"orgs.json", "[{}, {\"name\": 7}]", "[1].name"},
      {"tickets.json", "[{\"num\": \"первая\"}]", "[0].num"},
  };
  LoadKey();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    testutil::TempDir folder;
    for (const char* doc : {"config.json", "contacts.json", "orgs.json", "tickets.json"}) folder.Write(doc, "");
    folder.Write("config.json", "{\"version\": 4}");
    folder.Write("cdr/2026-11.jsonl", "{\"a\":1}\n");
    folder.Write(c.doc, c.text);
    auto r = encryptData(folder.Path(), Collect());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("файл данных повреждён (" + (folder / c.doc).string() +
                                                              "): JSON: ключ \"" + c.key + "\": "));
    EXPECT_THAT(r.error().Message(), ::testing::EndsWith(
                                         ". Это обычный текст, он не зашифрован: исправьте его в текстовом редакторе "
                                         "и запустите Orbalt снова"));
    EXPECT_EQ(base::ReadWholeFile(folder / c.doc).value(), c.text);
    EXPECT_FALSE(vault::IsEncrypted(folder / "config.json"));
    EXPECT_EQ(base::ReadWholeFile(folder / "cdr/2026-11.jsonl").value(), "{\"a\":1}\n");
  }
  dir.Write("bans.json", "{\"not\": \"a list\"}");
  dir.Write("campaigns/sms_1.json", "[1, 2]");
  Encrypt();
  EXPECT_TRUE(vault::IsEncrypted(dir / "bans.json"));
  EXPECT_TRUE(vault::IsEncrypted(dir / "campaigns/sms_1.json"));
}

// A plain configuration is checked by the rules a saved one keeps before this start seals it:
// only a person's editor made it, and sealed it could no longer be mended there. Refused, it
// names the rule and the file, and nothing of the folder is sealed. The rules see the
// configuration as the store will hold it, brought up from an older version first.
TEST_F(DataKeyTest, APlainConfigurationThatBreaksARuleIsLeftToMend) {
  const struct {
    const char* text;
    const char* rule;
  } cases[] = {
      {"{\"version\": 4, \"network\": {\"sip_port\": 70000}}", "неверный номер порта"},
      {"{\"version\": 4, \"network\": {\"rtp_min\": 20000, \"rtp_max\": 10000}}",
       "неверный диапазон RTP-портов"},
      {"{\"version\": 4, \"extensions\": [{\"number\": \"101\", \"password\": \"12345\"}]}",
       "номер 101: пароль короче 6 символов"},
  };
  LoadKey();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testutil::TempDir folder;
    folder.Write("config.json", c.text);
    folder.Write("contacts.json", "[]");
    folder.Write("cdr/2026-11.jsonl", "{\"a\":1}\n");
    auto r = encryptData(folder.Path(), Collect());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "настройки в файле " + (folder / "config.json").string() +
                  " не прошли проверку: " + c.rule +
                  ". Это обычный текст, он не зашифрован: исправьте его в текстовом редакторе и "
                  "запустите Orbalt снова");
    EXPECT_FALSE(
        i18n::hasCyr(i18n::To("hy", "Не удалось запустить Orbalt:\n\n" + r.error().Message())))
        << i18n::To("hy", r.error().Message());
    EXPECT_EQ(base::ReadWholeFile(folder / "config.json").value(), c.text);
    EXPECT_EQ(base::ReadWholeFile(folder / "contacts.json").value(), "[]");
    EXPECT_EQ(base::ReadWholeFile(folder / "cdr/2026-11.jsonl").value(), "{\"a\":1}\n");
  }
  EXPECT_THAT(logged, IsEmpty());

  // Version 1 had no logins for the workplace: the number becomes the login, so the rule that
  // every workplace has one holds once the store brings it up.
  dir.Write(
      "config.json",
      "{\"version\": 1, \"extensions\": [{\"number\": \"101\", \"password\": \"123456\", \"web\": "
      "{\"enabled\": true, \"password_hash\": \"x\"}}]}");
  Encrypt();
  EXPECT_TRUE(vault::IsEncrypted(dir / "config.json"));
}

// An encrypted configuration that does not open, damaged or sealed with another key, refuses
// the start with where the copies are and how one is loaded; nothing plain is sealed.
TEST_F(DataKeyTest, ASealedConfigurationThatDoesNotOpenPointsToTheCopies) {
  LoadKey();
  dir.Write("contacts.json", "[]");
  std::string damaged = vault::Active()->Encrypt("{\"version\": 4}");
  damaged[damaged.size() - 3] ^= 0x20;
  for (const std::string& sealed : {vault::RandomKey().Encrypt("{\"version\": 4}"), damaged}) {
    dir.Write("config.json", sealed);
    auto r = encryptData(dir.Path(), Collect());
    ASSERT_FALSE(r);
    const std::string m = r.error().Message();
    EXPECT_THAT(m, ::testing::StartsWith("файл настроек " + (dir / "config.json").string() + " не открывается: "));
    EXPECT_THAT(m, ::testing::HasSubstr("Резервные копии (.orbk) лежат в папке " + (dir / "backups").string()));
    EXPECT_THAT(m, ::testing::HasSubstr("переименуйте папку " + dir.Path().string() +
                                        ", запустите Orbalt заново и загрузите копию: Настройки → Копии → «Загрузить "
                                        "копию»"));
    EXPECT_EQ(base::ReadWholeFile(dir / "config.json").value(), sealed);
    EXPECT_FALSE(vault::IsEncrypted(dir / "contacts.json"));
  }
}

TEST_F(DataKeyTest, WithoutAKeyNothingIsDone) {
  dir.Write("config.json", "{}");
  dir.Write("restore-staging/.ready", "");
  dir.Write("restore-staging/config.json", "{\"new\":1}");
  const auto pass = Encrypt();
  pass(Collect(), {});
  EXPECT_EQ(base::ReadWholeFile(dir / "config.json").value(), "{}");
  EXPECT_TRUE(fs::exists(dir / "restore-staging/config.json"));
  EXPECT_THAT(logged, IsEmpty());
}

TEST_F(DataKeyTest, StagedRestore) {
  LoadKey();
  // Without its marker the staging is dropped silently.
  dir.Write("config.json", "{\"old\":1}");
  dir.Write("restore-staging/config.json", "{\"new\":1}");
  applyStagedRestore(dir.Path(), Collect());
  EXPECT_FALSE(fs::exists(dir / "restore-staging"));
  EXPECT_EQ(base::ReadWholeFile(dir / "config.json").value(), "{\"old\":1}");
  EXPECT_THAT(logged, IsEmpty());

  // With it, the restorable files move, the others go with the staging folder.
  dir.Write("key.dat", "own key");
  dir.Write("restore-staging/.ready", "");
  dir.Write("restore-staging/config.json", "{\"new\":1}");
  dir.Write("restore-staging/recordings/2026-11-01/a.wav", "wav");
  dir.Write("restore-staging/notes/.ready", "nested marker");
  for (const char* other : {"key.dat", "bans.json", "logs/orbalt.log", "service.token", "cdr"}) {
    dir.Write(std::string("restore-staging/") + other, "staged");
  }
  applyStagedRestore(dir.Path(), Collect());
  EXPECT_THAT(logged, ElementsAre("♻ Восстановление из копии завершено: файлов 2"));
  EXPECT_FALSE(fs::exists(dir / "restore-staging"));
  EXPECT_EQ(base::ReadWholeFile(dir / "config.json").value(), "{\"new\":1}");
  EXPECT_EQ(base::ReadWholeFile(dir / "recordings/2026-11-01/a.wav").value(), "wav");
  EXPECT_EQ(base::ReadWholeFile(dir / "key.dat").value(), "own key");
  EXPECT_FALSE(fs::exists(dir / "bans.json"));
  EXPECT_FALSE(fs::exists(dir / "logs/orbalt.log"));
  EXPECT_FALSE(fs::exists(dir / "notes/.ready"));
}

TEST_F(DataKeyTest, UnmovableStagedFilesStay) {
  LoadKey();
  dir.Write("restore-staging/.ready", "");
  for (char c = 'a'; c <= 'g'; ++c) {
    dir.Write(fmt::format("restore-staging/notes/{}.json", c), "{}");
    dir.Write(fmt::format("notes/{}.json/in-the-way", c), "");  // a folder at the destination
  }
  dir.Write("restore-staging/tickets.json", "[]");
  Encrypt();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(
      logged[0],
      "⚠ Восстановление: не удалось заменить файлов: 7 (notes/a.json, notes/b.json, notes/c.json, "
      "notes/d.json, notes/e.json) — они остались в папке restore-staging");
  EXPECT_TRUE(fs::exists(dir / "restore-staging/.ready"));
  EXPECT_TRUE(fs::exists(dir / "restore-staging/notes/g.json"));
  EXPECT_TRUE(fs::exists(dir / "tickets.json")) << "the movable one moved";
}

TEST_F(DataKeyTest, BackgroundPass) {
  LoadKey();
  const auto key = vault::Active();
  const std::string plain(3 * vault::kChunkPlain + 100, 'r');
  const std::string stream = key->Encrypt(plain);
  const std::string cut = stream.substr(0, vault::kHeaderSize + 2 * vault::kChunkSealed);
  dir.Write("recordings/2026-12-13/a.WAV", "RIFF plain");
  dir.Write("recordings/2026-12-13/b.mp3", "plain");
  dir.Write("recordings/2026-12-13/old-cut.wav", cut);
  dir.Write("recordings/2026-12-13/new-cut.wav", cut);
  dir.Write("files/c1/doc.pdf", "pdf");
  dir.Write("files/c1/up.part", "partial");
  dir.Write("files/c1/up.tmp", "temporary");
  fs::create_directories(dir / "outside");
  dir.Write("outside/x.wav", "outside");
  fs::create_symlink(dir / "outside", dir / "recordings/2026-12-12");
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(dir / "recordings/2026-12-13/old-cut.wav", past);

  const auto pass = Encrypt();
  fs::last_write_time(dir / "recordings/2026-12-13/new-cut.wav", fs::file_time_type::clock::now() + std::chrono::hours(1));
  logged.clear();
  pass(Collect(), {});
  EXPECT_THAT(logged, ElementsAre("🔒 Зашифровано записей разговоров и файлов клиентов: 2",
                                  "🔧 Восстановлено записей, прерванных сбоем: 1"));
  EXPECT_TRUE(vault::IsEncrypted(dir / "recordings/2026-12-13/a.WAV"));
  EXPECT_TRUE(vault::IsEncrypted(dir / "files/c1/doc.pdf"));
  EXPECT_FALSE(vault::IsEncrypted(dir / "recordings/2026-12-13/b.mp3"));
  EXPECT_FALSE(vault::IsEncrypted(dir / "files/c1/up.part"));
  EXPECT_FALSE(vault::IsEncrypted(dir / "files/c1/up.tmp"));
  EXPECT_FALSE(vault::IsEncrypted(dir / "outside/x.wav")) << "the symlinked folder is not followed";
  EXPECT_FALSE(vault::Open(dir / "recordings/2026-12-13/old-cut.wav").value()->Cut());
  EXPECT_EQ(base::ReadWholeFile(dir / "recordings/2026-12-13/new-cut.wav").value(), cut);
}

TEST_F(DataKeyTest, BackgroundPassStopsWhenAsked) {
  LoadKey();
  dir.Write("files/a", "1");
  dir.Write("recordings/d/b.wav", "2");
  const auto pass = Encrypt();
  std::stop_source stop;
  stop.request_stop();
  pass(Collect(), stop.get_token());
  EXPECT_THAT(logged, IsEmpty());
  EXPECT_FALSE(vault::IsEncrypted(dir / "files/a"));
  EXPECT_FALSE(vault::IsEncrypted(dir / "recordings/d/b.wav"));
  // The next start does the rest.
  Encrypt()(Collect(), {});
  EXPECT_THAT(logged, ElementsAre("🔒 Зашифровано записей разговоров и файлов клиентов: 2"));
}

TEST(Restorable, Names) {
  for (const char* yes : {"config.json", "chats.json", "cdr/2026-11.jsonl", "recordings/2026-11-01/a.wav",
                          "chatfiles/x", "notes/owner.json", "sounds/s.wav", "campaigns/sms_1.json"}) {
    EXPECT_TRUE(restorable(yes)) << yes;
  }
  for (const char* no : {"key.dat", "key.dat.bak", "bans.json", "service.token", "logs/orbalt.log", "cdr",
                         "cdr/", "backups/x.orbk", "tmp/x", "config.json.bak", "recordingsx/a"}) {
    EXPECT_FALSE(restorable(no)) << no;
  }
}

}  // namespace
}  // namespace orbalt::app

/*
 * Sends requests to the panel's backups section and checks the status, the body, the log, the
 * audit and the files left on disk. The fixture starts the app without a backup password, so a
 * test that needs a copy sets one first, through the API or with SetPassword. Upload builds a
 * multipart body by hand, which lets the tests send names and contents a browser would not. Error
 * texts are mostly compared in full, so rewording one in the handlers means changing it here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/testing/backup_test_support.h"
#include "app/panel/content.h"

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class BackupAPI : public BackupFixture {
 protected:
  // The configuration has to be prepared before StartApp, and the base SetUp has to run before
  // both.
  void SetUp() override {
    BackupFixture::SetUp();
    store::Config cfg = SavableConfig();
    cfg.network.ui_remote = true;
    // The tests compare the list of copies and the log lines exactly, so a copy they did not ask
    // for would break them.
    cfg.backup.enabled = false;
    Prepare(cfg);
    StartApp();
  }

  // An upload of `content` as the form's file named `name`.
  Answer Upload(const std::string& name, const std::string& content) {
    // The name goes into the quoted filename as it is, so a caller that wants a backslash in it
    // must escape it for the header as well as for C++. The boundary is the single letter B, and
    // no content used here may hold a line starting with --B.
    auto t = Req("POST", "/api/backups/upload",
                 "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--B--\r\n");
    t.headers.emplace_back("Content-Type", "multipart/form-data; boundary=B");
    return Do(std::move(t));
  }

  // Returns the matching audit entries newest first, at most ten.
  std::vector<std::string> AuditTexts() {
    std::vector<std::string> out;
    for (const auto& e : app->auditLog("пароль резервных копий", 10)) out.push_back(e.what);
    return out;
  }
};

// The steps build on each other. The refused passwords must leave none set, or the first accepted
// one would be recorded as changed instead of set.
TEST_F(BackupAPI, PasswordThenCopies) {
  Answer a = Call("POST", "/api/backups");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, ErrBody("задайте пароль резервных копий: Настройки → Копии"));

  // Seven characters, one short of the shortest password accepted.
  a = Call("POST", "/api/backups/password", R"({"password":"1234567"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, ErrBody("пароль резервных копий — не короче 8 символов"));
  // Broken JSON. Only the start of the answer is compared, because the rest comes from the parser.
  a = Call("POST", "/api/backups/password", "{");
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(a.body, HasSubstr("неверные данные: "));

  a = Call("POST", "/api/backups/password", R"({"password":"пароль-копий"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, kOKBody);
  EXPECT_THAT(AuditTexts(), ElementsAre("задал пароль резервных копий"));
  a = Call("POST", "/api/backups/password", R"({"password":"пароль-копий-2"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(AuditTexts(), ElementsAre("изменил пароль резервных копий", "задал пароль резервных копий"));
  // The log reads oldest first, the audit newest first, hence the opposite order of the two
  // expectations.
  EXPECT_THAT(Logged("🔑"), ElementsAre("🔑 Пароль резервных копий задан", "🔑 Пароль резервных копий изменён"));

  a = Call("POST", "/api/backups");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string name = nlohmann::json::parse(a.body).at("name");
  // A regular copy carries the date, the hour and the minute but no seconds, as in
  // orbalt-2026-11-01_0300.orbk.
  EXPECT_THAT(name, ::testing::MatchesRegex("orbalt-[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{4}\\.orbk"));
  EXPECT_THAT(Logged("💾"), ElementsAre("💾 Резервная копия создана: " + name));

  a = Call("GET", "/api/backups");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto list = nlohmann::json::parse(a.body);
  EXPECT_EQ(list.at("dir"), (dir / "backups").string());
  ASSERT_EQ(list.at("list").size(), 1u);
  EXPECT_EQ(list["list"][0]["name"], name);
  EXPECT_EQ(list["list"][0]["size"], fs::file_size(dir / "backups" / name));
  EXPECT_EQ(list["list"][0]["encrypted"], true);

  // The download is the container as it is, in ranges too.
  a = Call("GET", "/api/backups/" + name);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, base::ReadWholeFile(dir / "backups" / name).value());
  EXPECT_EQ(a.header.Get("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  auto t = Req("GET", "/api/backups/" + name);
  t.headers.emplace_back("Range", "bytes=0-7");
  a = Do(std::move(t));
  EXPECT_EQ(a.status, 206);
  // A byte range counts both ends, so 0-7 is eight bytes: the head that checkBackupFile compares
  // with the container's signature.
  EXPECT_EQ(a.body, "oRLTbak1");
}

TEST_F(BackupAPI, RoutesAndNames) {
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  };
  // No password is set and no copy exists, so each row must be refused by its route, its name or
  // the missing file. GET on password and upload is treated as a download of a file of that name.
  // The %5C row decodes to a backslash, which BackupPath refuses even though the ending is right.
  const std::vector<Case> cases = {
      {"GET", "/api/backups/password", 404, "неверное имя файла"},
      {"GET", "/api/backups/upload", 404, "неверное имя файла"},
      {"GET", "/api/backups/a%5Cb.orbk", 404, "неверное имя файла"},
      {"GET", "/api/backups/gone.orbk", 404, "файл не найден"},
      {"GET", "/api/backups/notes.txt", 404, "неверное имя файла"},
      {"PUT", "/api/backups/x.orbk", 405, "метод"},
      {"DELETE", "/api/backups/x.orbk", 405, "метод"},
      {"POST", "/api/backups/x.orbk", 405, "метод"},
      {"GET", "/api/backups/x.orbk/restore", 405, "метод"},
      {"PUT", "/api/backups/x.orbk/restore", 405, "метод"},
      {"DELETE", "/api/backups", 405, "метод"},
      {"PUT", "/api/backups/password", 405, "метод"},
      {"POST", "/api/backups/x.orbk/other", 404, "нет такого действия"},
      {"POST", "/api/backups/x.orbk/restore/more", 404, "нет такого действия"},
      {"POST", "/api/backups/x.orbk/restore", 400, "файл не найден"},
  };
  for (const auto& c : cases) {
    const Answer a = Call(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, ErrBody(c.error)) << c.method << " " << c.path;
  }
  // The last row is a restore that reached the handler; having failed, it must not leave a staging
  // folder.
  EXPECT_FALSE(fs::exists(Staging()));
}

TEST_F(BackupAPI, Uploads) {
  SetPassword();
  auto made = app->Backup();
  ASSERT_TRUE(made) << made.error().Message();
  // Bytes of a real container, so that the accepted uploads pass the signature check and the last
  // one can be restored.
  const std::string copy = base::ReadWholeFile(BackupsDir() / *made).value();

  // A path as some browsers send it, its backslashes escaped in the quoted name.
  Answer a = Upload("C:\\\\Копии\\\\копия.orbk", copy);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"name\":\"копия.orbk\"}\n");
  // The same name again: the first file stays untouched and the new one gets the number 2.
  a = Upload("копия.orbk", copy);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"name\":\"копия (2).orbk\"}\n");
  EXPECT_EQ(base::ReadWholeFile(BackupsDir() / "копия (2).orbk").value(), copy);
  EXPECT_THAT(Logged("💾 Загружена"), ElementsAre("💾 Загружена резервная копия: копия.orbk",
                                                  "💾 Загружена резервная копия: копия (2).orbk"));

  struct Case {
    std::string name, content, error;
  };
  // The ending decides which signature is expected, so text named .zip and a ZIP head named .orbk
  // both fail. The last two rows carry good content and fail by name alone: a wrong ending, and a
  // control character.
  const std::vector<Case> refused = {
      {"заметки.zip", "просто текст", "файл не похож на резервную копию Orbalt"},
      {"copy.orbk", "PK\x03\x04 not a container", "файл не похож на резервную копию Orbalt"},
      {"copy.txt", copy, "это не резервная копия Orbalt (нужен файл .orbk или .zip)"},
      {"co\x01py.orbk", copy, "неверное имя файла"},
  };
  for (const auto& c : refused) {
    a = Upload(c.name, c.content);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.body, ErrBody(c.error)) << c.name;
  }
  // A body that is no multipart form fails while the file is being received, before any check of a
  // backup, which the prefix of the text shows.
  a = Call("POST", "/api/backups/upload", "no form");
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(a.body, HasSubstr("файл не получен: "));
  // Nothing of a refused upload stays.
  EXPECT_THAT(FilesUnder(BackupsDir()), ElementsAre(*made, "копия (2).orbk", "копия.orbk"));

  // A restore of the uploaded copy, by the panel.
  a = Call("POST", "/api/backups/" + urlPathEscape("копия (2).orbk") + "/restore", R"({"password":"пароль-копий"})");
  // The name holds Cyrillic letters and a space, so it has to be escaped to travel in the path.
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, kOKBody);
  // A restore that succeeds leaves its staging folder with this file inside, where a refused one
  // leaves no folder.
  EXPECT_TRUE(fs::exists(Staging() / ".ready"));
  bool audited = false;
  // The search may return other entries holding the word, so one exact match among them is enough.
  for (const auto& e : app->auditLog("восстановил", 10)) audited = audited || e.what == "восстановил данные из копии копия (2).orbk";
  EXPECT_TRUE(audited);
}

}  // namespace
}  // namespace orbalt::app

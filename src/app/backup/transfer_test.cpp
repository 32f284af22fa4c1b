/*
 * Exercises export and import end to end, mostly through the panel's HTTP calls, with a few direct
 * calls into the application. Exports are made by the application and read back by a Python
 * script, while files to import are either real exports and backups or containers sealed here by
 * hand around crafted ZIPs. An import test runs upload, inspect and import in that order, passing
 * the upload's token and extension along, and then looks at the staging folder or starts the
 * application again to see the result. The fixture's folder and fake clock are shared by the steps
 * of a test, so the order of its calls matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/backup/transfer.h"
#include "app/testing/backup_test_support.h"
#include "base/random.h"
#include "vault/backup.h"
#include "vault/key.h"
#include "vault/keyfile.h"

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Cyrillic on purpose of use: the password passes through JSON bodies, key derivation and a shell
// command, and has to reach each as the same UTF-8 bytes. Its 12 characters meet the minimum of 8
// that exports demand.
constexpr const char* kFilePassword = "пароль-файла";

// Backups are switched off here because tests count the files in the backup folder exactly: one
// after an import with a backup password set, none after a refused import.
store::Config QuietConfig() {
  store::Config cfg = SavableConfig();
  cfg.network.ui_remote = true;
  cfg.backup.enabled = false;
  return cfg;
}

// A container around `zip` under `password`, made here from its parts.
std::string Sealed(std::string_view password, const std::string& zip) {
  // A fixed salt and the lowest permitted iteration count make the key repeatable and quick to
  // derive. Both are handed to the writer together with the key, since the importing side gets
  // only the password and has to derive the same key from it.
  base::BufferWriter sink;
  const std::string salt(16, 's');
  const std::string key = vault::PBKDF2(password, salt, static_cast<int>(vault::kMinIterations), vault::kKeySize);
  auto w = vault::NewBackupWriter(sink, key, salt, vault::kMinIterations);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns a string.
  EXPECT_TRUE(w);
  EXPECT_TRUE((*w)->Write(zip));
  // The buffer is read only after Close, so that whatever the writer adds at the end is part of
  // the returned container.
  EXPECT_TRUE((*w)->Close());
  return sink.Buffer();
}

// Helpers for the import conversation: Upload gives the raw answer for the refusal tests, Uploaded
// insists on success and returns what later calls need, and Body turns that into the JSON of an
// inspect or import call.
class Transfer : public BackupFixture {
 protected:
  // An upload of `content` as the form's file named `name`.
  Answer Upload(const std::string& name, const std::string& content) {
    // The multipart body is written by hand, so its "--B" lines have to agree with the boundary in
    // the header below. The name goes between quotes unescaped and therefore must hold no quote or
    // line break.
    auto t = Req("POST", "/api/transfer/upload",
                 "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--B--\r\n");
    t.headers.emplace_back("Content-Type", "multipart/form-data; boundary=B");
    return Do(std::move(t));
  }
  // The upload's token and extension.
  std::pair<std::string, std::string> Uploaded(const std::string& name, const std::string& content) {
    const Answer a = Upload(name, content);
    EXPECT_EQ(a.status, 200) << a.body;
    const auto j = nlohmann::json::parse(a.body);
    // The answer gives the name back exactly as sent, capitals and Cyrillic included; only the
    // extension is reported separately.
    EXPECT_EQ(j.at("name"), name);
    return {j.at("token"), j.at("ext")};
  }
  std::string Body(const std::string& token, const std::string& ext, const std::string& password,
                   const std::vector<std::string>& parts = {}) {
    // An empty list leaves the "parts" key out altogether, which is the form the inspect calls
    // use.
    nlohmann::json j{{"token", token}, {"ext", ext}, {"password", password}};
    if (!parts.empty()) j["parts"] = parts;
    return j.dump();
  }
  // The export as an outside reader sees it.
  nlohmann::json Dump(const fs::path& file, std::string_view password) {
    const auto script = testutil::SourceDir() / "src/app/backup/testdata/export_dump.py";
    // The password travels as hexadecimal, so that its non-ASCII bytes survive the shell and the C
    // locale. Standard error is joined to the output so that a failing script's message lands in
    // the text that is parsed.
    const std::string out = testutil::RunCommand("LC_ALL=C /usr/bin/python3 '" + script.string() + "' " +
                                                 base::Hex(password) + " '" + file.string() + "' 2>&1");
    // Parsing without exceptions yields a discarded value for bad output, and the check below can
    // then print what the script said.
    auto j = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    return j;
  }
  // Starts the application again on the same folder, as the restart after an import does.
  void Restart() {
    // The old application is closed and destroyed before the new one opens the same folder. The
    // new one gets the same fake clock and wall time, so time continues across the restart.
    app->Close();
    app.reset();
    Options opts;
    opts.clock = &clock;
    opts.now = [this] { return Wall(); };
    Start(std::move(opts));
  }
  std::vector<std::string> AuditTexts(std::string_view query) {
    std::vector<std::string> out;
    for (const auto& e : app->auditLog(query, 10)) out.push_back(e.what);
    return out;
  }
};

// An export read by Python's own container and ZIP readers: the settings sorted, without the
// keys that never move, the data as a backup adds them, the manifest last; the names of parts
// that do not exist are passed over.
TEST_F(Transfer, AnOutsideReaderFindsTheChosenPartsInOrder) {
  store::Config cfg = QuietConfig();
  cfg.codes.pickup = "*77";
  Prepare(cfg);
  StartWithKey();
  PutData("contacts.json", R"([{"id":"a1","name":"Анна"}])", kT0);
  PutData("orgs.json", "[]", kT0 + 2);
  PutData("tickets.json", "[]", kT0 + 4);
  // The line is sealed before it is written, as call records are kept line by line, and the file
  // itself is put down as given.
  PutPlain("cdr/2026-11.jsonl", vault::SealLine(R"({"n":1})") + "\n", kT0 + 6);
  // Neither this unfinished ".part" file nor tickets.json, which belongs to no chosen part, may
  // turn up among the entries expected below.
  PutPlain("cdr/2026-12.jsonl.part", "x");

  // The parts are asked for out of table order and with one unknown key, to show what becomes of
  // each: the unknown one is dropped without failing the export.
  auto made = app->Export({"cdr", "routing", "nothing", "contacts", "network"}, kFilePassword, false);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_THAT(made->token, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(made->name, MatchesRegex("Orbalt-[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{4}\\.orexp"));
  const fs::path file = dir / "tmp" / ("export-" + made->token + ".orexp");
  // Exactly one file: the export leaves no intermediate file beside the finished one.
  EXPECT_THAT(FilesUnder(dir / "tmp"), ElementsAre("export-" + made->token + ".orexp"));

  const auto j = Dump(file, kFilePassword);
  std::vector<std::string> names;
  for (const auto& e : j.at("entries")) names.push_back(e.at("name"));
  // The single part "contacts" brings both contacts.json and orgs.json, and the data files come in
  // name order whatever the order of the request.
  EXPECT_THAT(names, ElementsAre("settings.json", "cdr/2026-11.jsonl", "contacts.json", "orgs.json", "export.json"));
  const auto entry = [&](std::size_t i) { return j.at("entries").at(i); };
  EXPECT_EQ(entry(0).at("method"), 8);
  // 1 January 1980 is the earliest date a ZIP entry can carry. The settings and the manifest are
  // generated rather than copied from disk, so they have no file time of their own.
  EXPECT_EQ(entry(0).at("date_time"), nlohmann::json({1980, 1, 1, 0, 0, 0}));
  EXPECT_EQ(entry(4).at("date_time"), nlohmann::json({1980, 1, 1, 0, 0, 0}));

  const std::string settings = j.at("texts").at("settings.json");
  const auto s = nlohmann::json::parse(settings);
  std::vector<std::string> keys;
  // The JSON library sorts object keys itself, so this list shows which keys are present but says
  // nothing about their order in the text; the raw comparison below looks at that.
  for (const auto& [k, _] : s.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("codes", "groups", "hours", "ivrs", "lists", "network", "out_routes", "queues",
                                "security"));
  EXPECT_EQ(s.at("codes").at("pickup"), "*77");
  // Checked on the unparsed text: "codes" comes first, and each level is indented by one space.
  EXPECT_TRUE(settings.starts_with("{\n \"codes\": {\n  \"")) << settings;

  const auto m = nlohmann::json::parse(std::string(j.at("texts").at("export.json")));
  EXPECT_EQ(m.at("app"), "Orbalt");
  EXPECT_EQ(m.at("version"), kVersion);
  EXPECT_EQ(m.at("company"), "Ромашка");
  // The manifest keeps the order of the request, minus the unknown key: cdr, routing, nothing,
  // contacts, network becomes cdr, routing, contacts, network.
  EXPECT_EQ(m.at("parts"), nlohmann::json({"cdr", "routing", "contacts", "network"}));
  EXPECT_EQ(m.at("created"), Wall().RFC3339());
}

// Each refusal has its own message, and none of them may leave a file behind; one accepted export
// at the end shows the contrast.
TEST_F(Transfer, ExportRefusals) {
  Prepare(QuietConfig());
  StartApp();
  // Once the unknown key is dropped the choice is empty, so this is answered like a request that
  // chose nothing.
  Answer a = Call("POST", "/api/transfer/export", R"({"parts":["nothing"],"password":"12345678"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, ErrBody("выберите, что выгрузить"));
  // Seven characters, one short of the minimum.
  a = Call("POST", "/api/transfer/export", R"({"parts":["contacts"],"password":"1234567"})");
  EXPECT_EQ(a.body, ErrBody("пароль файла — не короче 8 символов"));
  // With use_backup the key comes from the configuration instead of a password, and this
  // configuration has no backup password set.
  a = Call("POST", "/api/transfer/export", R"({"parts":["contacts"],"use_backup":true})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, ErrBody("задайте пароль резервных копий: Настройки → Копии"));
  a = Call("GET", "/api/transfer/export");
  EXPECT_EQ(a.status, 405);
  a = Call("POST", "/api/transfer/nothing");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, ErrBody("нет такого действия"));
  // The folder may be absent or present but empty. The existence test has to come first, because
  // is_empty throws on a missing path.
  EXPECT_FALSE(fs::exists(dir / "tmp") && !fs::is_empty(dir / "tmp"));

  // Eight Cyrillic letters are eight characters.
  a = Call("POST", "/api/transfer/export", R"({"parts":["contacts"],"password":"абвгдежз"})");
  EXPECT_EQ(a.status, 200) << a.body;
  // One entry exactly: the refused attempts above are not written to the audit log.
  EXPECT_THAT(AuditTexts("выгрузил"), ElementsAre("выгрузил настройки и данные: contacts"));
}

// The list of parts with the sizes of their files, and the backup password's state.
TEST_F(Transfer, PartsListed) {
  Prepare(QuietConfig());
  StartApp();
  PutData("notes/101.json", std::string(300, 'n'));
  PutPlain("notes/102.json", std::string(20, 'n'));
  const Answer a = Call("GET", "/api/transfer");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto j = nlohmann::json::parse(a.body);
  EXPECT_EQ(j.at("backup_password"), false);
  // The positions used below are rows of the part table, so adding, removing or moving a row means
  // changing this count and the indexes 0, 7 and 15.
  ASSERT_EQ(j.at("parts").size(), 16u);
  // A settings part without files of its own is listed with size 0.
  EXPECT_EQ(j["parts"][0], nlohmann::json({{"key", "network"},
                                            {"title", "Сеть и защита"},
                                            {"group", "settings"},
                                            {"off", false},
                                            {"hint", "порты, внешний IP, блокировки адресов"},
                                            {"size", 0}}));
  EXPECT_EQ(j["parts"][7].at("off"), true);
  EXPECT_EQ(j["parts"][15].at("key"), "notes");
  // The sizes of both files in the folder are added up: 300 + 20 = 320.
  EXPECT_EQ(j["parts"][15].at("size"), 320);
}

// One download per token, the name offered as asked when it is a clean export name; a HEAD
// spends nothing.
TEST_F(Transfer, DownloadOnce) {
  Prepare(QuietConfig());
  StartApp();
  auto made = app->Export({"contacts"}, kFilePassword, false);
  ASSERT_TRUE(made) << made.error().Message();
  const fs::path file = dir / "tmp" / ("export-" + made->token + ".orexp");
  // Read beforehand, since the download removes the file.
  const std::string bytes = base::ReadWholeFile(file).value();

  // HEAD and the refused POST come before the GET on purpose: the GET can succeed only if neither
  // has used up the token.
  Answer a = Call("HEAD", "/api/transfer/download/" + made->token + "?name=x.orexp");
  EXPECT_EQ(a.status, 200);
  a = Call("POST", "/api/transfer/download/" + made->token);
  EXPECT_EQ(a.status, 405);
  // "%2F" decodes to a slash, so the requested name is "a/b.orexp". Such a name does not fail the
  // download; it is replaced by the plain "Orbalt.orexp".
  a = Call("GET", "/api/transfer/download/" + made->token + "?name=" + "a%2Fb.orexp");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, bytes);
  EXPECT_EQ(a.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(a.header.Get("Content-Disposition"), "attachment; filename=\"Orbalt.orexp\"");
  EXPECT_FALSE(fs::exists(file));
  a = Call("GET", "/api/transfer/download/" + made->token);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, ErrBody("файл уже скачан или устарел — выгрузите снова"));

  // A clean name is kept; one with a control character is not.
  made = app->Export({"contacts"}, kFilePassword, false);
  // Every download uses up its token, so each further name needs an export of its own.
  ASSERT_TRUE(made);
  a = Call("GET", "/api/transfer/download/" + made->token + "?name=Orbalt-1.orexp");
  EXPECT_EQ(a.header.Get("Content-Disposition"), "attachment; filename=\"Orbalt-1.orexp\"");
  made = app->Export({"contacts"}, kFilePassword, false);
  ASSERT_TRUE(made);
  // "%0D" decodes to a carriage return, which ends a line in HTTP headers and so must not reach
  // Content-Disposition.
  a = Call("GET", "/api/transfer/download/" + made->token + "?name=a%0Db.orexp");
  EXPECT_EQ(a.header.Get("Content-Disposition"), "attachment; filename=\"Orbalt.orexp\"");
}

// After the hour the token is forgotten and the file gone.
TEST_F(Transfer, ExportExpiresAfterTheHour) {
  Prepare(QuietConfig());
  StartApp();
  auto made = app->Export({"contacts"}, kFilePassword, false);
  ASSERT_TRUE(made) << made.error().Message();
  const fs::path file = dir / "tmp" / ("export-" + made->token + ".orexp");
  // One minute short of the hour, so the file still has to be there.
  clock.Advance(std::chrono::minutes(59));
  EXPECT_TRUE(fs::exists(file));
  // The first poll brings the clock to 59 + 1 = 60 minutes. The removal may follow a moment later,
  // so the check is repeated, each time moving the clock another minute.
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(std::chrono::minutes(1));
    return !fs::exists(file);
  }));
  const Answer a = Call("GET", "/api/transfer/download/" + made->token);
  EXPECT_EQ(a.status, 404);
}

// Covers refusals at upload, by name and then by content, and those at inspection, by token,
// extension and password.
TEST_F(Transfer, UploadRefusals) {
  Prepare(QuietConfig());
  StartApp();
  // A valid container, so that its refusal as "copy.zip" can only be due to the extension. The
  // next upload turns this round: a permitted extension on a bare ZIP without the container.
  const std::string container = Sealed(kFilePassword, RawZip({{"contacts.json", "[]"}}));
  Answer a = Upload("copy.zip", container);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, ErrBody("нужен файл экспорта Orbalt (.orexp) или резервная копия (.orbk)"));
  a = Upload("fake.orexp", RawZip({{"contacts.json", "[]"}}));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, ErrBody("файл не похож на экспорт или копию Orbalt"));
  // Both refused uploads have left nothing in the temporary folder.
  EXPECT_THAT(FilesUnder(dir / "tmp"), IsEmpty());
  a = Call("GET", "/api/transfer/upload");
  EXPECT_EQ(a.status, 405);

  // Capitals in the extension are accepted and reported in lower case.
  const auto [token, ext] = Uploaded("Старая копия.ORBK", container);
  EXPECT_EQ(ext, ".orbk");
  EXPECT_THAT(FilesUnder(dir / "tmp"), ElementsAre("import-" + token + ".orbk"));

  // Tokens and extensions that name no upload.
  std::string upper = token;
  // Tokens are lower-case hexadecimal, so a capital "A" spoils the token whatever its first
  // character was.
  upper[0] = 'A';
  // In turn: a capital in the token, the other permitted extension, the right extension in
  // capitals, a path in front of the token, and a well-formed token that no upload received. The
  // token and the extension must both match the stored file exactly, and each mismatch gets the
  // same answer.
  for (const auto& body : {Body(upper, ext, kFilePassword), Body(token, ".orexp", kFilePassword),
                           Body(token, ".ORBK", kFilePassword), Body("../" + token, ext, kFilePassword),
                           Body(std::string(32, '0'), ext, kFilePassword)}) {
    a = Call("POST", "/api/transfer/inspect", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, ErrBody("файл не найден — выберите его снова")) << body;
  }
  // The same upload serves this call and the next, so a missing password does not cost the user
  // the uploaded file.
  a = Call("POST", "/api/transfer/inspect", Body(token, ext, ""));
  EXPECT_EQ(a.body, ErrBody("введите пароль файла"));
  // A wrong key and a damaged file are reported with one message, which names both possibilities.
  a = Call("POST", "/api/transfer/inspect", Body(token, ext, "не тот пароль"));
  EXPECT_EQ(a.body, ErrBody("неверный пароль файла (или файл повреждён)"));
  a = Call("GET", "/api/transfer/inspect");
  EXPECT_EQ(a.status, 405);
}

// Two installations with different data keys: what one exports, the other inspects and
// imports; only the chosen parts that the file holds are staged, the settings merged key by key,
// and after the next start the imported data read under the second installation's key.
TEST_F(Transfer, BetweenInstallations) {
  store::Config first = QuietConfig();
  first.codes.pickup = "*71";
  first.owner.company = "Первая";
  // Pickup code and first extension differ between the installations (*71 and 200 here, *72 and
  // 300 there), so each value after the import tells which side it came from.
  first.ext_from = 200;
  Prepare(first);
  StartWithKey();
  PutData("contacts.json", R"([{"id":"a1","name":"Анна","phones":["+37410111111"]}])", kT0);
  PutData("files/a1/договор.pdf", "договор", kT0 + 2);
  PutPlain("cdr/2026-11.jsonl", vault::SealLine(R"({"id":"c1"})") + "\n", kT0 + 4);
  auto made = app->Export({"contacts", "files", "extensions", "routing"}, kFilePassword, false);
  ASSERT_TRUE(made) << made.error().Message();
  // Held in memory because the folder is emptied before the second installation starts.
  const std::string exported = base::ReadWholeFile(dir / "tmp" / ("export-" + made->token + ".orexp")).value();
  const std::string firstAdmin = app->store()->Get().admin.password_hash;

  // Closing the application, dropping the active key and emptying the folder turn the fixture into
  // a second installation. The key has to go as well, or the new installation would not have a
  // data key of its own.
  app->Close();
  app.reset();
  vault::ClearActiveKeyForTesting();
  for (const auto& e : fs::directory_iterator(dir.Path())) fs::remove_all(e.path());
  store::Config second = QuietConfig();
  second.codes.pickup = "*72";
  second.ext_from = 300;
  Prepare(second);
  StartWithKey();
  SetPassword();
  PutPlain("cdr/2026-12.jsonl", vault::SealLine(R"({"id":"c2"})") + "\n");
  // Taken after the password is set and before the upload, as the reference for whatever the
  // import must leave alone.
  const store::Config before = app->store()->Get();

  const auto [token, ext] = Uploaded("Orbalt-2026.orexp", exported);
  EXPECT_EQ(ext, ".orexp");
  Answer a = Call("POST", "/api/transfer/inspect", Body(token, ext, kFilePassword));
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = nlohmann::json::parse(a.body);
  // What was found in the file is listed alphabetically here, while the manifest below repeats the
  // order in which the export was requested.
  EXPECT_EQ(j.at("present"), nlohmann::json({"contacts", "extensions", "files", "routing"}));
  EXPECT_EQ(j.at("backup"), false);
  EXPECT_EQ(j.at("manifest").at("company"), "Ромашка");
  EXPECT_EQ(j.at("manifest").at("parts"), nlohmann::json({"contacts", "files", "extensions", "routing"}));
  EXPECT_GT(j.at("sizes").at("contacts"), 0);
  // Sizes are those of the content, not of the sealed or packed form: the seven Cyrillic letters
  // count as 14 bytes. "routing" has no files and therefore no size.
  EXPECT_EQ(j.at("sizes").at("files"), std::string("договор").size());
  EXPECT_FALSE(j.at("sizes").contains("routing"));

  // "admin" and "cdr" are not in the file; "extensions" is, but not chosen.
  a = Call("POST", "/api/transfer/import", Body(token, ext, kFilePassword, {"cdr", "admin", "contacts", "routing"}));
  ASSERT_EQ(a.status, 200) << a.body;
  // A successful import uses up the upload, unlike a refused one.
  EXPECT_FALSE(fs::exists(dir / "tmp" / ("import-" + token + ext)));
  // The marker's text tells the kind of staging, here an import.
  EXPECT_EQ(vault::ReadFile(Staging() / ".ready").value(), "import");
  EXPECT_THAT(FilesUnder(Staging()), ElementsAre(".ready", "config.json", "contacts.json", "orgs.json"));
  // The count of 2 covers contacts.json and orgs.json; the merged config.json and the marker are
  // not included.
  EXPECT_THAT(Logged("⇪"),
              ElementsAre("⇪ Импорт подготовлен (Клиенты и организации, Маршруты звонков; файлов 2), перезапуск"));
  EXPECT_THAT(AuditTexts("загрузил"),
              ElementsAre("загрузил настройки и данные: Клиенты и организации, Маршруты звонков"));
  // A backup password is set, so the current data was copied before anything was replaced.
  EXPECT_EQ(listBackups(BackupsDir()).size(), 1u);
  EXPECT_THAT(listBackups(BackupsDir())[0].name, HasSubstr("before-import-"));
  // Each poll moves the fake clock by 100 ms, so that a shutdown waiting on that clock can come
  // about.
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(std::chrono::milliseconds(100));
    return app->Done().Fired();
  }));
  EXPECT_TRUE(app->WantsRestart());

  Restart();
  // Staged files take effect only at a start, hence the restart before these comparisons.
  const store::Config after = app->store()->Get();
  EXPECT_EQ(after.codes.pickup, "*71");
  EXPECT_EQ(after.ext_from, 300);  // "extensions" was not chosen
  // "admin" was requested but not in the file, so the login stays. The next line makes sure the
  // first installation's hash differs, without which this equality would prove little.
  EXPECT_EQ(after.admin.password_hash, before.admin.password_hash);
  EXPECT_NE(after.admin.password_hash, firstAdmin);
  EXPECT_EQ(after.owner.company, before.owner.company);
  EXPECT_EQ(after.backup_key, before.backup_key);
  EXPECT_EQ(after.version, before.version);
  EXPECT_EQ(after.autostart, before.autostart);
  ASSERT_TRUE(app->contacts().Get("a1"));
  EXPECT_EQ(app->contacts().Get("a1")->name, "Анна");
  // The contact is readable above and encrypted on disk, so the import has stored it under this
  // installation's key.
  EXPECT_TRUE(vault::IsEncrypted(dir / "contacts.json"));
  // "files" was in the export but not chosen. "cdr" was chosen but not in the export, and that
  // must not empty the existing folder: the December records remain.
  EXPECT_FALSE(fs::exists(dir / "files/a1"));
  EXPECT_FALSE(fs::exists(dir / "cdr/2026-11.jsonl"));
  EXPECT_TRUE(fs::exists(dir / "cdr/2026-12.jsonl"));
}

// A file whose "routing" lacks "codes" keeps the current codes; "admin" replaces the panel's
// login only when chosen; the keys that never move stay whatever the file says.
TEST_F(Transfer, SettingsMergeKeyByKey) {
  Prepare(QuietConfig());
  StartApp();
  const store::Config before = app->store()->Get();
  store::Config theirs = TestConfig();
  theirs.hours.forced = "closed";
  theirs.admin.login = "другой";
  theirs.owner.company = "Чужая";
  // Negated from the current value, so the two sides differ whatever the default is.
  theirs.autostart = !before.autostart;
  nlohmann::json settings = nlohmann::json::parse(base::json::Encode(theirs));
  // "codes" belongs to the chosen part "routing", so its absence tests that a missing key keeps
  // the current value instead of resetting it.
  settings.erase("codes");
  const std::string file =
      Sealed(kFilePassword, RawZip({{"settings.json", settings.dump()}, {"export.json", R"({"app":"Orbalt"})"}}));

  auto [token, ext] = Uploaded("a.orexp", file);
  Answer a = Call("POST", "/api/transfer/import", Body(token, ext, kFilePassword, {"routing"}));
  ASSERT_EQ(a.status, 200) << a.body;
  // The merge is finished at the time of staging, so its result can be read here without a
  // restart.
  auto staged = store::decodeConfig(vault::ReadFile(Staging() / "config.json").value());
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->hours.forced, "closed");
  EXPECT_EQ(staged->codes, before.codes);
  EXPECT_EQ(staged->admin, before.admin);
  EXPECT_EQ(staged->owner, before.owner);
  EXPECT_EQ(staged->autostart, before.autostart);
  EXPECT_EQ(staged->version, before.version);
}

// The counterpart of the test above: the same foreign login is taken over once "admin" is chosen.
// The archive has no export.json, which does not stop the import.
TEST_F(Transfer, AdminOnlyWhenChosen) {
  Prepare(QuietConfig());
  StartApp();
  store::Config theirs = TestConfig();
  theirs.admin.login = "другой";
  const std::string file = Sealed(kFilePassword, RawZip({{"settings.json", base::json::Encode(theirs)}}));
  auto [token, ext] = Uploaded("a.orexp", file);
  Answer a = Call("POST", "/api/transfer/import", Body(token, ext, kFilePassword, {"admin"}));
  ASSERT_EQ(a.status, 200) << a.body;
  auto staged = store::decodeConfig(vault::ReadFile(Staging() / "config.json").value());
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->admin.login, "другой");
}

// A merged configuration that breaks a rule stages nothing and makes no safety copy; the
// upload stays for another try.
TEST_F(Transfer, InvalidMergedSettingsStageNothing) {
  Prepare(QuietConfig());
  StartWithKey();
  SetPassword();
  store::Config theirs = TestConfig();
  // Guards the index in the next line.
  ASSERT_FALSE(theirs.extensions.empty());
  // The value that breaks validation; the contacts chosen along with it are valid, yet they must
  // not be staged either.
  theirs.extensions[0].password = "12";
  const std::string file = Sealed(kFilePassword, RawZip({{"settings.json", base::json::Encode(theirs)},
                                                         {"contacts.json", "[]"}}));
  auto [token, ext] = Uploaded("a.orexp", file);
  Answer a = Call("POST", "/api/transfer/import", Body(token, ext, kFilePassword, {"extensions", "contacts"}));
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(a.body, HasSubstr("настройки в файле не прошли проверку: "));
  EXPECT_FALSE(fs::exists(Staging()));
  // A backup password is set, so a copy would have been possible. The empty folder shows that
  // validation comes before the copy.
  EXPECT_THAT(listBackups(BackupsDir()), IsEmpty());
  EXPECT_TRUE(fs::exists(dir / "tmp" / ("import-" + token + ext)));

  // The same token works again after the refusal. The file holds neither of these parts, which
  // leaves nothing to import even though the request names two.
  a = Call("POST", "/api/transfer/import", Body(token, ext, kFilePassword, {"recordings", "cdr"}));
  EXPECT_EQ(a.body, ErrBody("выберите, что загрузить"));
}

// Names that leave the folder, or name what no part holds, are never staged.
TEST_F(Transfer, CraftedEntriesAreNotStaged) {
  Prepare(QuietConfig());
  StartApp();
  // Parent folders, an absolute path, backslashes, a file outside the table, a link, and "filesx",
  // which shares only its first letters with the folder "files". Of the eight entries,
  // "files/a1/ok.txt" alone may pass.
  const std::string file = Sealed(kFilePassword, RawZip({{"files/../key.dat", "x"},
                                                         {"/files/abs", "x"},
                                                         {"files/a1/../../key.dat", "x"},
                                                         {"files\\..\\key.dat", "x"},
                                                         {"key.dat", "x"},
                                                         {"files/a1/ok.txt", "ok"},
                                                         {"files/link", "", "/etc/passwd"},
                                                         {"filesx/a.txt", "x"}}));
  auto [token, ext] = Uploaded("a.orexp", file);
  Answer a = Call("POST", "/api/transfer/inspect", Body(token, ext, kFilePassword));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(nlohmann::json::parse(a.body).at("present"), nlohmann::json({"files"}));
  a = Call("POST", "/api/transfer/import", Body(token, ext, kFilePassword, {"files"}));
  ASSERT_EQ(a.status, 200) << a.body;
  // No settings part was chosen, so no config.json is staged.
  EXPECT_THAT(FilesUnder(Staging()), ElementsAre(".ready", "files/a1/ok.txt"));
  EXPECT_THAT(Logged("⇪"), ElementsAre("⇪ Импорт подготовлен (Файлы клиентов и заявок; файлов 1), перезапуск"));
  // Without a backup password the copy beforehand cannot be made. That is logged as a warning and
  // does not hold up the import.
  EXPECT_THAT(Logged("⚠ Перед импортом"),
              ElementsAre("⚠ Перед импортом копия текущих данных не сделана: не задан пароль резервных копий"));
}

// A backup offered for import: its configuration makes every settings part present, the
// manifest is empty.
TEST_F(Transfer, ABackupOffered) {
  Prepare(QuietConfig());
  StartWithKey();
  SetPassword();
  PutData("contacts.json", "[]");
  auto copy = app->Backup();
  ASSERT_TRUE(copy) << copy.error().Message();
  auto [token, ext] = Uploaded(*copy, base::ReadWholeFile(BackupsDir() / *copy).value());
  EXPECT_EQ(ext, ".orbk");
  // A backup is opened with the backup password set in the panel, not with a password given for
  // one file.
  const Answer a = Call("POST", "/api/transfer/inspect", Body(token, ext, kBackupPassword));
  ASSERT_EQ(a.status, 200) << a.body;
  const auto j = nlohmann::json::parse(a.body);
  EXPECT_EQ(j.at("backup"), true);
  // Looks for each settings part by itself instead of comparing the whole list, which also names
  // data parts such as the contacts.
  for (const auto* key : {"admin", "extensions", "modems", "network", "other", "routing", "sounds", "templates"}) {
    EXPECT_NE(std::find(j.at("present").begin(), j.at("present").end(), key), j.at("present").end()) << key;
  }
  // "parts" is missing because an empty list is left out when encoding, while the other fields are
  // written even when empty; the unset time appears as the first day of year 1.
  EXPECT_EQ(j.at("manifest"), nlohmann::json({{"app", ""}, {"version", ""}, {"created", "0001-01-01T00:00:00Z"},
                                              {"company", ""}}));
}

}  // namespace
}  // namespace orbalt::app

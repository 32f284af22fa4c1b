// The CRM API over a real socket to curl, under the panel's "/api/" and the workplace's
// "/api/op/": who reaches what, the export read back by openpyxl, recipient lists and imports
// through the panel's uploads.
#include <gmock/gmock.h>

#include <fstream>

#include "app/panel/uploads.h"
#include "app/testing/operator_test_support.h"
#include "base/testutil/command.h"
#include "http/server.h"
#include "store/password.h"

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the CRM endpoints with curl against an app serving on loopback, then compares status,
// body and stored state. Set-up gives two operators web logins and starts the server; each test
// seeds records through the stores and sends its requests with Curl. Every Curl call replaces the
// status and body members and the file "out", so expectations, and a Py call that reads the
// answer, must come before the next request.
class CrmRoutes : public OperatorTest {
 protected:
  // The passwords go into the configuration before Prepare gets it, and the server comes last,
  // because Curl needs its port.
  void SetUp() override {
    // Web access needs a login and a password before any configuration is saved.
    store::Config cfg = Operators();
    // The login is built from the extension's number, so 101 signs in as "op101"; both share one
    // password, but each is hashed by its own call.
    for (std::size_t i : {0, 1}) {
      store::WebAccess& web = cfg.extensions[i].web;
      web.login = "op" + cfg.extensions[i].number;
      const auto h = store::HashPassword("Op-Password-1");
      web.salt = h.salt;
      web.password_hash = h.hash;
    }
    Prepare(cfg);
    StartApp();
    ServeOnLoopback();
  }

  // curl with the administrator's session (or the cookie given) and the pages' header; the
  // answer's status and body are kept, the body also in the file "out".
  void Curl(const std::string& args, const std::string& path, std::string cookie = "") {
    // An empty cookie means the administrator, so this helper cannot send a request with no cookie
    // at all.
    if (cookie.empty()) cookie = "orbalt_session=" + session;
    const auto out = dir / "out";
    // Without this, a request that wrote no answer would leave the previous body to be read as its
    // own.
    std::filesystem::remove(out);
    // The cookie and the URL stand in single quotes and must contain none; args go in bare, so
    // callers quote them themselves. With the body sent to the file by -o, -w leaves just the
    // status code on standard output. The doubled braces are fmt's escape for curl's %{http_code}.
    const std::string code = testutil::RunCommand(
        fmt::format("curl -sS -H 'Cookie: {}' -H 'X-Orbalt: 1' {} -o {} -w '%{{http_code}}' 'http://127.0.0.1:{}{}'",
                    cookie, args, out.string(), server->Port(), path));
    // Text that is no number becomes 0, so a failed connection shows up as status 0.
    status = std::atoi(code.c_str());
    body = base::ReadWholeFile(out).value_or("");
  }
  // A script run over the answer saved as `name` (openpyxl goes by the extension).
  std::string Py(const std::string& script, const std::string& name) {
    std::filesystem::copy_file(dir / "out", dir / name, std::filesystem::copy_options::overwrite_existing);
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python starts.
    std::ofstream(dir / "read.py") << script;
    return testutil::RunCommand("/usr/bin/python3 " + (dir / "read.py").string() + " " + (dir / name).string());
  }

  // Returns the contact as saved, so tests can use its id. A failed save is recorded and yields a
  // blank contact; ASSERT_TRUE cannot be used here, since it needs a function returning void.
  store::Contact Add(store::Contact c) {
    auto saved = app->contacts().Save(std::move(c));
    EXPECT_TRUE(saved) << saved.error().Message();
    return saved ? *saved : store::Contact{};
  }

  int status = 0;
  std::string body;
};

TEST_F(CrmRoutes, ExportReadBackByOpenpyxl) {
  auto org = app->contacts().SaveOrg(store::Org{.name = "ООО Ромашка"});
  ASSERT_TRUE(org);
  // Fills every column of the sheet. Of the two messengers one is expected under a display label,
  // "Telegram", and the other under its raw kind, "icq".
  Add({.name = "Борис",
       .salutation = "Борис Петрович",
       .org_id = org->id,
       .position = "директор",
       .phones = {"+374 77 123456", "010 555555"},
       .emails = {"b@example.am"},
       .messengers = {{"telegram", "@boris", ""}, {"icq", "12345", ""}},
       .addresses = {"Ереван", "Гюмри"},
       .notes = "заметка",
       .tags = {"опт", "vip"},
       .vip = true,
       .manager = "101",
       .next_at = "2026-07-01",
       .birthday = "1980-02-03"});
  // Saved second and spelled in lower case, yet expected first: neither insertion order nor plain
  // byte order would put it before "Борис".
  Add({.name = "анна", .company = "Сама по себе", .phones = {"+374 91 000001"}, .black = true});

  Curl("", "/api/contacts/xlsx");
  ASSERT_EQ(status, 200) << body;
  // Prints the sheet's title, the whole-number widths of columns 1 to 15, then each row joined
  // with "|". Empty cells print as nothing, so neighbouring bars mark blank columns.
  const std::string rows = Py(
      "import sys, openpyxl\n"
      "s = openpyxl.load_workbook(sys.argv[1]).active\n"
      "print(s.title)\n"
      "print(' '.join(str(int(s.column_dimensions[openpyxl.utils.get_column_letter(i)].width)) for i in range(1, 16)))\n"
      "for r in s.iter_rows(values_only=True): print('|'.join('' if v is None else str(v) for v in r))\n",
      "clients.xlsx");
  // The organisation column takes the linked organisation's name for one client and the free
  // company text for the other. Phones, messengers and tags are joined by commas, addresses by
  // semicolons.
  EXPECT_EQ(rows,
            "Клиенты\n"
            "24 24 22 16 28 26 30 30 18 6 8 10 12 16 40\n"
            "Имя|Обращение|Организация|Должность|Телефоны|E-mail|Мессенджеры|Адреса|Теги|VIP|Чёрный список|"
            "Менеджер|День рождения|Следующий контакт|Заметки\n"
            "анна||Сама по себе||+374 91 000001||||||да||||\n"
            "Борис|Борис Петрович|ООО Ромашка|директор|+374 77 123456, 010 555555|b@example.am|"
            "Telegram: @boris, icq: 12345|Ереван; Гюмри|опт, vip|да||101|1980-02-03|2026-07-01|заметка\n");
}

TEST_F(CrmRoutes, RecipientListFromTheClientBase) {
  // The tag differs in case from the one requested below and must still match; the second phone
  // must not produce a second row.
  Add({.name = "Анна", .salutation = "Анна Ивановна", .phones = {"+374 91 000001", "+374 91 000009"}, .tags = {"Опт"}});
  Add({.name = "Борис", .company = "ООО Ромашка", .phones = {"+374 91 000002"}, .tags = {"опт"}});
  // Each of the next three clients is left out for one reason: blacklisted, no phone, no tag.
  Add({.name = "Вера", .phones = {"+374 91 000003"}, .tags = {"опт"}, .black = true});
  Add({.name = "Галина", .tags = {"опт"}});
  Add({.name = "Давид", .phones = {"+374 91 000004"}});

  Curl("-X POST -H 'Content-Type: application/json' --data-binary '{\"tag\":\"опт\"}'", "/api/contacts/as-list");
  ASSERT_EQ(status, 200) << body;
  uploadAnswer a;
  ASSERT_TRUE(base::json::Decode(body, a)) << body;
  EXPECT_EQ(a.file, "Клиенты · опт");
  ASSERT_EQ(a.sheets.size(), 1u);
  EXPECT_EQ(a.sheets[0].name, "Клиенты · опт");
  auto rows = app->sourceRows({a.token, 0, true, 0});
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_THAT(rows->names, ElementsAre("Телефон", "Имя", "Обращение", "Организация"));
  // Борис has no salutation, so his name fills that column, while a missing company stays empty.
  EXPECT_THAT(rows->rows, ElementsAre(ElementsAre("+374 91 000001", "Анна", "Анна Ивановна", ""),
                                      ElementsAre("+374 91 000002", "Борис", "Борис", "ООО Ромашка")));

  Curl("-X POST --data-binary '{}'", "/api/contacts/as-list");
  ASSERT_TRUE(base::json::Decode(body, a)) << body;
  EXPECT_EQ(a.file, "Клиенты");
  // Without a tag Давид joins Анна and Борис, which makes three; the blacklisted client and the
  // one without a phone still stay out.
  EXPECT_EQ(app->sourceRows({a.token, 0, true, 0})->rows.size(), 3u);
  // Only a POST makes one; otherwise the name is a client's id.
  Curl("", "/api/contacts/as-list");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, ErrBody("клиент не найден"));
}

TEST_F(CrmRoutes, ImportFromAnUploadOnlyByPost) {
  // The last row's number, 12345, is expected to be skipped without failing the import, hence two
  // added from three rows.
  std::ofstream(dir / "clients.csv") << "Телефон;Имя\r\n+37491000001;Анна\r\n+37491000002;Борис\r\n12345;Нет\r\n";
  Curl("-F file=@" + (dir / "clients.csv").string(), "/api/upload");
  ASSERT_EQ(status, 200) << body;
  uploadAnswer up;
  ASSERT_TRUE(base::json::Decode(body, up));
  // Columns count from 0, and -1 marks a field the file does not have. The outer braces are
  // doubled for fmt.
  const std::string request = fmt::format(
      R"({{"token":"{}","sheet":0,"header":true,"number_col":0,"name_col":1,"salutation_col":-1,"company_col":-1,)"
      R"("phone2_col":-1,"email_col":-1,"address_col":-1,"birthday_col":-1,"tags_col":-1,"notes_col":-1}})",
      up.token);
  std::ofstream(dir / "import.json") << request;
  // Taken before the GET to compare with afterwards; a file that does not exist yet reads as empty
  // on both sides.
  const auto contactsFile = base::ReadWholeFile(dir / "contacts.json").value_or("");

  // A GET changes nothing.
  Curl("-G --data-urlencode 'token=" + up.token + "'", "/api/contacts/import");
  EXPECT_EQ(status, 405);
  EXPECT_EQ(body, ErrBody("метод"));
  EXPECT_EQ(base::ReadWholeFile(dir / "contacts.json").value_or(""), contactsFile);
  // The file and the store in memory are checked separately, as a change could reach one without
  // the other.
  EXPECT_TRUE(app->contacts().All({}).empty());

  Curl("-X POST -H 'Content-Type: application/json' --data-binary @" + (dir / "import.json").string(),
       "/api/contacts/import");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body, "{\"added\":2,\"updated\":0}\n");
  const auto all = app->contacts().All({});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "Анна");
}

TEST_F(CrmRoutes, PanelAndWorkplaceActors) {
  const auto c = Add({.name = "Анна", .phones = {"+374 77 123456"}});
  store::Ticket t{.title = "Принтер"};
  ASSERT_TRUE(app->tickets().Create("", t));
  const std::string panel = "orbalt_session=" + session;
  const std::string all = "orbalt_op=" + OpSession("101");
  const std::string none = "orbalt_op=" + OpSession("102");
  // The administrator's workplace, which goes with the panel's session.
  const std::string desk = "orbalt_op=" + OpSession("103", true) + "; " + panel;
  // The cases run in order against the same two records. Refused deletions must leave them in
  // place, since the panel's own deletions at the end expect 200. An empty error means that only
  // the status is checked. Export and import names under "/api/op/" are expected to be taken for
  // client ids, hence "клиент не найден", even when the panel's cookie is sent along.
  const struct {
    std::string cookie, method, path;
    int status;
    std::string error;
  } cases[] = {
      {panel, "GET", "/api/contacts/xlsx", 200, ""},
      {all, "GET", "/api/op/contacts/xlsx", 404, "клиент не найден"},
      {desk, "GET", "/api/op/contacts/xlsx", 404, "клиент не найден"},
      {all, "POST", "/api/op/contacts/import", 404, "клиент не найден"},
      {desk, "GET", "/api/op/contacts/orders-import", 404, "клиент не найден"},
      {panel, "GET", "/api/contacts/orders-import", 405, "метод"},
      {all, "GET", "/api/op/contacts/" + c.id, 200, ""},
      {none, "GET", "/api/op/contacts", 403, "нет прав: клиенты"},
      {none, "GET", "/api/op/orgs", 403, "нет прав: клиенты"},
      {none, "GET", "/api/op/tickets", 403, "нет прав: заявки"},
      {none, "GET", "/api/op/crm/x", 404, "нет такого действия"},
      {all, "DELETE", "/api/op/contacts/" + c.id, 403, "удалять клиентов может только администратор"},
      {desk, "DELETE", "/api/op/tickets/" + t.id, 403, "удалять заявки может только администратор"},
      {desk, "PUT", "/api/op/tickets/" + t.id, 200, ""},
      {panel, "GET", "/api/op/contacts", 401, "нужен вход"},
      {all, "GET", "/api/contacts", 401, "нужен вход"},
      {panel, "DELETE", "/api/tickets/" + t.id, 200, ""},
      {panel, "DELETE", "/api/contacts/" + c.id, 200, ""},
  };
  for (const auto& tc : cases) {
    // PUT gets an empty JSON object as its body; the other methods are sent without one.
    Curl("-X " + tc.method + (tc.method == "PUT" ? " --data-binary '{}'" : ""), tc.path, tc.cookie);
    EXPECT_EQ(status, tc.status) << tc.method << " " << tc.path << ": " << body;
    if (!tc.error.empty()) {
      EXPECT_EQ(body, ErrBody(tc.error)) << tc.method << " " << tc.path;
    }
  }
  // A 200 alone would not prove the deletions, so the stores are asked as well.
  EXPECT_FALSE(app->contacts().Get(c.id));
  EXPECT_FALSE(app->tickets().Get(t.id));
}

}  // namespace
}  // namespace orbalt::app

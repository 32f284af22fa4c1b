// The campaign sections of the panel on a running application: campaigns made from workbooks
// that openpyxl writes, greetings filled from the contacts, the routes and their errors, and
// both reports as openpyxl reads them.
#include <gmock/gmock.h>

#include "app/testing/report_test_support.h"
#include "vault/file.h"

namespace orbalt::app {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// A voice campaign as it stood on disk before the start, its calls made.
constexpr const char* kCalled = "00000000aa";

// Each test starts with two contacts and one voice campaign already stored, so a count of the
// voice list includes that campaign. Upload() gives the token that a create request has to name.
class CampaignAPI : public PanelTest {
 protected:
  // The files must be written before PanelTest::SetUp(), which starts the application; it then
  // finds the contacts and the campaign already there.
  void SetUp() override {
    ASSERT_TRUE(base::MakeDirs(dir / "campaigns"));
    // The first phone is stored with spaces while the sheets' kept numbers have none, so a match
    // shows that the lookup does not compare raw text. The second salutation is only blanks, which
    // makes the name stand in for it.
    ASSERT_TRUE(vault::WriteFileAtomic(
        dir / "contacts.json",
        R"([{"id":"c1","name":"Анна","salutation":"Анна Петровна","phones":["+374 91 000001"]},)"
        R"({"id":"c2","name":"Борис","salutation":"  ","phones":["+37491000002"]}])"));
    campaign::DialCampaign c;
    c.ID = kCalled;
    c.Name = "Опрос";
    c.Created = app::At(2026, 3, 1, 10, 0);
    c.Sound = "s1";
    c.State = "paused";
    // Three calls for the report: one answered, with a fraction of a second and a time at its own
    // offset of 3 hours; one failed, with no listening time; and one pending, with neither a time
    // nor a modem.
    c.Items = {
        {.Number = "+37491000001", .Status = "answered", .Attempts = 1,
         .LastTry = base::Time::Date(2026, 3, 14, 10, 20, 30, 0, 3 * 3600), .Listened = 12.9, .Modem = "МТС"},
        {.Number = "+37491000002", .Status = "failed", .Attempts = 3, .LastTry = app::At(2026, 3, 14, 11, 0, 5),
         .Modem = "МТС"},
        {.Number = "+37491000003", .Status = "pending"},
    };
    ASSERT_TRUE(vault::WriteFileAtomic(dir / "campaigns" / (std::string("dial_") + kCalled + ".json"),
                                       base::json::Encode(c)));
    PanelTest::SetUp();
  }

  // Uploads a workbook that openpyxl makes of the rows (a Python list of lists); its token.
  std::string Upload(const std::string& rows) {
    // Every call reuses this path. The file is read into memory and sent before the call returns,
    // so a second upload does not disturb the first.
    const auto path = dir / "list.xlsx";
    // The rows are pasted into the script as source, so they must be a valid Python literal; the
    // JSON-like lists of strings used here are.
    xlsx::testing::RunPython(
        "import sys, openpyxl\nb = openpyxl.Workbook()\ns = b.active\nfor r in " + rows +
            ":\n    s.append(r)\nb.save(sys.argv[1])\n",
        {path.string()});
    const std::string bytes = base::ReadWholeFile(path).value();
    // The "--B" lines have to agree with boundary=B in the Content-Type header below, and the
    // blank line ends the part's headers before the bytes.
    const std::string form = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"list.xlsx\"\r\n\r\n" +
                             bytes + "\r\n--B--\r\n";
    auto a = Do(http::TestRequest("POST", "/api/upload")
                    .With("Cookie", "orbalt_session=" + session)
                    .With("X-Orbalt", "1")
                    .With("Content-Type", "multipart/form-data; boundary=B")
                    .Body(form));
    EXPECT_EQ(a.status, 200) << a.body;
    uploadAnswer u;
    EXPECT_TRUE(base::json::Decode(a.body, u));
    return u.token;
  }
  Answer Method(std::string method, std::string target) {
    return Do(http::TestRequest(std::move(method), std::move(target))
                  .With("Cookie", "orbalt_session=" + session)
                  .With("X-Orbalt", "1"));
  }
  nlohmann::json Json(const Answer& a) { return nlohmann::json::parse(a.body); }
};

// Five numbers: three good ones, a repeat of the first written with spaces, and a "123" that is
// too short. So the count is 3, and two are skipped for different reasons.
TEST_F(CampaignAPI, SMSGreetingsFromTheContacts) {
  const std::string token = Upload(
      R"([["Телефон", "Город"], ["+37491000001", "Ереван"], ["+37491000002", "Гюмри"], ["+37491000003", "Ванадзор"],)"
      R"( ["+374 91 000001", "Дубль"], ["123", "Короткий"]])");
  {
    // The running application shares wall, hence the lock. The fixed time makes the default name
    // predictable.
    std::lock_guard g(wallMu);
    wall = app::At(2026, 3, 3, 9, 5);
  }
  // Of the placeholders, "{Обращение}" and "{Имя}" are rewritten to lower case and filled, while
  // "{ИМЯ}" is not and stays in the rendered text.
  const nlohmann::json body = {{"token", token},       {"sheet", 0},
                               {"header", true},       {"number_col", 0},
                               {"template", "{Обращение}, {Имя}! Город: {Город}. {ИМЯ}"},
                               {"delay_min", 10}};
  auto a = Post("/api/sms/campaigns", body.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  const auto made = Json(a);
  EXPECT_EQ(made["count"], 3);
  EXPECT_EQ(made["skipped"], (nlohmann::json{{"дубль", 1}, {"неверный номер", 1}}));
  const std::string id = made["id"];
  EXPECT_EQ(a.body, fmt::format(R"({{"id":"{}","count":3,"skipped":{{"дубль":1,"неверный номер":1}}}})" "\n", id));

  const auto c = app->camp().SMSGet(id).value();
  EXPECT_EQ(c.Name, "Рассылка 03.03 09:05");
  EXPECT_EQ(c.State, "draft");
  // The sheet's columns come first, then the two added ones; the Vars below follow the same four
  // positions.
  EXPECT_THAT(c.Columns, ElementsAre("Телефон", "Город", "обращение", "имя"));
  EXPECT_EQ(c.Template, "{обращение}, {имя}! Город: {Город}. {ИМЯ}");
  EXPECT_EQ(c.DelayMin, 10);
  ASSERT_EQ(c.Items.size(), 3u);
  EXPECT_THAT(c.Items[0].Vars, ElementsAre("+37491000001", "Ереван", "Анна Петровна", "Анна"));
  EXPECT_THAT(c.Items[1].Vars, ElementsAre("+37491000002", "Гюмри", "Борис", "Борис"));
  EXPECT_THAT(c.Items[2].Vars, ElementsAre("+37491000003", "Ванадзор", "", ""));
  EXPECT_THAT(EventTexts(), Contains("✉ Создана рассылка «Рассылка 03.03 09:05», номеров: 3"));

  auto report = Get("/api/sms/campaigns/" + id + "/xlsx");
  ASSERT_EQ(report.status, 200);
  EXPECT_EQ(report.header.Get("Content-Disposition"), "attachment; filename=\"sms-report.xlsx\"");
  const auto book = OpenWorkbook(dir, report.body);
  EXPECT_EQ(book["sheets"], nlohmann::json::array({"Рассылка"}));
  EXPECT_EQ(book["widths"], nlohmann::json::array({16, 60, 16, 14, 20, 30}));
  EXPECT_EQ(book["rows"], (nlohmann::json{
                              {"Номер", "Текст", "Статус", "Модем", "Время", "Ошибка"},
                              {"+37491000001", "Анна Петровна, Анна! Город: Ереван. {ИМЯ}", "в очереди", "", "", ""},
                              {"+37491000002", "Борис, Борис! Город: Гюмри. {ИМЯ}", "в очереди", "", "", ""},
                              {"+37491000003", ", ! Город: Ванадзор. {ИМЯ}", "в очереди", "", "", ""},
                          }));
}

// A sheet of its own "ИМЯ" column: no contact column; only the spelling of the sheet is filled.
TEST_F(CampaignAPI, SMSSheetWithItsOwnNameColumn) {
  const std::string token = Upload(R"([["Номер", "ИМЯ"], ["+37491000001", "Сергей"]])");
  const nlohmann::json body = {{"token", token},   {"header", true}, {"number_col", 0},
                               {"name", "Весна"}, {"start", true},  {"template", "{ИМЯ} / {Имя} / {имя}"}};
  auto a = Post("/api/sms/campaigns", body.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Json(a)["skipped"], nlohmann::json::object());
  const auto c = app->camp().SMSGet(Json(a)["id"].get<std::string>()).value();
  EXPECT_EQ(c.Name, "Весна");
  EXPECT_EQ(c.State, "running") << "started at once";
  EXPECT_THAT(c.Columns, ElementsAre("Номер", "ИМЯ"));
  // The sheet has the column itself, so nothing is added and no placeholder is rewritten.
  EXPECT_EQ(c.Template, "{ИМЯ} / {Имя} / {имя}");
  EXPECT_EQ(campaign::Render(c.Template, {c.Columns.begin(), c.Columns.end()},
                             {c.Items[0].Vars.begin(), c.Items[0].Vars.end()}),
            "Сергей / {Имя} / {имя}");

  // Every number dropped: nothing is made.
  const std::string bad = Upload(R"([["Номер"], ["12"], [""]])");
  // Two rows follow the heading, but "12" and the empty cell are both dropped, and a campaign with
  // no items is refused.
  a = Post("/api/sms/campaigns", nlohmann::json{{"token", bad}, {"header", true}, {"template", "x"}}.dump());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, ErrBody("нет номеров"));
  a = Post("/api/sms/campaigns", nlohmann::json{{"token", "nope"}, {"template", "x"}}.dump());
  EXPECT_EQ(a.body, ErrBody("файл не найден, загрузите его снова"));
  // Only the first campaign exists: the two refused requests left nothing behind.
  EXPECT_EQ(app->camp().SMSList().size(), 1u);
}

TEST_F(CampaignAPI, VoiceCampaignRoutes) {
  EXPECT_EQ(Get("/api/sms/campaigns").body, "[]\n");
  // The second number is padded with spaces and must come out trimmed in the item; the third
  // repeats the first and is counted as a duplicate.
  const std::string token = Upload(R"([["Номер"], ["+37491000001"], [" +37491000002 "], ["+37491000001"]])");
  {
    std::lock_guard g(wallMu);
    wall = app::At(2026, 3, 3, 9, 5);
  }
  nlohmann::json body = {{"token", token}, {"header", true}, {"sound", "s1"}, {"retry_busy", 2}, {"pause", 5}};
  auto a = Post("/api/dial", body.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Json(a)["count"], 2);
  EXPECT_EQ(Json(a)["skipped"], (nlohmann::json{{"дубль", 1}}));
  const std::string id = Json(a)["id"];
  const auto c = app->camp().DialGet(id).value();
  EXPECT_EQ(c.Name, "Обзвон 03.03 09:05");
  EXPECT_EQ(c.Items[1].Number, "+37491000002");
  EXPECT_EQ(c.RetryBusy, 2);
  EXPECT_EQ(c.Pause, 5);
  // Not in the request: the body's zero became 40.
  EXPECT_EQ(c.RingTimeout, 40);
  EXPECT_THAT(EventTexts(), Contains("☏ Создан обзвон «Обзвон 03.03 09:05», номеров: 2"));

  // The same token is sent again with one field changed, which also shows that a token outlives
  // its first campaign.
  body["sound"] = "";
  EXPECT_EQ(Post("/api/dial/campaigns", body.dump()).body, ErrBody("выберите звуковой файл"));
  body["sound"] = "s1";
  // The sound is valid again, so the refusal comes from the empty start_at alone.
  body["window"] = {{"start_at", ""}};
  a = Post("/api/dial", body.dump());
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(a.body, ::testing::StartsWith(R"({"error":"неверные данные)"));

  // The list, newest first, the same with and without "campaigns".
  const auto list = Json(Get("/api/dial"));
  // One was stored before the start and one made above; the refused requests added none. The new
  // one is dated 3 March against 1 March, so it comes first.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[1]["id"], kCalled);
  EXPECT_EQ(Get("/api/dial/campaigns").body, Get("/api/dial").body);
  EXPECT_EQ(Json(Get("/api/dial/" + id))["name"], "Обзвон 03.03 09:05");
  EXPECT_EQ(Get("/api/dial/campaigns/" + id).body, Get("/api/dial/" + id).body);

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // These run in order and most act on one campaign, so they depend on each other: both pauses
  // come before the stop, and the last start is refused because the campaign is stopped by then. A
  // GET with an action gives 405, but a wrong method with no action gives 404.
  const Case cases[] = {
      {"POST", "/api/dial/campaigns/" + id + "/pause", 200, "{\"ok\":true}\n"},
      {"POST", "/api/dial/" + id + "/pause", 200, "{\"ok\":true}\n"},
      {"GET", "/api/dial/" + id + "/pause", 405, ErrBody("метод")},
      {"POST", "/api/dial/" + id + "/resume", 400, ErrBody("неизвестное действие")},
      {"POST", "/api/dial/0000000000/start", 400, ErrBody("обзвон не найден")},
      {"GET", "/api/dial/0000000000", 404, ErrBody("не найдено")},
      {"GET", "/api/dial/0000000000/xlsx", 404, ErrBody("не найдено")},
      {"DELETE", "/api/dial/" + id, 404, ErrBody("нет такого действия")},
      {"PUT", "/api/dial", 404, ErrBody("нет такого действия")},
      {"GET", "/api/dial/" + id + "/pause/now", 404, ErrBody("нет такого действия")},
      {"GET", "/api/sms/campaigns/0000000000/xlsx", 404, ErrBody("не найдено")},
      {"POST", "/api/sms/campaigns/0000000000/resume", 400, ErrBody("рассылка не найдена")},
      {"POST", "/api/dial/" + id + "/stop", 200, "{\"ok\":true}\n"},
      {"POST", "/api/dial/" + id + "/start", 400, ErrBody("обзвон уже завершён")},
  };
  for (const Case& k : cases) {
    const auto got = Method(k.method, k.path);
    EXPECT_EQ(got.status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(got.body, k.body) << k.method << " " << k.path;
  }
  // The refused start left the state as the stop had set it.
  EXPECT_EQ(app->camp().DialGet(id)->State, "stopped");
}

TEST_F(CampaignAPI, VoiceReport) {
  // The "xlsx" segment is matched before the method is looked at, so even DELETE only reads the
  // report.
  auto a = Method("DELETE", std::string("/api/dial/") + kCalled + "/xlsx");  // any method
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("Content-Disposition"), "attachment; filename=\"dial-report.xlsx\"");
  const auto book = OpenWorkbook(dir, a.body);
  EXPECT_EQ(book["sheets"], nlohmann::json::array({"Обзвон"}));
  EXPECT_EQ(book["widths"], nlohmann::json::array({16, 16, 10, 20, 14, 14}));
  // Traced from the stored items: 12.9 seconds is cut to 12, the failed call had no listening time
  // and shows 0, and the pending one has an empty time. 10:20:30 is the hour at the stored offset,
  // not converted to another zone.
  EXPECT_EQ(book["rows"], (nlohmann::json{
                              {"Номер", "Статус", "Попыток", "Последний звонок", "Прослушал, с", "Модем"},
                              {"+37491000001", "ответил", "1", "14.03.2026 10:20:30", "12", "МТС"},
                              {"+37491000002", "не доставлено", "3", "14.03.2026 11:00:05", "0", "МТС"},
                              {"+37491000003", "в очереди", "0", "", "0", ""},
                          }));
}

}  // namespace
}  // namespace orbalt::app

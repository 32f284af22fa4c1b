// The spreadsheet imports at the handler: workbooks that openpyxl writes at test time and one
// that LibreOffice made from a CSV file (testdata/make_libreoffice.sh), as users bring them.
#include "app/crm/imports.h"

#include <gmock/gmock.h>

#include <limits>

#include "app/testing/panel_test_support.h"
#include "app/testing/report_test_support.h"
#include "base/testutil/command.h"
#include "store/jsonfile.h"
#include "vault/file.h"

namespace orbalt::app {
namespace {

using ::testing::ElementsAre;

// An empty result means the cell holds no date. Both bounds of a serial number are exclusive and
// apply before the fraction is dropped: 1000 is refused, while 1000.5 passes and becomes day 1000,
// which is 1902-09-26. Day 0 is 1899-12-30, so 45356 gives 2024-03-05 and 45356.999 still the same
// day.
TEST(ParseDate, Table) {
  // Two-digit years turn at 69: 69 is 1969, 68 is 2068. The day and month may have one digit when
  // the day comes first, but not in 2024-3-5. A time is accepted after the year-first form, with a
  // space and an hour below 24. 31.04.2024 and 29.02.2023 have a valid shape but name no calendar
  // day.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-05", "2024-03-05"},
      {"05.03.2024", "2024-03-05"},
      {"5.3.2024", "2024-03-05"},
      {"05/03/2024", "2024-03-05"},
      {"5/3/2024", "2024-03-05"},
      {"2024-03-05 10:20:30", "2024-03-05"},
      {"2024-03-05 9:20:30", "2024-03-05"},
      {"05.03.24", "2024-03-05"},
      {"05.03.69", "1969-03-05"},
      {"31.12.68", "2068-12-31"},
      {" 05.03.2024 ", "2024-03-05"},
      {"45356", "2024-03-05"},  // the serial day of 2024-03-05
      {"45356.999", "2024-03-05"},
      {"45356.43090277778", "2024-03-05"},
      {"1000.5", "1902-09-26"},
      {"1001", "1902-09-27"},
      {"79999", "2119-01-10"},
      {"1000", ""},
      {"80000", ""},
      {"999", ""},
      {"-45356", ""},
      {"0x1F40", ""},
      {"inf", ""},
      {"31.04.2024", ""},
      {"29.02.2023", ""},
      {"29.02.2024", "2024-02-29"},
      {"2024-3-5", ""},
      {"005.03.2024", ""},
      {"05.03.2024 10:20", ""},
      {"2024-03-05 24:00:00", ""},
      {"2024-03-05T10:20:30", ""},
      {"05-03-2024", ""},
      {"вчера", ""},
      {"", ""},
  };
  // The input is printed on a mismatch because the rows have no names, and EXPECT lets the
  // remaining rows run.
  for (const auto& [in, out] : cases) EXPECT_EQ(parseDate(in), out) << in;
}

// The result 0 stands both for a real zero and for text that is no number, so a caller cannot tell
// them apart. "1,234.50" turns into "1.234.50", which has two points and gives 0; "1e400" is well
// formed but not finite, so it gives 0 too.
TEST(ParseAmount, Table) {
  const std::pair<const char*, double> cases[] = {
      {"1 234,50", 1234.5}, {"1,234.50", 0},     {"1234.5", 1234.5}, {"-12", -12},  {"+3", 3},
      {"1e3", 1000},        {"1E-1", 0.1},       {".5", 0.5},        {"5.", 5},     {"NaN", 0},
      {"nan", 0},           {"Inf", 0},          {"infinity", 0},    {"0x10", 0},   {"1e400", 0},
      {"", 0},              {"12 руб", 0},       {"1_000", 0},       {".", 0},      {"1e", 0},
      {"--1", 0},           {"1.2.3", 0},        {"٣", 0},
  };
  // The doubles are compared exactly, so "1E-1" has to be rounded to the same value as the literal
  // 0.1.
  for (const auto& [in, out] : cases) EXPECT_EQ(parseAmount(in), out) << in;
}

// A test builds a workbook, stores it through Keep as an upload and then passes the returned token
// to a handler through Run. The requests carry no rows, just the token, the sheet index and the
// column indexes, which count from 0.
class Imports : public PanelTest {
 protected:
  // Contacts already stored: one with a number the sheets name in another form.
  store::Config Config() override {
    // The seed goes to disk while the configuration is being made, so that the contact store finds
    // it when it loads; the tests expect the contact 0000000001 without adding it.
    EXPECT_TRUE(base::MakeDirs(dir.Path()));
    EXPECT_TRUE(vault::WriteFileAtomic(
        dir / "contacts.json", R"([{"id":"0000000001","name":"Старый","phones":["+374 91 000005"]}])"));
    return SavableConfig();
  }

  // Keeps the workbook as an upload would; its token.
  std::string Keep(const std::string& bytes, const std::string& name) {
    // The bytes are parsed before respondUpload, which takes the finished sheets and keeps them
    // under a token.
    auto sheets = xlsx::Read(bytes, name);
    EXPECT_TRUE(sheets) << sheets.error().Message();
    http::Recorder rec;
    app->respondUpload(rec.Writer(), std::move(*sheets), name);
    uploadAnswer u;
    // EXPECT is used because the function returns a value: the ASSERT macros compile only in
    // functions that return void.
    EXPECT_TRUE(base::json::Decode(rec.Body(), u)) << rec.Body();
    return u.token;
  }
  // A workbook that openpyxl builds with `script` (the sheet `s`, the book `b`).
  std::string Openpyxl(const std::string& script) {
    const auto path = dir / "list.xlsx";
    // The script is pasted between the lines that open the book and the one that saves it, so its
    // statements must start at the left margin. The path is handed over as an argument and needs
    // no quoting inside the script.
    xlsx::testing::RunPython("import sys, datetime, openpyxl\nb = openpyxl.Workbook()\ns = b.active\n" + script +
                                 "\nb.save(sys.argv[1])\n",
                             {path.string()});
    return Keep(base::ReadWholeFile(path).value(), "list.xlsx");
  }

  // Serialises the object and passes it to the overload that takes text; Failures uses that one
  // directly to send a body that is not JSON.
  Answer Run(void (App::*handler)(http::Response&, http::Request&), const nlohmann::json& body) {
    return Run(handler, body.dump());
  }
  Answer Run(void (App::*handler)(http::Response&, http::Request&), std::string body) {
    http::Recorder rec;
    // The handler is called through its member pointer, so this path does not select it, and the
    // order import runs under the same path.
    auto req = http::Request::ForTest(http::TestRequest("POST", "/api/op/contacts/import").Body(std::move(body)), rec);
    ((*app).*handler)(rec.Writer(), req);
    return {rec.Status(), rec.Body(), rec.Header()};
  }

  std::vector<std::string> Audit() {
    std::vector<std::string> out;
    // Each entry is put in front of those before it, which turns the log's newest-first order into
    // the order of the actions. The filter word keeps other audit lines out of the result.
    for (const auto& e : app->auditLog("импортировал", 100)) out.insert(out.begin(), e.who + " | " + e.what);
    return out;
  }
  // An empty string means that no organisation exists under the contact's org_id.
  std::string OrgName(const store::Contact& c) {
    auto o = app->contacts().GetOrg(c.org_id);
    return o ? o->name : "";
  }
  std::vector<std::string> List(const base::List<std::string>& l) { return {l.begin(), l.end()}; }
};

// All columns over one sheet: phones with a plus, spaces and dashes, phones stored as numbers,
// real date cells, two spellings of one company, a tags cell with empty pieces.
constexpr const char* kClients = R"(
s.append(["Телефон", "Имя", "Компания", "E-mail", "Адрес", "День рождения", "Теги", "Заметки", "Телефон 2", "Обращение"])
s.append(["+374 91-00-00-01", "Анна", "Alfa", "anna@mail.am", " Ереван ", datetime.date(1980, 3, 15), "a, b,, ", "постоянная", 37491000011, "Анна Петровна"])
s.append([37491000002, " Борис ", "ALFA", "без собаки", "", datetime.datetime(1990, 12, 31, 10, 0), "", "", None, ""])
s.append(["12345", "Короткий", "", "", "", None, "", "", "", ""])
s.append(["", "Без телефона", "", "", "", None, "", "", "", ""])
s.append(["091 000001", "Анна Повтор", "Beta", "", "", None, "", "", "", ""])
s.append(["+37491000005", "", "Gamma", "", "Гюмри", "не дата", "", "", "", ""])
)";

// Covers how one sheet creates contacts, completes contacts from its own earlier rows and
// completes one that was stored before the import.
TEST_F(Imports, ContactsFromAnOpenpyxlWorkbook) {
  const std::string token = Openpyxl(kClients);
  // The indexes follow the header row of kClients, where the salutation is the last column, 9, and
  // the second phone is 8. With header set, row 0 is not taken as a client.
  const nlohmann::json body = {{"token", token},        {"sheet", 0},         {"header", true},
                               {"number_col", 0},       {"name_col", 1},      {"salutation_col", 9},
                               {"company_col", 2},      {"phone2_col", 8},    {"email_col", 3},
                               {"address_col", 4},      {"birthday_col", 5},  {"tags_col", 6},
                               {"notes_col", 7}};
  const Answer a = Run(&App::importContacts, body);
  ASSERT_EQ(a.status, 200) << a.body;
  // Of the six data rows, Анна and Борис are new. The row "091 000001" matches the Анна just added
  // and the last row matches the stored contact, which makes two updates. The rows with "12345"
  // and with no number are skipped and appear in neither count.
  EXPECT_EQ(a.body, "{\"added\":2,\"updated\":2}\n");

  auto& s = app->contacts();
  // The lookup uses the local form while the first row wrote +374 91-00-00-01; both lead to one
  // contact.
  const auto anna = s.Lookup("091 000001").value();
  // The repeated row replaces the name, but its blank salutation, notes and birthday cells leave
  // the earlier values in place.
  EXPECT_EQ(anna.name, "Анна Повтор");
  EXPECT_EQ(anna.salutation, "Анна Петровна");
  // Numbers are stored as the cells spell them. "091 000001" therefore joins the list although it
  // is the same number as the first entry, and the numeric cell 37491000011 is kept as plain
  // digits.
  EXPECT_THAT(List(anna.phones), ElementsAre("+374 91-00-00-01", "37491000011", "091 000001"));
  EXPECT_THAT(List(anna.emails), ElementsAre("anna@mail.am"));
  EXPECT_THAT(List(anna.addresses), ElementsAre("Ереван"));
  // The cell "a, b,, " is split at its commas; the pieces are trimmed and the empty ones dropped.
  EXPECT_THAT(List(anna.tags), ElementsAre("a", "b"));
  EXPECT_EQ(anna.birthday, "1980-03-15");
  EXPECT_EQ(anna.notes, "постоянная");
  EXPECT_EQ(anna.company, "Alfa");
  EXPECT_EQ(OrgName(anna), "Alfa") << "an organisation of its own stays when a later row names another";

  const auto boris = s.Lookup("+374 91 000002").value();
  EXPECT_EQ(boris.name, "Борис");
  EXPECT_THAT(List(boris.phones), ElementsAre("37491000002"));
  // The cell holds text without an @, which is not taken as an e-mail.
  EXPECT_TRUE(boris.emails.empty());
  EXPECT_TRUE(boris.addresses.empty());
  // The cell is a date with the time 10:00, and the time is dropped.
  EXPECT_EQ(boris.birthday, "1990-12-31");
  // "Alfa" and "ALFA" lead to one organisation, so letter case does not create a second.
  EXPECT_EQ(boris.org_id, anna.org_id);

  const auto old = s.Get("0000000001").value();
  // The matching row has an empty name cell, which does not erase the stored name.
  EXPECT_EQ(old.name, "Старый");
  // The sheet's spelling without spaces is added next to the stored one, although the row was
  // matched by that very number.
  EXPECT_THAT(List(old.phones), ElementsAre("+374 91 000005", "+37491000005"));
  EXPECT_THAT(List(old.addresses), ElementsAre("Гюмри"));
  EXPECT_EQ(OrgName(old), "Gamma");
  // "не дата" is no date, so the birthday stays empty and the rest of the row is still imported.
  EXPECT_EQ(old.birthday, "");

  EXPECT_FALSE(s.Lookup("12345"));
  // One contact from the seed and two from the sheet; the skipped rows left nothing behind.
  EXPECT_EQ(s.All({}).size(), 3u);
  std::vector<std::string> orgs;
  for (const auto& o : s.Orgs({})) orgs.push_back(o.name);
  EXPECT_THAT(orgs, ElementsAre("Alfa", "Gamma")) << "Beta went to no contact: the row matched a linked one";
  // The whole import writes one audit line, with the same counts as the answer.
  EXPECT_THAT(Audit(), ElementsAre("администратор | импортировал клиентов: новых 2, обновлено 2"));

  // The files hold what the store holds.
  base::List<store::Contact> disk;
  ASSERT_TRUE(store::readJSONFile(s.Path(), disk));
  EXPECT_EQ(disk.size(), 3u);
}

// Shows what a missing column index means: it reads as 0, the first column, and not as "no such
// column". A column is switched off by sending -1.
TEST_F(Imports, RequestWithoutNameAndSecondPhoneColumns) {
  const std::string token = Openpyxl(R"(s.append(["Телефон", "Имя"])
s.append(["+374 91 000021", "Анна"]))");
  // name_col and phone2_col are left out on purpose, so the name, the number and the second number
  // all come from the phone cell.
  const Answer a = Run(&App::importContacts, nlohmann::json{{"token", token},
                                                            {"header", true},
                                                            {"company_col", -1},
                                                            {"address_col", -1},
                                                            {"notes_col", -1}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"added\":1,\"updated\":0}\n");
  const auto c = app->contacts().Lookup("091000021").value();
  EXPECT_EQ(c.name, "+374 91 000021") << "the name comes from column 0";
  EXPECT_THAT(List(c.phones), ElementsAre("+374 91 000021")) << "the number twice, once stored";
}

// Orders go to contacts that exist already; this import creates no client. The rows cover a new
// order, a repeated order number, an unknown client, a number too short to use and rows with
// nothing to store.
TEST_F(Imports, OrdersFromAnOpenpyxlWorkbook) {
  const std::string token = Openpyxl(R"(s.append(["Телефон", "Заказ", "Описание", "Сумма", "Дата", "Статус"])
s.append(["091 000005", "З-1", "Диван", "1 234,50", datetime.date(2024, 3, 5), "оплачен"])
s.append(["+374 91 000099", "З-2", "", 5, None, ""])
s.append(["091000005", "", "", 0, datetime.date(2024, 3, 6), "новый"])
s.append(["091 000005", "", "", "NaN", None, ""])
s.append(["091 000005", "", "Доставка", "", "05.03.24", ""])
s.append(["12345", "З-3", "", 1, None, ""])
s.append(["091 000005", "З-1", "Диван", 1500, "2024-03-07", "возврат"]))");
  const Answer a = Run(&App::importOrders, nlohmann::json{{"token", token},
                                                          {"sheet", 0},
                                                          {"header", true},
                                                          {"number_col", 0},
                                                          {"order_col", 1},
                                                          {"desc_col", 2},
                                                          {"amount_col", 3},
                                                          {"date_col", 4},
                                                          {"status_col", 5}});
  ASSERT_EQ(a.status, 200) << a.body;
  // The three added rows are З-1, Доставка and З-1 again, and +374 91 000099 is the unknown one.
  // "12345" is counted nowhere. The rows with no order number, no description and an amount of 0
  // are skipped, "NaN" included since it reads as 0.
  EXPECT_EQ(a.body, "{\"added\":3,\"unknown\":1}\n");
  const auto c = app->contacts().Get("0000000001").value();
  // Two orders from three added rows: the second З-1 replaces the first one's fields, so the count
  // tells of rows and not of orders.
  ASSERT_EQ(c.orders.size(), 2u);
  EXPECT_EQ(c.orders[0].number, "З-1");
  EXPECT_EQ(c.orders[0].description, "Диван");
  EXPECT_EQ(c.orders[0].date, "2024-03-07");
  EXPECT_EQ(c.orders[0].status, "возврат");
  // The amount of the later row, a numeric cell, stands in place of the 1234.5 read from "1
  // 234,50".
  EXPECT_EQ(c.orders[0].amount, 1500);
  EXPECT_EQ(c.orders[1].description, "Доставка");
  EXPECT_EQ(c.orders[1].date, "2024-03-05");
  // The amount cell is blank; the description alone is enough to make the row an order.
  EXPECT_EQ(c.orders[1].amount, 0);
  EXPECT_THAT(Audit(), ElementsAre("администратор | импортировал заказы: 3"));
}

// Runs both imports on one file. The contacts must come first, because the orders find their
// clients by the numbers that this import stores.
TEST_F(Imports, ALibreOfficeWorkbook) {
  const std::string token =
      Keep(base::ReadWholeFile(testutil::SourceDir() / "src/app/crm/testdata/libreoffice.xlsx").value(),
           "libreoffice.xlsx");
  const Answer a = Run(&App::importContacts, nlohmann::json{{"token", token},
                                                            {"sheet", 0},
                                                            {"header", true},
                                                            {"number_col", 0},
                                                            {"name_col", 1},
                                                            {"salutation_col", -1},
                                                            {"company_col", 2},
                                                            {"phone2_col", -1},
                                                            {"email_col", -1},
                                                            {"address_col", -1},
                                                            {"birthday_col", 3},
                                                            {"tags_col", -1},
                                                            {"notes_col", -1}});
  ASSERT_EQ(a.status, 200) << a.body;
  // The one update is the contact seeded by Config; the other three clients are new.
  EXPECT_EQ(a.body, "{\"added\":3,\"updated\":1}\n");
  auto& s = app->contacts();
  // The leading 0 is lost: the number is stored as the cell reads.
  const auto anna = s.Lookup("91000001").value();
  EXPECT_EQ(anna.name, "Анна Петровна");
  EXPECT_THAT(List(anna.phones), ElementsAre("91000001"));
  EXPECT_EQ(anna.birthday, "1980-03-15") << "a date cell";
  const auto boris = s.Lookup("+374 91 000002").value();
  EXPECT_EQ(boris.birthday, "1981-03-15") << "a date left as text";
  EXPECT_EQ(boris.org_id, anna.org_id);
  EXPECT_EQ(OrgName(boris), "Alfa");
  EXPECT_EQ(s.Lookup("091 000003").value().name, "Вера");

  // The same token serves again, so an import does not use up the upload.
  const Answer o = Run(&App::importOrders, nlohmann::json{{"token", token},
                                                          {"sheet", 0},
                                                          {"header", true},
                                                          {"number_col", 0},
                                                          {"order_col", 4},
                                                          {"date_col", 5},
                                                          {"desc_col", 6},
                                                          {"amount_col", 7},
                                                          {"status_col", 8}});
  ASSERT_EQ(o.status, 200) << o.body;
  // No number is unknown, since the contacts come from the same sheet and column.
  EXPECT_EQ(o.body, "{\"added\":3,\"unknown\":0}\n");
  const auto orders = s.Lookup("91000001").value().orders;
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].number, "A-1");
  EXPECT_EQ(orders[0].date, "2024-03-05") << "a date-time with its fraction";
  EXPECT_EQ(orders[0].amount, 1234.5);
  EXPECT_EQ(orders[0].status, "оплачен");
  EXPECT_EQ(orders[1].number, "A-5");
  // An amount below one survives unrounded, and 0.5 has an exact binary form for the comparison.
  EXPECT_EQ(orders[1].amount, 0.5);
  const auto borisOrders = s.Lookup("+374 91 000002").value().orders;
  ASSERT_EQ(borisOrders.size(), 1u);
  EXPECT_EQ(borisOrders[0].amount, 2000);
  EXPECT_EQ(borisOrders[0].date, "2024-03-06");
  EXPECT_TRUE(s.Lookup("091 000003").value().orders.empty()) << "a row with only a date and a status";
  EXPECT_THAT(Audit(), ElementsAre("администратор | импортировал клиентов: новых 3, обновлено 1",
                                   "администратор | импортировал заказы: 3"));
}

// Bad requests must be refused alike by both handlers, and a failed save must be reported without
// an audit line.
TEST_F(Imports, Failures) {
  // One sheet with two columns and no header row, so sheet 1 and column 2 are the first indexes
  // outside.
  const std::string token = Openpyxl(R"(s.append(["+374 91 000031", "Анна"]))");
  const struct {
    const char* name;
    std::string body;
    int status;
    const char* error;  // the whole message, or its start for decoding errors
  } cases[] = {
      {"not JSON", "{", 400, "неверные данные: "},
      {"wrong type", R"({"token":5})", 400, "неверные данные: "},
      {"unknown token", R"({"token":"0123"})", 400, "файл не найден, загрузите его снова"},
      {"no such sheet", R"({"token":")" + token + R"(","sheet":1})", 400, "нет такого листа"},
      {"number column outside", R"({"token":")" + token + R"(","number_col":2})", 400,
       "выберите колонку с номерами"},
  };
  // Both handlers have the same signature, so one table of cases serves them.
  for (auto handler : {&App::importContacts, &App::importOrders}) {
    for (const auto& c : cases) {
      const Answer a = Run(handler, c.body);
      EXPECT_EQ(a.status, c.status) << c.name;
      // The body is parsed even when the status is wrong; a body without the "error" text throws
      // here and fails the test.
      const auto err = nlohmann::json::parse(a.body)["error"].get<std::string>();
      EXPECT_TRUE(err.starts_with(c.error)) << c.name << ": " << err;
    }
  }
  // The store cannot write: 500 with its message, no audit line; the change stays in memory.
  app->contacts().setWriterForTesting(
      [](const std::filesystem::path&, std::string_view) -> base::Result<> { return base::Fail("диск полон"); });
  // The header flag is left out and counts as false, so the single row is read as a client.
  const Answer a = Run(&App::importContacts, nlohmann::json{{"token", token},
                                                            {"name_col", 1},
                                                            {"company_col", -1},
                                                            {"address_col", -1},
                                                            {"notes_col", -1}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, ErrBody("диск полон"));
  // This request gets as far as saving only because the contact of the failed import is still in
  // memory for the order to be matched to.
  const Answer o = Run(&App::importOrders, nlohmann::json{{"token", token}, {"order_col", 1}});
  EXPECT_EQ(o.status, 500);
  EXPECT_EQ(o.body, ErrBody("диск полон"));
  // The audit line is written after a successful save, so two failed imports leave none.
  EXPECT_TRUE(Audit().empty());
  EXPECT_EQ(app->contacts().Lookup("091000031").value().orders.size(), 1u);
}

}  // namespace
}  // namespace orbalt::app

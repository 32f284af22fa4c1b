// The CRM API of contacts, organisations and tickets: who may do what, the cards by permission,
// the call and SMS history of a card, the lists' caps, and the tickets' notices and events.
#include <gmock/gmock.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "app/crm/crm.h"
#include "app/testing/panel_test_support.h"
#include "http/recorder.h"

namespace orbalt::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Builds a non-administrator and switches on just the listed flags, given as pointers to members
// of store::Perms, so a test names exactly the rights it depends on.
Actor Operator(std::string ext, std::initializer_list<bool store::Perms::*> perms) {
  Actor a{std::move(ext), false, {}};
  for (auto p : perms) a.perms.*p = true;
  return a;
}

// The actors of the permission table by short name.
std::map<std::string, Actor> Actors() {
  using P = store::Perms;
  // The keys are the words used in the permission table, and a new actor here has to be added to
  // every case there. W holds all permissions but not the admin flag, which shows the routes that
  // ask for the flag itself.
  return {
      {"A", adminActor()},
      {"W", Actor{"103", false, store::FullPerms()}},  // the administrator in the workplace
      {"N", Operator("101", {})},
      {"C", Operator("101", {&P::contacts})},
      {"CE", Operator("101", {&P::contacts, &P::contacts_edit})},
      {"F", Operator("101", {&P::files})},
      {"CF", Operator("101", {&P::contacts, &P::files})},
      {"T", Operator("101", {&P::tickets})},
      {"TA", Operator("101", {&P::tickets, &P::tickets_all})},
  };
}

// Splits at whitespace; runs of spaces give no empty words, and an empty string gives an empty
// list.
std::vector<std::string> Words(std::string_view s) {
  std::istringstream in{std::string(s)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Drives the CRM dispatcher directly with a chosen actor, so the permission rules are tested
// without signing anybody in. The helpers below fill the stores past the API and its permission
// checks.
class CrmAPI : public Panel {
 protected:
  void SetUp() override {
    store::Config cfg = SavableConfig();
    cfg.network.ui_remote = true;
    // The extension the administrator's "mine" filter goes by, and the same one that actor W of
    // the permission table works under.
    cfg.admin.ext = "103";
    Prepare(cfg);
    StartApp();
  }

  // One request of the CRM API as `actor`, its path relative to the API prefix.
  Answer As(const Actor& actor, std::string method, const std::string& path, std::string body = "") {
    http::Recorder rec;
    auto req = http::Request::ForTest(http::TestRequest(std::move(method), "/api/" + path).Body(std::move(body)), rec);
    std::vector<std::string> seg;
    // The segments are cut from the part before "?", while the request above keeps the whole path
    // with its query. Without "?" find returns npos and substr takes everything.
    std::string_view p = std::string_view(path).substr(0, path.find('?'));
    // Splits at each slash: "contacts/7/files" gives three segments, and a path without a slash
    // gives one. The last piece is added before the loop ends, so a trailing slash would add an
    // empty segment.
    for (;;) {
      const auto slash = p.find('/');
      seg.emplace_back(p.substr(0, slash));
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash + 1);
    }
    // The dispatcher has to claim the path, so this helper fits only the CRM's own sections; the
    // others are tested by calling apiCRM directly.
    EXPECT_TRUE(app->apiCRM(rec.Writer(), req, seg, actor)) << path;
    return {rec.Status(), rec.Body(), rec.Header()};
  }

  // Returns the stored record, whose id the tests put into paths. If the save fails, the failure
  // is recorded and the unsaved contact is returned, so the test goes on without reading a missing
  // value.
  store::Contact AddContact(std::string name, std::vector<std::string> phones, std::string org = "") {
    store::Contact c;
    c.name = std::move(name);
    c.phones = base::List<std::string>(phones.begin(), phones.end());
    c.org_id = std::move(org);
    auto saved = app->contacts().Save(c);
    EXPECT_TRUE(saved) << saved.error().Message();
    return saved ? *saved : c;
  }
  store::Org AddOrg(std::string name, std::vector<std::string> phones = {}) {
    store::Org o;
    o.name = std::move(name);
    o.phones = base::List<std::string>(phones.begin(), phones.end());
    auto saved = app->contacts().SaveOrg(o);
    EXPECT_TRUE(saved) << saved.error().Message();
    return saved ? *saved : o;
  }
  // An empty `by` stands for the administrator as the author. Create works on `t` itself, and the
  // tests take the ticket's id and number from the returned copy.
  store::Ticket AddTicket(std::string_view by, std::string title, std::string assignee = "",
                          std::string contact = "") {
    store::Ticket t;
    t.title = std::move(title);
    t.assignee = std::move(assignee);
    t.contact_id = std::move(contact);
    EXPECT_TRUE(app->tickets().Create(by, t));
    return t;
  }

  // Every data file with its content, the event and debug logs left out: what a refused
  // request must leave alone.
  std::map<std::string, std::string> DataFiles() {
    // Maps each relative path to its content, so comparing two maps shows added, removed and
    // altered files alike.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.Path())) {
      const std::string rel = fs::relative(e.path(), dir.Path()).string();
      // A refused request may still be logged. The prefix test also leaves out files whose names
      // go on after ".log".
      if (rel.starts_with("logs/orbalt.log") || rel.starts_with("logs/debug.log")) continue;
      // Folders are entered under a fixed mark, so a request that only makes an empty folder is
      // noticed too. A file that can't be read is entered as "?" and doesn't stop the walk.
      out[rel] = e.is_regular_file() ? base::ReadWholeFile(e.path()).value_or("?") : "<dir>";
    }
    return out;
  }
};

// Runs every case as every actor against one shared set of data, in the order written. Accepted
// requests really change that data, so later cases see what earlier ones left behind.
TEST_F(CrmAPI, PermissionTable) {
  const auto org = AddOrg("ООО Ромашка", {"+374 10 555555"});
  // The records to be deleted are separate ones, so the administrator's successful DELETE takes
  // nothing away that another case still needs.
  const auto orgDel = AddOrg("ООО Удалить");
  const auto c = AddContact("Анна", {"+374 77 123456"}, org.id);
  const auto cDel = AddContact("Удалить", {"+374 77 999999"});
  // Written by the administrator and assigned to 102, so actor T with extension 101 may open it
  // but not edit it. The next ticket is assigned to 101 and may be edited by T.
  const auto t = AddTicket("", "Чужая", "102", c.id);
  const auto mine = AddTicket("102", "Своя", "101");
  const auto tDel = AddTicket("", "Удалить");
  // Ids are known only once the records are saved, so the paths carry marks that are replaced
  // later. The closing brace keeps "{c}" from matching inside "{cdel}".
  std::map<std::string, std::string> ids = {{"{c}", c.id},       {"{cdel}", cDel.id}, {"{o}", org.id},
                                            {"{odel}", orgDel.id}, {"{t}", t.id},       {"{mine}", mine.id},
                                            {"{tdel}", tDel.id}};
  const auto actors = Actors();

  // One expected outcome shared by several actors, whose names are separated by spaces.
  struct Want {
    std::string who;  // actor names
    int status;
    std::string error;  // the error text; empty: not an error answer, or not looked at
  };
  struct Case {
    std::string method, path, body;
    std::vector<Want> want;
  };
  // The actors stopped at the gate of each section. A and W are in neither list, as both pass both
  // gates.
  const std::string noContacts = "N F T TA", noTickets = "N C CE F CF";
  // In a DELETE that succeeds, the administrator comes last: the others have to be refused while
  // the record still exists. The section's gate answers before an id is looked up, so actors
  // without the permission get 403 for "nope" as well. Routes kept for the administrator look to
  // others like an unknown client: W gets "клиент не найден" for contacts/xlsx.
  const std::vector<Case> cases = {
      {"GET", "contacts", "", {{"A W C CE CF", 200, ""}, {noContacts, 403, "нет прав: клиенты"}}},
      {"POST",
       "contacts",
       R"({"name":"Новый","phones":["+374 91 000111"]})",
       {{"A W CE", 200, ""}, {"C CF", 403, "нет прав изменять клиентов"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"PUT", "contacts", "{}", {{"A W C CE CF", 404, "нет такого действия"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"GET", "contacts/lookup?number=077123456", "", {{"A W C CE CF", 200, ""}, {noContacts, 403, "нет прав: клиенты"}}},
      {"GET", "contacts/lookup/x", "", {{"A W C CE CF", 404, "клиент не найден"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"GET", "contacts/xlsx", "", {{"A", 200, ""}, {"W C CE CF", 404, "клиент не найден"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"POST",
       "contacts/import",
       "{}",
       {{"A", 400, "файл не найден, загрузите его снова"},
        {"W C CE CF", 404, "клиент не найден"},
        {noContacts, 403, "нет прав: клиенты"}}},
      {"GET", "contacts/import", "", {{"A", 405, "метод"}, {"W C CE CF", 404, "клиент не найден"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"POST",
       "contacts/orders-import",
       "{}",
       {{"A", 400, "файл не найден, загрузите его снова"},
        {"W C CE CF", 404, "клиент не найден"},
        {noContacts, 403, "нет прав: клиенты"}}},
      {"PUT", "contacts/orders-import", "{}", {{"A", 405, "метод"}, {"W C CE CF", 404, "клиент не найден"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"POST", "contacts/as-list", "{}", {{"A", 200, ""}, {"W C CE CF", 404, "клиент не найден"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"GET", "contacts/as-list", "", {{"A W C CE CF", 404, "клиент не найден"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"GET", "contacts/{c}", "", {{"A W C CE CF", 200, ""}, {noContacts, 403, "нет прав: клиенты"}}},
      {"GET", "contacts/nope", "", {{"A W C CE CF", 404, "клиент не найден"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"GET", "contacts/nope/files", "", {{"A W C CE CF", 404, "клиент не найден"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"DELETE", "contacts/nope/x/y", "", {{"A W C CE CF", 404, "клиент не найден"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"GET", "contacts/{c}/bogus", "", {{"A W C CE CF", 404, "нет такого действия"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"GET", "contacts/{c}/notes", "", {{"A W C CE CF", 404, "нет такого действия"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"PATCH", "contacts/{c}", "", {{"A W C CE CF", 404, "нет такого действия"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"POST", "contacts/{c}/notes", R"({"text":"позвонить"})", {{"A W C CE CF", 200, ""}, {noContacts, 403, "нет прав: клиенты"}}},
      {"PUT",
       "contacts/{c}/orders",
       "[]",
       {{"A W CE", 200, ""}, {"C CF", 403, "нет прав изменять клиентов"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"PUT",
       "contacts/{c}/orders",
       "nonsense",
       {{"A W CE", 400, ""}, {"C CF", 403, "нет прав изменять клиентов"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"GET",
       "contacts/{c}/files",
       "",
       {{"A W CF", 200, ""}, {"C CE", 403, "нет прав на файлы клиентов"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"POST",
       "contacts/{c}/files?name=a.txt",
       "hello",
       {{"A W CF", 200, ""}, {"C CE", 403, "нет прав на файлы клиентов"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"DELETE",
       "contacts/{cdel}",
       "",
       {{"W C CE CF", 403, "удалять клиентов может только администратор"},
        {noContacts, 403, "нет прав: клиенты"},
        {"A", 200, ""}}},

      {"GET", "orgs", "", {{"A W C CE CF", 200, ""}, {noContacts, 403, "нет прав: клиенты"}}},
      {"POST",
       "orgs",
       "{}",
       {{"A W CE", 400, ""}, {"C CF", 403, "нет прав изменять клиентов"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"POST",
       "orgs",
       "nonsense",
       {{"A W CE", 400, ""}, {"C CF", 403, "нет прав изменять клиентов"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"PUT", "orgs", "{}", {{"A W C CE CF", 404, "нет такого действия"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"GET", "orgs/{o}", "", {{"A W C CE CF", 200, ""}, {noContacts, 403, "нет прав: клиенты"}}},
      {"GET", "orgs/nope/files", "", {{"A W C CE CF", 404, "организация не найдена"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"GET", "orgs/{o}/x", "", {{"A W C CE CF", 404, "нет такого действия"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"POST", "orgs/{o}/notes", R"({"text":"счёт"})", {{"A W C CE CF", 200, ""}, {noContacts, 403, "нет прав: клиенты"}}},
      {"GET",
       "orgs/{o}/files",
       "",
       {{"A W CF", 200, ""}, {"C CE", 403, "нет прав на файлы клиентов"}, {noContacts, 403, "нет прав: клиенты"}}},
      {"DELETE",
       "orgs/{odel}",
       "",
       {{"W C CE CF", 403, "удалять организации может только администратор"},
        {noContacts, 403, "нет прав: клиенты"},
        {"A", 200, ""}}},

      {"GET", "tickets", "", {{"A W T TA", 200, ""}, {noTickets, 403, "нет прав: заявки"}}},
      {"PATCH", "tickets", "", {{"A W T TA", 404, "нет такого действия"}, {noTickets, 403, "нет прав: заявки"}}},
      {"POST", "tickets", R"({"title":"Новая"})", {{"A W T TA", 200, ""}, {noTickets, 403, "нет прав: заявки"}}},
      {"GET", "tickets/{t}", "", {{"A W T TA", 200, ""}, {noTickets, 403, "нет прав: заявки"}}},
      {"GET", "tickets/nope/files", "", {{"A W T TA", 404, "заявка не найдена"}, {noTickets, 403, "нет прав: заявки"}}},
      {"GET", "tickets/{t}/x", "", {{"A W T TA", 404, "нет такого действия"}, {noTickets, 403, "нет прав: заявки"}}},
      {"PUT",
       "tickets/{t}",
       "nonsense",
       {{"T", 403, "эту заявку может менять только ответственный, автор или сотрудник с правом «все заявки»"},
        {"A W TA", 400, ""},
        {noTickets, 403, "нет прав: заявки"}}},
      {"PUT", "tickets/{mine}", R"({"text":"уточнение"})", {{"A W T TA", 200, ""}, {noTickets, 403, "нет прав: заявки"}}},
      {"POST", "tickets/{t}/comments", R"({"text":"ок"})", {{"A W T TA", 200, ""}, {noTickets, 403, "нет прав: заявки"}}},
      {"GET", "tickets/{t}/files", "", {{"A W T TA", 200, ""}, {noTickets, 403, "нет прав: заявки"}}},
      {"DELETE",
       "tickets/{tdel}",
       "",
       {{"W T TA", 403, "удалять заявки может только администратор"}, {noTickets, 403, "нет прав: заявки"}, {"A", 200, ""}}},

      {"GET", "crm/none", "", {{"A W N C CE F CF T TA", 404, "нет такого действия"}}},
  };

  for (const auto& tc : cases) {
    std::string path = tc.path;
    for (const auto& [key, id] : ids) {
      // Replaces the first occurrence of each mark, which is enough as no path holds the same mark
      // twice.
      if (const auto at = path.find(key); at != std::string::npos) path.replace(at, key.size(), id);
    }
    std::set<std::string> seen;
    for (const auto& want : tc.want) {
      for (const auto& who : Words(want.who)) {
        // Stops the test at a misspelt name, before actors.at() would throw.
        ASSERT_TRUE(actors.contains(who)) << who;
        seen.insert(who);
        // Taken anew before each request, so the changes of earlier accepted requests don't count
        // against this one.
        const auto before = DataFiles();
        const Answer a = As(actors.at(who), tc.method, path, tc.body);
        const std::string where = tc.method + " " + tc.path + " as " + who;
        EXPECT_EQ(a.status, want.status) << where << ": " << a.body;
        // Cases with an empty error text check the status alone, such as the 400 for a body that
        // isn't JSON.
        if (!want.error.empty()) {
          EXPECT_EQ(a.body, ErrBody(want.error)) << where;
        }
        // Holds for every refusal and error, not only for 403: a request answered with 400, 404 or
        // 405 must leave the data files as they were too.
        if (a.status >= 400) {
          EXPECT_EQ(DataFiles(), before) << where << " changed a file";
        }
      }
    }
    // Comparing sizes is enough, because every name in `seen` was checked to be one of the actors.
    // A case that forgets an actor fails here and isn't passed over in silence.
    EXPECT_EQ(seen.size(), actors.size()) << tc.method << " " << tc.path << " leaves an actor out";
  }
  // What the administrator deleted is gone.
  EXPECT_FALSE(app->contacts().Get(cDel.id));
  EXPECT_FALSE(app->contacts().GetOrg(orgDel.id));
  EXPECT_FALSE(app->tickets().Get(tDel.id));
}

// Section names are matched whole and by case: "contact" and "Contacts" are no sections of the
// CRM, nor is an empty name or a path without segments.
TEST_F(CrmAPI, OtherSectionsAreNotTheCRMs) {
  for (const std::vector<std::string>& seg :
       {std::vector<std::string>{}, {"chat"}, {"contact"}, {"Contacts"}, {""}}) {
    http::Recorder rec;
    auto req = http::Request::ForTest(http::TestRequest("GET", "/api/x"), rec);
    EXPECT_FALSE(app->apiCRM(rec.Writer(), req, seg, adminActor()));
    // Status 0 shows that the response wasn't touched, which leaves the caller free to write its
    // own.
    EXPECT_EQ(rec.Status(), 0);
  }
  // The panel hands the four sections over and keeps its own answer for the rest.
  EXPECT_EQ(Call("GET", "/api/contacts").status, 200);
  EXPECT_EQ(Call("GET", "/api/tickets").status, 200);
  EXPECT_EQ(Call("GET", "/api/orgs").status, 200);
  EXPECT_EQ(Call("GET", "/api/contactz").body, ErrBody("нет такого раздела"));
}

// A fixed "now" for the history's two years and the tickets' deadlines.
class CrmCards : public CrmAPI {
 protected:
  void SetUp() override {
    CrmAPI::SetUp();
    // Set at noon with an offset of four hours, so the history window opens at 15 June 2024
    // 12:00:00 and default deadlines can be compared exactly.
    SetWall(base::Time::Date(2026, 6, 15, 12, 0, 0, 0, 4 * 3600));
  }
  // Keeps the number just as written, since matching its different forms is what the history tests
  // are about. The ASSERT inside ends only this helper, not the test that called it.
  void AddCall(std::string id, base::Time start, std::string number, std::string recording = "") {
    store::CDR c;
    c.id = std::move(id);
    c.start = start;
    c.end = start.Add(std::chrono::minutes(1));
    c.dir = "in";
    c.number = std::move(number);
    c.result = "answered";
    c.recording = std::move(recording);
    ASSERT_TRUE(app->cdr().Add(c));
  }
  void Message(std::string id, base::Time at, std::string number) {
    store::SMS m;
    m.id = std::move(id);
    m.time = at;
    m.dir = "in";
    m.number = std::move(number);
    m.text = "текст";
    app->sms().Add(m);
  }
  // Ten in the morning at the same offset as the fixed clock, so the dates in a test compare
  // directly with the window's edge.
  static base::Time At(int y, int mo, int d) { return base::Time::Date(y, mo, d, 10, 0, 0, 0, 4 * 3600); }
  // Keeps the list's order, so the expectations check the sorting together with the content.
  template <class T>
  static std::vector<std::string> IDs(const base::List<T>& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x.id);
    return out;
  }
};

// The matching records write one number in several ways, and their dates lie on both sides of the
// two-year limit. Call "other" has a different number and shows that matching isn't by date alone.
TEST_F(CrmCards, HistoryOverTwoYearsInEveryWrittenForm) {
  AddCall("new", At(2026, 6, 10), "+374 77 123456", "2026-06-10/new.wav");
  AddCall("other", At(2026, 5, 1), "+374 91 000000");
  AddCall("mid", At(2025, 1, 5), "0037477123456");
  // One second after the window opens, so it is still in; the call below, from the day before, has
  // a matching number and falls out by its date alone.
  AddCall("edge", base::Time::Date(2024, 6, 15, 12, 0, 1, 0, 4 * 3600), "37477123456");
  AddCall("old", At(2024, 6, 14), "077123456");
  Message("s2", At(2026, 6, 1), "077 12-34-56");
  Message("s1", At(2025, 3, 1), "+37477123456");
  Message("s0", At(2024, 1, 1), "+37477123456");

  const auto all = Operator("101", {&store::Perms::contacts, &store::Perms::sms_read, &store::Perms::recordings});
  // Two forms of one number and an empty entry: the forms merge into one canonical number and the
  // empty entry is dropped, so no call is listed twice.
  auto h = app->historyOf({"(077) 12-34-56", "", "+374 77 123456"}, all);
  // Calls come newest first, the opposite of the SMS below.
  EXPECT_THAT(IDs(h.calls), ElementsAre("new", "mid", "edge"));
  EXPECT_EQ(h.calls[0].recording, "2026-06-10/new.wav");
  EXPECT_THAT(IDs(h.sms), ElementsAre("s1", "s2"));  // oldest first

  // Without the permissions: no recording, and the SMS log is not read.
  h = app->historyOf({"077123456"}, Operator("101", {&store::Perms::contacts}));
  // The calls themselves need no permission here; only the name of the recording is blanked.
  EXPECT_THAT(IDs(h.calls), ElementsAre("new", "mid", "edge"));
  EXPECT_EQ(h.calls[0].recording, "");
  EXPECT_TRUE(h.sms.IsNull());

  // Numbers without records give null, no numbers at all empty lists.
  h = app->historyOf({"+374 99 111111"}, all);
  EXPECT_TRUE(h.calls.IsNull());
  EXPECT_TRUE(h.sms.IsNull());
  // Neither entry gives a canonical number, so the history returns before the logs are queried.
  h = app->historyOf({"", "нет"}, all);
  EXPECT_FALSE(h.calls.IsNull());
  EXPECT_TRUE(h.calls.empty());
  EXPECT_FALSE(h.sms.IsNull());
}

// A short number matches where the country code was written before it, and a number that only
// ends like the card's does not.
TEST_F(CrmCards, HistoryOfShortNumbersAndLookalikes) {
  AddCall("short", At(2026, 6, 1), "+374 800");
  AddCall("plain", At(2026, 6, 2), "0800");
  AddCall("longer", At(2026, 6, 3), "10800");
  AddCall("foreign", At(2026, 6, 4), "+7 77 123456");
  AddCall("bare", At(2026, 6, 5), "77 12 34 56");
  const auto all = Operator("101", {&store::Perms::contacts});
  // For 0800 the quick check compares three digits, "800". "10800" ends in them as well and passes
  // it, and is then dropped because its canonical form isn't the card's.
  EXPECT_THAT(IDs(app->historyOf({"0800"}, all).calls), ElementsAre("plain", "short"));
  // With both numbers the shortest still has four digits, so both tails are "800"; the call from
  // 10800 is now found by its full form.
  EXPECT_THAT(IDs(app->historyOf({"10800", "0800"}, all).calls), ElementsAre("longer", "plain", "short"));
  // "+7 77 123456" and "77 12 34 56" both end in 77123456, just like the card's number, so it
  // takes the full comparison to keep them out.
  EXPECT_TRUE(app->historyOf({"+374 77 123456"}, all).calls.IsNull());
  // The other way round: a card with the foreign number finds that call and neither the bare
  // digits nor the local form.
  EXPECT_THAT(IDs(app->historyOf({"+7 77 123456"}, all).calls), ElementsAre("foreign"));
}

// Compares a card read with the contacts permission alone to one read with the further rights. The
// two extra contacts separate "has no numbers" from "has a number but no records".
TEST_F(CrmCards, ContactCardFollowsThePermissions) {
  const auto org = AddOrg("ООО Ромашка");
  const auto c = AddContact("Анна", {"+374 77 123456"}, org.id);
  const auto none = AddContact("Без номеров", {});
  const auto silent = AddContact("Молчун", {"+374 99 111111"});
  AddCall("call", At(2026, 6, 10), "077123456", "2026-06-10/call.wav");
  Message("sms", At(2026, 6, 10), "077123456");
  AddTicket("", "Заявка Анны", "102", c.id);
  AddTicket("", "Чужая");

  using P = store::Perms;
  const Answer bare = As(Operator("101", {&P::contacts}), "GET", "contacts/" + c.id);
  ASSERT_EQ(bare.status, 200) << bare.body;
  // The key itself has to be missing, not just empty: an empty list would tell the reader that
  // there are no messages, while here the reader may not know.
  EXPECT_THAT(bare.body, Not(HasSubstr(R"("sms":)")));
  EXPECT_THAT(bare.body, Not(HasSubstr(R"("files":)")));
  EXPECT_THAT(bare.body, Not(HasSubstr(R"("tickets":)")));
  // The call is still listed for this actor, but without the name of its recording.
  EXPECT_THAT(bare.body, Not(HasSubstr("call.wav")));
  EXPECT_THAT(bare.body, HasSubstr(R"("org":{"id":")" + org.id + R"(","name":"ООО Ромашка","vip":false,"black":false,"manager":""})"));

  const Answer full =
      As(Operator("101", {&P::contacts, &P::sms_read, &P::files, &P::tickets, &P::recordings}), "GET", "contacts/" + c.id);
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_THAT(full.body, HasSubstr(R"("recording":"2026-06-10/call.wav")"));
  EXPECT_THAT(full.body, HasSubstr(R"("sms":[{"id":"sms")"));
  // With the right to files the key is there even though nothing was uploaded, as an empty list.
  EXPECT_THAT(full.body, HasSubstr(R"("files":[])"));
  EXPECT_THAT(full.body, HasSubstr(R"("title":"Заявка Анны")"));
  // The ticket "Чужая" names no client, so it must not turn up in this client's card, although the
  // actor may read tickets.
  EXPECT_THAT(full.body, Not(HasSubstr("Чужая")));

  const Actor reader = Operator("101", {&P::contacts, &P::sms_read});
  // In JSON the two cases stay apart: a contact without numbers gives [], and the one below, with
  // a number nobody called from, gives null.
  EXPECT_THAT(As(reader, "GET", "contacts/" + none.id).body, HasSubstr(R"("calls":[],"sms":[])"));
  EXPECT_THAT(As(reader, "GET", "contacts/" + silent.id).body, HasSubstr(R"("calls":null,"sms":null)"));
  // The administrator sees the tickets without the permission's flag being asked.
  EXPECT_THAT(As(adminActor(), "GET", "contacts/" + c.id).body, HasSubstr(R"("tickets":[{)"));
}

TEST_F(CrmCards, ListsAreCappedInNameOrder) {
  std::vector<store::Contact> rows;
  // Saved from the last name to the first, so the order of the answer can't come from the order of
  // saving. The zero-padded numbers make text order equal number order.
  for (int i = 599; i >= 0; --i) {
    store::Contact c;
    c.name = fmt::format("Клиент {:03d}", i);
    c.phones = {fmt::format("+374 77 {:06d}", 100000 + i)};
    rows.push_back(std::move(c));
  }
  ASSERT_TRUE(app->contacts().SaveMany(std::move(rows)));
  base::List<contactRow> got;
  ASSERT_TRUE(base::json::Decode(As(Operator("101", {&store::Perms::contacts}), "GET", "contacts").body, got));
  // An operator gets the first 500 of the 600 contacts. The cut comes after the sorting, so names
  // 000 to 499 remain.
  ASSERT_EQ(got.size(), 500u);
  EXPECT_EQ(got.front().name, "Клиент 000");
  EXPECT_EQ(got.back().name, "Клиент 499");
  ASSERT_TRUE(base::json::Decode(As(adminActor(), "GET", "contacts").body, got));
  // For the administrator the list has no cap.
  EXPECT_EQ(got.size(), 600u);
  // The workplace's administrator is an operator here.
  ASSERT_TRUE(base::json::Decode(As(Actor{"103", false, store::FullPerms()}, "GET", "contacts").body, got));
  EXPECT_EQ(got.size(), 500u);
}

TEST_F(CrmCards, LookupAndOrganisationRows) {
  // The second phone is also Анна's, written differently, so a lookup of it finds both a contact
  // and an organisation.
  const auto org = AddOrg("ООО Ромашка", {"+374 10 555555", "+374 77 123456"});
  AddOrg("ООО Пусто");
  AddContact("Анна", {"077 123456"}, org.id);
  AddContact("Борис", {"+374 91 222222"}, org.id);
  AddContact("Вера", {"+374 91 333333"});
  const Actor a = Operator("101", {&store::Perms::contacts});
  // A number of a contact and an organisation answers the contact only.
  const Answer both = As(a, "GET", "contacts/lookup?number=%2B37477123456");
  EXPECT_THAT(both.body, HasSubstr(R"({"contact":{"id":")"));
  EXPECT_THAT(both.body, HasSubstr(R"("org_name":"ООО Ромашка"})"));
  // The colon in the pattern matters: without it, the key "org_name" checked above could be
  // confused with an organisation's own entry.
  EXPECT_THAT(both.body, Not(HasSubstr(R"("org":)")));
  EXPECT_THAT(As(a, "GET", "contacts/lookup?number=010555555").body, HasSubstr(R"({"org":{"id":")" + org.id));
  // A number nobody has is no error: the answer is an empty object.
  EXPECT_EQ(As(a, "GET", "contacts/lookup?number=1").body, "{}\n");

  // Members count over every contact, whatever the filter keeps.
  base::List<orgRow> rows;
  ASSERT_TRUE(base::json::Decode(As(a, "GET", "orgs?q=%D1%80%D0%BE%D0%BC").body, rows));
  ASSERT_EQ(rows.size(), 1u);
  // Анна and Борис belong to it, Вера to none, and the count stays 2 although the search was for
  // organisations.
  EXPECT_EQ(rows[0].members, 2);
  ASSERT_TRUE(base::json::Decode(As(a, "GET", "orgs").body, rows));
  ASSERT_EQ(rows.size(), 2u);
  // Rows come in name order, not in the order of saving: "ООО Ромашка" was saved first.
  EXPECT_EQ(rows[0].name, "ООО Пусто");
  EXPECT_EQ(rows[0].members, 0);

  const Answer card = As(a, "GET", "orgs/" + org.id);
  EXPECT_THAT(card.body, HasSubstr(R"("members":[{)"));
  EXPECT_THAT(card.body, HasSubstr("Борис"));
  EXPECT_THAT(card.body, Not(HasSubstr("Вера")));
}

using CrmTickets = CrmCards;

// The numbers of the rows of a ticket list.
std::vector<std::int64_t> Nums(const Answer& a) {
  base::List<ticketRow> rows;
  EXPECT_TRUE(base::json::Decode(a.body, rows)) << a.body;
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.num);
  std::ranges::sort(out);
  return out;
}

// Each ticket ties 101 to it in a different way or not at all, so the expected numbers show which
// rule let a ticket in.
TEST_F(CrmTickets, ListIsHeldToOwnTicketsUnlessAllAreSeen) {
  AddTicket("", "1", "101");       // №1: assigned to 101
  AddTicket("101", "2", "102");    // №2: written by 101
  AddTicket("", "3", "102");       // №3
  AddTicket("102", "4", "103");    // №4: the administrator's own extension
  using P = store::Perms;
  // Without tickets_all the list holds ticket 1 for its assignee and ticket 2 for its author.
  const Actor own = Operator("101", {&P::tickets});
  const Actor all = Operator("101", {&P::tickets, &P::tickets_all});
  EXPECT_THAT(Nums(As(own, "GET", "tickets")), ElementsAre(1, 2));
  // The parameter can narrow a list but not widen it: "mine=0" gives this operator nothing beyond
  // their own tickets.
  EXPECT_THAT(Nums(As(own, "GET", "tickets?mine=0")), ElementsAre(1, 2));
  EXPECT_THAT(Nums(As(all, "GET", "tickets")), ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(Nums(As(all, "GET", "tickets?mine=1")), ElementsAre(1, 2));
  EXPECT_THAT(Nums(As(adminActor(), "GET", "tickets")), ElementsAre(1, 2, 3, 4));
  // The administrator's actor works with the extension set in the configuration, 103, so "mine"
  // finds ticket 4.
  EXPECT_THAT(Nums(As(adminActor(), "GET", "tickets?mine=1")), ElementsAre(4));
  EXPECT_THAT(Nums(As(adminActor(), "GET", "tickets?assignee=102")), ElementsAre(2, 3));

  // Rows tell the actor's own; any reader opens any ticket, which says whether it may edit it.
  base::List<ticketRow> rows;
  ASSERT_TRUE(base::json::Decode(As(all, "GET", "tickets").body, rows));
  // The flag stays exact for an actor who sees everything: only tickets 1 and 2 are marked as the
  // actor's own.
  for (const auto& r : rows) EXPECT_EQ(r.mine, r.num <= 2) << r.num;
  // The titles are single digits, so the search finds just the third ticket. It belongs to 102 and
  // was written by the administrator, which makes it foreign to 101.
  const auto third = app->tickets().List({.query = "3"});
  ASSERT_EQ(third.size(), 1u);
  const Answer card = As(own, "GET", "tickets/" + third[0].id);
  EXPECT_EQ(card.status, 200);
  // Opening a ticket is wider than editing it: the card answers 200 and says that this actor can't
  // change it.
  EXPECT_THAT(card.body, HasSubstr(R"("can_edit":false,"files":[])"));

  // Without an own extension the administrator's "mine" filters nothing.
  ASSERT_TRUE(app->applyConfig([](store::Config& c) -> base::Result<> {
    // Takes the extension away from the running configuration, so the same request as above now
    // has nothing to compare tickets with.
    c.admin.ext = "";
    return {};
  }));
  EXPECT_THAT(Nums(As(adminActor(), "GET", "tickets?mine=1")), ElementsAre(1, 2, 3, 4));
}

// With the clock fixed at 12:00, a critical ticket falls due at 16:00 the same day and a high one
// at 12:00 the next. No priority given means 72 hours, "no_due" leaves the time unset, and an
// explicit deadline is kept.
TEST_F(CrmTickets, DefaultDeadlinesByPriority) {
  const Actor a = adminActor();
  const base::Time now = Wall();
  const struct {
    std::string body;
    base::Time due;
  } cases[] = {
      {R"({"title":"x","priority":"high"})", now.Add(std::chrono::hours(24))},
      {R"({"title":"x","priority":"critical"})", now.Add(std::chrono::hours(4))},
      {R"({"title":"x"})", now.Add(std::chrono::hours(72))},
      {R"({"title":"x","priority":"low","no_due":true})", base::Time()},
      {R"({"title":"x","due":"2026-07-01T09:00:00+04:00"})", base::Time::Date(2026, 7, 1, 9, 0, 0, 0, 4 * 3600)},
  };
  for (const auto& c : cases) {
    const Answer got = As(a, "POST", "tickets", c.body);
    ASSERT_EQ(got.status, 200) << got.body;
    store::Ticket t;
    ASSERT_TRUE(base::json::Decode(got.body, t));
    EXPECT_TRUE(t.due.Equal(c.due)) << c.body << ": " << t.due.RFC3339();
  }
  // An assignee has to be a known extension; 999 isn't one, and the ticket is refused.
  EXPECT_EQ(As(a, "POST", "tickets", R"({"title":"x","assignee":"999"})").body, ErrBody("ответственный не найден"));
  // A title made of spaces counts as missing.
  EXPECT_EQ(As(a, "POST", "tickets", R"({"title":" "})").status, 400);
  // The organisation follows the contact.
  const auto org = AddOrg("ООО Ромашка");
  const auto c = AddContact("Анна", {"+374 77 123456"}, org.id);
  store::Ticket t;
  // The request names only the client; the organisation is filled in from the client's record.
  ASSERT_TRUE(base::json::Decode(As(a, "POST", "tickets", R"({"title":"x","contact_id":")" + c.id + R"("})").body, t));
  EXPECT_EQ(t.org_id, org.id);
}

// Reads notices the way a recipient would and remembers how far it has read, so each expectation
// covers just the requests made since the previous one.
class TicketNotices : public CrmTickets {
 protected:
  // The notices given since the last call, as "to|title|text".
  std::vector<std::string> NewNotices() {
    std::vector<std::string> out;
    // The order of this list is the order of the result: the administrator, who has the empty
    // extension, comes first. A notice to an extension not listed here wouldn't show up.
    for (const std::string ext : {"", "101", "102", "103"}) {
      for (const auto& n : app->noticesFor(ext, seen)) {
        EXPECT_EQ(n.kind, "ticket");
        out.push_back(n.ext + "|" + n.title + "|" + n.text);
        last = std::max(last, n.id);
      }
    }
    // Moved forward only after all recipients were asked. The notices of different recipients
    // share one run of ids, so raising `seen` inside the loop could hide a lower id from a later
    // recipient.
    seen = last;
    return out;
  }
  std::int64_t seen = 0, last = 0;
};

// One ticket goes through assignment, resolution and reopening, another through comments. The
// thread is that nobody is told about what they did themselves.
TEST_F(TicketNotices, CreateReassignResolveAndComment) {
  using P = store::Perms;
  const Actor admin = adminActor();
  const Actor op = Operator("101", {&P::tickets, &P::tickets_all});
  store::Ticket t;
  ASSERT_TRUE(base::json::Decode(As(admin, "POST", "tickets", R"({"title":"Принтер","assignee":"102"})").body, t));
  // Creating a ticket for somebody else tells the assignee.
  EXPECT_THAT(NewNotices(), ElementsAre(fmt::format("102|Новая заявка №{}|Принтер", t.num)));
  // Assigned by 101 to 101, so there is nobody to tell.
  ASSERT_EQ(As(op, "POST", "tickets", R"({"title":"Себе","assignee":"101"})").status, 200);
  EXPECT_THAT(NewNotices(), IsEmpty());

  // The operator takes the ticket over: no notice to the operator, and none to 102, who loses it.
  ASSERT_EQ(As(op, "PUT", "tickets/" + t.id, R"({"assignee":"101"})").status, 200);
  EXPECT_THAT(NewNotices(), IsEmpty());
  ASSERT_EQ(As(op, "PUT", "tickets/" + t.id, R"({"assignee":"102"})").status, 200);
  EXPECT_THAT(NewNotices(), ElementsAre(fmt::format("102|Вам назначена заявка №{}|Принтер", t.num)));
  // The refused change sends nothing either, as the next check expects the notice of the
  // resolution alone.
  EXPECT_EQ(As(op, "PUT", "tickets/" + t.id, R"({"assignee":"555"})").body, ErrBody("ответственный не найден"));

  // The administrator wrote it: an operator's resolution tells the administrator.
  ASSERT_EQ(As(op, "PUT", "tickets/" + t.id, R"({"status":"done"})").status, 200);
  EXPECT_THAT(NewNotices(), ElementsAre(fmt::format("|Заявка №{} решена|Принтер", t.num)));
  // The administrator reopens and resolves a ticket that the administrator wrote, so the check
  // after both updates finds nothing.
  ASSERT_EQ(As(admin, "PUT", "tickets/" + t.id, R"({"status":"work"})").status, 200);
  ASSERT_EQ(As(admin, "PUT", "tickets/" + t.id, R"({"status":"done"})").status, 200);
  EXPECT_THAT(NewNotices(), IsEmpty());

  // Comments on a ticket nobody is responsible for, written by 102.
  store::Ticket free;
  ASSERT_TRUE(base::json::Decode(
      As(Operator("102", {&P::tickets}), "POST", "tickets", R"({"title":"Ничья"})").body, free));
  std::string text;
  // 130 code points of alternating width, two bytes and one, 195 bytes in all. A cut at 120 bytes
  // would leave 80 code points, so counting the wrong unit can't go unnoticed.
  for (int i = 0; i < 130; ++i) text += i % 2 == 0 ? "ж" : "z";
  const std::string cut = text.substr(0, 180) + "…";  // 120 code points: 60 two-byte, 60 one-byte
  // The outer spaces have to go before the cut; if they counted, two letters fewer would fit into
  // the notice.
  ASSERT_EQ(As(op, "POST", "tickets/" + free.id + "/comments", R"({"text":"  )" + text + R"(  "})").status, 200);
  // Commented by 101 on a ticket without an assignee: the administrator and the author, 102, are
  // both told. Exactly two notices also mean that creating the ticket sent none.
  EXPECT_THAT(NewNotices(), ElementsAre(fmt::format("|Комментарий в заявке №{}|{}", free.num, cut),
                                        fmt::format("102|Комментарий в заявке №{}|{}", free.num, cut)));
  ASSERT_EQ(As(admin, "POST", "tickets/" + free.id + "/comments", R"({"text":"коротко"})").status, 200);
  // When the administrator comments, only the author is left to tell. A short text arrives without
  // an ellipsis.
  EXPECT_THAT(NewNotices(), ElementsAre(fmt::format("102|Комментарий в заявке №{}|коротко", free.num)));
  // A comment of spaces is refused, and no notice follows.
  EXPECT_EQ(As(admin, "POST", "tickets/" + free.id + "/comments", R"({"text":" "})").status, 400);
  EXPECT_THAT(NewNotices(), IsEmpty());
}

TEST_F(TicketNotices, EventsAndAuditFollowStoredChangesOnly) {
  const Actor admin = adminActor();
  // Subscribed before the first request, so the event of the creation is already in the queue when
  // it is read.
  auto q = app->subscribe();
  // The next "tickets" event, other events passed over; they are published before the
  // handler answers.
  auto next = [&]() -> std::string {
    // Takes messages until a "tickets" one turns up and gives "none" once the queue is empty.
    // Passed messages are gone, so one request's events have to be read before the next one's.
    while (auto m = q->TryRecv()) {
      if ((*m)->name == "tickets") return (*m)->data;
    }
    return "none";
  };
  store::Ticket t;
  ASSERT_TRUE(base::json::Decode(As(admin, "POST", "tickets", R"({"title":"Принтер"})").body, t));
  EXPECT_EQ(next(), R"({"id":")" + t.id + R"("})");
  // Kept as the state to compare with: the next checks expect the audit to be exactly this list,
  // not merely to end the same way.
  const auto audited = AuditTexts();
  EXPECT_EQ(audited.back(), fmt::format("администратор | создал заявку №{} «Принтер»", t.num));

  // A phone is no recorded change: no audit entry, no event; the next event is the comment's.
  const Answer phone = As(admin, "PUT", "tickets/" + t.id, R"({"phone":"+374 77 123456"})");
  ASSERT_EQ(phone.status, 200);
  EXPECT_THAT(phone.body, HasSubstr(R"("phone":"+374 77 123456")"));
  EXPECT_EQ(AuditTexts(), audited);
  ASSERT_EQ(As(admin, "PUT", "tickets/" + t.id, R"({"priority":"nonsense"})").status, 400);
  ASSERT_EQ(As(admin, "POST", "tickets/" + t.id + "/comments", R"({"text":"ок"})").status, 200);
  EXPECT_EQ(next(), R"({"id":")" + t.id + R"("})");
  // A comment is announced to subscribers but leaves no audit entry.
  EXPECT_EQ(AuditTexts(), audited);

  ASSERT_EQ(As(admin, "PUT", "tickets/" + t.id, R"({"title":"Сканер"})").status, 200);
  EXPECT_EQ(next(), R"({"id":")" + t.id + R"("})");
  // Only the beginning of the entry is checked, up to the ticket's number; the description of the
  // change isn't held to a wording.
  EXPECT_THAT(AuditTexts().back(), HasSubstr(fmt::format("администратор | заявка №{}: ", t.num)));
  ASSERT_EQ(As(admin, "DELETE", "tickets/" + t.id).status, 200);
  EXPECT_EQ(next(), R"({"id":")" + t.id + R"("})");
  // The entry names the ticket by its title at the time of deletion, "Сканер", not by the one it
  // was created with.
  EXPECT_EQ(AuditTexts().back(), fmt::format("администратор | удалил заявку №{} «Сканер»", t.num));
  app->unsubscribe(q);
}

}  // namespace
}  // namespace orbalt::app

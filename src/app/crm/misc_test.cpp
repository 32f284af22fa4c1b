// The section "crm" of the CRM API: the merge of duplicates with their tickets and attachments
// (a data key loaded), and what each actor gets of the counters, reminders, notices and
// reference data.
#include <gmock/gmock.h>

#include "app/crm/automation.h"
#include "app/crm/files.h"
#include "app/testing/chat_test_support.h"
#include "app/testing/operator_test_support.h"
#include "app/testing/crm_test_support.h"
#include "app/testing/test_support.h"
#include "store/password.h"
#include "vault/file.h"
#include "vault/key.h"

namespace orbalt::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Calls crmMisc directly with an actor made by the test, so rights are tested without sessions or
// routing. Contacts, tickets and attachments are put in place through the helpers, and the folders
// on disk are then compared with the answers.
class CRMSection : public AppTest {
 protected:
  void SetUp() override {
    // The key is set before the app starts and before Attach writes, so that the stored files are
    // encrypted and read back with one key.
    vault::SetActive(vault::RandomKey());
    store::Config cfg = TestConfig();
    // One messenger is switched off so that the reference data has something to leave out.
    cfg.crm.messengers[1].enabled = false;
    Prepare(cfg);
    Options opts;
    // The clock stands at noon on 2026-03-05, which fixes what counts as late, due today or still
    // to come.
    opts.now = [] { return base::Time::Date(2026, 3, 5, 12, 0, 0, 0, kOffset); };
    Start(opts);
  }

  // One request to the section as `actor`; `path` is what follows "crm/".
  Answer Misc(const Actor& actor, std::string method, const std::string& path, std::string body = "") {
    http::Recorder rec;
    auto req = http::Request::ForTest(http::TestRequest(std::move(method), "/api/crm/" + path).Body(std::move(body)), rec);
    // The first 9 characters are "/api/crm/". The rest is split into segments, and the query is
    // not part of the path.
    app->crmMisc(rec.Writer(), req, segmentsOf(req.Path().substr(9)), actor);
    return {rec.Status(), rec.Body(), rec.Header()};
  }

  store::Contact Add(std::string name, std::vector<std::string> phones,
                     const std::function<void(store::Contact&)>& fn = {}) {
    return SaveContact(*app, std::move(name), std::move(phones), fn);
  }
  // A stored attachment of `owner` (encrypted like an upload) and its uploader.
  void Attach(const std::string& owner, const std::string& name, const std::string& content, const std::string& by) {
    ASSERT_TRUE(base::MakeDirs(dir / "files" / owner));
    ASSERT_TRUE(vault::WriteFileAtomic(dir / "files" / owner / name, content));
    // The map is read, extended and written back, so the uploaders of files attached earlier to
    // this owner are kept.
    auto meta = app->readMeta(owner);
    meta[name] = by;
    app->writeMeta(owner, meta);
  }
  std::vector<std::string> Folder(const std::string& owner) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing folder gives an empty list instead of an exception. The order
    // of the entries is not defined, which is why the tests compare them unordered; the uploader
    // map appears as .meta.json.
    for (const auto& e : fs::directory_iterator(dir / "files" / owner, ec)) out.push_back(e.path().filename());
    return out;
  }
  // Starts from an actor that is no administrator and has no rights beyond those that fn sets.
  static Actor Operator(std::string ext, const std::function<void(store::Perms&)>& fn = {}) {
    Actor a;
    a.ext = std::move(ext);
    if (fn) fn(a.perms);
    return a;
  }
};

// A merge has to carry over the tickets and the files of the absorbed contacts without overwriting
// a file of the kept one.
TEST_F(CRMSection, MergeOfThreeWithTicketsAndFiles) {
  const auto keep = Add("Анна Петрова", {"+374 77 123456"});
  const auto second = Add("Анна", {"077123456", "077000002"});
  const auto third = Add("А. Петрова", {"077000002"});
  // The tickets belong to the two contacts that will disappear, so each must end up with a new
  // contact id.
  for (const auto* owner : {&second, &third}) {
    store::Ticket t;
    t.title = "Заявка " + owner->name;
    t.contact_id = owner->id;
    ASSERT_TRUE(app->tickets().Create("", t));
  }
  Attach(keep.id, "offer.pdf", "kept offer", "101");
  // Has the same name as a file of the kept contact, which forces a new name during the move.
  Attach(second.id, "offer.pdf", "second offer", "102");
  // An empty uploader is a value too: the file must still have its entry after the move.
  Attach(second.id, "scan.png", "scan", "");
  Attach(third.id, "note.txt", "note", "103");

  // The kept id is listed among the ids as well; the merge must not remove that contact or count
  // it twice.
  const auto a = Misc(adminActor(), "POST", "merge",
                      fmt::format(R"({{"keep":"{}","ids":["{}","{}","{}"]}})", keep.id, keep.id, second.id, third.id));
  ASSERT_EQ(a.status, 200) << a.body;
  store::Contact got;
  ASSERT_TRUE(base::json::Decode(a.body, got)) << a.body;
  EXPECT_EQ(got.id, keep.id);
  EXPECT_EQ(app->contacts().All({}).size(), 1u);
  for (const auto& t : app->tickets().List({})) EXPECT_EQ(t.contact_id, keep.id) << t.title;
  EXPECT_THAT(Folder(keep.id), UnorderedElementsAre("offer.pdf", "offer (2).pdf", "scan.png", "note.txt", ".meta.json"));
  // The contents show which file was renamed: the arriving one took "offer (2).pdf" and the kept
  // one stayed under its name.
  EXPECT_EQ(vault::ReadFile(dir / "files" / keep.id / "offer (2).pdf").value_or(""), "second offer");
  EXPECT_EQ(vault::ReadFile(dir / "files" / keep.id / "offer.pdf").value_or(""), "kept offer");
  const auto meta = app->readMeta(keep.id);
  // The uploader follows the file to its new name, so 102 stands at "offer (2).pdf" and 101 still
  // at "offer.pdf".
  EXPECT_EQ(meta, (base::Map<std::string>{
                      {"offer.pdf", "101"}, {"offer (2).pdf", "102"}, {"scan.png", ""}, {"note.txt", "103"}}));
  // A source folder is removed after its last file has left, together with its uploader map.
  EXPECT_FALSE(fs::exists(dir / "files" / second.id));
  EXPECT_FALSE(fs::exists(dir / "files" / third.id));
  // The 3 is the two removed contacts plus the kept one.
  EXPECT_THAT(AuditTexts(), ElementsAre("администратор | объединил клиентов в «Анна Петрова» (3)"));

  // Errors of the store answer 400 and change nothing more.
  EXPECT_EQ(Misc(adminActor(), "POST", "merge", R"({"keep":"nobody","ids":["x"]})").status, 400);
  // This body fails while it is decoded, before the store is asked.
  EXPECT_EQ(Misc(adminActor(), "POST", "merge", "{").status, 400);
  EXPECT_EQ(AuditTexts().size(), 1u);
}

// A target owner path taken by a plain file: nothing moves and the source keeps its files and
// their uploaders.
TEST_F(CRMSection, MergeKeepsFilesThatCannotMove) {
  const auto keep = Add("Борис", {"077111111"});
  const auto other = Add("Борис Б.", {"077111111"});
  ASSERT_TRUE(base::MakeDirs(dir / "files"));
  // The file stands where the folder of the kept contact would be. The folder cannot be made, and
  // moveFiles returns before it renames anything or touches either uploader map.
  ASSERT_TRUE(vault::WriteFileAtomic(dir / "files" / keep.id, "not a folder"));
  Attach(other.id, "contract.pdf", "contract", "102");
  const auto a = Misc(adminActor(), "POST", "merge", fmt::format(R"({{"keep":"{}","ids":["{}"]}})", keep.id, other.id));
  // The contacts are merged before the files are moved, and moveFiles returns no result, so the
  // answer is still 200.
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(Folder(other.id), UnorderedElementsAre("contract.pdf", ".meta.json"));
  EXPECT_EQ(app->readMeta(other.id), (base::Map<std::string>{{"contract.pdf", "102"}}));
  EXPECT_THAT(AuditTexts(), ElementsAre("администратор | объединил клиентов в «Борис» (2)"));
}

// Moving into a folder that holds the names already, and ids that could name no folder.
TEST_F(CRMSection, MoveFilesNamesAndUnfitIDs) {
  // Both folders hold an "offer.pdf" and a "README", and the target also has the first free name,
  // "offer (2).pdf".
  Attach("aaaaaaaaaa", "offer.pdf", "1", "101");
  Attach("bbbbbbbbbb", "offer.pdf", "2", "102");
  Attach("bbbbbbbbbb", "offer (2).pdf", "3", "103");
  Attach("bbbbbbbbbb", "README", "4", "104");
  Attach("aaaaaaaaaa", "README", "5", "105");
  // Both calls stop at the check of the ids, before a path is built from them, so the source
  // folder stays as it was.
  app->moveFiles("aaaaaaaaaa", "../bbbbbbbbbb");
  app->moveFiles("aaaaaaaaaa", "");
  EXPECT_THAT(Folder("aaaaaaaaaa"), UnorderedElementsAre("offer.pdf", "README", ".meta.json"));
  app->moveFiles("aaaaaaaaaa", "bbbbbbbbbb");
  EXPECT_FALSE(fs::exists(dir / "files" / "aaaaaaaaaa"));
  // "offer.pdf" and "offer (2).pdf" are taken, so the arriving file becomes "offer (3).pdf". A
  // name without an extension gets its number at the end, as in "README (2)".
  EXPECT_EQ(app->readMeta("bbbbbbbbbb"), (base::Map<std::string>{{"offer.pdf", "102"},
                                                                 {"offer (2).pdf", "103"},
                                                                 {"offer (3).pdf", "101"},
                                                                 {"README", "104"},
                                                                 {"README (2)", "105"}}));
  // A source without a folder changes nothing.
  app->moveFiles("cccccccccc", "bbbbbbbbbb");
  // Five files and the uploader map, the same as before the call.
  EXPECT_EQ(Folder("bbbbbbbbbb").size(), 6u);
  EXPECT_FALSE(fs::exists(dir / "files" / "cccccccccc"));
}

// Three contacts and an organisation with dates around the fixed clock, and four tickets, show how
// the lists and the counters narrow by actor.
TEST_F(CRMSection, CountersRemindersAndScope) {
  Add("Поздно", {"077000001"}, [](store::Contact& c) {
    c.next_at = "2026-03-04 14:00";
    c.manager = "101";
    c.vip = true;
  });
  // Its time, 14:00, is two hours after the clock's noon, yet it is listed: a reminder is due from
  // the start of its day. It also has no phone, which gives an empty string in the answer.
  Add("Сегодня", {}, [](store::Contact& c) {
    c.next_at = "2026-03-05 14:00";
    c.manager = "102";
    c.next_note = "Счёт";
  });
  // Due tomorrow, so it must appear in no list and no counter.
  Add("Завтра", {"077000003"}, [](store::Contact& c) {
    c.next_at = "2026-03-06";
    c.manager = "101";
  });
  store::Org o;
  o.name = "Фирма";
  o.phones = base::List<std::string>({"010000000"});
  o.next_at = "2026-03-05";
  o.manager = "101";
  ASSERT_TRUE(app->contacts().SaveOrg(o));
  // One hour before the fixed clock, so a ticket with this time is overdue.
  const auto due = base::Time::Date(2026, 3, 5, 11, 0, 0, 0, kOffset);
  // Two tickets for 101, one of them overdue, an overdue one for 102 and one for nobody.
  for (const auto& [assignee, overdue] :
       std::vector<std::pair<std::string, bool>>{{"101", true}, {"101", false}, {"102", true}, {"", false}}) {
    store::Ticket t;
    t.title = "Т";
    t.assignee = assignee;
    if (overdue) t.due = due;
    // 101 creates all four, while the counters go by the assignee.
    ASSERT_TRUE(app->tickets().Create("101", t));
  }
  const auto a = Misc(adminActor(), "GET", "reminders");
  ASSERT_EQ(a.status, 200);
  // The times are sorted as text, so the bare date "2026-03-05" comes before "2026-03-05 14:00".
  // Only the date part decides whether a reminder is late, so today's are not.
  EXPECT_EQ(a.body,
            R"([{"kind":"contact","id":")" + app->contacts().All({.query = "Поздно"}).at(0).id +
                R"(","name":"Поздно","phone":"077000001","at":"2026-03-04 14:00","note":"","manager":"101","late":true,"vip":true},)"
                R"({"kind":"org","id":")" + app->contacts().Orgs({}).at(0).id +
                R"(","name":"Фирма","phone":"010000000","at":"2026-03-05","note":"","manager":"101","late":false,"vip":false},)"
                R"({"kind":"contact","id":")" + app->contacts().All({.query = "Сегодня"}).at(0).id +
                R"(","name":"Сегодня","phone":"","at":"2026-03-05 14:00","note":"Счёт","manager":"102","late":false,"vip":false}])"
                "\n");

  struct Case {
    const char* name;
    Actor actor;
    std::string counts;
    std::size_t reminders;
  };
  // 101 has two reminders of its own, the late contact and the organisation. tickets_all opens all
  // three reminders to 102 but leaves its ticket count at its own one. Without the tickets right
  // the two ticket fields are absent, while without the contacts right the reminders are a plain
  // 0.
  const std::vector<Case> cases = {
      {"administrator", adminActor(), R"({"tickets":4,"overdue":2,"reminders":3})", 3},
      {"own reminders, own tickets", Operator("101", [](store::Perms& p) { p.contacts = p.tickets = true; }),
       R"({"tickets":2,"overdue":1,"reminders":2})", 2},
      {"tickets_all counts only its own tickets",
       Operator("102", [](store::Perms& p) { p.contacts = p.tickets = p.tickets_all = true; }),
       R"({"tickets":1,"overdue":1,"reminders":3})", 3},
      {"no tickets", Operator("101", [](store::Perms& p) { p.contacts = true; }), R"({"reminders":2})", 2},
      {"no contacts", Operator("101", [](store::Perms& p) { p.tickets = true; }),
       R"({"tickets":2,"overdue":1,"reminders":0})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Misc(c.actor, "GET", "counts").body, c.counts + "\n");
    EXPECT_EQ(app->reminders(c.actor).size(), c.reminders);
  }
  // Without the contacts right the answer is an empty list, neither an error nor null.
  EXPECT_EQ(Misc(Operator("101"), "GET", "reminders").body, "[]\n");
}

// Operator 101 polls its notices and loads the reference data; the unknown routes are asked as the
// administrator.
TEST_F(CRMSection, NoticesMetaAndRoutes) {
  // The notices get the ids 1, 2 and 3 in this order. The middle one has no extension and is not
  // for 101, which leaves 1 and 3.
  for (const std::string ext : {"101", "", "101"}) {
    Notice n;
    n.ext = ext;
    n.kind = "remind";
    n.title = "для " + ext;
    app->pushNotice(n);
  }
  const std::string boot = std::to_string(app->started().Unix());
  const auto op = Operator("101");
  const auto list = [&](const std::string& query) {
    const auto a = Misc(op, "GET", "notices" + query);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body.starts_with(R"({"boot":)" + boot + R"(,"list":)")) << a.body;
    std::vector<std::int64_t> ids;
    for (const auto& n : app->noticesFor("101", 0)) {
      // The comma after the number keeps id 1 from matching a longer one such as 10.
      if (a.body.find(fmt::format(R"("id":{},)", n.id)) != std::string::npos) ids.push_back(n.id);
    }
    return ids;
  };
  EXPECT_THAT(list(""), ElementsAre(1, 3));
  // Text that is no integer counts as 0, so the list starts from the beginning.
  EXPECT_THAT(list("?after=abc"), ElementsAre(1, 3));
  // The bound is exclusive: the client passes the last id it has seen and gets the later ones.
  EXPECT_THAT(list("?after=1"), ElementsAre(3));
  EXPECT_THAT(list("?after=3"), IsEmpty());
  EXPECT_THAT(Misc(op, "GET", "notices?after=3").body, ::testing::HasSubstr(R"("list":[]})"));

  Add("Анна", {"077000001"}, [](store::Contact& c) { c.tags = base::List<std::string>({"опт", "Важный"}); });
  // The first segment alone selects the route, and "meta" does not look at the method, so a POST
  // to meta/extra gets the same answer.
  const auto meta = Misc(op, "POST", "meta/extra");
  ASSERT_EQ(meta.status, 200);
  // Raw keeps the JSON text of a field, so the comparisons below also cover the order and form of
  // the encoding.
  base::Map<base::json::Raw> m;
  ASSERT_TRUE(base::json::Decode(meta.body, m));
  const store::Config cfg = app->store()->Get();
  base::List<store::MessengerDef> enabled = base::List<store::MessengerDef>::Empty();
  for (const auto& d : cfg.crm.messengers) {
    if (d.enabled) enabled.push_back(d);
  }
  EXPECT_EQ(m["messengers"].text, base::json::Encode(enabled));
  // The contact was saved with "опт" first; the list comes back sorted.
  EXPECT_EQ(m["tags"].text, R"(["Важный","опт"])");
  EXPECT_EQ(m["staff"].text, R"([{"number":"101","name":"Оператор 1"},{"number":"102","name":"Оператор 2"},{"number":"103","name":"Оператор 3"}])");
  EXPECT_EQ(m["country"].text, R"("374")");
  EXPECT_EQ(m["due_hours"].text, base::json::Encode(cfg.crm.due_hours));
  EXPECT_EQ(m["me"].text, R"("101")");
  EXPECT_EQ(m["admin"].text, "false");
  EXPECT_TRUE(meta.body.starts_with(R"({"messengers":)")) << meta.body;

  // An empty path has no segment to match, and route names are case-sensitive, so "Dups" is
  // unknown.
  for (const std::string path : {"", "nothing", "Dups"}) {
    EXPECT_EQ(Misc(adminActor(), "GET", path).body, ErrBody("нет такого действия")) << path;
    EXPECT_EQ(Misc(adminActor(), "GET", path).status, 404) << path;
  }
}

// The section over loopback: under "/api/" through the panel's own handler for the
// administrator, under "/api/op/" as the operator API hands it over (the operator's session
// resolved, the operator as the actor) for 101 without `contacts`, 102 with `contacts_edit`
// alone, and 103 with `contacts`, `tickets` and `tickets_all`.
class CRMRoutes : public OperatorTest {
 protected:
  // The rights and passwords are set in the configuration before the app starts from it. Each
  // operator lacks something the table asks for, so that a refusal can be told from an empty
  // answer.
  void SetUp() override {
    store::Config cfg = Operators();
    cfg.extensions[0].web.perms = {};
    cfg.extensions[1].web.perms.contacts_edit = true;
    cfg.extensions[2].web.enabled = true;
    cfg.extensions[2].web.perms.contacts = true;
    cfg.extensions[2].web.perms.tickets = true;
    cfg.extensions[2].web.perms.tickets_all = true;
    cfg.admin.ext = "";
    for (auto& e : cfg.extensions) {
      const auto h = store::HashPassword("Oper-Pass-" + e.number);
      e.web.salt = h.salt;
      e.web.password_hash = h.hash;
    }
    Prepare(cfg);
    StartApp();
    ServeOnLoopback();
  }
  HTTPAnswer Get(const std::string& who, std::string_view method, std::string_view path, std::string_view body = {}) {
    std::vector<std::pair<std::string, std::string>> headers = {{"X-Orbalt", "1"}};
    if (who == "admin") {
      headers.emplace_back("Cookie", "orbalt_session=" + session);
    } else {
      // The session of an operator is opened at its first request and reused, so the cases share
      // one login per operator.
      if (!tokens.contains(who)) tokens[who] = OpSession(who);
      headers.emplace_back("Cookie", "orbalt_op=" + tokens[who]);
    }
    return HTTPDo(server->Port(), method, path, body, headers);
  }

  std::map<std::string, std::string> tokens;
};

TEST_F(CRMRoutes, WhoGetsWhat) {
  // This fixture runs on the real time, so the due times are derived from it instead of being
  // fixed dates.
  const base::Time now = Wall();
  int tickets = 0;
  // The first ticket, for 103, is overdue by an hour; the second ticket of 103 and the one of 101
  // have no due time.
  for (const std::string assignee : {"103", "103", "101"}) {
    store::Ticket t;
    t.title = "Заявка";
    t.assignee = assignee;
    if (tickets++ == 0) t.due = now - std::chrono::hours(1);
    ASSERT_TRUE(app->tickets().Create("", t));
  }
  // Due today and managed by 101, who has no contacts right and sees no reminder. 103 sees it
  // through tickets_all.
  SaveContact(*app, "Анна", {"077123456"}, [&](store::Contact& c) {
    c.next_at = now.DateString();
    c.manager = "101";
  });
  Notice n;
  n.ext = "101";
  n.kind = "remind";
  n.title = "Связаться: Анна";
  app->pushNotice(n);
  // The start of the notices answer up to the open list: with "]}" added it is the whole empty
  // answer.
  const std::string notices = fmt::format(R"({{"boot":{},"list":[)", app->started().Unix());

  struct Case {
    std::string who, method, path, body;
    int status;
    std::string want;  // the whole body, or its start when it ends with "…"
  };
  // A merge checks the edit right and the method together, before the contacts right. A GET
  // therefore gives the edit message even to the administrator and to 102, while a POST from 102
  // reaches the second check. "dups" looks at no method, so DELETE lists as well.
  const std::vector<Case> cases = {
      {"admin", "GET", "/api/crm/counts", "", 200, R"({"tickets":3,"overdue":1,"reminders":1})"},
      {"admin", "GET", "/api/crm/merge", "", 403, ErrBody("нет прав изменять клиентов")},
      {"admin", "GET", "/api/crm", "", 404, ErrBody("нет такого действия")},
      {"admin", "GET", "/api/crm/unknown/x", "", 404, ErrBody("нет такого действия")},
      {"admin", "DELETE", "/api/crm/dups", "", 200, "[]"},
      {"101", "GET", "/api/op/crm/meta", "", 200, R"({"messengers":[…)"},
      {"101", "GET", "/api/op/crm/counts", "", 200, R"({"reminders":0})"},
      {"101", "GET", "/api/op/crm/notices", "", 200, notices + R"({"id":1,…)"},
      {"101", "GET", "/api/op/crm/notices?after=abc", "", 200, notices + R"({"id":1,…)"},
      {"101", "GET", "/api/op/crm/notices?after=1", "", 200, notices + "]}"},
      {"101", "GET", "/api/op/crm/reminders", "", 200, "[]"},
      {"101", "GET", "/api/op/crm/dups", "", 403, ErrBody("нет прав изменять клиентов")},
      {"101", "POST", "/api/op/crm/merge", "{}", 403, ErrBody("нет прав изменять клиентов")},
      {"102", "GET", "/api/op/crm/dups", "", 403, ErrBody("нет прав: клиенты")},
      {"102", "POST", "/api/op/crm/merge", "{}", 403, ErrBody("нет прав: клиенты")},
      {"102", "GET", "/api/op/crm/merge", "", 403, ErrBody("нет прав изменять клиентов")},
      {"103", "GET", "/api/op/crm/counts", "", 200, R"({"tickets":2,"overdue":1,"reminders":1})"},
      {"103", "GET", "/api/op/crm/reminders", "", 200, R"([{"kind":"contact",…)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.method + " " + c.path);
    const auto a = Get(c.who, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    std::string want = c.want;
    if (want.ends_with("…")) {
      // The mark is one character but several bytes in UTF-8, so its length is taken from the
      // literal.
      want.resize(want.size() - std::string_view("…").size());
      EXPECT_TRUE(a.body.starts_with(want)) << a.body;
    } else {
      // JSON answers end with a line break; it is added just to those expected texts that do not
      // have one yet.
      if (!want.ends_with("\n")) want += "\n";
      EXPECT_EQ(a.body, want);
    }
  }
}

}  // namespace
}  // namespace orbalt::app

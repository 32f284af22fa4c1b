// The operator API through the application's own handler: the dispatcher's order of checks, the
// permission refusals, and each small section with an operator signed in.
#include <gmock/gmock.h>

#include <cctype>
#include <filesystem>

#include "app/testing/operator_test_support.h"
#include "audio/wav.h"
#include "base/files.h"
#include "vault/file.h"

namespace orbalt::app {
namespace {

using ::testing::HasSubstr;

// Builds the complete body of a permission refusal, so the tables can compare answers byte for
// byte. The argument names the refused right: "выбор линии" gives "нет прав: выбор линии.
// Обратитесь к администратору.", wrapped by ErrBody.
std::string Refusal(std::string_view what) {
  return ErrBody(fmt::format("нет прав: {}. Обратитесь к администратору.", what));
}

// Bare message, not a body: the HTTP cases wrap it in ErrBody, while WhoMayDialWhat compares it
// with the error itself. The bridge test spells out the same words, so a change of wording has to
// reach both.
constexpr const char* kRemoteCallRefusal = "вам запрещены звонки на внешние номера — обратитесь к администратору";

// SetUp only prepares the configuration; nothing runs until a test calls Begin. Two operators at
// the two ends of the permission scale let a test show the same request allowed for one and
// refused for the other.
class OperatorAPI : public OperatorTest {
 protected:
  void SetUp() override {
    store::Config cfg = Operators();
    for (const char* imei : {"350000000000001", "350000000000002"}) {
      store::Modem m;
      m.imei = imei;
      // The last of the fifteen digits numbers the line: 350000000000001 becomes "Линия 1", the
      // name LinesOfTheOperatorOnly expects.
      m.name = std::string("Линия ") + imei[14];
      m.enabled = true;
      m.allow_out = true;
      cfg.modems.push_back(m);
    }
    // Goes by position: the first extension has to be 101 and the second 102. Each gets a
    // different line, so that one operator's line can serve as the forbidden one of the other.
    cfg.extensions[0].modems = {"350000000000001"};
    cfg.extensions[1].modems = {"350000000000002"};
    Prepare(cfg);
  }
  // Has to come first in a test, before any table of requests is built: until then both tokens are
  // empty, and an empty token stands for a request without a session.
  void Begin() {
    StartApp();
    full = OpSession("101");
    none = OpSession("102");
  }
  std::string full;  // 101, every permission
  std::string none;  // 102, none
};

// One request and its expected answer. The request is made together with the row, so it carries
// the token as it was at that moment.
struct ruleCase {
  std::string name;
  http::TestRequest req;
  int status;
  std::string body;  // empty: not compared
};

// Neighbouring rows fix the order. The same path "/api/op/" answers 401 without a session and 404
// with one, so the session is checked before the section is looked up. A POST lacking the header
// is refused even with a valid session.
TEST_F(OperatorAPI, OrderOfChecks) {
  Begin();
  const std::vector<ruleCase> cases = {
      {"login without the header", OpReq("POST", "/api/op/login", "", R"({"login":"101","password":"x"})", false),
       403, ErrBody("запрос отклонён")},
      {"session needs no session", OpReq("GET", "/api/op/session", ""), 200, R"({"logged":false,"version":"1.9.2"})" "\n"},
      {"no section without a session", OpReq("GET", "/api/op/", ""), 401, ErrBody("нужен вход")},
      {"a section without a session", OpReq("GET", "/api/op/me", "nonsense"), 401, ErrBody("нужен вход")},
      {"no section", OpReq("GET", "/api/op/", full), 404, ErrBody("нет такого раздела")},
      {"no section, no slash", OpReq("GET", "/api/op", full), 404, ErrBody("нет такого раздела")},
      {"unknown section", OpReq("GET", "/api/op/nothing", full), 404, ErrBody("нет такого раздела")},
      {"POST without the header", OpReq("POST", "/api/op/status", full, R"({"dnd":true})", false), 403,
       ErrBody("запрос отклонён")},
      {"GET needs no header", OpReq("GET", "/api/op/colleagues", none, "", false), 200, "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = Do(c.req);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
  }
  // The status alone would not show a handler that changed the flag first and refused afterwards,
  // so the stored flag is read as well.
  EXPECT_FALSE(app->store()->Get().Ext("101")->dnd) << "the refused POST changed nothing";
}

// Asked by the operator with every permission, so a 405 here can only come from the method and not
// from a missing right.
TEST_F(OperatorAPI, SectionsThatChangeStateNeedPOST) {
  Begin();
  for (const char* path : {"logout", "status", "supervise", "supervise/mode", "conference", "desk/call",
                           "desk/answer", "desk/hangup", "desk/transfer"}) {
    SCOPED_TRACE(path);
    const Answer a = Op(full, "GET", fmt::format("/api/op/{}", path));
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.body, ErrBody("метод"));
  }
}

// A missing right shows in three ways: a 403 naming the right, a 200 with an empty result for
// colleagues and lookup, and a 400 from the dial rule for outside numbers.
TEST_F(OperatorAPI, RefusalsWithoutThePermission) {
  Begin();
  const std::vector<ruleCase> cases = {
      {"lines", OpReq("GET", "/api/op/lines", none), 403, Refusal("выбор линии")},
      {"lines POST", OpReq("POST", "/api/op/lines", none, R"({"id":""})"), 403, Refusal("выбор линии")},
      {"recording", OpReq("GET", "/api/op/recording?f=2024-05-01/x.wav", none), 403,
       Refusal("прослушивание записей")},
      {"supervise", OpReq("POST", "/api/op/supervise", none, R"({"ext":"101","mode":"listen"})"), 403,
       Refusal("прослушка разговоров")},
      {"supervise/mode", OpReq("POST", "/api/op/supervise/mode", none, R"({"mode":"barge"})"), 403,
       Refusal("прослушка разговоров")},
      {"colleagues", OpReq("GET", "/api/op/colleagues", none), 200, "[]\n"},
      {"lookup", OpReq("GET", "/api/op/lookup?number=%2B37410000001", none), 200, "null\n"},
      {"desk/call outside", OpReq("POST", "/api/op/desk/call", none, R"({"number":"+37410000001"})"), 400,
       ErrBody(kRemoteCallRefusal)},
      {"desk/transfer outside", OpReq("POST", "/api/op/desk/transfer", none, R"({"target":"0912345678"})"), 400,
       ErrBody(kRemoteCallRefusal)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = Do(c.req);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  // Checked once after the whole table: not one of these requests, the refused supervision
  // included, may leave an audit entry.
  EXPECT_THAT(AuditTexts(), ::testing::IsEmpty());
}

TEST_F(OperatorAPI, MeTellsWhoAndWhatInOrder) {
  Begin();
  // Kept in a local because e points into it, and so that the name, the codes and the country are
  // all taken from one copy.
  const store::Config cfg = app->store()->Get();
  const Answer a = Op(none, "GET", "/api/op/me");
  EXPECT_EQ(a.status, 200);
  const store::Extension& e = *cfg.Ext("102");
  // The body is compared whole, which makes the order of the keys part of the contract. In the
  // format string a doubled brace prints one brace, while "perms":{} and "codes":{} are
  // placeholders for encoded values, not empty objects.
  EXPECT_EQ(a.body, fmt::format(R"({{"ext":"102","name":"{}","perms":{},"version":"1.9.2","templates":[],)"
                                R"("codes":{},"country":"{}","admin":false,"engine":false}})"
                                "\n",
                                e.name, base::json::Encode(store::Perms{}), base::json::Encode(cfg.codes),
                                cfg.network.country));
  // The administrator's workplace: every permission, beside the panel's session.
  const std::string admin = OpSession("103", true);
  // The token argument stays empty because both sessions travel in one Cookie header, put together
  // by hand on the next line.
  auto req = OpReq("GET", "/api/op/me", "");
  req.headers.emplace_back("Cookie", "orbalt_op=" + admin + "; orbalt_session=" + session);
  const Answer b = Do(req);
  EXPECT_EQ(b.status, 200) << b.body;
  EXPECT_THAT(b.body, HasSubstr(fmt::format(R"("perms":{})", base::json::Encode(store::FullPerms()))));
  // The closing brace in the pattern pins these two as the last keys of the object.
  EXPECT_THAT(b.body, HasSubstr(R"("admin":true,"engine":false})"));
}

TEST_F(OperatorAPI, SIPAnswersThePasswordAndIsNeverCached) {
  Begin();
  const store::Extension e = *app->store()->Get().Ext("102");
  const Answer a = Op(none, "GET", "/api/op/sip");
  EXPECT_EQ(a.status, 200);
  // The body carries the SIP password in plain text, so no cache may keep a copy of it.
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(a.body, fmt::format(R"({{"ext":"102","password":"{}","sip_port":{},"name":"{}"}})" "\n", e.password,
                                app->engine()->SIPPort(), e.name));
}

// The key is matched without regard to case, and a GET with a body is served like a POST. Cyrillic
// text turns the unicode flag on, Latin text leaves it off, and both fit in one part.
TEST_F(OperatorAPI, PartsOnAnyMethod) {
  Begin();
  EXPECT_EQ(Op(none, "POST", "/api/op/parts", R"({"TEXT":"привет"})").body, R"({"parts":1,"unicode":true})" "\n");
  EXPECT_EQ(Op(none, "GET", "/api/op/parts", R"({"text":"hello"})").body, R"({"parts":1,"unicode":false})" "\n");
  // Unlike the status and lines sections, which answer 400 to broken JSON, this one still answers
  // 200.
  const Answer broken = Op(none, "POST", "/api/op/parts", "not json");
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body, Op(none, "POST", "/api/op/parts", R"({"text":""})").body) << "counted as an empty text";
}

TEST_F(OperatorAPI, StatusSetsTheFlagsItIsGiven) {
  Begin();
  // Asks the engine afresh on each call, so every check sees the state after the latest request.
  // ADD_FAILURE does not leave the lambda, hence the default row, whose type has to match the one
  // returned in the loop.
  const auto row = [&] {
    for (const auto& e : app->engine()->Extensions()) {
      if (e.number == "102") return e;
    }
    ADD_FAILURE() << "no row of 102";
    return pbx::ExtStatus{};
  };
  EXPECT_EQ(Op(none, "POST", "/api/op/status", R"({"dnd":true})").body, kOKBody);
  EXPECT_TRUE(row().dnd);
  EXPECT_FALSE(row().paused);
  // The flag lives in two places, the running engine and the stored configuration, and one request
  // has to change both.
  EXPECT_TRUE(app->store()->Get().Ext("102")->dnd) << "kept for the next start";

  EXPECT_EQ(Op(none, "POST", "/api/op/status", R"({"paused":true})").body, kOKBody);
  EXPECT_TRUE(row().dnd) << "an absent key leaves its flag";
  EXPECT_TRUE(row().paused);

  EXPECT_EQ(Op(none, "POST", "/api/op/status", R"({"dnd":false,"paused":false})").body, kOKBody);
  EXPECT_FALSE(row().dnd);
  EXPECT_FALSE(row().paused);
  EXPECT_FALSE(app->store()->Get().Ext("102")->dnd);

  const Answer bad = Op(none, "POST", "/api/op/status", "[");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("неверные данные"));
}

TEST_F(OperatorAPI, LinesOfTheOperatorOnly) {
  Begin();
  // PUT gets the list just as a read would; it is POST that makes a choice.
  const Answer list = Op(full, "PUT", "/api/op/lines");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, fmt::format(R"([{{"id":"350000000000001","name":"Линия 1","sip":false,"free":{}}}])" "\n",
                                   app->engine()->LineFree("350000000000001")));
  const Answer other = Op(full, "POST", "/api/op/lines", R"({"id":"350000000000002"})");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, ErrBody("эта линия вам не разрешена"));
  EXPECT_EQ(Op(full, "POST", "/api/op/lines", R"({"id":"350000000000001"})").body, kOKBody);
  EXPECT_EQ(Op(full, "POST", "/api/op/lines", R"({"id":""})").body, kOKBody) << "an empty id clears the choice";
  EXPECT_EQ(Op(full, "POST", "/api/op/lines", "{").status, 400);
}

struct dialCase {
  std::string ext;
  std::string number;
  bool allowed;
};

// Calls the rule directly, without HTTP. The bridge puts the browser's call and transfer commands
// through the same function, so a change here reaches them too.
TEST_F(OperatorAPI, WhoMayDialWhat) {
  Begin();
  const std::vector<dialCase> cases = {
      {"101", "+37410000001", true},   // call_out
      {"103", "+37410000001", true},   // the administrator's own extension, call_out off
      {"102", "+37410000001", false},  // an outside number
      {"102", "101", true},            // an extension
      {"102", " 101 ", true},          // blanks around it
      {"102", "600", true},            // a ring group
      {"102", "700", true},            // a queue
      {"102", "*78", true},            // a service code
      {"102", "", false},
      {"102", "199", false},  // in the extensions' range, but no extension
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext + " " + c.number);
    const auto r = app->opCanDial(c.ext, c.number);
    EXPECT_EQ(r.has_value(), c.allowed);
    if (!r) {
      // An empty number and the unassigned 199 get the same refusal as an outside number, not a
      // message of their own.
      EXPECT_EQ(r.error().Message(), kRemoteCallRefusal);
    }
  }
  // The target 101 is a valid one, so the error can only concern the unknown caller.
  const auto unknown = app->opCanDial("999", "101");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "номер не найден");
}

TEST_F(OperatorAPI, DeskActions) {
  Begin();
  const Answer none404 = Op(none, "POST", "/api/op/desk");
  EXPECT_EQ(none404.status, 404);
  EXPECT_EQ(none404.body, ErrBody("нет такого действия"));
  EXPECT_EQ(Op(none, "POST", "/api/op/desk/dance").body, ErrBody("нет такого действия"));
  const Answer hangup = Op(none, "POST", "/api/op/desk/hangup");
  EXPECT_EQ(hangup.status, 400);
  EXPECT_EQ(hangup.body, ErrBody("нет звонка"));
  // An extension's own number passes the rule and reaches the engine, whose refusal is told.
  const Answer call = Op(none, "POST", "/api/op/desk/call", R"({"number":"101"})");
  // The dial rule also answers 400, so the status cannot tell who refused; the body has to differ
  // from the rule's own message.
  EXPECT_EQ(call.status, 400);
  EXPECT_NE(call.body, ErrBody(kRemoteCallRefusal));
}

struct recordingCase {
  std::string name;
  std::string f;
  bool all;  // journal_all
  int status;
  std::string body;  // empty: not compared
};

TEST_F(OperatorAPI, RecordingsOfOwnCallsOrAll) {
  Begin();
  // Without this right every request below would stop at the refusal for listening to recordings
  // and never reach the question of whose call it is.
  Change([](store::Config& c) { c.Ext("102")->web.perms.recordings = true; });
  const base::Time day = base::Time::LocalMidnight(2024, 5, 1) + std::chrono::hours(10);
  // Makes both halves of a recording: the journal entry that tells whose call it was, and a real
  // WAV file to serve. The relative path doubles as the entry's id.
  const auto record = [&](std::string rec, std::string ext, std::string number) {
    store::CDR c;
    c.id = rec;
    c.start = day;
    c.end = day + std::chrono::minutes(1);
    c.dir = "in";
    c.ext = std::move(ext);
    c.number = std::move(number);
    c.recording = rec;
    ASSERT_TRUE(app->cdr().Add(c));
    ASSERT_TRUE(base::MakeDirs(dir / "recordings/2024-05-01"));
    auto out = vault::Create(dir / "recordings" / rec);
    ASSERT_TRUE(out);
    auto wav = audio::NewWAVStream(std::move(*out));
    ASSERT_TRUE(wav);
    ASSERT_TRUE((*wav)->Close());
  };
  record("2024-05-01/own.wav", "102", "+37410000001");
  // Here 102 is the number and not the extension of the entry, which also makes the call its own.
  record("2024-05-01/internal.wav", "101", "102");
  record("2024-05-01/other.wav", "101", "+37410000002");
  const std::string other = Refusal("запись чужого разговора");
  // Without the whole journal a malformed path matches no call of the operator and gets the 403
  // for another's recording. With it that question is skipped, and the check of the path itself
  // answers 400. "2024-05-0" is one character short of a day.
  const std::vector<recordingCase> cases = {
      {"own call", "2024-05-01/own.wav", false, 200, ""},
      {"called by the operator", "2024-05-01/internal.wav", false, 200, ""},
      {"another's call", "2024-05-01/other.wav", false, 403, other},
      {"another's call with the whole journal", "2024-05-01/other.wav", true, 200, ""},
      {"shorter than a day", "2024-05-0", false, 403, other},
      {"no day", "x/2024-05-01/own.wav", false, 403, other},
      {"climbing", "2024-05-01/../2024-05-01/own.wav", false, 403, other},
      {"climbing with the whole journal", "2024-05-01/../2024-05-01/own.wav", true, 400, ErrBody("неверный файл")},
      {"absolute", "/etc/passwd", true, 400, ErrBody("неверный файл")},
      {"backslash", "2024-05-01\\own.wav", true, 400, ErrBody("неверный файл")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every row in both directions, so that a row granting the whole journal does not leak
    // into the next one.
    Change([&](store::Config& cfg) { cfg.Ext("102")->web.perms.journal_all = c.all; });
    std::string f;
    // Everything but letters and digits is percent-encoded, "/" as %2F and "\" as %5C, so the
    // handler decodes exactly the path in the table. The bytes are unsigned because isalnum is
    // undefined for negative values.
    for (const unsigned char ch : c.f) {
      f += std::isalnum(ch) != 0 ? std::string(1, static_cast<char>(ch)) : fmt::format("%{:02X}", ch);
    }
    const Answer a = Op(none, "GET", "/api/op/recording?f=" + f);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
  }
}

TEST_F(OperatorAPI, SuperviseRefusedByTheEngineIsNotAudited) {
  Begin();
  // 101 has the right to supervise, so the request gets past the permission check and fails on the
  // unknown mode, with 400 instead of 403.
  const Answer a = Op(full, "POST", "/api/op/supervise", R"({"ext":"102","mode":"spy"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(AuditTexts(), ::testing::IsEmpty());
  const Answer m = Op(full, "POST", "/api/op/supervise/mode", R"({"mode":"spy"})");
  EXPECT_EQ(m.status, 400);
  EXPECT_EQ(Op(full, "POST", "/api/op/supervise", "{").status, 400);
  EXPECT_EQ(Op(full, "POST", "/api/op/conference", "{").status, 400);
  EXPECT_EQ(Op(full, "POST", "/api/op/conference", R"({"target":" 102 "})").status, 400)
      << "no outside call to join";
}

TEST_F(OperatorAPI, ColleaguesInConfigurationOrder) {
  Begin();
  const Answer a = Op(full, "GET", "/api/op/colleagues");
  EXPECT_EQ(a.status, 200);
  const store::Config cfg = app->store()->Get();
  std::string want = "[";
  // The expected list follows the configuration and includes 101, the operator who asks. Nothing
  // connects a phone or a browser in this test, so each row is offline.
  for (const auto& e : cfg.extensions) {
    // A length above 1 means an entry already follows the bracket, so commas fall only between
    // entries.
    if (want.size() > 1) want += ",";
    want += fmt::format(R"({{"number":"{}","name":"{}","state":"offline","dnd":false,"paused":false,)"
                        R"("app":false,"phone":false}})",
                        e.number, e.name);
  }
  EXPECT_EQ(a.body, want + "]\n");
}

TEST_F(OperatorAPI, LookupFindsTheContact) {
  Begin();
  store::Contact c;
  c.name = "Ирина";
  // Stored with blanks and a dash but looked up as +37410555001, so the match cannot be on the raw
  // text. In the query the plus is written %2B, since a bare one would decode to a blank.
  c.phones = {"+374 10 555-001"};
  auto saved = app->contacts().Save(c);
  ASSERT_TRUE(saved) << saved.error().Message();
  const Answer a = Op(full, "GET", "/api/op/lookup?number=%2B37410555001");
  // Compared with what Save returned rather than with c, the contact as it was before saving.
  EXPECT_EQ(a.body, base::json::Encode(*saved) + "\n");
  EXPECT_EQ(Op(full, "GET", "/api/op/lookup?number=%2B37410555002").body, "null\n");
  EXPECT_EQ(Op(none, "GET", "/api/op/lookup?number=%2B37410555001").body, "null\n") << "without contacts";
}

// Neither section needs a permission: 102, who has none, gets 200 from both. The bodies are not
// compared.
TEST_F(OperatorAPI, ChatAndNotesOfTheOwnExtension) {
  Begin();
  EXPECT_EQ(Op(none, "GET", "/api/op/notes").status, 200);
  EXPECT_EQ(Op(none, "GET", "/api/op/chat").status, 200);
}

}  // namespace
}  // namespace orbalt::app

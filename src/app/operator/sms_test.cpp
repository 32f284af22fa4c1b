// Text-message conversations on a fixture SMS log: grouping by number, the windows, marking read
// and sending, through the operator's section and the panel's.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "app/testing/oplogs_test_support.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Stores messages at times counted back from the fixture's `now`, requests them as conversations,
// and compares the JSON answers with what was stored. Requests arrive three ways: Section calls
// App::opSMS directly with permissions made up by the test, Op goes through the operator routes
// with a session, and Call goes through the panel's routes. The last two tests hold the routed
// answers against Section's, so the rules themselves are checked once, on the direct path. Add
// returns the id that ties a stored message to a row or a flag, and ReadFlags reads the log
// itself, because the "read" action answers the same whether or not it marked anything.
class OperatorSMS : public OperatorLogs {
 protected:
  std::string Add(std::string dir, std::string number, std::string text, base::Time t, std::string campaign = "") {
    store::SMS m;
    m.dir = std::move(dir);
    m.number = std::move(number);
    m.text = std::move(text);
    m.time = t;
    // An outgoing message with a campaign is skipped when threads are built, so the empty default
    // makes an ordinary conversation message.
    m.campaign = std::move(campaign);
    return app->sms().Add(std::move(m));
  }

  // The operator's "sms" section for extension 101.
  Answer Section(std::string method, std::string path, const store::Perms& perms, std::string body = "") {
    http::Recorder rec;
    auto t = http::TestRequest(std::move(method), "/api/op/sms/" + path).Body(std::move(body));
    auto req = http::Request::ForTest(std::move(t), rec);
    // The handler gets the action without its query, which it reads from the request:
    // "threads?q=77" gives "threads". An empty path gives one empty segment, which opSMS treats
    // like no segment.
    const std::string action = path.substr(0, path.find('?'));
    app->opSMS(rec.Writer(), req, "101", {action}, perms);
    return {rec.Status(), rec.Body(), rec.Header()};
  }

  std::map<std::string, bool> ReadFlags() {
    std::map<std::string, bool> out;
    // 400 days reach past the three months that marking covers, so messages it must leave alone
    // are in the map too.
    for (const auto& m : app->sms().Query(now - 24h * 400, now, {}, 0)) out[m.id] = m.read;
    return out;
  }

  static store::Perms Reader() {
    store::Perms p;
    p.sms_read = true;
    return p;
  }
};

TEST_F(OperatorSMS, ThreadsGroupByCanonicalNumber) {
  // Two spellings of one number. The thread shows the spelling of its newest message, hence
  // "099123456" below, and only this incoming message counts as unread: count 2, unread 1.
  Add("in", "+374 99 123456", "Нужен счёт", now - 3h);
  Add("out", "099123456", "Счёт отправлен", now - 1h);
  // A campaign's message makes no conversation; the reply to it does.
  Add("out", "077000111", "Скидка 10%", now - 5h, "camp1");
  Add("in", "+37477000111", "Спасибо, интересно", now - 2h);
  // A number with nothing but campaign messages gets no row, so three rows are expected from four
  // numbers.
  Add("out", "077000222", "Только рассылка", now - 2h, "camp1");
  // Outside the 120 days.
  Add("in", "055000333", "Давно", base::Time::Date(2026, 8, 15, 11, 0, 0).Local());
  // The window's start falls between these two dates, so the thread counts one message.
  Add("in", "055000333", "Недавно", base::Time::Date(2026, 8, 18, 11, 0, 0).Local());

  const Answer a = Section("GET", "threads", Reader());
  ASSERT_EQ(a.status, 200) << a.body;
  const Json rows = Json::parse(a.body);
  ASSERT_EQ(rows.size(), 3u) << a.body;
  // The whole row is compared as text, which also fixes the order of the keys: ordered_json keeps
  // them as they were received.
  EXPECT_EQ(rows[0].dump(), R"({"number":"099123456","name":"Анна Петрова","contact":"c1","last":"Счёт отправлен","last_dir":"out","time":")" +
                                (now - 1h).RFC3339() + R"(","unread":1,"count":2})");
  EXPECT_EQ(rows[1]["number"], "+37477000111");
  EXPECT_EQ(rows[1]["name"], "");
  // Without a contact the name stays as an empty string, but the contact key is left out.
  EXPECT_FALSE(rows[1].contains("contact"));
  EXPECT_EQ(rows[1]["count"], 1);
  EXPECT_EQ(rows[2]["number"], "055000333");
  EXPECT_EQ(rows[2]["last"], "Недавно");
  EXPECT_EQ(rows[2]["count"], 1);

  const auto numbers = [&](const std::string& q) {
    std::vector<std::string> out;
    for (const auto& r : Json::parse(Section("GET", "threads?q=" + q, Reader()).body)) out.push_back(r["number"]);
    return out;
  };
  // The search is trimmed and lower-cased, Cyrillic included, and here matches the contact's name,
  // which no message contains.
  EXPECT_EQ(numbers("%20%D0%B0%D0%9D%D0%9D%D0%B0%20"), std::vector<std::string>{"099123456"});  // " аННа "
  // Numbers are searched as written in the thread, not in canonical form.
  EXPECT_EQ(numbers("77000"), std::vector<std::string>{"+37477000111"});
  EXPECT_EQ(numbers("%D0%BD%D0%B5%D0%B4%D0%B0%D0%B2%D0%BD%D0%BE"), std::vector<std::string>{"055000333"});
  EXPECT_EQ(numbers("nothing"), std::vector<std::string>{});
  // No match must encode as an empty array, not null.
  EXPECT_EQ(Section("GET", "threads?q=nothing", Reader()).body, "[]\n");
}

TEST_F(OperatorSMS, ChatKeepsTheNewest500OldestFirst) {
  std::vector<std::string> ids;
  // Times run from 600 to 91 minutes ago, one minute apart, so the order has no ties. The limit of
  // 500 drops messages 0 to 9, and the answer starts at ids[10].
  for (int i = 0; i < 510; ++i) {
    // Both spellings belong to the one conversation.
    ids.push_back(Add(i % 2 == 0 ? "in" : "out", i % 3 == 0 ? "+374 99 123456" : "099123456",
                      "сообщение " + std::to_string(i), now - std::chrono::minutes(600 - i)));
  }
  Add("in", "077000111", "другой номер", now - 1min);
  Add("in", "099123456", "старше года", now - 24h * 400);

  // %2B is an escaped plus, since a bare one in a query stands for a space. This spelling was
  // never stored, so only the canonical form can match it.
  const Answer a = Section("GET", "chat?number=%2B37499123456", Reader());
  ASSERT_EQ(a.status, 200);
  const Json rows = Json::parse(a.body);
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows.front()["id"], ids[10]);
  EXPECT_EQ(rows.back()["id"], ids[509]);
  EXPECT_EQ(rows.back()["text"], "сообщение 509");
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i]["id"], ids[10 + i]);
  // The records as stored, every key.
  const auto stored = app->sms().Query(now - 24h, now, [&](const store::SMS& m) { return m.id == ids[509]; }, 0);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(rows.back().dump(), base::json::Encode(stored[0]));
}

TEST_F(OperatorSMS, ReadNeedsTheRightButAnswersAlike) {
  const std::string recent = Add("in", "+374 99 123456", "новое", now - 2h);
  // Three calendar months are at most 92 days, so 40 days is inside the reach of marking and 125
  // outside it, whatever the fixture's date.
  const std::string earlier = Add("in", "099123456", "прошлый месяц", now - 24h * 40);
  const std::string old = Add("in", "099123456", "четыре месяца назад", now - 24h * 125);
  const std::string other = Add("in", "077000111", "чужое", now - 1h);

  EXPECT_EQ(Section("POST", "read", {}, R"({"number":"099123456"})").body, kOKBody);
  for (const auto& [id, read] : ReadFlags()) EXPECT_FALSE(read) << id;
  EXPECT_EQ(Section("POST", "read", Reader(), "not json").body, kOKBody);
  for (const auto& [id, read] : ReadFlags()) EXPECT_FALSE(read) << id;
  // The method is checked before the body and the right, so this is refused even for a reader.
  EXPECT_EQ(Section("GET", "read", Reader(), R"({"number":"099123456"})").status, 405);

  EXPECT_EQ(Section("POST", "read", Reader(), R"({"number":"+37499123456"})").body, kOKBody);
  auto flags = ReadFlags();
  EXPECT_TRUE(flags[recent]);
  EXPECT_TRUE(flags[earlier]);
  EXPECT_FALSE(flags[old]) << "older than three months";
  EXPECT_FALSE(flags[other]);
  const Json threads = Json::parse(Section("GET", "threads", Reader()).body);
  ASSERT_EQ(threads.size(), 2u);
  // The four-month-old message is still unread, but it lies outside the 120 days of the thread
  // list and is not counted.
  EXPECT_EQ(threads[1]["unread"], 0);
  EXPECT_EQ(threads[0]["unread"], 1);
}

TEST_F(OperatorSMS, RefusalsAndSending) {
  struct Case {
    std::string method, path, body;
    store::Perms perms;
    int status;
    std::string answer;
  };
  store::Perms sender;
  sender.sms_send = true;
  // Each row has one right at most, so a refusal shows which right the action asks for. "send"
  // checks the method, then the right, then the body. An empty answer means only the status is
  // compared.
  const std::vector<Case> cases = {
      {"GET", "threads", "", sender, 403, ErrBody("нет прав читать SMS")},
      {"GET", "chat?number=099123456", "", sender, 403, ErrBody("нет прав читать SMS")},
      {"POST", "send", R"({"number":"099123456","text":"привет"})", Reader(), 403, ErrBody("нет прав отправлять SMS")},
      {"GET", "send", R"({"number":"099123456","text":"привет"})", sender, 405, ""},
      {"POST", "send", R"({"number":"  ","text":"привет"})", sender, 400, ErrBody("укажите номер и текст")},
      {"POST", "send", R"({"number":"099123456","text":" "})", sender, 400, ErrBody("укажите номер и текст")},
      {"POST", "", "", sender, 404, ErrBody("нет такого действия")},
      {"GET", "other", "", sender, 404, ErrBody("нет такого действия")},
  };
  for (const auto& c : cases) {
    const Answer a = Section(c.method, c.path, c.perms, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << a.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer) << c.method << " " << c.path;
    }
  }
  const Answer bad = Section("POST", "send", sender, "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, ::testing::HasSubstr("неверные данные"));

  // No modem at all: the manager's own refusal, and nothing in the log.
  const Answer none = Section("POST", "send", sender, R"({"number":"099123456","text":"привет"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, ErrBody("нет свободного модема для SMS (проверьте SIM и лимиты)"));
  // The event is logged only after sendOne succeeds, so a refused message must leave no trace of
  // being sent.
  for (const auto& t : EventTexts()) EXPECT_THAT(t, ::testing::Not(::testing::HasSubstr("отправил SMS")));
}

TEST_F(OperatorSMS, PanelRoutesAnswerTheSame) {
  const std::string in = Add("in", "+374 99 123456", "Нужен счёт", now - 3h);
  Add("out", "099123456", "Счёт отправлен", now - 1h);
  Add("in", "077000111", "Здравствуйте", now - 2h);

  EXPECT_EQ(Call("GET", "/api/sms/threads").body, Section("GET", "threads", Reader()).body);
  EXPECT_EQ(Call("GET", "/api/sms/threads?q=77").body, Section("GET", "threads?q=77", Reader()).body);
  // The panel's chat route takes the number from the query under POST as well as GET.
  EXPECT_EQ(Call("POST", "/api/sms/chat?number=099123456").body, Section("GET", "chat?number=099123456", Reader()).body);
  EXPECT_EQ(Json::parse(Call("GET", "/api/sms/chat?number=099123456").body).size(), 2u);
  EXPECT_EQ(Call("GET", "/api/sms/chatread", R"({"number":"099123456"})").status, 405);
  // The refused GET must not have marked anything; the POST that follows does.
  EXPECT_FALSE(ReadFlags()[in]);
  EXPECT_EQ(Call("POST", "/api/sms/chatread", R"({"number":"099123456"})").body, kOKBody);
  EXPECT_TRUE(ReadFlags()[in]);
  EXPECT_EQ(Call("POST", "/api/sms/chatread", "not json").body, kOKBody);
}

TEST_F(OperatorSMS, RoutedThroughTheOperatorAPI) {
  const std::string in = Add("in", "+374 99 123456", "Нужен счёт", now - 3h);
  Add("out", "099123456", "Счёт отправлен", now - 1h);
  const std::string all = OpSession("101"), none = OpSession("102");
  EXPECT_EQ(Op(all, "GET", "/api/op/sms/threads").body, Section("GET", "threads", Reader()).body);
  EXPECT_EQ(Op(all, "GET", "/api/op/sms/chat?number=099123456").body,
            Section("GET", "chat?number=099123456", Reader()).body);
  EXPECT_EQ(Op(none, "GET", "/api/op/sms/threads").body, ErrBody("нет прав читать SMS"));
  // The right is checked before the body is read, so this number never reaches sending.
  EXPECT_EQ(Op(none, "POST", "/api/op/sms/send", R"({"number":"1","text":"x"})").body,
            ErrBody("нет прав отправлять SMS"));
  // Extension 102 lacks the right yet gets the usual OK; only the flag shows that nothing was
  // marked.
  EXPECT_EQ(Op(none, "POST", "/api/op/sms/read", R"({"number":"099123456"})").body, kOKBody);
  EXPECT_FALSE(ReadFlags()[in]);
  EXPECT_EQ(Op(all, "POST", "/api/op/sms/read", R"({"number":"099123456"})").body, kOKBody);
  EXPECT_TRUE(ReadFlags()[in]);
  EXPECT_EQ(Op(all, "GET", "/api/op/sms").body, ErrBody("нет такого действия"));
}

}  // namespace
}  // namespace orbalt::app

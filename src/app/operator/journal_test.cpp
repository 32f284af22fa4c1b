// The operator's call journal on a fixture call log: scopes, periods, searches, recordings,
// contacts and callers answered later.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "app/testing/oplogs_test_support.h"

namespace orbalt::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class OperatorJournal : public OperatorLogs {
 protected:
  void SetUp() override {
    OperatorLogs::SetUp();
    Add("a", "in", "+374 99 123456", "101", "answered", now - 5h, "2026-12-15/a.wav");
    Add("b", "in", "077000111", "102", "answered", now - 4h, "2026-12-15/b.wav", "Борис клиент");
    Add("c", "internal", "101", "102", "answered", now - 3h, "2026-12-15/c.wav");
    Add("d", "in", "055000333", "", "missed", now - 2h);
    Add("f", "out", "055 000 333", "103", "answered", now - 1h);
    Add("g", "in", "077000111", "", "missed", now - 30min);
    Add("h", "in", "033111222", "", "abandoned", now - 24h);
    Add("i", "out", "033111222", "101", "answered", now - 25h);
  }

  void Add(std::string id, std::string dir, std::string number, std::string ext, std::string result, base::Time start,
           std::string recording = "", std::string name = "") {
    store::CDR c;
    c.id = std::move(id);
    c.dir = std::move(dir);
    c.number = std::move(number);
    c.ext = std::move(ext);
    c.result = std::move(result);
    c.start = start;
    c.end = start + 1min;
    c.recording = std::move(recording);
    c.name = std::move(name);
    ASSERT_TRUE(app->cdr().Add(c));
  }

  // The journal of extension 101 for the query.
  Json Journal(const std::string& query, const store::Perms& perms) {
    http::Recorder rec;
    auto req = http::Request::ForTest(http::TestRequest("GET", "/api/op/cdr" + query), rec);
    app->opCDR(rec.Writer(), req, "101", perms);
    EXPECT_EQ(rec.Status(), 200) << rec.Body();
    return Json::parse(rec.Body());
  }
  std::vector<std::string> Ids(const std::string& query, const store::Perms& perms) {
    std::vector<std::string> out;
    for (const auto& r : Journal(query, perms)) out.push_back(r["id"]);
    return out;
  }

};

store::Perms With(bool all, bool recordings = false, bool contacts = false) {
  store::Perms p;
  p.journal_all = all;
  p.recordings = recordings;
  p.contacts = contacts;
  return p;
}

using IdList = std::vector<std::string>;

TEST_F(OperatorJournal, ScopesPeriodsAndSearches) {
  struct Case {
    std::string query;
    store::Perms perms;
    IdList want;
  };
  const std::vector<Case> cases = {
      // Today by default; the operator's own calls, an internal one as its caller included.
      {"", With(false), {"c", "a"}},
      {"?scope=other", With(true), {"c", "a"}},
      {"?scope=all", With(false), {"c", "a"}},
      {"?scope=all", With(true), {"g", "f", "d", "c", "b", "a"}},
      // Every missed or abandoned inbound call, whoever it concerned.
      {"?scope=missed", With(false), {"g", "d"}},
      {"?scope=missed&from=2026-12-14", With(false), {"g", "d", "h"}},
      {"?from=2026-12-14&to=2026-12-14", With(false), {"i"}},
      {"?from=2026-12-15&to=2026-12-14", With(true), {}},
      {"?from=bad&to=worse&scope=all", With(true), {"g", "f", "d", "c", "b", "a"}},
      // Digits match the canonical number across blanks and the international prefix.
      {"?scope=all&q=99%2012", With(true), {"a"}},
      {"?scope=all&q=%2B37499", With(true), {"a"}},
      {"?scope=all&q=055-000", With(true), {"f", "d"}},
      {"?q=077", With(false), {}},
      // Text matches the number, name and extension as written.
      {"?scope=all&q=%20%D0%91%D0%9E%D0%A0%D0%98%D0%A1%20", With(true), {"b"}},
      {"?scope=all&q=102", With(true), {"c", "b"}},
      {"?scope=all&q=%D0%B0%D0%BD%D0%BD%D0%B0", With(true, false, true), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(c.query, c.perms), c.want) << c.query;
}

TEST_F(OperatorJournal, RecordingsContactsAndCallBacks) {
  const auto recordings = [&](const std::string& query, const store::Perms& perms) {
    std::map<std::string, std::string> out;
    for (const auto& r : Journal(query, perms)) out[r["id"]] = r.value("recording", "");
    return out;
  };
  using Names = std::map<std::string, std::string>;
  EXPECT_EQ(recordings("", With(false)), (Names{{"a", ""}, {"c", ""}}));
  // Only the operator's own call keeps its recording: not another's, nor one it only placed.
  EXPECT_EQ(recordings("", With(false, true)), (Names{{"a", "2026-12-15/a.wav"}, {"c", ""}}));
  EXPECT_EQ(recordings("?scope=all", With(true, true)),
            (Names{{"a", "2026-12-15/a.wav"}, {"b", "2026-12-15/b.wav"}, {"c", "2026-12-15/c.wav"}, {"d", ""},
                   {"f", ""}, {"g", ""}}));
  EXPECT_EQ(recordings("?scope=all", With(true, false)),
            (Names{{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}, {"f", ""}, {"g", ""}}));

  const Json plain = Journal("", With(false));
  EXPECT_FALSE(plain[1].contains("contact"));
  EXPECT_FALSE(plain[1].contains("name"));
  EXPECT_FALSE(plain[1].contains("called_back"));
  const Json named = Journal("?scope=all", With(true, false, true));
  EXPECT_EQ(named[5]["contact"], "c1");
  EXPECT_EQ(named[5]["name"], "Анна Петрова");
  EXPECT_EQ(named[4]["name"], "Борис клиент");
  EXPECT_FALSE(named[4].contains("contact"));

  // A missed caller answered later, in either direction, is called back; an answer before the
  // missed call does not count.
  const Json missed = Journal("?scope=missed&from=2026-12-14", With(false));
  ASSERT_EQ(missed.size(), 3u);
  EXPECT_EQ(missed[0]["id"], "g");
  EXPECT_FALSE(missed[0].contains("called_back"));
  EXPECT_EQ(missed[1]["id"], "d");
  EXPECT_EQ(missed[1]["called_back"], true);
  EXPECT_EQ(missed[2]["id"], "h");
  EXPECT_FALSE(missed[2].contains("called_back")) << "the answered call came before it";
  // Keys of the record first, then the journal's own.
  EXPECT_EQ(missed[1].dump(), R"({"id":"d","start":")" + (now - 2h).RFC3339() + R"(","answer":"0001-01-01T00:00:00Z","end":")" +
                                  (now - 2h + 1min).RFC3339() +
                                  R"(","dir":"in","number":"055000333","wait":0,"duration":0,"result":"missed","called_back":true})");
}

TEST_F(OperatorJournal, RoutedThroughTheOperatorAPI) {
  const Answer all = Op(OpSession("101"), "GET", "/api/op/cdr?scope=all");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(Json::parse(all.body), Journal("?scope=all", store::FullPerms()));
  // 102 has no right: its own calls only, without recordings.
  const Answer none = Op(OpSession("102"), "GET", "/api/op/cdr?scope=all&from=2026-12-14");
  EXPECT_EQ(none.status, 200);
  const Json rows = Json::parse(none.body);
  ASSERT_EQ(rows.size(), 2u) << none.body;
  EXPECT_EQ(rows[0]["id"], "c");
  EXPECT_EQ(rows[1]["id"], "b");
  for (const auto& r : rows) EXPECT_FALSE(r.contains("recording")) << r;
}

}  // namespace
}  // namespace orbalt::app

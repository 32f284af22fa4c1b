// An extension's do-not-disturb, pause and click-to-call from the panel, the last one to a SIPp
// phone on loopback.
#include <gmock/gmock.h>

#include "app/testing/report_test_support.h"
#include "pbx/testing/test_support.h"

namespace orbalt::app {
namespace {

using ::testing::Contains;
using ::testing::StartsWith;


// Two configured extensions, 101 and 102. The tests look at a switch in two places: Status reads
// the engine's live state, app->store() the saved configuration. Do-not-disturb must reach both,
// pause just the first.
class ExtActions : public PanelTest {
 protected:
  store::Config Config() override {
    auto cfg = SavableConfig();
    // Tests read saved flags by position, so after this extensions[0] has to be 101 and
    // extensions[1] 102.
    cfg.extensions.clear();
    for (const char* n : {"101", "102"}) {
      store::Extension e;
      e.number = n;
      e.name = std::string("Сотрудник ") + n;
      e.password = std::string("Secret-") + n;
      cfg.extensions.push_back(e);
    }
    return cfg;
  }

  pbx::ExtStatus Status(std::string_view ext) {
    for (const auto& e : app->engine()->Extensions()) {
      if (e.number == ext) return e;
    }
    // An unknown number marks the test failed but does not stop it: the caller gets a default
    // status.
    ADD_FAILURE() << "no extension " << ext;
    return {};
  }
};

TEST_F(ExtActions, DoNotDisturbIsLiveAndSaved) {
  // The key is "ON" here and "on" below: field names have to match whatever their case.
  EXPECT_EQ(Post("/api/ext/101/dnd", R"({"ON":true})").body, kOKBody);
  EXPECT_TRUE(Status("101").dnd);
  EXPECT_TRUE(app->store()->Get().extensions[0].dnd);
  EXPECT_FALSE(app->store()->Get().extensions[1].dnd);

  EXPECT_EQ(Post("/api/ext/101/dnd", R"({"on":false})").body, kOKBody);
  EXPECT_FALSE(Status("101").dnd);
  EXPECT_FALSE(app->store()->Get().extensions[0].dnd);

  // An extension that is not configured saves nothing.
  const auto generation = app->store()->Generation();
  // keepDND's callback fails for 999 and that error is dropped, so the answer is still OK; the
  // unchanged generation shows that nothing was stored.
  EXPECT_EQ(Post("/api/ext/999/dnd", R"({"on":true})").body, kOKBody);
  EXPECT_EQ(app->store()->Generation(), generation);
}

TEST_F(ExtActions, PauseSavesNothing) {
  const auto generation = app->store()->Generation();
  const store::Config before = app->store()->Get();
  EXPECT_EQ(Post("/api/ext/102/pause", R"({"on":true})").body, kOKBody);
  EXPECT_TRUE(Status("102").paused);
  EXPECT_EQ(app->store()->Generation(), generation);
  EXPECT_EQ(app->store()->Get().extensions, before.extensions);
  // With no "on" in the body the field keeps its default, false, so an empty object lifts the
  // pause.
  EXPECT_EQ(Post("/api/ext/102/pause", "{}").body, kOKBody);
  EXPECT_FALSE(Status("102").paused);
}

TEST_F(ExtActions, Refusals) {
  const struct {
    const char* method;
    const char* path;
    const char* body;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/api/ext/101/call", R"({"number":""})", 400, ErrBody("номер не указан")},
      {"POST", "/api/ext/101/call", "{}", 400, ErrBody("номер не указан")},
      {"POST", "/api/ext/101/call", R"({"number":"0991234567"})", 400, ErrBody("IP-телефон этого номера не в сети")},
      {"POST", "/api/ext/555/call", R"({"number":"0991234567"})", 400, ErrBody("нет такого внутреннего номера")},
      {"POST", "/api/ext/101", "{}", 404, ErrBody("нет такого действия")},
      {"POST", "/api/ext", "{}", 404, ErrBody("нет такого действия")},
      {"POST", "/api/ext/101/hold", "{}", 404, ErrBody("нет такого действия")},
      {"GET", "/api/ext/101/dnd", "", 405, ErrBody("метод")},
      {"PUT", "/api/ext/101/pause", "{}", 405, ErrBody("метод")},
  };
  for (const auto& c : cases) {
    // The method varies by case, so the request is put together here with the session cookie and
    // the panel's header.
    const Answer a = Do(http::TestRequest(c.method, c.path)
                            .With("Cookie", "orbalt_session=" + session)
                            .With("X-Orbalt", "1")
                            .Body(c.body));
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.path;
  }
  // The body is decoded before anything is done, whatever the action.
  for (const char* path : {"/api/ext/101/dnd", "/api/ext/101/hold"}) {
    // With "{}" the unknown "hold" gets 404; an empty body already fails in readJSON, so it gets
    // 400.
    const Answer a = Post(path, "");
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_THAT(a.body, StartsWith("{\"error\":\"неверные данные: ")) << path;
  }
  EXPECT_FALSE(Status("101").dnd);
  EXPECT_FALSE(app->store()->Get().extensions[0].dnd);
}

// The desk phone rings, refuses with busy, and the exchange acknowledges the refusal.
TEST_F(ExtActions, CallRingsThePhone) {
  pbx::testing::NeedSipp();
  testutil::TempDir run;
  std::uint16_t port = 0;
  // SIPp has to listen before the phone registers, because the registration names the port filled
  // in here. With "-m 1" it ends after one call, which lets Wait return.
  auto sipp = pbx::testing::Sipp::Listening(run, {"-sf", pbx::testing::Sipp::Scenario("leg_busy.xml"), "-m", "1"},
                                            port);
  pbx::testing::RegisterPhone(*app->engine(), "101", "Secret-101", port);
  // Dialled with blanks and hyphens; the event below has to show the plain digits.
  EXPECT_EQ(Post("/api/ext/101/call", R"({"Number":"099 123-45-67"})").body, kOKBody);
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Report();
  EXPECT_THAT(EventTexts(), Contains("☏ 101: звонок с компьютера на 0991234567 — поднимите трубку"));
}

}  // namespace
}  // namespace orbalt::app

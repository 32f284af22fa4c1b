// The application with a logged-in administrator, for tests of the panel's sections: requests
// carry the session's cookie and the panel's header, from this computer or from another one.
#pragma once

#include <mutex>
#include <string>

#include "app/testing/test_support.h"
#include "base/clock.h"

namespace orbalt::app {


class Panel : public AppTest {
 protected:
  // Remote access is on, so that other computers reach the sections too.
  void SetUp() override {
    store::Config cfg = SavableConfig();
    cfg.network.ui_remote = true;
    Prepare(cfg);
  }

  // The application on the fake steady clock and the settable wall clock, and its first
  // administrator's session.
  void StartApp(Options opts = {}) {
    opts.clock = &clock;
    opts.engine.clock = &base::SystemClock();
    opts.engine.sipHost = "127.0.0.1";
    if (!opts.now) opts.now = [this] { return Wall(); };
    auto a = Open(std::move(opts));
    ASSERT_TRUE(a) << a.error().Message();
    app = *a;
    const Answer setup =
        Do(http::TestRequest("POST", "/api/setup")
               .With("X-Orbalt", "1")
               .Body(fmt::format(R"({{"login":"admin","password":"{}","company":"Ромашка","phone":"+374 10 123456"}})",
                                 kAdminPassword)));
    ASSERT_EQ(setup.status, 200) << setup.body;
    const std::string_view c = setup.header.Get("Set-Cookie");
    session = std::string(c.substr(15, c.find(';') - 15));
  }

  // A request of the logged-in administrator from `from`.
  http::TestRequest Req(std::string method, std::string path, std::string body = "",
                        std::string from = "127.0.0.1:40000") {
    auto t = http::TestRequest(std::move(method), std::move(path)).Body(std::move(body)).From(std::move(from));
    t.headers.emplace_back("Cookie", "orbalt_session=" + session);
    t.headers.emplace_back("X-Orbalt", "1");
    return t;
  }
  Answer Call(std::string method, std::string path, std::string body = "", std::string from = "127.0.0.1:40000") {
    return Do(Req(std::move(method), std::move(path), std::move(body), std::move(from)));
  }

  base::Time Wall() {
    std::lock_guard g(wallMu);
    return wall;
  }
  void SetWall(base::Time t) {
    std::lock_guard g(wallMu);
    wall = t;
  }

  base::FakeClock clock;
  std::string session;
  std::mutex wallMu;
  base::Time wall = base::Time::Now();
};

}  // namespace orbalt::app

// The application with operators of the workplace, for tests of the operator API: sessions made
// as a login makes them, requests that carry their cookie, and configuration changes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/testing/panel_test_support.h"
#include "http/server.h"
#include "store/password.h"

namespace orbalt::app {

class OperatorTest : public Panel {
 protected:
  // 101 "Оператор 1" with web access and every permission, 102 "Оператор 2" with web access and
  // none, 103 the administrator's own extension without web access; ring group 600 and queue
  // 700.
  void SetUp() override { Prepare(Operators()); }
  void TearDown() override {
    if (server) server->Close();
    Panel::TearDown();
  }

  // The application's own handler on a loopback port of the system's choosing, for clients in
  // other processes (curl, Python) and raw sockets; closed before the application.
  void ServeOnLoopback() {
    auto srv = http::Server::Start("127.0.0.1", 0, app->Handler());
    ASSERT_TRUE(srv) << srv.error().Message();
    server = std::move(*srv);
  }

  static store::Config Operators() {
    store::Config cfg = SavableConfig();
    cfg.network.ui_remote = true;
    for (std::size_t i : {0u, 1u}) {
      store::WebAccess& w = cfg.extensions[i].web;
      w.enabled = true;
      const auto h = store::HashPassword("web-pass-" + cfg.extensions[i].number);
      w.salt = h.salt;
      w.password_hash = h.hash;
    }
    cfg.extensions[1].web.perms = {};
    cfg.extensions[2].web.perms = {};
    cfg.admin.ext = "103";
    store::Queue q;
    q.id = "q1";
    q.number = "700";
    q.name = "Продажи";
    q.strategy = "all";
    q.members = {"101"};
    cfg.queues.push_back(q);
    return cfg;
  }

  // An outside line "L1" whose calls go to 101 at any hour, for calls through the real engine
  // (pbx::testing::FakeChanLine with that id).
  static void LineTo101(store::Config& cfg) {
    cfg.hours.forced = "open";
    store::Modem m;
    m.imei = "L1";
    m.name = "МТС-1";
    m.enabled = true;
    m.allow_in = true;
    m.inbound = {"ext", "101"};
    cfg.modems.push_back(m);
  }

  // A session of `ext` as a login (or, with `admin`, the workplace of the desk phone) registers
  // it; its token.
  std::string OpSession(std::string_view ext, bool admin = false) {
    http::Recorder rec;
    app->startOpSession(rec.Writer(), ext, admin);
    const std::string_view c = rec.Writer().Header().Get("Set-Cookie");
    return std::string(c.substr(10, c.find(';') - 10));
  }

  // A request of the operator session `token` (none when empty) from another computer, with
  // the pages' header unless `header` is false.
  static http::TestRequest OpReq(std::string method, std::string path, std::string_view token,
                                 std::string body = "", bool header = true) {
    auto t = http::TestRequest(std::move(method), std::move(path)).Body(std::move(body)).From("10.0.0.7:5000");
    if (!token.empty()) t.headers.emplace_back("Cookie", "orbalt_op=" + std::string(token));
    if (header) t.headers.emplace_back("X-Orbalt", "1");
    return t;
  }
  Answer Op(std::string_view token, std::string method, std::string path, std::string body = "") {
    return Do(OpReq(std::move(method), std::move(path), token, std::move(body)));
  }

  void Change(const std::function<void(store::Config&)>& fn) {
    ASSERT_TRUE(app->applyConfig([&](store::Config& c) -> base::Result<> {
      fn(c);
      return {};
    }));
  }

  std::unique_ptr<http::Server> server;
};

}  // namespace orbalt::app

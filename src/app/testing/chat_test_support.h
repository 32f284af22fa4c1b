// The staff chat and the sticky notes over a real socket, as the operator API will hand them
// over: a server on loopback whose handler sends "/api/op/chat/..." to apiChat and
// "/api/op/notes/..." to apiStickies with the segments after the section and the extension the
// test names for each request. A small blocking client speaks to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/panel/web.h"
#include "app/testing/test_support.h"
#include "base/clock.h"
#include "base/utf8.h"
#include "http/server.h"

namespace orbalt::app {

// An answer as the client read it; header names in lower case.
struct HTTPAnswer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> header;

  std::string Header(const std::string& name) const {
    auto it = header.find(base::ToLower(name));
    return it == header.end() ? std::string() : it->second;
  }
};

// One request on a connection of its own ("Connection: close"), its answer read whole; every
// read is bounded by a generous time-out, which only ends a test that has already failed.
inline HTTPAnswer HTTPDo(std::uint16_t port, std::string_view method, std::string_view target,
                         std::string_view body = {},
                         const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  HTTPAnswer a;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
    ::close(fd);
    return a;
  }
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nContent-Length: {}\r\n", method,
      target, port, body.size());
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  bool sent = true;
  for (std::string_view part : {std::string_view(head), body}) {
    while (sent && !part.empty()) {
      const ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        sent = false;  // the server answered early and closed: its answer is read below
        break;
      }
      part.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::string got;
  char buf[65536];
  // A read with a time-out is not restarted after an interruption: it is simply asked again.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR);) {
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  const auto end = got.find("\r\n\r\n");
  if (got.size() < 12 || end == std::string::npos) {
    ADD_FAILURE() << "no answer: " << got;
    return a;
  }
  a.status = std::atoi(got.c_str() + 9);
  std::string_view lines = std::string_view(got).substr(0, end);
  lines.remove_prefix(std::min(lines.size(), lines.find("\r\n") + 2));
  while (!lines.empty()) {
    const auto nl = lines.find("\r\n");
    const std::string_view line = lines.substr(0, nl);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      a.header[base::ToLower(line.substr(0, colon))] =
          std::string(base::TrimSpace(line.substr(colon + 1)));
    }
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 2);
  }
  std::string rest = got.substr(end + 4);
  if (a.Header("Transfer-Encoding") == "chunked") {
    std::string_view in = rest;
    while (!in.empty()) {
      const std::size_t size =
          std::strtoul(std::string(in.substr(0, in.find("\r\n"))).c_str(), nullptr, 16);
      in.remove_prefix(in.find("\r\n") + 2);
      if (size == 0) break;
      a.body.append(in.substr(0, size));
      in.remove_prefix(std::min(in.size(), size + 2));
    }
  } else {
    a.body = std::move(rest);
  }
  return a;
}

// The application with extensions 100 (the administrator's own, without web access or a name),
// 101 "Анна", 102 "Павел" and 103 (no name) with web access, and 104 "Склад" without it; on a
// fake steady clock, with the chat and notes routes served on loopback.
class ChatAPI : public AppTest {
 protected:
  static store::Config Config() {
    // One that passes the configuration's checks: a test may restart on it with a data key, and
    // a plain configuration is checked before it is sealed.
    store::Config cfg = SavableConfig();
    cfg.extensions.clear();
    for (const auto& [number, name, web] :
         {std::tuple{"100", "", false}, std::tuple{"101", "Анна", true},
          std::tuple{"102", "Павел", true}, std::tuple{"103", "", true},
          std::tuple{"104", "Склад", false}}) {
      store::Extension e;
      e.number = number;
      e.name = name;
      e.password = std::string("Secret-") + number;
      e.web.enabled = web;
      if (web) {
        e.web.login = std::string("op") + number;
        e.web.password_hash = "not-a-real-hash";
      }
      cfg.extensions.push_back(e);
    }
    cfg.admin.ext = "100";
    return cfg;
  }

  void StartChat(Options opts = {}) {
    Prepare(Config());
    opts.clock = &clock;
    opts.engine.clock = &base::SystemClock();
    Start(std::move(opts));
    auto srv = http::Server::Start("127.0.0.1", 0, [this](http::Response& w, http::Request& r) {
      const std::string_view path = r.Path();
      const std::vector<std::string> seg =
          path.starts_with("/api/") ? segmentsOf(path.substr(5)) : std::vector<std::string>{};
      const std::string ext(r.Header("X-Test-Ext"));
      if (seg.size() >= 2 && seg[0] == "op" && seg[1] == "chat") {
        return app->apiChat(w, r, {seg.begin() + 2, seg.end()}, ext);
      }
      if (seg.size() >= 2 && seg[0] == "op" && seg[1] == "notes") {
        return app->apiStickies(w, r, {seg.begin() + 2, seg.end()}, ext);
      }
      fail(w, 404, "нет такого раздела");
    });
    ASSERT_TRUE(srv) << srv.error().Message();
    server = std::move(*srv);
  }
  void TearDown() override {
    if (server) server->Close();
    AppTest::TearDown();
  }

  // A request of extension `ext` to "/api/op/" followed by `path`.
  HTTPAnswer As(std::string_view ext, std::string_view method, std::string_view path,
                std::string_view body = {}) {
    return HTTPDo(server->Port(), method, fmt::format("/api/op/{}", path), body,
                  {{"X-Test-Ext", std::string(ext)}});
  }

  base::FakeClock clock;
  std::unique_ptr<http::Server> server;
};

}  // namespace orbalt::app

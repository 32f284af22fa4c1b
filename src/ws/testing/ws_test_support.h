// A real HTTP server whose handler upgrades every request and hands the connection to the test,
// and a raw client that writes the handshake and crafted frames byte by byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "http/server.h"
#include "http/testing/tcp_client.h"
#include "ws/conn.h"

namespace orbalt::ws {

// Generous: only ends a test that has already failed.
inline constexpr std::chrono::seconds kLimit{60};

// The standard's example key and its accept value.
inline constexpr std::string_view kExampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view kExampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// One frame as a client writes it: masked with `mask` unless it is empty, the length in the
// shortest form unless `announce` gives another length to write in the 64-bit form.
inline std::string ClientFrame(int first, std::string_view payload, std::string_view mask = "\x11\x22\x33\x44",
                               std::optional<std::uint64_t> announce = std::nullopt) {
  std::string f;
  f.push_back(static_cast<char>(first));
  const char m = mask.empty() ? 0 : static_cast<char>(0x80);
  const std::uint64_t len = payload.size();
  if (announce || len > 65535) {
    const std::uint64_t n = announce.value_or(len);
    f.push_back(static_cast<char>(m | 127));
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>(n >> (56 - 8 * i)));
  } else if (len > 125) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(len >> 8));
    f.push_back(static_cast<char>(len));
  } else {
    f.push_back(static_cast<char>(m | static_cast<char>(len)));
  }
  f.append(mask);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f.push_back(mask.empty() ? payload[i] : static_cast<char>(payload[i] ^ mask[i % 4]));
  }
  return f;
}

// A client that speaks the protocol byte by byte.
class RawClient : public http::TcpClient {
 public:
  explicit RawClient(std::uint16_t port) : TcpClient(port, kLimit) {}

  // The request of a handshake with the example key and `extra` header lines ("Name: v\r\n").
  void Request(std::string_view extra = "Origin: http://127.0.0.1\r\n") {
    Send(std::string("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: ") +
         std::string(kExampleKey) + "\r\nSec-WebSocket-Version: 13\r\n" + std::string(extra) + "\r\n");
  }
  // The answer's head, up to and including the empty line.
  std::string Head() { return TakeUntil("\r\n\r\n"); }
  // A handshake that must succeed.
  void Handshake() {
    Request();
    const std::string head = Head();
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  }
  // One frame from the server (never masked): its first byte and payload; -1 at the end.
  std::pair<int, std::string> Frame() {
    const std::string h = Take(2);
    if (h.size() < 2) return {-1, {}};
    std::uint64_t len = static_cast<std::uint8_t>(h[1]) & 0x7F;
    if (len == 126 || len == 127) {
      const std::string ext = Take(len == 126 ? 2 : 8);
      len = 0;
      for (const char c : ext) len = (len << 8) | static_cast<std::uint8_t>(c);
    }
    return {static_cast<std::uint8_t>(h[0]), Take(static_cast<std::size_t>(len))};
  }
};

// A server whose handler upgrades each request and passes the outcome to the test; with `serve`
// set the handler then runs it on the connection (on the server's thread) instead.
class WSServer {
 public:
  using Serve = std::function<void(const std::shared_ptr<Conn>&)>;

  explicit WSServer(Serve serve = {}) : serve_(std::move(serve)) {
    auto s = http::Server::Start("127.0.0.1", 0, [this](http::Response& w, http::Request& r) {
      auto c = Upgrade(w, r);
      if (c && serve_) {
        serve_(*c);
        return;
      }
      results_.Send(std::move(c), base::Chan<base::Result<std::shared_ptr<Conn>>>::kForever);
    });
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    if (s) srv_ = std::move(*s);
  }
  ~WSServer() {
    results_.Close();
    if (srv_) srv_->Close();
  }

  http::Server& Srv() { return *srv_; }
  std::uint16_t Port() const { return srv_->Port(); }
  // The next upgrade's outcome, as Upgrade returned it.
  base::Result<std::shared_ptr<Conn>> Next() {
    auto r = results_.Recv(std::chrono::steady_clock::now() + kLimit);
    if (!r) return base::Fail("no upgrade came");
    return std::move(*r);
  }
  // The next upgrade, which must have succeeded.
  std::shared_ptr<Conn> NextConn() {
    auto c = Next();
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }

 private:
  Serve serve_;
  base::Chan<base::Result<std::shared_ptr<Conn>>> results_{16};
  std::unique_ptr<http::Server> srv_;
};

}  // namespace orbalt::ws

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/recorder.h"
#include "ws/conn.h"
#include "ws/testing/ws_test_support.h"

namespace orbalt::ws {
namespace {

TEST(WebSocketHandshake, TheStandardsExampleKeyGivesItsAcceptValue) {
  EXPECT_EQ(AcceptKey(kExampleKey), kExampleAccept);
}

struct handshakeCase {
  std::string name;
  std::string headers;  // every field after the request line
  std::string status;   // the answer's status line
  std::string body;     // the answer's body ("" for 101)
  std::optional<base::Error> err;
};

TEST(WebSocketHandshake, RequestsAreAcceptedOrRefusedAsPlainText) {
  const std::string key = "Sec-WebSocket-Key: " + std::string(kExampleKey) + "\r\n";
  const std::vector<handshakeCase> cases = {
      {"any case and a list", "Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n" + key,
       "HTTP/1.1 101 Switching Protocols", "", std::nullopt},
      {"no Upgrade", "Connection: Upgrade\r\n" + key, "HTTP/1.1 400 Bad Request", "websocket expected\n",
       ErrNotWebSocket},
      {"Connection without upgrade", "Upgrade: websocket\r\nConnection: keep-alive\r\n" + key,
       "HTTP/1.1 400 Bad Request", "websocket expected\n", ErrNotWebSocket},
      {"another protocol", "Upgrade: h2c\r\nConnection: Upgrade\r\n" + key, "HTTP/1.1 400 Bad Request",
       "websocket expected\n", ErrNotWebSocket},
      {"no key", "Upgrade: websocket\r\nConnection: Upgrade\r\n", "HTTP/1.1 400 Bad Request", "no key\n", ErrNoKey},
      {"empty key", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key:\r\n", "HTTP/1.1 400 Bad Request",
       "no key\n", ErrNoKey},
  };
  WSServer srv;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(srv.Port());
    cl.Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n");
    const std::string head = cl.Head();
    EXPECT_TRUE(head.starts_with(c.status + "\r\n")) << head;
    auto got = srv.Next();
    if (!c.err) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_THAT(head, testing::HasSubstr("\r\nSec-WebSocket-Accept: " + std::string(kExampleAccept) + "\r\n"));
      EXPECT_THAT(head, testing::HasSubstr("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*c.err)) << got.error().Message();
    EXPECT_THAT(head, testing::HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_EQ(cl.Take(c.body.size()), c.body);
  }
}

TEST(WebSocketHandshake, AFailedTakeOverIsReturnedAsItIsWithNothingWritten) {
  http::Recorder rec;
  auto req = http::Request::ForTest(http::TestRequest("GET", "/ws")
                                        .With("Upgrade", "websocket")
                                        .With("Connection", "Upgrade")
                                        .With("Sec-WebSocket-Key", std::string(kExampleKey)),
                                    rec);
  ASSERT_TRUE(req.TakeOver());  // someone had it first
  auto c = Upgrade(rec.Writer(), req);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "соединение уже отдано");
  EXPECT_EQ(rec.Status(), 0);
}

TEST(WebSocketHandshake, BytesSentWithTheRequestAreTheFirstFrames) {
  http::Recorder rec;
  auto req = http::Request::ForTest(http::TestRequest("GET", "/ws")
                                        .With("Upgrade", "websocket")
                                        .With("Connection", "Upgrade")
                                        .With("Sec-WebSocket-Key", std::string(kExampleKey))
                                        .Body(ClientFrame(0x81, "early")),
                                    rec);
  auto c = Upgrade(rec.Writer(), req);
  ASSERT_TRUE(c) << c.error().Message();
  auto m = (*c)->Read();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->opcode, kText);
  EXPECT_EQ(m->data, "early");
}

struct originCase {
  std::string origin;
  std::string host;
  bool allowed;
};

TEST(WebSocketOrigin, OwnHostOrTheCompanionProgramOnly) {
  const std::vector<originCase> cases = {
      {"http://pbx.local:8080", "pbx.local:8080", true},
      {"https://PBX.Local:8080", "pbx.local:8080", true},
      {"HTTP://pbx.local:8080", "pbx.local:8080", true},
      {"http://pbx.local", "pbx.local:80", true},
      {"http://pbx.local:80", "pbx.local", true},
      {"https://pbx.local", "pbx.local", true},
      {"https://pbx.local", "pbx.local:443", true},
      {"http://[fe80::1]:8080", "[FE80::1]:8080", true},
      {"http://pbx.local", "pbx.local:8080", false},
      {"http://pbx.local:8081", "pbx.local:8080", false},
      {"https://pbx.local", "pbx.local:80", false},
      {"http://127.0.0.1:19951", "pbx.local:8080", true},
      {"http://127.0.0.1:19960", "pbx.local:8080", true},
      {"https://localhost:19955", "pbx.local:8080", true},
      {"http://LocalHost:19955", "pbx.local:8080", true},
      {"http://[::1]:19952", "pbx.local:8080", true},
      {"http://127.0.0.1:19950", "pbx.local:8080", false},
      {"http://127.0.0.1:19961", "pbx.local:8080", false},
      {"http://127.0.0.1", "pbx.local:8080", false},
      {"http://10.0.0.5:19951", "pbx.local:8080", false},
      {"http://evil.example:8080", "pbx.local:8080", false},
      {"http://pbx.local.evil.example:8080", "pbx.local:8080", false},
      {"null", "pbx.local:8080", false},
      {"", "pbx.local:8080", false},
      {"ftp://pbx.local:8080", "pbx.local:8080", false},
      {"file://", "pbx.local:8080", false},
      {"http://pbx.local:8080/page", "pbx.local:8080", false},
      {"http://user@pbx.local:8080", "pbx.local:8080", false},
      {"http://pbx.local:x", "pbx.local:x", false},
      {"http://pbx.local:8080", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OriginAllowed(c.origin, c.host), c.allowed) << c.origin << " for " << c.host;
  }
}

TEST(WebSocketOrigin, AForeignPageIsRefusedAndARequestWithoutOriginPasses) {
  WSServer srv;
  const std::string port = std::to_string(srv.Port());
  struct Case {
    std::string extra;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"", "HTTP/1.1 101 "},
      {"Origin: http://127.0.0.1:" + port + "\r\n", "HTTP/1.1 101 "},
      {"Origin: http://127.0.0.1:19951\r\n", "HTTP/1.1 101 "},
      {"Origin: http://evil.example\r\n", "HTTP/1.1 403 "},
      {"Origin: null\r\n", "HTTP/1.1 403 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    RawClient cl(srv.Port());
    cl.Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + port +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(kExampleKey) +
            "\r\n" + c.extra + "\r\n");
    const std::string head = cl.Head();
    EXPECT_TRUE(head.starts_with(c.status)) << head;
    auto got = srv.Next();
    if (c.status == "HTTP/1.1 101 ") {
      EXPECT_TRUE(got);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrOrigin));
    EXPECT_EQ(cl.Take(19), "origin not allowed\n");
  }
}

}  // namespace
}  // namespace orbalt::ws

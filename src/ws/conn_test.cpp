#include "ws/conn.h"

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testutil/command.h"
#include "base/testutil/process.h"
#include "ws/testing/ws_test_support.h"

namespace orbalt::ws {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

// A raw client after its handshake and the server's side of it.
struct Pair {
  explicit Pair(WSServer& srv) : cl(srv.Port()) {
    cl.Handshake();
    conn = srv.NextConn();
  }
  // The next message, which must come.
  Message Next() {
    auto m = conn->Read();
    EXPECT_TRUE(m) << m.error().Message();
    return m ? std::move(*m) : Message{-1, {}};
  }
  RawClient cl;
  std::shared_ptr<Conn> conn;
};

// A server and one client after its handshake.
class Linked : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(p.conn, nullptr); }
  WSServer srv;
  Pair p{srv};
};
using WebSocketRead = Linked;
using WebSocketWrite = Linked;
using WebSocketClose = Linked;

TEST_F(WebSocketRead, FragmentsJoinAndAPingBetweenThemIsAnswered) {
  p.cl.Send(ClientFrame(0x01, "one ") + ClientFrame(0x89, "are you there") + ClientFrame(0x00, "two ") +
            ClientFrame(0x8A, "unasked pong") + ClientFrame(0x80, "three"));
  EXPECT_EQ(p.Next(), (Message{kText, "one two three"}));
  // The pong went out before the message was whole.
  EXPECT_EQ(p.cl.Frame(), (std::pair<int, std::string>{0x8A, "are you there"}));
}

TEST_F(WebSocketRead, ANewDataFrameDropsAnUnfinishedMessageAndALoneContinuationIsOpcodeZero) {
  p.cl.Send(ClientFrame(0x01, "lost") + ClientFrame(0x82, "kept") + ClientFrame(0x80, "alone"));
  EXPECT_EQ(p.Next(), (Message{kBinary, "kept"}));
  EXPECT_EQ(p.Next(), (Message{kContinuation, "alone"}));
}

TEST_F(WebSocketRead, AnUnmaskedFrameIsAccepted) {
  p.cl.Send(ClientFrame(0x81, "plain", ""));
  EXPECT_EQ(p.Next(), (Message{kText, "plain"}));
}

TEST_F(WebSocketRead, OneMebibyteInOneFrameIsAccepted) {
  std::string big(kMaxPayload, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::thread sender([&] { p.cl.Send(ClientFrame(0x82, big)); });
  const Message m = p.Next();
  sender.join();
  EXPECT_EQ(m.opcode, kBinary);
  EXPECT_TRUE(m.data == big);
}

// Only the header goes out: the refusal comes before any payload is waited for.
TEST_F(WebSocketRead, ALargerFrameIsRefusedByItsHeader) {
  const std::vector<std::uint64_t> lengths = {kMaxPayload + 1, std::uint64_t{1} << 63, ~std::uint64_t{0}};
  for (const auto len : lengths) {
    SCOPED_TRACE(len);
    Pair p(srv);
    ASSERT_NE(p.conn, nullptr);
    p.cl.Send(ClientFrame(0x82, "", "\x01\x02\x03\x04", len));
    auto m = p.conn->Read();
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(ErrFrameTooLarge));
    EXPECT_EQ(m.error().Message(), "frame too large");
  }
}

TEST_F(WebSocketRead, TwoFragmentsOver1MiBAreRefusedBeforeTheSecondIsRead) {
  const std::string part(600 * 1000, 'x');
  std::thread sender([&] {
    p.cl.Send(ClientFrame(0x02, part));
    // The second fragment's header alone.
    p.cl.Send(ClientFrame(0x80, "", "\x01\x02\x03\x04", part.size()));
  });
  auto m = p.conn->Read();
  sender.join();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "message too large");
  EXPECT_TRUE(m.error().Is(ErrMessageTooLarge));
}

TEST_F(WebSocketRead, APeersCloseIsAnsweredAndEndsTheStream) {
  p.cl.Send(ClientFrame(0x88, "\x03\xE8"));
  auto m = p.conn->Read();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(base::ErrEOF));
  EXPECT_EQ(p.cl.Frame(), (std::pair<int, std::string>{0x88, ""}));
  EXPECT_TRUE(p.cl.ReadToClose());
  EXPECT_FALSE(p.conn->WriteText("after"));
  EXPECT_FALSE(p.conn->Read());
}

TEST_F(WebSocketRead, TheEndOfTheStreamIsEOF) {
  p.cl.Close();
  auto m = p.conn->Read();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(base::ErrEOF));
}

TEST_F(WebSocketWrite, LengthsTakeTheirThreeForms) {
  struct Case {
    std::size_t size;
    std::string head;
  };
  const std::vector<Case> cases = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7D"},
      {126, std::string("\x82\x7E\x00\x7E", 4)},
      {65535, "\x82\x7E\xFF\xFF"},
      {65536, std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data(c.size, 'b');
    ASSERT_TRUE(p.conn->WriteBinary(data));
    EXPECT_EQ(p.cl.Take(c.head.size()), c.head);
    EXPECT_EQ(p.cl.Take(c.size), data);
  }
  ASSERT_TRUE(p.conn->WriteText("hi"));
  EXPECT_EQ(p.cl.Take(4), "\x81\x02hi");
  ASSERT_TRUE(p.conn->Ping());
  EXPECT_EQ(p.cl.Take(2), std::string("\x89\x00", 2));
}

TEST_F(WebSocketWrite, FramesOfManyWritersNeverInterleave) {
  constexpr int kWriters = 4, kEach = 200;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string data(1000 + w * 30000, static_cast<char>('a' + w));
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(p.conn->WriteBinary(data));
    });
  }
  std::array<int, kWriters> seen{};
  for (int i = 0; i < kWriters * kEach; ++i) {
    const auto [first, data] = p.cl.Frame();
    ASSERT_EQ(first, 0x82);
    const int w = data.front() - 'a';
    ASSERT_TRUE(w >= 0 && w < kWriters);
    ASSERT_EQ(data, std::string(1000 + w * 30000, static_cast<char>('a' + w)));
    ++seen[w];
  }
  for (auto& t : writers) t.join();
  for (const int n : seen) EXPECT_EQ(n, kEach);
}

TEST_F(WebSocketClose, FromAnotherThreadWakesABlockedReader) {
  std::optional<base::Result<Message>> got;
  base::Signal done;
  std::thread reader([&] {
    got = p.conn->Read();
    done.Fire();
  });
  ASSERT_TRUE(Eventually([&] { return p.conn->ReaderWaiting(); }, kLimit));
  EXPECT_TRUE(p.conn->Close());
  EXPECT_TRUE(p.conn->Close());  // once; later calls do nothing
  ASSERT_TRUE(done.WaitFor(kLimit));
  reader.join();
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(base::ErrClosed)) << got->error().Message();
  EXPECT_TRUE(p.cl.ReadToClose());
}

// A client that stops reading: the writer waits for room, and only Close ends its wait.
TEST_F(WebSocketClose, FromAnotherThreadWakesAStalledWriter) {
  p.conn->SetWriteTimeout(std::chrono::hours(1));
  std::optional<base::Error> err;
  base::Signal done;
  std::thread writer([&] {
    const std::string chunk(64 * 1024, 'z');
    for (;;) {
      if (auto w = p.conn->WriteBinary(chunk); !w) {
        err = w.error();
        break;
      }
    }
    done.Fire();
  });
  ASSERT_TRUE(Eventually([&] { return p.conn->WriterWaiting(); }, kLimit));
  EXPECT_TRUE(p.conn->Close());
  ASSERT_TRUE(done.WaitFor(kLimit));
  writer.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(base::ErrClosed)) << err->Message();
}

TEST_F(WebSocketClose, AWriteThatTimesOutClosesTheConnection) {
  p.conn->SetWriteTimeout(50ms);
  const std::string chunk(64 * 1024, 'z');
  base::Result<> w;
  while ((w = p.conn->WriteBinary(chunk))) {
  }
  EXPECT_TRUE(w.error().Is(base::ErrTimeout)) << w.error().Message();
  // Half a frame may be out: nothing follows it, and the reader learns it too.
  EXPECT_FALSE(p.conn->WriteText("more"));
  EXPECT_FALSE(p.conn->Read());
}

TEST(WebSocketServer, ItsCloseEndsAConnectionBlockedInRead) {
  std::atomic<bool> reading{false};
  std::optional<base::Error> err;
  WSServer srv([&](const std::shared_ptr<Conn>& c) {
    reading.store(true);
    auto m = c->Read();
    if (!m) err = m.error();
  });
  RawClient cl(srv.Port());
  cl.Handshake();
  ASSERT_TRUE(Eventually([&] { return reading.load(); }, kLimit));
  // Joins the handler's thread, which only the end of its Read lets go.
  srv.Srv().Close();
  ASSERT_TRUE(err);
  EXPECT_TRUE(cl.ReadToClose());
}

TEST_F(WebSocketClose, TheServerCountsTheConnectionUntilTheConnIsGone) {
  // The handler has returned; the Conn still holds the connection's place.
  ASSERT_TRUE(Eventually([&] { return srv.Srv().Threads() == 0; }, kLimit));
  EXPECT_EQ(srv.Srv().Open(), 1u);
  ASSERT_TRUE(p.conn->WriteText("still here"));
  EXPECT_EQ(p.cl.Frame(), (std::pair<int, std::string>{0x81, "still here"}));
  p.conn.reset();
  EXPECT_TRUE(Eventually([&] { return srv.Srv().Open() == 0; }, kLimit));
  EXPECT_TRUE(p.cl.ReadToClose());
}

// Against the Python websockets library: a peer that shares no code with this one.
TEST(WebSocketPeer, APythonClientTalksToTheServer) {
  WSServer srv([](const std::shared_ptr<Conn>& c) {
    for (;;) {
      auto m = c->Read();
      if (!m) return;
      if (m->data == "lengths") {
        for (const std::size_t n : {125u, 126u, 65536u}) (void)c->WriteBinary(std::string(n, 'L'));
        continue;
      }
      if (m->opcode == kText) {
        (void)c->Ping();
        (void)c->WriteText(m->data);
      } else {
        (void)c->WriteBinary(m->data);
      }
    }
  });
  const auto script = testutil::SourceDir() / "src/ws/testing/ws_client.py";
  const std::string out =
      testutil::RunCommand(fmt::format("/usr/bin/python3 '{}' {} 2>&1", script.string(), srv.Port()));
  EXPECT_EQ(out,
            "text hello\n"
            "binary 512 same\n"
            "text ab-cd-ef\n"
            "binary 125\n"
            "binary 126\n"
            "binary 65536\n"
            "closed\n");
}

}  // namespace
}  // namespace orbalt::ws

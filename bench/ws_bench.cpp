// The softphone's audio path over a WebSocket: 320-byte binary messages (20 ms of PCM) through
// a connection upgraded by the panel's HTTP server on loopback. "Read": a client thread keeps
// the socket full of masked frames and the benchmark reads messages with Conn::Read. "Write":
// the benchmark writes messages with Conn::WriteBinary and a client thread drains the socket.
// Reported: messages per second of the benchmark's thread (the target is 200,000 a core).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/sync.h"
#include "http/server.h"
#include "ws/conn.h"

namespace {

namespace http = orbalt::http;
namespace base = orbalt::base;
namespace ws = orbalt::ws;

constexpr std::size_t kFrame = 320;

// A server, one client socket after its handshake, and the server's side of the connection.
struct Link {
  Link() {
    auto s = http::Server::Start("127.0.0.1", 0, [this](http::Response& w, http::Request& r) {
      auto c = ws::Upgrade(w, r);
      if (c) conns.TrySend(*c);
    });
    if (!s) return;
    srv = std::move(*s);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string req =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
    std::string head;
    char ch;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &ch, 1, 0) == 1) head.push_back(ch);
    auto c = conns.Recv(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (c) conn = *c;
  }
  ~Link() {
    if (conn) (void)conn->Close();
    conn.reset();
    if (fd >= 0) ::close(fd);
    if (srv) srv->Close();
  }

  base::Chan<std::shared_ptr<ws::Conn>> conns{1};
  std::unique_ptr<http::Server> srv;
  int fd = -1;
  std::shared_ptr<ws::Conn> conn;
};

void BM_Read320(benchmark::State& state) {
  Link link;
  if (!link.conn) return state.SkipWithError("no connection");
  // Masked frames as a browser sends them, many to a write.
  std::string frame = "\x82";
  frame.push_back(static_cast<char>(0x80 | 126));
  frame.push_back(static_cast<char>(kFrame >> 8));
  frame.push_back(static_cast<char>(kFrame & 0xFF));
  frame.append("\x12\x34\x56\x78");
  for (std::size_t i = 0; i < kFrame; ++i) frame.push_back(static_cast<char>(i ^ 0x5A));
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += frame;
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop.load()) {
      if (::send(link.fd, batch.data(), batch.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  for (auto _ : state) {
    auto m = link.conn->Read();
    if (!m || m->data.size() != kFrame) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(m->data.data());
  }
  stop.store(true);
  ::shutdown(link.fd, SHUT_RDWR);
  (void)link.conn->Close();
  sender.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Read320)->UseRealTime();

void BM_Write320(benchmark::State& state) {
  Link link;
  if (!link.conn) return state.SkipWithError("no connection");
  std::thread drain([&] {
    char buf[1 << 16];
    while (::recv(link.fd, buf, sizeof buf, 0) > 0) {
    }
  });
  const std::string pcm(kFrame, '\x11');
  for (auto _ : state) {
    if (!link.conn->WriteBinary(pcm)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  (void)link.conn->Close();
  ::shutdown(link.fd, SHUT_RDWR);
  drain.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Write320)->UseRealTime();

}  // namespace

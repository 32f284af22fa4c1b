// The softphone bridge's audio path per browser: N browsers (1, 10, 50, 100), each a real
// WebSocket on loopback through the panel's HTTP server, fed by one thread that stands for the
// media I/O loop and hands every bridge a 320-byte frame every 20 ms (as the agents' audio
// callbacks do), through the bridge's sending side (`opLink`). The benchmark reads the frames
// as the browsers do. Reported per browser: frames per second received, frames lost, and the
// latency from the hand-over to the frame's receipt (p50, p99, worst, in microseconds).
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/operator/bridge.h"
#include "base/clock.h"
#include "base/sync.h"
#include "http/server.h"
#include "http/testing/loopback.h"
#include "ws/conn.h"

namespace {

namespace http = orbalt::http;
namespace base = orbalt::base;
namespace ws = orbalt::ws;
using orbalt::app::opLink;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrame = 320;

// One browser: its socket after the handshake and the server's side of the connection.
struct Browser {
  int fd = -1;
  std::shared_ptr<ws::Conn> conn;
  std::unique_ptr<opLink> link;
  std::vector<std::int64_t> latency;  // nanoseconds, one per frame received
  std::string buf;
};

bool Connect(std::uint16_t port, base::Chan<std::shared_ptr<ws::Conn>>& conns, Browser& b) {
  b.fd = orbalt::http::testing::SendToLoopback(
      port,
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  if (b.fd < 0) return false;
  std::string head;
  char ch;
  while (!head.ends_with("\r\n\r\n") && ::recv(b.fd, &ch, 1, 0) == 1) head.push_back(ch);
  auto c = conns.Recv(Clock::now() + std::chrono::seconds(10));
  if (!c) return false;
  b.conn = *c;
  b.link = std::make_unique<opLink>(b.conn, base::SystemClock());
  return true;
}

// Takes the whole binary frames out of the browser's buffer (a server's frames are unmasked,
// 320 bytes long: a 4-byte header), each stamped with its hand-over time.
void Take(Browser& b, Clock::time_point now) {
  std::size_t at = 0;
  while (b.buf.size() - at >= 4 + kFrame) {
    std::int64_t sent;
    std::memcpy(&sent, b.buf.data() + at + 4, sizeof sent);
    b.latency.push_back(now.time_since_epoch().count() - sent);
    at += 4 + kFrame;
  }
  b.buf.erase(0, at);
}

void BM_BridgeAudio(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  base::Chan<std::shared_ptr<ws::Conn>> conns(static_cast<std::size_t>(n));
  auto srv = http::Server::Start("127.0.0.1", 0, [&conns](http::Response& w, http::Request& r) {
    auto c = ws::Upgrade(w, r);
    if (!c) return;
    conns.TrySend(*c);
    // The handler's thread holds the connection's place, as the bridge's reader does.
    while ((*c)->Read()) {
    }
  });
  if (!srv) return state.SkipWithError("no server");
  std::vector<Browser> browsers(static_cast<std::size_t>(n));
  for (auto& b : browsers) {
    if (!Connect((*srv)->Port(), conns, b)) return state.SkipWithError("no connection");
  }

  constexpr int kSeconds = 5;
  constexpr int kTicks = kSeconds * 50;
  std::uint64_t sentFrames = 0;
  double cpu = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    // The media loop's stand-in: every 20 ms one frame to every bridge, on absolute deadlines.
    std::thread media([&] {
      std::string frame(kFrame, '\x11');
      auto next = Clock::now();
      for (int t = 0; t < kTicks; ++t) {
        std::this_thread::sleep_until(next);
        for (auto& b : browsers) {
          const std::int64_t now = Clock::now().time_since_epoch().count();
          std::memcpy(frame.data(), &now, sizeof now);
          b.link->Audio(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
        }
        next += std::chrono::milliseconds(20);
      }
      done = true;
    });
    const std::clock_t c0 = std::clock();
    std::vector<pollfd> fds;
    for (auto& b : browsers) fds.push_back({b.fd, POLLIN, 0});
    const auto end = Clock::now() + std::chrono::seconds(kSeconds + 2);
    char chunk[65536];
    while (Clock::now() < end) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) {
        if (done) break;
        continue;
      }
      const auto now = Clock::now();
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        const ssize_t got = ::recv(fds[i].fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got <= 0) continue;
        browsers[i].buf.append(chunk, static_cast<std::size_t>(got));
        Take(browsers[i], now);
      }
    }
    media.join();
    cpu += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    sentFrames += static_cast<std::uint64_t>(kTicks);
  }

  std::vector<std::int64_t> all;
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
  for (auto& b : browsers) {
    all.insert(all.end(), b.latency.begin(), b.latency.end());
    received += b.latency.size();
    dropped += b.link->Dropped();
  }
  std::sort(all.begin(), all.end());
  const auto pct = [&](double p) {
    return all.empty() ? 0.0 : static_cast<double>(all[static_cast<std::size_t>(p * (all.size() - 1))]) / 1000;
  };
  const double seconds = static_cast<double>(state.iterations()) * kSeconds;
  state.counters["frames_per_s_per_browser"] = static_cast<double>(received) / n / seconds;
  state.counters["lost"] = static_cast<double>(sentFrames * n - received);
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["worst_us"] = all.empty() ? 0 : static_cast<double>(all.back()) / 1000;
  state.counters["cpu_cores"] = cpu / seconds;

  for (auto& b : browsers) {
    b.link->Close();
    (void)b.conn->Close();
    ::close(b.fd);
  }
  (*srv)->Close();
}
BENCHMARK(BM_BridgeAudio)->Arg(1)->Arg(10)->Arg(50)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

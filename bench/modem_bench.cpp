// The AT session: command round trips on a pseudo-terminal against a responder that answers OK
// at once (the session's own cost plus the port, not a modem's), and the line reader splitting
// a megabyte read in 1,024-byte pieces with a 64 KiB run without line end among the lines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "modem/session.h"
#include "serialport/port.h"

namespace {

using namespace std::chrono_literals;
namespace modem = orbalt::modem;

// Answers every command (anything ended by CR) with OK, on its own thread.
class Responder {
 public:
  Responder() {
    int m = -1, s = -1;
    termios t{};
    ::cfmakeraw(&t);
    ::openpty(&m, &s, nullptr, &t, nullptr);
    master_.Reset(m);
    slave_.Reset(s);
    path_ = ::ttyname(s);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  const std::string& Path() const { return path_; }

 private:
  void run(std::stop_token st) {
    char buf[1024];
    while (!st.stop_requested()) {
      pollfd p{master_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(master_.Get(), buf, sizeof buf);
      if (n <= 0) continue;
      const auto crs = std::count(buf, buf + n, '\r');
      for (long i = 0; i < crs; ++i) (void)!::write(master_.Get(), "\r\nOK\r\n", 6);
    }
  }

  orbalt::base::Fd master_, slave_;
  std::string path_;
  std::jthread thread_;
};

void BM_CmdRoundTrip(benchmark::State& state) {
  Responder r;
  auto port = orbalt::serialport::Open(r.Path());
  if (!port) {
    state.SkipWithError(port.error().Message().c_str());
    return;
  }
  modem::Session s("bench", std::move(*port));
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = s.Cmd("AT", 3s);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!reply.Ok()) {
      state.SkipWithError(reply.Err->Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());  // commands
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}
BENCHMARK(BM_CmdRoundTrip)->UseRealTime()->MinTime(2.0);

void BM_LineSplit(benchmark::State& state) {
  std::string data;
  while (data.size() < (1 << 19)) data += "\r\n+CSQ: 17,99\r\n\r\nOK\r\n\r\n^RSSI: 17\r\n+CMGL: 2,1,,23\r\n";
  data += std::string(64 * 1024 - 2, 'x') + "\r\n";  // a 64 KiB run before its line end
  while (data.size() < (1 << 20)) data += "\r\n^CEND:1,35,104,16\r\n";
  data.resize(1 << 20);
  std::size_t lines = 0;
  for (auto _ : state) {
    modem::LineReader r;
    for (std::size_t at = 0; at < data.size(); at += 1024) {
      r.Feed(std::string_view(data).substr(at, 1024), [&](std::string_view) { ++lines; }, [] {});
    }
  }
  benchmark::DoNotOptimize(lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_LineSplit);

}  // namespace

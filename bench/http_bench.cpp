// Server-sent events fanned out to many open streams: each stream is a connection thread that
// waits on its own queue and writes each event as one chunk. A publisher offers one event of
// 200 bytes to every queue ten times a second (drops on a full queue, as the event hub does);
// one client thread reads every stream over epoll. Reported: the time from the offer to the
// last stream's receipt of that event (p50, p99, max), and the server's CPU in cores (the
// process's CPU less the client thread's, over the run).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/sync.h"
#include "http/server.h"

namespace {

namespace http = orbalt::http;
namespace base = orbalt::base;
using Clock = std::chrono::steady_clock;

struct Event {
  std::string data;
};
using Queue = base::Chan<std::shared_ptr<const Event>>;

// The subscribers, as the application's event hub keeps them.
class Hub {
 public:
  std::shared_ptr<Queue> Subscribe() {
    auto q = std::make_shared<Queue>(64);
    std::lock_guard g(mu_);
    queues_.push_back(q);
    return q;
  }
  void Unsubscribe(const std::shared_ptr<Queue>& q) {
    std::lock_guard g(mu_);
    std::erase(queues_, q);
  }
  std::size_t Size() {
    std::lock_guard g(mu_);
    return queues_.size();
  }
  void Publish(const std::shared_ptr<const Event>& e) {
    std::vector<std::shared_ptr<Queue>> qs;
    {
      std::lock_guard g(mu_);
      qs = queues_;
    }
    for (auto& q : qs) q->TrySend(e);
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Queue>> queues_;
};

double ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ProcessCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

void BM_EventFanOut(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const int seconds = 10;
  const int perSecond = 10;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  Hub hub;
  auto started = http::Server::Start("127.0.0.1", 0, [&](http::Response& w, http::Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    auto q = hub.Subscribe();
    if (w.StartStream()) {
      while (auto e = q->Recv(Queue::kForever, w.Stop())) {
        if (!w.Write((*e)->data)) break;
      }
    }
    hub.Unsubscribe(q);
  });
  if (!started) {
    state.SkipWithError(started.error().Message().c_str());
    return;
  }
  auto& srv = **started;
  if (srv.Cap() < static_cast<std::size_t>(streams)) {
    state.SkipWithError("мало дескрипторов для стольких потоков");
    return;
  }

  // The clients: connected and subscribed before the clock starts.
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  while (hub.Size() < static_cast<std::size_t>(streams)) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const int events = seconds * perSecond;
  std::vector<Clock::time_point> offered(static_cast<std::size_t>(events));
  std::vector<Clock::time_point> last(static_cast<std::size_t>(events));
  std::vector<int> receipts(static_cast<std::size_t>(events), 0);
  std::atomic<bool> stop{false};
  double clientCPU = 0;
  std::thread reader([&] {
    const double cpu0 = ThreadCPU();
    std::vector<std::string> pending(static_cast<std::size_t>(streams));
    epoll_event evs[256];
    char buf[65536];
    while (!stop.load()) {
      const int n = epoll_wait(ep, evs, 256, 50);
      const auto now = Clock::now();
      for (int k = 0; k < n; ++k) {
        const std::uint32_t i = evs[k].data.u32;
        const ssize_t got = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) continue;
        std::string& p = pending[i];
        p.append(buf, static_cast<std::size_t>(got));
        std::size_t pos;
        while ((pos = p.find("data: ")) != std::string::npos) {
          const std::size_t end = p.find(' ', pos + 6);
          if (end == std::string::npos) break;
          const int seq = std::stoi(p.substr(pos + 6, end - pos - 6));
          p.erase(0, end);
          if (seq >= 0 && seq < events) {
            last[static_cast<std::size_t>(seq)] = now;
            ++receipts[static_cast<std::size_t>(seq)];
          }
        }
      }
    }
    clientCPU = ThreadCPU() - cpu0;
  });

  for (auto _ : state) {
    const double cpu0 = ProcessCPU();
    const auto t0 = Clock::now();
    auto next = t0;
    for (int seq = 0; seq < events; ++seq) {
      std::this_thread::sleep_until(next);
      std::string data = fmt::format("event: bench\ndata: {} ", seq);
      data.resize(198, 'x');
      data += "\n\n";
      offered[static_cast<std::size_t>(seq)] = Clock::now();
      hub.Publish(std::make_shared<const Event>(Event{std::move(data)}));
      next += std::chrono::milliseconds(1000 / perSecond);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    reader.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = ProcessCPU() - cpu0 - clientCPU;
    state.SetIterationTime(wall);

    std::vector<double> lat;
    int lost = 0;
    for (int seq = 0; seq < events; ++seq) {
      if (receipts[static_cast<std::size_t>(seq)] != streams) ++lost;
      lat.push_back(std::chrono::duration<double, std::milli>(last[static_cast<std::size_t>(seq)] -
                                                               offered[static_cast<std::size_t>(seq)])
                        .count());
    }
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) { return lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * lat.size()))]; };
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["max_ms"] = lat.back();
    state.counters["server_cpu_cores"] = cpu / wall;
    state.counters["events_not_everywhere"] = lost;
  }
  srv.Close();
  for (int fd : fds) close(fd);
  close(ep);
}
BENCHMARK(BM_EventFanOut)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

// The softphone bridge's audio path per browser, end to end: N calls (1, 10, 50, 100), each
// held by a real embedded SIP agent (`softphone::Start`, its RTP on the process's media I/O loop,
// at real-time priority as the exchange runs it, from a port pool like the operators' own),
// whose far end is a plain UDP socket of the benchmark. One sender thread (at real-time priority
// too: it stands for the network) sends every call a 20 ms G.711 packet on absolute deadlines,
// the calls' sends spread evenly over the 20 ms; the agent decodes it on the media loop and its
// audio callback hands the PCM to the bridge's sending side (`opLink`), as the bridge's
// own callback does (the attached sender looked up under the bridge's lock); `opLink` writes it
// to a real WebSocket on loopback, upgraded by the HTTP server, which the benchmark reads as the
// browsers do.
//
// The agents register at, and place their calls through, a scripted exchange of the benchmark
// on the system's own SIP transport: it answers every request 200 and offers the call's far-end
// socket in its SDP, so that the RTP goes straight from the benchmark's socket to the agent's,
// as it goes from the exchange's RTP session to the agent in service. The exchange's engine is
// not on this path, and its call set-up is not what is measured.
//
// Each packet carries its call and its sequence number in the first 8 code bytes (µ-law codes
// 0x10-0x1f, which decode to 16 distinct samples), so the receiving browser knows which packet
// every frame is. Latency runs from the packet's send, stamped just before `sendto`, to the
// frame's receipt, stamped by the kernel as the frame reaches the browser's socket
// (SO_TIMESTAMPNS; frames read together all take the latest one's stamp), so the benchmark's
// own reader waking up is not counted; every stamp is of the wall clock, the kernel's. On
// loopback the kernel puts the datagram on the agent's socket within the `sendto` itself, so the
// send stamp stands for the arrival at the agent's socket (the system call's few microseconds
// earlier; the agent's socket is the agent's own and is not stamped). The audio callback, the
// benchmark's copy of the bridge's, also stamps its hand-over to `opLink`, which splits the
// latency in two: the media loop's part (the socket, the loop's gathering pass, decoding) and
// the bridge's (the sender's queue and wake-up, the WebSocket write over loopback).
//
// Reported: frames per second per browser (the mean and the worst browser), frames lost (sent
// and never received, or received by the wrong browser), frames the bridge's sender dropped
// because a browser fell behind, latency p50, p99 and worst in microseconds (whole, then
// "agent_" to the hand-over and "ws_" from it), and processor cores used: the whole process's
// time over the wall time of the run, and the same without the benchmark's own sender and
// reader threads (what the agents, the media loop and the bridge cost).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/operator/bridge.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/sync.h"
#include "g711/g711.h"
#include "http/server.h"
#include "http/testing/loopback.h"
#include "process.h"
#include "rtp/session.h"
#include "sip/message.h"
#include "sip/sdp.h"
#include "sip/transport.h"
#include "softphone/messages.h"
#include "softphone/phone.h"
#include "ws/conn.h"

namespace {

namespace base = orbalt::base;
namespace g711 = orbalt::g711;
namespace http = orbalt::http;
namespace rtp = orbalt::rtp;
namespace sip = orbalt::sip;
namespace softphone = orbalt::softphone;
namespace ws = orbalt::ws;
using orbalt::app::opLink;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kCodes = 160;  // one 20 ms G.711 packet
constexpr std::size_t kFrame = 2 * kCodes;
constexpr auto kPeriod = 20ms;
constexpr int kSeconds = 10;
constexpr int kTicks = kSeconds * 50;
constexpr int kMarks = 8;  // code bytes that carry the call (2 nibbles) and the sequence (6)

// The agents' RTP ports: a pool of this program's own above the test programs' ranges and the
// other benchmarks' (50000 to 57000), apart per process so that runs side by side do not meet.
std::shared_ptr<rtp::Ports> AgentPorts() {
  static const auto ports = [] {
    const int base = 57000 + static_cast<int>(getpid() % 5) * 400;
    return rtp::NewPorts(base, base + 398);
  }();
  return ports;
}

// A UDP socket on loopback at a port the system picks.
int LoopbackSocket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

// The marks in the packet's codes and their samples after decoding: code 0x10 + v carries v.
struct Marks {
  std::array<std::int16_t, 16> sample{};
  Marks() {
    for (std::uint8_t v = 0; v < 16; ++v) {
      const std::uint8_t code = 0x10 + v;
      const auto pcm = g711::Decode(g711::kPCMU, std::span(&code, 1));
      std::memcpy(&sample[v], pcm.data(), 2);
    }
  }
  static void Put(std::uint8_t* codes, int call, int seq) {
    const std::uint32_t v =
        static_cast<std::uint32_t>(call) << 24 | static_cast<std::uint32_t>(seq);
    for (int i = 0; i < kMarks; ++i)
      codes[i] = static_cast<std::uint8_t>(0x10 + (v >> (28 - 4 * i) & 0xf));
  }
  // The call and sequence of a received frame; false when a sample carries no mark.
  bool Get(const std::uint8_t* pcm, int& call, int& seq) const {
    std::uint32_t v = 0;
    for (int i = 0; i < kMarks; ++i) {
      std::int16_t s;
      std::memcpy(&s, pcm + 2 * i, 2);
      const auto it = std::find(sample.begin(), sample.end(), s);
      if (it == sample.end()) return false;
      v = v << 4 | static_cast<std::uint32_t>(it - sample.begin());
    }
    call = static_cast<int>(v >> 24);
    seq = static_cast<int>(v & 0xffffff);
    return true;
  }
};

// When each packet was sent, and when its agent handed its audio to the bridge, by call and
// sequence: written by the sender and the media loop, read by the browsers' reader.
struct Stamps {
  explicit Stamps(int calls)
      : sent(static_cast<std::size_t>(calls) * kTicks),
        handed(static_cast<std::size_t>(calls) * kTicks) {}
  static std::size_t At(int call, int seq) { return static_cast<std::size_t>(call) * kTicks + seq; }
  std::vector<std::atomic<std::int64_t>> sent, handed;
};

// Nanoseconds of the wall clock, which the kernel's receive stamps use too.
std::int64_t Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Reads what the browser's socket holds; `at` gets the kernel's stamp of the latest segment in
// it (the time of the read where the kernel gives none).
ssize_t ReadStamped(int fd, char* buf, std::size_t size, std::int64_t& at) {
  iovec iov{buf, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  at = Now();
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(cm), sizeof ts);
      at = std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    }
  }
  return got;
}

// One call: the agent, its far end, and the browser the bridge feeds.
struct Call {
  std::string ext;
  // The far end.
  int rtpFd = -1;
  std::uint16_t rtpPort = 0;
  std::atomic<int> agentPort{0};  // the agent's RTP port, from its offer
  // The bridge: the attached browser's sender, looked up under `mu` by the audio callback.
  std::mutex mu;
  std::shared_ptr<opLink> link;
  std::shared_ptr<softphone::Phone> phone;
  // The browser.
  int fd = -1;
  std::shared_ptr<ws::Conn> conn;
  std::string buf;
  // Nanoseconds, one per frame received: from the send to the receipt, to the agent's hand-over,
  // and from the hand-over to the receipt.
  std::vector<std::int64_t> latency, toAgent, toBrowser;
  std::uint64_t misrouted = 0;

  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    if (fd >= 0) ::close(fd);
    if (rtpFd >= 0) ::close(rtpFd);
  }
};

// The exchange the agents talk to: every REGISTER, BYE and OPTIONS answered 200, every INVITE
// answered 200 with the calling agent's far end as the media address.
class Exchange {
 public:
  explicit Exchange(std::vector<std::unique_ptr<Call>>& calls) {
    for (auto& c : calls) byExt_[c->ext] = c.get();
  }
  ~Exchange() {
    if (tr_) tr_->Close();
  }
  bool Start() {
    auto t = sip::Listen("127.0.0.1:0");
    if (!t) return false;
    tr_ = *t;
    tr_->Handler = [this](sip::Msg m) { handle(std::move(m)); };
    serve_ = std::jthread([t = tr_] { t->Serve(); });
    return true;
  }
  base::Addr Addr() const { return {INADDR_LOOPBACK, tr_->LocalPort()}; }

 private:
  void handle(sip::Msg m) {
    if (!m.Request || m.Method == "ACK") return;
    sip::Msg r = sip::NewResponse(m, 200, "bench1");
    if (m.Method == "INVITE") {
      const auto it = byExt_.find(sip::URIUser(sip::AddrURI(m.Get("From"))));
      auto offer = sip::ParseSDP(m.Body);
      if (it == byExt_.end() || !offer) {
        (void)tr_->Respond(m, sip::NewResponse(m, 488, "bench1"));
        return;
      }
      it->second->agentPort = offer->Port;
      r.Add("Contact", fmt::format("<sip:2000@{}>", Addr().String()));
      r.Add("Content-Type", "application/sdp");
      r.Body = sip::BuildSDP("127.0.0.1", it->second->rtpPort, {g711::kPCMU}, 101, 1);
    }
    (void)tr_->Respond(m, std::move(r));
  }

  std::map<std::string, Call*> byExt_;  // filled before the transport starts, read-only after
  std::shared_ptr<sip::Transport> tr_;
  std::jthread serve_;
};

bool ConnectBrowser(std::uint16_t port, base::Chan<std::shared_ptr<ws::Conn>>& conns, Call& c) {
  c.fd = http::testing::SendToLoopback(
      port,
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  if (c.fd < 0) return false;
  std::string head;
  char ch;
  while (!head.ends_with("\r\n\r\n") && ::recv(c.fd, &ch, 1, 0) == 1) head.push_back(ch);
  const int on = 1;
  ::setsockopt(c.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  auto conn = conns.Recv(Clock::now() + 10s);
  if (!conn) return false;
  c.conn = *conn;
  c.link = std::make_shared<opLink>(c.conn, base::SystemClock());
  return true;
}

// Starts the agent with the bridge's callbacks and places its call; the agent's start returns
// once it is registered.
bool StartAgent(Call& c, int self, const base::Addr& exchange, const Marks& marks, Stamps& stamps) {
  auto onState = [&c](const softphone::State& s) {
    std::shared_ptr<opLink> to;
    {
      std::lock_guard g(c.mu);
      to = c.link;
    }
    if (to) to->Text(softphone::PhoneMessage(s));
  };
  auto onAudio = [&c, self, &marks, &stamps](std::span<const std::uint8_t> pcm) {
    // The benchmark's one addition to the bridge's callback: the time of the hand-over.
    int call = 0, seq = 0;
    if (pcm.size() >= 2 * kMarks && marks.Get(pcm.data(), call, seq) && call == self &&
        seq < kTicks) {
      stamps.handed[Stamps::At(call, seq)].store(Now(), std::memory_order_release);
    }
    std::shared_ptr<opLink> to;
    {
      std::lock_guard g(c.mu);
      to = c.link;
    }
    if (to) to->Audio(pcm);
  };
  auto p = softphone::Start(
      c.ext, "s3cret", exchange, AgentPorts(), onState, onAudio, [](std::string_view) {}, "");
  if (!p) return false;
  c.phone = *p;
  return static_cast<bool>(c.phone->Call("2000"));
}

// Takes the whole frames out of the browser's buffer (a server's frames are unmasked); each
// binary one is a frame of audio, the rest (the agent's state, pings) are passed over.
void Take(Call& c, int self, const Marks& marks, const Stamps& stamps, std::int64_t now) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t left = c.buf.size() - at;
    if (left < 2) break;
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.buf.data() + at);
    std::size_t head = 2, len = p[1] & 0x7f;
    if (len == 126) {
      if (left < 4) break;
      head = 4;
      len = std::size_t(p[2]) << 8 | p[3];
    } else if (len == 127) {
      if (left < 10) break;
      head = 10;
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
    }
    if (left < head + len) break;
    int call = 0, seq = 0;
    if ((p[0] & 0x0f) == ws::kBinary && len >= 2 * kMarks && marks.Get(p + head, call, seq)) {
      if (call != self || seq >= kTicks) {
        ++c.misrouted;
      } else {
        const auto at = Stamps::At(call, seq);
        const std::int64_t sent = stamps.sent[at].load(std::memory_order_acquire);
        const std::int64_t handed = stamps.handed[at].load(std::memory_order_acquire);
        c.latency.push_back(now - sent);
        c.toAgent.push_back(handed - sent);
        c.toBrowser.push_back(now - handed);
      }
    }
    at += head + len;
  }
  c.buf.erase(0, at);
}

double ThreadSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_BridgeAudio(benchmark::State& state) {
  raiseFileLimit();
  // As the exchange does at its start: the media loop, started with the first agent's call,
  // runs at real-time priority where the system allows it.
  base::AllowRealTime(true);
  const int n = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < n; ++i) {
    calls.push_back(std::make_unique<Call>());
    calls.back()->ext = std::to_string(1000 + i);
    calls.back()->rtpFd = LoopbackSocket(calls.back()->rtpPort);
    if (calls.back()->rtpFd < 0) return state.SkipWithError("no far-end socket");
  }
  Exchange exchange(calls);
  if (!exchange.Start()) return state.SkipWithError("no SIP transport");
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
  // Whatever the set-up reached is closed before the server and the exchange go: the agents
  // (side by side, since each waits for its un-registration), then the browsers.
  struct Cleanup {
    std::vector<std::unique_ptr<Call>>& calls;
    http::Server& srv;
    ~Cleanup() {
      std::vector<std::jthread> closing;
      for (auto& c : calls) {
        if (c->phone) closing.emplace_back([p = c->phone] { p->Close(); });
      }
      closing.clear();
      for (auto& c : calls) {
        if (c->link) c->link->Close();
        if (c->conn) (void)c->conn->Close();
      }
      srv.Close();
    }
  } cleanup{calls, **srv};

  const Marks marks;
  Stamps stamps(n);
  for (int i = 0; i < n; ++i) {
    Call& c = *calls[static_cast<std::size_t>(i)];
    if (!ConnectBrowser((*srv)->Port(), conns, c)) {
      return state.SkipWithError("no browser connection");
    }
    if (!StartAgent(c, i, exchange.Addr(), marks, stamps)) {
      return state.SkipWithError("the agent did not start or call");
    }
  }
  const auto setUp = Clock::now() + 30s;
  for (auto& c : calls) {
    while (c->phone->State().Status != "talking" || c->agentPort == 0) {
      if (Clock::now() > setUp) return state.SkipWithError("a call was not answered");
      std::this_thread::sleep_for(10ms);
    }
  }

  std::array<std::uint8_t, kCodes> tone{};
  {
    std::array<std::int16_t, kCodes> pcm{};
    for (std::size_t i = 0; i < kCodes; ++i)
      pcm[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 400 * double(i) / 8000));
    g711::EncodeTo(g711::kPCMU,
                   std::span(reinterpret_cast<const std::uint8_t*>(pcm.data()), kFrame), tone);
  }
  for (auto& c : calls) {
    c->latency.reserve(kTicks);
    c->toAgent.reserve(kTicks);
    c->toBrowser.reserve(kTicks);
  }

  base::Fd ep(::epoll_create1(EPOLL_CLOEXEC));
  for (int i = 0; i < n; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    if (::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, calls[static_cast<std::size_t>(i)]->fd, &ev) != 0) {
      return state.SkipWithError("no epoll");
    }
  }

  double wall = 0, cpuAll = 0, cpuOurs = 0;
  std::size_t expected = 0;
  for (auto _ : state) {
    expected += kTicks;
    std::atomic<bool> done{false};
    std::atomic<double> senderCPU{0};
    const CPU cpu0 = cpuTimes();
    const double reader0 = ThreadSeconds();
    const auto t0 = Clock::now();
    // The far ends: call i sends at i/n of the period, every period on its absolute deadline.
    std::jthread sender([&] {
      // The far ends stand for the network: a send is not held up between its stamp and the
      // packet's departure by whatever else the machine runs.
      base::RaiseToRealTime(1);
      std::array<std::uint8_t, 12 + kCodes> pkt{};
      std::copy(tone.begin(), tone.end(), pkt.begin() + 12);
      const auto start = Clock::now() + 5ms;
      for (int t = 0; t < kTicks; ++t) {
        for (int i = 0; i < n; ++i) {
          std::this_thread::sleep_until(start + t * kPeriod +
                                        std::chrono::microseconds(kPeriod) * i / n);
          Call& c = *calls[static_cast<std::size_t>(i)];
          const auto seq = static_cast<std::uint16_t>(t);
          const auto ts = static_cast<std::uint32_t>(t) * kCodes;
          const auto ssrc = static_cast<std::uint32_t>(0x5eed0000 + i);
          pkt[0] = 0x80;
          pkt[1] = static_cast<std::uint8_t>(g711::kPCMU | (t == 0 ? 0x80 : 0));
          pkt[2] = static_cast<std::uint8_t>(seq >> 8);
          pkt[3] = static_cast<std::uint8_t>(seq);
          for (int k = 0; k < 4; ++k) {
            pkt[4 + k] = static_cast<std::uint8_t>(ts >> (24 - 8 * k));
            pkt[8 + k] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * k));
          }
          Marks::Put(pkt.data() + 12, i, t);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          to.sin_port = htons(static_cast<std::uint16_t>(c.agentPort.load()));
          stamps.sent[Stamps::At(i, t)].store(Now(), std::memory_order_release);
          ::sendto(c.rtpFd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
        }
      }
      senderCPU = ThreadSeconds();
      done = true;
    });

    // The browsers: read until every frame came, or a second after the last send.
    const std::size_t want = expected * static_cast<std::size_t>(n);
    std::size_t have = 0;
    for (auto& c : calls) have += c->latency.size() + c->misrouted;
    std::optional<Clock::time_point> tail;
    char chunk[65536];
    std::array<epoll_event, 128> ready{};
    while (have < want) {
      if (done && !tail) tail = Clock::now() + 1s;
      if (tail && Clock::now() > *tail) break;
      const int k = ::epoll_wait(ep.Get(), ready.data(), static_cast<int>(ready.size()), 100);
      for (int e = 0; e < k; ++e) {
        Call& c = *calls[ready[static_cast<std::size_t>(e)].data.u32];
        std::int64_t now = 0;
        const ssize_t got = ReadStamped(c.fd, chunk, sizeof chunk, now);
        if (got <= 0) continue;
        const std::size_t before = c.latency.size() + c.misrouted;
        c.buf.append(chunk, static_cast<std::size_t>(got));
        Take(c, static_cast<int>(ready[static_cast<std::size_t>(e)].data.u32), marks, stamps, now);
        have += c.latency.size() + c.misrouted - before;
      }
    }
    sender.join();
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    const double all = (cpuTimes() - cpu0).all;
    cpuAll += all;
    cpuOurs += all - senderCPU - (ThreadSeconds() - reader0);
  }

  // Percentiles in microseconds of one stretch of every browser.
  const auto spread = [&](std::vector<std::int64_t> Call::*part, const std::string& name) {
    std::vector<std::int64_t> all;
    for (auto& c : calls) all.insert(all.end(), ((*c).*part).begin(), ((*c).*part).end());
    std::sort(all.begin(), all.end());
    const auto pct = [&](double p) {
      const auto i = static_cast<std::size_t>(p * static_cast<double>(all.size() - 1));
      return all.empty() ? 0.0 : static_cast<double>(all[i]) / 1000;
    };
    state.counters[name + "p50_us"] = pct(0.50);
    state.counters[name + "p99_us"] = pct(0.99);
    state.counters[name + "worst_us"] = pct(1);
  };
  std::uint64_t received = 0, misrouted = 0, dropped = 0;
  double worstRate = 1e9;
  const double seconds = static_cast<double>(state.iterations()) * kTicks *
                         std::chrono::duration<double>(kPeriod).count();
  for (auto& c : calls) {
    received += c->latency.size();
    misrouted += c->misrouted;
    dropped += c->link->Dropped();
    worstRate = std::min(worstRate, static_cast<double>(c->latency.size()) / seconds);
  }
  const auto sentFrames =
      static_cast<std::uint64_t>(state.iterations()) * kTicks * static_cast<std::uint64_t>(n);
  state.counters["frames_per_s_per_browser"] = static_cast<double>(received) / n / seconds;
  state.counters["frames_per_s_worst_browser"] = worstRate;
  state.counters["lost"] = static_cast<double>(sentFrames) - static_cast<double>(received);
  state.counters["misrouted"] = static_cast<double>(misrouted);
  state.counters["dropped"] = static_cast<double>(dropped);
  spread(&Call::latency, "");
  spread(&Call::toAgent, "agent_");
  spread(&Call::toBrowser, "ws_");
  state.counters["cpu_cores"] = cpuAll / wall;
  state.counters["cpu_cores_bridge"] = cpuOurs / wall;
}
BENCHMARK(BM_BridgeAudio)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

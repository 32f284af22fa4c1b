// A scripted exchange for the agent's tests: a SIP transport on loopback that keeps every request
// the agent sends, answers what the test tells it to, and sends the agent requests of its own;
// plus a far end's RTP socket. The test and the agent share one FakeClock.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/testutil/process.h"
#include "rtp/session.h"
#include "sip/digest.h"
#include "sip/message.h"
#include "sip/transport.h"
#include "softphone/phone.h"

namespace orbalt::softphone::testing {

// A port range of this test program's own (programs run side by side), above the ports the load
// benchmark of scripts/stress.sh takes beside the suite and below the kernel's ephemeral ports.
inline std::shared_ptr<rtp::Ports> OwnPorts() {
  const int base = testutil::ClaimPortRange(9000, 10, 100);
  return rtp::NewPorts(base, base + 98);
}

using namespace std::chrono_literals;

class Server {
 public:
  explicit Server(base::Clock& clock) : auth("orbalt", clock), clock_(clock) {
    sip::TransportOptions o;
    o.clock = &clock;
    // One worker takes the requests in the order they came: Drain relies on it.
    o.workers = 1;
    auto t = sip::Listen("127.0.0.1:0", o);
    EXPECT_TRUE(t) << t.error().Message();
    tr = *t;
    tr->Handler = [this](sip::Msg m) { onMsg(std::move(m)); };
    tr->Log = [this](std::string_view dir, const base::Addr&, const sip::Msg& m, std::string_view) {
      if (dir != "<<" || !m.Request) return;
      std::lock_guard g(mu_);
      ++copies_[m.Method];
    };
    serve_ = std::jthread([t = tr] { t->Serve(); });
  }
  ~Server() { tr->Close(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  base::Addr Addr() const { return {INADDR_LOOPBACK, tr->LocalPort()}; }

  // From now on every request of `method` is answered `status` by the server itself; 0 stops.
  void AutoAnswer(const std::string& method, int status) {
    std::lock_guard g(mu_);
    auto_[method] = status;
  }

  // The next request of `method` not taken yet (repeats of one request skipped), waiting for it
  // in real time.
  std::optional<sip::Msg> Next(std::string_view method, std::chrono::milliseconds limit = 10s) {
    std::optional<sip::Msg> found;
    testutil::Eventually(
        [&] {
          std::lock_guard g(mu_);
          for (auto& [m, taken] : got_) {
            if (!taken && m.Method == method) {
              taken = true;
              found = m;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  // Waits until every request that reached the server before this call has been taken in, so
  // that a count afterwards also shows what must not have come: a request the server sends
  // itself queues behind them.
  void Drain() {
    std::string id;
    {
      std::lock_guard g(mu_);
      id = fmt::format("drain-{}", ++drains_);
    }
    EXPECT_TRUE(tr->Send(
        NewRequest("OPTIONS", id, "<sip:pbx@127.0.0.1>;tag=d", "<sip:pbx@127.0.0.1>", 1), Addr()));
    EXPECT_TRUE(testutil::Eventually([&] {
      std::lock_guard g(mu_);
      return drained_.contains(id);
    }));
  }
  // The clock's time when the request of `method` with this CSeq number came.
  std::optional<base::Clock::TimePoint> At(std::string_view method, std::int64_t cseq) {
    std::lock_guard g(mu_);
    for (const auto& [m, at] : at_) {
      if (m.Method == method && m.CSeq().first == cseq) return at;
    }
    return std::nullopt;
  }
  // How many requests of `method` the server answered by itself.
  int AutoAnswered(const std::string& method) {
    std::lock_guard g(mu_);
    return answered_[method];
  }
  // How many copies of requests of `method` came so far, repeats included.
  int Copies(const std::string& method) {
    std::lock_guard g(mu_);
    return copies_[method];
  }
  // How many distinct requests of `method` came so far.
  int Count(std::string_view method) {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& e : got_) n += e.first.Method == method ? 1 : 0;
    return n;
  }

  // Answers `req` with `status`, a To tag of the server's and whatever `fill` adds.
  void Reply(const sip::Msg& req, int status, const std::function<void(sip::Msg&)>& fill = {}) {
    sip::Msg r = sip::NewResponse(req, status, status > 100 ? tag : "");
    if (fill) fill(r);
    EXPECT_TRUE(tr->Respond(req, std::move(r)));
  }
  // Answers `req` with a digest challenge: 401 with WWW-Authenticate or 407 with
  // Proxy-Authenticate.
  void Challenge(const sip::Msg& req, int status) {
    Reply(req, status, [&](sip::Msg& r) {
      r.Add(status == 401 ? "WWW-Authenticate" : "Proxy-Authenticate", auth.Challenge(false));
    });
  }
  // Whether `req` carries a valid digest answer for `user` with `password`.
  bool Authorized(const sip::Msg& req, std::string_view header, const std::string& user, const std::string& password) {
    auto out = auth.Check(req.Get(header), req.Method, [&](std::string_view u) -> std::optional<std::string> {
      if (u == user) return password;
      return std::nullopt;
    });
    return out.result == sip::CheckResult::kValid;
  }

  // A request from the server to the agent at `to`, inside the dialog the INVITE `inv` opened
  // when given (From and To swapped for a request of the agent's own).
  sip::Msg NewRequest(std::string_view method, std::string_view callID, std::string_view from, std::string_view to,
                      std::int64_t cseq) {
    sip::Msg m;
    m.Request = true;
    m.Method = std::string(method);
    m.URI = "sip:op@127.0.0.1";
    m.Add("Via", fmt::format("SIP/2.0/UDP {};branch={}", Addr().String(), sip::NewBranch()));
    m.Add("Max-Forwards", "70");
    m.Add("From", from);
    m.Add("To", to);
    m.Add("Call-ID", callID);
    m.Add("CSeq", fmt::format("{} {}", cseq, method));
    m.Add("Contact", fmt::format("<sip:pbx@{}>", Addr().String()));
    return m;
  }
  std::shared_ptr<sip::ClientTx> Send(sip::Msg req, base::Addr to) { return tr->Request(std::move(req), to); }

  // The final response of `tx`, waiting for it in real time.
  static std::optional<sip::Msg> Final(const std::shared_ptr<sip::ClientTx>& tx, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto m = tx->Responses().TryRecv();
      if (!m) {
        if (tx->Responses().Drained()) return std::nullopt;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (m->Status >= 200) return m;
    }
    return std::nullopt;
  }

  std::shared_ptr<sip::Transport> tr;
  sip::Auth auth;
  const std::string tag = "srvtag1";

 private:
  void onMsg(sip::Msg m) {
    if (!m.Request) return;
    int status = 0;
    {
      std::lock_guard g(mu_);
      const std::string key = fmt::format("{}|{}|{}", m.CallID(), m.Get("CSeq"), m.Branch());
      if (!seen_.insert(key).second) return;
      if (m.CallID().starts_with("drain-")) {
        drained_.insert(std::string(m.CallID()));
        return;
      }
      got_.emplace_back(m, false);
      at_.emplace_back(m, clock_.Now());
      if (auto it = auto_.find(m.Method); it != auto_.end()) status = it->second;
    }
    if (status == 0 || m.Method == "ACK") return;
    {
      // Counted before it goes: whoever the answer reaches finds it counted.
      std::lock_guard g(mu_);
      ++answered_[m.Method];
    }
    // The server may be closing by now: its answer is then lost, as on a real network.
    (void)tr->Respond(m, sip::NewResponse(m, status, tag));
  }

  base::Clock& clock_;
  std::mutex mu_;
  std::vector<std::pair<sip::Msg, base::Clock::TimePoint>> at_;
  std::map<std::string, int> auto_;
  std::map<std::string, int> answered_;
  std::map<std::string, int> copies_;
  std::set<std::string> seen_;
  int drains_ = 0;
  std::set<std::string> drained_;
  std::vector<std::pair<sip::Msg, bool>> got_;
  std::jthread serve_;
};

// The far end's RTP socket on loopback.
class MediaPeer {
 public:
  MediaPeer() { fd_ = testutil::LoopbackUDP(port); }
  ~MediaPeer() { ::close(fd_); }
  MediaPeer(const MediaPeer&) = delete;
  MediaPeer& operator=(const MediaPeer&) = delete;

  // The next packet, within `limit`.
  std::optional<std::vector<std::uint8_t>> Recv(std::chrono::milliseconds limit = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(2048);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  void SendTo(std::span<const std::uint8_t> data, int toPort) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(toPort));
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  // A description of this socket offering `pts`.
  std::string SDP(const std::vector<int>& pts, int dtmf = 101, std::string_view ip = "127.0.0.1") const {
    return sip::BuildSDP(ip, port, pts, dtmf, 1);
  }

  std::uint16_t port = 0;

 private:
  int fd_ = -1;
};

}  // namespace orbalt::softphone::testing

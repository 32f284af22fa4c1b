// Shared pieces of the engine's tests: an engine on loopback with an injected clock, a peer
// socket that reads the engine's answers, fakes of the guard, a leg and its owner, and SIPp.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/wav.h"
#include "base/clock.h"
#include "base/testutil/clock_task.h"
#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"
#include "pbx/pbx.h"
#include "sip/digest.h"
#include "sip/message.h"
#include "store/cdr.h"

namespace orbalt::pbx::testing {

using namespace std::chrono_literals;

// Polls `pred` in real time until it holds or `limit` passes: for effects of other processes
// and threads that the test cannot be told about. The rules of waiting in tests:
// - Wait for the state or event itself with a generous limit, then assert its content and
//   order; never read state another thread is still producing without waiting for it.
// - The limit only ends a test that has already failed: it is never the measure of a behaviour
//   (use the injected clock), and a short limit never stands for "nothing happens" (check that
//   after something that must come later has come, or with the clock settled).
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
  return testutil::Eventually(pred, limit);
}

// How long the test phones and lines wait for what the engine must send them: long enough for
// a sanitizer build on two busy cores, and only ever spent when the test has failed.
inline constexpr std::chrono::milliseconds kPeerWait = 30s;

class FakeGuard : public Guard {
 public:
  bool Allowed(std::string_view ip) override {
    std::lock_guard g(mu);
    return !refused.contains(std::string(ip));
  }
  void Failed(std::string_view ip, std::string_view reason) override {
    std::lock_guard g(mu);
    failed.emplace_back(std::string(ip), std::string(reason));
  }
  void Succeeded(std::string_view ip) override {
    std::lock_guard g(mu);
    succeeded.emplace_back(ip);
  }
  void Refuse(std::string ip) {
    std::lock_guard g(mu);
    refused.insert(std::move(ip));
  }
  std::vector<std::pair<std::string, std::string>> Failures() {
    std::lock_guard g(mu);
    return failed;
  }
  std::vector<std::string> Successes() {
    std::lock_guard g(mu);
    return succeeded;
  }

 private:
  std::mutex mu;
  std::set<std::string> refused;
  std::vector<std::pair<std::string, std::string>> failed;
  std::vector<std::string> succeeded;
};

// Collects the event log.
class LogSink {
 public:
  std::function<void(std::string_view)> Hook() {
    return [this](std::string_view line) {
      std::lock_guard g(mu);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard g(mu);
    return lines;
  }
  int Count(std::string_view part) {
    std::lock_guard g(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard g(mu);
    lines.clear();
  }

 private:
  std::mutex mu;
  std::vector<std::string> lines;
};

// Collects the call records.
class CDRSink {
 public:
  std::function<void(const store::CDR&)> Hook() {
    return [this](const store::CDR& r) {
      std::lock_guard g(mu);
      records.push_back(r);
    };
  }
  std::vector<store::CDR> Records() {
    std::lock_guard g(mu);
    return records;
  }
  void Clear() {
    std::lock_guard g(mu);
    records.clear();
  }
  // The first record of this direction ("in", "out", "internal").
  std::optional<store::CDR> Of(std::string_view dir) {
    std::lock_guard g(mu);
    for (const auto& r : records) {
      if (r.dir == dir) return r;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu;
  std::vector<store::CDR> records;
};

// A UDP socket on loopback standing for a phone or a provider: the engine's answers to the
// requests built with its address come here. Loopback delivers a datagram before sendto
// returns, so an answer sent while handle() ran is already waiting when handle() returns.
class Peer {
 public:
  Peer() {
    std::uint16_t port = 0;
    fd_ = testutil::LoopbackUDP(port);
    addr_ = *base::MakeAddr("127.0.0.1", port);
  }
  ~Peer() { close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const base::Addr& Addr() const { return addr_; }
  int Fd() const { return fd_; }

  // Sends a message, or a datagram as it is, from this socket.
  void Send(const sip::Msg& m, const base::Addr& to) {
    const std::string wire = m.Bytes();
    SendBytes({reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()}, to);
  }
  void SendBytes(std::span<const std::uint8_t> data, const base::Addr& to) {
    const sockaddr_in sa = to.Sockaddr();
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }

  // The next datagram, parsed; nothing when none arrives within `wait`.
  std::optional<sip::Msg> Recv(std::chrono::milliseconds wait = 0ms) {
    auto data = RecvBytes(wait);
    if (!data) return std::nullopt;
    auto m = sip::Parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!m) return std::nullopt;
    return *m;
  }
  // The next datagram as it came (RTP).
  std::optional<std::vector<std::uint8_t>> RecvBytes(std::chrono::milliseconds wait = 0ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(65536);
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  base::Addr addr_;
};

// A request as a phone at `src` would send it.
inline sip::Msg Request(std::string method, const base::Addr& src, std::string callID = "",
                        std::string fromTag = "ft1", std::string toTag = "", std::int64_t cseq = 1) {
  sip::Msg m;
  m.Request = true;
  m.Method = method;
  m.URI = "sip:101@127.0.0.1";
  m.Src = src;
  m.Add("Via", fmt::format("SIP/2.0/UDP {};branch={}", src.String(), sip::NewBranch()));
  m.Add("Max-Forwards", "70");
  m.Add("From", "<sip:101@127.0.0.1>" + (fromTag.empty() ? std::string() : ";tag=" + fromTag));
  m.Add("To", "<sip:102@127.0.0.1>" + (toTag.empty() ? std::string() : ";tag=" + toTag));
  m.Add("Call-ID", callID.empty() ? sip::RandHex(8) : callID);
  m.Add("CSeq", fmt::format("{} {}", cseq, method));
  return m;
}

class FakeOwner : public legOwner {
 public:
  void legBye(const std::shared_ptr<Leg>&) override { ++byes; }
  void legCancel(const std::shared_ptr<Leg>&) override { ++cancels; }
  void legHold(const std::shared_ptr<Leg>&, bool on) override {
    std::lock_guard g(mu);
    holds.push_back(on);
  }
  void legRefer(const std::shared_ptr<Leg>&, const sip::Msg&) override { ++refers; }
  std::vector<bool> Holds() {
    std::lock_guard g(mu);
    return holds;
  }
  std::atomic<int> byes{0}, cancels{0}, refers{0};

 private:
  std::mutex mu;
  std::vector<bool> holds;
};

inline store::Extension Ext(std::string number, std::string password, std::string name = "") {
  store::Extension e;
  e.number = std::move(number);
  e.password = std::move(password);
  e.name = name.empty() ? "Номер " + e.number : std::move(name);
  return e;
}

// A small configuration: extensions 101 to 103 with passwords, SIP on a free port.
inline store::Config TestConfig() {
  store::Config cfg;
  cfg.network.sip_port = 0;
  // Test programs run side by side: each takes RTP ports from a range of its own, so that a
  // port one of them gave back is not taken by another before it checks that it is free. The
  // ranges stay below the kernel's ephemeral ports (32768 up), which the tests' peers and SIPp
  // get their ports from.
  const int base = testutil::ClaimPortRange(20000, 50, 200);
  cfg.network.rtp_min = base;
  cfg.network.rtp_max = base + 198;
  cfg.extensions.push_back(Ext("101", "s3cret"));
  cfg.extensions.push_back(Ext("102", "pass102"));
  cfg.extensions.push_back(Ext("103", "pass103"));
  return cfg;
}

// An engine on loopback whose clock stands still until the test moves it; its wall time
// starts at `wallStart` and moves with the clock. Hooks and options set on the fixture before
// Start are passed on, with the log, the guard, the data folder, the clock and the address
// filled in.
class EngineFixture : public ::testing::Test {
 protected:
  static base::Time WallStart() { return base::Time::Date(2026, 12, 6, 9, 5, 0); }

  void Start(store::Config cfg = TestConfig()) {
    Hooks hooks = extraHooks;
    hooks.Log = log.Hook();
    hooks.Guard = guard;
    hooks.DataDir = dir.Path();
    Options opts = extraOptions;
    opts.clock = engineClock != nullptr ? engineClock : &clock;
    opts.sipHost = "127.0.0.1";
    opts.mediaClock = media;
    const auto start = clock.Now();
    opts.now = [this, start] { return WallStart() + (clock.Now() - start); };
    auto p = New(std::move(cfg), std::move(hooks), std::move(opts));
    ASSERT_TRUE(p) << p.error().Message();
    pbx = *p;
  }
  void TearDown() override {
    if (pbx) pbx->Close();
  }

  // A REGISTER of `user` from `src` (without credentials).
  sip::Msg Register(const base::Addr& src, std::string_view user, std::string callID = "",
                    std::string_view contact = "", std::string_view ua = "Yealink SIP-T21P") {
    sip::Msg m;
    m.Request = true;
    m.Method = "REGISTER";
    m.URI = "sip:127.0.0.1";
    m.Src = src;
    m.Add("Via", fmt::format("SIP/2.0/UDP {};branch={};rport", src.String(), sip::NewBranch()));
    m.Add("Max-Forwards", "70");
    m.Add("From", fmt::format("<sip:{}@127.0.0.1>;tag={}", user, sip::NewTag()));
    m.Add("To", fmt::format("<sip:{}@127.0.0.1>", user));
    m.Add("Call-ID", callID.empty() ? sip::RandHex(8) + "@phone" : callID);
    m.Add("CSeq", "1 REGISTER");
    if (contact != "-") {
      m.Add("Contact", contact.empty() ? fmt::format("<sip:{}@{}>", user, src.String()) : std::string(contact));
    }
    if (!ua.empty()) m.Add("User-Agent", ua);
    return m;
  }

  // Answers the engine's challenge to `req` with `password` and returns the final answer.
  sip::Msg Authenticated(sip::Msg req, std::string_view user, std::string_view password) {
    auto first = pbx->registerReply(req);
    EXPECT_TRUE(first);
    if (!first) return {};
    EXPECT_EQ(first->Status, 401);
    const std::string challenge(first->Get("WWW-Authenticate"));
    req.Add("Authorization", sip::Answer(challenge, "REGISTER", req.URI, user, password));
    auto second = pbx->registerReply(req);
    EXPECT_TRUE(second);
    return second ? *second : sip::Msg{};
  }

  // The engine's leg for an INVITE from `peer` with this Call-ID, offering nothing, owned by
  // nobody yet; answered with 200 when `answer`.
  std::shared_ptr<Leg> IncomingLeg(const Peer& peer, const std::string& callID, std::string_view ext, bool answer) {
    auto leg = pbx->newUASLegWith(Request("INVITE", peer.Addr(), callID), ext, sip::SDP{}, 0, {});
    EXPECT_TRUE(leg) << leg.error().Message();
    if (!leg) return nullptr;
    if (answer) (*leg)->respond(200);
    return *leg;
  }

  // Moves the clock `step` at a time until `pred` holds; the clock time that took, or nothing
  // once `limit` has passed without it. Before each look at `pred` and each step, the engine
  // settles: every task the last step woke waits on the clock again or has ended, so the clock
  // never outruns the engine however slowly it runs. The engine must be at rest when this
  // starts: a task the test has just started is awaited first (its waits on the clock, with
  // AwaitWaiters, or the state it reaches, with WaitFor). `pred` reads what the engine has done;
  // what a real peer does in its own time is waited for with WaitFor, never here.
  template <class Pred>
  std::optional<base::Clock::Duration> AdvanceUntil(Pred pred, base::Clock::Duration step,
                                                    base::Clock::Duration limit) {
    const auto start = clock.Now();
    for (;;) {
      if (!clock.AwaitSettled()) {
        ADD_FAILURE() << "the engine has not settled after the clock moved: a task it woke waits on something else";
        return std::nullopt;
      }
      if (pred()) return clock.Now() - start;
      if (clock.Now() - start >= limit) return std::nullopt;
      clock.Advance(step);
    }
  }
  // Moves the clock by `d` and waits until the engine has settled after it.
  void Advance(base::Clock::Duration d) {
    clock.Advance(d);
    EXPECT_TRUE(clock.AwaitSettled()) << "the engine has not settled after the clock moved";
  }

  // Runs `fn` on a task of its own, as a test's stand-in for a task the engine starts (a call's
  // routing, a queue's caller): until it blocks on the clock or ends, the clock's settling waits
  // for it as for a task the clock woke, so AdvanceUntil may follow at once.
  template <class Fn>
  auto Go(Fn fn) -> std::future<decltype(fn())> {
    return testutil::GoOnClock(clock, std::move(fn));
  }

  // A sound file in the sounds folder: `bytes` bytes of samples.
  void WriteSound(const std::string& file, std::size_t bytes) {
    std::filesystem::create_directories(dir.Path() / "sounds");
    auto w = audio::CreateWAV(dir.Path() / "sounds" / file);
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_FALSE((*w)->Write(std::vector<std::uint8_t>(bytes, 7)).err);
    ASSERT_TRUE((*w)->Close());
  }

  // Hooks and options a test sets before Start; Start adds the log, the guard, the data
  // folder, the clock and the addresses.
  Hooks extraHooks;
  Options extraOptions;
  // The engine's clock when the test needs real time (audio with a real phone); `clock` else.
  base::Clock* engineClock = nullptr;
  base::FakeClock clock;
  // The media clock of the engine's audio senders (the process's shared one when null).
  std::shared_ptr<media::MediaClock> media;
  testutil::TempDir dir;
  LogSink log;
  std::shared_ptr<FakeGuard> guard = std::make_shared<FakeGuard>();
  std::shared_ptr<PBX> pbx;
};

inline base::Addr At(std::string_view ip, int port) { return *base::MakeAddr(ip, port); }

// Whether something holds the UDP port on loopback.
inline bool Bound(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  const bool busy = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
  close(fd);
  return busy;
}

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One SIPp process, run in a folder of its own with its output and traces there.
class Sipp {
 public:
  Sipp(const testutil::TempDir& dir, std::vector<std::string> args)
      : dir_(dir.Path()), process_(WithDefaults(std::move(args)), dir_, "sipp.out") {}
  Sipp(const Sipp&) = delete;
  Sipp& operator=(const Sipp&) = delete;

  // Its exit code; -1 when it had to be killed after `limit`.
  int Wait(std::chrono::seconds limit = 30s) { return process_.Wait(limit); }

  // Whether SIPp itself holds the UDP port: a port found free may be taken by another program
  // before SIPp binds it, and then something holds the port, but not SIPp.
  bool Holds(std::uint16_t port) const {
    const pid_t pid = process_.Pid();
    if (pid <= 0) return false;
    std::set<std::string> sockets;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.find(':');
      if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      sockets.insert("socket:[" + inode + "]");
    }
    if (sockets.empty()) return false;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
      std::error_code rc;
      const auto target = std::filesystem::read_symlink(fd.path(), rc);
      if (!rc && sockets.contains(target.string())) return true;
    }
    return false;
  }
  // Whether SIPp has ended (it ends at once when it cannot bind its port).
  bool Ended() const {
    const pid_t pid = process_.Pid();
    if (pid <= 0) return true;
    const std::string stat = Slurp(fmt::format("/proc/{}/stat", pid));
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return true;
    const char state = stat[paren + 2];
    return state == 'Z' || state == 'X';
  }

  // SIPp waiting for requests on a loopback UDP port of its own, stored in `port`, once this
  // returns. When another program takes the port found free before SIPp binds it, SIPp ends
  // and another port is tried.
  static std::unique_ptr<Sipp> Listening(const testutil::TempDir& dir, const std::vector<std::string>& args,
                                         std::uint16_t& port) {
    std::unique_ptr<Sipp> s;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = testutil::FreeUDPPort();
      auto withPort = args;
      withPort.insert(withPort.end(), {"-p", std::to_string(port)});
      s = std::make_unique<Sipp>(dir, std::move(withPort));
      if (!testutil::Eventually([&] { return s->Holds(port) || s->Ended(); })) break;
      if (s->Holds(port)) return s;
    }
    ADD_FAILURE() << "SIPp does not listen on a port of its own\n" << s->Report();
    return s;
  }

  std::string Report() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.is_regular_file()) all += "== " + e.path().filename().string() + "\n" + Slurp(e.path()).substr(0, 3000);
    }
    return all;
  }

  // A scenario file of the engine's tests.
  static std::string Scenario(const char* name) {
    return (testutil::SourceDir() / "src/pbx/testdata/sipp" / name).string();
  }

 private:
  static std::vector<std::string> WithDefaults(std::vector<std::string> args) {
    args.insert(args.begin(), "sipp");
    args.insert(args.end(), {"-i", "127.0.0.1", "-timeout", "20", "-timeout_error", "-nostdin", "-trace_err"});
    return args;
  }

  std::filesystem::path dir_;
  testutil::Process process_;
};

// Fails the test when SIPp is missing.
inline void NeedSipp() {
  if (std::system("command -v sipp >/dev/null 2>&1") != 0) {
    GTEST_FAIL() << "sipp is not installed (scripts/setup.sh installs sip-tester)";
  }
}

// Registers `ext` with `password` for a phone (SIPp) on the loopback `port`, as the phone's
// REGISTER and its answer to the challenge would, without the phone sending them.
inline void RegisterPhone(PBX& engine, std::string_view ext, std::string_view password,
                          std::uint16_t port) {
  sip::Msg m;
  m.Request = true;
  m.Method = "REGISTER";
  m.URI = "sip:127.0.0.1";
  m.Src = *base::MakeAddr("127.0.0.1", port);
  m.Add("Via", fmt::format("SIP/2.0/UDP 127.0.0.1:{};branch={};rport", port, sip::NewBranch()));
  m.Add("Max-Forwards", "70");
  m.Add("From", fmt::format("<sip:{}@127.0.0.1>;tag={}", ext, sip::NewTag()));
  m.Add("To", fmt::format("<sip:{}@127.0.0.1>", ext));
  m.Add("Call-ID", sip::RandHex(8) + "@phone");
  m.Add("CSeq", "1 REGISTER");
  m.Add("Contact", fmt::format("<sip:{}@127.0.0.1:{}>", ext, port));
  m.Add("User-Agent", "SIPp phone");
  auto challenge = engine.registerReply(m);
  ASSERT_TRUE(challenge);
  ASSERT_EQ(challenge->Status, 401);
  m.Add("Authorization",
        sip::Answer(challenge->Get("WWW-Authenticate"), "REGISTER", m.URI, ext, password));
  auto done = engine.registerReply(m);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->Status, 200);
}

}  // namespace orbalt::pbx::testing

// Shared pieces of the trunk tests: trunk lines in a configuration, an engine fixture that sees
// the trunks' hook and SIP trace, moves the clock step by step, and plays the provider from a
// loopback socket.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "media/media_clock.h"
#include "pbx/testing/test_support.h"
#include "pbx/trunk/trunk.h"
#include "store/trunk.h"

namespace orbalt::pbx::testing {

inline constexpr const char* kTrunkA = "99000000000000001";
inline constexpr const char* kTrunkB = "99000000000000002";
inline constexpr const char* kTrunkC = "99000000000000003";
inline constexpr const char* kSecret = "trunk-secret-42";

// Settings of a provider at `at` that registers and challenges as most do; no probes.
inline store::SIPTrunk Provider(const base::Addr& at) {
  store::SIPTrunk t = store::DefaultTrunk();
  t.username = "trunkuser";
  t.secret = kSecret;
  t.server = at.IP();
  t.port = at.port;
  t.qualify_frequency = 0;
  return t;
}

// A provider at `at` that the trunk reaches, and that calls in, by address: no registration.
inline store::SIPTrunk ByAddress(const base::Addr& at) {
  store::SIPTrunk t = Provider(at);
  t.registration = "none";
  return t;
}

inline store::Modem TrunkLine(std::string id, std::string name, store::SIPTrunk settings, bool enabled = true) {
  store::Modem m;
  m.imei = std::move(id);
  m.name = std::move(name);
  m.enabled = enabled;
  m.allow_out = true;
  settings.Normalize();
  m.trunk = std::move(settings);
  return m;
}

inline store::Config WithTrunks(std::vector<store::Modem> lines) {
  store::Config cfg = TestConfig();
  for (auto& l : lines) cfg.modems.push_back(std::move(l));
  return cfg;
}

class TrunkFixture : public EngineFixture {
 protected:
  void SetUp() override {
    // The hook reads the trunks back, as the application does: a lock held around it would
    // hang the test here.
    extraHooks.TrunkChanged = [this] {
      if (PBX* e = engine.load()) e->Trunks();
      ++changes;
    };
    extraHooks.SIPLog = [this](std::string_view dir, const base::Addr&, std::string_view text) {
      std::lock_guard g(traceMu);
      trace.emplace_back(std::string(dir) + " " + std::string(text));
    };
  }
  void TearDown() override { Stop(); }

  void StartWith(std::vector<store::Modem> lines) {
    Start(WithTrunks(std::move(lines)));
    engine = pbx.get();
  }
  // Closes the engine while the clock runs on, so that an unregistration nobody answers ends
  // in the transaction's time-out.
  void Stop() {
    if (!pbx) return;
    engine = nullptr;
    std::atomic<bool> done{false};
    std::jthread pump([&] {
      while (!done) {
        clock.Advance(1s);
        std::this_thread::sleep_for(1ms);
      }
    });
    pbx->Close();
    done = true;
    pbx.reset();
  }

  std::shared_ptr<trunk> T(const char* id = kTrunkA) {
    auto t = pbx->trunkByID(id);
    EXPECT_TRUE(t) << id;
    return t;
  }
  std::string State(const char* id = kTrunkA) {
    auto t = T(id);
    std::lock_guard g(t->mu);
    return t->state;
  }
  std::string Error(const char* id = kTrunkA) { return T(id)->lastErr(); }

  // The number of the wait the trunk's task is in, once it waits.
  std::uint64_t Idle(const char* id = kTrunkA) {
    auto t = T(id);
    std::uint64_t r = 0;
    EXPECT_TRUE(WaitFor([&] { return (r = t->idleRound()) != 0; })) << "the trunk's task does not come to rest";
    return r;
  }
  // Moves the clock once the trunk waits and returns when it waits again.
  void Step(base::Clock::Duration d, const char* id = kTrunkA) {
    const auto r = Idle(id);
    clock.Advance(d);
    auto t = T(id);
    EXPECT_TRUE(WaitFor([&] { return t->idleRound() > r; })) << "the trunk did not step";
  }

  // The requests of a method the engine sent.
  std::vector<std::string> Sent(std::string_view method) {
    std::lock_guard g(traceMu);
    std::vector<std::string> out;
    for (const auto& l : trace) {
      if (l.starts_with(">> " + std::string(method) + " ")) out.push_back(l);
    }
    return out;
  }
  std::string AllTrace() {
    std::lock_guard g(traceMu);
    std::string all;
    for (const auto& l : trace) all += l + "\n";
    return all;
  }

  base::Addr Engine() const { return At("127.0.0.1", pbx->SIPPort()); }
  // The next request at the provider's socket, which must be of `method`.
  sip::Msg Expect(Peer& provider, std::string_view method) {
    auto m = provider.Recv(5000ms);
    EXPECT_TRUE(m) << "no " << method << " came";
    if (!m) return {};
    EXPECT_EQ(m->Method, method);
    return *m;
  }
  // Answers a request from the provider's socket; the reason phrase is the usual one unless
  // given.
  void Reply(Peer& provider, const sip::Msg& req, int code, std::vector<sip::Header> headers = {},
             std::string_view reason = {}) {
    auto r = sip::NewResponse(req, code, sip::NewTag());
    if (!reason.empty()) r.SetReason(reason);
    for (const auto& h : headers) r.Add(h.Name, h.Value);
    provider.Send(r, Engine());
  }

  std::atomic<PBX*> engine{nullptr};
  std::atomic<int> changes{0};
  std::mutex traceMu;
  std::vector<std::string> trace;
};

// Stands in for the calls on trunk channels: claims each line a call arrives on (or refuses the
// claim when told to) and keeps every event it hears, LineIncoming included. Ringing is only
// counted: it comes on a task of its own, so it may come after the answer or the end.
class Claimant : public lineCall, public std::enable_shared_from_this<Claimant> {
 public:
  void lineEvent(const LineEvent& ev) override {
    if (ev.Type == LineRinging) {
      ++rings_;
    } else {
      events_.TrySend(ev);
    }
  }
  int Rings() const { return rings_; }
  // Waits until the ringing of `n` calls was reported.
  bool Rang(int n = 1) { return WaitFor([&] { return rings_ >= n; }); }

  // The engine's hook for new calls on free lines.
  std::function<void(const std::shared_ptr<Line>&, std::string)> Hook(std::atomic<PBX*>& engine) {
    return [this, &engine](const std::shared_ptr<Line>& line, std::string number) {
      if (auto act = Before()) act(line);
      PBX* p = engine.load();
      if (later) {
        // A call that starts on a task of its own and tells the line afterwards.
      } else if (refuse || p == nullptr || !p->claimLine(line, shared_from_this())) {
        dynamic_cast<trunkLine&>(*line).claimRefused();
      }
      events_.TrySend(LineEvent{line, LineIncoming, std::move(number), 0, ""});
    };
  }

  // The next event within `wait` (real time).
  std::optional<LineEvent> Next(std::chrono::milliseconds wait = kPeerWait) {
    return events_.Recv(std::chrono::steady_clock::now() + wait);
  }
  // The next event, which must be of `type`.
  LineEvent Expect(LineEventType type) {
    auto ev = Next();
    EXPECT_TRUE(ev) << "no event of type " << type;
    if (!ev) return {};
    EXPECT_EQ(ev->Type, type) << ev->Number << " " << ev->Cause << " " << ev->Detail;
    return *ev;
  }
  bool Quiet(std::chrono::milliseconds wait = 200ms) { return !Next(wait); }

  std::atomic<bool> refuse{false};
  // Neither claims nor refuses during LineIncoming: the test does it afterwards.
  std::atomic<bool> later{false};
  // Sets what runs inside the hook, before the claim: lets a test act while LineIncoming is
  // delivered. The test sets it and then sends the INVITE, which reaches the engine's task only
  // through the socket: the lock orders the two for the hook's read.
  void Before(std::function<void(const std::shared_ptr<Line>&)> act) {
    std::lock_guard g(beforeMu_);
    before_ = std::move(act);
  }

 private:
  // Copied under the lock and called outside it, as the action may take its time.
  std::function<void(const std::shared_ptr<Line>&)> Before() {
    std::lock_guard g(beforeMu_);
    return before_;
  }

  std::mutex beforeMu_;
  std::function<void(const std::shared_ptr<Line>&)> before_;
  base::Chan<LineEvent> events_{64};
  std::atomic<int> rings_{0};
};

// Trunk calls: the calls are the test's claimant, the media clock is ticked by hand.
class TrunkCallFixture : public TrunkFixture {
 protected:
  void SetUp() override {
    TrunkFixture::SetUp();
    media = media::MediaClock::Manual(clock);
    extraOptions.incoming = calls->Hook(engine);
  }

  // The trunk's channel `i`, as a line and as itself.
  std::shared_ptr<Line> Chan(std::size_t i = 0, const char* id = kTrunkA) { return T(id)->line(i); }
  trunkChannel& Channel(std::size_t i = 0, const char* id = kTrunkA) { return T(id)->chan(i); }
  bool Busy(std::size_t i = 0, const char* id = kTrunkA) { return Channel(i, id).busy(); }

  // Waits until the trunk knows where its provider is.
  void Resolved(const char* id = kTrunkA) {
    auto t = T(id);
    ASSERT_TRUE(WaitFor([&] { return t->target().addr.has_value(); })) << "the trunk found no provider";
  }

  // Claims channel `i` for the test's calls and dials over it.
  base::Result<> DialOut(std::string_view number, std::string_view ext = "", std::size_t i = 0,
                         const char* id = kTrunkA) {
    auto line = Chan(i, id);
    if (!pbx->lineClaimed(line)) {
      EXPECT_TRUE(pbx->claimLine(line, calls));
    }
    return dynamic_cast<trunkLine&>(*line).DialFrom(number, ext);
  }

  // The provider's answer to a request of the engine, with the provider's tag "prov1" where the
  // request has none.
  void Answer(Peer& provider, const sip::Msg& req, int status, std::vector<sip::Header> extra = {},
              std::string body = "") {
    auto resp = sip::NewResponse(req, status, "prov1");
    for (const auto& h : extra) resp.Add(h.Name, h.Value);
    if (!body.empty()) resp.Add("Content-Type", "application/sdp");
    resp.Body = std::move(body);
    provider.Send(resp, Engine());
  }
  static std::string SDPAt(const base::Addr& a, std::string_view formats, int te = 101) {
    std::string s = fmt::format("v=0\r\no=prov 1 1 IN IP4 {0}\r\ns=-\r\nc=IN IP4 {0}\r\nt=0 0\r\n"
                                "m=audio {1} RTP/AVP {2}\r\n",
                                a.IP(), a.port, formats);
    if (te >= 0) s += fmt::format("a=rtpmap:{} telephone-event/8000\r\n", te);
    return s + "a=sendrecv\r\n";
  }

  std::shared_ptr<Claimant> calls = std::make_shared<Claimant>();
};

}  // namespace orbalt::pbx::testing

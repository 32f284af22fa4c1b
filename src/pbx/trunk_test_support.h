// Shared pieces of the trunk tests: trunk lines in a configuration, an engine fixture that sees
// the trunks' hook and SIP trace, moves the clock step by step, and plays the provider from a
// loopback socket.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "pbx/test_support.h"
#include "pbx/trunk.h"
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

}  // namespace orbalt::pbx::testing

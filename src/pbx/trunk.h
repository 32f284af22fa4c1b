// A SIP trunk to a telephone provider: one object per configured trunk line, replaced whole when
// its settings change. It keeps its own task with a one-second step (name resolution,
// registration with the provider and its refresh and retries, the reachability probe), knows
// which senders are the provider and where requests to it go, and offers its channels to the
// line pool as outside lines of their own.
//
// Lock order: the engine mutex before a trunk's mu, never after; mu is held only for short reads
// and writes, never across look-ups, network exchanges, logging or the TrunkChanged hook. kickMu
// is taken alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/net.h"
#include "base/sync.h"
#include "base/time.h"
#include "pbx/line.h"
#include "pbx/pbx.h"
#include "sip/message.h"
#include "sip/transport.h"
#include "store/config.h"
#include "store/trunk.h"

namespace orbalt::pbx {

class trunkChannel;

// The last answer of a client transaction when it is final and came from the peer; nothing when
// the transaction ended without one (its own time-out, the transport's close) or `stop` came.
std::optional<sip::Msg> waitFinal(const std::shared_ptr<sip::ClientTx>& tx, std::stop_token stop);

// The short Russian reason of a failed name look-up.
std::string shortErr(const base::Error& err);

// The Russian text of a trunk state as shown.
std::string trunkStateText(std::string_view state, std::string_view registration);

struct trunk : std::enable_shared_from_this<trunk> {
  using TimePoint = base::Clock::TimePoint;

  static constexpr auto kStep = std::chrono::seconds(1);
  static constexpr auto kReresolve = std::chrono::seconds(600);
  static constexpr auto kResolveRetry = std::chrono::seconds(30);

  // A result of send: the final answer, if any, and whether a challenge was answered for it.
  struct Final {
    std::optional<sip::Msg> resp;
    bool answered = false;
  };
  // Where requests to the provider go and the host their URIs carry.
  struct Target {
    std::optional<base::Addr> addr;
    std::string host;
  };
  // An IPv4 network of the match list.
  struct Net {
    std::uint32_t ip = 0;
    std::uint32_t mask = 0;
  };

  // Use newTrunk of the engine, which also makes the channels.
  trunk(PBX& p, const store::Modem& line);
  ~trunk();
  trunk(const trunk&) = delete;
  trunk& operator=(const trunk&) = delete;

  // The engine, which closes every trunk before it goes.
  PBX& p;
  const std::string id;
  // The settings, normalised, as they were when the object was made.
  const store::SIPTrunk cfg;
  const bool on;
  // The Call-ID of every REGISTER of this object.
  const std::string regCall;

  // The channels: each an outside line that shares the trunk's ID and name. A channel keeps
  // the trunk alive while anyone holds it, so a replaced trunk outlives the calls on it.
  std::size_t channels() const { return chans_.size(); }
  std::shared_ptr<Line> line(std::size_t i);
  std::vector<std::shared_ptr<Line>> lines();

  std::string key() const { return key_; }
  // Starts the trunk's task; nothing once the trunk is closed.
  void start();
  // Stops the trunk at most once: its task and probes end, then a trunk registered with its
  // provider unregisters. Calls on its channels are not touched.
  void close();
  // Forgets failures, schedules and resolved addresses and wakes the task.
  void restart();

  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) {
    p.logLine(fmt::format("☁ {}: {}", title(), fmt::format(f, std::forward<A>(args)...)));
  }
  std::string title() const;
  std::string lastErr() const;
  void setState(std::string_view name, std::string_view text);

  void run(std::stop_token stop);
  void step(std::stop_token stop = {});
  // One REGISTER exchange asking for `expiry` seconds; 0 unregisters.
  void sendRegister(std::int64_t expiry, std::stop_token stop = {});
  // A request built for the CSeq number `seq`, answered once more with our credentials when
  // the provider challenges it; `seq` ends as the last number used.
  Final send(const std::function<sip::Msg(std::int64_t)>& build, std::int64_t& seq, const base::Addr& to,
             std::stop_token stop);

  base::Result<> resolve(std::stop_token stop = {});
  bool matches(const base::Addr& src) const;
  Target target() const;
  std::string domain() const;
  void qualify(std::stop_token stop);
  bool usable() const;
  TrunkStatus status() const;

  // For tests that move the engine's clock: the number of the wait the task is in now, or 0
  // while it is not waiting.
  std::uint64_t idleRound() const;

  // Guarded by mu.
  mutable std::mutex mu;
  std::string name;
  std::optional<base::Addr> dest;
  std::set<std::uint32_t> srvIPs;
  std::vector<Net> nets;
  std::optional<TimePoint> resolved;
  std::string state;
  std::string errText;
  base::Time since;
  base::Time regUntil;
  std::optional<TimePoint> nextReg;
  std::int64_t fails = 0;
  std::int64_t regSeq = 0;
  int reachable = -1;
  base::Clock::Duration rtt{};
  std::optional<TimePoint> nextQual;
  // The provider's own registration with the exchange (registration "receive").
  std::optional<base::Addr> contact;
  std::string contactURI;
  TimePoint contactExp{};

 private:
  void kick();

  const std::string key_;
  std::vector<std::unique_ptr<trunkChannel>> chans_;
  std::once_flag closeOnce_;
  base::Tasks tasks_;  // the trunk's task and its probes

  mutable std::mutex kickMu_;
  std::condition_variable_any kickCv_;
  bool kicked_ = false;   // one pending wake-up
  bool waiting_ = false;  // the task waits for its next step
  std::uint64_t rounds_ = 0;
};

// One channel of a trunk. It carries no call yet: it is never busy, and calls over it are
// refused.
class trunkChannel final : public Line, public trunkLine {
 public:
  trunkChannel(trunk& t, std::size_t idx) : t_(t), idx_(idx) {}

  trunk& owner() const { return t_; }
  std::size_t index() const { return idx_; }

  base::Result<> Answer() override;
  base::Result<> Dial(std::string_view number) override;
  base::Result<> Hangup() override;
  std::string ID() const override;
  std::string Name() const override;
  base::Result<base::Fd> OpenVoicePort() override;
  base::Result<> SendDTMF(char key) override;
  base::Result<> StartVoiceStream() override;
  bool Usable() override;

  bool busy() override;
  bool accepts(std::string_view number, std::string_view ext) override;
  base::Result<> DialFrom(std::string_view number, std::string_view ext) override;
  void claimRefused() override;

 private:
  trunk& t_;
  const std::size_t idx_;
};

}  // namespace orbalt::pbx

// A SIP trunk to a telephone provider: one object per configured trunk line, replaced whole when
// its settings change. It keeps its own task with a one-second step (name resolution,
// registration with the provider and its refresh and retries, the reachability probe), knows
// which senders are the provider and where requests to it go, takes the provider's INVITEs and
// its own registration with the exchange, and offers its channels to the line pool as outside
// lines of their own, each carrying one call as a SIP dialog leg.
//
// Lock order: the engine mutex before a trunk's mu or a channel's mu, never after; the trunk's mu
// and a channel's mu are never held together. Each is held only for short reads and writes,
// never across look-ups, network exchanges, logging, the TrunkChanged hook, a leg or the line
// machinery. kickMu is taken alone.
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
#include "pbx/leg.h"
#include "pbx/line.h"
#include "pbx/pbx.h"
#include "sip/dns.h"
#include "sip/message.h"
#include "sip/sdp.h"
#include "sip/transport.h"
#include "store/config.h"
#include "store/trunk.h"

namespace orbalt::pbx {

class trunkChannel;

// The last answer of a client transaction when it is final and came from the peer; nothing when
// the transaction ended without one (its own time-out, the transport's close), `stop` came or
// the clock of its answers reached `until` first.
std::optional<sip::Msg> waitFinal(const std::shared_ptr<sip::ClientTx>& tx, std::stop_token stop,
                                  base::Clock::TimePoint until = base::Chan<sip::Msg>::kForever);

// The short Russian reason of a failed name look-up.
std::string shortErr(const base::Error& err);

// The Russian text of a trunk state as shown.
std::string trunkStateText(std::string_view state, std::string_view registration);

// The RTP payload type of a codec name of the settings: 8 (PCMA) for "alaw", else 0 (PCMU).
int codecPT(std::string_view name);

// The Q.850 cause and the Russian text with which an outbound call ends when its INVITE failed
// with `status`.
struct EndCause {
  int cause = 0;
  std::string text;
};
EndCause sipCause(int status);

// Where a SIP URI points: its host and port (5060 when none) as an IPv4 UDP address, the host
// looked up when it is a name; nothing for an empty host, an IPv6 host or a name that does not
// resolve.
std::optional<base::Addr> uriAddr(const sip::Resolver& dns, std::string_view uri, std::stop_token stop = {});

// The user part of a SIP URI made from a dialled or configured number: every byte a URI user
// may not carry as it is (";" and "?" included) is percent-escaped, so "#" becomes "%23" and no
// text can break the request line or start parameters.
std::string escapeUser(std::string_view user);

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
  trunkChannel& chan(std::size_t i) { return *chans_.at(i); }

  std::string key() const { return key_; }
  // Starts the trunk's task; nothing once the trunk is closed.
  void start();
  // Stops the trunk at most once: its task and probes end, then a trunk registered with its
  // provider unregisters, waiting for the answer until `until` on the engine's clock at most.
  // Calls on its channels are not touched.
  void close(TimePoint until);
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
  // One REGISTER exchange asking for `expiry` seconds; 0 unregisters. Answers are waited for
  // until `until` at the latest.
  void sendRegister(std::int64_t expiry, std::stop_token stop = {},
                    TimePoint until = base::Chan<sip::Msg>::kForever);
  // A request built for the CSeq number `seq`, answered once more with our credentials when
  // the provider challenges it; `seq` ends as the last number used. A request still unanswered
  // at `until` is given up: the transport stops repeating it, and an answer that comes later
  // matches nothing and is ignored.
  Final send(const std::function<sip::Msg(std::int64_t)>& build, std::int64_t& seq, const base::Addr& to,
             std::stop_token stop, TimePoint until = base::Chan<sip::Msg>::kForever);

  base::Result<> resolve(std::stop_token stop = {});
  bool matches(const base::Addr& src) const;
  Target target() const;
  std::string domain() const;
  void qualify(std::stop_token stop);
  bool usable() const;
  TrunkStatus status() const;

  // The provider's side: its INVITE (answered here, the call handed to the line machinery) and
  // its own registration with the exchange (registration "receive").
  void incoming(const sip::Msg& invite);
  void providerRegister(const sip::Msg& req);
  // The first channel that holds no call and is claimed by nobody, taken for an INVITE (it
  // counts as busy and claimed from here on); null when every channel is taken.
  trunkChannel* freeLine();
  // The caller's number of an inbound INVITE: from P-Asserted-Identity or Remote-Party-ID when
  // the settings trust them, else from From; empty when none names a user.
  std::string callerNumber(const sip::Msg& invite) const;
  // The trunk's settings on a new leg of either direction; `te` is the telephone-event payload
  // type of the offer (-1 for none; outbound legs pass 101).
  void setupLeg(Leg& leg, int te) const;
  // The payload types of the settings' codecs in their order; PCMU and PCMA when none is set.
  std::vector<int> codecList() const;
  // The first of the trunk's codecs, in the trunk's order, that a description lists.
  std::optional<int> choose(const sip::SDP& d) const;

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

// One channel of a trunk: an outside line that carries at most one call at a time, held as a
// SIP dialog leg whose audio channel it hands out itself. It owns that leg in the leg's eyes: the
// provider's BYE, CANCEL, REFER and hold come here. Busy while it holds a leg (and for 200 ms
// after its call ended) and while an INVITE has taken it.
//
// Lock order: the engine mutex before mu_; mu_ is held only for short reads and writes of the
// fields below, never while calling a leg, the transport, the engine or the line machinery.
class trunkChannel final : public Line, public trunkLine, public chanOpener, public legOwner, public mediaHome {
 public:
  static constexpr auto kFreeAfter = std::chrono::milliseconds(200);
  static constexpr auto kKeyTone = std::chrono::milliseconds(120);
  static constexpr std::size_t kKeyGap = 800;  // bytes: 50 ms of silence after a key's tone
  static constexpr auto kEventEvery = std::chrono::milliseconds(20);

  trunkChannel(trunk& t, std::size_t idx);
  ~trunkChannel() override;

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

  base::Result<std::shared_ptr<lineChan>> openChan() override;

  void legBye(const std::shared_ptr<Leg>& leg) override;
  void legCancel(const std::shared_ptr<Leg>& leg) override;
  void legHold(const std::shared_ptr<Leg>& leg, bool on) override;
  void legRefer(const std::shared_ptr<Leg>& leg, const sip::Msg& refer) override;
  // An outbound leg joins the call that claimed the channel on its media threads (the dialling
  // phone's); an inbound leg, whose channel only its INVITE has reserved, has nothing to join.
  int mediaShard() override;

  // Reports the end of the leg's call once (LineEnded) and frees the channel 200 ms later,
  // unless it holds another leg by then. Nothing when the leg is not the channel's or its end
  // was reported already.
  void end(const std::shared_ptr<Leg>& leg, int cause, std::string detail);

  // For an INVITE of the provider: takes the channel (busy, and claimed in the line pool so that
  // no outbound call takes it) when it holds no call and nobody claims it.
  bool reserve();
  // Makes the leg that answers the INVITE, rings (183 with ringback or 180) and hands the call
  // to the line machinery with LineIncoming, giving the claim up for the call to take it. The
  // channel must have been reserved; it is free again when the INVITE is refused.
  void takeCall(const sip::Msg& invite, const sip::SDP& offer, int pt, const std::string& number);

  // The leg the channel holds now (null when free); for tests.
  std::shared_ptr<Leg> leg();

 private:
  // Early ringback of an inbound call: the loop's stop, and its end.
  struct ringing {
    explicit ringing(base::Clock& clock) : done(clock) {}
    std::stop_source stop;
    base::Signal done;
  };
  using Builder = std::function<sip::Msg(std::int64_t cseq)>;

  // This channel as a line and as a leg's owner; both keep the trunk alive.
  std::shared_ptr<Line> self();
  std::weak_ptr<legOwner> asOwner();
  void report(LineEventType type, int cause = 0, std::string detail = {}, std::string number = {});
  // Frees the channel at `at` unless it holds another leg by then.
  void freeLater(const std::shared_ptr<Leg>& leg, base::Clock::TimePoint at);
  void unreserve();
  // Binds a new leg, stopping whatever ringback an earlier one left.
  void bind(const std::shared_ptr<Leg>& leg, bool inbound);
  void startRingback(const std::shared_ptr<Leg>& leg);
  // Stops a ringback loop; with `wait`, returns once the loop has left the channel alone.
  void stopRing(const std::shared_ptr<ringing>& ring, bool wait);
  // The task of one outbound call.
  void dial(const std::shared_ptr<Leg>& leg, const Builder& build, std::stop_token stop);
  // One RFC 4733 key press: six packets 20 ms apart at the timestamp of its start.
  void sendEvent(const std::shared_ptr<Leg>& leg, int pt, std::uint8_t code, std::stop_token stop);

  trunk& t_;
  const std::size_t idx_;
  // Holds the channel's claim between an INVITE's choice and the hand-over to its call.
  const std::shared_ptr<lineCall> hold_;

  std::mutex mu_;
  std::shared_ptr<Leg> leg_;
  bool ended_ = false;  // LineEnded went out (or never will) for leg_
  std::shared_ptr<ringing> ring_;
  bool reserved_ = false;  // taken by an INVITE whose leg is not bound yet
  // The inbound leg whose LineIncoming is being delivered: its end waits until the call exists,
  // and a refused claim frees the channel at once.
  std::shared_ptr<Leg> handing_;
  std::optional<EndCause> deferred_;
  bool refused_ = false;
};

}  // namespace orbalt::pbx

// One SIP endpoint on one IPv4 UDP socket with a reduced RFC 3261 transaction layer: client
// transactions that retransmit, time out and acknowledge non-2xx finals; memory of server
// transactions that answers retransmitted requests; 2xx answers to INVITE repeated until the
// ACK; and the received/rport marking of the top Via. Dialogs, authentication and routing
// belong to the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "sip/message.h"

namespace orbalt::sip {

class Transport;

// One request we sent and the answers to it: provisional responses, then exactly one final
// (possibly the local 408 "Request Timeout"), after which the queue is closed. A queue closed
// without a final means the transport was closed: treat it as no answer.
class ClientTx {
 public:
  static constexpr std::size_t kQueue = 32;

  const Msg Req;
  const Addr To;

  base::Chan<Msg>& Responses() { return resp_; }
  // Whether the final answer has come, even if it still waits in Responses: a CANCEL is no
  // longer sent then (RFC 3261 9.1).
  bool HasFinal() {
    std::lock_guard g(mu_);
    return final_ != 0;
  }

  ClientTx(Msg req, Addr to, bool invite, std::string key, base::Clock& clock,
           std::function<void()> onEnd = {})
      : Req(std::move(req)),
        To(to),
        invite_(invite),
        key_(std::move(key)),
        onEnd_(std::move(onEnd)),
        resp_(kQueue, clock) {}

 private:
  friend class Transport;

  // Closes the queue, with or without a final in it, and tells the owner; under mu_, once.
  void endLocked() {
    resp_.Close();
    if (onEnd_) onEnd_();
  }

  const bool invite_;
  const std::string key_;
  const std::function<void()> onEnd_;
  base::Chan<Msg> resp_;
  std::mutex mu_;         // guards the fields below and the hand-over into resp_
  bool gotAny_ = false;   // a response of any kind was delivered
  int final_ = 0;         // status of the final once delivered
  bool ended_ = false;    // ended by Close without a final
  std::chrono::steady_clock::duration interval_{};  // timer thread only
};

struct TransportOptions {
  base::Clock* clock = nullptr;  // the system clock when null
  // Threads that run Handler, started with the transport: one per processor the process may use
  // when 0, and never fewer than kMinWorkers then.
  std::size_t workers = 0;
  // Messages waiting for a worker or being handled. Past `maxHandlers`, new requests other than
  // ACK and BYE are dropped (their retransmissions get another chance); ACK, BYE and responses
  // may use `reserve` more and then the receive loop waits for room rather than lose them.
  std::size_t maxHandlers = 1000;
  std::size_t reserve = 500;
  // Answers remembered for retransmitted requests. A flood of requests from strangers would
  // otherwise keep 32 s of them, hundreds of megabytes; past this many the oldest answered ones
  // go first (a late retransmission of one is then handled as new).
  std::size_t remember = 50000;
};

class Transport {
 public:
  using Clock = base::Clock;
  using HandlerFn = std::function<void(Msg)>;
  // `wire` is the message's bytes as sent (">>"), rendered once for the socket and the trace;
  // empty for the others.
  using LogFn = std::function<void(std::string_view dir, const Addr& peer, const Msg& m, std::string_view wire)>;

  static constexpr auto kT1 = std::chrono::milliseconds(500);
  static constexpr auto kT2 = std::chrono::seconds(4);
  // How long a non-INVITE client transaction stays to absorb retransmitted finals (Timer K).
  static constexpr auto kT4 = std::chrono::seconds(5);
  static constexpr auto kLimit = std::chrono::seconds(32);  // 64·T1
  static constexpr auto kJanitor = std::chrono::seconds(5);
  static constexpr auto kWarnEvery = std::chrono::seconds(10);
  static constexpr std::size_t kMinWorkers = 4;

  // Set by the owner before Serve starts and not changed afterwards. Handler is called for every
  // new request and every response outside our transactions, on one of a fixed set of workers:
  // it must not wait long (work that waits for a person or a peer goes to a task of the
  // owner's), or the messages behind it wait too. Log ("<<" received, ">>" sent, "!! ..." a
  // warning) is called from several threads at once.
  HandlerFn Handler;
  LogFn Log;

  // Takes `fd`, a bound UDP socket in blocking mode.
  Transport(int fd, std::uint16_t port, const TransportOptions& opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The receive loop; returns after Close.
  void Serve();
  // Ends every task, ends pending client transactions without a final (their queues close),
  // waits for the receive loop and the running handlers, and closes the socket. Idempotent;
  // not to be called from Handler or Log.
  void Close();
  std::uint16_t LocalPort() const { return port_; }

  // Sends `req` to `to` now and runs its client transaction.
  std::shared_ptr<ClientTx> Request(Msg req, Addr to);
  // The same, and `onEnd` runs once when its queue closes (the final queued, the local 408,
  // abandoned or the transport closed), so that one task can wait for many transactions. It
  // runs on the thread that ends the transaction, possibly within this call, under the
  // transaction's lock: it may only hand the news on without waiting (a TrySend).
  std::shared_ptr<ClientTx> Request(Msg req, Addr to, std::function<void()> onEnd);
  // Gives up a client transaction that is still waiting for its final (an INVITE whose CANCEL
  // went unanswered): its queue closes and the transport forgets it.
  void Abandon(const std::shared_ptr<ClientTx>& tx);
  // Answers a received request and remembers the answer for its retransmissions; a 2xx to an
  // INVITE is repeated until the ACK comes.
  base::Result<> Respond(const Msg& req, Msg resp);
  // One datagram outside any transaction (the ACK of a 2xx and the like).
  base::Result<> Send(const Msg& m, Addr to);

  // Waits until every timer due at the clock's present time has run: lets tests that move an
  // injected clock see the effects of the move.
  void Settle();

 private:
  struct ServerTx {
    std::shared_ptr<const Msg> last;
    Addr to;
    Clock::TimePoint created;
  };
  struct Reliable {
    bool stopped = false;  // under mu_
  };
  struct Timer {
    Clock::TimePoint at;
    std::uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Timer& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  void OnDatagram(std::string_view data, Addr from);
  void OnRequest(Msg m);
  void OnResponse(Msg m);
  void Deliver(const std::shared_ptr<ClientTx>& tx, Msg resp);
  void Dispatch(Msg m, bool mustRun);
  void Work();
  void WarnDropped(const Msg& m);
  base::Result<> SendTo(const Msg& m, const Addr& to);

  void Retransmit(const std::shared_ptr<ClientTx>& tx, Clock::TimePoint at);
  void TimeLimit(const std::shared_ptr<ClientTx>& tx);
  void ResendOk(const std::shared_ptr<Reliable>& rel, std::shared_ptr<const Msg> resp, Addr to,
                Clock::TimePoint at, Clock::Duration interval, Clock::TimePoint end);
  void Janitor(Clock::TimePoint at);
  void RememberLocked(const std::string& key, ServerTx tx);

  void Schedule(Clock::TimePoint at, std::function<void()> fn);
  void TimerLoop(std::stop_token stop);

  Clock& clock_;
  const std::size_t maxHandlers_;
  const std::size_t hardHandlers_;
  const std::size_t remember_;
  const std::uint16_t port_;

  std::shared_mutex fdMu_;  // shared for every send, unique to close the socket
  int fd_;

  // Lock order: fdMu_, mu_, a transaction's mu_, timerMu_ and warnMu_ are never held together,
  // and none is held while sending or calling Handler or Log.
  std::mutex mu_;
  // Looked up by every response: thousands of keep-alive probes wait their 32 s here at once.
  std::unordered_map<std::string, std::shared_ptr<ClientTx>> clients_;
  std::map<std::string, ServerTx> servers_;
  // servers_' keys in the order they were added (some since forgotten), for the cap.
  std::deque<std::pair<Clock::TimePoint, std::string>> serverOrder_;
  std::size_t serversPeak_ = 0;  // the most remembered since the allocator last gave memory back
  std::map<std::string, std::shared_ptr<Reliable>> reliable_;

  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;

  std::mutex serveMu_;
  std::condition_variable serveCv_;
  bool serving_ = false;
  std::thread::id serveThread_;

  std::mutex timerMu_;
  std::condition_variable_any timerCv_;
  std::condition_variable_any settledCv_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::uint64_t timerSeq_ = 0;
  bool timerBusy_ = false;
  bool timerStopped_ = false;

  std::mutex warnMu_;
  std::optional<Clock::TimePoint> lastWarn_;
  std::uint64_t dropped_ = 0;

  // The workers' queue: messages handed to Handler, counted in `pending_` until handled.
  std::mutex poolMu_;
  std::condition_variable workCv_;  // a message queued, or the pool stopped
  std::condition_variable roomCv_;  // a message handled, or the pool stopped
  std::deque<Msg> queue_;
  std::size_t pending_ = 0;
  bool poolStopped_ = false;

  std::vector<std::jthread> workers_;
  std::jthread timerThread_;  // last: starts after everything above exists
};

// Binds an IPv4 UDP socket on "host:port" (an empty host is every interface, port 0 lets the
// system pick) with a 1 MiB receive buffer.
base::Result<std::shared_ptr<Transport>> Listen(std::string_view addr, const TransportOptions& opts = {});

// The server-transaction key of a received request: its branch and method (ACK as INVITE), or,
// for a branch without the RFC 3261 cookie, Call-ID, CSeq number, method, From tag and source.
std::string ServerKey(const Msg& req);

}  // namespace orbalt::sip

#include "sip/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/utf8.h"
#include "sip/text.h"

namespace orbalt::sip {

namespace {

constexpr std::size_t kReadBuffer = 65535;
// Datagrams taken from the socket in one call.
constexpr std::size_t kReadBatch = 8;
constexpr int kSocketBuffer = 1 << 20;
// Remembered answers that make a burst worth giving memory back after.
constexpr std::size_t kTrimAfter = 5000;
// How late the kernel may wake the timer thread for a deadline. Thousands of transactions each
// schedule their timers a few microseconds apart, and one wake-up per deadline cost a switch for
// every keep-alive probe; with this slack the kernel wakes the thread once for the timers that
// fall due close together, and it runs them all. RFC 3261's timers tolerate that much easily.
constexpr unsigned long kTimerSlackNs = 5'000'000;

bool IsOk2xx(int status) { return status >= 200 && status <= 299; }

// Marks the top Via with where the request really came from (RFC 3581).
void FixVia(Msg& m) {
  for (auto& h : m.Headers) {
    if (h.Name != "Via") continue;
    std::string out;
    bool rport = false;
    std::size_t start = 0;
    for (int i = 0;; ++i) {
      const auto semi = h.Value.find(';', start);
      const std::string_view piece =
          std::string_view(h.Value).substr(start, semi == std::string::npos ? std::string::npos : semi - start);
      if (i == 0) {
        out.append(piece);
      } else {
        const std::string name = AsciiLower(Trim(piece.substr(0, piece.find('='))));
        if (name == "rport") {
          rport = true;
        } else if (name != "received") {
          out.push_back(';');
          out.append(piece);
        }
      }
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    out += ";received=" + m.Src.IP();
    if (rport) out += fmt::format(";rport={}", m.Src.port);
    h.Value = std::move(out);
    return;
  }
}

std::string FirstVia(const Msg& m) {
  for (const auto& h : m.Headers) {
    if (h.Name == "Via") return h.Value;
  }
  return {};
}

// The ACK of a non-2xx final: hop by hop, in the INVITE's own transaction (same branch).
Msg AckFor(const Msg& invite, const Msg& resp) {
  Msg a;
  a.Request = true;
  a.Method = "ACK";
  a.URI = invite.URI;
  a.Add("Via", FirstVia(invite));
  a.Add("Max-Forwards", "70");
  a.Add("From", invite.Get("From"));
  a.Add("To", resp.Get("To"));
  a.Add("Call-ID", invite.CallID());
  a.Add("CSeq", fmt::format("{} ACK", invite.CSeq().first));
  return a;
}

// The answer of a transaction that got no final in time; never sent, never acknowledged.
Msg TimeoutFor(const Msg& req) {
  Msg r;
  r.Status = 408;
  r.Reason = "Request Timeout";
  r.Add("Via", FirstVia(req));
  r.Add("From", req.Get("From"));
  r.Add("To", req.Get("To"));
  r.Add("Call-ID", req.CallID());
  r.Add("CSeq", req.Get("CSeq"));
  return r;
}

base::Result<in_addr> ResolveIPv4(const std::string& host) {
  in_addr a{};
  if (host.empty()) {
    a.s_addr = htonl(INADDR_ANY);
    return a;
  }
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return a;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return base::Fail(fmt::format("не удалось найти адрес {}: {}", base::Quote(host), gai_strerror(rc)));
  }
  a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return a;
}

}  // namespace

std::string ServerKey(const Msg& req) {
  const std::string method = req.Method == "ACK" ? "INVITE" : req.Method;
  std::string branch = req.Branch();
  if (branch.size() > 7 && branch.starts_with("z9hG4bK")) return branch + "|" + method;
  // Peers of RFC 2543 all share an empty (or cookie-less) branch; tell their requests apart the
  // old way, by dialog, sequence and source.
  return fmt::format("2543|{}|{}|{}|{}|{}", req.CallID(), req.CSeq().first, method, req.FromTag(),
                     req.Src.String());
}

base::Result<std::shared_ptr<Transport>> Listen(std::string_view addr, const TransportOptions& opts) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(fmt::format("нет порта в адресе {}", base::Quote(addr)));
  const auto port = AtoiInt(addr.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return base::Fail(fmt::format("неверный порт в адресе {}", base::Quote(addr)));
  auto ip = ResolveIPv4(std::string(addr.substr(0, colon)));
  if (!ip) return base::Fail(ip.error());

  // Blocking for the receive loop's reads; every send passes MSG_DONTWAIT.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::SysError("socket"));
  int size = kSocketBuffer;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);  // capped by rmem_max; best effort
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = *ip;
  sa.sin_port = htons(static_cast<std::uint16_t>(*port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    close(fd);
    return base::Fail(base::SysError(fmt::format("listen udp {}", addr), err));
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return std::make_shared<Transport>(fd, ntohs(sa.sin_port), opts);
}

Transport::Transport(int fd, std::uint16_t port, const TransportOptions& opts)
    : clock_(opts.clock ? *opts.clock : base::SystemClock()),
      maxHandlers_(opts.maxHandlers == 0 ? 1 : opts.maxHandlers),
      hardHandlers_(maxHandlers_ + opts.reserve),
      remember_(opts.remember == 0 ? 1 : opts.remember),
      port_(port),
      fd_(fd),
      timerThread_([this](std::stop_token st) { TimerLoop(st); }) {
  std::size_t n = opts.workers;
  if (n == 0) n = base::AllowedProcessors().size();
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  // A handler may wait a moment on a modem or a slow peer (a BYE hangs up a modem line): on a
  // machine of one or two processors a few more workers keep the other messages moving.
  if (opts.workers == 0) n = std::max<std::size_t>(n, kMinWorkers);
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
  Janitor(clock_.Now() + kJanitor);
}

Transport::~Transport() { Close(); }

// ---------------------------------------------------------------------------------------------
// Timers: one thread runs every retransmission, time limit, removal and the janitor, each at
// its absolute deadline on the injected clock.

void Transport::Schedule(Clock::TimePoint at, std::function<void()> fn) {
  bool earliest = false;
  {
    std::lock_guard g(timerMu_);
    if (timerStopped_) return;
    // The timer thread waits for the earliest deadline at most, so only a new earliest one
    // needs to wake it: a transaction schedules its retransmission and time limit later than
    // what is already waiting, and waking the thread for each of them cost a switch per request.
    earliest = timers_.empty() || at < timers_.top().at;
    timers_.push(Timer{at, ++timerSeq_, std::move(fn)});
  }
  if (earliest) timerCv_.notify_all();
}

void Transport::TimerLoop(std::stop_token stop) {
  (void)prctl(PR_SET_TIMERSLACK, kTimerSlackNs);
  std::unique_lock lock(timerMu_);
  while (!stop.stop_requested()) {
    if (!timers_.empty() && timers_.top().at <= clock_.Now()) {
      auto fn = std::move(const_cast<Timer&>(timers_.top()).fn);
      timers_.pop();
      timerBusy_ = true;
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      timerBusy_ = false;
      continue;
    }
    settledCv_.notify_all();
    // Woken by a timer earlier than the one waited for (Schedule notifies only then); a later
    // one waits its turn, and counts as nothing to do for a fake clock that asks.
    const bool none = timers_.empty();
    const auto until = none ? Clock::TimePoint::max() : timers_.top().at;
    const auto earlier = [&] { return !timers_.empty() && timers_.top().at < until; };
    if (none) {
      timerCv_.wait(lock, stop, earlier);
    } else {
      clock_.WaitUntil(lock, timerCv_, until, stop, earlier);
    }
  }
  timerStopped_ = true;
  while (!timers_.empty()) timers_.pop();
  settledCv_.notify_all();
}

void Transport::Settle() {
  std::unique_lock lock(timerMu_);
  settledCv_.wait(lock, [&] {
    return timerStopped_ || (!timerBusy_ && (timers_.empty() || timers_.top().at > clock_.Now()));
  });
}

// ---------------------------------------------------------------------------------------------
// Receiving.

void Transport::Serve() {
  {
    std::lock_guard g(serveMu_);
    if (closed_ || serving_) return;
    serving_ = true;
    serveThread_ = std::this_thread::get_id();
  }
  // One blocking call takes whatever has come, up to a batch: a quiet exchange pays one system
  // call per datagram (not a poll and two reads), a busy one fewer than one. Close wakes it by
  // shutting the socket's reading down.
  const auto buf = std::make_unique_for_overwrite<char[]>(kReadBatch * kReadBuffer);
  std::array<iovec, kReadBatch> iov{};
  std::array<sockaddr_in, kReadBatch> from{};
  std::array<mmsghdr, kReadBatch> msgs{};
  while (!closed_) {
    for (std::size_t i = 0; i < kReadBatch; ++i) {
      iov[i] = {buf.get() + i * kReadBuffer, kReadBuffer};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(fd_, msgs.data(), kReadBatch, MSG_WAITFORONE, nullptr);
    if (closed_) break;
    if (n < 0) {
      // Interrupted, or a passing error (short of memory) that the next call may get past;
      // without a busy loop while it lasts.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    for (int i = 0; i < n && !closed_; ++i) {
      OnDatagram(std::string_view(buf.get() + static_cast<std::size_t>(i) * kReadBuffer, msgs[i].msg_len),
                 Addr::From(from[i]));
    }
  }
  {
    std::lock_guard g(serveMu_);
    serving_ = false;
  }
  serveCv_.notify_all();
}

void Transport::OnDatagram(std::string_view data, Addr from) {
  if (data.size() < 5 && Trim(data).empty()) return;  // CR LF keep-alive
  auto parsed = Parse(data);
  if (!parsed) return;
  Msg m = std::move(*parsed);
  m.Src = from;
  if (Log) Log("<<", from, m, {});
  if (m.Request) {
    OnRequest(std::move(m));
  } else {
    OnResponse(std::move(m));
  }
}

void Transport::OnRequest(Msg m) {
  FixVia(m);
  const std::string key = ServerKey(m);
  if (m.Method == "ACK") {
    bool absorbed = false;
    {
      std::lock_guard g(mu_);
      const auto rkey = fmt::format("{}|{}", m.CallID(), m.CSeq().first);
      if (auto it = reliable_.find(rkey); it != reliable_.end()) {
        it->second->stopped = true;
        reliable_.erase(it);
      }
      if (auto it = servers_.find(key); it != servers_.end() && it->second.last &&
                                        it->second.last->Status >= 300) {
        absorbed = true;
      }
    }
    if (!absorbed) Dispatch(std::move(m), true);
    return;
  }

  std::shared_ptr<const Msg> again;
  Addr to;
  {
    std::lock_guard g(mu_);
    if (auto it = servers_.find(key); it != servers_.end()) {
      again = it->second.last;
      to = it->second.to;
      if (!again) return;  // still being handled: the first copy will be answered
    } else {
      RememberLocked(key, ServerTx{nullptr, m.Src, clock_.Now()});
    }
  }
  if (again) {
    (void)SendTo(*again, to);
    return;
  }
  const bool mustRun = m.Method == "BYE";
  Dispatch(std::move(m), mustRun);
}

void Transport::OnResponse(Msg m) {
  const std::string key = m.Branch() + "|" + m.CSeq().second;
  std::shared_ptr<ClientTx> tx;
  {
    std::lock_guard g(mu_);
    if (auto it = clients_.find(key); it != clients_.end()) tx = it->second;
  }
  if (tx) {
    Deliver(tx, std::move(m));
  } else {
    Dispatch(std::move(m), true);
  }
}

void Transport::Dispatch(Msg m, bool mustRun) {
  if (!Handler || closed_) return;
  std::unique_lock lock(poolMu_);
  if (!mustRun && pending_ >= maxHandlers_) {
    lock.unlock();
    // The request is forgotten, so that its retransmission is treated as new once there is room.
    {
      std::lock_guard g(mu_);
      if (auto it = servers_.find(ServerKey(m)); it != servers_.end() && !it->second.last) servers_.erase(it);
    }
    WarnDropped(m);
    return;
  }
  // ACK, BYE and responses are never dropped: past the reserve the reader waits for room (the
  // socket buffer holds what arrives meanwhile).
  roomCv_.wait(lock, [&] { return poolStopped_ || closed_ || pending_ < hardHandlers_; });
  if (poolStopped_ || closed_) return;
  ++pending_;
  queue_.push_back(std::move(m));
  workCv_.notify_one();
}

void Transport::Work() {
  std::unique_lock lock(poolMu_);
  for (;;) {
    workCv_.wait(lock, [&] { return poolStopped_ || !queue_.empty(); });
    if (poolStopped_) return;
    Msg m = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Handler(std::move(m));
    lock.lock();
    --pending_;
    roomCv_.notify_one();
  }
}

void Transport::WarnDropped(const Msg& m) {
  std::uint64_t n = 0;
  {
    std::lock_guard g(warnMu_);
    ++dropped_;
    const auto now = clock_.Now();
    if (lastWarn_ && now - *lastWarn_ < kWarnEvery) return;
    lastWarn_ = now;
    n = dropped_;
    dropped_ = 0;
  }
  if (Log) {
    Log(fmt::format("!! перегрузка: занято обработчиков {}, запрос отброшен (отброшено: {})", maxHandlers_, n),
        m.Src, m, {});
  }
}

// ---------------------------------------------------------------------------------------------
// Sending.

base::Result<> Transport::SendTo(const Msg& m, const Addr& to) {
  if (to.Empty()) return base::Fail("нет адреса назначения");
  if (closed_) return base::Fail(base::ErrClosed.WithMessage("транспорт SIP закрыт"));
  const std::string wire = m.Bytes();
  if (Log) Log(">>", to, m, wire);
  const sockaddr_in sa = to.Sockaddr();
  std::shared_lock g(fdMu_);
  if (fd_ < 0) return base::Fail(base::ErrClosed.WithMessage("транспорт SIP закрыт"));
  if (sendto(fd_, wire.data(), wire.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) {
    return base::Fail(base::SysError(fmt::format("write udp {}", to.String())));
  }
  return {};
}

base::Result<> Transport::Send(const Msg& m, Addr to) { return SendTo(m, to); }

base::Result<> Transport::Respond(const Msg& req, Msg resp) {
  if (req.Src.Empty()) return base::Fail("нет адреса назначения");
  auto last = std::make_shared<const Msg>(std::move(resp));
  const std::string key = ServerKey(req);
  {
    std::lock_guard g(mu_);
    if (auto it = servers_.find(key); it != servers_.end()) {
      it->second.last = last;
      it->second.to = req.Src;
    } else {
      RememberLocked(key, ServerTx{last, req.Src, clock_.Now()});
    }
  }
  if (req.Method != "INVITE" || !IsOk2xx(last->Status)) return SendTo(*last, req.Src);

  // The repetition is in place before the 2xx leaves: a phone's ACK may come back within
  // microseconds, and it has to find something to stop.
  const std::string rkey = fmt::format("{}|{}", req.CallID(), req.CSeq().first);
  auto rel = std::make_shared<Reliable>();
  {
    std::lock_guard g(mu_);
    auto& slot = reliable_[rkey];
    if (slot) slot->stopped = true;
    slot = rel;
  }
  // Stops this repetition and forgets it, unless a newer 2xx of the same request took its place.
  const auto stop = [this, rel, rkey] {
    std::lock_guard g(mu_);
    rel->stopped = true;
    if (auto it = reliable_.find(rkey); it != reliable_.end() && it->second == rel) reliable_.erase(it);
  };
  if (auto sent = SendTo(*last, req.Src); !sent) {
    stop();
    return sent;
  }
  const auto now = clock_.Now();
  const auto end = now + kLimit;
  Schedule(now + kT1, [this, rel, last, to = req.Src, at = now + kT1, end] {
    ResendOk(rel, last, to, at, kT1, end);
  });
  Schedule(end, stop);
  return {};
}

void Transport::ResendOk(const std::shared_ptr<Reliable>& rel, std::shared_ptr<const Msg> resp, Addr to,
                         Clock::TimePoint at, Clock::Duration interval, Clock::TimePoint end) {
  {
    std::lock_guard g(mu_);
    if (rel->stopped || closed_) return;
  }
  (void)SendTo(*resp, to);
  interval = std::min<Clock::Duration>(interval * 2, kT2);
  const auto next = at + interval;
  if (next >= end) return;
  Schedule(next, [this, rel, resp = std::move(resp), to, next, interval, end] {
    ResendOk(rel, resp, to, next, interval, end);
  });
}

void Transport::RememberLocked(const std::string& key, ServerTx tx) {
  const auto created = tx.created;
  servers_.emplace(key, std::move(tx));
  serverOrder_.emplace_back(created, key);
  for (std::size_t looked = 0, n = serverOrder_.size(); servers_.size() > remember_ && looked < n; ++looked) {
    auto [at, oldest] = std::move(serverOrder_.front());
    serverOrder_.pop_front();
    const auto it = servers_.find(oldest);
    if (it == servers_.end() || it->second.created != at) continue;  // forgotten already
    if (!it->second.last) {
      // Still being handled: forgetting it would let its retransmission in as a second request.
      serverOrder_.emplace_back(at, std::move(oldest));
      continue;
    }
    servers_.erase(it);
  }
  serversPeak_ = std::max(serversPeak_, servers_.size());
}

void Transport::Janitor(Clock::TimePoint at) {
  bool trim = false;
  {
    std::lock_guard g(mu_);
    const auto now = clock_.Now();
    std::erase_if(servers_, [&](const auto& e) { return now - e.second.created > kLimit; });
    while (!serverOrder_.empty() && now - serverOrder_.front().first > kLimit) serverOrder_.pop_front();
    // After a burst (a flood of requests, thousands of phones registering at once) the memory it
    // took sits free in the allocator's arenas; hand it back to the system once most is gone.
    if (serversPeak_ >= kTrimAfter && servers_.size() < serversPeak_ / 4) {
      trim = true;
      serversPeak_ = servers_.size();
    }
  }
  if (trim) malloc_trim(0);
  Schedule(at, [this, at] { Janitor(at + kJanitor); });
}

// ---------------------------------------------------------------------------------------------
// Client transactions.

std::shared_ptr<ClientTx> Transport::Request(Msg req, Addr to) { return Request(std::move(req), to, {}); }

std::shared_ptr<ClientTx> Transport::Request(Msg req, Addr to, std::function<void()> onEnd) {
  auto [num, method] = req.CSeq();
  std::string key = req.Branch() + "|" + method;
  auto tx = std::make_shared<ClientTx>(std::move(req), to, method == "INVITE", key, clock_, std::move(onEnd));
  std::shared_ptr<ClientTx> replaced;
  bool closed = false;
  {
    std::lock_guard g(mu_);
    closed = closed_;
    if (!closed) {
      auto& slot = clients_[key];
      replaced = std::move(slot);
      slot = tx;
    }
  }
  if (closed) {
    std::lock_guard g(tx->mu_);
    tx->ended_ = true;
    tx->endLocked();
    return tx;
  }
  if (replaced) {
    // The same branch was used twice; the older transaction can get nothing more.
    std::lock_guard g(replaced->mu_);
    if (replaced->final_ == 0 && !replaced->ended_) {
      replaced->ended_ = true;
      replaced->endLocked();
    }
  }
  (void)SendTo(tx->Req, to);
  const auto now = clock_.Now();
  tx->interval_ = kT1;
  // The timers hold the transaction weakly: the table keeps it while it waits for its final,
  // and a finished one goes with its last holder instead of at its last timer, 32 s on.
  const std::weak_ptr<ClientTx> weak = tx;
  Schedule(now + kT1, [this, weak, at = now + kT1] {
    if (auto tx = weak.lock()) Retransmit(tx, at);
  });
  Schedule(now + kLimit, [this, weak] {
    if (auto tx = weak.lock()) TimeLimit(tx);
  });
  return tx;
}

void Transport::Retransmit(const std::shared_ptr<ClientTx>& tx, Clock::TimePoint at) {
  {
    std::lock_guard g(tx->mu_);
    if (tx->final_ != 0 || tx->ended_ || closed_) return;
    // A provisional answer to an INVITE ends retransmission for good.
    if (tx->invite_ && tx->gotAny_) return;
  }
  (void)SendTo(tx->Req, tx->To);
  tx->interval_ *= 2;
  if (!tx->invite_) tx->interval_ = std::min<Clock::Duration>(tx->interval_, kT2);
  const auto next = at + tx->interval_;
  Schedule(next, [this, weak = std::weak_ptr<ClientTx>(tx), next] {
    if (auto tx = weak.lock()) Retransmit(tx, next);
  });
}

void Transport::TimeLimit(const std::shared_ptr<ClientTx>& tx) {
  {
    std::lock_guard g(tx->mu_);
    if (tx->final_ != 0 || tx->ended_) return;
    // An INVITE in Proceeding waits for its final as long as it takes; the owner ends it.
    if (tx->invite_ && tx->gotAny_) return;
  }
  Deliver(tx, TimeoutFor(tx->Req));
}

void Transport::Deliver(const std::shared_ptr<ClientTx>& tx, Msg resp) {
  const int status = resp.Status;
  const bool local = resp.Src.Empty();  // our own 408 at the time limit
  std::optional<Msg> ack, toHandler;
  bool final = false;
  {
    std::lock_guard g(tx->mu_);
    if (tx->ended_) return;
    tx->gotAny_ = true;
    if (tx->final_ != 0) {
      // Retransmitted finals: a non-2xx one is acknowledged again; a further 2xx (a
      // retransmission or another branch of a fork) goes to the owner, who repeats its ACK.
      if (tx->invite_ && status >= 300 && tx->final_ >= 300) {
        ack = AckFor(tx->Req, resp);
      } else if (tx->invite_ && IsOk2xx(status) && IsOk2xx(tx->final_)) {
        toHandler = std::move(resp);
      }
    } else if (status < 200) {
      // One place stays free for the final, whatever the peer sends before it.
      if (tx->resp_.Size() + 1 < tx->resp_.Capacity()) tx->resp_.TrySend(std::move(resp));
    } else {
      final = true;
      tx->final_ = status;
      if (tx->invite_ && status >= 300 && !resp.Src.Empty()) ack = AckFor(tx->Req, resp);
      tx->resp_.TrySend(std::move(resp));
      tx->endLocked();
    }
  }
  if (ack) (void)SendTo(*ack, tx->To);
  if (toHandler) Dispatch(std::move(*toHandler), true);
  if (!final) return;
  const auto forget = [this, tx] {
    std::lock_guard g(mu_);
    if (auto it = clients_.find(tx->key_); it != clients_.end() && it->second == tx) clients_.erase(it);
  };
  // An INVITE's non-2xx final is acknowledged again as long as it is retransmitted (Timer D). A
  // request of another kind stays only the short while a retransmitted final may still come
  // (Timer K), and not at all after its own time-out: thousands of keep-alive probes a round
  // would otherwise keep their messages for another 32 s each.
  if (tx->invite_) {
    Schedule(clock_.Now() + kLimit, forget);
  } else if (local) {
    forget();
  } else {
    Schedule(clock_.Now() + kT4, forget);
  }
}

void Transport::Abandon(const std::shared_ptr<ClientTx>& tx) {
  if (!tx) return;
  {
    std::lock_guard g(tx->mu_);
    if (tx->final_ == 0 && !tx->ended_) {
      tx->ended_ = true;
      tx->endLocked();
    }
  }
  std::lock_guard g(mu_);
  if (auto it = clients_.find(tx->key_); it != clients_.end() && it->second == tx) clients_.erase(it);
}

// ---------------------------------------------------------------------------------------------

void Transport::Close() {
  std::call_once(closeOnce_, [this] {
    closed_ = true;
    // Wakes the receive loop: a socket whose reading is shut down answers every read at once
    // (the call itself reports ENOTCONN for a socket without a peer, and wakes it all the same).
    {
      std::shared_lock g(fdMu_);
      if (fd_ >= 0) (void)shutdown(fd_, SHUT_RD);
    }
    // A reader waiting for room in the workers' queue gives up.
    { std::lock_guard g(poolMu_); }
    roomCv_.notify_all();

    timerThread_.request_stop();
    if (timerThread_.get_id() != std::this_thread::get_id() && timerThread_.joinable()) timerThread_.join();

    std::unordered_map<std::string, std::shared_ptr<ClientTx>> pending;
    {
      std::lock_guard g(mu_);
      pending.swap(clients_);
      for (auto& [k, rel] : reliable_) rel->stopped = true;
      reliable_.clear();
      servers_.clear();
      serverOrder_.clear();
    }
    for (auto& [k, tx] : pending) {
      std::lock_guard g(tx->mu_);
      if (tx->final_ == 0 && !tx->ended_) {
        tx->ended_ = true;
        tx->endLocked();
      }
    }
    {
      std::unique_lock lock(serveMu_);
      if (serveThread_ != std::this_thread::get_id()) serveCv_.wait(lock, [&] { return !serving_; });
    }
    // What is queued and not handled yet is dropped; the workers finish the message in hand.
    {
      std::lock_guard g(poolMu_);
      poolStopped_ = true;
      pending_ -= queue_.size();
      queue_.clear();
    }
    workCv_.notify_all();
    roomCv_.notify_all();
    const auto self = std::this_thread::get_id();
    for (auto& w : workers_) {
      if (w.get_id() != self && w.joinable()) w.join();
    }

    std::unique_lock g(fdMu_);
    close(fd_);
    fd_ = -1;
  });
}

}  // namespace orbalt::sip

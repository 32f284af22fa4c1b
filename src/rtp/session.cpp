#include "rtp/session.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace orbalt::rtp {

namespace {

// The process's ordinary generator: header fields need to be unpredictable between streams,
// not secret.
std::uint32_t random32() {
  static std::mutex mu;
  static std::mt19937 gen(std::random_device{}());
  std::lock_guard g(mu);
  return static_cast<std::uint32_t>(gen());
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

constexpr int kRecvBuffer = 262144;
constexpr std::size_t kMaxDatagram = IOLoop::kMaxDatagram;
// Datagrams taken from one socket per wake-up, so that one busy stream cannot hold up the rest.
constexpr int kBatch = 16;

}  // namespace

Session::Session(base::Fd fd, int port, std::shared_ptr<IOLoop> loop)
    : port_(port),
      loop_(std::move(loop)),
      fd_(std::move(fd)),
      seq_(static_cast<std::uint16_t>(random32())),
      ts_(random32()),
      ssrc_(random32()) {}

Session::~Session() { Close(); }

base::Result<> Session::Start() {
  std::lock_guard g(closeMu_);
  if (closed_ || loopId_ != 0) return {};
  auto id = loop_->Add(fd_.Get(), weak_from_this());
  if (!id) return base::Fail(id.error().Wrap("RTP"));
  loopId_ = *id;
  return {};
}

void Session::Close() {
  std::lock_guard g(closeMu_);
  if (closed_.exchange(true)) return;
  // Removing waits for a handler running on the loop thread; inside our own handler the loop
  // is us, and OnReadable stops touching the socket once it sees closed_.
  if (loopId_ != 0) loop_->Remove(loopId_);
  std::unique_lock fdLock(fdMu_);
  fd_.Reset();
}

void Session::headerLocked(std::uint8_t* head, int pt, std::uint32_t ts, bool marker) {
  head[0] = 0x80;
  head[1] = static_cast<std::uint8_t>((pt & 0x7F) | (marker ? 0x80 : 0));
  put16(&head[2], seq_);
  put32(&head[4], ts);
  put32(&head[8], ssrc_);
  ++seq_;
}

base::Result<> Session::Send(int pt, std::span<const std::uint8_t> payload, std::uint32_t step) {
  std::uint8_t head[12];
  Addr to;
  {
    std::lock_guard g(mu_);
    to = remote_;
    headerLocked(head, pt, ts_, marker_);
    marker_ = false;
    ts_ += step;
  }
  return transmit(head, payload, to);
}

std::uint32_t Session::Timestamp() {
  std::lock_guard g(mu_);
  return ts_;
}

base::Result<> Session::SendAt(int pt, std::span<const std::uint8_t> payload, std::uint32_t ts, bool marker) {
  std::uint8_t head[12];
  Addr to;
  {
    std::lock_guard g(mu_);
    to = remote_;
    headerLocked(head, pt, ts, marker);
  }
  return transmit(head, payload, to);
}

base::Result<> Session::transmit(const std::uint8_t* head, std::span<const std::uint8_t> payload, const Addr& to) {
  if (to.Empty()) return {};
  sockaddr_in sa = to.Sockaddr();
  if (auto* batch = SendBatch::Gathering()) {
    if (closed_) return base::Fail(base::ErrClosed.Wrap("RTP"));
    batch->Queue(shared_from_this(), std::span(head, 12), payload, &sa);
    return {};
  }
  // Header and payload go out as they lie: nothing is copied or allocated per packet.
  iovec iov[2] = {{const_cast<std::uint8_t*>(head), 12},
                  {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  std::shared_lock fdLock(fdMu_);
  if (!fd_.Valid()) return base::Fail(base::ErrClosed.Wrap("RTP"));
  const bool ok = ::sendmsg(fd_.Get(), &msg, MSG_NOSIGNAL) >= 0;
  loop_->CountSent(ok);
  if (!ok) return base::Fail(base::SysError("RTP " + to.String()));
  return {};
}

int Session::Hold() {
  if (closed_) return kClosed;
  if (!fdMu_.try_lock_shared()) return kBusy;
  if (fd_.Valid()) return fd_.Get();
  fdMu_.unlock_shared();
  return kClosed;
}

void Session::Release() { fdMu_.unlock_shared(); }

void Session::Sent(bool ok) { loop_->CountSent(ok); }

void Session::SetRemote(const Addr& a) {
  std::lock_guard g(mu_);
  if (!learned_) remote_ = a;
  learnLocked();
}

void Session::SetFixed(bool fixed) {
  std::lock_guard g(mu_);
  fixed_ = fixed;
  learnLocked();
}

void Session::learnLocked() { learn_.store((!learned_ && !fixed_) || remote_.Empty()); }

void Session::OnReadable() {
  // One system call takes every datagram waiting (usually one): a second call only to hear
  // "nothing more" would double the cost of receiving at a thousand calls.
  struct Batch {
    std::uint8_t buf[kBatch][kMaxDatagram];
    sockaddr_in from[kBatch];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
  };
  static thread_local Batch b;
  if (closed_) return;
  for (int i = 0; i < kBatch; ++i) {
    b.iov[i] = {b.buf[i], kMaxDatagram};
    b.msgs[i] = {};
    b.msgs[i].msg_hdr.msg_name = &b.from[i];
    b.msgs[i].msg_hdr.msg_namelen = sizeof b.from[i];
    b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
    b.msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int got;
  do {
    got = ::recvmmsg(fd_.Get(), b.msgs, kBatch, MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  // Nothing there, or an error that the next datagram may not have. Level-triggered: datagrams
  // beyond a full batch bring the loop back here.
  if (got <= 0) return;
  loop_->CountReceived(static_cast<std::uint64_t>(got));
  for (int i = 0; i < got && !closed_; ++i) deliver(b.buf[i], b.msgs[i].msg_len, b.from[i]);
}

void Session::OnDatagram(std::span<const std::uint8_t> data, const sockaddr_in& from) {
  if (closed_) return;
  loop_->CountReceived(1);
  deliver(data.data(), data.size(), from);
}

void Session::deliver(const std::uint8_t* buf, std::size_t n, const sockaddr_in& from) {
  if (n < 12 || (buf[0] >> 6) != 2) return;
  const std::size_t csrc = buf[0] & 0x0F;
  std::size_t head = 12 + 4 * csrc;
  if (buf[0] & 0x10) {
    if (n < 16 + 4 * csrc) return;
    const std::size_t words = (std::size_t(buf[14 + 4 * csrc]) << 8) | buf[15 + 4 * csrc];
    head += 4 + 4 * words;
  }
  if ((buf[0] & 0x20) && n > head) {
    const std::size_t pad = buf[n - 1];
    n = pad <= n ? n - pad : 0;
  }
  if (head > n) return;
  if (learn_.load()) {
    std::lock_guard g(mu_);
    if ((!learned_ && !fixed_) || remote_.Empty()) {
      remote_ = Addr::From(from);
      learned_ = true;
    }
    learnLocked();
  }
  if (OnPacket) OnPacket(buf[1] & 0x7F, std::span<const std::uint8_t>(buf + head, n - head));
}

Ports::Ports(int min, int max, std::shared_ptr<IOLoop> loop)
    : min_(min % 2 != 0 ? min + 1 : min),
      max_(max),
      loop_(loop ? std::move(loop) : IOLoop::Shared()),
      next_(min_) {}

base::Result<std::shared_ptr<Session>> Ports::Listen(std::string_view bindAddr) { return Listen(bindAddr, nullptr); }

base::Result<std::shared_ptr<Session>> Ports::Listen(std::string_view bindAddr, std::shared_ptr<IOLoop> loop) {
  if (!loop) loop = loop_;
  std::lock_guard g(mu_);
  if (min_ > max_) return base::Fail(ErrNoPorts);
  in_addr host{};
  if (::inet_pton(AF_INET, std::string(bindAddr).c_str(), &host) != 1) host.s_addr = INADDR_ANY;
  // Every even port of the range once, so that no free port is missed.
  const long tries = (static_cast<long>(max_) - min_) / 2 + 1;
  for (long i = 0; i < tries; ++i) {
    const int port = next_;
    next_ += 2;
    if (next_ > max_) next_ = min_;
    if (port <= 0 || port > 65535) continue;
    base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) continue;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = host;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) continue;
    const int size = kRecvBuffer;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // One allocation for the session and its reference count: every packet sent takes a
    // reference, which then lies next to the session's own fields.
    struct made : Session {
      made(base::Fd fd, int port, std::shared_ptr<IOLoop> loop) : Session(std::move(fd), port, std::move(loop)) {}
    };
    return std::shared_ptr<Session>(std::make_shared<made>(std::move(fd), port, std::move(loop)));
  }
  return base::Fail(ErrNoPorts);
}

}  // namespace orbalt::rtp

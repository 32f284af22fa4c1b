#include "ws/conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orbalt::ws {
namespace {

using Clock = std::chrono::steady_clock;

// What the reader asks the socket for at once; larger payloads go straight to their message.
constexpr std::size_t kReadAhead = 16 * 1024;

int pollOnce(pollfd* fds, int n, int timeoutMs) {
  for (;;) {
    const int r = ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

base::Result<std::shared_ptr<Conn>> Conn::Over(http::Taken taken) {
  base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return base::Fail(base::SysError("websocket: eventfd"));
  return std::shared_ptr<Conn>(new Conn(std::move(taken), std::move(wake)));
}

Conn::Conn(http::Taken taken, base::Fd wake)
    : fd_(std::move(taken.fd)), wake_(std::move(wake)), slot_(std::move(taken.slot)) {
  buf_.resize(std::max(kReadAhead, taken.rest.size()));
  std::memcpy(buf_.data(), taken.rest.data(), taken.rest.size());
  bufEnd_ = taken.rest.size();
  if (taken.stop.stop_possible()) {
    onStop_.emplace(taken.stop, std::function<void()>([this] { (void)Close(); }));
  }
}

Conn::~Conn() {
  onStop_.reset();
  // The server may still hold a duplicate of the socket: the peer learns of the end now.
  (void)Close();
}

base::Error Conn::closedError() const { return base::ErrClosed.Wrap("websocket"); }

base::Result<> Conn::Close() {
  base::Result<> res;
  std::call_once(once_, [&] {
    closed_.store(true);
    const std::uint64_t one = 1;
    // Only a counter overflow could fail, and that takes 2^64 - 1 writes.
    (void)!::write(wake_.Get(), &one, sizeof one);
    // A peer that has already gone leaves nothing to shut down.
    if (::shutdown(fd_.Get(), SHUT_RDWR) < 0 && errno != ENOTCONN) {
      res = base::Fail(base::SysError("websocket: закрытие"));
    }
  });
  return res;
}

// ---- Reading.

base::Result<> Conn::waitReadable() {
  pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
  readerWaiting_.store(true);
  const int r = pollOnce(fds, 2, -1);
  readerWaiting_.store(false);
  if (closed_.load() || fds[1].revents != 0) return base::Fail(closedError());
  if (r < 0) return base::Fail(base::SysError("websocket: чтение"));
  return {};
}

base::Result<> Conn::readFull(std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (bufPos_ < bufEnd_) {
      const std::size_t n = std::min(out.size() - done, bufEnd_ - bufPos_);
      std::memcpy(out.data() + done, buf_.data() + bufPos_, n);
      bufPos_ += n;
      done += n;
      continue;
    }
    if (closed_.load()) return base::Fail(closedError());
    // A large remainder is read in place; a small one fills the read-ahead buffer.
    const std::size_t want = out.size() - done;
    const bool direct = want >= kReadAhead;
    char* into = direct ? out.data() + done : buf_.data();
    const std::size_t room = direct ? want : buf_.size();
    const ssize_t n = ::read(fd_.Get(), into, room);
    if (n > 0) {
      if (direct) {
        done += static_cast<std::size_t>(n);
      } else {
        bufPos_ = 0;
        bufEnd_ = static_cast<std::size_t>(n);
      }
      continue;
    }
    if (n == 0) return base::Fail(base::ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load()) return base::Fail(closedError());
      return base::Fail(base::SysError("websocket: чтение"));
    }
    if (auto w = waitReadable(); !w) return w;
  }
  return {};
}

base::Result<Conn::Header> Conn::frame() {
  std::uint8_t b[8];
  auto bytes = [&](std::size_t n) { return readFull({reinterpret_cast<char*>(b), n}); };
  if (auto r = bytes(2); !r) return base::Fail(r.error());
  Header h;
  h.fin = (b[0] & 0x80) != 0;
  h.opcode = b[0] & 0x0F;
  const bool masked = (b[1] & 0x80) != 0;
  h.length = b[1] & 0x7F;
  if (h.length == 126) {
    if (auto r = bytes(2); !r) return base::Fail(r.error());
    h.length = (std::uint64_t{b[0]} << 8) | b[1];
  } else if (h.length == 127) {
    if (auto r = bytes(8); !r) return base::Fail(r.error());
    h.length = 0;
    for (int i = 0; i < 8; ++i) h.length = (h.length << 8) | b[i];
  }
  // Refused before anything is read or allocated for it: a 64-bit length with its top bit set
  // lands here too.
  if (h.length > kMaxPayload) return base::Fail(ErrFrameTooLarge);
  if (masked) {
    std::array<std::uint8_t, 4> key{};
    if (auto r = readFull({reinterpret_cast<char*>(key.data()), key.size()}); !r) return base::Fail(r.error());
    h.mask = key;
  }
  return h;
}

base::Result<> Conn::payload(const Header& h, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(h.length));
  if (auto r = readFull({out.data() + at, static_cast<std::size_t>(h.length)}); !r) return r;
  if (h.mask) {
    const auto& k = *h.mask;
    char* p = out.data() + at;
    for (std::size_t i = 0; i < h.length; ++i) p[i] = static_cast<char>(p[i] ^ k[i & 3]);
  }
  return {};
}

base::Result<Message> Conn::Read() {
  if (closed_.load()) return base::Fail(closedError());
  for (;;) {
    auto h = frame();
    if (!h) return base::Fail(h.error());
    switch (h->opcode) {
      case kClose:
        (void)write(kClose, {});
        (void)Close();
        return base::Fail(base::ErrEOF);
      case kPing: {
        std::string data;
        if (auto r = payload(*h, data); !r) return base::Fail(r.error());
        // A dead peer shows at the next read.
        (void)write(kPong, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
        continue;
      }
      case kPong: {
        std::string data;
        if (auto r = payload(*h, data); !r) return base::Fail(r.error());
        continue;
      }
      case kContinuation:
        // Refused before the fragment is appended.
        if (msg_.size() + h->length > kMaxPayload) return base::Fail(ErrMessageTooLarge);
        break;
      default:
        // A new data frame: an unfinished message is dropped.
        msgOp_ = h->opcode;
        msg_.clear();
        break;
    }
    if (auto r = payload(*h, msg_); !r) return base::Fail(r.error());
    if (h->fin) {
      Message m{msgOp_, std::move(msg_)};
      msgOp_ = kContinuation;
      msg_.clear();
      return m;
    }
  }
}

// ---- Writing.

base::Result<> Conn::WriteText(std::string_view text) {
  return write(kText, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

base::Result<> Conn::WriteBinary(std::span<const std::uint8_t> data) { return write(kBinary, data); }

base::Result<> Conn::WriteBinary(std::string_view data) {
  return write(kBinary, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

base::Result<> Conn::Ping() { return write(kPing, {}); }

base::Result<> Conn::writeRaw(std::string_view bytes) {
  std::lock_guard g(wmu_);
  return sendLocked({}, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

base::Result<> Conn::write(int opcode, std::span<const std::uint8_t> data) {
  std::uint8_t head[10];
  std::size_t n = 2;
  head[0] = static_cast<std::uint8_t>(0x80 | opcode);
  const std::uint64_t len = data.size();
  if (len <= 125) {
    head[1] = static_cast<std::uint8_t>(len);
  } else if (len <= 65535) {
    head[1] = 126;
    head[2] = static_cast<std::uint8_t>(len >> 8);
    head[3] = static_cast<std::uint8_t>(len);
    n = 4;
  } else {
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<std::uint8_t>(len >> (56 - 8 * i));
    n = 10;
  }
  std::lock_guard g(wmu_);
  return sendLocked({head, n}, data);
}

base::Result<> Conn::sendLocked(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  if (closed_.load()) return base::Fail(closedError());
  const auto deadline = Clock::now() + writeTimeout_.load();
  std::size_t sent = 0;
  const std::size_t total = head.size() + body.size();
  while (sent < total) {
    iovec iov[2];
    int parts = 0;
    if (sent < head.size()) {
      iov[parts++] = {const_cast<std::uint8_t*>(head.data()) + sent, head.size() - sent};
      if (!body.empty()) iov[parts++] = {const_cast<std::uint8_t*>(body.data()), body.size()};
    } else {
      const std::size_t off = sent - head.size();
      iov[parts++] = {const_cast<std::uint8_t*>(body.data()) + off, body.size() - off};
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<std::size_t>(parts);
    const ssize_t n = ::sendmsg(fd_.Get(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const base::Error e = closed_.load() ? closedError() : base::SysError("websocket: запись");
      // Part of a frame may be on the wire: nothing can follow it.
      (void)Close();
      return base::Fail(e);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int r = 0;
    pollfd fds[2] = {{fd_.Get(), POLLOUT, 0}, {wake_.Get(), POLLIN, 0}};
    if (left > 0) {
      writerWaiting_.store(true);
      r = pollOnce(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
      writerWaiting_.store(false);
    }
    if (closed_.load() || fds[1].revents != 0) return base::Fail(closedError());
    if (r < 0) {
      (void)Close();
      return base::Fail(base::SysError("websocket: запись"));
    }
    if (r == 0) {
      (void)Close();
      return base::Fail(base::ErrTimeout.Wrap("websocket: запись"));
    }
  }
  return {};
}

}  // namespace orbalt::ws

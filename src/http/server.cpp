// Each connection owns an io_context that only its own thread runs. Every wait of the
// connection (the first byte, the header, a piece of body, a piece of answer) is an asynchronous
// operation run to completion on that io_context next to a timer, so every wait has a time-out
// and Close reaches a blocked connection by posting to its io_context. The handler is called in
// between, on the same thread, and its reads and writes go through the same helper.
//
// Locks: Impl::mu_ guards the list of connections and the closing flag; Counter::mu the list of
// taken-over slots. Neither is held while the other is taken, nor across I/O or a join.
#include "http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "sip/text.h"

namespace orbalt::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Refused newcomers are answered by threads of their own; beyond this many at once a newcomer
// is closed without an answer, so a flood cannot grow threads without bound.
constexpr std::size_t kMaxRefusing = 64;
// After a last answer that closes the connection, what the client still sends is read away for
// at most this long, so the answer is not lost to a reset.
constexpr std::chrono::milliseconds kLinger{1000};
// A connection's socket, and its io_context's epoll instance and wake-up eventfd.
constexpr std::size_t kDescriptorsPerConn = 3;

void SetCloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

std::string PlainAnswer(int status, std::string_view text, bool close) {
  const std::string body = std::string(text) + "\n";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: {}\r\n{}\r\n{}",
      status, std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status))), body.size(),
      close ? "Connection: close\r\n" : "", body);
}

std::string RemoteText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

// What outlives a connection that was taken over: the count of open connections, and the slots
// the server's Close must still reach.
struct Counter {
  std::atomic<std::size_t> open{0};
  std::mutex mu;
  std::list<std::weak_ptr<struct Slot>> taken;
};

// One connection's place under the cap. A taken-over connection's slot keeps a duplicate of
// the socket, so that Close can shut it down however its new owner waits on it.
struct Slot {
  std::shared_ptr<Counter> counter;
  std::stop_source stop;
  base::Fd dup;

  Slot(std::shared_ptr<Counter> c, std::stop_source s) : counter(std::move(c)), stop(std::move(s)) { ++counter->open; }
  ~Slot() { --counter->open; }
  void End() {
    stop.request_stop();
    if (dup.Valid()) ::shutdown(dup.Get(), SHUT_RDWR);
  }
};

class Conn;

struct Server::Impl {
  Limits limits;
  Handler handler;
  std::size_t cap = 0;
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();

  asio::io_context acceptIo;
  tcp::acceptor acceptor{acceptIo};
  asio::steady_timer backoff{acceptIo};
  std::uint16_t port = 0;
  std::thread acceptThread;

  mutable std::mutex mu;
  std::list<std::shared_ptr<Conn>> conns;
  std::size_t refusing = 0;
  bool closing = false;
  std::once_flag closed;

  void Accept();
  void OnAccept(const error_code& ec, tcp::socket sock, std::unique_ptr<asio::io_context> io);
  void Reap();
  void CloseAll();
};

class Conn : public detail::Exchange, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& srv, std::unique_ptr<asio::io_context> io, tcp::socket sock, bool refuse)
      : srv_(srv),
        limits_(srv.limits),
        io_(std::move(io)),
        work_(io_->get_executor()),
        sock_(std::move(sock)),
        timer_(*io_),
        refuse_(refuse) {
    if (!refuse_) slot_ = std::make_shared<Slot>(srv.counter, stop_);
    error_code ec;
    sock_.non_blocking(true, ec);
    const auto ep = sock_.remote_endpoint(ec);
    if (!ec) peer_ = RemoteText(ep);
    SetIdle(true);
  }

  void Start() {
    thread_ = std::thread([self = shared_from_this()] {
      self->Run();
      self->done_.store(true);
      asio::post(self->srv_.acceptIo, [srv = &self->srv_] { srv->Reap(); });
    });
  }

  // From any thread: ends the connection at its next wait (at once when it waits).
  void Abort() {
    stop_.request_stop();
    std::shared_ptr<Slot> taken;
    {
      std::lock_guard g(takenMu_);
      taken = takenSlot_;
    }
    if (taken) {
      taken->End();
      return;
    }
    asio::post(*io_, [this] { CloseSocket(); });
  }

  bool Idle() const { return idle_.load() && !evicted_.load(); }
  Clock::rep IdleSince() const { return idleSince_.load(); }
  void Evict() {
    evicted_.store(true);
    Abort();
  }
  bool Done() const { return done_.load(); }
  bool Refusing() const { return refuse_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // ---- detail::Exchange, on the connection's thread.

  base::Result<std::size_t> ReadBody(std::span<char> out, std::uint64_t cap) override {
    if (taken_) return base::Fail(base::ErrClosed);
    if (refused_) return base::Fail(ErrTooLarge);
    if (parser_->is_done()) return 0;
    if (const auto len = parser_->content_length(); len && *len > cap) {
      refused_ = true;
      mustClose_ = true;
      return base::Fail(ErrTooLarge);
    }
    if (expectContinue_ && !continued_) {
      continued_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (auto r = Send({asio::buffer(kContinue.data(), kContinue.size())}); !r) return base::Fail(r.error());
    }
    for (;;) {
      // One byte past the cap is asked for, so that a chunked body that passes it is noticed.
      const std::uint64_t room = cap - bodyRead_ + 1;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), room));
      auto& body = parser_->get().body();
      body.data = out.data();
      body.size = want;
      error_code ec = Wait(limits_.progressTimeout, [&](auto done) {
        bhttp::async_read_some(sock_, buf_, *parser_, [done](error_code e, std::size_t) { done(e); });
      });
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = want - body.size;
      body.data = nullptr;
      if (ec) {
        mustClose_ = true;
        return base::Fail(ec == asio::error::timed_out ? base::ErrTimeout : ErrGone);
      }
      bodyRead_ += got;
      if (bodyRead_ > cap) {
        refused_ = true;
        mustClose_ = true;
        return base::Fail(ErrTooLarge);
      }
      if (got > 0 || parser_->is_done()) return got;
    }
  }

  base::Result<> WriteHead(int status, const Headers& headers, Mode mode, std::uint64_t length) override {
    if (taken_) return base::Fail("соединение отдано");
    mode_ = mode;
    if (!keepAlive_ || refused_ || (expectContinue_ && !continued_ && !parser_->is_done())) mustClose_ = true;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status,
                                   std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status))));
    for (const auto& [k, v] : headers.Fields()) {
      if (sip::AsciiEqualFold(k, "Content-Length") || sip::AsciiEqualFold(k, "Transfer-Encoding") ||
          sip::AsciiEqualFold(k, "Connection")) {
        continue;
      }
      head.append(k).append(": ").append(v).append("\r\n");
    }
    // These statuses carry no body, and no length may be said for them.
    const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
    dropBody_ = head_ || bodiless;
    if (bodiless) {
      mode_ = mode = Mode::Length;
      length = 0;
    } else if (mode == Mode::Stream) {
      head.append("Transfer-Encoding: chunked\r\n");
    } else {
      head.append(fmt::format("Content-Length: {}\r\n", length));
    }
    if (mustClose_) {
      head.append("Connection: close\r\n");
    } else if (version_ < 11) {
      head.append("Connection: keep-alive\r\n");  // an HTTP/1.0 client closes without it
    }
    head.append("\r\n");
    headStarted_ = true;
    pending_ = std::move(head);
    if (mode == Mode::Stream) {
      error_code ec;
      sock_.set_option(tcp::no_delay(true), ec);
    }
    // A whole answer leaves with its body in one write: a head sent alone would wait for the
    // client's delayed acknowledgement before the body may follow.
    if (mode == Mode::Stream || length == 0 || dropBody_) return Flush();
    return {};
  }

  base::Result<> WriteBody(std::string_view piece) override {
    if (taken_) return base::Fail("соединение отдано");
    if (dropBody_) return Flush();
    if (mode_ == Mode::Stream) {
      const std::string size = fmt::format("{:x}\r\n", piece.size());
      return SendPending({asio::buffer(size), asio::buffer(piece.data(), piece.size()), asio::buffer("\r\n", 2)});
    }
    return SendPending({asio::buffer(piece.data(), piece.size())});
  }

  bool Gone() override {
    if (aborted_.load() || !sock_.is_open()) return true;
    pollfd p{sock_.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  std::stop_token Stop() override { return stop_.get_token(); }

  base::Result<Taken> TakeOver() override {
    if (taken_) return base::Fail("соединение уже отдано");
    if (headStarted_) return base::Fail("ответ уже начат");
    if (!sock_.is_open() || aborted_.load()) return base::Fail(ErrGone);
    error_code ec;
    const int fd = sock_.release(ec);
    if (ec) return base::Fail(fmt::format("соединение не отдано: {}", ec.message()));
    Taken t;
    t.fd.Reset(fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    SetCloexec(fd);
    const auto data = buf_.data();
    t.rest.assign(static_cast<const char*>(data.data()), data.size());
    buf_.consume(data.size());
    t.stop = stop_.get_token();
    slot_->dup.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    t.slot = slot_;
    taken_ = true;
    {
      std::lock_guard g(srv_.counter->mu);
      std::erase_if(srv_.counter->taken, [](const std::weak_ptr<Slot>& w) { return w.expired(); });
      srv_.counter->taken.push_back(slot_);
    }
    {
      std::lock_guard g(takenMu_);
      takenSlot_ = slot_;
    }
    // A Close that came just before the slot was listed has missed it.
    if (stop_.stop_requested()) slot_->End();
    return t;
  }

 private:
  void SetIdle(bool idle) {
    if (idle) idleSince_.store(Clock::now().time_since_epoch().count());
    idle_.store(idle);
  }

  void CloseSocket() {
    aborted_.store(true);
    if (taken_) return;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  // Runs one asynchronous operation to its end, cancelled after `limit`.
  template <class StartOp>
  error_code Wait(std::chrono::milliseconds limit, StartOp start) {
    if (aborted_.load() || !sock_.is_open()) return asio::error::operation_aborted;
    bool opDone = false, timerDone = false, timedOut = false;
    error_code result;
    start([&](error_code ec) {
      opDone = true;
      result = ec;
    });
    timer_.expires_after(limit);
    timer_.async_wait([&](error_code ec) {
      timerDone = true;
      if (!ec && !opDone) {
        timedOut = true;
        error_code ignored;
        sock_.cancel(ignored);
      }
    });
    while (!opDone) io_->run_one();
    timer_.cancel();
    while (!timerDone) io_->run_one();
    if (timedOut) return asio::error::timed_out;
    return result;
  }

  // Writes the buffers whole; each piece of progress renews the time-out.
  base::Result<> Send(std::initializer_list<asio::const_buffer> list) {
    std::array<asio::const_buffer, 4> arr{};
    std::size_t n = 0;
    for (const auto& b : list) arr[n++] = b;
    beast::buffers_suffix<std::array<asio::const_buffer, 4>> rest(arr);
    std::size_t left = 0;
    for (std::size_t i = 0; i < n; ++i) left += arr[i].size();
    // A Close or an eviction posted meanwhile closes the socket first.
    if (stop_.stop_requested()) io_->poll();
    while (left > 0) {
      // Straight to the socket while it takes the bytes; the io_context and a timer only when
      // the client's window is full.
      error_code ec;
      const std::size_t wrote = sock_.write_some(rest, ec);
      if (!ec) {
        rest.consume(wrote);
        left -= wrote;
        answered_ = true;
        continue;
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = Wait(limits_.progressTimeout, [&](auto done) {
          sock_.async_wait(tcp::socket::wait_write, [done](error_code e) { done(e); });
        });
      }
      if (ec) {
        mustClose_ = true;
        return base::Fail(ec == asio::error::timed_out ? base::ErrTimeout : ErrGone);
      }
    }
    return {};
  }

  // The held head, if any, followed by `more`.
  base::Result<> SendPending(std::initializer_list<asio::const_buffer> more) {
    std::array<asio::const_buffer, 3> arr{};
    std::size_t n = 0;
    for (const auto& b : more) arr[n++] = b;
    const std::string head = std::exchange(pending_, {});
    return Send({asio::buffer(head), arr[0], arr[1], arr[2]});
  }

  base::Result<> Flush() {
    if (pending_.empty()) return {};
    return SendPending({});
  }

  void Run() {
    if (refuse_) {
      Refuse();
      return;
    }
    while (!stop_.stop_requested()) {
      if (buf_.size() == 0) {
        const error_code ec = Wait(limits_.idleTimeout, [&](auto done) {
          sock_.async_wait(tcp::socket::wait_read, [done](error_code e) { done(e); });
        });
        if (ec) break;
      }
      SetIdle(false);
      if (!Serve()) break;
      answered_ = false;
      SetIdle(true);
    }
    SetIdle(false);
    if (taken_) return;
    // Only a last answer needs the client to hear it; an idle or evicted connection just closes.
    if (answered_) {
      Linger();
    } else {
      CloseSocket();
    }
  }

  // Reads the header within its time; false when the connection cannot go on.
  bool ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
    parser_->body_limit(boost::none);
    error_code ec = Wait(limits_.headerTimeout, [&](auto done) {
      bhttp::async_read_header(sock_, buf_, *parser_, [done](error_code e, std::size_t) { done(e); });
    });
    if (!ec) return true;
    if (ec == bhttp::error::header_limit) {
      SendPlain(431, "заголовок запроса слишком велик");
    } else if (&ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      SendPlain(400, "неверный запрос");
    }
    return false;
  }

  void SendPlain(int status, std::string_view text) {
    const std::string answer = PlainAnswer(status, text, true);
    (void)Send({asio::buffer(answer)});
  }

  // One request and its answer; whether the connection may carry another.
  bool Serve() {
    if (!ReadHeader()) return false;
    auto& msg = parser_->get();
    Request::Parts parts;
    parts.method = std::string(msg.method_string());
    parts.target = std::string(msg.target());
    for (const auto& f : msg) parts.headers.Add(f.name_string(), f.value());
    parts.remoteAddr = peer_;
    if (const auto len = parser_->content_length()) parts.contentLength = *len;
    parts.keepAlive = msg.keep_alive();
    keepAlive_ = parts.keepAlive;
    expectContinue_ = msg.version() >= 11 && sip::AsciiEqualFold(parts.headers.Get("Expect"), "100-continue");
    head_ = parts.method == "HEAD";
    dropBody_ = head_;
    version_ = msg.version();
    continued_ = refused_ = mustClose_ = headStarted_ = false;
    bodyRead_ = 0;
    pending_.clear();
    mode_ = Mode::Whole;

    auto self = shared_from_this();
    std::shared_ptr<detail::Exchange> ex(self, static_cast<detail::Exchange*>(this));
    auto req = Request::Make(std::move(parts), ex);
    if (!req) {
      SendPlain(400, "неверный запрос");
      return false;
    }
    Response resp(ex, head_);
    try {
      srv_.handler(resp, *req);
    } catch (...) {
      mustClose_ = true;
      if (!resp.Started() && !taken_) (void)resp.Send(500, "");
    }
    if (taken_) return false;
    if (!resp.Started()) (void)resp.Finish();
    if (mode_ == Mode::Stream) {
      static constexpr std::string_view kLast = "0\r\n\r\n";
      (void)(dropBody_ ? Flush() : SendPending({asio::buffer(kLast.data(), kLast.size())}));
    } else {
      (void)Flush();
    }
    if (!resp.Complete()) mustClose_ = true;
    if (mustClose_ || !keepAlive_ || stop_.stop_requested()) return false;
    return Drain();
  }

  // Reads away what the handler left of the body, within the limit; whether the connection can
  // carry the next request.
  bool Drain() {
    if (parser_->is_done()) return true;
    if (expectContinue_ && !continued_) return false;
    std::array<char, 16 * 1024> scratch;
    std::uint64_t drained = 0;
    while (!parser_->is_done()) {
      if (drained > limits_.drainBytes) return false;
      auto& body = parser_->get().body();
      body.data = scratch.data();
      body.size = scratch.size();
      error_code ec = Wait(limits_.progressTimeout, [&](auto done) {
        bhttp::async_read_some(sock_, buf_, *parser_, [done](error_code e, std::size_t) { done(e); });
      });
      if (ec == bhttp::error::need_buffer) ec = {};
      drained += scratch.size() - body.size;
      body.data = nullptr;
      if (ec) return false;
    }
    return drained <= limits_.drainBytes;
  }

  // The last answer of a connection reaches the client before the close: the sending side is
  // shut first and what the client still sends is read away for a short while.
  void Linger() {
    if (!sock_.is_open() || aborted_.load()) {
      CloseSocket();
      return;
    }
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    const auto until = Clock::now() + std::min<std::chrono::milliseconds>(kLinger, limits_.progressTimeout);
    std::array<char, 16 * 1024> scratch;
    std::size_t read = 0;
    while (!ec && read < limits_.drainBytes && Clock::now() < until) {
      std::size_t n = 0;
      ec = Wait(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()), [&](auto done) {
        sock_.async_read_some(asio::buffer(scratch), [&n, done](error_code e, std::size_t k) {
          n = k;
          done(e);
        });
      });
      read += n;
    }
    CloseSocket();
  }

  // A newcomer over the cap with every connection busy: 503 once its header is in.
  void Refuse() {
    const error_code ec = Wait(limits_.headerTimeout, [&](auto done) {
      sock_.async_wait(tcp::socket::wait_read, [done](error_code e) { done(e); });
    });
    if (!ec && ReadHeader()) SendPlain(503, "сервер занят: слишком много соединений");
    Linger();
  }

  Server::Impl& srv_;
  const Limits& limits_;
  std::unique_ptr<asio::io_context> io_;
  // Without it the io_context stops itself whenever it runs out of operations in between waits.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  const bool refuse_;
  std::string peer_;
  std::thread thread_;
  std::stop_source stop_;
  std::shared_ptr<Slot> slot_;
  std::mutex takenMu_;
  std::shared_ptr<Slot> takenSlot_;

  std::atomic<bool> idle_{false};
  std::atomic<Clock::rep> idleSince_{0};
  std::atomic<bool> evicted_{false};
  std::atomic<bool> aborted_{false};
  std::atomic<bool> done_{false};

  // The request being served, on the connection's thread only.
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  bool keepAlive_ = true;
  bool expectContinue_ = false;
  bool continued_ = false;
  bool refused_ = false;
  bool mustClose_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  bool dropBody_ = false;  // HEAD, or a status without a body
  bool headStarted_ = false;
  bool taken_ = false;
  bool answered_ = false;  // something was written since the connection last went idle
  Mode mode_ = Mode::Whole;
  std::uint64_t bodyRead_ = 0;
  std::string pending_;
};

void Server::Impl::Accept() {
  auto io = std::make_unique<asio::io_context>(1);
  auto& ctx = *io;
  acceptor.async_accept(ctx, [this, io = std::move(io)](const error_code& ec, tcp::socket sock) mutable {
    OnAccept(ec, std::move(sock), std::move(io));
  });
}

void Server::Impl::OnAccept(const error_code& ec, tcp::socket sock, std::unique_ptr<asio::io_context> io) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors, most likely: wait a little rather than spin on the listener.
    backoff.expires_after(std::chrono::milliseconds(50));
    backoff.async_wait([this](const error_code& e) {
      if (!e) Accept();
    });
    return;
  }
  SetCloexec(sock.native_handle());
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard g(mu);
    if (closing) return;
    bool refuse = false;
    if (counter->open.load() >= cap) {
      std::shared_ptr<Conn> victim;
      for (const auto& c : conns) {
        if (!c->Refusing() && c->Idle() && (!victim || c->IdleSince() < victim->IdleSince())) victim = c;
      }
      if (victim) {
        victim->Evict();
      } else {
        refuse = true;
      }
    }
    if (!refuse || refusing < kMaxRefusing) {
      conn = std::make_shared<Conn>(*this, std::move(io), std::move(sock), refuse);
      if (refuse) ++refusing;
      conns.push_back(conn);
    }
  }
  if (conn) conn->Start();
  Accept();
}

void Server::Impl::Reap() {
  std::list<std::shared_ptr<Conn>> finished;
  {
    std::lock_guard g(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->Done()) {
        if ((*it)->Refusing()) --refusing;
        finished.splice(finished.end(), conns, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c->Join();
}

void Server::Impl::CloseAll() {
  {
    std::lock_guard g(mu);
    closing = true;
  }
  acceptIo.stop();
  if (acceptThread.joinable()) acceptThread.join();
  error_code ec;
  acceptor.close(ec);
  std::list<std::shared_ptr<Conn>> all;
  {
    std::lock_guard g(mu);
    all.swap(conns);
  }
  for (auto& c : all) c->Abort();
  std::vector<std::shared_ptr<Slot>> taken;
  {
    std::lock_guard g(counter->mu);
    for (auto& w : counter->taken) {
      if (auto s = w.lock()) taken.push_back(std::move(s));
    }
  }
  for (auto& s : taken) s->End();
  taken.clear();
  for (auto& c : all) c->Join();
}

// ---- Server.

base::Result<std::unique_ptr<Server>> Server::Start(std::string_view address, std::uint16_t port, Handler handler,
                                                    Limits limits) {
  auto impl = std::make_shared<Impl>();
  impl->limits = limits;
  impl->handler = std::move(handler);
  rlimit rl{};
  std::size_t cap = limits.maxConns;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    cap = std::min<std::size_t>(cap, static_cast<std::size_t>(rl.rlim_cur / 2 / kDescriptorsPerConn));
  }
  impl->cap = std::max<std::size_t>(cap, 1);

  error_code ec;
  const auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return base::Fail(fmt::format("неверный адрес {}", address));
  const tcp::endpoint ep(ip, port);
  auto& acc = impl->acceptor;
  if (acc.open(ep.protocol(), ec); ec) return base::Fail(base::SysError("socket", ec.value()));
  SetCloexec(acc.native_handle());
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acc.bind(ep, ec); ec) return base::Fail(base::SysError(fmt::format("listen {}:{}", address, port), ec.value()));
  if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return base::Fail(base::SysError(fmt::format("listen {}:{}", address, port), ec.value()));
  }
  impl->port = acc.local_endpoint(ec).port();
  impl->Accept();
  impl->acceptThread = std::thread([raw = impl.get()] {
    // The accept loop's own io_context: run until Close stops it.
    auto guard = asio::make_work_guard(raw->acceptIo);
    raw->acceptIo.run();
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

std::uint16_t Server::Port() const { return impl_->port; }

std::size_t Server::Cap() const { return impl_->cap; }

std::size_t Server::Open() const { return impl_->counter->open.load(); }

std::size_t Server::Threads() const {
  std::lock_guard g(impl_->mu);
  return impl_->conns.size();
}

void Server::Close() {
  std::call_once(impl_->closed, [this] { impl_->CloseAll(); });
}

}  // namespace orbalt::http

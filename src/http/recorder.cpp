/*
 * Runs handlers without a server: an in-memory exchange supplies the request body and collects the
 * answer. ForTest fills the exchange and builds the Request on it; with a Recorder, the Response
 * is bound to the same exchange. One mutex guards the recorded state, so a test thread can inspect
 * or await an answer while the handler's thread writes it.
 */
#include "http/recorder.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/error.h"
#include "sip/text.h"

namespace orbalt::http {

namespace detail {

// The connection of a test request: the body from memory, the answer into memory.
class TestExchange : public Exchange {
 public:
  void SetBody(std::string body, bool chunked) {
    std::lock_guard g(mu_);
    body_ = std::move(body);
    chunked_ = chunked;
    pos_ = 0;
  }

  base::Result<std::size_t> ReadBody(std::span<char> out, std::uint64_t cap) override {
    std::lock_guard g(mu_);
    if (taken_) return base::Fail(base::ErrClosed);
    // A body of declared length is refused before a byte is copied. A chunked one fails only at
    // the read that would pass the cap: 100 bytes against a cap of 99 fail at once if the buffer
    // takes them all.
    if (!chunked_ && body_.size() > cap) return base::Fail(ErrTooLarge);
    // Once the body is used up this is 0, which the reader takes as its end.
    const std::size_t n = std::min(out.size(), body_.size() - pos_);
    if (pos_ + n > cap) return base::Fail(ErrTooLarge);
    std::memcpy(out.data(), body_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  base::Result<> WriteHead(int status, const Headers& headers, Mode mode, std::uint64_t) override {
    std::lock_guard g(mu_);
    if (taken_) return base::Fail("соединение отдано");
    if (gone_) return base::Fail(ErrGone);
    // A status other than 0 also marks the answer as begun, which makes a later TakeOver fail.
    status_ = status;
    // This is a copy, so fields the handler changes after the head do not show up in the record.
    headers_ = headers;
    streamed_ = mode == Mode::Stream;
    cv_.notify_all();
    return {};
  }

  base::Result<> WriteBody(std::string_view piece) override {
    std::lock_guard g(mu_);
    if (gone_) return base::Fail(ErrGone);
    written_.append(piece);
    // Wakes WaitBody, which searches the body again after each piece.
    cv_.notify_all();
    return {};
  }

  bool Gone() override {
    std::lock_guard g(mu_);
    return gone_;
  }

  std::stop_token Stop() override { return stop_.get_token(); }

  base::Result<Taken> TakeOver() override {
    std::lock_guard g(mu_);
    if (taken_) return base::Fail("соединение уже отдано");
    if (status_ != 0) return base::Fail("ответ уже начат");
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::Fail(base::SysError("socketpair"));
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    // Only the handler's end was made non-blocking; the end kept for the test still blocks.
    peer_.Reset(fds[1]);
    taken_ = true;
    Taken t;
    t.fd.Reset(fds[0]);
    // What the handler has not yet read of the body plays the part of bytes received after the
    // header.
    t.rest = body_.substr(pos_);
    pos_ = body_.size();
    t.stop = stop_.get_token();
    return t;
  }

  void Hangup() {
    {
      std::lock_guard g(mu_);
      // Set before the stop request, so that a thread that sees the stop also finds Gone true. The
      // lock is released first because stop callbacks run inside request_stop, and one that calls
      // back into this object would deadlock on the mutex.
      gone_ = true;
    }
    stop_.request_stop();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::stop_source stop_;
  std::string body_;
  bool chunked_ = false;
  std::size_t pos_ = 0;
  int status_ = 0;
  Headers headers_;
  std::string written_;
  bool streamed_ = false;
  bool gone_ = false;
  bool taken_ = false;
  base::Fd peer_;
};

}  // namespace detail

namespace {

void Fill(detail::TestExchange& ex, Request::Parts& parts, TestRequest& t) {
  for (auto& [k, v] : t.headers) parts.headers.Add(k, v);
  parts.method = std::move(t.method);
  parts.target = std::move(t.target);
  parts.remoteAddr = std::move(t.remoteAddr);
  const bool chunked = sip::AsciiEqualFold(parts.headers.Get("Transfer-Encoding"), "chunked");
  // The length comes from the actual body; a Content-Length header only decides whether an empty
  // body counts as declared. Without that header an empty body leaves the length unset.
  if (!chunked && (!t.body.empty() || parts.headers.Has("Content-Length"))) parts.contentLength = t.body.size();
  parts.keepAlive = !sip::AsciiEqualFold(parts.headers.Get("Connection"), "close");
  // Comes last, as the length above is taken from the body before it is moved away.
  ex.SetBody(std::move(t.body), chunked);
}

Request MakeOrDie(Request::Parts parts, std::shared_ptr<detail::Exchange> ex) {
  auto r = Request::Make(std::move(parts), std::move(ex));
  if (!r) {
    // A test that builds a request with a path the server would refuse has a mistake of its own.
    std::fprintf(stderr, "Request::ForTest: %s\n", r.error().Message().c_str());
    std::abort();
  }
  return std::move(*r);
}

}  // namespace

Request Request::ForTest(TestRequest t) {
  auto ex = std::make_shared<detail::TestExchange>();
  Parts parts;
  Fill(*ex, parts, t);
  return MakeOrDie(std::move(parts), ex);
}

Request Request::ForTest(TestRequest t, Recorder& rec) {
  Parts parts;
  Fill(*rec.ex_, parts, t);
  // The Response is replaced because only now is it known whether the method is HEAD. A reference
  // obtained from Writer before this call is no longer valid.
  rec.resp_ = std::make_unique<Response>(rec.ex_, parts.method == "HEAD");
  return MakeOrDie(std::move(parts), rec.ex_);
}

Recorder::Recorder()
    : ex_(std::make_shared<detail::TestExchange>()), resp_(std::make_unique<Response>(ex_)) {}

Recorder::~Recorder() = default;

Response& Recorder::Writer() { return *resp_; }

int Recorder::Status() const {
  std::lock_guard g(ex_->mu_);
  return ex_->status_;
}

Headers Recorder::Header() const {
  std::lock_guard g(ex_->mu_);
  return ex_->headers_;
}

std::string Recorder::Body() const {
  std::lock_guard g(ex_->mu_);
  return ex_->written_;
}

bool Recorder::Streamed() const {
  std::lock_guard g(ex_->mu_);
  return ex_->streamed_;
}

bool Recorder::Taken() const {
  std::lock_guard g(ex_->mu_);
  return ex_->taken_;
}

bool Recorder::WaitBody(std::string_view text, std::chrono::milliseconds limit) const {
  std::unique_lock lock(ex_->mu_);
  // The whole text so far is searched, so a match may span several pieces or predate the call. The
  // wait releases the mutex, letting the writer proceed, and gives false if the text is still
  // absent at the limit.
  return ex_->cv_.wait_for(lock, limit, [&] { return ex_->written_.find(text) != std::string::npos; });
}

void Recorder::Hangup() { ex_->Hangup(); }

int Recorder::Peer() const {
  std::lock_guard g(ex_->mu_);
  return ex_->peer_.Get();
}

}  // namespace orbalt::http

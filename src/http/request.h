// One exchange of the HTTP server as a handler sees it: the Request it reads and the Response it
// writes. Both talk to the connection through a small interface, so that tests drive handlers
// with Request::ForTest and a Recorder (recorder.h) instead of a socket, from any peer address.
//
// A handler runs on its connection's own thread, and the Request and the Response are used on
// that thread only; the stop token may be watched from anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "http/decode.h"
#include "http/headers.h"

namespace orbalt::http {

// A body over its reader's cap: refused by its Content-Length before any of it is read, or, when
// it comes in chunks, once the cap is passed. The connection closes after the answer.
inline const base::Error ErrTooLarge = base::Error::Sentinel("тело запроса слишком велико");
// The client went away, an answer did not move within its time-out, or the server is closing.
inline const base::Error ErrGone = base::Error::Sentinel("соединение закрыто");

// The default cap on a request body: what readJSON accepts.
inline constexpr std::uint64_t kDefaultBodyCap = 20 * 1024 * 1024;

// A connection handed over to its handler (WebSocket): from here on the server reads and writes
// nothing on it and its time-outs stop, but it still counts against the server's cap for as
// long as this object lives, and the server's Close ends it too.
struct Taken {
  base::Fd fd;              // non-blocking, close-on-exec
  std::string rest;         // bytes the server had already read past the request's header
  std::stop_token stop;     // requested when the server closes; the socket is then shut down
  std::shared_ptr<void> slot;  // the connection's place under the cap

  Taken() = default;
  Taken(Taken&&) = default;
  Taken& operator=(Taken&&) = default;
};

namespace detail {
// What Request and Response need of their connection: a socket of the server, or a recorder.
class Exchange {
 public:
  enum class Mode { Whole, Length, Stream };
  virtual ~Exchange() = default;
  // The next bytes of the body, at most `cap` in all (ErrTooLarge beyond); 0 at its end.
  virtual base::Result<std::size_t> ReadBody(std::span<char> out, std::uint64_t cap) = 0;
  // The status line and fields; for Whole and Length `length` is the Content-Length.
  virtual base::Result<> WriteHead(int status, const Headers& headers, Mode mode,
                                   std::uint64_t length) = 0;
  virtual base::Result<> WriteBody(std::string_view piece) = 0;
  virtual bool Gone() = 0;
  virtual std::stop_token Stop() = 0;
  virtual base::Result<Taken> TakeOver() = 0;
};
}  // namespace detail

// A request for a test, as if from any peer address:
//   TestRequest("POST", "/api/login").With("X-Orbalt", "1").Body("{}").From("10.0.0.7:5000")
struct TestRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddr = "127.0.0.1:40000";

  TestRequest() = default;
  TestRequest(std::string m, std::string t) : method(std::move(m)), target(std::move(t)) {}
  TestRequest&& With(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
  TestRequest&& Body(std::string b) && {
    body = std::move(b);
    return std::move(*this);
  }
  TestRequest&& From(std::string addr) && {
    remoteAddr = std::move(addr);
    return std::move(*this);
  }
};

class Recorder;

class Request {
 public:
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  ~Request();

  // A request made from `t`, without a socket. Its body is `t.body`; given a Recorder, the
  // request shares its connection: the recorder's Hangup shows as Gone and stops, and TakeOver
  // hands out one end of a socket pair whose other end the recorder holds (`t.body` is then the
  // bytes read past the header).
  static Request ForTest(TestRequest t);
  static Request ForTest(TestRequest t, Recorder& rec);

  // "GET", "POST", ...; HEAD reads as "GET" (answered as GET without the body), Head tells.
  const std::string& Method() const { return method_; }
  bool Head() const { return head_; }
  // The target as sent ("/api/x?y=1") and its decoded path ("/api/x").
  const std::string& Target() const { return target_; }
  const std::string& Path() const { return path_; }
  // The first value of the query parameter `key` (empty when absent), and all of them in order.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  const Pairs& QueryPairs() const { return query_; }
  // The first value of the header `name` (empty when absent), and every field.
  std::string_view Header(std::string_view name) const { return headers_.Get(name); }
  const Headers& AllHeaders() const { return headers_; }
  // The value of the first cookie named `name`.
  std::optional<std::string> Cookie(std::string_view name) const;
  const Pairs& Cookies() const { return cookies_; }
  // The peer as "host:port" ("10.0.0.7:51234", "[::1]:51234"), the connection's own address.
  const std::string& RemoteAddr() const { return remoteAddr_; }
  // The Content-Length the client sent, if any.
  std::optional<std::uint64_t> ContentLength() const { return contentLength_; }
  bool KeepAlive() const { return keepAlive_; }

  // The body in pieces: the next bytes into `out`, 0 at its end. `cap` bounds the whole body
  // (ErrTooLarge); the first read answers "Expect: 100-continue".
  base::Result<std::size_t> Read(std::span<char> out, std::uint64_t cap = kDefaultBodyCap);
  // The whole body, at most `cap` bytes.
  base::Result<std::string> ReadAll(std::uint64_t cap = kDefaultBodyCap);

  // The connection, for a protocol of its own (WebSocket). Nothing was written of an answer
  // before; the Response of this request writes nothing afterwards.
  base::Result<Taken> TakeOver();

  // Requested when the server closes (and, with a Recorder, on its Hangup).
  std::stop_token Stop() const;

  // For the server: a request parsed off a connection.
  struct Parts {
    std::string method;
    std::string target;
    Headers headers;
    std::string remoteAddr;
    std::optional<std::uint64_t> contentLength;
    bool keepAlive = true;
  };
  // Fails with the Russian reason when the target's path does not decode.
  static base::Result<Request> Make(Parts p, std::shared_ptr<detail::Exchange> ex);

 private:
  Request() = default;

  std::shared_ptr<detail::Exchange> ex_;
  std::string method_;
  bool head_ = false;
  std::string target_;
  std::string path_;
  Pairs query_;
  Headers headers_;
  Pairs cookies_;
  std::string remoteAddr_;
  std::optional<std::uint64_t> contentLength_;
  bool keepAlive_ = true;
};

// The answer. Exactly one of three forms: Send (the whole body at once), Begin and Write (a
// body of known length in pieces), StartStream and Write (chunks, each sent at once, for
// server-sent events). A handler that writes nothing answers with its Status and no body.
class Response {
 public:
  explicit Response(std::shared_ptr<detail::Exchange> ex, bool head = false);
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Fields of the answer, changed before it starts. Content-Length and Transfer-Encoding are
  // the server's own.
  Headers& Header() { return headers_; }
  // The status of an answer started by Write-less return (200 until set).
  void SetStatus(int status) { status_ = status; }
  int Status() const { return status_; }

  base::Result<> Send(int status, std::string_view body);
  base::Result<> Begin(int status, std::uint64_t length);
  // Chunked, without delay for small writes; fails when the answer has started.
  base::Result<> StartStream(int status = 200);
  // One piece of a started answer; for a stream one chunk, on the wire when this returns.
  base::Result<> Write(std::string_view piece);

  // Whether the answer's head has gone out.
  bool Started() const { return started_; }
  // Whether the client has gone away, without blocking.
  bool Gone() const;
  // The connection's stop token: requested when the server closes.
  std::stop_token Stop() const;

  // For the server: finishes an answer the handler left unstarted. Whether the body was whole.
  base::Result<> Finish();
  bool Complete() const;

 private:
  std::shared_ptr<detail::Exchange> ex_;
  bool head_;
  Headers headers_;
  int status_ = 200;
  bool started_ = false;
  detail::Exchange::Mode mode_ = detail::Exchange::Mode::Whole;
  std::uint64_t length_ = 0;
  std::uint64_t written_ = 0;
};

// The server's ordinary plain-text error answer: the text and a line feed, never sniffed as
// anything else.
base::Result<> PlainError(Response& w, int status, std::string_view text);

}  // namespace orbalt::http

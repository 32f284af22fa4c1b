/*
 * Turns parsed request parts into the Request a handler reads, and holds the Response to one
 * answer in one of its forms. Target, query and cookies are decoded once in Make; body reads and
 * answer writes pass on to the shared exchange. Response keeps the state that decides which calls
 * are still allowed: whether it has started, its mode, and the declared and written lengths.
 */
#include "http/request.h"

#include <fmt/format.h>

#include "http/recorder.h"

namespace orbalt::http {

Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

base::Result<Request> Request::Make(Parts p, std::shared_ptr<detail::Exchange> ex) {
  auto path = DecodePath(p.target);
  if (!path) return base::Fail("неверный путь запроса");
  Request r;
  r.ex_ = std::move(ex);
  r.head_ = p.method == "HEAD";
  r.method_ = r.head_ ? "GET" : std::move(p.method);
  r.path_ = std::move(*path);
  // The query is parsed before the target is moved, and the cookies below before the headers are,
  // since both parsers work on views into those strings.
  r.query_ = ParseQuery(RawQuery(p.target));
  r.target_ = std::move(p.target);
  r.cookies_ = ParseCookies(p.headers.Values("Cookie"));
  r.headers_ = std::move(p.headers);
  r.remoteAddr_ = std::move(p.remoteAddr);
  r.contentLength_ = p.contentLength;
  r.keepAlive_ = p.keepAlive;
  return r;
}

std::string Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query_) {
    if (k == key) return v;
  }
  // A missing key and an empty value give the same result; HasQuery separates them.
  return {};
}

bool Request::HasQuery(std::string_view key) const {
  for (const auto& [k, v] : query_) {
    if (k == key) return true;
  }
  return false;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : cookies_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

base::Result<std::size_t> Request::Read(std::span<char> out, std::uint64_t cap) {
  // With an empty buffer, 0 does not mean that the body has ended.
  if (out.empty()) return 0;
  return ex_->ReadBody(out, cap);
}

base::Result<std::string> Request::ReadAll(std::uint64_t cap) {
  std::string body;
  // The declared length is only a hint for memory, and one above the cap reserves nothing.
  if (contentLength_ && *contentLength_ <= cap) body.reserve(static_cast<std::size_t>(*contentLength_));
  char buf[16 * 1024];
  for (;;) {
    auto n = Read(buf, cap);
    // On failure the part already read is discarded.
    if (!n) return base::Fail(n.error());
    if (*n == 0) return body;
    body.append(buf, *n);
  }
}

base::Result<Taken> Request::TakeOver() { return ex_->TakeOver(); }

std::stop_token Request::Stop() const { return ex_->Stop(); }

// ---- Response.

Response::Response(std::shared_ptr<detail::Exchange> ex, bool head) : ex_(std::move(ex)), head_(head) {}

namespace {
const base::Error ErrStarted = base::Error::Sentinel("ответ уже начат");
}

base::Result<> Response::Send(int status, std::string_view body) {
  if (started_) return base::Fail(ErrStarted);
  // Set before the head is written, so a failed write still counts as the one answer and a second
  // attempt is refused.
  started_ = true;
  status_ = status;
  mode_ = detail::Exchange::Mode::Whole;
  length_ = body.size();
  if (auto r = ex_->WriteHead(status, headers_, mode_, length_); !r) return r;
  written_ = length_;
  // For HEAD the exchange has been told the full body length but gets no body.
  if (head_ || body.empty()) return {};
  return ex_->WriteBody(body);
}

base::Result<> Response::Begin(int status, std::uint64_t length) {
  if (started_) return base::Fail(ErrStarted);
  started_ = true;
  status_ = status;
  mode_ = detail::Exchange::Mode::Length;
  length_ = length;
  return ex_->WriteHead(status, headers_, mode_, length_);
}

base::Result<> Response::StartStream(int status) {
  if (started_) return base::Fail(ErrStarted);
  started_ = true;
  status_ = status;
  mode_ = detail::Exchange::Mode::Stream;
  return ex_->WriteHead(status, headers_, mode_, 0);
}

base::Result<> Response::Write(std::string_view piece) {
  // Whole is also the initial mode, and an answer made by Send takes no further pieces.
  if (!started_ || mode_ == detail::Exchange::Mode::Whole) {
    return base::Fail("ответ не начат для записи по частям");
  }
  // The written count stays within the declared length, so the subtraction cannot wrap. After
  // Begin with 5 and a piece of 2, a piece of 4 exceeds the remaining 3 and is refused without
  // being counted.
  if (mode_ == detail::Exchange::Mode::Length && piece.size() > length_ - written_) {
    return base::Fail(fmt::format("ответ длиннее объявленных {} байт", length_));
  }
  // Counted before the HEAD check, so that a HEAD answer can also become complete.
  written_ += piece.size();
  if (head_ || piece.empty()) return {};
  return ex_->WriteBody(piece);
}

bool Response::Gone() const { return ex_->Gone(); }

std::stop_token Response::Stop() const { return ex_->Stop(); }

base::Result<> Response::Finish() {
  if (started_) return {};
  // Uses the status from SetStatus, or 200 when none was set.
  return Send(status_, {});
}

bool Response::Complete() const {
  // Only an answer with a declared length can fall short.
  return mode_ != detail::Exchange::Mode::Length || written_ == length_;
}

base::Result<> PlainError(Response& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  return w.Send(status, std::string(text) + "\n");
}

}  // namespace orbalt::http

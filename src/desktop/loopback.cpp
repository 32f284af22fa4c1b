/*
 * Works as a small HTTP/1.0 client for talking to another copy of the program on 127.0.0.1. One
 * absolute deadline is set at the start of a call and handed to Await before each wait, so
 * connecting, sending and receiving share the same limit. The ping helpers decode the JSON body
 * and askShow looks at the status. They turn failures into false or an empty string, so their
 * callers cannot tell a refused connection from a time-out.
 */
#include "desktop/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/core.h>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"

namespace orbalt::desktop {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Waits until `fd` is ready for `events` or the deadline passes.
base::Result<> Await(int fd, short events, Deadline deadline) {
  // The time left is worked out anew on each turn, so a poll interrupted by a signal does not
  // start the limit again.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail(base::ErrTimeout);
    pollfd p{fd, events, 0};
    // The cast to milliseconds cuts off the fraction, so one is added to wait past the deadline:
    // 1.7 ms left counts as 1 and polls for 2. When poll returns 0, the next turn reports the
    // time-out.
    const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SysError("poll"));
    // An error or hang-up on the socket also counts as ready; the caller's next socket call then
    // tells what happened.
    if (n > 0) return {};
  }
}

struct pingBody {
  std::string app;
  std::string data;
  std::string mode;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("app", &pingBody::app), base::json::Field("data", &pingBody::data),
                         base::json::Field("mode", &pingBody::mode));
};

// The status is not looked at: a body that decodes is enough, and judging its fields is left to
// the caller.
std::optional<pingBody> Ping(int port, std::chrono::milliseconds limit) {
  auto answer = loopbackCall(port, "GET", "/api/ping", "", limit);
  pingBody b;
  if (!answer || !base::json::Decode(answer->body, b)) return std::nullopt;
  return b;
}

}  // namespace

base::Result<LoopbackAnswer> loopbackCall(int port, std::string_view method, std::string_view path,
                                          std::string_view body, std::chrono::milliseconds limit) {
  const Deadline deadline = std::chrono::steady_clock::now() + limit;
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return base::Fail(base::SysError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A non-blocking connect normally reports EINPROGRESS, which means the outcome is still to
    // come.
    if (errno != EINPROGRESS) return base::Fail(base::SysError("connect"));
    if (auto ready = Await(fd.Get(), POLLOUT, deadline); !ready) return std::unexpected(ready.error());
    // The socket turns writable when the connection fails too, so only SO_ERROR tells success (0)
    // from, say, a refusal.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Fail(base::SysError("connect", err));
  }
  // HTTP/1.0: the server closes the connection after its answer and never sends it in chunks.
  std::string request = fmt::format("{} {} HTTP/1.0\r\nHost: 127.0.0.1:{}\r\n", method, path, port);
  // A GET carries no Content-Length, so its body has to be empty, as Ping passes it.
  if (method != "GET") {
    request += fmt::format("Content-Type: application/json\r\nX-Orbalt: 1\r\nContent-Length: {}\r\n", body.size());
  }
  request += "\r\n";
  request += body;
  std::string_view rest = request;
  while (!rest.empty()) {
    if (auto ready = Await(fd.Get(), POLLOUT, deadline); !ready) return std::unexpected(ready.error());
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a SIGPIPE.
    // A send may take only part of the request; the rest goes on the next turn.
    const ssize_t n = ::send(fd.Get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Fail(base::SysError("send"));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string got;
  char buf[4096];
  for (;;) {
    if (auto ready = Await(fd.Get(), POLLIN, deadline); !ready) return std::unexpected(ready.error());
    const ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Fail(base::SysError("recv"));
    // The peer's close marks the end of the answer; Content-Length is not read.
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    // Checked after the append, so the answer held can pass 1 MiB by at most one buffer before the
    // call fails.
    if (got.size() > (1 << 20)) return base::Fail("ответ слишком длинный");
  }
  // "HTTP/1.x NNN reason\r\n...\r\n\r\nbody"
  const auto head = got.find("\r\n\r\n");
  // Twelve characters reach just to the end of the status, as in "HTTP/1.1 200", where the digits
  // stand at 9 to 11.
  if (!got.starts_with("HTTP/1.") || got.size() < 12 || head == std::string::npos) {
    return base::Fail("неверный ответ");
  }
  LoopbackAnswer a;
  a.status = std::atoi(got.substr(9, 3).c_str());
  a.body = got.substr(head + 4);
  return a;
}

bool running(int port) {
  const auto b = Ping(port, std::chrono::milliseconds(700));
  return b && base::EqualFold(b->app, "Orbalt");
}

std::string pingMode(int port) {
  const auto b = Ping(port, std::chrono::seconds(2));
  return b ? b->mode : std::string();
}

std::string pingData(int port) {
  const auto b = Ping(port, std::chrono::seconds(2));
  return b ? b->data : std::string();
}

bool askShow(int port) {
  const auto a = loopbackCall(port, "POST", "/api/ui/show", "{}", std::chrono::seconds(3));
  return a && a->status == 200;
}

}  // namespace orbalt::desktop

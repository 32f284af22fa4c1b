// A request written whole to a server on loopback over a connection of its own, for tests and
// load benchmarks that read the answer as they like.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

namespace orbalt::http::testing {

// The connected socket after `request` went out whole, or -1 (nothing left open) when the
// connection or the write failed. With `patience` above 0, a later read waits at most that
// many seconds.
inline int SendToLoopback(std::uint16_t port, std::string_view request, int patience = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (patience > 0) {
    const timeval tv{patience, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  while (!request.empty()) {
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd;
}

}  // namespace orbalt::http::testing

// A raw TCP client of a server under test, on a blocking socket: it writes bytes exactly as
// given and collects what comes back. Every read is bounded by `limit`, which only ends a test
// that has already failed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace orbalt::http {

class TcpClient {
 public:
  explicit TcpClient(std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(60)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TcpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  int Fd() const { return fd_; }

  void Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "send: " << errno;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `marker` has come; what was read (everything up to the time it came).
  std::string ReadUntil(std::string_view marker) {
    while (got_.find(marker) == std::string::npos) {
      if (!ReadSome()) break;
    }
    return got_;
  }
  // Reads until the server closes; true when it did (an orderly close or a reset).
  bool ReadToClose() {
    while (ReadSome()) {
    }
    return closed_;
  }
  const std::string& Got() const { return got_; }
  // Exactly `n` bytes taken off the front of what came; fewer when the server closed first.
  std::string Take(std::size_t n) {
    while (got_.size() < n) {
      if (!ReadSome()) break;
    }
    const std::size_t k = std::min(n, got_.size());
    std::string out = got_.substr(0, k);
    got_.erase(0, k);
    return out;
  }
  // Everything up to and including `marker` taken off the front; all that came when it never
  // came.
  std::string TakeUntil(std::string_view marker) {
    ReadUntil(marker);
    const auto at = got_.find(marker);
    return Take(at == std::string::npos ? got_.size() : at + marker.size());
  }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool ReadSome() {
    char buf[65536];
    // A read with a time-out is not restarted after an interruption: it is simply asked again.
    ssize_t n;
    do {
      n = ::recv(fd_, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      got_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    closed_ = n == 0 || errno == ECONNRESET;
    return false;
  }

  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
};

}  // namespace orbalt::http

// An event stream opened over a socket on loopback for the load benchmarks: the request is
// written, and the reader reads the socket as it likes.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "http/testing/loopback.h"

// The socket of GET `path` with the session cookie `cookie`=`session`; -1 when it does not open.
inline int OpenStream(std::uint16_t port, const std::string& path, const std::string& cookie,
                      const std::string& session) {
  return orbalt::http::testing::SendToLoopback(
      port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {}={}\r\n\r\n", path, cookie,
                        session));
}

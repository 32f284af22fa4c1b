// IPv4 UDP addresses, shared by SIP, RTP and discovery.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbalt::base {

// An IPv4 address and port; the zero value (0.0.0.0:0) is "no address".
struct Addr {
  std::uint32_t ip = 0;  // host byte order
  std::uint16_t port = 0;

  bool Empty() const { return ip == 0 && port == 0; }
  std::string IP() const;      // dotted form
  std::string String() const;  // "1.2.3.4:5060"
  sockaddr_in Sockaddr() const;
  static Addr From(const sockaddr_in& sa);
  friend bool operator==(const Addr&, const Addr&) = default;
};

// A dotted IPv4 address and a port from 0 to 65535.
Result<Addr> MakeAddr(std::string_view ip, int port);
// "a.b.c.d:port" with a numeric IPv4 address.
Result<Addr> ParseAddr(std::string_view s);

}  // namespace orbalt::base

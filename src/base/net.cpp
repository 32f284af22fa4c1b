#include "base/net.h"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <charconv>

namespace orbalt::base {

std::string Addr::IP() const {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

std::string Addr::String() const { return fmt::format("{}:{}", IP(), port); }

sockaddr_in Addr::Sockaddr() const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  return sa;
}

Addr Addr::From(const sockaddr_in& sa) { return Addr{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}; }

Result<Addr> MakeAddr(std::string_view ip, int port) {
  in_addr a{};
  const std::string text(ip);
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
    return Fail(fmt::format("неверный IPv4-адрес: «{}»", ip.substr(0, 64)));
  }
  if (port < 0 || port > 65535) return Fail(fmt::format("неверный порт: {}", port));
  return Addr{ntohl(a.s_addr), static_cast<std::uint16_t>(port)};
}

Result<Addr> ParseAddr(std::string_view s) {
  const auto i = s.rfind(':');
  int port = -1;
  if (i != std::string_view::npos) {
    const std::string_view digits = s.substr(i + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) port = -1;
  }
  if (port < 0 || port > 65535) {
    return Fail(fmt::format("неверный адрес «{}»: нужен IPv4-адрес и порт", s.substr(0, 64)));
  }
  return MakeAddr(s.substr(0, i), port);
}

}  // namespace orbalt::base

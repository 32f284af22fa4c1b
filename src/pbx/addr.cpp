// The engine's own address as each peer sees it: every SIP message the engine writes names it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pbx/pbx.h"

namespace orbalt::pbx {

namespace {

constexpr std::uint32_t Net(std::uint8_t a, std::uint8_t b) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16);
}

bool InNet(std::uint32_t ip, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ip & mask) == (net & mask);
}

// The local address the system routes from towards `ip`: a UDP socket "connected" to the peer
// sends nothing but has its source address chosen.
std::string LocalAddrTowards(std::uint32_t ip) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "127.0.0.1";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(9);
  std::string out = "127.0.0.1";
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0) {
      out = base::Addr::From(local).IP();
    }
  }
  close(fd);
  return out;
}

}  // namespace

bool PBX::isPrivate(const base::Addr& a) {
  const std::uint32_t ip = a.ip;
  return InNet(ip, Net(10, 0), 8) || InNet(ip, Net(172, 16), 12) || InNet(ip, Net(192, 168), 16) ||
         InNet(ip, Net(127, 0), 8) || InNet(ip, Net(169, 254), 16);
}

bool PBX::blocked(const base::Addr& src) const {
  return !src.Empty() && hooks_.Guard && !hooks_.Guard->Allowed(src.IP());
}

std::string PBX::ourIP(const base::Addr& peer) {
  if (peer.Empty()) return "127.0.0.1";
  if (!isPrivate(peer)) {
    auto cfg = config();
    if (!cfg->network.public_ip.empty()) return cfg->network.public_ip;
  }
  {
    std::lock_guard g(mu_);
    if (auto it = localIP_.find(peer.ip); it != localIP_.end()) return it->second;
  }
  std::string ip = LocalAddrTowards(peer.ip);
  std::lock_guard g(mu_);
  localIP_.emplace(peer.ip, ip);
  return ip;
}

std::string PBX::viaFor(const base::Addr& peer) {
  return fmt::format("SIP/2.0/UDP {}:{};branch={};rport", ourIP(peer), SIPPort(), sip::NewBranch());
}

std::string PBX::contactFor(const base::Addr& peer, std::string_view user) {
  return fmt::format("<sip:{}@{}:{}>", user.empty() ? std::string_view("Orbalt") : user, ourIP(peer),
                     SIPPort());
}

}  // namespace orbalt::pbx

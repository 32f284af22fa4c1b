// Any datagram reaching an RTP port is a packet handed on with its payload or dropped, never a
// crash or a read outside it. The datagram goes through a real loopback socket into the
// session's own receive path, run on this thread instead of the media I/O loop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "check.h"
#include "rtp/session.h"

namespace {

struct Rig {
  std::shared_ptr<orbalt::rtp::Session> session;
  int sender = -1;
  sockaddr_in to{};
  int calls = 0;
  int pt = -1;
  std::vector<std::uint8_t> payload;
};

Rig& TheRig() {
  static Rig* rig = [] {
    auto* r = new Rig;
    // The session is never started, so only this thread reads its socket.
    auto ports = orbalt::rtp::NewPorts(40000, 40998);
    auto s = ports->Listen("127.0.0.1");
    if (!s) {
      std::fprintf(stderr, "нет RTP-порта: %s\n", s.error().Message().c_str());
      std::abort();
    }
    r->session = *s;
    r->session->OnPacket = [r](int pt, std::span<const std::uint8_t> payload) {
      ++r->calls;
      r->pt = pt;
      r->payload.assign(payload.begin(), payload.end());
    };
    r->sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    r->to.sin_family = AF_INET;
    r->to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r->to.sin_port = htons(static_cast<std::uint16_t>(r->session->Port()));
    return r;
  }();
  return *rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The session reads at most this much of a datagram; G.711 packets are a tenth of it.
  if (size > 2048) return 0;
  Rig& rig = TheRig();
  rig.calls = 0;
  if (::sendto(rig.sender, data, size, 0, reinterpret_cast<const sockaddr*>(&rig.to),
               sizeof rig.to) != static_cast<ssize_t>(size)) {
    return 0;  // larger than a datagram may be
  }
  // Loopback delivers before sendto returns, so the datagram is waiting now.
  rig.session->OnReadable();
  FUZZ_CHECK(rig.calls <= 1);
  if (rig.calls == 1) {
    FUZZ_CHECK(size >= 12 && (data[0] >> 6) == 2);
    FUZZ_CHECK(rig.pt == (data[1] & 0x7F));
    // The payload begins after the fixed header, the CSRC list and the extension, and ends
    // before the padding.
    std::size_t head = 12 + 4 * std::size_t(data[0] & 0x0F);
    if (data[0] & 0x10) {
      FUZZ_CHECK(size >= head + 4);
      head += 4 + 4 * ((std::size_t(data[head + 2]) << 8) | data[head + 3]);
    }
    FUZZ_CHECK(head + rig.payload.size() <= size);
    FUZZ_CHECK(std::equal(rig.payload.begin(), rig.payload.end(), data + head));
    const std::size_t pad = (data[0] & 0x20) && size > head ? data[size - 1] : 0;
    FUZZ_CHECK(rig.payload.size() == size - head - pad);
  }
  return 0;
}

// Whatever bytes a browser's side of a WebSocket sends, the connection reads them without a
// crash and keeps its promises: every message it gives is a data message (text, binary, a lone
// continuation or a reserved opcode, which callers pass over), never a close, ping or pong,
// none longer than the limit, and reading ends with an error (the end of the stream at the
// latest), never by hanging.

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "check.h"
#include "base/files.h"
#include "http/request.h"
#include "ws/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbalt;
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
  base::Fd peer(fds[1]);
  // The browser has said everything: the bytes come as read ahead of the handshake, then the
  // stream ends. Its end stays open for the answers (pongs, the close), which nobody reads.
  ::shutdown(peer.Get(), SHUT_WR);
  http::Taken taken;
  taken.fd = base::Fd(fds[0]);
  taken.rest.assign(reinterpret_cast<const char*>(data), size);
  auto conn = ws::Conn::Over(std::move(taken));
  FUZZ_CHECK(conn.has_value());
  // Each message takes at least a frame header of two bytes of the input.
  for (std::size_t reads = 0; reads <= size / 2 + 1; ++reads) {
    auto m = (*conn)->Read();
    if (!m) {
      (void)(*conn)->Close();
      return 0;
    }
    FUZZ_CHECK(m->opcode >= 0 && m->opcode <= 15);
    FUZZ_CHECK(m->opcode != ws::kClose && m->opcode != ws::kPing && m->opcode != ws::kPong);
    FUZZ_CHECK(m->data.size() <= ws::kMaxPayload);
    FUZZ_CHECK(m->data.size() <= size);
  }
  FUZZ_CHECK(!"more messages than the input can hold");
  return 0;
}

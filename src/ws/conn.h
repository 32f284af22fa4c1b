// The server side of the WebSocket protocol as the workplace's two browser links need it: a
// browser's request of the HTTP server upgraded to a connection of JSON text and binary PCM
// messages. No client side, no extensions, no subprotocols, no compression.
//
// Exactly one task reads a Conn; any number write, each frame whole under the write lock, so a
// pong written by the reader never interleaves with another writer's message. Close may come
// from any thread at any time: it wakes a blocked reader and a blocked writer, and the socket
// itself is closed only when the last holder of the Conn lets go, so no task ever touches a
// descriptor number that was reused meanwhile.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "http/request.h"

namespace orbalt::ws {

// Opcodes of the frames.
inline constexpr int kContinuation = 0;
inline constexpr int kText = 1;
inline constexpr int kBinary = 2;
inline constexpr int kClose = 8;
inline constexpr int kPing = 9;
inline constexpr int kPong = 10;

// A frame's payload and a joined message are refused beyond this many bytes.
inline constexpr std::uint64_t kMaxPayload = 1024 * 1024;
// A frame that cannot be written whole within this time closes the connection.
inline constexpr std::chrono::milliseconds kWriteTimeout{5000};

inline const base::Error ErrNotWebSocket = base::Error::Sentinel("not a websocket request");
inline const base::Error ErrNoKey = base::Error::Sentinel("no Sec-WebSocket-Key");
inline const base::Error ErrOrigin = base::Error::Sentinel("origin not allowed");
inline const base::Error ErrFrameTooLarge = base::Error::Sentinel("frame too large");
inline const base::Error ErrMessageTooLarge = base::Error::Sentinel("message too large");

// One data message: the opcode of its first frame and the joined payload.
struct Message {
  int opcode = 0;
  std::string data;

  bool operator==(const Message&) const = default;
};

class Conn;

// Validates the request, takes its connection over and completes the handshake. A request that
// is not a WebSocket upgrade gets 400 "websocket expected" (ErrNotWebSocket), one without a key
// 400 "no key" (ErrNoKey), one from a foreign page 403 "origin not allowed" (ErrOrigin). An
// error of the takeover is returned as it is, with nothing written; a failed handshake write
// closes the connection.
base::Result<std::shared_ptr<Conn>> Upgrade(http::Response& w, http::Request& r);

class Conn {
 public:
  // A connection over a socket the HTTP server handed over, its bytes read ahead first; the
  // server's place stays held as long as the Conn lives, and the server's stop closes it.
  static base::Result<std::shared_ptr<Conn>> Over(http::Taken taken);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next whole data message. Pings are answered and pongs passed over on the way; a peer's
  // close is answered and then gives base::ErrEOF, as does the end of the stream. A data frame
  // drops an unfinished message; a continuation with nothing before it comes as opcode 0.
  base::Result<Message> Read();

  base::Result<> WriteText(std::string_view text);
  base::Result<> WriteBinary(std::span<const std::uint8_t> data);
  base::Result<> WriteBinary(std::string_view data);
  // A ping with an empty payload.
  base::Result<> Ping();

  // Wakes every waiting reader and writer and shuts the socket down, once; later calls return
  // no error. Every read and write fails afterwards.
  base::Result<> Close();

  // The limit of one frame's write (kWriteTimeout unless a test shortens or lengthens it).
  void SetWriteTimeout(std::chrono::milliseconds limit) { writeTimeout_.store(limit); }
  // Whether a reader, or a writer, is waiting on the socket now; tests wait for it.
  bool ReaderWaiting() const { return readerWaiting_.load(); }
  bool WriterWaiting() const { return writerWaiting_.load(); }

 private:
  friend base::Result<std::shared_ptr<Conn>> Upgrade(http::Response& w, http::Request& r);
  Conn(http::Taken taken, base::Fd wake);

  struct Header {
    bool fin = false;
    int opcode = 0;
    std::uint64_t length = 0;
    std::optional<std::array<std::uint8_t, 4>> mask;
  };

  // Reads one frame's header; fails with ErrFrameTooLarge for a payload beyond the limit.
  base::Result<Header> frame();
  // Appends the header's payload, unmasked, to `out`.
  base::Result<> payload(const Header& h, std::string& out);
  // Fills `out` whole from the buffer and the socket.
  base::Result<> readFull(std::span<char> out);
  // Waits for the socket to become readable (or the close).
  base::Result<> waitReadable();
  base::Result<> write(int opcode, std::span<const std::uint8_t> data);
  // The handshake's answer: bytes written whole under the write lock within the write limit.
  base::Result<> writeRaw(std::string_view bytes);
  // Writes the pieces whole within the limit; the caller holds wmu_.
  base::Result<> sendLocked(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
  base::Error closedError() const;

  base::Fd fd_;
  base::Fd wake_;  // eventfd that Close fires: a shut-down socket alone may leave a poll asleep
  std::shared_ptr<void> slot_;

  // The reader's own: bytes read ahead ([bufPos_, bufEnd_) of buf_), and the message being
  // joined.
  std::vector<char> buf_;
  std::size_t bufPos_ = 0;
  std::size_t bufEnd_ = 0;
  int msgOp_ = 0;
  std::string msg_;

  std::mutex wmu_;  // one frame at a time on the wire
  std::once_flag once_;
  std::atomic<bool> closed_{false};
  std::atomic<std::chrono::milliseconds> writeTimeout_{kWriteTimeout};
  std::atomic<bool> readerWaiting_{false};
  std::atomic<bool> writerWaiting_{false};
  // Last: it goes first, so the server's stop never reaches a half-destroyed connection.
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

// The accept value of a handshake key: Base64 of the SHA-1 of the key and the protocol's GUID.
std::string AcceptKey(std::string_view key);

// Whether a browser page from `origin` may open a WebSocket on a request for `host`: its own
// host and port (http or https), or the companion program on a loopback port 19951 to 19960.
bool OriginAllowed(std::string_view origin, std::string_view host);

}  // namespace orbalt::ws

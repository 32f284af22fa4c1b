// The HTTP/1.1 server of the panel: a thread per connection, each running its connection
// asynchronously on an io_context of its own so that every wait has a time-out, and the
// handler called on that thread. Close ends the listener and every connection (taken-over ones
// too) and joins every thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"

namespace orbalt::http {

using Handler = std::function<void(Response&, Request&)>;

// What a client may hold of the server. The defaults are the exchange's; tests shorten the
// times instead of waiting for them.
struct Limits {
  // Open connections (taken-over ones included). Each holds three descriptors (its socket and
  // its io_context's two), and together they hold at most half the descriptor limit. At the cap
  // the longest-idle connection is closed for a newcomer; with none idle the newcomer gets 503.
  std::size_t maxConns = 2000;
  // The request's header must be whole within this time of its first byte, and at most
  // headerBytes long (431 beyond).
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  std::size_t headerBytes = 64 * 1024;
  // A connection that waits for a request (a new one that has sent nothing too) closes after
  // this long.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // Reading a body or writing an answer that does not move for this long closes the connection.
  std::chrono::milliseconds progressTimeout = std::chrono::seconds(60);
  // A body the handler left unread is read away up to this many bytes, else the connection
  // closes.
  std::size_t drainBytes = 256 * 1024;
};

class Server {
 public:
  // Listens on `address` (an IP literal, "0.0.0.0" for every IPv4 address) and `port` (0: one
  // the system picks) and starts serving. Fails when the address does not listen.
  static base::Result<std::unique_ptr<Server>> Start(std::string_view address, std::uint16_t port,
                                                     Handler handler, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port it listens on.
  std::uint16_t Port() const;
  // The cap in force: maxConns, or less when the descriptor limit is lower.
  std::size_t Cap() const;
  // Connections open now (taken-over ones still held included).
  std::size_t Open() const;
  // Threads of connections not yet joined.
  std::size_t Threads() const;
  // Stops listening, ends every connection and joins every thread. Idempotent; not from a
  // handler.
  void Close();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace orbalt::http

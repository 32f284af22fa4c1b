#include "http/server.h"

namespace orbalt::http {

struct Server::Impl {};

base::Result<std::unique_ptr<Server>> Server::Start(std::string_view, std::uint16_t, Handler, Limits) {
  return base::Fail("сервер HTTP ещё не написан");
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Close(); }
std::uint16_t Server::Port() const { return 0; }
std::size_t Server::Cap() const { return 0; }
std::size_t Server::Open() const { return 0; }
std::size_t Server::Threads() const { return 0; }
void Server::Close() {}

}  // namespace orbalt::http

// The handshake: the request checked, the connection taken over from the HTTP server and the
// 101 answer written on it.
#include <openssl/evp.h>

#include <charconv>
#include <optional>

#include "base/utf8.h"
#include "ws/conn.h"

namespace orbalt::ws {
namespace {

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The companion program shows the workplace from a loopback port of this range.
constexpr int kCompanionFirst = 19951;
constexpr int kCompanionLast = 19960;

struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 literal
  std::optional<int> port;
};

// "host", "host:port", "[v6]" or "[v6]:port"; nothing when it does not read so.
std::optional<HostPort> splitHostPort(std::string_view s) {
  HostPort hp;
  std::string_view rest;
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = s.substr(1, close - 1);
    rest = s.substr(close + 1);
  } else {
    const auto colon = s.find(':');
    hp.host = s.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
  }
  if (hp.host.empty()) return std::nullopt;
  if (!rest.empty()) {
    if (!rest.starts_with(':') || rest.size() == 1 || rest.size() > 6) return std::nullopt;
    int port = 0;
    const auto [end, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), port);
    if (ec != std::errc() || end != rest.data() + rest.size() || port < 1 || port > 65535) return std::nullopt;
    hp.port = port;
  }
  return hp;
}

}  // namespace

std::string AcceptKey(std::string_view key) {
  const std::string text = std::string(key) + std::string(kGUID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  std::string out(4 * ((len + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  return out;
}

bool OriginAllowed(std::string_view origin, std::string_view host) {
  int defaultPort = 0;
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" among them
  const std::string_view scheme = origin.substr(0, sep);
  if (base::EqualFold(scheme, "http")) {
    defaultPort = 80;
  } else if (base::EqualFold(scheme, "https")) {
    defaultPort = 443;
  } else {
    return false;
  }
  const auto o = splitHostPort(origin.substr(sep + 3));
  if (!o) return false;
  // The companion program on this computer.
  if (o->port && *o->port >= kCompanionFirst && *o->port <= kCompanionLast &&
      (o->host == "127.0.0.1" || o->host == "::1" || base::EqualFold(o->host, "localhost"))) {
    return true;
  }
  // The page the server itself served.
  const auto h = splitHostPort(base::TrimSpace(host));
  if (!h) return false;
  return base::EqualFold(o->host, h->host) && o->port.value_or(defaultPort) == h->port.value_or(defaultPort);
}

base::Result<std::shared_ptr<Conn>> Upgrade(http::Response& w, http::Request& r) {
  if (!base::EqualFold(r.Header("Upgrade"), "websocket") ||
      base::ToLower(r.Header("Connection")).find("upgrade") == std::string::npos) {
    (void)http::PlainError(w, 400, "websocket expected");
    return base::Fail(ErrNotWebSocket);
  }
  const std::string key(r.Header("Sec-WebSocket-Key"));
  if (key.empty()) {
    (void)http::PlainError(w, 400, "no key");
    return base::Fail(ErrNoKey);
  }
  // A page of another site cannot send the header that guards the other state-changing
  // requests, but its browser would send the operator's cookie: its Origin keeps it out. A
  // client that is not a browser sends none.
  if (r.AllHeaders().Has("Origin") && !OriginAllowed(r.Header("Origin"), r.Header("Host"))) {
    (void)http::PlainError(w, 403, "origin not allowed");
    return base::Fail(ErrOrigin);
  }
  auto taken = r.TakeOver();
  if (!taken) return base::Fail(taken.error());
  auto c = Conn::Over(std::move(*taken));
  if (!c) return c;
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      AcceptKey(key) + "\r\n\r\n";
  if (auto wrote = (*c)->writeRaw(answer); !wrote) {
    (void)(*c)->Close();
    return base::Fail(wrote.error());
  }
  return c;
}

}  // namespace orbalt::ws

// The answering and reading helpers of the API, and the checks of where a request comes from.
#include "app/panel/web.h"

#include <unistd.h>

#include <climits>

#include "base/utf8.h"

namespace orbalt::app {
namespace {

struct okBody {
  bool ok = true;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("ok", &okBody::ok));
};

struct errorBody {
  std::string error;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("error", &errorBody::error));
};

// The host part of "host:port" or "[v6]:port".
std::string_view hostPart(std::string_view addr) {
  // A bracket that never closes gives an empty view, which remoteIP then reads as no address.
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    return close == std::string_view::npos ? std::string_view() : addr.substr(1, close - 1);
  }
  const auto colon = addr.rfind(':');
  if (colon != std::string_view::npos && addr.find(':') == colon) return addr.substr(0, colon);
  return addr;
}

bool thisMachine(std::string_view host) {
  // A final dot only marks a name as fully qualified, so "localhost." counts as "localhost"; a
  // lone "." ends up empty and is refused.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  if (base::EqualFold(host, "localhost")) return true;
  // The buffer starts zeroed and its last byte is kept from gethostname, so even a cut name stays
  // terminated.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return false;
  return base::EqualFold(host, name);
}

}  // namespace

namespace detail {
void sendJSON(http::Response& w, int status, std::string body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  body.push_back('\n');
  (void)w.Send(status, body);
}
}  // namespace detail

void fail(http::Response& w, int status, std::string_view message) {
  detail::sendJSON(w, status, base::json::Encode(errorBody{std::string(message)}));
}

void plainError(http::Response& w, int status, std::string_view text) { (void)http::PlainError(w, status, text); }

void writeOK(http::Response& w) { detail::sendJSON(w, 200, base::json::Encode(okBody{})); }

void failMethod(http::Response& w) { fail(w, 405, "метод"); }

std::optional<ipguard::IP> remoteIP(const http::Request& r) { return ipguard::IP::Parse(hostPart(r.RemoteAddr())); }

std::string remoteText(const http::Request& r) {
  const auto ip = remoteIP(r);
  return ip ? ip->String() : std::string();
}

std::string_view hostOf(std::string_view header) {
  header = base::TrimSpace(header);
  if (header.starts_with('[')) {
    const auto close = header.find(']');
    // Malformed brackets return the whole header, so "[::1" cannot pass for "::1" in isLocal.
    if (close == std::string_view::npos) return header;
    const std::string_view rest = header.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return header;
    return header.substr(1, close - 1);
  }
  const auto colon = header.find(':');
  return colon == std::string_view::npos ? header : header.substr(0, colon);
}

bool isLocal(const http::Request& r) {
  const auto ip = remoteIP(r);
  // The peer decides first; the Host header can only turn a yes into a no.
  if (!ip || !ip->Loopback()) return false;
  const std::string_view header = base::TrimSpace(r.Header("Host"));
  if (header.empty()) return true;  // not sent
  const std::string_view host = hostOf(header);
  if (host.empty()) return false;
  // A host with "%" is not taken as an address literal and must match by name instead.
  if (host.find('%') == std::string_view::npos && ipguard::IP::Parse(host)) return true;
  return thisMachine(host);
}

std::string shortLogin(std::string_view login) {
  // Counted in characters, not bytes, so Cyrillic text is not cut in half: 30 stay as they are, 31
  // become 30 and the ellipsis.
  if (base::RuneCount(login) <= 30) return std::string(login);
  return std::string(base::CutRunes(login, 30)) + "…";
}

bool operatorPath(std::string_view path) {
  // The slashes matter: "/opx" and "/api/op" match nothing here.
  return path.starts_with("/op/") || path == "/op" || path.starts_with("/api/op/") || path == "/api/ping" ||
         path == "/icon.png" || path == "/favicon.ico";
}

base::Time parseDay(std::string_view text, bool end, base::Time today) {
  int year = today.Year(), month = today.Month(), day = today.Day();
  // A date that does not parse leaves all three parts at today's.
  if (auto d = base::ParseDate(text)) {
    year = d->Year();
    month = d->Month();
    day = d->Day();
  }
  if (!end) return base::Time::LocalMidnight(year, month, day);
  // The next midnight is asked for as day + 1, even past the month's end: December 31 asks for day
  // 32, which has to roll over into January.
  return (base::Time::LocalMidnight(year, month, day + 1) - std::chrono::nanoseconds(1)).Local();
}

}  // namespace orbalt::app

// The helpers every API handler answers and reads with, and the rules about who is asking. Their
// output is part of the API's contract: the pages and the desktop program compare it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "http/request.h"
#include "ipguard/rules.h"

namespace orbalt::app {

// Request bodies are read up to this size.
inline constexpr std::uint64_t kMaxJSONBody = 20 * 1024 * 1024;

namespace detail {
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<base::List<T>> : std::true_type {};
void sendJSON(http::Response& w, int status, std::string body);
}  // namespace detail

// 200 with the value as compact JSON and a line feed; a list never set is written as [].
template <class T>
void writeJSON(http::Response& w, const T& value) {
  if constexpr (detail::IsList<T>::value) {
    if (value.empty()) return detail::sendJSON(w, 200, "[]");
  }
  detail::sendJSON(w, 200, base::json::Encode(value));
}

// 200 with {"ok":true}.
void writeOK(http::Response& w);
// The answer that names what was made: {"id": ...}.
struct idAnswer {
  std::string id;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("id", &idAnswer::id));
};
// The status with {"error": message}.
void fail(http::Response& w, int status, std::string_view message);
// The plain error form of the guard and the pages: the text and a line feed, never sniffed as
// anything else.
void plainError(http::Response& w, int status, std::string_view text);
// The answer of a route to a method it does not take.
void failMethod(http::Response& w);

// Decodes the body's first JSON value over `out`, reading at most `cap` bytes; keys match the
// fields without regard to letter case and unknown keys are ignored. Fails with "неверные
// данные: ..." (a body over the cap among the reasons).
template <class T>
base::Result<> readJSON(http::Request& r, T& out, std::uint64_t cap = kMaxJSONBody) {
  auto body = r.ReadAll(cap);
  if (!body) return base::Fail(body.error().Wrap("неверные данные"));
  if (auto d = base::json::DecodeFirst(*body, out); !d) return base::Fail(d.error().Wrap("неверные данные"));
  return {};
}

// The address of the connection's other end (never a forwarding header), an IPv4-mapped one
// as IPv4; nothing when it does not read.
std::optional<ipguard::IP> remoteIP(const http::Request& r);
// remoteIP as text; empty when it does not read.
std::string remoteText(const http::Request& r);

// A request from this computer: the peer is a loopback address and the Host, when sent, names
// an IP literal, "localhost" or this machine's host name. A site that points its own name at
// 127.0.0.1 thus never counts as this computer.
bool isLocal(const http::Request& r);
// The host of a Host header value ("localhost:1995" gives "localhost", "[::1]:80" gives "::1").
std::string_view hostOf(std::string_view header);

// A login as typed, as a ban reason and an audit line show it: up to 30 characters, a longer one
// cut to its first 30 and "…".
std::string shortLogin(std::string_view login);

// Paths other computers may reach while the panel is limited to this one: the operator's pages
// and API, the ping and the icons.
bool operatorPath(std::string_view path);

// The path after "/api/" without "/" at either end, split at every "/" (at least one segment).
std::vector<std::string> segmentsOf(std::string_view rest);

// How many text messages {"text"} takes and whether it needs UCS-2: {"parts", "unicode"}. A body
// that does not read counts as an empty text.
void writeSMSParts(http::Response& w, http::Request& r);

// The local day written "YYYY-MM-DD" (today when empty or malformed): its first instant, or with
// `end` its last (the nanosecond before the next local midnight, so a day of 23 or 25 hours
// ends where it does).
base::Time parseDay(std::string_view text, bool end, base::Time today = base::Time::Now());

}  // namespace orbalt::app

// SIP messages over UDP: one datagram is one message, the body is opaque bytes, and only Via is
// split at commas. The parser is lenient the way phones and providers need it; the writer
// always emits exactly one true Content-Length and never lets a value break a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/net.h"

namespace orbalt::sip {

using base::Addr;
using base::MakeAddr;
using base::ParseAddr;

struct Header {
  std::string Name;   // canonical form (CanonName)
  std::string Value;  // white space removed at both ends
};

struct Msg {
  bool Request = false;
  std::string Method;  // upper case; empty in a response
  std::string URI;     // the Request-URI as written
  int Status = 0;      // 0 in a request
  std::string Reason;  // the rest of the status line after the code
  std::vector<Header> Headers;
  std::string Body;
  Addr Src;  // where it came from; empty for a message built here

  // The wire form: start line, headers in order without any Content-Length, then one true
  // Content-Length, the blank line and the body. CR, LF and NUL in the method, URI, reason,
  // header names and values are left out, so no value can end a line early.
  std::string Bytes() const;

  // The first value of the header (any case, compact forms accepted); empty when absent.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string> GetAll(std::string_view name) const;
  // Appends a header with the canonical name; CR, LF and NUL are removed from the value.
  void Add(std::string_view name, std::string_view value);

  std::string_view CallID() const;
  // The number (0 when not a number) and the method in upper case; 0 and empty text when the
  // CSeq has fewer than two words.
  std::pair<std::int64_t, std::string> CSeq() const;
  // The branch parameter of the top Via.
  std::string Branch() const;
  std::string ToTag() const;
  std::string FromTag() const;

  // Request-URI and reason with CR, LF and NUL removed (the safe way to set them).
  void SetURI(std::string_view uri);
  void SetReason(std::string_view reason);
};

// One datagram to a message; the errors are "пустое сообщение", "неверная первая строка: %q",
// "неверный код ответа" and "не SIP".
base::Result<Msg> Parse(std::string_view data);

std::string CanonName(std::string_view name);

// Top-level comma-separated pieces, each trimmed; commas inside double quotes or angle
// brackets do not split. An empty value gives one empty piece.
std::vector<std::string> SplitComma(std::string_view value);

// The value of the parameter `name` (any case) of a header value; quotes at both ends removed;
// empty when absent or a flag.
std::string Param(std::string_view value, std::string_view name);
// The URI of a name-addr or addr-spec.
std::string AddrURI(std::string_view value);
// The display name of a name-addr, without quotes; empty when none.
std::string DisplayName(std::string_view value);
// The user part of a SIP or tel URI; empty when the URI has no "@".
std::string URIUser(std::string_view uri);
// Host and port (5060 when absent or not a number) of a SIP URI.
std::pair<std::string, int> URIHostPort(std::string_view uri);

// n random bytes as 2n lower-case hexadecimal characters.
std::string RandHex(std::size_t n);
std::string NewTag();     // 12 characters
std::string NewBranch();  // "z9hG4bK" and 16 characters

// The reason phrase of a status code; "Unknown" for codes outside the table.
std::string_view ReasonPhrase(int code);

// A response to `req`: its Vias, From, To (tagged when the code is above 100, a tag is given
// and the To has none), Call-ID and CSeq; no body.
Msg NewResponse(const Msg& req, int code, std::string_view tag);

// The message as the SIP trace shows it: the wire form with the values of Authorization and
// Proxy-Authorization replaced, since they carry digest answers.
std::string TraceText(const Msg& m);
// Whether the trace hides anything of the message, that is, TraceText differs from Bytes.
bool TraceHides(const Msg& m);

}  // namespace orbalt::sip

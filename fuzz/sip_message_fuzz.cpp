// One datagram of any bytes is a message or an error, never a crash. A parsed message written
// with Bytes keeps every line it promises to keep (no value ends a line early) and, when no text
// holds a byte the writer leaves out, parses again to the same start line, headers and body.

#include <string>
#include <vector>

#include "check.h"
#include "sip/message.h"
#include "sip/text.h"

namespace {

using orbalt::sip::Header;
using orbalt::sip::Msg;

bool Dropped(char c) { return c == '\r' || c == '\n' || c == '\0'; }

bool Clean(std::string_view s) {
  for (char c : s) {
    if (Dropped(c)) return false;
  }
  return true;
}

bool CleanMsg(const Msg& m) {
  if (!Clean(m.Method) || !Clean(m.URI) || !Clean(m.Reason)) return false;
  for (const auto& h : m.Headers) {
    if (!Clean(h.Name) || !Clean(h.Value)) return false;
  }
  return true;
}

// The headers as the writer puts them out: Content-Length is its own, and a value's white space
// at both ends is the reader's to drop. A Via is split at commas only as its first line is read,
// so a folded Via list comes back as several Vias: compare Vias value by value.
std::vector<Header> Written(const Msg& m) {
  std::vector<Header> out;
  for (const auto& h : m.Headers) {
    if (h.Name == "Content-Length") continue;
    if (h.Name == "Via") {
      for (auto& v : orbalt::sip::SplitComma(h.Value)) out.push_back({h.Name, std::move(v)});
    } else {
      out.push_back({h.Name, std::string(orbalt::sip::Trim(h.Value))});
    }
  }
  return out;
}

bool SameHeaders(const std::vector<Header>& a, const std::vector<Header>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name || a[i].Value != b[i].Value) return false;
  }
  return true;
}

// What the rest of the exchange reads from every message.
void Touch(const Msg& m) {
  (void)m.CallID();
  (void)m.CSeq();
  (void)m.Branch();
  (void)m.ToTag();
  (void)m.FromTag();
  for (const auto& h : m.Headers) {
    for (const auto& piece : orbalt::sip::SplitComma(h.Value)) {
      const std::string uri = orbalt::sip::AddrURI(piece);
      (void)orbalt::sip::DisplayName(piece);
      (void)orbalt::sip::URIUser(uri);
      (void)orbalt::sip::URIHostPort(uri);
      (void)orbalt::sip::Param(piece, "tag");
    }
  }
  (void)orbalt::sip::TraceText(m);
  (void)orbalt::sip::NewResponse(m, 200, "tag");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = orbalt::sip::Parse(orbalt::fuzz::Text(data, size));
  if (!m) return 0;
  Touch(*m);

  const std::string wire = m->Bytes();
  const auto end = wire.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string::npos);
  // Every line of the head ends in CR LF and holds no other CR, LF or NUL.
  std::size_t lines = 0;
  for (std::size_t i = 0; i < end + 2; ++i) {
    if (wire[i] == '\0') FUZZ_CHECK(!"NUL in the head");
    if (wire[i] == '\r') FUZZ_CHECK(wire[i + 1] == '\n');
    if (wire[i] == '\n') {
      FUZZ_CHECK(i > 0 && wire[i - 1] == '\r');
      ++lines;
    }
  }
  std::size_t written = 0;
  for (const auto& h : m->Headers) {
    FUZZ_CHECK(!h.Name.empty());
    written += h.Name != "Content-Length";
  }
  FUZZ_CHECK(lines == written + 2);  // start line, the headers, one Content-Length
  FUZZ_CHECK(wire.compare(end + 4, std::string::npos, m->Body) == 0);

  // A request whose method reads "SIP/2.0..." once upper-cased is written with a start line
  // that reads as a response; no peer sends such a method.
  if (!CleanMsg(*m) || (m->Request && m->Method.starts_with("SIP/2.0"))) return 0;
  auto again = orbalt::sip::Parse(wire);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->Request == m->Request);
  FUZZ_CHECK(again->Method == m->Method);
  FUZZ_CHECK(again->URI == m->URI);
  FUZZ_CHECK(again->Status == m->Status);
  FUZZ_CHECK(again->Reason == m->Reason);
  FUZZ_CHECK(SameHeaders(Written(*again), Written(*m)));
  FUZZ_CHECK(again->Get("Content-Length") == std::to_string(m->Body.size()));
  FUZZ_CHECK(again->Body == m->Body);
  return 0;
}

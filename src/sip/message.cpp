#include "sip/message.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/random.h"
#include "base/utf8.h"
#include "sip/text.h"

namespace orbalt::sip {

namespace {

struct NamePair {
  std::string_view key;
  std::string_view name;
};

constexpr std::array<NamePair, 10> kCompactHeaderNames{{
    {"i", "Call-ID"},
    {"m", "Contact"},
    {"f", "From"},
    {"t", "To"},
    {"v", "Via"},
    {"l", "Content-Length"},
    {"c", "Content-Type"},
    {"k", "Supported"},
    {"s", "Subject"},
    {"e", "Content-Encoding"},
}};

constexpr std::array<NamePair, 10> kCanonicalHeaderNames{{
    {"call-id", "Call-ID"},
    {"cseq", "CSeq"},
    {"www-authenticate", "WWW-Authenticate"},
    {"proxy-authenticate", "Proxy-Authenticate"},
    {"proxy-authorization", "Proxy-Authorization"},
    {"content-length", "Content-Length"},
    {"content-type", "Content-Type"},
    {"user-agent", "User-Agent"},
    {"max-forwards", "Max-Forwards"},
    {"record-route", "Record-Route"},
}};

struct ReasonPair {
  int code;
  std::string_view phrase;
};

constexpr std::array<ReasonPair, 18> kReasonPhrases{{
    {100, "Trying"},
    {180, "Ringing"},
    {183, "Session Progress"},
    {200, "OK"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {480, "Temporarily Unavailable"},
    {481, "Call/Transaction Does Not Exist"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {488, "Not Acceptable Here"},
    {500, "Server Internal Error"},
    {503, "Service Unavailable"},
    {603, "Decline"},
}};

bool IsLineBreak(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// Appends `s` leaving out CR, LF and NUL.
void AppendClean(std::string& out, std::string_view s) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (IsLineBreak(s[i])) {
      out.append(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.append(s.substr(start));
}

void AppendInt(std::string& out, long long v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// The start line and every header, with `value` deciding what each header's value becomes.
template <class ValueFn>
std::string Render(const Msg& m, ValueFn value) {
  std::size_t size = 64 + m.Method.size() + m.URI.size() + m.Reason.size() + m.Body.size();
  for (const auto& h : m.Headers) size += h.Name.size() + h.Value.size() + 4;
  std::string out;
  out.reserve(size);
  if (m.Request) {
    AppendClean(out, m.Method);
    out.push_back(' ');
    AppendClean(out, m.URI);
    out += " SIP/2.0\r\n";
  } else {
    out += "SIP/2.0 ";
    AppendInt(out, m.Status);
    out.push_back(' ');
    AppendClean(out, m.Reason);
    out += "\r\n";
  }
  for (const auto& h : m.Headers) {
    if (h.Name == "Content-Length") continue;
    AppendClean(out, h.Name);
    out += ": ";
    AppendClean(out, value(h));
    out += "\r\n";
  }
  out += "Content-Length: ";
  AppendInt(out, static_cast<long long>(m.Body.size()));
  out += "\r\n\r\n";
  out += m.Body;
  return out;
}

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// "host:port" or "[v6]:port" split in two: false when the text has no usable port separator.
bool SplitHostPort(std::string_view hp, std::string_view& host, std::string_view& port) {
  const auto i = hp.rfind(':');
  if (i == std::string_view::npos) return false;
  std::size_t j = 0, k = 0;
  if (hp[0] == '[') {
    const auto end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 == hp.size()) return false;
    if (end + 1 != i) return false;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return false;
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return false;
  if (hp.substr(k).find(']') != std::string_view::npos) return false;
  port = hp.substr(i + 1);
  return true;
}

std::string_view CutAt(std::string_view s, char c) {
  const auto i = s.find(c);
  return i == std::string_view::npos ? s : s.substr(0, i);
}

}  // namespace

std::string CanonName(std::string_view name) {
  const std::string_view t = Trim(name);
  if (t.size() == 1) {
    const char c = (t[0] >= 'A' && t[0] <= 'Z') ? static_cast<char>(t[0] + 32) : t[0];
    for (const auto& p : kCompactHeaderNames) {
      if (p.key[0] == c) return std::string(p.name);
    }
  }
  bool ascii = true;
  for (char c : t) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string lower = ascii ? AsciiLower(t) : base::ToLower(t);
  for (const auto& p : kCanonicalHeaderNames) {
    if (p.key == lower) return std::string(p.name);
  }
  bool start = true;
  for (char& c : lower) {
    if (c == '-') {
      start = true;
    } else {
      if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      start = false;
    }
  }
  return lower;
}

std::vector<std::string> SplitComma(std::string_view value) {
  std::vector<std::string> out;
  bool quoted = false;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    switch (value[i]) {
      case '"': quoted = !quoted; break;
      case '<': ++depth; break;
      case '>': --depth; break;
      case ',':
        if (!quoted && depth == 0) {
          out.emplace_back(Trim(value.substr(start, i - start)));
          start = i + 1;
        }
        break;
      default: break;
    }
  }
  out.emplace_back(Trim(value.substr(start)));
  return out;
}

std::string Param(std::string_view value, std::string_view name) {
  if (const auto gt = value.rfind('>'); gt != std::string_view::npos) value = value.substr(gt + 1);
  auto semi = value.find(';');
  while (semi != std::string_view::npos) {
    value = value.substr(semi + 1);
    semi = value.find(';');
    std::string_view piece = Trim(value.substr(0, semi));
    const auto eq = piece.find('=');
    const std::string_view key = eq == std::string_view::npos ? piece : piece.substr(0, eq);
    if (base::EqualFold(key, name)) {
      if (eq == std::string_view::npos) return {};
      return std::string(TrimQuotes(piece.substr(eq + 1)));
    }
  }
  return {};
}

std::string AddrURI(std::string_view value) {
  if (const auto lt = value.find('<'); lt != std::string_view::npos) {
    if (const auto gt = value.find('>', lt); gt != std::string_view::npos) {
      return std::string(value.substr(lt + 1, gt - lt - 1));
    }
  }
  return std::string(Trim(CutAt(value, ';')));
}

std::string DisplayName(std::string_view value) {
  const auto lt = value.find('<');
  if (lt == std::string_view::npos || lt == 0) return {};
  return std::string(TrimQuotes(Trim(value.substr(0, lt))));
}

std::string URIUser(std::string_view uri) {
  if (uri.find(':') != std::string_view::npos &&
      (HasPrefixFold(uri, "sip") || HasPrefixFold(uri, "tel"))) {
    uri = uri.substr(uri.find(':') + 1);
  }
  const auto at = uri.find('@');
  if (at == std::string_view::npos) return {};
  return std::string(CutAt(CutAt(uri.substr(0, at), ';'), ':'));
}

std::pair<std::string, int> URIHostPort(std::string_view uri) {
  if (uri.find(':') != std::string_view::npos && HasPrefixFold(uri, "sip")) {
    uri = uri.substr(uri.find(':') + 1);
  }
  if (const auto at = uri.find('@'); at != std::string_view::npos) uri = uri.substr(at + 1);
  uri = CutAt(CutAt(CutAt(uri, ';'), '?'), '>');
  std::string_view host, port;
  if (!SplitHostPort(uri, host, port)) return {std::string(uri), 5060};
  const auto p = AtoiInt(port);
  return {std::string(host), p ? *p : 5060};
}

std::string RandHex(std::size_t n) { return base::RandomHex(n); }
std::string NewTag() { return RandHex(6); }
std::string NewBranch() { return "z9hG4bK" + RandHex(8); }

std::string_view ReasonPhrase(int code) {
  for (const auto& r : kReasonPhrases) {
    if (r.code == code) return r.phrase;
  }
  return "Unknown";
}

base::Result<Msg> Parse(std::string_view data) {
  std::string_view head = data, body;
  bool hasBody = false;
  if (const auto i = data.find("\r\n\r\n"); i != std::string_view::npos) {
    head = data.substr(0, i);
    body = data.substr(i + 4);
    hasBody = true;
  } else if (const auto j = data.find("\n\n"); j != std::string_view::npos) {
    head = data.substr(0, j);
    body = data.substr(j + 2);
    hasBody = true;
  }

  // Lines split at LF; a CR right before an LF belongs to the line end.
  std::size_t pos = 0;
  const auto nextLine = [&](std::string_view& line) {
    if (pos > head.size()) return false;
    const auto nl = head.find('\n', pos);
    if (nl == std::string_view::npos) {
      line = head.substr(pos);
      pos = head.size() + 1;
    } else {
      line = head.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
    }
    return true;
  };

  std::string_view first;
  nextLine(first);
  if (first.empty()) return base::Fail("пустое сообщение");

  std::string_view parts[3];
  {
    std::string_view rest = first;
    int n = 0;
    while (n < 2) {
      const auto sp = rest.find(' ');
      if (sp == std::string_view::npos) break;
      parts[n++] = rest.substr(0, sp);
      rest = rest.substr(sp + 1);
    }
    if (n < 2) return base::Fail("неверная первая строка: " + base::Quote(first));
    parts[2] = rest;
  }

  Msg m;
  if (parts[0].starts_with("SIP/2.0")) {
    const auto status = AtoiInt(parts[1]);
    m.Status = status ? *status : 0;
    if (m.Status < 100) return base::Fail("неверный код ответа");
    m.Reason = std::string(parts[2]);
  } else {
    if (!parts[2].starts_with("SIP/2.0")) return base::Fail("не SIP");
    m.Request = true;
    m.Method = Upper(parts[0]);
    m.URI = std::string(parts[1]);
  }

  // One header per line after the first (folded lines and split Vias aside): room for them
  // at once, rather than a vector grown step by step or a fixed 16 that rounds every message
  // up to a kilobyte, a size the allocator serves from its slow path.
  const std::string_view headers = head.substr(std::min(pos, head.size()));
  m.Headers.reserve(static_cast<std::size_t>(std::count(headers.begin(), headers.end(), '\n')) + 1);
  std::string_view line;
  while (nextLine(line)) {
    if (line.empty()) continue;
    if ((line[0] == ' ' || line[0] == '\t') && !m.Headers.empty()) {
      auto& v = m.Headers.back().Value;
      v.push_back(' ');
      v.append(Trim(line));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name = CanonName(line.substr(0, colon));
    // A name of white space only would be written back as a line that is no header at all.
    if (name.empty()) continue;
    const std::string_view value = Trim(line.substr(colon + 1));
    if (name == "Via") {
      for (auto& piece : SplitComma(value)) m.Headers.push_back({name, std::move(piece)});
    } else {
      m.Headers.push_back({std::move(name), std::string(value)});
    }
  }

  if (hasBody) {
    std::size_t n = body.size();
    for (const auto& h : m.Headers) {
      if (h.Name != "Content-Length") continue;
      if (const auto cl = Atoi(h.Value); cl && *cl >= 0 && static_cast<std::uint64_t>(*cl) <= body.size()) {
        n = static_cast<std::size_t>(*cl);
      }
      break;
    }
    m.Body = std::string(body.substr(0, n));
  }
  return m;
}

std::string Msg::Bytes() const {
  return Render(*this, [](const Header& h) -> std::string_view { return h.Value; });
}

namespace {

bool HiddenInTrace(const Header& h) { return h.Name == "Authorization" || h.Name == "Proxy-Authorization"; }

}  // namespace

std::string TraceText(const Msg& m) {
  return Render(m, [](const Header& h) -> std::string_view {
    if (HiddenInTrace(h)) return "***";
    return h.Value;
  });
}

bool TraceHides(const Msg& m) { return std::ranges::any_of(m.Headers, HiddenInTrace); }

std::string_view Msg::Get(std::string_view name) const {
  const std::string canon = CanonName(name);
  for (const auto& h : Headers) {
    if (h.Name == canon) return h.Value;
  }
  return {};
}

std::vector<std::string> Msg::GetAll(std::string_view name) const {
  const std::string canon = CanonName(name);
  std::vector<std::string> out;
  for (const auto& h : Headers) {
    if (h.Name == canon) out.push_back(h.Value);
  }
  return out;
}

void Msg::Add(std::string_view name, std::string_view value) {
  Headers.push_back({CanonName(name), HasLineBreaks(value) ? StripLineBreaks(value) : std::string(value)});
}

std::string_view Msg::CallID() const { return Get("Call-ID"); }

std::pair<std::int64_t, std::string> Msg::CSeq() const {
  // Read on every response and request the transport matches, so without a list of fields.
  const std::string_view value = Get("CSeq");
  std::size_t pos = 0;
  const auto number = NextField(value, pos);
  const auto method = NextField(value, pos);
  if (!method) return {0, {}};
  const auto n = Atoi(*number);
  return {n ? *n : 0, Upper(*method)};
}

std::string Msg::Branch() const {
  for (const auto& h : Headers) {
    if (h.Name == "Via") return Param(h.Value, "branch");
  }
  return {};
}

std::string Msg::ToTag() const { return Param(Get("To"), "tag"); }
std::string Msg::FromTag() const { return Param(Get("From"), "tag"); }

void Msg::SetURI(std::string_view uri) { URI = StripLineBreaks(uri); }
void Msg::SetReason(std::string_view reason) { Reason = StripLineBreaks(reason); }

Msg NewResponse(const Msg& req, int code, std::string_view tag) {
  Msg r;
  r.Status = code;
  r.Reason = std::string(ReasonPhrase(code));
  for (const auto& h : req.Headers) {
    if (h.Name == "Via") r.Add("Via", h.Value);
  }
  r.Add("From", req.Get("From"));
  std::string to(req.Get("To"));
  if (!tag.empty() && code > 100 && Param(to, "tag").empty()) {
    to += ";tag=";
    to += tag;
  }
  r.Add("To", to);
  r.Add("Call-ID", req.CallID());
  r.Add("CSeq", req.Get("CSeq"));
  return r;
}

}  // namespace orbalt::sip

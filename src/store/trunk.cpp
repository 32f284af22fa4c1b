#include "store/trunk.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "base/random.h"
#include "base/utf8.h"

namespace orbalt::store {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHostChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

bool IsHostName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsHostChar(c)) return false;
  }
  return true;
}

bool ContainsAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// A decimal number of digits only, or none when it is empty, has another character or does
// not fit `max`.
std::optional<std::int64_t> ParseDecimal(std::string_view s, std::int64_t max) {
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > max) return std::nullopt;
  }
  return n;
}

bool IsIP(std::string_view s) {
  const std::string z(s);  // inet_pton needs the terminating NUL
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, z.c_str(), buf.data()) == 1 ||
         inet_pton(AF_INET6, z.c_str(), buf.data()) == 1;
}

// "address/bits" with an IPv4 or IPv6 address and a prefix length that fits it.
bool IsNetwork(std::string_view s) {
  const auto slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string addr(s.substr(0, slash));
  const std::string_view bits = s.substr(slash + 1);
  if (bits.size() > 1 && bits[0] == '0') return false;
  std::array<unsigned char, 16> buf{};
  int max = 0;
  if (inet_pton(AF_INET, addr.c_str(), buf.data()) == 1) {
    max = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), buf.data()) == 1) {
    max = 128;
  } else {
    return false;
  }
  return ParseDecimal(bits, max).has_value();
}

bool FullMatch(const RE2& re, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

bool DialRule::Active() const {
  return !prepend.empty() || !prefix.empty() || !pattern.empty() || !callerid.empty();
}

SIPTrunk DefaultTrunk() {
  SIPTrunk t;
  t.cid_options = "allow";
  t.authentication = "outbound";
  t.registration = "send";
  t.transport = "udp";
  t.rewrite_contact = true;
  t.rtp_symmetric = true;
  t.force_rport = true;
  t.send_rpid = "no";
  t.dtmf_mode = "rfc4733";
  t.expiration = 3600;
  t.retry_interval = 60;
  t.forbidden_retry = 10;
  t.max_retries = 10000;
  t.qualify_frequency = 60;
  t.codecs = {"ulaw", "alaw"};
  return t;
}

void SIPTrunk::Normalize() {
  const SIPTrunk d = DefaultTrunk();
  auto text = [](std::string& v, const std::string& def) {
    if (v.empty()) v = def;
  };
  auto positive = [](std::int64_t& v, std::int64_t def) {
    if (v <= 0) v = def;
  };
  text(cid_options, d.cid_options);
  text(authentication, d.authentication);
  text(registration, d.registration);
  text(send_rpid, d.send_rpid);
  text(dtmf_mode, d.dtmf_mode);
  transport = d.transport;
  positive(expiration, d.expiration);
  positive(retry_interval, d.retry_interval);
  positive(max_retries, d.max_retries);
  if (codecs.empty()) codecs = d.codecs;
  server = std::string(base::TrimSpace(server));
  username = std::string(base::TrimSpace(username));
  auth_username = std::string(base::TrimSpace(auth_username));
}

std::int64_t SIPTrunk::Channels() const { return max_channels > 0 ? max_channels : 30; }

const std::string& SIPTrunk::AuthUser() const {
  return auth_username.empty() ? username : auth_username;
}

std::string SIPTrunk::Contact() const {
  if (!contact_user.empty()) return contact_user;
  if (!username.empty()) return username;
  return "s";
}

bool SIPTrunk::SendsAuth() const { return authentication == "outbound" || authentication == "both"; }

bool SIPTrunk::WantsAuth() const { return authentication == "inbound" || authentication == "both"; }

std::vector<std::string> SIPTrunk::MatchList() const { return splitList(match); }

std::string NewTrunkID() {
  std::string id = "99";
  while (id.size() < 17) {
    std::array<std::uint8_t, 16> buf;
    base::MustRandomBytes(buf);
    for (std::uint8_t b : buf) {
      // 250 is the largest multiple of 10 below 256: rejecting the rest keeps digits uniform.
      if (b < 250 && id.size() < 17) id.push_back(static_cast<char>('0' + b % 10));
    }
  }
  return id;
}

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find_first_of(" ,;\n", start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view item = base::TrimSpace(s.substr(start, end - start));
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

base::Result<HostPort> SplitHostPort(std::string_view addr) {
  if (addr.starts_with("sip:")) addr.remove_prefix(4);
  if (addr.starts_with("sips:")) addr.remove_prefix(5);
  addr = base::TrimSpace(addr);
  if (const auto semi = addr.find(';'); semi != std::string_view::npos) addr = addr.substr(0, semi);
  if (addr.empty()) return base::Fail("пустой адрес");
  HostPort hp;
  std::string_view host = addr;
  if (const auto colon = addr.rfind(':'); colon != std::string_view::npos && colon > 0) {
    const auto port = ParseDecimal(addr.substr(colon + 1), 65535);
    if (!port || *port < 1) return base::Fail(fmt::format("«{}»: неверный порт", addr));
    hp.port = static_cast<int>(*port);
    host = addr.substr(0, colon);
  }
  if (!IsHostName(host)) return base::Fail(fmt::format("«{}»: неверный адрес", addr));
  hp.host = std::string(host);
  return hp;
}

base::Result<std::unique_ptr<RE2>> DialPattern(std::string_view pattern) {
  if (pattern.starts_with('_')) pattern.remove_prefix(1);
  pattern = base::TrimSpace(pattern);
  std::string expr;
  if (pattern.empty()) {
    expr = "^.*$";
  } else {
    expr = "^";
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const char c = pattern[i];
      switch (c) {
        case 'X': case 'x': expr += "[0-9]"; break;
        case 'Z': case 'z': expr += "[1-9]"; break;
        case 'N': case 'n': expr += "[2-9]"; break;
        case '.': expr += ".+"; break;
        case '!': expr += ".*"; break;
        case '*': expr += "\\*"; break;
        case '+': expr += "\\+"; break;
        case '#': expr += '#'; break;
        case '[': {
          const auto close = pattern.find(']', i + 1);
          if (close == std::string_view::npos) {
            return base::Fail(fmt::format("в шаблоне «{}» нет закрывающей ]", pattern));
          }
          const std::string_view set = pattern.substr(i + 1, close - i - 1);
          if (set.empty() || set.find_first_not_of("0123456789-*#+") != std::string_view::npos) {
            return base::Fail(fmt::format("шаблон «{}»: в [ ] только цифры и диапазоны", pattern));
          }
          expr += '[';
          expr += set;
          expr += ']';
          i = close;
          break;
        }
        default:
          if (IsDigit(c)) {
            expr += c;
            break;
          }
          {
            // The offending byte shown as the character of that code point, so that the
            // message stays valid UTF-8 even for a byte cut out of a multi-byte letter.
            std::string shown;
            base::AppendRune(shown, static_cast<unsigned char>(c));
            return base::Fail(
                fmt::format("шаблон «{}»: недопустимый символ «{}»", pattern, shown));
          }
      }
    }
    expr += '$';
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  // Bytes, not UTF-8 characters: "." then takes any byte, so a number that is not valid UTF-8
  // matches exactly as valid text of the same shape would.
  opts.set_encoding(RE2::Options::EncodingLatin1);
  auto re = std::make_unique<RE2>(expr, opts);
  if (!re->ok()) return base::Fail(fmt::format("шаблон «{}»: {}", pattern, re->error()));
  return re;
}

std::optional<std::string> SIPTrunk::ApplyDialRules(std::string_view number,
                                                    std::string_view caller) const {
  bool active = false;
  for (const DialRule& r : dial_rules) {
    if (!r.Active()) continue;
    active = true;
    if (!number.starts_with(r.prefix)) continue;
    const std::string_view rest = number.substr(r.prefix.size());
    const auto re = DialPattern(r.pattern);
    if (!re || !FullMatch(**re, rest)) continue;
    if (!r.callerid.empty()) {
      const auto cre = DialPattern(r.callerid);
      if (!cre || !FullMatch(**cre, caller)) continue;
    }
    return dial_prefix + r.prepend + std::string(rest);
  }
  if (active) return std::nullopt;
  return dial_prefix + std::string(number);
}

base::Result<> validateTrunk(std::string_view name, const SIPTrunk& t) {
  const std::string label = fmt::format("SIP-транк «{}»", name);
  auto fail = [&](std::string_view text) { return base::Fail(label + ": " + std::string(text)); };

  if (t.registration != "none" && t.registration != "send" && t.registration != "receive") {
    return fail("неверный тип регистрации");
  }
  if (t.authentication != "both" && t.authentication != "none" && t.authentication != "inbound" &&
      t.authentication != "outbound") {
    return fail("неверный тип аутентификации");
  }
  if (t.registration != "receive" && t.server.empty()) return fail("укажите SIP-сервер провайдера");
  if (ContainsAny(t.server, " /@:;")) {
    return fail("SIP-сервер — только имя или IP-адрес, без порта и sip:");
  }
  if (t.port < 0 || t.port > 65535) return fail("неверный порт SIP-сервера");
  if (t.username.empty() && !(t.registration == "none" && t.authentication == "none")) {
    return fail("укажите имя пользователя (логин у провайдера)");
  }
  if (t.secret.empty() && (t.registration == "receive" || t.authentication != "none")) {
    return fail("укажите пароль (secret)");
  }
  if (t.registration == "receive" && t.secret.size() < 8) {
    return fail("провайдер регистрируется у нас — пароль не короче 8 символов");
  }
  for (const std::string* user : {&t.username, &t.auth_username, &t.contact_user, &t.from_user}) {
    if (ContainsAny(*user, " <>\";@")) return fail("имя пользователя без пробелов и символов < > \" ; @");
  }
  if (t.max_channels < 0 || t.max_channels > 500) return fail("число каналов от 0 до 500");
  for (const std::string& item : t.MatchList()) {
    if (item.find('/') == std::string::npos) {
      if (!IsIP(item) && !IsHostName(item)) {
        return fail(fmt::format("«{}» — неверный адрес в поле Match", item));
      }
    } else if (!IsNetwork(item)) {
      return fail(fmt::format("«{}» — неверная сеть (пример 203.0.113.0/24)", item));
    }
  }
  if (!t.media_address.empty() && !IsIP(t.media_address)) return fail("Media Address — IP-адрес");
  if (!t.outbound_proxy.empty()) {
    if (auto hp = SplitHostPort(t.outbound_proxy); !hp) {
      return fail("Outbound Proxy: " + hp.error().Message());
    }
  }
  for (const std::string& codec : t.codecs) {
    if (codec != "ulaw" && codec != "alaw") {
      return fail(fmt::format("кодек {} не поддерживается (есть ulaw и alaw)", codec));
    }
  }
  if (t.dtmf_mode != "auto" && t.dtmf_mode != "info" && t.dtmf_mode != "rfc4733" &&
      t.dtmf_mode != "inband") {
    return fail("неверный режим DTMF");
  }
  for (std::size_t i = 0; i < t.dial_rules.size(); ++i) {
    const DialRule& r = t.dial_rules[i];
    if (r.pattern.empty() && r.prefix.empty() && r.prepend.empty()) continue;
    if (auto re = DialPattern(r.pattern); !re) {
      return fail(fmt::format("правило набора {}: {}", i + 1, re.error().Message()));
    }
    if (auto re = DialPattern(r.callerid); !re) {
      return fail(fmt::format("правило набора {} (CallerID): {}", i + 1, re.error().Message()));
    }
  }
  return {};
}

}  // namespace orbalt::store

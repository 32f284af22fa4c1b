// A trunk's provider seen from the network: its addresses (outbound proxy or server, DNS SRV,
// the extra senders of the match list), where requests go, the OPTIONS probe, whether outbound
// calls may use the trunk, and its status row.
#include <arpa/inet.h>

#include "pbx/trunk/trunk.h"
#include "sip/dns.h"
#include "sip/text.h"

namespace orbalt::pbx {

namespace {

// The host must come without a port: a colon in it is taken as the mark of an IPv6 literal and
// puts it in brackets, so "::1" with 5060 gives "[::1]:5060". A port of 0 or below is left out.
std::string JoinHostPort(std::string_view host, std::int64_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string h = v6 ? fmt::format("[{}]", host) : std::string(host);
  return port > 0 ? fmt::format("{}:{}", h, port) : h;
}

// The host of a SIP URI, with its port only when the URI names one.
std::string URIHostText(std::string_view uri) {
  // The scheme goes only when the text starts with "sip", which covers "sips:" too. Without that
  // test "host:5070" would lose its host at the first colon.
  if (const auto colon = uri.find(':'); colon != std::string_view::npos && sip::HasPrefixFold(uri, "sip")) {
    uri = uri.substr(colon + 1);
  }
  if (const auto at = uri.find('@'); at != std::string_view::npos) uri = uri.substr(at + 1);
  uri = uri.substr(0, uri.find_first_of(";?>"));
  std::string_view host = uri, port;
  // The brackets come off here because JoinHostPort puts them back. Searching an IPv6 literal for
  // its last colon would cut the address itself.
  if (uri.starts_with('[')) {
    const auto close = uri.find(']');
    if (close != std::string_view::npos) {
      host = uri.substr(1, close - 1);
      if (uri.substr(close + 1).starts_with(':')) port = uri.substr(close + 2);
    }
  } else if (const auto colon = uri.rfind(':'); colon != std::string_view::npos) {
    host = uri.substr(0, colon);
    port = uri.substr(colon + 1);
  }
  // A port that is not a number becomes 0 and so vanishes from the result.
  return JoinHostPort(host, sip::AtoiInt(port).value_or(0));
}

// An IPv4 network in prefix notation. IPv6 networks are passed over: no IPv4 sender lies in one.
std::optional<trunk::Net> ParseNet(std::string_view text) {
  const auto slash = text.find('/');
  in_addr a{};
  if (inet_pton(AF_INET, std::string(text.substr(0, slash)).c_str(), &a) != 1) return std::nullopt;
  const auto bits = sip::AtoiInt(text.substr(slash + 1));
  if (!bits || *bits < 0 || *bits > 32) return std::nullopt;
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask separately. For /24 the shift
  // is 8 and the mask 0xFFFFFF00.
  const std::uint32_t mask = *bits == 0 ? 0 : ~std::uint32_t{0} << (32 - *bits);
  return trunk::Net{ntohl(a.s_addr) & mask, mask};
}

}  // namespace

std::string shortErr(const base::Error& err) {
  if (err.Is(sip::ErrNoSuchName)) return "такого имени нет в DNS";
  if (err.Is(sip::ErrDNSFailed)) return "DNS не отвечает";
  return err.Message();
}

// The wording of "ok" depends on who registers with whom. A state not listed here is shown as it
// stands.
std::string trunkStateText(std::string_view state, std::string_view registration) {
  if (state == "ok") return registration == "receive" ? "провайдер зарегистрирован у нас" : "зарегистрирован";
  if (state == "off") return "выключен";
  if (state == "failed") return "не зарегистрирован — повтор позже";
  if (state == "nonreg") return "работает без регистрации";
  if (state == "stopped") return "не зарегистрирован — попытки остановлены";
  if (state == "waiting") return "ждёт регистрации провайдера";
  if (state == "registering") return "регистрация…";
  if (state == "unreachable") return "провайдер не отвечает";
  return std::string(state);
}

// Gathers everything in local variables and publishes it under mu at the end. The lock is thus not
// held during DNS waits, and a failure leaves the previous addresses in force. Only the
// destination can make it fail; a trunk with neither server nor proxy succeeds without a
// destination.
base::Result<> trunk::resolve(std::stop_token stop) {
  const sip::Resolver& dns = p.dns();
  std::string host = cfg.server;
  std::int64_t port = cfg.port;
  // The proxy replaces the server only as the place requests are sent to. target() still names the
  // server, and the server's address still joins the match list.
  if (!cfg.outbound_proxy.empty()) {
    auto hp = store::SplitHostPort(cfg.outbound_proxy);
    if (!hp) return base::Fail(hp.error());
    host = hp->host;
    port = hp->port;
  }
  std::optional<base::Addr> d;
  if (!host.empty()) {
    // SRV is asked only for a name without a port. A failed or empty answer is no error: the name
    // itself is then looked up and used with 5060.
    if (port == 0 && !sip::IsIPv4(host)) {
      if (auto srv = dns.LookupSRV("sip", "udp", host, stop); srv && !srv->empty()) {
        host = srv->front().target;
        if (host.ends_with('.')) host.pop_back();
        port = srv->front().port;
      }
    }
    if (port == 0) port = 5060;
    auto ips = dns.LookupIPv4(host, stop);
    if (!ips) {
      return base::Fail(ips.error().WithMessage(fmt::format("не удалось найти адрес {}: {}", host, shortErr(ips.error()))));
    }
    auto a = base::MakeAddr(ips->front(), static_cast<int>(port));
    if (!a) return base::Fail(a.error().Wrap(fmt::format("не удалось найти адрес {}", host)));
    d = *a;
  }

  // Seeded with the destination, since an SRV target or a proxy may have an address that the
  // server's own name does not lead to.
  std::set<std::uint32_t> ips;
  std::vector<Net> networks;
  if (d) ips.insert(d->ip);
  // A name that does not resolve adds nothing; the server's own address still counts when the
  // requests go through a proxy.
  const auto addHost = [&](const std::string& h) {
    if (h.find(':') != std::string::npos) return;  // IPv6: never an IPv4 sender
    if (auto r = dns.LookupIPv4(h, stop)) {
      for (const auto& ip : *r) {
        if (auto a = base::MakeAddr(ip, 0)) ips.insert(a->ip);
      }
    }
  };
  if (!cfg.server.empty()) addHost(cfg.server);
  for (const auto& item : cfg.MatchList()) {
    // A slash marks a network. One that ParseNet rejects is skipped and does not fail the whole
    // resolution.
    if (item.find('/') != std::string::npos) {
      if (auto n = ParseNet(item)) networks.push_back(*n);
    } else {
      addHost(item);
    }
  }

  std::lock_guard g(mu);
  dest = d;
  srvIPs = std::move(ips);
  nets = std::move(networks);
  resolved = p.clock().Now();
  return {};
}

// Compares addresses without ports, so a provider sending from another port is still recognised.
// The registered contact counts besides the resolved addresses.
bool trunk::matches(const base::Addr& src) const {
  std::lock_guard g(mu);
  if (srvIPs.contains(src.ip)) return true;
  for (const Net& n : nets) {
    if ((src.ip & n.mask) == n.ip) return true;
  }
  return contact && contact->ip == src.ip;
}

// Pairs the address to send to with the host to write in URIs, and the two may differ: behind a
// proxy the address is the proxy's and the host the server's. It takes mu itself.
trunk::Target trunk::target() const {
  std::lock_guard g(mu);
  if (cfg.registration == "receive" && contact) return {contact, URIHostText(sip::AddrURI(contactURI))};
  return {dest, cfg.server.empty() ? std::string() : JoinHostPort(cfg.server, cfg.port)};
}

std::string trunk::domain() const {
  if (!cfg.from_domain.empty()) return cfg.from_domain;
  if (!cfg.server.empty()) return cfg.server;
  return target().host;
}

// Blocks until a final response or stop, without holding mu. The target is copied once, so the URI
// and the address stay consistent even if the trunk is resolved again meanwhile.
void trunk::qualify(std::stop_token stop) {
  const Target tg = target();
  if (!tg.addr) return;
  const base::Addr to = *tg.addr;
  const std::string ourIP = p.ourIP(to);
  sip::Msg m;
  m.Request = true;
  m.Method = "OPTIONS";
  m.SetURI("sip:" + tg.host);
  m.Add("Via", p.viaFor(to));
  m.Add("Max-Forwards", "70");
  m.Add("From", fmt::format("<sip:{}@{}>;tag={}", cfg.Contact(), ourIP, sip::NewTag()));
  m.Add("To", "<sip:" + tg.host + ">");
  m.Add("Call-ID", sip::RandHex(12) + "@Orbalt");
  m.Add("CSeq", "1 OPTIONS");
  m.Add("Contact", fmt::format("<sip:{}@{}:{}>", cfg.Contact(), ourIP, p.SIPPort()));
  m.Add("User-Agent", PBX::kUserAgent);
  base::Clock& clock = p.clock();
  const auto start = clock.Now();
  const auto resp = waitFinal(p.transport().Request(std::move(m), to), stop);
  // A probe cut short by the trunk's close says nothing about the provider.
  if (!resp && stop.stop_requested()) return;
  const auto took = clock.Now() - start;

  int was = 0, is = 0;
  {
    std::lock_guard g(mu);
    was = reachable;
    // Any final status but 408 proves that the provider is alive, even a 404. On failure rtt keeps
    // its last measured value.
    if (resp && resp->Status != 408) {
      reachable = 1;
      rtt = took;
    } else {
      reachable = 0;
    }
    is = reachable;
  }
  // From -1 (not probed yet) to 1 nothing is logged, but the hook still runs. It is called after
  // mu is released.
  if (was == is) return;
  if (is == 0) {
    logf("⚠ провайдер не отвечает на проверку связи (OPTIONS)");
  } else if (was == 0) {
    logf("связь с провайдером восстановлена");
  }
  if (p.hooks().TrunkChanged) p.hooks().TrunkChanged();
}

bool trunk::usable() const {
  if (!on) return false;
  const auto now = p.clock().Now();
  std::lock_guard g(mu);
  // Only a failed probe blocks calls; -1, with the first probe still outstanding, does not.
  if (cfg.qualify_frequency > 0 && reachable == 0) return false;
  if (cfg.registration == "send") return state == "ok";
  if (cfg.registration == "receive") return contact && now < contactExp;
  return dest.has_value();
}

TrunkStatus trunk::status() const {
  TrunkStatus s;
  s.id = id;
  s.enabled = on;
  s.server = cfg.server.empty() ? std::string() : JoinHostPort(cfg.server, cfg.port);
  s.registration = cfg.registration;
  s.channels = static_cast<std::int64_t>(chans_.size());
  const auto now = p.clock().Now();
  {
    std::lock_guard g(mu);
    s.name = name;
    s.state = state;
    s.error = errText;
    s.reachable = reachable;
    s.rtt_ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
    s.reg_until = regUntil;
    s.since = since;
    if (contact && now < contactExp) s.contact = contact->String();
  }
  for (const auto& c : chans_) s.calls += c->busy() ? 1 : 0;
  if (s.state.empty()) s.state = "registering";
  // This replaces the state in the row alone; the trunk keeps its own, which shows again once a
  // probe succeeds. The text is made afterwards so that it follows the replacement.
  if (cfg.qualify_frequency > 0 && s.reachable == 0 && s.state != "off") s.state = "unreachable";
  s.text = trunkStateText(s.state, s.registration);
  return s;
}

}  // namespace orbalt::pbx

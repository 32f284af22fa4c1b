// What arrives from a trunk's provider outside a dialog: which trunk an INVITE belongs to, the
// provider's credentials, the caller's number, the codec, a free channel and the hand-over to
// the line machinery; the provider's own registration with the exchange; and the trunk's
// settings on every leg it makes.
#include <algorithm>

#include "pbx/trunk/trunk.h"
#include "sip/digest.h"
#include "sip/text.h"

namespace orbalt::pbx {

namespace {

// Granted to a provider that names no time, and the most it is granted.
constexpr std::int64_t kProviderExpires = 3600;
constexpr std::int64_t kProviderMaxExpires = 7200;

// The first value of a header that may list several.
std::string FirstValue(const sip::Msg& m, std::string_view name) {
  const std::string_view all = m.Get(name);
  // The early return matters because front() needs at least one piece to take.
  if (all.empty()) return {};
  return sip::SplitComma(all).front();
}

}  // namespace

// These are the static RTP payload types: 8 is PCMA and 0 is PCMU. Any name other than "alaw"
// gives 0.
int codecPT(std::string_view name) { return name == "alaw" ? 8 : 0; }

// Resolves a SIP URI to the address to send to, taking the first IPv4 address found and not trying
// the others. Every failure (no host, an IPv6 host, a failed or empty look-up, an address that
// can't be built) gives the same nullopt, so the caller can't tell them apart.
std::optional<base::Addr> uriAddr(const sip::Resolver& dns, std::string_view uri, std::stop_token stop) {
  const auto [host, port] = sip::URIHostPort(uri);
  // IPv6 hosts cannot be reached over the exchange's IPv4 socket.
  if (host.empty() || host.find(':') != std::string::npos || host.starts_with('[')) return std::nullopt;
  auto ips = dns.LookupIPv4(host, stop);
  if (!ips || ips->empty()) return std::nullopt;
  auto a = base::MakeAddr(ips->front(), port);
  if (!a) return std::nullopt;
  return *a;
}

// Keeps the order of the settings, which choose() uses as the order of preference. The result is
// never empty, so incoming() can take front() unchecked.
std::vector<int> trunk::codecList() const {
  std::vector<int> out;
  for (const auto& c : cfg.codecs) out.push_back(codecPT(c));
  if (out.empty()) out = {0, 8};
  return out;
}

// The outer loop runs over the trunk's list, so the trunk's order wins over the provider's: with
// {0, 8} here, an offer of "8 0 101" gives 0.
std::optional<int> trunk::choose(const sip::SDP& d) const {
  for (const int pt : codecList()) {
    if (std::find(d.PTs.begin(), d.PTs.end(), pt) != d.PTs.end()) return pt;
  }
  return std::nullopt;
}

// Serves legs in both directions. `te` counts only in "auto" mode and only on a leg we answer; a
// negative value means that the provider offered no telephone events.
void trunk::setupLeg(Leg& leg, int te) const {
  leg.mediaIP = cfg.media_address;
  leg.codecs = codecList();
  if (cfg.SendsAuth()) leg.creds = creds{cfg.AuthUser(), cfg.secret};
  leg.rtp()->SetFixed(!cfg.rtp_symmetric);
  const std::string& mode = cfg.dtmf_mode;
  if (mode == "auto") {
    // A provider that offers no telephone events sends its keys as tones.
    if (leg.uas() && te < 0) {
      leg.setDTMFPT(-1);
      leg.setDetect(true);
    }
  } else if (mode == "info") {
    // Events and tone detection both stay off, so no key is taken from the audio stream in this
    // mode.
    leg.setDTMFPT(-1);
  } else if (mode == "inband") {
    leg.setDTMFPT(-1);
    leg.setDetect(true);
  } else if (!leg.uas() && leg.dtmfPT() < 0) {
    leg.setDTMFPT(Leg::kDTMFPT);
  }
}

// With trust_rpid off only From is read. With it on, a header whose first value has no user part
// is passed over: "<sip:carrier.example>" in P-Asserted-Identity leads on to Remote-Party-ID and
// then to From.
std::string trunk::callerNumber(const sip::Msg& invite) const {
  if (cfg.trust_rpid) {
    for (const std::string_view header : {"P-Asserted-Identity", "Remote-Party-ID"}) {
      const std::string value = FirstValue(invite, header);
      if (value.empty()) continue;
      if (std::string user = sip::URIUser(sip::AddrURI(value)); !user.empty()) return user;
    }
  }
  return sip::URIUser(sip::AddrURI(FirstValue(invite, "From")));
}

// reserve() tests and takes the channel in one call, so a channel returned here is already busy
// for everyone else. The trunk keeps ownership of it.
trunkChannel* trunk::freeLine() {
  for (const auto& c : chans_) {
    if (c->reserve()) return c.get();
  }
  return nullptr;
}

// The checks run in the order credentials, codec, channel. The channel is reserved last, so none
// of the earlier refusals has one to give back.
void trunk::incoming(const sip::Msg& invite) {
  const base::Addr src = invite.Src;
  const auto refuse = [&](int status) { p.respond(invite, sip::NewResponse(invite, status, sip::NewTag())); };

  if (cfg.WantsAuth()) {
    const std::string user = cfg.AuthUser();
    const std::string secret = cfg.secret;
    const auto checked = p.auth().Check(invite.Get("Authorization"), "INVITE",
                                        [&](std::string_view u) -> std::optional<std::string> {
                                          // An empty secret would check nothing.
                                          if (u != user || secret.empty()) return std::nullopt;
                                          return secret;
                                        });
    switch (checked.result) {
      case sip::CheckResult::kNoCredentials:
      case sip::CheckResult::kStale: {
        auto resp = sip::NewResponse(invite, 401, sip::NewTag());
        // The stale flag tells the provider that only its nonce was too old, so it can retry with
        // the new one and the same password.
        resp.Add("WWW-Authenticate", p.auth().Challenge(checked.result == sip::CheckResult::kStale));
        p.respond(invite, std::move(resp));
        return;
      }
      case sip::CheckResult::kRefused:
        p.authFailed(src, checked.user);
        refuse(403);
        return;
      case sip::CheckResult::kValid:
        if (!src.Empty() && p.hooks().Guard) p.hooks().Guard->Succeeded(src.IP());
        break;
    }
  }

  const std::string number = callerNumber(invite);
  sip::SDP offer;
  int pt = 0;
  if (!invite.Body.empty()) {
    auto parsed = sip::ParseSDP(invite.Body);
    if (!parsed) {
      refuse(488);
      return;
    }
    const auto chosen = choose(*parsed);
    if (!chosen) {
      logf("⚠ входящий от {}: провайдер предлагает кодеки, которых нет в настройках транка", number);
      refuse(488);
      return;
    }
    offer = std::move(*parsed);
    pt = *chosen;
  } else {
    // No offer: ours goes out in the answer, with the trunk's first codec and telephone events.
    pt = codecList().front();
    offer.DTMF = Leg::kDTMFPT;
  }

  trunkChannel* ch = freeLine();
  if (ch == nullptr) {
    logf("⚠ входящий от {} отклонён — заняты все каналы ({})", number, channels());
    refuse(486);
    return;
  }
  // The 100 carries no To tag and goes out before takeCall(), so the provider stops repeating its
  // INVITE while the leg is being made.
  p.respond(invite, sip::NewResponse(invite, 100, ""));
  ch->takeCall(invite, offer, pt, number);
}

// The time asked for starts at the default, is replaced by the Expires header, and then by the
// Contact's own expires parameter. A number that can't be read counts as 0, which removes the
// registration; 86400 is cut to 7200.
void trunk::providerRegister(const sip::Msg& req) {
  const std::string contactValue(req.Get("Contact"));
  std::int64_t asked = kProviderExpires;
  if (!req.GetAll("Expires").empty()) asked = sip::Atoi(req.Get("Expires")).value_or(0);
  if (const std::string e = sip::Param(contactValue, "expires"); !e.empty()) asked = sip::Atoi(e).value_or(0);
  if (asked < 0) asked = 0;
  // A Contact of "*" asks for removal whatever the expiry says. It leaves `uri` empty, so the
  // answer names no Contact.
  const bool all = sip::Trim(contactValue) == "*";
  const std::string uri = all ? std::string() : sip::AddrURI(contactValue);
  const std::int64_t granted = std::min(asked, kProviderMaxExpires);

  const auto now = p.clock().Now();
  bool before = false, after = false;
  {
    std::lock_guard g(mu);
    // Both states are taken under one lock, around the change. A contact that has run out counts
    // as absent, so registering again after a lapse is reported as new.
    before = contact && now < contactExp;
    if (all || asked == 0) {
      contact.reset();
      contactURI.clear();
    } else if (!uri.empty()) {
      // The address kept is the one the packet came from; the Contact's URI is stored beside it. A
      // request without a usable URI changes nothing.
      contact = req.Src;
      contactURI = uri;
      contactExp = now + std::chrono::seconds(granted);
    }
    after = contact && now < contactExp;
  }

  auto resp = sip::NewResponse(req, 200, sip::NewTag());
  if (!uri.empty() && asked > 0) resp.Add("Contact", fmt::format("<{}>;expires={}", uri, granted));
  resp.Add("Expires", std::to_string(granted));
  p.respond(req, std::move(resp));

  // A mere refresh stops here, without a log line or a step. On a real change the step runs after
  // the answer has been sent and the lock released.
  if (before == after) return;
  if (after) {
    logf("провайдер зарегистрировался с {}", req.Src.String());
  } else {
    logf("провайдер снял регистрацию");
  }
  step(p.stopToken());
}

// Tries the source address, then the digest user, then our own Contact user; within each pass the
// smallest identifier wins. The enabled trunks are copied under the lock, and the shared pointers
// keep them alive while they are compared without it.
std::shared_ptr<trunk> PBX::trunkForInvite(const sip::Msg& invite) {
  std::vector<std::shared_ptr<trunk>> list;
  {
    std::lock_guard g(mu_);
    for (const auto& [id, t] : trunks_) {
      if (t->on) list.push_back(t);
    }
  }
  // The table is ordered by identifier already.
  for (const auto& t : list) {
    if (t->matches(invite.Src)) return t;
  }
  const std::string_view authorization = invite.Get("Authorization");
  if (!authorization.empty()) {
    // The name only selects a trunk and proves nothing yet. Since just the trunks that want
    // credentials are considered, incoming() goes on to check the digest itself.
    const auto params = sip::DigestParams(authorization);
    if (auto it = params.find("username"); it != params.end() && !it->second.empty()) {
      for (const auto& t : list) {
        if (t->cfg.WantsAuth() && t->cfg.AuthUser() == it->second) return t;
      }
    }
  }
  // A provider that sends calls to the Contact we register, from an address nobody listed.
  const std::string user = sip::URIUser(invite.URI);
  // A private source is left out because it may be a phone dialling that user. A request with an
  // Authorization header that matched no trunk above is not given a second chance here.
  if (!user.empty() && !isPrivate(invite.Src) && authorization.empty()) {
    for (const auto& t : list) {
      if (t->cfg.registration == "send" && t->cfg.Contact() == user) return t;
    }
  }
  return nullptr;
}

void PBX::trunkIncoming(const std::shared_ptr<trunk>& t, const sip::Msg& invite) { t->incoming(invite); }

void PBX::trunkRegister(const std::shared_ptr<trunk>& t, const sip::Msg& req) { t->providerRegister(req); }

}  // namespace orbalt::pbx

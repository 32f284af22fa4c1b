// SIP trunk settings: the record kept in a line's `trunk` key, its defaults and check, the
// trunk identifier, the address and list parsers, and the dial-rule language.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "base/json.h"

namespace orbalt::store {

// One number-rewriting rule. A rule with all four keys empty is inactive.
struct DialRule {
  std::string prepend;   // put in front of the rest
  std::string prefix;    // the number must begin with it; it is removed
  std::string pattern;   // dial pattern the rest must match
  std::string callerid;  // dial pattern the caller must match; empty: any caller

  bool Active() const;
  bool operator==(const DialRule&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("prepend", &DialRule::prepend), base::json::Field("prefix", &DialRule::prefix),
      base::json::Field("pattern", &DialRule::pattern),
      base::json::Field("callerid", &DialRule::callerid));
};

struct SIPTrunk {
  std::string out_cid;
  std::string cid_options;
  std::int64_t max_channels = 0;
  bool continue_busy = false;
  base::List<DialRule> dial_rules;
  std::string dial_prefix;
  std::string username;
  std::string auth_username;
  std::string secret;
  std::string authentication;
  std::string registration;
  std::string server;
  std::int64_t port = 0;
  std::string transport;
  std::string contact_user;
  std::string from_domain;
  std::string from_user;
  std::string client_uri;
  std::string server_uri;
  std::string media_address;
  std::string match;
  std::string outbound_proxy;
  bool user_eq_phone = false;
  bool support_path = false;
  bool rewrite_contact = false;
  bool rtp_symmetric = false;
  bool force_rport = false;
  std::string send_rpid;
  bool trust_rpid = false;
  bool inband_progress = false;
  std::string dtmf_mode;
  std::int64_t expiration = 0;
  std::int64_t retry_interval = 0;
  std::int64_t forbidden_retry = 0;
  std::int64_t fatal_retry = 0;
  std::int64_t max_retries = 0;
  bool permanent_auth_reject = false;
  std::int64_t qualify_frequency = 0;
  bool session_timers = false;
  base::List<std::string> codecs;

  // Fills the empty choices, the non-positive timers that have no "never" meaning and the codec
  // list with their defaults, forces UDP and trims the server and the user names. Zero stays
  // in forbidden_retry, fatal_retry and qualify_frequency: there it means "never" or "off".
  void Normalize();

  // Simultaneous calls: max_channels, or 30 when it is not set.
  std::int64_t Channels() const;
  // The name given in digest answers.
  const std::string& AuthUser() const;
  // The user part of our Contact, to which the provider sends inbound calls.
  std::string Contact() const;
  // Whether the exchange answers the provider's challenges.
  bool SendsAuth() const;
  // Whether the exchange challenges the provider.
  bool WantsAuth() const;
  // The addresses and networks the provider may call from (besides the server itself).
  std::vector<std::string> MatchList() const;

  // The number to send to the provider for `number` dialled by `caller`, or none when this
  // trunk may not dial it. Patterns are compiled on every call.
  std::optional<std::string> ApplyDialRules(std::string_view number, std::string_view caller) const;

  bool operator==(const SIPTrunk&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("out_cid", &SIPTrunk::out_cid),
      base::json::Field("cid_options", &SIPTrunk::cid_options),
      base::json::Field("max_channels", &SIPTrunk::max_channels),
      base::json::Field("continue_busy", &SIPTrunk::continue_busy),
      base::json::Field("dial_rules", &SIPTrunk::dial_rules),
      base::json::Field("dial_prefix", &SIPTrunk::dial_prefix),
      base::json::Field("username", &SIPTrunk::username),
      base::json::Field("auth_username", &SIPTrunk::auth_username),
      base::json::Field("secret", &SIPTrunk::secret),
      base::json::Field("authentication", &SIPTrunk::authentication),
      base::json::Field("registration", &SIPTrunk::registration),
      base::json::Field("server", &SIPTrunk::server),
      base::json::Field("port", &SIPTrunk::port),
      base::json::Field("transport", &SIPTrunk::transport),
      base::json::Field("contact_user", &SIPTrunk::contact_user),
      base::json::Field("from_domain", &SIPTrunk::from_domain),
      base::json::Field("from_user", &SIPTrunk::from_user),
      base::json::Field("client_uri", &SIPTrunk::client_uri),
      base::json::Field("server_uri", &SIPTrunk::server_uri),
      base::json::Field("media_address", &SIPTrunk::media_address),
      base::json::Field("match", &SIPTrunk::match),
      base::json::Field("outbound_proxy", &SIPTrunk::outbound_proxy),
      base::json::Field("user_eq_phone", &SIPTrunk::user_eq_phone),
      base::json::Field("support_path", &SIPTrunk::support_path),
      base::json::Field("rewrite_contact", &SIPTrunk::rewrite_contact),
      base::json::Field("rtp_symmetric", &SIPTrunk::rtp_symmetric),
      base::json::Field("force_rport", &SIPTrunk::force_rport),
      base::json::Field("send_rpid", &SIPTrunk::send_rpid),
      base::json::Field("trust_rpid", &SIPTrunk::trust_rpid),
      base::json::Field("inband_progress", &SIPTrunk::inband_progress),
      base::json::Field("dtmf_mode", &SIPTrunk::dtmf_mode),
      base::json::Field("expiration", &SIPTrunk::expiration),
      base::json::Field("retry_interval", &SIPTrunk::retry_interval),
      base::json::Field("forbidden_retry", &SIPTrunk::forbidden_retry),
      base::json::Field("fatal_retry", &SIPTrunk::fatal_retry),
      base::json::Field("max_retries", &SIPTrunk::max_retries),
      base::json::Field("permanent_auth_reject", &SIPTrunk::permanent_auth_reject),
      base::json::Field("qualify_frequency", &SIPTrunk::qualify_frequency),
      base::json::Field("session_timers", &SIPTrunk::session_timers),
      base::json::Field("codecs", &SIPTrunk::codecs));
};

// The settings the panel offers for a new trunk.
SIPTrunk DefaultTrunk();

// A new line identifier for a trunk: "99" and 15 random decimal digits.
std::string NewTrunkID();

// The first rule the trunk settings break, with a message that names the trunk; the settings
// are expected to be normalised already.
base::Result<> validateTrunk(std::string_view name, const SIPTrunk& t);

// The non-empty items of a list separated by spaces, commas, semicolons or line feeds.
std::vector<std::string> splitList(std::string_view s);

struct HostPort {
  std::string host;
  int port = 0;  // 0: none given
};

// "[sip:|sips:]host[:port][;params]" with a host name or IPv4 address.
base::Result<HostPort> SplitHostPort(std::string_view addr);

// Compiles a dial pattern ("_0XXXXXXXX", "1[1-5]!", ...) into a whole-text expression.
base::Result<std::unique_ptr<RE2>> DialPattern(std::string_view pattern);

}  // namespace orbalt::store

// Name look-ups for SIP peers: the SRV records of a service and the IPv4 addresses of a name,
// each bounded in time and cut short by a stop request. A missing name and a DNS that does not
// answer are told apart, since the exchange reports them differently.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbalt::sip {

// The name does not exist, or has no record of the kind asked for.
inline const base::Error ErrNoSuchName = base::Error::Sentinel("такого имени нет в DNS");
// No usable answer: no reply in time (then also base::ErrTimeout), a refusal or a server failure.
inline const base::Error ErrDNSFailed = base::Error::Sentinel("DNS не отвечает");

struct SRVRecord {
  std::string target;  // the target host name
  int port = 0;
  int priority = 0;
  int weight = 0;
};

struct DNSOptions {
  // The servers to ask, "ip" or "ip:port", in order; the system's (resolv.conf) when empty.
  std::vector<std::string> servers;
  // How long the first try waits for a reply; each further round waits twice as long.
  std::chrono::milliseconds timeout{2000};
  int tries = 2;
};

// Safe for concurrent use: every look-up runs on a resolver channel of its own.
class Resolver {
 public:
  explicit Resolver(DNSOptions opts = {});

  // The SRV records of "_<service>._<proto>.<name>", lowest priority first and in answer order
  // within one priority.
  base::Result<std::vector<SRVRecord>> LookupSRV(std::string_view service, std::string_view proto,
                                                 std::string_view name, std::stop_token stop = {}) const;
  // The IPv4 addresses of a name from the hosts file or the DNS, dotted, in answer order; an
  // IPv4 literal is its own answer.
  base::Result<std::vector<std::string>> LookupIPv4(std::string_view name, std::stop_token stop = {}) const;

 private:
  DNSOptions opts_;
};

// Whether the text is a dotted IPv4 address.
bool IsIPv4(std::string_view s);

}  // namespace orbalt::sip

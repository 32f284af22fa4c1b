#include "sip/dns.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"

namespace orbalt::sip {

namespace {

void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// The error of a failed query for `name`.
base::Error QueryError(std::string_view name, int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return ErrNoSuchName.Wrap(name);
    case ARES_ETIMEOUT:
      return ErrDNSFailed.As(base::ErrTimeout).Wrap(name);
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return base::ErrClosed.Wrap(name);
    default:
      return ErrDNSFailed.Wrap(name);
  }
}

// One resolver channel for one look-up, driven on the caller's thread until its query is done.
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (ch_ != nullptr) ares_destroy(ch_);
  }

  base::Result<> Init(const DNSOptions& opts) {
    LibraryInit();
    ares_options o{};
    o.timeout = static_cast<int>(std::max<std::int64_t>(1, opts.timeout.count()));
    o.tries = std::max(1, opts.tries);
    if (const int rc = ares_init_options(&ch_, &o, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES); rc != ARES_SUCCESS) {
      ch_ = nullptr;
      return base::Fail(ErrDNSFailed.WithMessage(fmt::format("DNS: {}", ares_strerror(rc))));
    }
    if (!opts.servers.empty()) {
      std::string csv;
      for (const auto& s : opts.servers) csv += (csv.empty() ? "" : ",") + s;
      if (const int rc = ares_set_servers_ports_csv(ch_, csv.c_str()); rc != ARES_SUCCESS) {
        return base::Fail(ErrDNSFailed.WithMessage(fmt::format("DNS: неверный список серверов «{}»", csv)));
      }
    }
    return {};
  }

  ares_channel get() const { return ch_; }

  // Runs the channel until `done` holds; a stop request cancels the pending queries, whose
  // callbacks then run with ARES_ECANCELLED.
  void Run(const bool& done, std::stop_token stop) {
    // Declared before the callback, so that it is closed only after a running callback is done.
    const base::Fd wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const int wake = wakeFd.Get();
    std::stop_callback onStop(stop, [wake] {
      const std::uint64_t one = 1;
      if (wake >= 0) (void)!write(wake, &one, sizeof one);
    });
    while (!done) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        if (ev != 0) fds.push_back({socks[i], ev, 0});
      }
      const std::size_t nsock = fds.size();
      if (wake >= 0) fds.push_back({wake, POLLIN, 0});
      timeval tv{};
      const timeval* left = ares_timeout(ch_, nullptr, &tv);
      const int ms = left == nullptr ? 1000 : static_cast<int>(left->tv_sec * 1000 + (left->tv_usec + 999) / 1000);
      const int n = poll(fds.data(), fds.size(), ms);
      if (stop.stop_requested()) {
        ares_cancel(ch_);
        continue;
      }
      if (n <= 0) {
        ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
        continue;
      }
      for (std::size_t i = 0; i < nsock; ++i) {
        const short re = fds[i].revents;
        if (re == 0) continue;
        ares_process_fd(ch_, (re & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                        (re & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
  }

 private:
  ares_channel ch_ = nullptr;
};

struct SRVQuery {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<SRVRecord> records;
};

void OnSRV(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* q = static_cast<SRVQuery*>(arg);
  q->status = status;
  if (status == ARES_SUCCESS) {
    ares_srv_reply* list = nullptr;
    q->status = ares_parse_srv_reply(abuf, alen, &list);
    for (auto* r = list; r != nullptr; r = r->next) {
      q->records.push_back({r->host != nullptr ? r->host : "", r->port, r->priority, r->weight});
    }
    if (list != nullptr) ares_free_data(list);
    if (q->status == ARES_SUCCESS && q->records.empty()) q->status = ARES_ENODATA;
  }
  q->done = true;
}

struct HostQuery {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> ips;
};

void OnHost(void* arg, int status, int, ares_addrinfo* res) {
  auto* q = static_cast<HostQuery*>(arg);
  q->status = status;
  if (res != nullptr) {
    for (auto* n = res->nodes; n != nullptr; n = n->ai_next) {
      if (n->ai_family != AF_INET || n->ai_addr == nullptr) continue;
      char buf[INET_ADDRSTRLEN];
      const auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      if (inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf) == nullptr) continue;
      if (std::find(q->ips.begin(), q->ips.end(), buf) == q->ips.end()) q->ips.emplace_back(buf);
    }
    ares_freeaddrinfo(res);
  }
  if (q->status == ARES_SUCCESS && q->ips.empty()) q->status = ARES_ENODATA;
  q->done = true;
}

}  // namespace

bool IsIPv4(std::string_view s) {
  in_addr a{};
  return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

Resolver::Resolver(DNSOptions opts) : opts_(std::move(opts)) {}

base::Result<std::vector<SRVRecord>> Resolver::LookupSRV(std::string_view service, std::string_view proto,
                                                         std::string_view name, std::stop_token stop) const {
  const std::string qname = fmt::format("_{}._{}.{}", service, proto, name);
  Channel ch;
  if (auto ok = ch.Init(opts_); !ok) return base::Fail(ok.error());
  SRVQuery q;
  ares_query(ch.get(), qname.c_str(), 1 /* IN */, 33 /* SRV */, &OnSRV, &q);
  ch.Run(q.done, stop);
  if (q.status != ARES_SUCCESS) return base::Fail(QueryError(qname, q.status));
  std::stable_sort(q.records.begin(), q.records.end(),
                   [](const SRVRecord& a, const SRVRecord& b) { return a.priority < b.priority; });
  return std::move(q.records);
}

base::Result<std::vector<std::string>> Resolver::LookupIPv4(std::string_view name, std::stop_token stop) const {
  if (IsIPv4(name)) return std::vector<std::string>{std::string(name)};
  const std::string host(name);
  if (host.empty()) return base::Fail(ErrNoSuchName.Wrap("\"\""));
  Channel ch;
  if (auto ok = ch.Init(opts_); !ok) return base::Fail(ok.error());
  HostQuery q;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  ares_getaddrinfo(ch.get(), host.c_str(), nullptr, &hints, &OnHost, &q);
  ch.Run(q.done, stop);
  if (q.status != ARES_SUCCESS) return base::Fail(QueryError(host, q.status));
  return std::move(q.ips);
}

}  // namespace orbalt::sip

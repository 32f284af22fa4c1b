// The live snapshot of the dashboard and the pieces it is made of.
#include "app/panel/state.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "app/app.h"
#include "app/panel/web.h"

namespace orbalt::app {

namespace {

// The IPv4 address of an interface address in host order; nothing for any other kind.
std::optional<std::uint32_t> ipv4Of(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    return ntohl(in.sin_addr.s_addr);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return std::nullopt;
    std::uint32_t v = 0;
    std::memcpy(&v, in6.sin6_addr.s6_addr + 12, 4);
    return ntohl(v);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> localIPsOf(const ifaddrs* list) {
  std::vector<std::string> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto v4 = ipv4Of(i->ifa_addr);
    if (!v4 || (*v4 >> 16) == 0xA9FE) continue;  // 169.254/16 is nobody's office address
    out.push_back(fmt::format("{}.{}.{}.{}", *v4 >> 24, (*v4 >> 16) & 0xFF, (*v4 >> 8) & 0xFF, *v4 & 0xFF));
  }
  return out;
}

std::vector<std::string> localIPs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  auto out = localIPsOf(list);
  ::freeifaddrs(list);
  return out;
}

void countCall(todayCounts& t, std::string_view dir, std::string_view result) {
  if (dir == "in") {
    ++t.in;
    if (result == "answered") ++t.answered;
    if (result == "missed" || result == "abandoned") ++t.missed;
  } else if (dir == "out") {
    ++t.out;
  }
}

namespace {

// How a call counts, kept with its start; internal calls are not kept at all.
enum callKind : std::uint8_t { kInAnswered, kInMissed, kInOther, kOut };

std::optional<callKind> kindOf(std::string_view dir, std::string_view result) {
  if (dir == "out") return kOut;
  if (dir != "in") return std::nullopt;
  if (result == "answered") return kInAnswered;
  if (result == "missed" || result == "abandoned") return kInMissed;
  return kInOther;
}

}  // namespace

todayCounts queryCalls(store::CDRLog& cdr, base::Time from, base::Time to) {
  todayCounts t;
  (void)cdr.Query(from, to,
                  [&t](const store::CDR& c) {
                    countCall(t, c.dir, c.result);
                    return false;  // counted, not kept
                  },
                  0);
  return t;
}

std::int64_t queryUnread(store::SMSLog& sms, base::Time from, base::Time to) {
  std::int64_t n = 0;
  (void)sms.Query(from, to,
                  [&n](const store::SMS& m) {
                    if (m.dir == "in" && !m.read) ++n;
                    return false;
                  },
                  0);
  return n;
}

template <class F>
F& snapshotCounts::fileLocked(std::map<std::filesystem::path, F>& files, const std::filesystem::path& path) {
  F& f = files[path];
  f.used = ++uses_;
  if (files.size() > kKeep) {
    auto oldest = files.begin();
    for (auto it = files.begin(); it != files.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    files.erase(oldest);  // never `f`, which was used last
  }
  return f;
}

todayCounts snapshotCounts::Calls(base::Time from, base::Time to) {
  todayCounts t;
  const call lo{from.Unix(), from.Nanosecond(), 0}, hi{to.Unix(), to.Nanosecond(), 0};
  std::lock_guard g(mu_);
  store::walkMonths(cdrDir_, from, to, [&](const std::filesystem::path& path) {
    callFile& f = fileLocked(calls_, path);
    store::readJSONLSince(
        path, f.mark, [&f] { f.calls.clear(); },
        [&f](std::string_view line) {
          store::CDR c;
          if (!base::json::Decode(line, c)) return;
          const auto kind = kindOf(c.dir, c.result);
          if (!kind) return;
          const call e{c.start.Unix(), c.start.Nanosecond(), *kind};
          // Records come in the order calls end, so nearly always last.
          if (f.calls.empty() || !(e < f.calls.back())) {
            f.calls.push_back(e);
          } else {
            f.calls.insert(std::upper_bound(f.calls.begin(), f.calls.end(), e), e);
          }
        });
    for (auto it = std::lower_bound(f.calls.begin(), f.calls.end(), lo); it != f.calls.end() && !(hi < *it); ++it) {
      switch (it->kind) {
        case kInAnswered: countCall(t, "in", "answered"); break;
        case kInMissed: countCall(t, "in", "missed"); break;
        case kInOther: countCall(t, "in", ""); break;
        default: countCall(t, "out", ""); break;
      }
    }
  });
  return t;
}

std::int64_t snapshotCounts::Unread(base::Time from, base::Time to) {
  std::lock_guard g(mu_);
  std::vector<const smsFile*> files;
  store::walkMonths(smsDir_, from, to, [&](const std::filesystem::path& path) {
    smsFile& f = fileLocked(sms_, path);
    store::readJSONLSince(
        path, f.mark,
        [&f] {
          f.unread.clear();
          f.otherReads.clear();
        },
        [&f](std::string_view line) {
          store::SMS m;
          store::smsUpdate u;
          switch (store::decodeSMSLine(line, m, u)) {
            case store::smsLine::kRecord:
              // A later record of the same id stands in for the earlier one.
              if (m.dir == "in" && !m.read) {
                f.unread.insert_or_assign(std::move(m.id), m.time);
              } else {
                f.unread.erase(m.id);
              }
              break;
            case store::smsLine::kUpdate:
              if (u.read && f.unread.erase(u.update) == 0) f.otherReads.insert(std::move(u.update));
              break;
            case store::smsLine::kNone:
              break;
          }
        });
    files.push_back(&f);
  });
  auto inPeriod = [&](const base::Time& t) { return !t.Before(from) && !t.After(to); };
  std::int64_t n = 0;
  for (const smsFile* f : files) {
    for (const auto& [id, t] : f->unread) n += inPeriod(t) ? 1 : 0;
  }
  // A read mark written into a later month's file than its message's (the log writes it into
  // the message's own) reads the message all the same.
  std::unordered_set<std::string_view> taken;
  for (std::size_t j = 1; j < files.size(); ++j) {
    for (const auto& id : files[j]->otherReads) {
      for (std::size_t i = 0; i < j; ++i) {
        const auto it = files[i]->unread.find(id);
        if (it != files[i]->unread.end() && inPeriod(it->second) && taken.insert(it->first).second) --n;
      }
    }
  }
  return n;
}

base::json::Raw App::lineCards() const {
  if (!modems_) return base::json::Raw{"[]"};
  return base::json::Raw{base::json::Encode(base::List<ModemInfo>(modems_->Info()))};
}

todayCounts App::callsToday(base::Time now) { return counts_->Calls(parseDay("", false, now), now); }

std::int64_t App::unreadSMS(base::Time from) { return counts_->Unread(from, now()); }

stateSnapshot App::state() {
  const base::Time t = now();
  stateSnapshot s;
  s.version = Version;
  s.time = t;
  s.started = started_;
  s.open = pbx_->IsOpen(t);
  s.forced = store_->Get().hours.forced;
  s.modems = lineCards();
  const auto exts = pbx_->Extensions();
  s.exts = base::List<pbx::ExtStatus>(exts.begin(), exts.end());
  const auto calls = pbx_->Calls();
  s.calls = base::List<pbx::CallInfo>(calls.begin(), calls.end());
  s.queues = base::Map<std::int64_t>::Empty();
  for (const auto& [id, n] : pbx_->QueueWaiting()) s.queues.emplace(id, n);
  s.sip_port = pbx_->SIPPort();
  const auto ips = localIPs();
  s.ips = base::List<std::string>(ips.begin(), ips.end());
  s.today = callsToday(t);
  s.unread = unreadSMS(t - std::chrono::hours(24 * 30));
  const auto alerts = Alerts();
  s.alerts = base::List<Alert>(alerts.begin(), alerts.end());
  return s;
}

}  // namespace orbalt::app

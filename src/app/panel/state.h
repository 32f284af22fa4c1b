// The dashboard's live snapshot, which every administrator stream sends each second and the
// "state" path answers, and the pieces it is made of.
#pragma once

#include <ifaddrs.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/alerts.h"
#include "base/json.h"
#include "base/time.h"
#include "pbx/call.h"
#include "pbx/pbx.h"
#include "store/cdr.h"
#include "store/jsonl.h"
#include "store/sms.h"

namespace orbalt::app {

// Today's external calls: "in" counts every incoming one, "answered" and "missed" split them by
// result; internal calls count nowhere.
struct todayCounts {
  std::int64_t answered = 0;
  std::int64_t in = 0;
  std::int64_t missed = 0;
  std::int64_t out = 0;

  bool operator==(const todayCounts&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("answered", &todayCounts::answered), base::json::Field("in", &todayCounts::in),
      base::json::Field("missed", &todayCounts::missed), base::json::Field("out", &todayCounts::out));
};

// The snapshot is a map on the wire: its keys in byte order.
struct stateSnapshot {
  base::List<Alert> alerts;
  base::List<pbx::CallInfo> calls;
  base::List<pbx::ExtStatus> exts;
  std::string forced;
  base::List<std::string> ips;
  base::json::Raw modems;
  bool open = false;
  base::Map<std::int64_t> queues;
  std::int64_t sip_port = 0;
  base::Time started;
  base::Time time;
  todayCounts today;
  std::int64_t unread = 0;
  std::string version;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("alerts", &stateSnapshot::alerts), base::json::Field("calls", &stateSnapshot::calls),
      base::json::Field("exts", &stateSnapshot::exts), base::json::Field("forced", &stateSnapshot::forced),
      base::json::Field("ips", &stateSnapshot::ips), base::json::Field("modems", &stateSnapshot::modems),
      base::json::Field("open", &stateSnapshot::open), base::json::Field("queues", &stateSnapshot::queues),
      base::json::Field("sip_port", &stateSnapshot::sip_port), base::json::Field("started", &stateSnapshot::started),
      base::json::Field("time", &stateSnapshot::time), base::json::Field("today", &stateSnapshot::today),
      base::json::Field("unread", &stateSnapshot::unread), base::json::Field("version", &stateSnapshot::version));
};

// The dotted IPv4 addresses (plain or IPv4-mapped, link-local 169.254/16 left out) of every
// interface that is up and not a loopback, in the list's order.
std::vector<std::string> localIPsOf(const ifaddrs* list);
// The same for this computer's interfaces; none when they cannot be read.
std::vector<std::string> localIPs();

// The counting rules of the snapshot, one record at a time.
void countCall(todayCounts& t, std::string_view dir, std::string_view result);

// The calls and the unread incoming messages of a period as the logs' queries count them,
// reading every month file of the period on each call.
todayCounts queryCalls(store::CDRLog& cdr, base::Time from, base::Time to);
std::int64_t queryUnread(store::SMSLog& sms, base::Time from, base::Time to);

// The same counts kept between calls, for snapshots taken every second by every open stream:
// each month file is read once, then only what was appended to it; a file put in another's
// place (a purge, an import, a restore) or cut is read again.
//
// The lock is held while a month file is read: only snapshot takers wait for it, and the one
// that reads spares the others the same work. The logs' own locks are never taken; only whole
// lines are read, so an append that is still being written waits for the next call.
class snapshotCounts {
 public:
  snapshotCounts(std::filesystem::path cdrDir, std::filesystem::path smsDir)
      : cdrDir_(std::move(cdrDir)), smsDir_(std::move(smsDir)) {}

  todayCounts Calls(base::Time from, base::Time to);
  std::int64_t Unread(base::Time from, base::Time to);

 private:
  // Files kept of each log: a month and its neighbours for the periods asked.
  static constexpr std::size_t kKeep = 4;

  // A countable call: its start and how it counts.
  struct call {
    std::int64_t sec;
    std::int32_t nsec;
    std::uint8_t kind;
    bool operator<(const call& o) const { return sec != o.sec ? sec < o.sec : nsec < o.nsec; }
  };
  struct callFile {
    store::LinesMark mark;
    std::vector<call> calls;  // by start
    std::uint64_t used = 0;
  };
  struct smsFile {
    store::LinesMark mark;
    std::unordered_map<std::string, base::Time> unread;  // incoming, unread, by id
    // Read marks for messages whose record this file did not hold before them.
    std::unordered_set<std::string> otherReads;
    std::uint64_t used = 0;
  };

  template <class F>
  F& fileLocked(std::map<std::filesystem::path, F>& files, const std::filesystem::path& path);

  const std::filesystem::path cdrDir_, smsDir_;
  std::mutex mu_;
  std::uint64_t uses_ = 0;                             // guarded by mu_
  std::map<std::filesystem::path, callFile> calls_;    // guarded by mu_
  std::map<std::filesystem::path, smsFile> sms_;       // guarded by mu_
};

}  // namespace orbalt::app

// The IP guard: whether the exchange talks to a client address at all. One Guard serves the
// panel, the operator pages and the call engine's SIP receiver. It combines the allow and deny
// lists of the "security" settings, counts failed passwords per address in a sliding window,
// bans an address that fails too often, and keeps its bans across restarts in bans.json.
//
// Locks: rulesMu_ guards only the parsed lists; mu_ the failure counters, the bans and the
// snapshot number; fileMu_ the writing of bans.json. None is held while another is taken, and
// neither the settings getter nor the log sink is called under any of them. bans.json is
// written outside mu_ from a numbered snapshot, and an older snapshot never overwrites a newer
// one, so checks are not held up by the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "ipguard/rules.h"
#include "pbx/pbx.h"
#include "store/config.h"

namespace orbalt::ipguard {

// One ban, as bans.json and the security page hold it.
struct Ban {
  std::string ip;
  base::Time since;
  base::Time until;  // the zero time: until lifted by hand
  std::string reason;
  bool manual = false;

  bool operator==(const Ban&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("ip", &Ban::ip), base::json::Field("since", &Ban::since),
      base::json::Field("until", &Ban::until), base::json::Field("reason", &Ban::reason),
      base::json::Field("manual", &Ban::manual));
};

// The answer of Check: refused requests carry the reason shown to the client.
struct Verdict {
  bool allowed = true;
  std::string reason;
};

class Guard : public pbx::Guard {
 public:
  // The current "security" settings. The guard keeps the lists it parsed for as long as the
  // getter hands back the same object (or one with the same lists).
  using Settings = std::function<std::shared_ptr<const store::Security>()>;
  using Log = std::function<void(std::string_view)>;
  using Now = std::function<base::Time()>;

  // Addresses beyond this many failure counters make the next new one drop the counters
  // whose latest failure has left the window.
  static constexpr std::size_t kPruneAt = 10'000;

  // Loads the bans of `path` (bans.json); a missing, unreadable or damaged file gives none.
  static std::shared_ptr<Guard> New(std::filesystem::path path, Settings settings, Log log = {}, Now now = {});

  // Addresses are texts (dotted IPv4, IPv6, IPv4-mapped IPv6); an empty or unreadable text is
  // a client whose address could not be read, which is let through like this computer.
  Verdict Check(std::string_view ip);
  bool Allowed(std::string_view ip) override { return Check(ip).allowed; }
  void Failed(std::string_view ip, std::string_view reason) override;
  void Succeeded(std::string_view ip) override;

  // Bans by hand for `minutes` (0 or less: until lifted); refuses an unreadable address and
  // this computer's own.
  base::Result<> BanNow(std::string_view ip, std::int64_t minutes, std::string_view reason);
  // Lifts the ban filed under exactly this text; whether there was one.
  bool Unban(std::string_view ip);
  // Lifts every ban; how many there were.
  int UnbanAll();
  // The live bans, newest first.
  std::vector<Ban> Bans();

 private:
  struct Counter {
    std::vector<base::Time> times;  // oldest first
    std::string last;
  };
  struct Lists {
    std::shared_ptr<const store::Security> from;
    std::vector<std::pair<Rule, std::string>> white, black;  // each rule with its text
  };
  struct Snapshot {
    std::uint64_t seq = 0;
    base::List<Ban> bans;
  };

  Guard(std::filesystem::path path, Settings settings, Log log, Now now);

  // The settings with their lists parsed.
  std::shared_ptr<const Lists> lists();
  static const std::string* matches(const std::vector<std::pair<Rule, std::string>>& list, const IP& ip);
  // The table as it stands, numbered; mu_ held.
  Snapshot snapshotLocked();
  void save(const Snapshot& s);
  void pruneLocked(base::Time now, std::chrono::nanoseconds window);

  const std::filesystem::path path_;
  const Settings settings_;
  const Log log_;
  const Now now_;

  std::mutex rulesMu_;
  std::shared_ptr<const Lists> lists_;  // guarded by rulesMu_

  std::mutex mu_;
  std::map<std::string, Counter, std::less<>> fails_;  // guarded by mu_
  std::map<std::string, Ban, std::less<>> bans_;       // guarded by mu_
  std::uint64_t seq_ = 0;                              // guarded by mu_
  std::size_t pruneAt_ = kPruneAt;                     // guarded by mu_

  std::mutex fileMu_;
  std::uint64_t written_ = 0;  // guarded by fileMu_
};

}  // namespace orbalt::ipguard

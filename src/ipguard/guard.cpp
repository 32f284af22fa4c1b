/*
 * Answers whether a client address is let through, and turns repeated failures into bans. A check
 * asks the allow list first, then the deny list, then the ban table, and the first that applies
 * decides. Failures collect as times in a counter per address until the threshold makes a ban and
 * drops the counter. Code that changes the bans for the file takes a numbered copy under mu_,
 * releases the lock and only then saves and logs. Both tables are keyed by the text IP::String
 * gives, so the spellings of one address share an entry.
 */
#include "ipguard/guard.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"
#include "vault/file.h"

namespace orbalt::ipguard {
namespace {

// A number of minutes from the settings as a duration. Durations end near 292 years, so longer
// ones are cut to 200 years, which is forever for a ban or a window.
std::chrono::nanoseconds minutes(std::int64_t n) {
  // This is 105,408,000 minutes, about 6.3e18 nanoseconds, below the 9.2e18 a signed 64-bit count
  // holds. The clamp comes before the conversion, which would overflow on a larger number.
  constexpr std::int64_t kMax = 200LL * 366 * 24 * 60;
  return std::chrono::minutes(std::clamp<std::int64_t>(n, -kMax, kMax));
}

}  // namespace

std::shared_ptr<Guard> Guard::New(std::filesystem::path path, Settings settings, Log log, Now now) {
  // The constructor is private, so std::make_shared cannot reach it. The table is filled without
  // mu_ because no other thread has the guard yet.
  std::shared_ptr<Guard> g(new Guard(std::move(path), std::move(settings), std::move(log), std::move(now)));
  if (auto text = vault::ReadFile(g->path_)) {
    base::List<Ban> loaded;
    if (base::json::Decode(*text, loaded)) {
      for (auto& b : loaded) {
        // The key is copied first because the next call moves b away. If an address appears twice
        // in the file, the later entry wins.
        std::string key = b.ip;
        g->bans_.insert_or_assign(std::move(key), std::move(b));
      }
    }
  }
  return g;
}

// A missing log or clock is replaced here, so both can be called without a test. The settings
// getter gets no replacement and must be callable.
Guard::Guard(std::filesystem::path path, Settings settings, Log log, Now now)
    : path_(std::move(path)),
      settings_(std::move(settings)),
      log_(log ? std::move(log) : Log([](std::string_view) {})),
      now_(now ? std::move(now) : Now(&base::Time::Now)) {}

std::shared_ptr<const Guard::Lists> Guard::lists() {
  auto s = settings_();
  // This makes a new object at each call, so the pointer test below misses and the comparison of
  // the lists keeps the parsed ones.
  if (!s) s = std::make_shared<const store::Security>();
  std::shared_ptr<const Lists> cached;
  {
    std::lock_guard g(rulesMu_);
    cached = lists_;
  }
  // The cached entry owns the settings it came from, so their address cannot be reused by a newer
  // object and pass for the same one.
  if (cached && cached->from == s) return cached;
  auto fresh = std::make_shared<Lists>();
  fresh->from = s;
  if (cached && cached->from->white == s->white && cached->from->black == s->black) {
    // Other settings changed: the parsed lists stay.
    fresh->white = cached->white;
    fresh->black = cached->black;
  } else {
    auto parse = [](const base::List<store::IPRule>& rules, std::vector<std::pair<Rule, std::string>>& out) {
      for (const auto& r : rules) {
        // A rule that does not parse matches nothing.
        if (auto rule = ParseRule(r.rule)) out.emplace_back(*rule, r.rule);
      }
    };
    parse(s->white, fresh->white);
    parse(s->black, fresh->black);
  }
  std::lock_guard g(rulesMu_);
  // Two threads may parse at once and the last to store wins. If that was the older settings, the
  // next call sees a different pointer and refreshes.
  lists_ = fresh;
  return fresh;
}

// The returned text lives inside `list`, so the caller must hold the Lists object while using it.
const std::string* Guard::matches(const std::vector<std::pair<Rule, std::string>>& list, const IP& ip) {
  for (const auto& [rule, text] : list) {
    if (rule.Matches(ip)) return &text;
  }
  return nullptr;
}

Verdict Guard::Check(std::string_view text) {
  const auto ip = IP::Parse(text);
  if (!ip || ip->Loopback()) return {};
  const auto l = lists();
  if (matches(l->white, *ip) != nullptr) return {};
  if (const auto* rule = matches(l->black, *ip)) return {false, "чёрный список (" + *rule + ")"};

  const std::string key = ip->String();
  std::optional<Snapshot> changed;
  {
    std::lock_guard g(mu_);
    const auto it = bans_.find(key);
    if (it == bans_.end()) return {};
    const Ban& b = it->second;
    // The end itself still counts as banned: five minutes from 10:00 refuse at 10:05:00 and lapse
    // just after. The clock is read with mu_ held, so it must not call back into the guard.
    if (b.until.IsZero() || !now_().After(b.until)) return {false, b.reason};
    bans_.erase(it);
    changed = snapshotLocked();
  }
  save(*changed);
  return {};
}

void Guard::Failed(std::string_view text, std::string_view reason) {
  const auto ip = IP::Parse(text);
  if (!ip || ip->Loopback()) return;
  const auto l = lists();
  const store::Security& s = *l->from;
  if (matches(l->white, *ip) != nullptr || s.max_fails <= 0) return;

  std::int64_t threshold = s.max_fails;
  std::int64_t banMinutes = s.ban_minutes;
  if (!s.ban_lan && ip->Local()) {
    // The office's own network: a colleague who mistypes is shut out briefly, and later.
    banMinutes = 1;
    // With max_fails 5 a local address gets 10 tries; with 12 it keeps 12.
    threshold = std::max<std::int64_t>(threshold, 10);
  }
  const auto window = minutes(s.window > 0 ? s.window : 10);

  const std::string key = ip->String();
  const base::Time now = now_();
  std::optional<Ban> made;
  std::optional<Snapshot> changed;
  {
    std::lock_guard g(mu_);
    auto it = fails_.find(key);
    if (it == fails_.end()) {
      // The sweep must precede the insert, since a new counter has no times yet and would be swept
      // out at once.
      if (fails_.size() >= pruneAt_) pruneLocked(now, window);
      it = fails_.emplace(key, Counter{}).first;
    }
    Counter& c = it->second;
    std::erase_if(c.times, [&](const base::Time& t) { return now.Sub(t) >= window; });
    c.times.push_back(now);
    c.last = reason;
    const auto count = static_cast<std::int64_t>(c.times.size());
    // An ended ban that nobody has checked is still in the table, so it holds back a new one while
    // the count goes on.
    if (count >= threshold && !bans_.contains(key)) {
      Ban b{key, now, {}, fmt::format("{} неверных паролей ({})", count, reason), false};
      if (banMinutes > 0) b.until = now + minutes(banMinutes);
      made = b;
      bans_.insert_or_assign(key, std::move(b));
      // Dropping the counter makes counting start from zero after the ban; `c` must not be used
      // past this point.
      fails_.erase(it);
      changed = snapshotLocked();
    }
  }
  if (!made) return;
  save(*changed);
  log_(fmt::format("⛔ IP {} заблокирован {}: {}", key,
                   banMinutes > 0 ? fmt::format("на {} мин", banMinutes) : std::string("навсегда (до разблокировки)"),
                   made->reason));
}

// Needs mu_ held. If 10,000 counters survive, the next sweep waits for 20,000; if 3,000 do, the
// floor of kPruneAt applies.
void Guard::pruneLocked(base::Time now, std::chrono::nanoseconds window) {
  std::erase_if(fails_, [&](const auto& kv) {
    return kv.second.times.empty() || now.Sub(kv.second.times.back()) >= window;
  });
  // Counters that are all still fresh stay; the next sweep waits until there are twice as
  // many, so a flood of new addresses does not sweep the table at every failure.
  pruneAt_ = std::max(kPruneAt, fails_.size() * 2);
}

void Guard::Succeeded(std::string_view text) {
  const auto ip = IP::Parse(text);
  if (!ip) return;
  const std::string key = ip->String();
  std::lock_guard g(mu_);
  if (const auto it = fails_.find(key); it != fails_.end()) fails_.erase(it);
}

base::Result<> Guard::BanNow(std::string_view text, std::int64_t mins, std::string_view reason) {
  const auto ip = IP::Parse(base::TrimSpace(text));
  if (!ip) return base::Fail("неверный IP-адрес");
  if (ip->Loopback()) return base::Fail("этот компьютер заблокировать нельзя");
  const base::Time now = now_();
  Ban b{ip->String(), now, {}, reason.empty() ? "заблокирован администратором" : std::string(reason), true};
  if (mins > 0) b.until = now + minutes(mins);
  const std::string key = b.ip;
  Snapshot changed;
  {
    std::lock_guard g(mu_);
    // Replaces an earlier ban of the address, with its start and reason. The allow list is not
    // asked, and Check still lets a listed address through.
    bans_.insert_or_assign(key, std::move(b));
    changed = snapshotLocked();
  }
  save(changed);
  log_(fmt::format("⛔ IP {} заблокирован администратором", key));
  return {};
}

bool Guard::Unban(std::string_view text) {
  bool had = false;
  Snapshot changed;
  {
    std::lock_guard g(mu_);
    if (const auto it = bans_.find(text); it != bans_.end()) {
      had = true;
      bans_.erase(it);
    }
    if (const auto it = fails_.find(text); it != fails_.end()) fails_.erase(it);
    // Taken even when nothing was found, so the file is rewritten either way.
    changed = snapshotLocked();
  }
  save(changed);
  if (had) log_(fmt::format("✔ IP {} разблокирован", text));
  return had;
}

int Guard::UnbanAll() {
  int n = 0;
  Snapshot changed;
  {
    std::lock_guard g(mu_);
    // Bans that have ended but are still in the table are counted too.
    n = static_cast<int>(bans_.size());
    bans_.clear();
    fails_.clear();
    changed = snapshotLocked();
  }
  save(changed);
  if (n > 0) log_(fmt::format("✔ Разблокированы все адреса ({})", n));
  return n;
}

std::vector<Ban> Guard::Bans() {
  std::vector<Ban> out;
  {
    std::lock_guard g(mu_);
    const base::Time now = now_();
    // Ended bans leave the table; the file keeps them until the next change writes it.
    std::erase_if(bans_, [&](const auto& kv) { return !kv.second.until.IsZero() && now.After(kv.second.until); });
    for (const auto& [key, b] : bans_) out.push_back(b);
  }
  std::sort(out.begin(), out.end(), [](const Ban& a, const Ban& b) { return a.since.After(b.since); });
  return out;
}

Guard::Snapshot Guard::snapshotLocked() {
  // Numbers start at 1, above the initial written_ of 0. Taking them under mu_ makes their order
  // the order of the changes.
  Snapshot s{++seq_, base::List<Ban>::Empty()};
  s.bans.reserve(bans_.size());
  for (const auto& [key, b] : bans_) s.bans.push_back(b);
  return s;
}

void Guard::save(const Snapshot& s) {
  std::lock_guard g(fileMu_);
  // If snapshot 5 reaches the disk before 4, then 4 stops here and cannot bring back the older
  // table.
  if (s.seq <= written_) return;  // a newer table is on disk already
  // A failed write leaves the table in memory as it is; the next change writes it again.
  (void)vault::WriteFileAtomic(path_, base::json::EncodeIndent(s.bans, "", " "));
  written_ = s.seq;
}

}  // namespace orbalt::ipguard

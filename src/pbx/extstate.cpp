// The live state of every extension: legs and conversations in progress, the day's answered
// calls, do-not-disturb and queue pause; and what follows from it: whether an extension may be
// rung, and the rows of the extension list.
#include <algorithm>

#include "pbx/pbx.h"

namespace orbalt::pbx {

// The year is shifted by three digits to leave room for the day number, which is at most 366: day
// 32 of 2024 gives 2024032.
int PBX::dayKey(const base::Time& t) { return t.Year() * 1000 + t.YearDay(); }

// The caller must hold mu_ and use the reference under that lock. An extension seen for the first
// time gets a default state here, so readers need no missing-entry case.
PBX::extState& PBX::extLocked(std::string_view ext) {
  auto it = exts_.find(ext);
  if (it == exts_.end()) it = exts_.emplace(std::string(ext), extState{}).first;
  return it->second;
}

// Each leg counted here is taken off again by one extDone; extTalking in between marks it as a
// conversation.
void PBX::extStart(std::string_view ext) {
  if (ext.empty()) return;
  std::lock_guard g(mu_);
  ++extLocked(ext).legs;
}

void PBX::extTalking(std::string_view ext) {
  if (ext.empty()) return;
  std::lock_guard g(mu_);
  ++extLocked(ext).talking;
}

void PBX::extDone(std::string_view ext, bool answered) {
  if (ext.empty()) return;
  // Two readings of the end: the wrap-up time in available() is measured from t, while the date
  // and the row's last call use the wall time.
  const auto t = clock_.Now();
  const base::Time wall = now();
  std::lock_guard g(mu_);
  extState& s = extLocked(ext);
  if (s.legs > 0) --s.legs;
  // Without a conversation in progress, an answered end changes neither the day's count nor the
  // last call.
  if (answered && s.talking > 0) {
    --s.talking;
    s.lastEnd = wall;
    s.lastEndAt = t;
    // Counted by date: the same day of another year is another day.
    if (const int today = dayKey(wall); today != s.day) {
      s.day = today;
      s.calls = 0;
    }
    ++s.calls;
  }
}

bool PBX::available(std::string_view ext, std::chrono::nanoseconds wrapup, bool queue) {
  if (!registration(ext)) return false;
  const auto t = clock_.Now();
  std::lock_guard g(mu_);
  const extState& s = extLocked(ext);
  // An extension with a leg in progress, ringing or talking, is not rung again: there is no
  // call waiting.
  if (s.dnd || s.legs > 0) return false;
  if (queue) {
    if (s.paused) return false;
    // With a wrap-up of 30 s, an extension is refused 29 s after its last conversation and
    // accepted from exactly 30 s on. Zero wrap-up, or no conversation yet, skips the wait.
    if (wrapup > std::chrono::nanoseconds::zero() && s.lastEndAt && t - *s.lastEndAt < wrapup) return false;
  }
  return true;
}

void PBX::SetDND(std::string_view ext, bool on) {
  std::lock_guard g(mu_);
  extLocked(ext).dnd = on;
}

void PBX::SetPaused(std::string_view ext, bool on) {
  std::lock_guard g(mu_);
  extLocked(ext).paused = on;
}

PBX::OnlineCount PBX::Online() {
  const auto cfg = config();
  const auto t = clock_.Now();
  OnlineCount n{.extensions = cfg->extensions.size()};
  std::lock_guard g(mu_);
  for (const auto& e : cfg->extensions) {
    auto it = regs_.find(e.number);
    if (it == regs_.end()) continue;
    // One binding is enough, so an extension with several devices counts once.
    if (std::ranges::any_of(it->second, [&](const auto& b) { return t < b->expires + kGrace && !b->reg.Unreachable(); })) {
      ++n.online;
    }
  }
  return n;
}

std::vector<ExtStatus> PBX::Extensions() {
  const auto cfg = config();
  const int today = dayKey(now());
  std::vector<ExtStatus> rows;
  rows.reserve(cfg->extensions.size());
  for (const auto& e : cfg->extensions) {
    std::vector<Registration> reachable, unreachable;
    for (auto& r : allRegistrations(e.number)) (r.Unreachable() ? unreachable : reachable).push_back(std::move(r));

    ExtStatus row;
    row.number = e.number;
    row.name = e.name;
    {
      std::lock_guard g(mu_);
      const extState& s = extLocked(e.number);
      row.dnd = s.dnd;
      row.paused = s.paused;
      row.last_call = s.lastEnd;
      // The stored count is reset only by the next answered call, so one left from an earlier day
      // must read as 0.
      row.calls_today = s.day == today ? s.calls : 0;
      // The order matters: no reachable device wins over any counters, and a talking extension
      // still has its leg counted, so talking is tested before ringing.
      row.state = reachable.empty() ? "offline" : s.talking > 0 ? "talking" : s.legs <= 0 ? "idle" : "ringing";
    }
    const auto show = [&row](const Registration& r) {
      row.addr = r.Addr.String();
      row.agent = r.UserAgent;
      row.seen = r.LastSeen;
    };
    if (!reachable.empty()) {
      row.online = true;
      show(reachable.front());
    }
    row.devices = static_cast<std::int64_t>(reachable.size());
    for (const auto& r : reachable) {
      if (IsOperatorApp(r.UserAgent)) {
        row.app = true;
      } else if (!row.phone) {
        row.phone = true;
        // Replaces the first device shown above, which may be an operator application.
        show(r);
      }
    }
    if (!row.phone) {
      for (const auto& r : unreachable) {
        if (IsOperatorApp(r.UserAgent)) continue;
        row.lost = true;
        show(r);
        break;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace orbalt::pbx

// Ringing extensions: a set of devices rung at once with the first answer winning, a group's
// members rung by its strategy in passes, and the orders the strategies ask for.
#include "pbx/ring.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace orbalt::pbx {
namespace {

using namespace std::chrono_literals;

using TimePoint = base::Clock::TimePoint;

// Between two passes of a sequential strategy, so that a group whose members all refuse at once
// is not rung again and again without a break.
constexpr auto kPassPause = 1s;

bool Is2xx(int status) { return status >= 200 && status <= 299; }

bool Fired(const base::Signal* s) { return s != nullptr && s->Fired(); }

// `d` from now on `clock`; a time too long to reach is never reached.
TimePoint After(const base::Clock& clock, std::chrono::nanoseconds d) {
  const TimePoint now = clock.Now();
  if (d <= 0ns) return now;
  if (d >= TimePoint::max() - now) return TimePoint::max();
  return now + std::chrono::duration_cast<base::Clock::Duration>(d);
}

// What ends a ringing wait before its time: the caller hung up, the call was picked up
// elsewhere, or the engine closes. All three become one stop request, which the waits on the
// result queue and on the pause between passes take. A Signal can only be waited on, so each
// signal that is given has a thread of its own that waits for it and passes it on; the thread
// ends with this object.
class ringWake {
 public:
  ringWake(std::stop_token engine, base::Signal* gone, base::Signal* picked)
      : gone_(gone), picked_(picked), onClose_(std::move(engine), Relay{src_}) {
    watch(gone_, goneWatch_);
    watch(picked_, pickedWatch_);
  }
  ringWake(const ringWake&) = delete;
  ringWake& operator=(const ringWake&) = delete;

  std::stop_token token() const { return src_.get_token(); }
  bool gone() const { return Fired(gone_); }
  // Whether ringing is to end now.
  bool ended() const { return Fired(gone_) || Fired(picked_) || src_.stop_requested(); }

 private:
  struct Relay {
    std::stop_source src;
    void operator()() noexcept { src.request_stop(); }
  };

  void watch(base::Signal* s, std::jthread& thread) {
    if (s == nullptr || src_.stop_requested()) return;
    if (s->Fired()) {
      src_.request_stop();
      return;
    }
    thread = std::jthread([s, relay = Relay{src_}](std::stop_token st) mutable {
      if (s->Wait(TimePoint::max(), st)) relay();
    });
  }

  base::Signal* const gone_;
  base::Signal* const picked_;
  std::stop_source src_;
  std::stop_callback<Relay> onClose_;
  // Last, so that they are stopped and joined before anything they use goes.
  std::jthread goneWatch_;
  std::jthread pickedWatch_;
};

// The state of one ringing, shared with the report step of its legs, which may outlive it.
struct ringSetState {
  ringSetState(std::size_t legs, base::Clock& clock) : results(legs, clock) {}

  std::mutex mu;          // orders the legs' reports against the end of the ringing
  bool finished = false;  // only ever goes from false to true
  // Room for one report of every leg, so that a report never waits.
  base::Chan<legResult> results;
};

// The report step, on the task watching a leg's INVITE.
void Report(ringSetState& st, const std::shared_ptr<Leg>& leg, int status) {
  {
    std::lock_guard g(st.mu);
    if (!st.finished) {
      st.results.TrySend(legResult{leg, status});
      return;
    }
  }
  // An answer after the ringing ended (somebody else won, the time ran out, the caller left):
  // the device is hung up, never handed on. The BYE goes out after the lock.
  if (Is2xx(status)) leg->bye();
}

// Ends the ringing: every leg tracked off, every leg but the winner cancelled, and every other
// answer that came meanwhile hung up. After `finished` is set no report is queued any more, so
// what is taken here is all there will be.
void StopAll(ringSetState& st, ringOwner& owner, const std::vector<std::shared_ptr<Leg>>& legs,
             const std::shared_ptr<Leg>& winner) {
  {
    std::lock_guard g(st.mu);
    st.finished = true;
  }
  for (const auto& leg : legs) {
    owner.trackRinging(leg, false);
    if (leg != winner) leg->cancel();
  }
  while (auto r = st.results.TryRecv()) {
    if (r->leg != winner && Is2xx(r->status)) r->leg->bye();
  }
}

// One ringing of every reachable device of `exts`, ended early by `wake`.
std::shared_ptr<Leg> RingOnce(PBX& p, const std::shared_ptr<ringOwner>& owner, const std::vector<std::string>& exts,
                              std::string_view number, std::chrono::nanoseconds timeout, std::string_view name,
                              std::string_view line, const ringWake& wake) {
  // The time counts from the start, before the first INVITE: it bounds the whole ringing.
  const TimePoint deadline = After(p.clock(), timeout);

  auto* filter = dynamic_cast<deviceFilter*>(owner.get());
  std::vector<target> targets;
  for (const auto& ext : exts) {
    bool first = true;
    for (auto& reg : p.registrations(ext)) {
      if (filter != nullptr && !filter->wantDevice(reg)) continue;
      targets.push_back(target{std::move(reg), first});
      first = false;
    }
  }
  std::vector<sip::Header> headers;
  if (auto* extras = dynamic_cast<inviteExtras*>(owner.get())) headers = extras->inviteHeaders();

  auto st = std::make_shared<ringSetState>(targets.size(), p.clock());
  std::vector<std::shared_ptr<Leg>> legs;
  legs.reserve(targets.size());
  for (const auto& t : targets) {
    auto made = p.newUACLeg(t.reg, owner);
    if (!made) {
      p.logf("⚠ не удалось позвонить на {}: {}", t.reg.Ext, made.error().Message());
      continue;
    }
    const std::shared_ptr<Leg>& leg = *made;
    leg->extraHdr = headers;
    leg->onFinal = [st](const std::shared_ptr<Leg>& l, int status) { Report(*st, l, status); };
    owner->trackRinging(leg, true);
    legs.push_back(leg);
    if (t.first && p.hooks().Popup) p.hooks().Popup(t.reg.Ext, number, name, line);
    leg->sendInvite(number, name);
  }
  if (legs.empty()) return nullptr;

  for (std::size_t reported = 0; reported < legs.size(); ++reported) {
    // Nothing back: the time ran out, or the caller left, the call was picked up or the
    // engine closes. The queue is emptied by the stop below.
    auto r = st->results.Recv(deadline, wake.token());
    if (!r) break;
    if (Is2xx(r->status)) {
      StopAll(*st, *owner, legs, r->leg);
      if (wake.gone()) {
        // The caller hung up while the winner was being chosen.
        r->leg->bye();
        return nullptr;
      }
      return r->leg;
    }
  }
  StopAll(*st, *owner, legs, nullptr);
  return nullptr;
}

std::string Joined(const std::vector<std::string>& members) {
  std::string out;
  for (const auto& m : members) {
    if (!out.empty()) out += ',';
    out += m;
  }
  return out;
}

// `members` stably sorted by `keys` (one per member, in the members' order).
template <class Key, class Less>
std::vector<std::string> SortedBy(const std::vector<std::string>& members, const std::vector<Key>& keys, Less less) {
  std::vector<std::size_t> idx(members.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return less(keys[a], keys[b]); });
  std::vector<std::string> out;
  out.reserve(members.size());
  for (std::size_t i : idx) out.push_back(members[i]);
  return out;
}

}  // namespace

std::shared_ptr<Leg> PBX::ringSet(const std::shared_ptr<ringOwner>& owner, const std::vector<std::string>& exts,
                                  std::string_view number, std::chrono::nanoseconds timeout, std::string_view name,
                                  base::Signal* gone, base::Signal* picked, std::string_view line) {
  ringWake wake(stopToken(), gone, picked);
  return RingOnce(*this, owner, exts, number, timeout, name, line, wake);
}

std::shared_ptr<Leg> PBX::ringMembers(const std::shared_ptr<ringOwner>& owner, const std::vector<std::string>& members,
                                      std::string_view strategy, std::chrono::nanoseconds ringTime,
                                      const ringRequest& req) {
  const TimePoint deadline = After(clock_, req.total);

  if (strategy.empty() || strategy == "all") {
    std::vector<std::string> ready;
    for (const auto& m : members) {
      if (available(m)) ready.push_back(m);
    }
    if (ready.empty()) return nullptr;
    ringWake wake(stopToken(), req.gone, req.picked);
    return RingOnce(*this, owner, ready, req.number, req.total, req.name, req.line, wake);
  }

  const auto order = orderMembers("grp:" + (req.key.empty() ? Joined(members) : req.key), members, strategy);
  ringWake wake(stopToken(), req.gone, req.picked);
  std::set<std::string, std::less<>> tried;  // in this pass
  while (clock_.Now() < deadline) {
    const std::string* next = nullptr;
    for (const auto& m : order) {
      if (!tried.contains(m) && available(m)) {
        next = &m;
        break;
      }
    }
    if (next != nullptr) {
      tried.insert(*next);
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock_.Now());
      if (auto leg = RingOnce(*this, owner, {*next}, req.number, std::min(ringTime, left), req.name, req.line, wake)) {
        return leg;
      }
      if (wake.ended()) return nullptr;
      continue;
    }
    // Nobody can be rung now: the deadline is not waited out.
    if (tried.empty()) return nullptr;
    tried.clear();
    if (!clock_.SleepUntil(clock_.Now() + kPassPause, wake.token())) return nullptr;
  }
  return nullptr;
}

std::vector<std::string> PBX::orderMembers(std::string_view key, const std::vector<std::string>& members,
                                           std::string_view strategy) {
  if (strategy == "roundrobin" && !members.empty()) {
    std::size_t n = 0;
    {
      std::lock_guard g(mu_);
      int& counter = rr_.try_emplace(std::string(key), 0).first->second;
      n = static_cast<std::size_t>(counter) % members.size();
      ++counter;
    }
    std::vector<std::string> out = members;
    std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
    return out;
  }
  if (strategy == "leastrecent") {
    std::vector<base::Time> ends;
    ends.reserve(members.size());
    {
      std::lock_guard g(mu_);
      for (const auto& m : members) ends.push_back(extLocked(m).lastEnd);
    }
    return SortedBy(members, ends, [](const base::Time& a, const base::Time& b) { return a.Before(b); });
  }
  if (strategy == "fewest") {
    // Counted by date: a counter of the same day of the year a year ago is not today's.
    const int today = dayKey(now());
    std::vector<int> counts;
    counts.reserve(members.size());
    {
      std::lock_guard g(mu_);
      for (const auto& m : members) {
        const extState& s = extLocked(m);
        counts.push_back(s.day == today ? s.calls : 0);
      }
    }
    return SortedBy(members, counts, std::less<int>());
  }
  return members;
}

std::vector<sip::Header> autoAnswerHeaders() {
  return {{"Call-Info", "<sip:orbalt.local>;answer-after=0"},
          {"Alert-Info", "<http://orbalt.local/>;info=alert-autoanswer;delay=0"}};
}

}  // namespace orbalt::pbx

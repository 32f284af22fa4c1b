// Queues: callers wait with an announcement and music on hold, in the order they came (VIP
// callers first), and the one at the head is offered to free agents one attempt at a time.
#include "pbx/queue.h"

#include <algorithm>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "pbx/call.h"
#include "pbx/pbx.h"

namespace orbalt::pbx {
namespace {

using namespace std::chrono_literals;

// How often a caller behind the head looks whether it has become the head.
constexpr auto kHeadPoll = 500ms;
// The pause before the next attempt when no agent can be rung.
constexpr auto kRetry = 1s;
constexpr auto kDefaultMaxWait = 300s;
constexpr auto kDefaultRingTime = 15s;

// Takes the call out of the waiting list however runQueue ends.
class leaveQueue {
 public:
  leaveQueue(queueState& q, const Call* c) : q_(q), c_(c) {}
  ~leaveQueue() { q_.remove(c_); }
  leaveQueue(const leaveQueue&) = delete;
  leaveQueue& operator=(const leaveQueue&) = delete;

 private:
  queueState& q_;
  const Call* const c_;
};

}  // namespace

bool queueState::add(const std::shared_ptr<Call>& c, std::int64_t maxCallers) {
  std::lock_guard g(mu);
  if (maxCallers > 0 && static_cast<std::int64_t>(waiting.size()) >= maxCallers) return false;
  if (c->vip()) {
    const auto firstOther = std::find_if(waiting.begin(), waiting.end(), [](const auto& w) { return !w->vip(); });
    waiting.insert(firstOther, c);
  } else {
    waiting.push_back(c);
  }
  return true;
}

void queueState::remove(const Call* c) {
  std::lock_guard g(mu);
  const auto it = std::find_if(waiting.begin(), waiting.end(), [c](const auto& w) { return w.get() == c; });
  if (it != waiting.end()) waiting.erase(it);
}

std::shared_ptr<Call> queueState::head() {
  std::lock_guard g(mu);
  return waiting.empty() ? nullptr : waiting.front();
}

int queueState::size() {
  std::lock_guard g(mu);
  return static_cast<int>(waiting.size());
}

std::shared_ptr<queueState> PBX::queue(std::string_view id) {
  std::lock_guard g(mu_);
  auto it = queues_.find(id);
  if (it == queues_.end()) it = queues_.emplace(std::string(id), std::make_shared<queueState>()).first;
  return it->second;
}

std::map<std::string, int, std::less<>> PBX::QueueWaiting() {
  std::vector<std::pair<std::string, std::shared_ptr<queueState>>> all;
  {
    std::lock_guard g(mu_);
    all.assign(queues_.begin(), queues_.end());
  }
  // Each list under its own lock, never under the engine's.
  std::map<std::string, int, std::less<>> out;
  for (const auto& [id, q] : all) out.emplace(id, q->size());
  return out;
}

bool Call::runQueue(const store::Queue& cfgQueue) {
  auto p = p_.lock();
  if (!p) return false;
  // A change of the configuration does not reach a caller already waiting.
  const store::Queue q = cfgQueue;
  const auto st = p->queue(q.id);
  addPath("Очередь «" + q.name + "»");
  if (!st->add(shared_from_this(), q.max_callers)) {
    p->logf("⚠ Очередь «{}» переполнена", q.name);
    return false;
  }
  const leaveQueue leave(*st, this);

  if (!answerGSM()) return false;
  setState("очередь «" + q.name + "»");
  // The announcement is heard to its end: keys pressed meanwhile do not cut it short.
  if (const auto announce = p->sound(q.announce); announce && !announce->empty()) playWait(*announce, false);

  auto& clock = p->clock();
  const std::chrono::nanoseconds maxWait = q.max_wait < 1 ? kDefaultMaxWait : std::chrono::seconds(q.max_wait);
  const std::chrono::nanoseconds ringTime = q.ring_time < 1 ? kDefaultRingTime : std::chrono::seconds(q.ring_time);
  const std::chrono::nanoseconds wrapup = q.wrapup > 0 ? std::chrono::seconds(q.wrapup) : std::chrono::nanoseconds{0};
  const std::vector<std::string> members(q.members.begin(), q.members.end());
  const bool all = q.strategy.empty() || q.strategy == "all";
  const auto deadline = clock.Now() + std::chrono::duration_cast<base::Clock::Duration>(maxWait);

  std::shared_ptr<lineChan> ch;
  {
    std::lock_guard g(mu_);
    ch = gsm_;
  }
  // Declared after what the music uses, so it is stopped and joined before that goes, on every
  // way out.
  std::jthread music;
  if (ch) {
    music = std::jthread([ch, pcm = p->moh(q.moh), &clock](std::stop_token stop) { loopMusic(*ch, *pcm, stop, clock); });
  }
  const auto stopMusic = [&music] {
    if (!music.joinable()) return;
    music.request_stop();
    music.join();
  };

  signalOn goneSig(clock, {gone(), done()});
  // Kept: a transfer of the picked-up call may replace the call's signal before this returns.
  const std::stop_token pickedNow = picked();
  signalOn pickedSig(clock, {pickedNow});
  const auto takenNow = [&] { return hasAgent() || pickedNow.stop_requested(); };
  std::set<std::string, std::less<>> tried;
  for (;;) {
    if (isGone() || takenNow()) return takenNow();
    // At the deadline no time is left to ring anybody.
    if (clock.Now() >= deadline) {
      p->logf("⌛ Очередь «{}»: {} ждал {} с, никто не ответил", q.name, who(),
              std::chrono::duration_cast<std::chrono::seconds>(maxWait).count());
      return false;
    }
    if (st->head().get() != this) {
      if (sleep(kHeadPoll)) return takenNow();
      continue;
    }
    // Ordered anew at every attempt: a rotating queue moves on also when nobody is found.
    const auto order = p->orderMembers("q:" + q.id, members, q.strategy);
    const auto found = std::find_if(order.begin(), order.end(), [&](const std::string& m) {
      return !tried.contains(m) && p->available(m, wrapup, true);
    });
    if (found == order.end()) {
      tried.clear();
      if (sleep(kRetry)) return takenNow();
      continue;
    }
    tried.insert(*found);
    std::vector<std::string> ring{*found};
    if (all) {
      ring.clear();
      for (const auto& m : order) {
        if (m == *found || p->available(m, wrapup, true)) {
          ring.push_back(m);
          tried.insert(m);
        }
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock.Now());
    const auto line = ln();
    auto leg = p->ringSet(shared_from_this(), ring, number(), std::min(ringTime, left), displayName(),
                          goneSig.get(), pickedSig.get(), line ? line->Name() : "");
    if (leg) {
      stopMusic();
      return connect(leg);
    }
  }
}

bool Call::sleep(std::chrono::nanoseconds d) {
  auto p = p_.lock();
  if (!p) return true;
  // The engine's close ends the wait too: its calls are about to end.
  const stopAny over{done(), gone(), picked(), p->stopToken()};
  if (over.stopped()) return true;
  auto& clock = p->clock();
  clock.SleepUntil(clock.Now() + std::chrono::duration_cast<base::Clock::Duration>(d), over.token());
  return over.stopped();
}

}  // namespace orbalt::pbx

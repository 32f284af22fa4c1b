// Queues: callers waiting for a free agent. Being written: until then no caller is let in.
#include "pbx/queue.h"

#include "pbx/call.h"
#include "pbx/pbx.h"

namespace orbalt::pbx {

bool queueState::add(const std::shared_ptr<Call>& c, int maxCallers) {
  (void)c;
  (void)maxCallers;
  return false;
}

void queueState::remove(const Call* c) { (void)c; }

std::shared_ptr<Call> queueState::head() { return nullptr; }

std::shared_ptr<queueState> PBX::queue(std::string_view id) {
  std::lock_guard g(mu_);
  auto it = queues_.find(id);
  if (it == queues_.end()) it = queues_.emplace(std::string(id), std::make_shared<queueState>()).first;
  return it->second;
}

std::map<std::string, int, std::less<>> PBX::QueueWaiting() { return {}; }

bool Call::runQueue(const store::Queue& q) {
  (void)q;
  return false;
}

bool Call::sleep(std::chrono::nanoseconds d) {
  (void)d;
  return isGone() || isPicked();
}

}  // namespace orbalt::pbx

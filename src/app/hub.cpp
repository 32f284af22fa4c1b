// The event hub: every open event stream holds a small queue here, and a publication offers the
// one shared message to each without waiting.
#include "app/app.h"

namespace orbalt::app {

std::shared_ptr<Queue> App::subscribe() {
  auto q = std::make_shared<Queue>(kQueueSize, clock());
  std::lock_guard g(hubMu_);
  subs_.insert(q);
  return q;
}

void App::unsubscribe(const std::shared_ptr<Queue>& q) {
  std::lock_guard g(hubMu_);
  subs_.erase(q);
}

void App::publish(std::shared_ptr<const sseMsg> msg) {
  std::lock_guard g(hubMu_);
  for (const auto& q : subs_) q->TrySend(msg);
}

}  // namespace orbalt::app

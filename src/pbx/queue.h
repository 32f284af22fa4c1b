// The waiting list of one queue: the external calls in it, in the order they are offered to
// agents (VIP callers ahead of the others). Its mutex is taken alone, never together with the
// engine's or a call's.
#pragma once

#include <list>
#include <memory>
#include <mutex>

namespace orbalt::pbx {

class Call;

struct queueState {
  std::mutex mu;
  std::list<std::shared_ptr<Call>> waiting;  // the head first

  // Whether the call was let in: refused when `maxCallers` is above 0 and that many wait.
  bool add(const std::shared_ptr<Call>& c, int maxCallers);
  void remove(const Call* c);
  std::shared_ptr<Call> head();
};

}  // namespace orbalt::pbx

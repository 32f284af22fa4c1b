// The waiting list of one queue: the external calls in it, in the order they are offered to
// agents (VIP callers ahead of the others). Its mutex is taken alone, never together with the
// engine's or a call's.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace orbalt::pbx {

class Call;

struct queueState {
  std::mutex mu;
  std::list<std::shared_ptr<Call>> waiting;  // the head first

  // Whether the call was let in: refused when `maxCallers` is above 0 and that many wait. A VIP
  // caller goes in behind the VIP callers at the head, before the first of the others.
  bool add(const std::shared_ptr<Call>& c, std::int64_t maxCallers);
  // Takes the call out (its first occurrence); the others keep their order.
  void remove(const Call* c);
  // The caller at the head; null when nobody waits.
  std::shared_ptr<Call> head();
  // How many callers wait.
  int size();
};

}  // namespace orbalt::pbx

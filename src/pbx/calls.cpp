// Where the engine core hands over to the calls: the engine's set of external calls and its live
// rows, and the end of live calls at shutdown.
#include <algorithm>

#include "pbx/call.h"
#include "pbx/intcall.h"
#include "pbx/pbx.h"
#include "store/password.h"

namespace orbalt::pbx {

namespace {

// Duplicates and empty entries out, the first of each kept; null when nothing is left.
void uniq(base::List<std::string>& list) {
  std::vector<std::string> out;
  for (auto& s : list) {
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  if (out.empty()) {
    list.SetNull();
  } else {
    list = base::List<std::string>(std::move(out));
  }
}

// Oldest first; rows that started together keep the order they were collected in.
void sortCalls(std::vector<CallInfo>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const CallInfo& a, const CallInfo& b) { return a.start.Before(b.start); });
}

}  // namespace

std::shared_ptr<Call> PBX::newCall(Direction dir, std::shared_ptr<Line> line, std::string number) {
  std::string name;
  if (hooks_.Lookup) name = hooks_.Lookup(number);
  return std::shared_ptr<Call>(new Call(weak_from_this(), store::NewID(), dir, std::move(line), std::move(number),
                                        std::move(name), now(), clock_.Now()));
}

void PBX::addCall(const std::shared_ptr<Call>& c) {
  std::lock_guard g(mu_);
  calls_.insert(c);
}

void PBX::removeCall(const Call* c) {
  std::lock_guard g(mu_);
  std::erase_if(calls_, [c](const auto& x) { return x.get() == c; });
}

std::vector<CallInfo> PBX::Calls() {
  std::vector<std::shared_ptr<Call>> calls;
  std::vector<std::shared_ptr<IntCall>> internal;
  {
    std::lock_guard g(mu_);
    calls.assign(calls_.begin(), calls_.end());
    internal.assign(internal_.begin(), internal_.end());
  }
  std::vector<CallInfo> rows;
  rows.reserve(calls.size() + internal.size());
  for (const auto& c : calls) rows.push_back(c->info());
  for (const auto& c : internal) rows.push_back(c->info());
  for (auto& r : rows) uniq(r.exts);
  sortCalls(rows);
  return rows;
}

void PBX::hangupAll(const std::vector<std::shared_ptr<Call>>& calls, std::string_view reason) {
  for (const auto& c : calls) c->hangupAll(reason);
}

}  // namespace orbalt::pbx

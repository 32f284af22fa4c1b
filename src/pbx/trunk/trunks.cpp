// The engine's SIP trunks: following the configuration, closing, restarting, and the read-only
// views for the line pool, the registrar and the application.
#include <algorithm>
#include <thread>

#include "base/json.h"
#include "pbx/trunk/trunk.h"

namespace orbalt::pbx {

namespace {

// Several trunks close at once: each may wait for its provider to answer an unregistration,
// all of them until the same moment at most.
void CloseAll(const std::vector<std::shared_ptr<trunk>>& list, base::Clock::TimePoint until) {
  if (list.size() == 1) {
    list.front()->close(until);
    return;
  }
  std::vector<std::jthread> closing;
  closing.reserve(list.size());
  for (const auto& t : list) closing.emplace_back([t, until] { t->close(until); });
}

}  // namespace

std::string PBX::trunkKey(bool enabled, const store::SIPTrunk& settings) {
  std::string key = enabled ? "1" : "0";
  key += base::json::Encode(settings);
  return key;
}

std::shared_ptr<trunk> PBX::newTrunk(const store::Modem& line) { return std::make_shared<trunk>(*this, line); }

void PBX::syncTrunks(const store::Config& cfg) {
  std::lock_guard sync(syncMu_);
  std::map<std::string, const store::Modem*, std::less<>> want;
  for (const auto& m : cfg.modems) {
    if (m.IsTrunk()) want[m.imei] = &m;
  }
  std::vector<std::shared_ptr<trunk>> removed, added;
  {
    std::lock_guard g(mu_);
    if (closingLocked_) return;
    for (auto it = trunks_.begin(); it != trunks_.end();) {
      const auto w = want.find(it->first);
      if (w == want.end() || it->second->key() != trunkKey(w->second->enabled, *w->second->trunk)) {
        removed.push_back(std::move(it->second));
        it = trunks_.erase(it);
        continue;
      }
      {
        std::lock_guard tg(it->second->mu);
        it->second->name = w->second->name;
      }
      ++it;
    }
    for (const auto& [id, m] : want) {
      if (trunks_.contains(id)) continue;
      auto t = newTrunk(*m);
      trunks_.emplace(id, t);
      added.push_back(std::move(t));
    }
  }
  // A replacement starts only after the old object has unregistered: the provider would
  // otherwise drop the new binding, which has the same Contact. A provider that does not answer
  // holds the change up for the same short time as a stop, not for a whole transaction.
  if (!removed.empty()) CloseAll(removed, clock_.Now() + kCloseWait);
  for (const auto& t : added) t->start();
}

void PBX::closeTrunks(base::Clock::TimePoint until) {
  std::vector<std::shared_ptr<trunk>> all;
  {
    std::lock_guard g(mu_);
    for (auto& [id, t] : trunks_) all.push_back(std::move(t));
    trunks_.clear();
  }
  CloseAll(all, until);
}

base::Result<> PBX::RestartTrunk(std::string_view id) {
  auto t = trunkByID(id);
  if (!t) return base::Fail("SIP-транк не найден");
  t->restart();
  return {};
}

std::shared_ptr<trunk> PBX::trunkByID(std::string_view id) {
  std::lock_guard g(mu_);
  if (auto it = trunks_.find(id); it != trunks_.end()) return it->second;
  return nullptr;
}

std::vector<TrunkStatus> PBX::Trunks() {
  std::vector<std::shared_ptr<trunk>> list;
  {
    std::lock_guard g(mu_);
    for (const auto& [id, t] : trunks_) list.push_back(t);
  }
  std::vector<TrunkStatus> rows;
  rows.reserve(list.size());
  for (const auto& t : list) rows.push_back(t->status());
  std::sort(rows.begin(), rows.end(), [](const TrunkStatus& a, const TrunkStatus& b) { return a.name < b.name; });
  return rows;
}

std::vector<std::shared_ptr<Line>> PBX::trunkLines() {
  std::vector<std::shared_ptr<Line>> out;
  std::lock_guard g(mu_);
  for (const auto& [id, t] : trunks_) {
    if (!t->on) continue;
    auto lines = t->lines();
    out.insert(out.end(), lines.begin(), lines.end());
  }
  return out;
}

std::shared_ptr<trunk> PBX::trunkByUser(std::string_view user) {
  std::lock_guard g(mu_);
  for (const auto& [id, t] : trunks_) {
    if (t->on && (t->cfg.registration == "receive" || t->cfg.WantsAuth()) && t->cfg.AuthUser() == user) return t;
  }
  return nullptr;
}

std::optional<std::string> PBX::trunkPassword(const std::shared_ptr<trunk>& t) {
  if (!t || t->cfg.registration != "receive") return std::nullopt;
  return t->cfg.secret;
}

}  // namespace orbalt::pbx

// The outside lines: the engine's set of them, claims by the calls that use them, the free and
// busy tests, the line an operator forces for an extension's next call, and the choice of a
// line and of the number to dial for an outgoing call.
#include <algorithm>

#include "base/utf8.h"
#include "pbx/pbx.h"

namespace orbalt::pbx {

namespace {

using Lines = std::vector<std::shared_ptr<Line>>;

constexpr auto kForcedLineFor = std::chrono::seconds(120);
constexpr std::string_view kGroupEntry = "group:";

bool Excluded(const Lines* excluded, const std::shared_ptr<Line>& line) {
  return excluded != nullptr && std::find(excluded->begin(), excluded->end(), line) != excluded->end();
}

}  // namespace

void PBX::SetLines(std::vector<std::shared_ptr<Line>> lines) {
  std::lock_guard g(mu_);
  lines_ = std::move(lines);
}

std::vector<std::shared_ptr<Line>> PBX::allLines() {
  Lines out;
  {
    std::lock_guard g(mu_);
    out = lines_;
  }
  // The trunks take the engine mutex themselves to list their channels.
  auto channels = trunkLines();
  out.insert(out.end(), std::make_move_iterator(channels.begin()), std::make_move_iterator(channels.end()));
  return out;
}

std::vector<std::shared_ptr<Line>> PBX::linesByID(std::string_view id) {
  Lines out;
  for (auto& l : allLines()) {
    if (l->ID() == id) out.push_back(std::move(l));
  }
  return out;
}

bool PBX::lineClaimed(const std::shared_ptr<Line>& line) {
  std::lock_guard g(mu_);
  return byLine_.contains(line);
}

std::shared_ptr<lineCall> PBX::lineClaimant(const std::shared_ptr<Line>& line) {
  std::lock_guard g(mu_);
  if (auto it = byLine_.find(line); it != byLine_.end()) return it->second;
  return nullptr;
}

bool PBX::lineFree(const std::shared_ptr<Line>& line) {
  if (lineClaimed(line)) return false;
  // A modem answers Usable from its own state, which may wait for its lock: never under mu_.
  if (!line->Usable()) return false;
  const auto cfg = config();
  if (const store::Modem* m = cfg->ModemCfg(line->ID()); m != nullptr && (!m->enabled || !m->allow_out)) {
    return false;
  }
  return true;
}

bool PBX::lineFor(const std::shared_ptr<Line>& line, std::string_view number, std::string_view ext) {
  if (!lineFree(line)) return false;
  // The number stays as it is: a trunk applies its dial rules itself when it dials.
  if (auto* t = dynamic_cast<trunkLine*>(line.get()); t != nullptr && !t->accepts(number, ext)) return false;
  return true;
}

bool PBX::claimLine(const std::shared_ptr<Line>& line, const std::shared_ptr<lineCall>& owner) {
  std::lock_guard g(mu_);
  return byLine_.emplace(line, owner).second;
}

void PBX::releaseLine(const std::shared_ptr<Line>& line, const lineCall* owner) {
  std::lock_guard g(mu_);
  // A late release by a call that lost the line must not free it for the call holding it now.
  if (auto it = byLine_.find(line); it != byLine_.end() && it->second.get() == owner) byLine_.erase(it);
}

bool PBX::LineFree(std::string_view id) {
  const auto lines = linesByID(id);
  return std::any_of(lines.begin(), lines.end(), [this](const auto& l) { return lineFree(l); });
}

bool PBX::LineBusy(std::string_view id) {
  const auto lines = linesByID(id);
  if (lines.empty()) return false;
  std::lock_guard g(mu_);
  for (const auto& l : lines) {
    if (byLine_.contains(l)) continue;
    // A GSM line without a claim has no call the engine knows of.
    auto* t = dynamic_cast<trunkLine*>(l.get());
    if (t == nullptr || !t->busy()) return false;
  }
  return true;
}

void PBX::SetNextLine(std::string_view ext, std::string_view id) {
  const auto until = clock_.Now() + kForcedLineFor;
  std::lock_guard g(mu_);
  if (!nextLine_) nextLine_ = std::make_unique<std::map<std::string, forcedLine, std::less<>>>();
  if (id.empty()) {
    if (auto it = nextLine_->find(ext); it != nextLine_->end()) nextLine_->erase(it);
    return;
  }
  (*nextLine_)[std::string(ext)] = forcedLine{std::string(id), until};
}

std::string PBX::takeNextLine(std::string_view ext) {
  const auto t = clock_.Now();
  std::lock_guard g(mu_);
  if (!nextLine_) return {};
  auto it = nextLine_->find(ext);
  if (it == nextLine_->end()) return {};
  forcedLine f = std::move(it->second);
  nextLine_->erase(it);
  if (t > f.until) return {};
  return std::move(f.id);
}

std::vector<std::shared_ptr<Line>> PBX::expandModems(const std::vector<std::string>& entries) {
  const auto cfg = config();
  std::vector<std::string> ids;
  for (const auto& e : entries) {
    if (!e.starts_with(kGroupEntry)) {
      ids.push_back(e);
      continue;
    }
    const std::string_view groupID = std::string_view(e).substr(kGroupEntry.size());
    const store::ModemGroup* grp = cfg->ModemGroup(groupID);
    if (grp == nullptr) continue;
    std::vector<std::string> list(grp->modems.begin(), grp->modems.end());
    if (grp->strategy == "roundrobin" && !list.empty()) {
      std::size_t k = 0;
      {
        std::lock_guard g(mu_);
        int& counter = rr_[std::string("mg:").append(grp->id)];
        k = static_cast<std::size_t>(counter) % list.size();
        ++counter;
      }
      std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(k), list.end());
    }
    ids.insert(ids.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }

  // One look at the lines for the whole list, so that every ID is matched against the same set.
  const Lines all = allLines();
  std::vector<std::string> ownIDs;
  ownIDs.reserve(all.size());
  for (const auto& l : all) ownIDs.push_back(l->ID());
  std::set<std::string, std::less<>> seen;
  Lines out;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (ownIDs[i] == id) out.push_back(all[i]);
    }
  }
  return out;
}

bool PBX::routeMatches(std::string_view number, const store::OutRoute& route) {
  if (route.prefixes.empty()) return true;
  for (std::string_view p : route.prefixes) {
    if (p.ends_with('*')) p.remove_suffix(1);
    p = base::TrimSpace(p);
    if (p.empty() || number.starts_with(p)) return true;
  }
  return false;
}

std::pair<std::shared_ptr<Line>, std::string> PBX::pickLineExcept(std::string_view ext, std::string_view number,
                                                                   const std::vector<std::shared_ptr<Line>>* excluded) {
  const auto tryLines = [&](const Lines& lines, std::string_view dial) -> std::shared_ptr<Line> {
    for (const auto& l : lines) {
      if (!Excluded(excluded, l) && lineFor(l, dial, ext)) return l;
    }
    return nullptr;
  };

  // Taken even when a retry does not use it: the choice it was meant for has been made.
  const std::string forced = takeNextLine(ext);
  if (!forced.empty() && excluded == nullptr) {
    if (auto l = tryLines(linesByID(forced), number)) return {l, std::string(number)};
    logf("✖ {} → {}: выбранная линия занята или недоступна", ext, number);
    return {nullptr, std::string(number)};
  }

  const auto cfg = config();
  const store::Extension* e = cfg->Ext(ext);
  if (e != nullptr && !e->modems.empty()) {
    if (auto l = tryLines(expandModems(e->modems), number)) return {l, std::string(number)};
  } else {
    for (const auto& r : cfg->out_routes) {
      if (!r.enabled || !routeMatches(number, r)) continue;
      std::string dial(number);
      if (!r.strip.empty() && dial.starts_with(r.strip)) dial.erase(0, r.strip.size());
      dial.insert(0, r.prepend);
      const Lines candidates = r.modems.empty() ? allLines() : expandModems(r.modems);
      if (auto l = tryLines(candidates, dial)) return {l, dial};
    }
  }

  if (auto l = tryLines(allLines(), number)) return {l, std::string(number)};
  return {nullptr, std::string(number)};
}

void PBX::HandleLineEvent(const LineEvent& ev) {
  if (!ev.Line) return;
  const auto owner = lineClaimant(ev.Line);
  if (ev.Type == LineIncoming) {
    // A claimed line is in use: whatever the modem reports as a new call is not one for us.
    if (!owner) {
      if (incoming_) {
        incoming_(ev.Line, ev.Number);
      } else {
        incomingGSM(ev.Line, ev.Number);
      }
    }
    return;
  }
  if (owner) owner->lineEvent(ev);
}

}  // namespace orbalt::pbx

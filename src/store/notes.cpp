#include "store/notes.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/files.h"
#include "base/utf8.h"
#include <fmt/format.h>

#include "store/jsonfile.h"
#include "store/purge.h"
#include "store/password.h"
#include "vault/file.h"

namespace orbalt::store {

namespace {

const RE2& ownerPattern() {
  static const RE2 re("^[0-9A-Za-z_-]{1,32}$");
  return re;
}

const RE2& colorPattern() {
  static const RE2 re("^#[0-9a-fA-F]{6}$");
  return re;
}

constexpr std::string_view kDefaultColor = "#fff3a3";
constexpr std::int64_t kMaxPos = 6000;
constexpr std::int64_t kMaxZ = std::int64_t{1} << 30;

std::int64_t clampRange(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  return std::max(lo, std::min(v, hi));
}

}  // namespace

void clampNote(Sticky& n) {
  std::string text = base::ToValidUTF8(n.text, "");
  n.text = std::string(base::CutRunes(text, kMaxNoteRunes));
  if (!RE2::FullMatch(n.color, colorPattern())) n.color = kDefaultColor;
  n.w = clampRange(n.w, 140, 1600);
  n.h = clampRange(n.h, 100, 1600);
  n.x = clampRange(n.x, 0, kMaxPos);
  n.y = clampRange(n.y, 0, kMaxPos);
  n.z = clampRange(n.z, 0, kMaxZ);
}

base::Result<std::filesystem::path> Stickies::path(std::string_view owner) const {
  if (!RE2::FullMatch(owner, ownerPattern())) return base::Fail("неверный номер");
  return dir_ / (std::string(owner) + ".json");
}

base::Result<base::List<Sticky>> Stickies::loadLocked(std::string_view owner) {
  auto p = path(owner);
  if (!p) return base::Fail(p.error());
  base::List<Sticky> notes;
  if (auto r = readJSONFile(*p, notes); !r) return base::Fail(r.error());
  return notes;
}

base::Result<> Stickies::saveLocked(std::string_view owner, const base::List<Sticky>& notes) {
  auto p = path(owner);
  if (!p) return base::Fail(p.error());
  return vault::WriteFileAtomic(*p, base::json::Encode(notes));
}

base::Result<base::List<Sticky>> Stickies::List(std::string_view owner) {
  std::lock_guard lock(mu_);
  auto notes = loadLocked(owner);
  if (notes && notes->IsNull()) notes->SetEmpty();
  return notes;
}

base::Result<Sticky> Stickies::Save(std::string_view owner, Sticky note) {
  std::lock_guard lock(mu_);
  auto notes = loadLocked(owner);
  if (!notes) return base::Fail(notes.error());
  clampNote(note);
  note.updated = base::Time::Now();
  if (!note.id.empty()) {
    bool found = false;
    for (Sticky& stored : *notes) {
      if (stored.id != note.id) continue;
      note.created = stored.created;
      stored = note;
      found = true;
    }
    if (!found) return base::Fail("заметка не найдена");
  } else {
    if (notes->size() >= kMaxNotes) return base::Fail("слишком много заметок");
    note.id = NewID();
    note.created = note.updated;
    notes->push_back(note);
  }
  if (auto r = saveLocked(owner, *notes); !r) return base::Fail(r.error());
  return note;
}

base::Result<> Stickies::Delete(std::string_view owner, std::string_view id) {
  std::lock_guard lock(mu_);
  auto notes = loadLocked(owner);
  if (!notes) return base::Fail(notes.error());
  std::erase_if(*notes, [&](const Sticky& n) { return n.id == id; });
  return saveLocked(owner, *notes);
}

base::Result<> Stickies::Purge(std::string_view owner, base::Time from, base::Time to, bool dry,
                               std::int64_t& count) {
  std::lock_guard lock(mu_);
  std::vector<std::string> owners;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    std::string who = name.substr(0, name.size() - 5);
    if (owner.empty() || who == owner) owners.push_back(std::move(who));
  }
  std::sort(owners.begin(), owners.end());
  for (const auto& who : owners) {
    auto notes = loadLocked(who);
    if (!notes) continue;
    const std::size_t before = notes->size();
    std::erase_if(*notes, [&](const Sticky& n) { return inPeriod(n.updated.IsZero() ? n.created : n.updated, from, to); });
    const std::size_t dropped = before - notes->size();
    if (dropped == 0) continue;
    if (!dry) {
      if (notes->empty()) {
        std::error_code rm;
        std::filesystem::remove(dir_ / (who + ".json"), rm);
        if (rm) return base::Fail(fmt::format("{}: {}", who, rm.message()));
      } else if (auto saved = saveLocked(who, *notes); !saved) {
        return saved;
      }
    }
    count += static_cast<std::int64_t>(dropped);
  }
  return {};
}

std::shared_ptr<Stickies> OpenStickies(const std::filesystem::path& dataDir) {
  const std::filesystem::path dir = dataDir / "notes";
  (void)base::MakeDirs(dir);
  return std::make_shared<Stickies>(dir);
}

}  // namespace orbalt::store

// Operators' sticky notes: one file per owner (the operator's extension number) in the folder
// "notes", a JSON array written whole and atomically. Notes are cleaned and held to their
// limits on every save, so that a browser cannot store oversized or malformed notes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace orbalt::store {

inline constexpr std::size_t kMaxNoteRunes = 20000;
inline constexpr std::size_t kMaxNotes = 300;

struct Sticky {
  std::string id;
  std::string text;
  std::string color;    // "#" and six hexadecimal digits
  std::int64_t x = 0;   // 0..6000
  std::int64_t y = 0;   // 0..6000
  std::int64_t w = 0;   // 140..1600
  std::int64_t h = 0;   // 100..1600
  std::int64_t z = 0;   // stacking order, 0..1<<30
  base::Time created;
  base::Time updated;

  bool operator==(const Sticky&) const = default;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("id", &Sticky::id),
      base::json::Field("text", &Sticky::text),
      base::json::Field("color", &Sticky::color),
      base::json::Field("x", &Sticky::x),
      base::json::Field("y", &Sticky::y),
      base::json::Field("w", &Sticky::w),
      base::json::Field("h", &Sticky::h),
      base::json::Field("z", &Sticky::z),
      base::json::Field("created", &Sticky::created),
      base::json::Field("updated", &Sticky::updated));
};

// Cleans a note in place: invalid UTF-8 removed from the text, which is then cut to
// kMaxNoteRunes code points; a colour that is not "#rrggbb" becomes "#fff3a3"; position, size
// and stacking order held to their ranges.
void clampNote(Sticky& n);

class Stickies {
 public:
  // `dir` is the "notes" folder itself.
  explicit Stickies(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Stickies(const Stickies&) = delete;
  Stickies& operator=(const Stickies&) = delete;

  // The owner's file, or "неверный номер" when the owner is not 1 to 32 of A-Z, a-z, 0-9, "_"
  // and "-".
  base::Result<std::filesystem::path> path(std::string_view owner) const;

  // The owner's notes, an empty list (never null) when there are none.
  base::Result<base::List<Sticky>> List(std::string_view owner);
  // Stores the note, cleaned: a note with an id replaces the owner's note with that id and keeps
  // its creation time ("заметка не найдена" when there is none); a note without one is added
  // with a new id ("слишком много заметок" when the owner has kMaxNotes already). Returns the
  // note as stored.
  base::Result<Sticky> Save(std::string_view owner, Sticky note);
  // Removes the owner's note with that id; an unknown id is no error.
  base::Result<> Delete(std::string_view owner, std::string_view id);

  // For work over several owners under one lock (the purge of old data): holds the store's
  // mutex, which loadLocked and saveLocked expect their caller to hold.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }
  // The owner's notes in file order; a missing or blank file is no notes.
  base::Result<base::List<Sticky>> loadLocked(std::string_view owner);
  // Writes the owner's whole list atomically (encrypted when a data key is loaded).
  base::Result<> saveLocked(std::string_view owner, const base::List<Sticky>& notes);

  // Deletes the notes of `owner` (every owner when empty) last changed in the period [from,
  // to) (a zero bound: open): the update time, or the creation time of a note never updated.
  // An owner left without notes loses the file. A dry run counts the same and writes nothing;
  // a file that does not load is passed over, a failed write ends the run with its error.
  base::Result<> Purge(std::string_view owner, base::Time from, base::Time to, bool dry, std::int64_t& count);

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  const std::filesystem::path dir_;
  std::mutex mu_;  // one for every owner: each operation reads and writes a whole file
};

// The store of the data folder's "notes", which is created when missing (a failure shows up
// on the first save).
std::shared_ptr<Stickies> OpenStickies(const std::filesystem::path& dataDir);

}  // namespace orbalt::store

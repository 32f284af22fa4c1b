/*
 * Stores uploaded recordings, plays them back, deletes them, and finds where the configuration
 * uses them. An upload is streamed into the tmp folder, decoded as WAV to prove it readable, moved
 * into the sounds folder and only then entered in the configuration, so an entry is not made
 * before its file is there. Deletion goes the other way: the entry is removed first, and only if
 * nothing plays the sound, and the file after it. Files are named by a generated id; the name the
 * administrator sees is kept only in the configuration.
 */
#include "app/panel/sounds.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "app/app.h"
#include "app/panel/multipart.h"
#include "app/panel/serve.h"
#include "app/panel/uploads.h"
#include "app/panel/web.h"
#include "audio/wav.h"
#include "base/modes.h"
#include "base/files.h"
#include "base/utf8.h"
#include "store/password.h"

namespace orbalt::app {

std::vector<std::string> soundUsage(const store::Config& cfg, std::string_view id) {
  std::vector<std::string> out;
  // The type matters as well as the id: a destination of type "ext" with the same id leads
  // elsewhere and is not a use of the sound.
  auto plays = [id](const store::Dest& d) { return d.type == "play" && d.id == id; };
  for (const auto& m : cfg.ivrs) {
    const std::string label = "меню «" + m.name + "»";
    if (m.greeting == id) out.push_back(label);
    for (const auto& o : m.options) {
      if (plays(o.dest)) out.push_back(label);
    }
    if (plays(m.invalid)) out.push_back(label);
    if (plays(m.no_input)) out.push_back(label);
  }
  for (const auto& q : cfg.queues) {
    const std::string label = "очередь «" + q.name + "»";
    // One label for the two fields, so a sound that is both the music and the announcement counts
    // once here; the timeout below can add a second.
    if (q.moh == id || q.announce == id) out.push_back(label);
    if (plays(q.timeout)) out.push_back(label);
  }
  for (const auto& g : cfg.groups) {
    if (plays(g.fail)) out.push_back("группа «" + g.name + "»");
  }
  for (const auto& m : cfg.modems) {
    if (plays(m.inbound)) out.push_back("входящий маршрут модема");
  }
  if (cfg.hours.after_sound == id) out.push_back("нерабочее время");
  if (cfg.lists.black_sound == id) out.push_back("чёрный список");
  for (const auto& v : cfg.lists.vip) {
    if (plays(v.dest)) out.push_back("VIP-список");
  }
  return out;
}

// ---- The panel's route.

namespace fs = std::filesystem;

namespace {

// A stored name that names a file right in the folder: the configuration may come from an
// import, and nothing it says may reach another file.
std::optional<fs::path> bareFile(const fs::path& folder, std::string_view name) {
  // A slash is refused before the join, so even "sub/a.wav", which would stay under the folder, is
  // not accepted.
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  auto p = base::SafeJoin(folder, name);
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace

// Without an id only POST is allowed, and it uploads; with an id, GET plays the sound and DELETE
// removes it.
void App::apiSounds(http::Response& w, http::Request& r, const std::vector<std::string>& segs) {
  if (segs.size() == 1 && r.Method() == "POST") return uploadSound(w, r);
  if (segs.size() != 2 || (r.Method() != "GET" && r.Method() != "DELETE")) return failMethod(w);
  const std::string& id = segs[1];

  if (r.Method() == "GET") {
    const store::Config cfg = store_->Get();
    auto it = std::find_if(cfg.sounds.begin(), cfg.sounds.end(), [&](const store::Sound& s) { return s.id == id; });
    if (it == cfg.sounds.end()) return fail(w, 404, "нет звука");
    auto path = bareFile(dir_ / "sounds", it->file);
    if (!path) return fail(w, 400, "неверный файл");
    w.Header().Set("Content-Type", "audio/wav");
    return servePlain(w, r, *path);
  }

  // The usage is checked inside the change: a save that starts using the sound meanwhile is
  // either seen here or comes after the removal (and is refused by validation).
  std::string removed;
  auto changed = applyConfig([&](store::Config& c) -> base::Result<> {
    removed.clear();
    if (auto used = soundUsage(c, id); !used.empty()) {
      std::string labels;
      for (const auto& l : used) labels += (labels.empty() ? "" : ", ") + l;
      return base::Fail("звук используется: " + labels);
    }
    // Starts as an empty list, not an unset one, so removing the last sound leaves [] and not
    // null.
    base::List<store::Sound> kept = base::List<store::Sound>::Empty();
    for (auto& s : c.sounds) {
      if (s.id == id) {
        // Every entry with this id is dropped, but the file name comes from the first that has
        // one.
        if (removed.empty()) removed = s.file;
      } else {
        kept.push_back(std::move(s));
      }
    }
    c.sounds = std::move(kept);
    return {};
  });
  if (!changed) return fail(w, 400, changed.error().Message());
  // Reached only after the change was accepted, so a refused deletion keeps its file. An unknown
  // id leaves `removed` empty, touches no file and is still answered OK. Failing to delete the
  // file is not reported, since the entry is already gone.
  if (auto path = bareFile(dir_ / "sounds", removed); path && !removed.empty()) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
  writeOK(w);
}

void App::uploadSound(http::Response& w, http::Request& r) {
  constexpr const char* kTooLarge = "файл слишком большой";
  // Turns away a declared oversize before anything is written. A request without a length passes
  // here and is held by the limits given to the reads below.
  if (auto n = r.ContentLength(); n && *n > kUploadFormCap) return fail(w, 400, kTooLarge);
  auto boundary = formBoundary(r.Header("Content-Type"));
  if (!boundary) return fail(w, 400, kTooLarge);

  const std::string id = store::NewID();
  const fs::path tmpDir = dir_ / "tmp";
  (void)base::MakeDirs(tmpDir);
  const fs::path tmp = tmpDir / (id + ".wav");
  // O_EXCL makes the open fail if the name is already taken, so an existing file is never written
  // over.
  base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::FileMode()));
  std::optional<base::Error> writeErr;
  if (!fd.Valid()) writeErr = base::SysError(tmp.string());
  else (void)base::ApplyFileMode(fd.Get());
  multipartReader reader(*boundary, [&r](std::span<char> out) { return r.Read(out, kUploadFormCap); });
  auto form = readForm(
      reader, "file",
      [&](std::string_view piece) -> base::Result<> {
        // After a failed write the pieces are dropped but the form is still read to its end; the
        // saved error is reported once the form itself has proved good.
        if (!writeErr) {
          if (auto put = base::WriteAll(fd.Get(), std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()), tmp.string()); !put) {
            writeErr = put.error();
          }
        }
        return {};
      },
      kUploadFileCap, kUploadTextCap);
  if (fd.Valid()) {
    // A close can report a late write failure, but an earlier error is kept, being nearer the
    // cause.
    if (auto closed = fd.Close(); !closed && !writeErr) writeErr = closed.error();
  }
  auto drop = [&tmp] {
    std::error_code ec;
    fs::remove(tmp, ec);
  };
  if (!form) {
    drop();
    return fail(w, 400, kTooLarge);
  }
  if (!form->hasFile) {
    drop();
    return fail(w, 400, "нет файла");
  }
  // Decoding happens while the file is still in tmp, so one that is not a usable WAV never reaches
  // the sounds folder.
  auto pcm = writeErr ? base::Result<std::vector<std::uint8_t>>(base::Fail(*writeErr)) : audio::ReadWAV(tmp);
  if (!pcm) {
    drop();
    return fail(w, 400, "звук: " + pcm.error().Message());
  }
  const fs::path soundsDir = dir_ / "sounds";
  (void)base::MakeDirs(soundsDir);
  if (std::error_code ec; fs::rename(tmp, soundsDir / (id + ".wav"), ec), ec) {
    drop();
    return fail(w, 500, ec.message());
  }

  const base::Time t = now();
  store::Sound s;
  s.id = id;
  auto field = form->fields.find("name");
  s.name = field == form->fields.end() ? "" : std::string(base::TrimSpace(field->second));
  // A missing or blank name is replaced by one made of the date and time: on 5 March it begins
  // "Звук 05.03".
  if (s.name.empty()) s.name = fmt::format("Звук {:02}.{:02} {}", t.Day(), t.Month(), t.HourMinute());
  s.file = id + ".wav";
  // The length of the decoded data over 16000, so 32000 bytes are stored as 2.0 seconds.
  s.seconds = static_cast<double>(pcm->size()) / 16000.0;
  s.uploaded = t.DateString() + " " + t.HourMinute();
  auto changed = applyConfig([&s](store::Config& c) -> base::Result<> {
    c.sounds.push_back(s);
    return {};
  });
  if (!changed) return fail(w, 400, changed.error().Message());
  writeJSON(w, s);
}

}  // namespace orbalt::app

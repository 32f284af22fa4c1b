// Opening a backup or export, writing its entries back in this installation's form, and the
// staged restore that the next start puts in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "app/app.h"
#include "app/backup/backup.h"
#include "app/backup/staging.h"
#include "app/datakey.h"
#include "app/duties.h"
#include "base/files.h"
#include "store/store.h"
#include "vault/convert.h"
#include "vault/detail.h"
#include "vault/key.h"
#include "vault/keyfile.h"

namespace orbalt::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects the current entry in memory. A size of exactly cap is accepted and one byte more is
// refused.
base::Result<std::string> readEntry(zipReader& zip, std::size_t cap) {
  std::string out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = zip.Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so memory stays bounded by what was really read and not by a size
    // that the archive states.
    if (out.size() + *n > cap) return base::Fail("файл слишком большой");
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Builds a chain in which each layer reads from the one below: the file, for a container the
// decrypting stream, then the zip reader. One object owns them all, so it has to live as long as
// its zip reader is used.
base::Result<std::unique_ptr<openArchive>> openBackup(const fs::path& path, std::string_view password) {
  const std::string name = path.filename().string();
  // Decided by the name alone. Any other file is read as a plain zip and the password is ignored.
  const bool container = name.ends_with(".orbk") || name.ends_with(".orexp");
  if (container && password.empty()) return base::Fail("введите пароль файла");
  auto file = vault::Open(path);
  if (!file) return base::Fail(file.error());
  std::unique_ptr<openArchive> a(new openArchive);
  a->file_ = std::move(*file);
  base::ReaderAt* source = a->file_.get();
  std::int64_t size = a->file_->Size();
  if (container) {
    // The salt and the iteration count come from the file itself, so a copy stays readable with
    // its password whatever values are used for new ones.
    auto params = vault::BackupSalt(*a->file_);
    if (!params) return base::Fail(params.error());
    const std::string key =
        vault::PBKDF2(password, params->salt, static_cast<int>(params->iterations), vault::kKeySize);
    auto stream = vault::OpenBackup(*a->file_, size, key);
    // A wrong key and damaged data look alike at this point, so the message names both.
    if (!stream) return base::Fail("неверный пароль файла (или файл повреждён)");
    a->stream_ = std::move(*stream);
    if (a->stream_->Cut()) return base::Fail(base::Error("копия записана не полностью").Wrap("архив повреждён"));
    // From here on offsets and size are those of the decrypted content, not of the file on disk.
    source = a->stream_.get();
    size = a->stream_->Size();
  }
  auto zip = zipReader::Open(*source, size);
  if (!zip) return base::Fail(zip.error().Wrap("архив повреждён"));
  a->zip_ = std::move(*zip);
  return a;
}

// Writes the current entry under a temporary name and renames it over the target at the end, so
// the target never holds half an entry. The kind chooses the form: "file" is encrypted in chunks,
// "lines" goes through the splitter line by line, and the rest is written plain.
base::Result<> restoreFile(zipReader& zip, const fs::path& target, std::string_view kind) {
  // A name of its own beside the target, made exclusively.
  auto created = vault::detail::CreateTemp(target);
  if (!created) return base::Fail(created.error());
  const fs::path tmp = created->path;
  // Only the reserved name is needed; the writer below opens the file itself.
  created->fd.Reset();
  // A scope of its own, so the writers are closed and gone before the time is set and the file
  // renamed.
  auto written = [&]() -> base::Result<> {
    auto file = kind == "file" ? vault::Create(tmp, vault::kChunkPlain, vault::Flush::kOnClose)
                               : vault::CreatePlain(tmp, vault::Flush::kOnClose);
    if (!file) return base::Fail(file.error());
    std::unique_ptr<vault::LineSplitter> lines;
    if (kind == "lines") lines = vault::NewLineSplitter(**file);
    base::WriteCloser& w = lines ? static_cast<base::WriteCloser&>(*lines) : **file;
    std::vector<std::uint8_t> buf(64 * 1024);
    base::Result<> copied;
    for (;;) {
      auto n = zip.Read(buf);
      if (!n) {
        // Leaves the loop instead of returning, so that the close below still runs after a failed
        // read or write.
        copied = base::Fail(n.error());
        break;
      }
      if (*n == 0) break;
      if (auto put = w.Write(std::span(buf.data(), *n)); !put) {
        copied = base::Fail(put.error());
        break;
      }
    }
    // The splitter closes the file under it.
    auto closed = w.Close();
    // The first error wins, as a failed close after it is only a consequence; with a good copy,
    // the result of the close decides.
    if (!copied) return copied;
    return closed;
  }();
  auto drop = [&tmp](base::Error err) -> base::Result<> {
    std::error_code ec;
    fs::remove(tmp, ec);
    return base::Fail(std::move(err));
  };
  if (!written) return drop(written.error());
  // Set after closing, since a later write would change the time again. An entry without a time
  // keeps that of its writing, and a failure here does not stop the restore.
  if (const auto& mtime = zip.Current().mtime) {
    const timespec t{static_cast<time_t>(mtime->Unix()), mtime->Nanosecond()};
    const timespec times[2] = {t, t};
    (void)::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return drop(base::SysError("rename " + tmp.string()));
  return {};
}

// Writes each accepted entry below staging and returns how many were written. The first failure
// ends it and leaves the files written so far to the caller, who removes the folder.
base::Result<int> stageEntries(zipReader& zip, const fs::path& staging,
                               const std::function<bool(std::string_view)>& take) {
  int count = 0;
  std::set<fs::path> folders;  // every folder that received something, for the flush below
  for (;;) {
    auto e = zip.Next();
    if (!e) return base::Fail(e.error().Wrap("архив повреждён"));
    if (!*e) break;
    const zipReader::Entry& entry = **e;
    // Only regular files: links and other kinds are passed over.
    if (!entry.regular || !take(entry.name)) continue;
    auto target = base::SafeJoin(staging, entry.name);
    // A name that leads out of the staging folder is skipped, and the rest of the archive is still
    // restored.
    if (!target) continue;
    if (auto made = base::MakeDirs(target->parent_path()); !made) return base::Fail(made.error().Wrap(entry.name));
    if (auto put = restoreFile(zip, *target, dataKind(entry.name)); !put) return base::Fail(put.error().Wrap(entry.name));
    ++count;
    // Climbs from the file's folder up to staging and stops at the first folder already known,
    // whose parents were added with it. For files/a1/x it adds files/a1 and files; for files/a2/y
    // it adds files/a2 and stops at files.
    for (fs::path p = target->parent_path(); p != staging && p.has_relative_path(); p = p.parent_path()) {
      if (!folders.insert(p).second) break;
    }
  }
  // The staged files and folders are on disk before a marker says they are complete.
  for (const auto& folder : folders) base::SyncDir(folder / ".");
  // The climb above stops short of this folder, so it is flushed separately.
  base::SyncDir(staging);
  return count;
}

// Hands the given error back, so a caller can clean up and return in one expression; trouble with
// the removal does not hide the first cause.
base::Error dropStaging(const fs::path& dir, base::Error err) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  return err;
}

// Makes the safety copy, then takes the lock and empties the folder. The lock is returned still
// held, and the caller must keep it until the marker is written.
base::Result<std::unique_lock<std::mutex>> beginStaging(App& app, std::mutex& staging,
                                                        const fs::path& dir,
                                                        const std::string& name,
                                                        std::string_view skipped,
                                                        std::string_view failed) {
  if (auto safety = app.backupNamed(name); !safety) {
    // A missing backup password is the one reason to go on without a copy, and it is logged.
    // Another failure stops before the staging folder is touched.
    if (!safety.error().Is(ErrNoBackupPassword)) return base::Fail(safety.error().Wrap(failed));
    app.logLine(skipped);
  }
  std::unique_lock lock(staging);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (auto made = base::MakeDirs(dir); !made) return base::Fail(dropStaging(dir, made.error()));
  return lock;
}

// Goes through the archive twice: first to try its configuration, then, after rewinding, to stage
// the files. Refusals in the first pass leave the disk unchanged.
base::Result<> App::Restore(std::string_view name, std::string_view password) {
  auto path = BackupPath(name);
  if (!path) return base::Fail(path.error());
  auto opened = openBackup(*path, password);
  if (!opened) return base::Fail(opened.error());
  zipReader& zip = (*opened)->zip();

  // A configuration that the next start could not read would leave the exchange, and the
  // copy made just before, out of reach: it is read here first.
  bool found = false;
  for (;;) {
    auto e = zip.Next();
    if (!e) return base::Fail(e.error().Wrap("архив повреждён"));
    if (!*e) break;
    if ((*e)->name != "config.json" || !(*e)->regular) continue;
    found = true;
    auto text = readEntry(zip, kConfigMax);
    if (!text) return base::Fail(text.error().Wrap("настройки в файле повреждены"));
    auto cfg = store::decodeConfig(*text);
    if (!cfg) return base::Fail(cfg.error().Wrap("настройки в файле повреждены"));
    // The decoded configuration is only a trial and is thrown away; the second pass stages the
    // entry from the archive.
    store::migrate(*cfg);
    break;
  }
  if (!found) return base::Fail("в архиве нет настроек Orbalt");

  // The safety copy of what is here now; from emptying the staging folder to its marker, no
  // import or other restore mixes in.
  const fs::path dir = dir_ / kStaging;
  auto staging = beginStaging(
      *this, stagingMu_, dir, "before-restore-" + backupStamp(now(), true),
      "⚠ Перед восстановлением копия текущих данных не сделана: не задан пароль резервных копий",
      "не удалось сохранить текущие данные перед восстановлением");
  if (!staging) return base::Fail(staging.error());
  auto fail = [&dir](base::Error err) -> base::Result<> {
    return base::Fail(dropStaging(dir, std::move(err)));
  };
  if (auto back = zip.Rewind(); !back) return fail(back.error().Wrap("архив повреждён"));
  // Only what a backup holds, by a name that stays inside the staging folder.
  auto staged = stageEntries(zip, dir, [](std::string_view name) { return restorable(name); });
  if (!staged) return fail(staged.error());
  // Written last, after the staged files are flushed, so a restore cut short leaves a folder
  // without the marker. It holds the name of the backup.
  if (auto marked = vault::WriteFileAtomicPlain(dir / ".ready", std::string(name)); !marked) {
    return fail(marked.error());
  }
  Logf("♻ Данные из {} подготовлены, перезапуск для восстановления", name);
  // The answer reaches the browser first.
  tasks_.Go([this](std::stop_token stop) {
    // If the app is already stopping, the sleep is cut short and no restart is asked for.
    if (clock().SleepFor(500ms, stop)) Shutdown(true);
  });
  return {};
}

}  // namespace orbalt::app

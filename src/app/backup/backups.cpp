// Making, listing, finding and accepting backups.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "app/app.h"
#include "app/backup/backup.h"
#include "app/panel/content.h"
#include "app/datakey.h"
#include "app/panel/serve.h"
#include "base/file_writer.h"
#include "base/files.h"
#include "base/utf8.h"
#include "vault/convert.h"
#include "vault/detail.h"

namespace orbalt::app {

namespace fs = std::filesystem;

namespace {

// Files are copied through one buffer of this size, so the buffer does not grow with the length of
// a recording.
constexpr std::size_t kCopyPiece = 64 * 1024;
// Shared by the download and upload checks, so a bad name reads the same in both.
constexpr const char* kBadName = "неверное имя файла";

// The comparison is case-sensitive: copy.ORBK is not a backup name. Callers rely on a name that
// passes holding a dot, and split it there without looking again.
bool isBackupName(std::string_view name) { return name.ends_with(".orbk") || name.ends_with(".zip"); }

// Whether anything, even a dangling link, has the name.
bool taken(const fs::path& p) {
  // symlink_status looks at the link itself. Following it would report a dangling link as absent,
  // and the rename would then replace the link.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

}  // namespace

// For 3:05:09 on 1 November 2026 this gives 2026-11-01_0305, or 2026-11-01_030509 with seconds.
// Without seconds two copies of one minute share a name.
std::string backupStamp(base::Time t, bool seconds) {
  std::string s = fmt::format("{}_{:02}{:02}", t.DateString(), t.Hour(), t.Minute());
  if (seconds) s += fmt::format("{:02}", t.Second());
  return s;
}

// ---- The kinds of data files and the archive's entries.

std::string_view dataKind(std::string_view rel) {
  // Paths may come with either separator, so chat\d-1-2.jsonl and chat/d-1-2.jsonl must give the
  // same kind.
  std::string path(rel);
  std::replace(path.begin(), path.end(), '\\', '/');
  // Tested before the endings, so sounds/b.jsonl is plain and not lines. The slash in the prefix
  // keeps soundsx/a.wav out.
  if (path.starts_with("sounds/")) return "plain";
  if (path.ends_with(".jsonl") || path.ends_with(".log")) return "lines";
  return "file";
}

// Writes one data file into the archive in plaintext. Trouble with the source is logged and
// answered as success, so one unreadable file does not cost the whole backup; a file that has
// vanished since it was listed is passed over without a log line. Only a failure of the archive
// itself is returned, and it ends the backup.
base::Result<> addFile(zipWriter& zip, const fs::path& path, std::string_view name, std::optional<base::Time> mtime,
                       const LogFn& log) {
  const bool wav = name.ends_with(".wav");
  const auto method = wav ? zipWriter::Method::Stored : zipWriter::Method::Deflate;
  if (dataKind(name) == "lines") {
    if (auto begun = zip.Begin(name, mtime, method); !begun) return begun;
    auto written = vault::DecryptLines(path, zip);
    // DecryptLines writes straight into the archive, so its error may come from either side.
    // Asking the archive first keeps a failed write, such as a full disk, from being logged as an
    // unreadable source and then ignored.
    if (auto st = zip.Status(); !st) return st;
    if (!written && !written.error().Is(base::ErrNotExist)) {
      log(fmt::format("⚠ Резервная копия: {}: {}", name, written.error().Message()));
    }
    return {};
  }
  // Opened before the entry is begun, so a file that cannot be opened leaves no entry behind.
  auto opened = vault::Open(path);
  if (!opened) {
    if (!opened.error().Is(base::ErrNotExist)) {
      log(fmt::format("⚠ Резервная копия: файл {} пропущен: {}", name, opened.error().Message()));
    }
    return {};
  }
  std::unique_ptr<vault::File> file = std::move(*opened);
  // The wrapper takes over the file and corrects the sizes in the header: a recording whose header
  // says 0 and 0 over 1000 bytes of sound comes out with 1036 and 1000.
  if (wav) file = fixWAV(std::move(file));
  // Wrapped in a lambda so that each way out of the loop still passes the Close below.
  auto copied = [&]() -> base::Result<> {
    if (auto begun = zip.Begin(name, mtime, method); !begun) return begun;
    std::vector<std::uint8_t> buf(kCopyPiece);
    for (;;) {
      const base::IoResult got = file->Read(buf);
      // The bytes are written before the end or an error is looked at, since one read may deliver
      // both; the other order would lose the last piece.
      if (got.n > 0) {
        if (auto put = zip.Write(std::span(buf.data(), got.n)); !put) return base::Fail(put.error());
      }
      if (got.Eof()) return {};
      if (got.err) {
        // The part already written stays in the archive, and the backup goes on with the next
        // file.
        log(fmt::format("⚠ Резервная копия: файл {} сохранён не полностью: {}", name, got.err->Message()));
        return {};
      }
    }
  }();
  (void)file->Close();
  return copied;
}

// Accepts a file or a folder. Nothing at the path, a link or a special file counts as success with
// nothing added; lstat keeps links from leading outside the data folder. Entry names are relative
// to dataDir with forward slashes, such as cdr/2026-11.jsonl.
base::Result<> addTree(zipWriter& zip, const fs::path& dataDir, std::string_view rel, const LogFn& log) {
  const fs::path path = dataDir / fs::path(rel);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return addFile(zip, path, rel, modifiedAt(path), log);
  if (!S_ISDIR(st.st_mode)) return {};
  // Starts as success, which is also the result for an empty folder. The callback returns false
  // after a failed file, so the walk stops and that first error is the one returned.
  base::Result<> failed;
  walkFiles(path, [&](const fs::path& p) {
    const std::string name = p.lexically_relative(dataDir).generic_string();
    if (name.ends_with(".tmp") || name.ends_with(".part")) return true;
    failed = addFile(zip, p, name, modifiedAt(p), log);
    return failed.has_value();
  });
  return failed;
}

// ---- Checking a written or uploaded copy.

base::Result<> verifyBackup(const fs::path& path, std::string_view key) {
  // Reads the copy as a restore would begin to: container, key, then the archive inside. The
  // entries are not read through here.
  auto file = vault::Open(path);
  if (!file) return base::Fail(file.error());
  auto stream = vault::OpenBackup(**file, (*file)->Size(), key);
  if (!stream) return base::Fail(stream.error());
  // Asked before the archive is opened, so a shortened copy is reported as cut and not as a
  // damaged ZIP.
  if ((*stream)->Cut()) return base::Fail("копия записана не полностью");
  auto zip = zipReader::Open(**stream, (*stream)->Size());
  if (!zip) return base::Fail(zip.error());
  return {};
}

// Looks only at the first bytes, which needs no password. It tells a foreign file from a backup
// but does not prove that the backup is whole.
base::Result<> checkBackupFile(const fs::path& path, std::string_view ext) {
  std::array<char, 8> head{};
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return base::Fail(base::SysError("open " + path.string()));
  std::size_t got = 0;
  // A read may return less than was asked, so it is repeated until eight bytes are in. The end of
  // the file and a read error both stop the loop and leave got short.
  while (got < head.size()) {
    const ssize_t n = ::read(fd.Get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Only the bytes really read are compared, so a file of three bytes matches neither signature.
  // An .orbk must match with all eight, a .zip with its first four.
  const std::string_view h(head.data(), got);
  const bool ok = ext == ".orbk" ? h == vault::kBackupSignature : h.starts_with(std::string_view("PK\x03\x04", 4));
  if (!ok) return base::Fail("файл не похож на резервную копию Orbalt");
  return {};
}

// A folder that does not exist or cannot be opened gives an empty list, not an error.
std::vector<BackupInfo> listBackups(const fs::path& dir) {
  std::vector<BackupInfo> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st{};
    // Links, folders and files that vanished since the folder was read are left out.
    if (!isBackupName(name) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    BackupInfo b;
    b.name = name;
    b.size = st.st_size;
    // The age comes from the file's modification time, not from the date in its name, so an
    // uploaded copy is ordered by when it was written here.
    b.time = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
    b.encrypted = name.ends_with(".orbk");
    out.push_back(std::move(b));
  }
  // Newest first. Retention in backupNamed counts from the front and would delete the wrong copies
  // in any other order.
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) { return a.time.After(b.time); });
  return out;
}

// ---- The App's backups.

fs::path App::backupDir(const store::Config& cfg) const {
  // A setting of blanks counts as not set. An absolute path such as /mnt/copies passes through the
  // join below unchanged, because joining an absolute path replaces the left side.
  const std::string_view set = base::TrimSpace(cfg.backup.dir);
  if (set.empty()) return dir_ / "backups";
  // Relative to the data folder, never to the working folder, which differs between the
  // desktop program and the service.
  return dir_ / fs::path(set);
}

std::vector<BackupInfo> App::Backups() { return listBackups(backupDir(store_->Get())); }

// The prefix is what retention and backupDoneToday recognise a regular copy by; changing it here
// alone would make new copies invisible to both.
base::Result<std::string> App::Backup() { return backupNamed("orbalt-" + backupStamp(now(), false)); }

// Judged by the files in the folder, so the answer survives a restart, and a copy made by hand
// today counts too. Once today's copies are deleted, the day counts as not done.
bool App::backupDoneToday(const store::Config& cfg) {
  const std::string today = now().DateString();
  const auto list = listBackups(backupDir(cfg));
  return std::any_of(list.begin(), list.end(), [&](const BackupInfo& b) {
    return b.name.starts_with("orbalt-") && b.name.find(today) != std::string::npos;
  });
}

// Writes a container into a temporary file beside target and returns that file only after it has
// been read back. The caller owns it and has to rename or remove it. fill supplies the contents
// and must not close the container, which is done here.
base::Result<fs::path> App::writeContainer(const fs::path& target, const backupSecret& secret,
                                           const std::function<base::Result<>(base::Writer&)>& fill) {
  // A name of its own: two copies of one name written at once never share a file.
  auto created = vault::detail::CreateTemp(target);
  if (!created) return base::Fail(created.error());
  const fs::path tmp = created->path;
  auto drop = [&tmp](base::Error err) -> base::Result<fs::path> {
    std::error_code ec;
    fs::remove(tmp, ec);
    return base::Fail(std::move(err));
  };
  base::FileWriter file(std::move(created->fd), tmp.string());
  auto written = [&]() -> base::Result<> {
    auto w = vault::NewBackupWriter(file, secret.key, secret.salt, secret.iterations);
    if (!w) return base::Fail(w.error());
    if (auto filled = fill(**w); !filled) return filled;
    // The order is fixed: closing the container writes out its end, fsync then brings all of it to
    // the disk, and only then is the file closed. Syncing earlier would miss the last bytes.
    if (auto closed = (*w)->Close(); !closed) return closed;
    if (::fsync(file.Get()) != 0) return base::Fail(base::SysError("sync " + tmp.string()));
    return file.Close();
  }();
  if (!written) return drop(written.error());
  // Checked under the temporary name, before the caller's rename can replace an older good copy
  // with a bad one.
  if (auto ok = verifyBackup(tmp, secret.key); !ok) return drop(ok.error().Wrap("проверка копии"));
  return tmp;
}

// Works from one snapshot of the configuration, so the key, the folder, the choice of recordings
// and the retention belong together even if the settings change meanwhile. Without a password it
// fails before the folder or any file is created.
base::Result<std::string> App::backupNamed(std::string_view name) {
  const store::Config cfg = store_->Get();
  auto secret = backupKey(cfg);
  if (!secret) return base::Fail(secret.error());
  const fs::path dir = backupDir(cfg);
  if (auto made = base::MakeDirs(dir); !made) return base::Fail(made.error());
  const std::string file = std::string(name) + ".orbk";

  const LogFn log = [this](std::string_view text) { logLine(text); };
  auto tmp = writeContainer(dir / file, *secret, [&](base::Writer& sink) -> base::Result<> {
    auto zip = zipWriter::Open(sink);
    if (!zip) return base::Fail(zip.error());
    for (const backupItem& item : kBackupContent) {
      if (item.path == "recordings" && !cfg.backup.recordings) continue;
      struct stat st{};
      if (::lstat((dir_ / item.path).c_str(), &st) != 0) continue;
      // An item is taken only if the disk holds the expected type: a folder standing where a file
      // belongs is passed over.
      if (item.folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
      if (auto added = addTree(**zip, dir_, item.path, log); !added) return added;
    }
    // The archive must be finished inside fill, while the container around it is still open to
    // take its closing records.
    return (*zip)->Close();
  });
  if (!tmp) return base::Fail(tmp.error());
  // Replaces a copy of the same name in one step, so two backups in one minute both succeed and
  // leave the later one.
  if (::rename(tmp->c_str(), (dir / file).c_str()) != 0) {
    // The error is built before the removal, which could change errno.
    auto err = base::SysError("rename " + tmp->string());
    std::error_code ec;
    fs::remove(*tmp, ec);
    return base::Fail(err);
  }
  base::SyncDir(dir / file);

  // Retention: the newest regular copies; safety copies and other names stay.
  const std::int64_t keep = cfg.backup.keep > 0 ? cfg.backup.keep : 14;
  // A keep of zero or less has become 14 above, so it does not mean deleting everything.
  std::int64_t seen = 0;
  // The prefix is tested first, so other names neither count nor go. With keep 3 and seven regular
  // copies, seen reaches 1 to 3 for the newest three, which stay, and 4 to 7 for the rest, which
  // are removed. The copy just made takes part in the count.
  for (const BackupInfo& b : listBackups(dir)) {
    if (!b.name.starts_with("orbalt-") || ++seen <= keep) continue;
    // A failed removal is ignored: the new copy is already in place, and the old one comes up
    // again next time.
    std::error_code ec;
    fs::remove(dir / b.name, ec);
  }
  return file;
}

// Turns a name from a request into a path. Without separators the name cannot lead out of the
// backup folder. The set of forbidden characters is given with its length, 3, because the NUL in
// it would otherwise end the string.
base::Result<fs::path> App::BackupPath(std::string_view name) {
  if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      !isBackupName(name)) {
    return base::Fail(kBadName);
  }
  const fs::path p = backupDir(store_->Get()) / std::string(name);
  struct stat st{};
  // A link with a backup's name is refused as not found, just as the list leaves it out.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail("файл не найден");
  return p;
}

// The name must hold a dot, which isBackupName has made certain; without one, substr would throw.
// tmp has to lie on the same file system as dir for the rename to work.
base::Result<std::string> App::placeBackup(const fs::path& tmp, const fs::path& dir, std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = name.substr(0, dot), ext = name.substr(dot);
  // Choosing the name and taking it are one step for every writer of a free name: the folder
  // may lie on a disk or a share without an exclusive rename.
  std::lock_guard g(backupNameMu_);
  std::string chosen(name);
  // Numbers start at 2 and go before the ending: копия.orbk, копия (2).orbk, копия (3).orbk.
  for (int n = 2; taken(dir / chosen); ++n) chosen = fmt::format("{} ({}){}", stem, n, ext);
  if (::rename(tmp.c_str(), (dir / chosen).c_str()) != 0) return base::Fail(base::SysError("rename " + tmp.string()));
  base::SyncDir(dir / chosen);
  return chosen;
}

// Owns tmp from the call on: success moves it to its final name, failure removes it. The checks go
// from the name to the content, so a file with a wrong ending is refused without being opened.
base::Result<std::string> App::SaveUploadedBackup(std::string_view uploaded, const fs::path& tmp) {
  auto drop = [&tmp](base::Error err) -> base::Result<std::string> {
    std::error_code ec;
    fs::remove(tmp, ec);
    return base::Fail(std::move(err));
  };
  std::string name(uploaded);
  // Some browsers send the whole path. C:\Копии\копия.orbk first becomes C:/Копии/копия.orbk, and
  // the part after the last slash, копия.orbk, is kept; a name without a slash stays whole.
  std::replace(name.begin(), name.end(), '\\', '/');
  name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  if (!isBackupName(name)) return drop(base::Error("это не резервная копия Orbalt (нужен файл .orbk или .zip)"));
  // A NUL would cut the name the system sees; other control characters and broken UTF-8 make
  // a name the panel cannot show or ask for again.
  const bool control = std::any_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (control || !base::ValidUTF8(name)) return drop(base::Error(kBadName));
  if (auto ok = checkBackupFile(tmp, name.substr(name.rfind('.'))); !ok) return drop(ok.error());
  // Placed in the folder the upload arrived in, not in the one set now, so the rename stays within
  // one folder even if the setting changed during a long upload.
  auto placed = placeBackup(tmp, tmp.parent_path(), name);
  if (!placed) return drop(placed.error());
  return placed;
}

}  // namespace orbalt::app

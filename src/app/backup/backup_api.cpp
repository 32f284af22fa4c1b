// The panel's "backups" section: list, make, download, upload and restore copies, and set the
// backup password.
#include <fmt/format.h>

#include "app/app.h"
#include "app/backup/backup.h"
#include "app/backup/upload.h"
#include "app/panel/content.h"
#include "app/duties.h"
#include "app/panel/multipart.h"
#include "app/panel/serve.h"
#include "app/panel/web.h"
#include "base/files.h"
#include "vault/detail.h"

namespace orbalt::app {

namespace fs = std::filesystem;

namespace {

// An uploaded copy may be as large as the backups an installation makes.
constexpr std::uint64_t kBackupUploadCap = std::uint64_t{8} << 30;
constexpr std::uint64_t kBackupFormText = 64 * 1024;

// Body of both the password call and the restore call. In a restore the password may be missing,
// and the field then stays an empty string.
struct passwordRequest {
  std::string password;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("password", &passwordRequest::password));
};

// The dir field carries the resolved folder, not the text of the setting, so a relative setting
// reaches the panel as the path under the data folder.
struct listAnswer {
  std::string dir;
  base::List<BackupInfo> list;
  static constexpr auto kJsonFields =
      base::json::Fields(base::json::Field("dir", &listAnswer::dir), base::json::Field("list", &listAnswer::list));
};

// Names the copy as it lies in the folder. After an upload this can differ from the name that was
// sent: a second копия.orbk is answered as копия (2).orbk.
struct nameAnswer {
  std::string name;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("name", &nameAnswer::name));
};

}  // namespace

// Routes on the number of path segments, where seg[0] is the section itself. The order of the
// branches matters: password and upload are taken as actions only with POST and must be tested
// before the general two-segment branch. A GET of either falls through to the download and ends in
// 404, because neither name ends like a backup; a PUT ends in 405.
void App::apiBackups(http::Response& w, http::Request& r, const std::vector<std::string>& seg) {
  const std::string& method = r.Method();
  if (seg.size() == 1) {
    if (method == "GET") {
      const auto list = Backups();
      return writeJSON(w, listAnswer{backupDir(store_->Get()).string(), {list.begin(), list.end()}});
    }
    if (method != "POST") return failMethod(w);
    auto made = Backup();
    // A missing backup password is something the user can put right, so it answers 400; any other
    // failure to make the copy is the server's and answers 500.
    if (!made) return fail(w, made.error().Is(ErrNoBackupPassword) ? 400 : 500, made.error().Message());
    Logf("💾 Резервная копия создана: {}", *made);
    return writeJSON(w, nameAnswer{*made});
  }
  if (seg.size() == 2 && method == "POST" && seg[1] == "password") {
    passwordRequest b;
    if (auto read = readJSON(r, b); !read) return fail(w, 400, read.error().Message());
    // Read before the password is set. Afterwards a key is present in both cases, and a first
    // password could no longer be told from a changed one in the audit and the log.
    const bool had = store_->Get().backup_key.has_value();
    if (auto set = SetBackupPassword(b.password); !set) return fail(w, 400, set.error().Message());
    if (had) {
      audit(adminActor(), "изменил пароль резервных копий");
      Logf("🔑 Пароль резервных копий изменён");
    } else {
      audit(adminActor(), "задал пароль резервных копий");
      Logf("🔑 Пароль резервных копий задан");
    }
    return writeOK(w);
  }
  if (seg.size() == 2 && method == "POST" && seg[1] == "upload") return uploadBackup(w, r);
  if (seg.size() == 2) {
    // Every other name is a copy to download.
    if (method != "GET") return failMethod(w);
    // BackupPath vets the name before it is put into the headers or opened. A malformed name and a
    // missing file both answer 404, each with its own text.
    auto path = BackupPath(seg[1]);
    if (!path) return fail(w, 404, path.error().Message());
    w.Header().Set("Content-Type", seg[1].ends_with(".zip") ? "application/zip" : "application/octet-stream");
    w.Header().Set("Content-Disposition", contentDisposition("attachment", seg[1]));
    return servePlain(w, r, *path);
  }
  if (seg.size() == 3 && seg[2] == "restore") {
    if (method != "POST") return failMethod(w);
    passwordRequest b;
    (void)readJSON(r, b);  // a copy without a password needs none
    // All failures of a restore answer 400, a copy that does not exist included, unlike the
    // download, which answers 404 for it.
    if (auto restored = Restore(seg[1], b.password); !restored) return fail(w, 400, restored.error().Message());
    audit(adminActor(), "восстановил данные из копии {}", seg[1]);
    return writeOK(w);
  }
  fail(w, 404, "нет такого действия");
}

// Streams the form's file into a temporary file beside near and returns its path with the name the
// browser sent. An empty result means the error answer is already written, so the caller must just
// return. With a result the caller owns the temporary file and has to move or remove it.
std::optional<receivedFile> receiveUpload(http::Response& w, http::Request& r, const fs::path& near,
                                          std::uint64_t cap, int createStatus) {
  constexpr std::string_view kNotReceived = "файл не получен: ";
  auto failed = [&w](int status, std::string_view text) {
    fail(w, status, text);
    return std::nullopt;
  };
  // Refuses by the declared length before anything is created on disk. The length covers the whole
  // form, boundaries and part headers included, so a file of exactly cap bytes is over the limit.
  if (auto n = r.ContentLength(); n && *n > cap) {
    return failed(400, fmt::format("{}{}", kNotReceived, http::ErrTooLarge.Message()));
  }
  auto boundary = formBoundary(r.Header("Content-Type"));
  if (!boundary) return failed(400, fmt::format("{}{}", kNotReceived, boundary.error().Message()));
  (void)base::MakeDirs(near.parent_path());
  // The result of making the folder is ignored above because a folder that is still missing shows
  // up here, where the failure is answered with the caller's createStatus.
  auto created = vault::detail::CreateTemp(near);
  if (!created) return failed(createStatus, created.error().Message());
  const fs::path tmp = created->path;
  // Once the temporary file exists, failures must leave through here instead of failed, or the
  // file would stay in the folder. An error of the removal is dropped so that the answer names the
  // original cause.
  auto drop = [&](int status, std::string_view text) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return failed(status, text);
  };
  // The cap goes along with the reads too, since a request need not declare its length.
  multipartReader reader(*boundary, [&r, cap](std::span<char> out) { return r.Read(out, cap); });
  auto form = readForm(
      reader, "file",
      [&](std::string_view piece) {
        return base::WriteAll(created->fd.Get(),
                              std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()),
                              tmp.string());
      },
      cap, kBackupFormText);
  // Closed before any result is looked at, so the descriptor is released on the failing paths as
  // well. The form's error is reported first, being the earlier cause; the close still counts, as
  // a late write error can surface there.
  auto closed = created->fd.Close();
  if (!form) return drop(400, fmt::format("{}{}", kNotReceived, form.error().Message()));
  if (!form->hasFile) return drop(400, fmt::format("{}{}", kNotReceived, "нет файла"));
  if (!closed) return drop(400, closed.error().Message());
  return receivedFile{tmp, form->fileName};
}

void App::uploadBackup(http::Response& w, http::Request& r) {
  // The copy goes to the backup folder itself as it arrives: a folder on another disk could
  // not take it over from anywhere else by a rename.
  auto got = receiveUpload(w, r, backupDir(store_->Get()) / "upload", kBackupUploadCap, 400);
  // receiveUpload has already answered.
  if (!got) return;
  // Takes over the temporary file: it is either renamed into place or removed, so no cleanup is
  // needed here on failure.
  auto stored = SaveUploadedBackup(got->name, got->tmp);
  if (!stored) return fail(w, 400, stored.error().Message());
  Logf("💾 Загружена резервная копия: {}", *stored);
  writeJSON(w, nameAnswer{*stored});
}

}  // namespace orbalt::app

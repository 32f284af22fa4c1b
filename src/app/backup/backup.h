// Backups of the data folder: the backup password's derived key, the archive's content and the
// plaintext of each kind of data file, the verification of a written copy, and the opening of a
// backup or export for reading and the writing back of its entries. The App's side (making,
// listing, restoring, the panel's section) is in the methods of App that use these.
//
// A backup is the password container around a ZIP archive of plaintext: it opens anywhere with
// the backup password, and a restore encrypts every file again with the data key of the
// installation that restores it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/backup/archive.h"
#include "app/datakey.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/config.h"
#include "vault/backup.h"
#include "vault/file.h"

namespace orbalt::app {

// The backup password's derived key with the salt and count it was derived with.
struct backupSecret {
  std::string key;   // 32 bytes
  std::string salt;  // 16 bytes
  std::int64_t iterations = 0;
};

// An archived configuration is read whole; no configuration comes near this.
inline constexpr std::size_t kConfigMax = 64 << 20;

// The PBKDF2 iteration count of every backup password set here.
inline constexpr std::int64_t kBackupIterations = 600000;

// The configuration's backup key: ErrNoBackupPassword without one, "пароль резервных копий
// повреждён — задайте его заново" when it does not decode to a key of 32 bytes and a salt of 16.
base::Result<backupSecret> backupKey(const store::Config& cfg);

// The local time as the names of copies carry it: "YYYY-MM-DD_HHMM", or "YYYY-MM-DD_HHMMSS"
// for the safety copies, which may follow each other within a minute.
std::string backupStamp(base::Time t, bool seconds);

// One stored copy as the panel lists it.
struct BackupInfo {
  std::string name;
  std::int64_t size = 0;
  base::Time time;
  bool encrypted = false;
  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("name", &BackupInfo::name), base::json::Field("size", &BackupInfo::size),
      base::json::Field("time", &BackupInfo::time), base::json::Field("encrypted", &BackupInfo::encrypted));
};

// The copies in `dir` (".orbk" and ".zip" files), newest first; none when it cannot be read.
std::vector<BackupInfo> listBackups(const std::filesystem::path& dir);

// How a data file is kept at rest, by its path relative to the data folder ("\" read as "/"):
// "plain" under "sounds/", "lines" for ".jsonl" and ".log" files, "file" for every other.
std::string_view dataKind(std::string_view rel);

// Adds the plaintext of the data file at `path` as entry `name` (modified at `mtime`): a line
// file line by line, every other through the data-file reader, a ".wav" stored with the sizes
// of its header set right. A file that cannot be read is left out, or cut, with a warning line
// through `log`; only a failure of the archive itself is returned.
base::Result<> addFile(zipWriter& zip, const std::filesystem::path& path, std::string_view name,
                       std::optional<base::Time> mtime, const LogFn& log);

// Adds the data file or folder `rel` of `dataDir` through addFile: a file under its own path, a
// folder walked in name order with every regular file below it named by its path relative to
// `dataDir` ("/" between the parts), leaving out ".tmp" and ".part" files. A missing path, a
// link or anything else adds nothing.
base::Result<> addTree(zipWriter& zip, const std::filesystem::path& dataDir, std::string_view rel, const LogFn& log);

// Whether the container at `path` opens with `key` (ErrBadPassword otherwise), was written to
// its end and holds a readable ZIP archive.
base::Result<> verifyBackup(const std::filesystem::path& path, std::string_view key);
// Whether the file begins as a copy of its extension (".orbk" or ".zip") does.
base::Result<> checkBackupFile(const std::filesystem::path& path, std::string_view ext);

// A backup or export opened for reading; dropping it closes the file.
class openArchive {
 public:
  zipReader& zip() { return *zip_; }

 private:
  friend base::Result<std::unique_ptr<openArchive>> openBackup(const std::filesystem::path&, std::string_view);
  std::unique_ptr<vault::File> file_;
  std::unique_ptr<vault::BackupReader> stream_;
  std::unique_ptr<zipReader> zip_;
};

// Opens ".orbk" and ".orexp" files as password containers (the salt and count from the file, so
// a copy made under an earlier password opens with that one) and any other as a plain ZIP
// archive, for which the password is not needed.
base::Result<std::unique_ptr<openArchive>> openBackup(const std::filesystem::path& path, std::string_view password);

// The whole current entry of `zip`, at most `cap` bytes ("файл слишком большой" beyond).
base::Result<std::string> readEntry(zipReader& zip, std::size_t cap);

// Writes the current entry of `zip` to `target` in this installation's at-rest form for `kind`
// (dataKind): "file" encrypted with the data key when one is loaded, "lines" sealed line by line,
// "plain" as it is. The file is written beside the target under a name of its own, flushed to
// disk, given the entry's time and renamed over the target; nothing is left on failure.
base::Result<> restoreFile(zipReader& zip, const std::filesystem::path& target, std::string_view kind);

// Writes every regular entry of `zip` (from its current position on) whose name `take` accepts
// to the same path inside `staging` through restoreFile, with the kind dataKind gives it;
// names that would leave the folder are passed over. The folders are flushed afterwards. The
// number of files staged; the first failure as "name: cause".
base::Result<int> stageEntries(zipReader& zip, const std::filesystem::path& staging,
                               const std::function<bool(std::string_view)>& take);

}  // namespace orbalt::app

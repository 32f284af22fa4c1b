// Export and import between installations: the parts an administrator chooses, the archive's
// manifest, and what an export or a backup offered for import holds. An export is the backup
// container around a ZIP archive of the chosen configuration sections ("settings.json") and data
// files, with "export.json" last; an import stages the chosen parts for the next start like a
// restore does, merging configuration sections key by key into the current configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/backup/archive.h"
#include "app/backup/backup.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/config.h"

namespace orbalt::app {

// One row of the part table.
struct exportPart {
  std::string_view key;
  std::string_view title;
  std::string_view group;  // "settings" or "data"
  std::vector<std::string_view> config;  // top-level configuration keys
  std::vector<std::string_view> paths;   // files or folders of the data folder, "/"-separated
  bool off = false;                      // offered unselected
  std::string_view hint;
};

// Every part, in the order of the listing and of the parts found in a file. The configuration
// keys "version", "owner", "autostart" and "backup_key" belong to none: they never move.
const std::vector<exportPart>& exportParts();
// The row of `key`; null for an unknown key.
const exportPart* findExportPart(std::string_view key);

// "export.json" of an export.
struct exportManifest {
  std::string app;
  std::string version;
  base::Time created;
  std::string company;
  base::List<std::string> parts;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("app", &exportManifest::app), base::json::Field("version", &exportManifest::version),
      base::json::Field("created", &exportManifest::created),
      base::json::Field("company", &exportManifest::company),
      base::json::OmitEmpty("parts", &exportManifest::parts));
};

// What an archive holds as the import sees it.
struct archiveContents {
  std::vector<std::string> present;       // part keys, in table order
  base::Map<base::json::Raw> settings;    // "settings.json" of an export or "config.json" of a backup
  exportManifest manifest;                // empty for a backup
};

// Reads every entry of `zip` from its first on.
base::Result<archiveContents> importContents(zipReader& zip);

// The key an export is written with: the backup key of `cfg` (its errors passed on), or one
// derived from `password` (at least 8 characters) with a fresh salt.
base::Result<backupSecret> exportKey(const store::Config& cfg, std::string_view password, bool useBackupKey);

// 32 lower-case hexadecimal characters from 16 random bytes.
std::string newToken();

// An export ready for its download.
struct exportTicket {
  std::string token;
  std::string name;
};

}  // namespace orbalt::app

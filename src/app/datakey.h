// The data key at start: it is opened (or made, on a fresh folder) before the application is
// built; a staged restore is moved into place and still-plain data files are encrypted before
// anything opens them; attachments and recordings follow in a background pass.
//
// Every walk here takes only regular files, in name order: symlinks and other kinds are passed
// over, never followed, so nothing outside the data folder is touched.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/error.h"

namespace orbalt::app {

// Where the start writes its messages, each already formatted.
using LogFn = std::function<void(std::string_view)>;
// Encrypts attachments and recordings still plain, repairs encrypted ones cut short before the
// start; stops between two files once a stop is requested (the rest waits for the next start).
using BackgroundPass = std::function<void(const LogFn& log, std::stop_token stop)>;

// Loads the data key of `dir` (made when there is none and nothing is encrypted) as the
// process's active key. The vault's errors come back as they are (ErrOtherComputer among
// them); encrypted data without a key file are refused.
base::Result<> OpenVault(const std::filesystem::path& dir);

// Whether any encrypted document, log line or campaign is present.
bool anyEncrypted(const std::filesystem::path& dir);

// What a backup holds of the data folder, in the order it is written: documents, and folders
// with every file below them. The same table says what a restore or an import may stage.
struct backupItem {
  std::string_view path;
  bool folder = false;
};
inline constexpr backupItem kBackupContent[] = {
    {"config.json"}, {"contacts.json"}, {"orgs.json"},       {"tickets.json"},
    {"cdr", true},   {"sms", true},     {"campaigns", true}, {"sounds", true},
    {"files", true}, {"chats.json"},    {"chat", true},      {"chatfiles", true},
    {"notes", true}, {"recordings", true}};

// Whether a restore may stage the file at `rel` (relative, "/"-separated): only what a backup
// holds is moved into place. Keys, tokens, bans and logs never come from a staged copy.
bool restorable(std::string_view rel);

// Every regular file under `root`, depth first in name order, until `fn` answers false;
// folders that cannot be read are passed over, symlinks and other kinds never followed. False
// when `fn` stopped the walk.
bool walkFiles(const std::filesystem::path& root, const std::function<bool(const std::filesystem::path&)>& fn);

// The folder of the data folder that restores and imports fill for the next start.
inline constexpr const char* kStaging = "restore-staging";

// Moves the files of a complete staging ("restore-staging" with ".ready") into place, or drops
// an incomplete one.
void applyStagedRestore(const std::filesystem::path& dir, const LogFn& log);

// Whether a plain "config.json" of `dir` is one the start takes: it parses, decodes as the start
// reads it, and keeps the rules of a saved configuration; the refusal names the file and the
// fault and says it stays plain to be mended in an editor. An encrypted, missing or blank one
// passes here: the start reads those.
base::Result<> plainConfigReads(const std::filesystem::path& dir);

// With a key loaded: the staged restore, then every plain document and log of `dir` encrypted,
// "tmp" emptied. Returns the background pass (one that does nothing without a key). A plain
// document that does not parse as JSON (with its path, line and column) or does not decode as
// the start reads it (with the key at fault), a plain configuration that breaks a rule of a
// saved one (plainConfigReads), and an encrypted configuration that does not open, refuse the
// start before anything is encrypted: a plain one stays plain for a person to mend.
base::Result<BackgroundPass> encryptData(const std::filesystem::path& dir, const LogFn& log);

}  // namespace orbalt::app

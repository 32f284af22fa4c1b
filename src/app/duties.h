// Duties beside the exchange that need no application: the sign-in start entry, the free space
// of a folder's volume and the discovery socket. The application's own duties (housekeeping,
// the discovery responder, the removal of old recordings) are methods of App.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace orbalt::app {

// The program's sign-in start: "calmora-orbalt.desktop" in "$XDG_CONFIG_HOME/autostart" (else
// "~/.config/autostart"), starting this program with "--background"; off removes it (a missing
// entry is no error).
base::Result<> setAutostart(bool on);

// The autostart entry's folder as the environment gives it.
std::filesystem::path autostartDir();
// The entry that starts `program` in the background; refused for a path with control
// characters, which no entry can carry.
base::Result<std::string> autostartEntry(const std::filesystem::path& program);

// What a backup answers when no backup password is set: the daily backup then raises the
// "backup:password" alert instead of logging the failure.
inline const base::Error ErrNoBackupPassword = base::Error::Sentinel("задайте пароль резервных копий: Настройки → Копии");

// A UDP socket on every IPv4 address at `port`, for the discovery responder.
base::Result<base::Fd> discoverySocket(std::uint16_t port);

// Bytes free to this user on the folder's volume, -1 when it cannot be asked.
std::int64_t diskFree(const std::filesystem::path& dir);

}  // namespace orbalt::app

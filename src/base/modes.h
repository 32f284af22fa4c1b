// The modes the program gives the files and folders it creates in the data folder, chosen once
// at start. Owner only (kFileMode, kDirMode) unless the data folder is shared with the
// background service: a folder of the service's group with the setgid bit then gets folders
// 2770 and files 0660, so that the service and the desktop program, two users of one group,
// read and write each other's files. Every creator applies the mode with fchmod (or chmod)
// after creating, so that the umask (022 leaves 0640) does not decide.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace orbalt::base {

mode_t FileMode();
mode_t DirMode();

// Chooses the shared modes when `dataDir` belongs to `serviceGroup` and has the setgid bit,
// else the owner-only ones; true for the shared ones.
bool ChooseModes(const std::filesystem::path& dataDir, gid_t serviceGroup);
// Back to owner only (tests).
void ResetModes();

// Gives a descriptor or a path just created the chosen mode; failures are returned as errno
// values (0 on success).
int ApplyFileMode(int fd);
int ApplyDirMode(const std::filesystem::path& dir);

}  // namespace orbalt::base

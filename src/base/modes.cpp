#include "base/modes.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "base/files.h"

namespace orbalt::base {

namespace {
std::atomic<bool> shared{false};
}  // namespace

mode_t FileMode() { return shared.load() ? 0660 : kFileMode; }
mode_t DirMode() { return shared.load() ? 02770 : kDirMode; }

bool ChooseModes(const std::filesystem::path& dataDir, gid_t serviceGroup) {
  struct stat st {};
  const bool yes = ::stat(dataDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_gid == serviceGroup &&
                   (st.st_mode & S_ISGID) != 0;
  shared.store(yes);
  return yes;
}

void ResetModes() { shared.store(false); }

int ApplyFileMode(int fd) { return ::fchmod(fd, FileMode()) == 0 ? 0 : errno; }
int ApplyDirMode(const std::filesystem::path& dir) { return ::chmod(dir.c_str(), DirMode()) == 0 ? 0 : errno; }

}  // namespace orbalt::base

#include "desktop/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/files.h"

namespace orbalt::desktop {

namespace {

std::mutex mu;
base::Fd held;  // guarded by mu

std::filesystem::path LockPath(std::string_view name) {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') {
    return std::filesystem::path(run) / (std::string(name) + ".lock");
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / (std::string(name) + "-" + std::to_string(::getuid()) + ".lock");
}

}  // namespace

bool FirstInstance(std::string_view name) {
  std::lock_guard g(mu);
  if (held.Valid()) return true;
  const auto path = LockPath(name);
  // The temporary folder is shared by every user: a link planted there must not make us open
  // (and create) a file elsewhere, and another user's file must not decide for us.
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) return true;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode)) return true;
  int rc;
  do {
    rc = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno != EWOULDBLOCK;
  held = std::move(fd);
  return true;
}

void ReleaseInstance() {
  std::lock_guard g(mu);
  held.Reset();
}

}  // namespace orbalt::desktop

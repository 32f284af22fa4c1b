#include "base/files.h"
#include "base/modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orbalt::base {

namespace fs = std::filesystem;

Result<> MakeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir " + dir.string(), ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = MakeDirs(dir.parent_path()); !r) return r;
  }
  if (::mkdir(dir.c_str(), DirMode()) != 0) {
    if (errno != EEXIST) return Fail(SysError("mkdir " + dir.string()));
    return {};
  }
  if (const int err = ApplyDirMode(dir); err != 0) return Fail(SysError("chmod " + dir.string(), err));
  return {};
}

Result<fs::path> SafeJoin(const fs::path& base, std::string_view rel) {
  const Error bad("недопустимый путь: " + std::string(rel.substr(0, 200)));
  if (rel.empty() || rel.front() == '/' || rel.find('\\') != rel.npos ||
      rel.find('\0') != rel.npos) {
    return Fail(bad);
  }
  fs::path out = base;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == rel.npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part == "..") return Fail(bad);
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  if (out == base) return Fail(bad);
  return out;
}

Result<> WriteAll(int fd, std::span<const std::uint8_t> data, std::string_view name,
                  ssize_t (*write_fn)(int, const void*, std::size_t)) {
  if (write_fn == nullptr) write_fn = ::write;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write_fn(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write " + std::string(name)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void SyncDir(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d.Valid()) {
    (void)::fsync(d.Get());
  }
}

Result<std::string> ReadWholeFile(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return Fail(SysError("open " + path.string()));
  std::string data;
  struct stat st{};
  if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read " + path.string()));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<> Fd::Close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return Fail(SysError("close"));
  return {};
}

}  // namespace orbalt::base

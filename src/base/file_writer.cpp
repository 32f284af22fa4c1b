#include "base/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orbalt::base {

Result<FileWriter> FileWriter::Open(const std::filesystem::path& path, Mode mode) {
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (mode == Mode::kAppend ? O_APPEND : O_TRUNC);
  std::string name = path.string();
  Fd fd(::open(path.c_str(), flags, kFileMode));
  if (!fd.Valid()) return Fail(SysError("open " + name));
  return FileWriter(std::move(fd), std::move(name));
}

Result<std::size_t> FileWriter::Write(std::span<const std::uint8_t> data) {
  if (!fd_.Valid()) return Fail(ErrClosed.Wrap("write " + name_));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_.Get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write " + name_));
    }
    done += static_cast<std::size_t>(n);
  }
  return data.size();
}

Result<> FileWriter::Close() {
  if (!fd_.Valid()) return {};
  if (::close(fd_.Release()) != 0 && errno != EINTR) return Fail(SysError("close " + name_));
  return {};
}

}  // namespace orbalt::base

#include "base/file_writer.h"
#include "base/modes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orbalt::base {

Result<FileWriter> FileWriter::Open(const std::filesystem::path& path, Mode mode) {
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (mode == Mode::kAppend ? O_APPEND : O_TRUNC);
  std::string name = path.string();
  Fd fd(::open(path.c_str(), flags, FileMode()));
  if (!fd.Valid()) return Fail(SysError("open " + name));
  (void)ApplyFileMode(fd.Get());
  return FileWriter(std::move(fd), std::move(name));
}

Result<std::size_t> FileWriter::Write(std::span<const std::uint8_t> data) {
  if (!fd_.Valid()) return Fail(ErrClosed.Wrap("write " + name_));
  if (auto r = WriteAll(fd_.Get(), data, name_); !r) return Fail(r.error());
  return data.size();
}

Result<> FileWriter::Close() {
  if (!fd_.Valid()) return {};
  if (::close(fd_.Release()) != 0 && errno != EINTR) return Fail(SysError("close " + name_));
  return {};
}

}  // namespace orbalt::base

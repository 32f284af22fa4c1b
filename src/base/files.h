// File-system helpers shared by every package: the modes of data files and folders, the
// checked join for paths built from outside input, and a descriptor that closes itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace orbalt::base {

// The data folder holds keys, configuration and recordings: owner only.
inline constexpr mode_t kFileMode = 0600;
inline constexpr mode_t kDirMode = 0700;

// Creates the folder and any missing parents with kDirMode; an existing folder is fine.
Result<> MakeDirs(const std::filesystem::path& dir);

// Joins a relative path taken from outside input to `base`. Refuses an empty, absolute or
// backslashed path, a NUL byte and any ".." component, so the result always lies under `base`.
Result<std::filesystem::path> SafeJoin(const std::filesystem::path& base, std::string_view rel);

// Writes all of `data` to the descriptor, calling write again after a short or interrupted
// write; `name` names the file in errors. `write_fn` lets tests inject a failing write.
Result<> WriteAll(int fd, std::span<const std::uint8_t> data, std::string_view name,
                  ssize_t (*write_fn)(int, const void*, std::size_t) = nullptr);

// Flushes the folder holding `path`, which makes a rename or a new file in it durable. A
// failure is not reported: it never undoes what was written.
void SyncDir(const std::filesystem::path& path);

// The whole content of a file, as it is on disk.
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);
  // Closes now and reports the result (an error of close can mean lost data).
  Result<> Close();

 private:
  int fd_ = -1;
};

}  // namespace orbalt::base

// A file written through its own descriptor: every Write goes out whole (write() is called
// again after a short write or an interrupted call), and Close reports the close error, which
// on some file systems is the first sign of lost data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/io.h"

namespace orbalt::base {

class FileWriter : public WriteCloser {
 public:
  enum class Mode {
    kTruncate,  // the file is emptied when opened
    kAppend,    // every Write lands at the end of the file, whatever else writes to it
  };

  // Opens the file for writing (and reading, so that its owner can look at what is there),
  // creating it with kFileMode when missing.
  static Result<FileWriter> Open(const std::filesystem::path& path, Mode mode);

  // Takes over an open descriptor; `name` names the file in errors.
  FileWriter(Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  FileWriter(FileWriter&&) = default;
  FileWriter& operator=(FileWriter&&) = default;

  using Writer::Write;
  // All of `data`, or "write <name>: ..." (ErrClosed after Close).
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  // Closes the descriptor; a second Close does nothing.
  Result<> Close() override;

  // The descriptor, for fstat, pread or fsync by the owner; -1 after Close.
  int Get() const { return fd_.Get(); }
  const std::string& Name() const { return name_; }

 private:
  Fd fd_;
  std::string name_;
};

}  // namespace orbalt::base

// Sealed lines of append-only log files: each line is encrypted by itself, so a log can be
// appended to without rewriting it, and plain and sealed lines may follow each other.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace orbalt::vault {

// Non-empty and beginning with "~".
bool IsSealedLine(std::string_view line);
// The line sealed with the active key; unchanged when none is loaded.
std::string SealLine(std::string_view line);
// A plain line (empty or not beginning with "~") unchanged; a sealed one opened with the active
// key (ErrCorrupt when it does not open), or ErrNoKey when none is loaded.
base::Result<std::string> OpenLine(std::string_view line);

// Appends `line` to `out` as LineWriter writes it: trailing CR and LF removed, sealed when a key
// is loaded, one LF.
void AppendLine(std::string& out, std::string_view line);

// Writes every Write call as one line: trailing CR and LF removed, sealed when a key is loaded,
// one LF appended, all in one write to W. One thread at a time.
class LineWriter : public base::Writer {
 public:
  explicit LineWriter(base::Writer& w) : W(&w) {}
  using base::Writer::Write;
  // The input's full length, or the target's error.
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override;

  base::Writer* W;
};

}  // namespace orbalt::vault

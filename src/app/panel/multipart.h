// A multipart/form-data body read as it arrives: part headers, then each part's bytes in
// pieces, so that an uploaded file goes to its sink without the whole body in memory. Outside
// input: every malformed body is an error, never a crash, and no header block grows without
// bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbalt::app {

// The body's source: the next bytes into the buffer, 0 at its end.
using byteSource = std::function<base::Result<std::size_t>(std::span<char>)>;

// A part over the cap given to readForm.
inline const base::Error ErrPartTooLarge = base::Error::Sentinel("часть формы слишком велика");

// The boundary of a "multipart/form-data; boundary=..." Content-Type.
base::Result<std::string> formBoundary(std::string_view contentType);

class multipartReader {
 public:
  struct Part {
    std::string name;      // the form field
    std::string fileName;  // the file's base name; empty for a text field
    bool file = false;     // a filename parameter was given
    std::string type;      // the part's Content-Type
  };

  multipartReader(std::string_view boundary, byteSource source);

  // The next part's header, skipping what is left of the current part; nothing after the
  // closing delimiter.
  base::Result<std::optional<Part>> Next();
  // The current part's next bytes; 0 at its end.
  base::Result<std::size_t> Read(std::span<char> out);

 private:
  // Reads more of the source onto the buffer; false at the source's end.
  base::Result<bool> more();
  // Moves past the delimiter line that the buffer begins with; whether it was the last one.
  base::Result<bool> passDelimiter();

  const std::string dashBoundary_;  // "--" boundary
  const std::string delimiter_;     // CRLF "--" boundary
  byteSource source_;
  std::string buf_;
  std::size_t pos_ = 0;  // start of the unread bytes in buf_
  bool eof_ = false;
  enum class State { Start, Body, Between, Done } state_ = State::Start;
};

// A whole form, the file field to a sink.
struct formData {
  std::map<std::string, std::string, std::less<>> fields;  // text fields, the first of each name
  bool hasFile = false;
  std::string fileName;
  std::uint64_t fileSize = 0;
};

// Reads every part: the first file part named `fileField` goes to `sink` in pieces, at most
// `fileCap` bytes (ErrPartTooLarge beyond, nothing past the cap handed on); other files are
// skipped; text fields are kept up to `textCap` bytes in all (ErrPartTooLarge beyond).
base::Result<formData> readForm(multipartReader& reader, std::string_view fileField,
                                const std::function<base::Result<>(std::string_view)>& sink, std::uint64_t fileCap,
                                std::uint64_t textCap);

}  // namespace orbalt::app

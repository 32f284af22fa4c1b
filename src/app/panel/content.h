// Serving stored content by the rules of HTTP for ranges and conditional requests: what the
// answer is (status, fields, and which bytes of the content in which order) is decided here
// from the request's fields, the content's size and its modification time alone, so that the
// file's bytes are read only for the pieces that are sent. Recordings are also shown with a
// rebuilt WAV header, since a recording written as an encrypted stream, or cut by a crash,
// carries wrong sizes in its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "vault/file.h"

namespace orbalt::app {

// One satisfiable range: `length` bytes from `start`.
struct byteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const byteRange&) const = default;
};

// What a Range field asks of content of a given size.
struct rangeAsk {
  enum Kind {
    Whole,          // no field, another unit, a malformed field, or ranges worth no partial answer
    Partial,        // the satisfiable ranges, in the order asked
    Unsatisfiable,  // no range lies in the content
  };
  Kind kind = Whole;
  std::vector<byteRange> ranges;
};

// Reads a Range field ("bytes=0-99,-500,1000-") for content of `size` bytes. A malformed field
// or another unit is ignored (the whole content), as is a set of ranges that overlap or add up
// to more than the content: such a request would have the file sent more than once.
rangeAsk parseRange(std::string_view field, std::int64_t size);

// An HTTP date in the three forms HTTP accepts (IMF-fixdate, RFC 850, asctime), as Unix seconds.
std::optional<std::int64_t> parseHTTPDate(std::string_view s);

// The answer to a request for content, before any of the content is read.
struct contentPlan {
  struct Piece {
    std::string text;          // fixed bytes, when length is 0
    std::int64_t offset = 0;   // else `length` bytes of the content from `offset`
    std::int64_t length = 0;
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> fields;  // set on the answer, replacing
  std::vector<std::string> drop;  // the caller's fields that an answer without content loses
  std::vector<Piece> body;
  std::uint64_t length = 0;  // the body's length in all
};

// The request as content serving reads it.
struct contentAsk {
  std::string_view method;  // HEAD counts as GET
  std::function<std::string_view(std::string_view)> field;
};

// Decides the answer for content of `size` bytes modified at `modified` (none: unknown) with
// the type `type`. Several ranges are answered as multipart/byteranges with `boundary`.
contentPlan planContent(const contentAsk& ask, std::int64_t size, std::optional<base::Time> modified,
                        std::string_view type, std::string_view boundary);

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string urlPathEscape(std::string_view s);

// A Content-Disposition value of `type` ("attachment" or "inline") for the file name: a name
// of ASCII letters, digits, spaces and "-_.()" as it is; any other with an ASCII stand-in (the
// other characters as "_") and the exact name as UTF-8 beside it.
std::string contentDisposition(std::string_view type, std::string_view name);

// A stored WAV file shown with a rebuilt 44-byte header (8000 Hz, one channel, 16 bits) whose
// sizes follow the file's actual size.
class wavFix : public vault::File {
 public:
  wavFix(std::unique_ptr<vault::File> file, const std::array<std::uint8_t, 44>& header)
      : file_(std::move(file)), header_(header), size_(file_->Size()) {}

  base::IoResult Read(std::span<std::uint8_t> out) override;
  base::IoResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override;
  base::Result<std::int64_t> Seek(std::int64_t offset, int whence) override;
  std::int64_t Size() const override { return size_; }
  bool Cut() const override { return file_->Cut(); }
  base::Result<> Close() override { return file_->Close(); }

 private:
  // Fills `out` from `offset` without moving the position; an end of the file is no error.
  base::IoResult fill(std::span<std::uint8_t> out, std::int64_t offset);

  std::unique_ptr<vault::File> file_;
  const std::array<std::uint8_t, 44> header_;
  const std::int64_t size_;
  std::int64_t pos_ = 0;
};

// The file itself, or, for the canonical 44-byte layout ("RIFF" at 0, "data" at 36), the file
// behind a rebuilt header.
std::unique_ptr<vault::File> fixWAV(std::unique_ptr<vault::File> file);

}  // namespace orbalt::app

// ZIP archives of backups and exports, streamed: written into any sink as they are made, read
// at random positions through their central directory, so that neither side ever holds an
// archive or one of its files whole. Entry names are UTF-8 both ways, whatever the locale the
// program runs in.
#pragma once

#include <archive.h>
#include <locale.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace orbalt::app {

// The archive library converts entry names through the calling thread's locale; in the C
// locale, which the service runs in, a Cyrillic name would be refused on reading and written
// without its UTF-8 flag. While one of these lives its thread works in C.UTF-8. Made and
// dropped on one thread, in nested order.
class utf8Names {
 public:
  utf8Names();
  ~utf8Names();
  utf8Names(const utf8Names&) = delete;
  utf8Names& operator=(const utf8Names&) = delete;

 private:
  locale_t prev_;
};

// A ZIP archive written into a sink as it is made. Every entry is a regular file of unknown
// size followed by a data descriptor, so that nothing is written twice; ZIP64 records appear
// where the archive needs them. One thread at a time.
class zipWriter : public base::Writer {
 public:
  enum class Method { Stored, Deflate };

  // The archive over `sink`, which must outlive it.
  static base::Result<std::unique_ptr<zipWriter>> Open(base::Writer& sink);
  ~zipWriter() override;

  // Starts an entry (ending the one before); without `mtime` no time is recorded.
  base::Result<> Begin(std::string_view name, std::optional<base::Time> mtime, Method method);
  // Bytes of the current entry; the sink's failure is returned, and sticks.
  using base::Writer::Write;
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  // Ends the last entry and writes the central directory.
  base::Result<> Close();
  // The first failure of the archive or its sink, which every later call repeats.
  base::Result<> Status() const;

 private:
  explicit zipWriter(base::Writer& sink) : sink_(&sink) {}
  // Records the failure (the sink's own when it had one) and returns it.
  base::Error failure(std::string_view what);
  static la_ssize_t put(archive* a, void* self, const void* buf, std::size_t n);

  utf8Names names_;  // first: the archive is made and freed under it
  base::Writer* sink_;
  archive* a_ = nullptr;
  std::optional<base::Error> sinkErr_;
  std::optional<base::Error> err_;
  bool closed_ = false;
};

// A ZIP archive read through its central directory from a source at random positions; entries
// come in the order of their data in the archive. One thread at a time.
class zipReader {
 public:
  struct Entry {
    std::string name;  // as stored, UTF-8
    std::int64_t size = 0;
    std::optional<base::Time> mtime;
    bool regular = false;  // neither a folder nor a link nor anything else
  };

  // Opens the archive of `size` bytes in `source`, which must outlive the reader; the archive
  // library's text when it is no readable ZIP archive.
  static base::Result<std::unique_ptr<zipReader>> Open(base::ReaderAt& source, std::int64_t size);
  ~zipReader();

  // The next entry; nothing after the last.
  base::Result<std::optional<Entry>> Next();
  // The entry Next gave last.
  const Entry& Current() const { return cur_; }
  // The current entry's next bytes, 0 at its end; a damaged entry fails (its checksum included).
  base::Result<std::size_t> Read(std::span<std::uint8_t> out);
  // Back to before the first entry.
  base::Result<> Rewind();

 private:
  zipReader(base::ReaderAt& source, std::int64_t size) : source_(&source), size_(size) {}
  base::Result<> open();
  void free();
  static la_ssize_t pull(archive* a, void* self, const void** buf);
  static la_int64_t seek(archive* a, void* self, la_int64_t offset, int whence);
  static la_int64_t skip(archive* a, void* self, la_int64_t request);

  utf8Names names_;  // first: the archive is made and freed under it
  base::ReaderAt* source_;
  std::int64_t size_;
  std::int64_t pos_ = 0;
  std::vector<std::uint8_t> buf_;
  archive* a_ = nullptr;
  Entry cur_;
};

}  // namespace orbalt::app

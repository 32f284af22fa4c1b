/*
 * Adapts libarchive's ZIP writer and reader to the program's own sinks and random-access sources
 * through static callbacks that receive the object as their context. On writing, Begin, Write and
 * Close drive the library, which hands finished blocks to put; a sink error is kept there and
 * reported by the method that was running. On reading, Next and Read make the library call pull,
 * seek and skip, which share one position in the source. Both classes hold a thread locale for as
 * long as they live, so each object must be made, used and dropped on one thread.
 */
#include "app/backup/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace orbalt::app {
namespace {

constexpr std::size_t kReadPiece = 64 * 1024;

// The library returns null when it has recorded no error, hence the general text.
std::string archiveText(archive* a) {
  const char* s = archive_error_string(a);
  std::string text = s != nullptr ? s : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "неизвестная ошибка архива" : text;
}

locale_t utf8Locale() {
  // Made once and kept: a locale in use by a thread must never be freed under it.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    // Where the system has no C.UTF-8, the thread falls back to the process-wide locale, and names
    // are converted by that one.
    return l != locale_t{} ? l : LC_GLOBAL_LOCALE;
  }();
  return loc;
}

}  // namespace

utf8Names::utf8Names() : prev_(uselocale(utf8Locale())) {}
utf8Names::~utf8Names() { uselocale(prev_); }

// ---- Writing.

base::Result<std::unique_ptr<zipWriter>> zipWriter::Open(base::Writer& sink) {
  // The object exists before the library opens, because put receives its address. On a failure
  // below, its destructor frees the half-made archive.
  std::unique_ptr<zipWriter> w(new zipWriter(sink));
  w->a_ = archive_write_new();
  if (w->a_ == nullptr) return base::Fail("нет памяти для архива");
  if (archive_write_set_format_zip(w->a_) != ARCHIVE_OK ||
      // Blocks of a chunk of the encrypted stream; the last one is not padded, so the archive
      // ends at its end-of-directory record.
      archive_write_set_bytes_per_block(w->a_, 64 * 1024) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(w->a_, 1) != ARCHIVE_OK ||
      archive_write_open2(w->a_, w.get(), nullptr, &zipWriter::put, nullptr, nullptr) != ARCHIVE_OK) {
    return base::Fail(w->failure("архив"));
  }
  return w;
}

zipWriter::~zipWriter() {
  // Freeing also closes an archive that is still open, which may call put once more; the sink must
  // still be alive then. The locale member is dropped only after this body.
  if (a_ != nullptr) archive_write_free(a_);
}

la_ssize_t zipWriter::put(archive*, void* self, const void* buf, std::size_t n) {
  auto* w = static_cast<zipWriter*>(self);
  // After a failure of the sink the rest is dropped rather than refused: a refusal would leave
  // the library's compressor unreleased, and the failure is reported from here anyway.
  if (w->sinkErr_) return static_cast<la_ssize_t>(n);
  if (auto done = w->sink_->Write(std::span(static_cast<const std::uint8_t*>(buf), n)); !done) {
    w->sinkErr_ = done.error();
  }
  return static_cast<la_ssize_t>(n);
}

base::Error zipWriter::failure(std::string_view what) {
  // The sink's own error says more than the library's retelling of it.
  if (!err_) err_ = sinkErr_ ? *sinkErr_ : base::Error(std::string(what) + ": " + archiveText(a_));
  return *err_;
}

base::Result<> zipWriter::Status() const {
  if (err_) return base::Fail(*err_);
  return {};
}

base::Result<> zipWriter::Begin(std::string_view name, std::optional<base::Time> mtime, Method method) {
  if (err_) return base::Fail(*err_);
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
  if (!e) return base::Fail("нет памяти для архива");
  archive_entry_set_pathname_utf8(e.get(), std::string(name).c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0600);
  if (mtime) archive_entry_set_mtime(e.get(), mtime->Unix(), mtime->Nanosecond());
  // The method applies to entries whose header is written afterwards, so it is set before the
  // header.
  const int set = method == Method::Stored ? archive_write_zip_set_compression_store(a_)
                                           : archive_write_zip_set_compression_deflate(a_);
  // Warnings are let through. The sink's error is checked separately, because put reports success
  // to the library even after the sink failed.
  if (set != ARCHIVE_OK || archive_write_header(a_, e.get()) < ARCHIVE_WARN || sinkErr_) {
    return base::Fail(failure(std::string(name)));
  }
  return {};
}

base::Result<std::size_t> zipWriter::Write(std::span<const std::uint8_t> data) {
  if (err_) return base::Fail(*err_);
  std::size_t done = 0;
  while (done < data.size()) {
    const la_ssize_t n = archive_write_data(a_, data.data() + done, data.size() - done);
    // The library may take only part of the data, hence the loop; taking nothing counts as
    // failure, or the loop would never end.
    if (n <= 0 || sinkErr_) return base::Fail(failure("архив"));
    done += static_cast<std::size_t>(n);
  }
  return data.size();
}

base::Result<> zipWriter::Close() {
  if (err_ || closed_) return Status();
  // Set before the attempt, so a second Close only repeats the status.
  closed_ = true;
  if (archive_write_close(a_) != ARCHIVE_OK || sinkErr_) return base::Fail(failure("архив"));
  return {};
}

// ---- Reading.

base::Result<std::unique_ptr<zipReader>> zipReader::Open(base::ReaderAt& source, std::int64_t size) {
  std::unique_ptr<zipReader> r(new zipReader(source, size));
  // The buffer must have its size before open, since the library may already call pull while
  // opening.
  r->buf_.resize(kReadPiece);
  if (auto opened = r->open(); !opened) return base::Fail(opened.error());
  return r;
}

zipReader::~zipReader() { free(); }

void zipReader::free() {
  if (a_ != nullptr) archive_read_free(a_);
  a_ = nullptr;
}

// Serves both Open and Rewind: the library's reader is discarded and built anew over the same
// source, with the position back at 0 and no current entry.
base::Result<> zipReader::open() {
  free();
  pos_ = 0;
  cur_ = {};
  a_ = archive_read_new();
  if (a_ == nullptr) return base::Fail("нет памяти для архива");
  // The seekable reader: the central directory decides what the archive holds.
  if (archive_read_support_format_zip_seekable(a_) != ARCHIVE_OK ||
      archive_read_set_read_callback(a_, &zipReader::pull) != ARCHIVE_OK ||
      archive_read_set_seek_callback(a_, &zipReader::seek) != ARCHIVE_OK ||
      archive_read_set_skip_callback(a_, &zipReader::skip) != ARCHIVE_OK ||
      archive_read_set_callback_data(a_, this) != ARCHIVE_OK || archive_read_open1(a_) != ARCHIVE_OK) {
    return base::Fail(archiveText(a_));
  }
  return {};
}

base::Result<> zipReader::Rewind() { return open(); }

la_ssize_t zipReader::pull(archive* a, void* self, const void** buf) {
  auto* r = static_cast<zipReader*>(self);
  // Never asks beyond the archive's end: with 100000 bytes and the position at 65536, 34464 are
  // wanted. Zero tells the library that the data is over.
  const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
      static_cast<std::int64_t>(r->buf_.size()), std::max<std::int64_t>(r->size_ - r->pos_, 0)));
  *buf = r->buf_.data();
  if (want == 0) return 0;
  const base::IoResult got = r->source_->ReadAt(std::span(r->buf_.data(), want), r->pos_);
  // Bytes that came together with an error are still delivered; the error is reported only when
  // there are none.
  if (got.n == 0 && got.err) {
    archive_set_error(a, EIO, "%s", got.err->Message().c_str());
    return -1;
  }
  r->pos_ += static_cast<std::int64_t>(got.n);
  return static_cast<la_ssize_t>(got.n);
}

la_int64_t zipReader::seek(archive*, void* self, la_int64_t offset, int whence) {
  auto* r = static_cast<zipReader*>(self);
  const std::int64_t base = whence == SEEK_CUR ? r->pos_ : whence == SEEK_END ? r->size_ : 0;
  const std::int64_t to = base + offset;
  // The end itself is a valid target, as in a seek of 0 from SEEK_END.
  if (to < 0 || to > r->size_) return ARCHIVE_FATAL;
  r->pos_ = to;
  return to;
}

la_int64_t zipReader::skip(archive*, void* self, la_int64_t request) {
  auto* r = static_cast<zipReader*>(self);
  // The clamp needs the position to be within the size; pull, seek and skip all keep it there.
  const std::int64_t n = std::clamp<std::int64_t>(request, 0, r->size_ - r->pos_);
  r->pos_ += n;
  return n;
}

base::Result<std::optional<zipReader::Entry>> zipReader::Next() {
  archive_entry* e = nullptr;
  const int got = archive_read_next_header(a_, &e);
  // An empty optional is the normal end, distinct from a failure; Current then still gives the
  // last entry.
  if (got == ARCHIVE_EOF) return std::optional<Entry>();
  if (got < ARCHIVE_WARN) return base::Fail(archiveText(a_));
  Entry entry;
  const char* name = archive_entry_pathname_utf8(e);
  // A name that cannot be given as UTF-8 is taken as the library holds it.
  if (name == nullptr) name = archive_entry_pathname(e);
  if (name != nullptr) entry.name = name;
  // Zero may also mean that the size is unknown, so it does not prove an empty entry.
  entry.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  if (archive_entry_mtime_is_set(e)) {
    entry.mtime = base::Time::FromUnix(archive_entry_mtime(e), archive_entry_mtime_nsec(e)).Local();
  }
  // A name ending in "/" counts as a folder even when the archive calls it a regular file.
  entry.regular = archive_entry_filetype(e) == AE_IFREG && !entry.name.ends_with('/');
  cur_ = entry;
  return std::optional<Entry>(std::move(entry));
}

base::Result<std::size_t> zipReader::Read(std::span<std::uint8_t> out) {
  const la_ssize_t n = archive_read_data(a_, out.data(), out.size());
  // Stricter than Next: a mere warning is negative too and fails the read.
  if (n < 0) return base::Fail(archiveText(a_));
  return static_cast<std::size_t>(n);
}

}  // namespace orbalt::app

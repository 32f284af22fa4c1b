#include "xlsx/zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <memory>
#include <utility>

namespace orbalt::xlsx {
namespace {

using base::Error;
using base::Fail;

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ReadHandle = std::unique_ptr<archive, ReadFree>;
using WriteHandle = std::unique_ptr<archive, WriteFree>;

std::string ArchiveError(archive* a) {
  const char* s = archive_error_string(a);
  std::string text = s != nullptr ? s : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "неизвестная ошибка архива" : text;
}

base::Result<ReadHandle> OpenMemory(std::string_view data) {
  ReadHandle a(archive_read_new());
  if (!a) return Fail("нет памяти для чтения архива");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return Fail(ArchiveError(a.get()));
  }
  return a;
}

// The entry's stored name as bytes; archives whose names are flagged UTF-8 may only give the
// converted form under some locales.
const char* EntryName(archive_entry* e) {
  const char* name = archive_entry_pathname(e);
  return name != nullptr ? name : archive_entry_pathname_utf8(e);
}

}  // namespace

base::Result<ZipReader> ZipReader::Open(std::string_view data) {
  auto a = OpenMemory(data);
  if (!a) return Fail(a.error());
  ZipReader reader(data);
  for (std::size_t pos = 0;; ++pos) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a->get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Fail(ArchiveError(a->get()));
    const char* name = EntryName(e);
    if (name == nullptr) continue;
    std::string_view key(name);
    if (key.starts_with('/')) key.remove_prefix(1);
    reader.index_[std::string(key)] = pos;
  }
  return reader;
}

base::Result<std::string> ZipReader::Read(const std::string& name, std::size_t limit) const {
  auto found = index_.find(name);
  if (found == index_.end()) return Fail("в файле нет " + name);
  auto a = OpenMemory(data_);
  if (!a) return Fail(a.error().Wrap(name));
  archive_entry* e = nullptr;
  for (std::size_t pos = 0; pos <= found->second; ++pos) {
    if (archive_read_next_header(a->get(), &e) < ARCHIVE_WARN) {
      return Fail(Error(ArchiveError(a->get())).Wrap(name));
    }
  }
  auto tooLarge = [&] {
    return Fail(name + ": часть файла больше " + std::to_string(limit) + " байт");
  };
  if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0 &&
      static_cast<std::uint64_t>(archive_entry_size(e)) > limit) {
    return tooLarge();
  }
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    la_ssize_t n = archive_read_data(a->get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) return Fail(Error(ArchiveError(a->get())).Wrap(name));
    if (static_cast<std::size_t>(n) > limit - out.size()) return tooLarge();
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

la_ssize_t AppendToString(archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

base::Result<std::string> WriteZip(std::span<const ZipEntry> entries) {
  auto failed = [](archive* a) {
    return Fail("не удалось записать файл Excel: " + ArchiveError(a));
  };
  std::string out;
  WriteHandle a(archive_write_new());
  if (!a) return Fail("не удалось записать файл Excel: нет памяти");
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), "zip:compression=deflate") != ARCHIVE_OK ||
      // The default pads the output to 10240-byte blocks; the archive must end at its
      // end-of-directory record.
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &out, nullptr, AppendToString, nullptr, nullptr) != ARCHIVE_OK) {
    return failed(a.get());
  }
  for (const ZipEntry& entry : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                               archive_entry_free);
    if (!e) return Fail("не удалось записать файл Excel: нет памяти");
    // No time is set on purpose: the same sheet gives the same bytes.
    archive_entry_set_pathname(e.get(), std::string(entry.name).c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(entry.content.size()));
    if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) return failed(a.get());
    std::string_view rest = entry.content;
    while (!rest.empty()) {
      la_ssize_t n = archive_write_data(a.get(), rest.data(), rest.size());
      if (n <= 0) return failed(a.get());
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (archive_write_finish_entry(a.get()) < ARCHIVE_WARN) return failed(a.get());
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return failed(a.get());
  return out;
}

}  // namespace orbalt::xlsx

#include "vault/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/modes.h"
#include "base/file_writer.h"
#include "base/files.h"
#include "base/random.h"
#include "vault/detail.h"
#include "vault/key.h"
#include "vault/stream.h"

namespace orbalt::vault {

namespace fs = std::filesystem;


namespace {

// Fills `out` from `offset`; fewer bytes than asked come with ErrEOF.
base::IoResult PreadFull(int fd, std::span<std::uint8_t> out, std::int64_t offset,
                         const std::string& path) {
  if (offset < 0) return {0, base::SysError("read " + path, EINVAL)};
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, base::SysError("read " + path)};
    }
    if (n == 0) return {done, base::ErrEOF};
    done += static_cast<std::size_t>(n);
  }
  return {done, std::nullopt};
}

base::Result<> CloseFd(base::Fd& fd, const std::string& path) {
  if (!fd.Valid()) return {};
  if (::close(fd.Release()) != 0 && errno != EINTR) {
    return base::Fail(base::SysError("close " + path));
  }
  return {};
}

// The header of an open file: whether it begins with the stream signature. A file shorter
// than the signature is plain; a failing read (a folder, say) is reported.
base::Result<bool> HasSignature(int fd, const std::string& path) {
  std::array<std::uint8_t, kStreamSignature.size()> sig;
  auto got = PreadFull(fd, sig, 0, path);
  if (got.err && !got.Eof()) return base::Fail(*got.err);
  return got.n == sig.size() &&
         std::memcmp(sig.data(), kStreamSignature.data(), sig.size()) == 0;
}

// Flushes the open file to disk; nothing to do once it is closed.
base::Result<> FlushFile(const base::FileWriter& file) {
  if (file.Get() >= 0 && ::fsync(file.Get()) != 0) return base::Fail(base::SysError("sync " + file.Name()));
  return {};
}

// A plain created file whose Close flushes it first.
class FlushingFile : public base::WriteCloser {
 public:
  explicit FlushingFile(std::unique_ptr<base::FileWriter> file) : file_(std::move(file)) {}
  using base::Writer::Write;
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    return file_->Write(data);
  }
  base::Result<> Close() override {
    auto flushed = FlushFile(*file_);
    auto closed = file_->Close();
    if (!flushed) return flushed;
    return closed;
  }

 private:
  std::unique_ptr<base::FileWriter> file_;
};

// An encrypting writer and the file it writes into; Close seals the last chunk, then closes
// the file (flushed first when asked).
class EncryptingWriter : public base::WriteCloser {
 public:
  EncryptingWriter(std::unique_ptr<base::FileWriter> file, std::unique_ptr<vault::Writer> w,
                   Flush flush)
      : file_(std::move(file)), w_(std::move(w)), flush_(flush) {}
  using base::Writer::Write;
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    return w_->Write(data);
  }
  base::Result<> Close() override {
    auto sealed = w_->Close();
    base::Result<> flushed;
    if (sealed && flush_ == Flush::kOnClose) flushed = FlushFile(*file_);
    auto closed = file_->Close();
    if (!sealed) return sealed;
    if (!flushed) return flushed;
    return closed;
  }

 private:
  std::unique_ptr<base::FileWriter> file_;  // the writer's target: declared first, destroyed last
  std::unique_ptr<vault::Writer> w_;
  Flush flush_;
};

class FdReaderAt : public base::ReaderAt {
 public:
  // Reads through the owner's descriptor, so that reads after its Close fail cleanly.
  FdReaderAt(const base::Fd& fd, const std::string& path) : fd_(fd), path_(path) {}
  base::IoResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    return PreadFull(fd_.Get(), out, offset, path_);
  }

 private:
  const base::Fd& fd_;
  const std::string& path_;
};

class PlainFile : public File {
 public:
  PlainFile(base::Fd fd, std::string path, std::int64_t size)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size) {}

  base::IoResult Read(std::span<std::uint8_t> out) override {
    for (;;) {
      const ssize_t n = ::read(fd_.Get(), out.data(), out.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return {0, base::SysError("read " + path_)};
      }
      if (n == 0 && !out.empty()) return {0, base::ErrEOF};
      return {static_cast<std::size_t>(n), std::nullopt};
    }
  }
  base::IoResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    return PreadFull(fd_.Get(), out, offset, path_);
  }
  base::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    const int how = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
    const off_t pos = ::lseek(fd_.Get(), static_cast<off_t>(offset), how);
    if (pos < 0) return base::Fail(base::SysError("seek " + path_));
    return static_cast<std::int64_t>(pos);
  }
  std::int64_t Size() const override { return size_; }
  base::Result<> Close() override { return CloseFd(fd_, path_); }

 private:
  base::Fd fd_;
  std::string path_;
  std::int64_t size_;
};

class EncFile : public File {
 public:
  EncFile(base::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  base::Result<> OpenStream(const Key& key, std::int64_t size) {
    auto r = key.NewReader(source_, size);
    if (!r) return base::Fail(r.error());
    reader_ = std::move(*r);
    return {};
  }

  base::IoResult Read(std::span<std::uint8_t> out) override { return reader_->Read(out); }
  base::IoResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    return reader_->ReadAt(out, offset);
  }
  base::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    return reader_->Seek(offset, whence);
  }
  std::int64_t Size() const override { return reader_->Size(); }
  bool Cut() const override { return reader_->Cut(); }
  base::Result<> Close() override { return CloseFd(fd_, path_); }

 private:
  base::Fd fd_;
  std::string path_;
  FdReaderAt source_{fd_, path_};
  std::unique_ptr<vault::Reader> reader_;
};

}  // namespace

base::Result<std::string> ReadFile(const fs::path& path) {
  auto data = base::ReadWholeFile(path);
  if (!data) return data;
  if (!IsStream(*data)) return data;
  auto key = Active();
  if (!key) return base::Fail(ErrNoKey);
  auto plain = key->Decrypt(*data);
  if (!plain) return base::Fail(plain.error().Wrap(path.string()));
  return plain;
}

base::Result<> WriteFileAtomic(const fs::path& path, std::string_view content) {
  if (auto key = Active()) return detail::WriteAtomic(path, key->Encrypt(content));
  return detail::WriteAtomic(path, content);
}

base::Result<> WriteFileAtomicPlain(const fs::path& path, std::string_view content) {
  return detail::WriteAtomic(path, content);
}

namespace {

base::Result<std::unique_ptr<base::FileWriter>> CreateFile(const fs::path& path) {
  const std::string name = path.string();
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, base::FileMode()));
  if (!fd.Valid()) return base::Fail(base::SysError("open " + name));
  (void)base::ApplyFileMode(fd.Get());
  return std::make_unique<base::FileWriter>(std::move(fd), name);
}

std::unique_ptr<base::WriteCloser> PlainWriter(std::unique_ptr<base::FileWriter> file, Flush flush) {
  if (flush == Flush::kOnClose) return std::make_unique<FlushingFile>(std::move(file));
  return file;
}

}  // namespace

base::Result<std::unique_ptr<base::WriteCloser>> Create(const fs::path& path, std::size_t hold,
                                                        Flush flush) {
  auto file = CreateFile(path);
  if (!file) return base::Fail(file.error());
  auto key = Active();
  if (!key) return PlainWriter(std::move(*file), flush);
  auto w = key->NewWriter(**file, hold);
  if (!w) {
    (void)(*file)->Close();
    return base::Fail(w.error());
  }
  return std::unique_ptr<base::WriteCloser>(
      std::make_unique<EncryptingWriter>(std::move(*file), std::move(*w), flush));
}

base::Result<std::unique_ptr<base::WriteCloser>> CreatePlain(const fs::path& path, Flush flush) {
  auto file = CreateFile(path);
  if (!file) return base::Fail(file.error());
  return PlainWriter(std::move(*file), flush);
}

namespace {

// An open file with its size and whether it begins with the stream signature.
struct Head {
  base::Fd fd;
  std::int64_t size = 0;
  bool stream = false;
};

base::Result<Head> OpenHead(const fs::path& path, const std::string& name) {
  Head h;
  h.fd = base::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!h.fd.Valid()) return base::Fail(base::SysError("open " + name));
  struct stat st{};
  if (::fstat(h.fd.Get(), &st) != 0) return base::Fail(base::SysError("stat " + name));
  h.size = st.st_size;
  auto sig = HasSignature(h.fd.Get(), name);
  if (!sig) return base::Fail(sig.error());
  h.stream = *sig;
  return h;
}

}  // namespace

base::Result<std::unique_ptr<File>> Open(const fs::path& path) {
  std::string name = path.string();
  auto head = OpenHead(path, name);
  if (!head) return base::Fail(head.error());
  if (!head->stream) {
    return std::unique_ptr<File>(
        std::make_unique<PlainFile>(std::move(head->fd), std::move(name), head->size));
  }
  auto key = Active();
  if (!key) return base::Fail(ErrNoKey);
  auto file = std::make_unique<EncFile>(std::move(head->fd), name);
  if (auto r = file->OpenStream(*key, head->size); !r) return base::Fail(r.error().Wrap(name));
  return std::unique_ptr<File>(std::move(file));
}

base::Result<std::int64_t> Size(const fs::path& path) {
  auto head = OpenHead(path, path.string());
  if (!head) return base::Fail(head.error());
  return head->stream ? PlainSize(head->size) : head->size;
}

bool IsEncrypted(const fs::path& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  auto sig = HasSignature(fd.Get(), path.string());
  return sig && *sig;
}

namespace detail {

base::Result<TempFile> CreateTemp(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string base_name = path.filename().string();
  for (int attempt = 0;; ++attempt) {
    std::array<std::uint8_t, 4> r;
    if (auto got = base::RandomBytes(r); !got) return base::Fail(got.error());
    const std::uint32_t number = (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) |
                                 (std::uint32_t{r[2]} << 8) | r[3];
    fs::path tmp = dir / (base_name + "." + std::to_string(number) + ".tmp");
    base::Fd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, base::FileMode()));
    if (fd.Valid()) {
      (void)base::ApplyFileMode(fd.Get());
      return TempFile{std::move(fd), std::move(tmp)};
    }
    if (errno != EEXIST || attempt >= 100) return base::Fail(base::SysError("open " + tmp.string()));
  }
}

const AtomicWriteOps& DefaultAtomicWriteOps() {
  static const AtomicWriteOps ops{::write, ::fsync, ::rename};
  return ops;
}

base::Result<> WriteAtomic(const fs::path& path, std::string_view content,
                           const AtomicWriteOps& ops) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto created = CreateTemp(path);
  if (!created) return base::Fail(created.error());
  auto& [fd, tmp] = *created;
  const std::string tmp_name = tmp.string();
  auto discard = [&](base::Error err) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return base::Fail(std::move(err));
  };

  if (auto r = base::WriteAll(fd.Get(),
                        std::span(reinterpret_cast<const std::uint8_t*>(content.data()),
                                  content.size()),
                        tmp_name, ops.write);
      !r) {
    return discard(r.error());
  }
  if (ops.fsync(fd.Get()) != 0) return discard(base::SysError("sync " + tmp_name));
  fd.Reset();  // after a successful flush a close error loses nothing
  if (ops.rename(tmp.c_str(), path.c_str()) != 0) {
    return discard(base::SysError("rename " + tmp_name + " " + path.string()));
  }
  // Makes the rename itself durable. The target already holds the new content, so a failure
  // here is not reported as a failed write.
  base::SyncDir(path);
  return {};
}

}  // namespace detail

}  // namespace orbalt::vault

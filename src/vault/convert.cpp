#include "vault/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/files.h"
#include "vault/detail.h"
#include "vault/file.h"
#include "vault/key.h"
#include "vault/line.h"
#include "vault/stream.h"

namespace orbalt::vault {

namespace fs = std::filesystem;

namespace {

using detail::Bytes;

// A descriptor as a byte sink that it does not own.
class FdSink : public base::Writer {
 public:
  FdSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  using base::Writer::Write;
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    if (auto r = base::WriteAll(fd_, data, path_); !r) return base::Fail(r.error());
    return data.size();
  }

 private:
  int fd_;
  std::string path_;
};

// The file's status, when it can be read: the modification time a rewrite keeps.
std::optional<struct stat> StatOf(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Sets both times of `path` to the old modification time; a failure only loses the time.
void KeepTime(const fs::path& path, const std::optional<struct stat>& st) {
  if (!st) return;
  const struct timespec times[2] = {st->st_mtim, st->st_mtim};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}


// Puts a stream of everything `src` reads, under `key`, in the place of `path`: written into
// a temporary file beside it, flushed, given the old modification time and renamed over it.
// `src` is closed before the rename. On failure the temporary file goes and `path` stays.
base::Result<> RewriteAsStream(const fs::path& path, const Key& key, File& src,
                               const std::optional<struct stat>& st) {
  auto tmp = detail::CreateTemp(path);
  if (!tmp) {
    (void)src.Close();
    return base::Fail(tmp.error());
  }
  const std::string tmp_name = tmp->path.string();
  auto discard = [&](base::Error err) {
    (void)src.Close();
    tmp->fd.Reset();
    ::unlink(tmp->path.c_str());
    return base::Fail(std::move(err));
  };

  FdSink sink(tmp->fd.Get(), tmp_name);
  auto w = key.NewWriter(sink);
  if (!w) return discard(w.error());
  std::vector<std::uint8_t> buf(kChunkPlain);
  for (;;) {
    const base::IoResult got = src.Read(buf);
    if (got.n > 0) {
      if (auto r = (*w)->Write(std::span(buf.data(), got.n)); !r) return discard(r.error());
    }
    if (got.Eof() || (!got.err && got.n == 0)) break;
    if (got.err) return discard(*got.err);
  }
  if (auto r = (*w)->Close(); !r) return discard(r.error());
  if (::fsync(tmp->fd.Get()) != 0) return discard(base::SysError("sync " + tmp_name));
  if (auto r = tmp->fd.Close(); !r) return discard(r.error().Wrap(tmp_name));
  (void)src.Close();
  KeepTime(tmp->path, st);
  if (::rename(tmp->path.c_str(), path.c_str()) != 0) {
    return discard(base::SysError("rename " + tmp_name + " " + path.string()));
  }
  base::SyncDir(path);
  return {};
}

}  // namespace

base::Result<bool> EncryptFile(const fs::path& path) {
  auto key = Active();
  if (!key || IsEncrypted(path)) return false;
  const auto st = StatOf(path);
  auto src = Open(path);
  if (!src) return base::Fail(src.error());
  if (auto r = RewriteAsStream(path, *key, **src, st); !r) return base::Fail(r.error());
  return true;
}

base::Result<bool> EncryptLines(const fs::path& path) {
  auto key = Active();
  if (!key) return false;
  auto data = base::ReadWholeFile(path);
  if (!data) return base::Fail(data.error());

  std::string out;
  out.reserve(data->size() + data->size() / 2);
  bool changed = false;
  std::string_view rest = *data;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) {
      if (line.starts_with('~')) {
        out.append(line);
      } else {
        out += key->SealLine(line);
        changed = true;
      }
      out += '\n';
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!changed) return false;

  const auto st = StatOf(path);
  if (auto r = detail::WriteAtomic(path, out); !r) return base::Fail(r.error());
  KeepTime(path, st);
  return true;
}

base::Result<> DecryptLines(const fs::path& path, base::Writer& target) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return base::Fail(base::SysError("open " + path.string()));

  std::string line;
  auto emit = [&]() -> base::Result<> {
    if (line.ends_with('\r')) line.pop_back();
    auto plain = OpenLine(line);
    line.clear();
    if (!plain) return {};  // a line that does not open is left out
    *plain += '\n';
    if (auto r = target.Write(*plain); !r) return base::Fail(r.error());
    return {};
  };
  auto too_long = [&] {
    return base::Fail(base::Error("строка длиннее 16 МиБ").Wrap(path.string()));
  };

  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("read " + path.string()));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      if (line.size() + nl >= kMaxLine) return too_long();
      line.append(chunk.substr(0, nl));
      if (auto r = emit(); !r) return r;
      chunk.remove_prefix(nl + 1);
    }
    if (line.size() + chunk.size() >= kMaxLine) return too_long();
    line.append(chunk);
  }
  if (!line.empty()) return emit();  // the last line may lack its LF
  return {};
}

base::Result<bool> RepairFile(const fs::path& path) {
  auto key = Active();
  if (!key) return false;
  auto f = Open(path);
  if (!f) return base::Fail(f.error());
  // Plain files are never cut.
  if (!(*f)->Cut()) {
    (void)(*f)->Close();
    return false;
  }
  const auto st = StatOf(path);
  if (auto r = RewriteAsStream(path, *key, **f, st); !r) return base::Fail(r.error());
  return true;
}

base::Result<std::size_t> LineSplitter::Write(std::span<const std::uint8_t> data) {
  buf_.append(reinterpret_cast<const char*>(data.data()), data.size());
  std::size_t start = 0;
  for (std::size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (auto r = Emit(std::string_view(buf_).substr(start, nl - start)); !r) {
      buf_.erase(0, nl + 1);
      return base::Fail(r.error());
    }
  }
  buf_.erase(0, start);
  return data.size();
}

base::Result<> LineSplitter::Close() {
  auto emitted = Emit(buf_);
  buf_.clear();
  auto closed = w_->Close();
  if (!emitted) return emitted;
  return closed;
}

base::Result<> LineSplitter::Emit(std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return {};
  std::string out = IsSealedLine(line) ? std::string(line) : SealLine(line);
  out += '\n';
  if (auto r = w_->Write(Bytes(out)); !r) return base::Fail(r.error());
  return {};
}

std::unique_ptr<LineSplitter> NewLineSplitter(base::WriteCloser& w) {
  return std::make_unique<LineSplitter>(w);
}

}  // namespace orbalt::vault

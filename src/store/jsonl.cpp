#include "store/jsonl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file_writer.h"
#include "base/files.h"
#include "vault/key.h"
#include "vault/line.h"

namespace orbalt::store {

namespace {

constexpr std::size_t kReadChunk = std::size_t{256} << 10;

}  // namespace

namespace {

// Hands `fn` one line as the readers give it: a carriage return at its end dropped, an empty
// line skipped, a sealed one opened with `key` and skipped when it does not open.
template <class Fn>
void openedLine(const std::shared_ptr<const vault::Key>& key, std::string_view line, Fn&& fn) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return;
  if (!vault::IsSealedLine(line)) {
    fn(line);
    return;
  }
  if (!key) return;
  if (auto plain = key->OpenLine(line)) fn(*plain);
}

// Reads `fd` from byte `from` up to byte `size` (or its end, whichever comes first) without
// moving its position, and hands every line to `fn` as readJSONL does, passing over lines longer
// than `maxLine`; a last line without its line feed is delivered only with `partialLast`.
// Returns how many bytes past `from` were read up to and including the last line feed.
std::uint64_t scanLines(int fd, std::int64_t from, std::int64_t size, std::size_t maxLine, bool partialLast,
                        const std::function<void(std::string_view)>& fn) {
  // The key is taken once per file: it is only ever set, never changed, while the program runs.
  const std::shared_ptr<const vault::Key> key = vault::Active();
  auto deliver = [&](std::string_view line) { openedLine(key, line, fn); };

  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  std::string partial;    // the start of a line that goes on in the next chunk
  bool skipping = false;  // inside a line that has grown past the limit: dropped up to its end
  std::uint64_t read = 0, whole = 0;
  std::int64_t offset = from;
  while (offset < size) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - offset, kReadChunk));
    const ssize_t n = ::pread(fd, buf.get(), want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return whole;  // what came before has been delivered; a half-read line is not
    }
    if (n == 0) break;
    offset += n;
    std::string_view chunk(buf.get(), static_cast<std::size_t>(n));
    std::uint64_t at = read;
    read += static_cast<std::uint64_t>(n);
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (nl == std::string_view::npos) {
        if (!skipping) {
          if (partial.size() + piece.size() > maxLine) {
            skipping = true;
            std::string().swap(partial);
          } else {
            partial.append(piece);
          }
        }
        break;
      }
      chunk.remove_prefix(nl + 1);
      at += nl + 1;
      whole = at;
      if (skipping) {
        skipping = false;
      } else if (partial.empty()) {
        if (piece.size() <= maxLine) deliver(piece);
      } else {
        if (partial.size() + piece.size() <= maxLine) {
          partial.append(piece);
          deliver(partial);
        }
        partial.clear();
      }
    }
  }
  if (partialLast && !skipping && !partial.empty()) deliver(partial);
  return whole;
}

constexpr std::int64_t kToTheEnd = std::numeric_limits<std::int64_t>::max();

// The bytes a mark keeps of what comes just before its offset.
constexpr std::size_t kMarkTail = 64;

std::string tailBefore(int fd, std::uint64_t offset) {
  const std::uint64_t from = offset > kMarkTail ? offset - kMarkTail : 0;
  std::string out(offset - from, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The least a stretch of a file must hold to be read on a thread of its own.
constexpr std::int64_t kMinStretch = std::int64_t{1} << 20;

// Where the first line that starts at or after `at` begins: just past the next line feed
// before `end`, or `end` when there is none.
std::int64_t nextLineStart(int fd, std::int64_t at, std::int64_t end) {
  char buf[16 << 10];
  while (at < end) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end - at, sizeof buf));
    const ssize_t n = ::pread(fd, buf, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return end;
    if (const void* nl = std::memchr(buf, '\n', static_cast<std::size_t>(n))) {
      return at + (static_cast<const char*>(nl) - buf) + 1;
    }
    at += n;
  }
  return end;
}

struct stretchesRead {
  std::uint64_t whole = 0;  // bytes past the start up to and including the last line feed
  std::size_t counted = 0;  // stretches whose lines count
};

// scanLines over `fd` from `from` on, without a last line that lacks its line feed, in up to
// `parts` stretches of the first `size` bytes cut at line starts and read at once; the last
// stretch reads on to the end, as a single scan would.
stretchesRead scanStretches(int fd, std::int64_t from, std::int64_t size, std::size_t parts,
                            const std::function<void(std::size_t, std::string_view)>& fn) {
  std::vector<std::int64_t> cuts{from};
  const std::int64_t span = size - from;
  const std::int64_t n =
      std::clamp<std::int64_t>(span / kMinStretch, 1, static_cast<std::int64_t>(std::max<std::size_t>(parts, 1)));
  for (std::int64_t k = 1; k < n; ++k) {
    const std::int64_t cut = nextLineStart(fd, from + span * k / n, size);
    if (cut > cuts.back() && cut < size) cuts.push_back(cut);
  }
  std::vector<std::uint64_t> whole(cuts.size());
  std::vector<std::exception_ptr> errors(cuts.size());
  auto scan = [&](std::size_t k) {
    try {
      const std::int64_t end = k + 1 < cuts.size() ? cuts[k + 1] : kToTheEnd;
      whole[k] = scanLines(fd, cuts[k], end, kMaxJSONLine, false, [&fn, k](std::string_view line) { fn(k, line); });
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> others;
    others.reserve(cuts.size() - 1);
    for (std::size_t k = 1; k < cuts.size(); ++k) others.emplace_back(scan, k);
    scan(0);
  }
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  // Every stretch but the last ends just past a line feed, so it is read whole unless reading
  // failed; what follows a failure is not read, as in a single scan.
  stretchesRead out;
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    out.whole += whole[k];
    out.counted = k + 1;
    if (k + 1 < cuts.size() && cuts[k] + static_cast<std::int64_t>(whole[k]) != cuts[k + 1]) break;
  }
  return out;
}

}  // namespace

void readJSONL(const std::filesystem::path& path,
               const std::function<void(std::string_view)>& fn) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return;
  (void)scanLines(fd.Get(), 0, kToTheEnd, kMaxJSONLine, true, fn);
}

void readLines(int fd, std::int64_t size, std::size_t maxLine, const std::function<void(std::string_view)>& fn) {
  (void)scanLines(fd, 0, size, maxLine, true, fn);
}

void readJSONLSince(const std::filesystem::path& path, LinesMark& mark, const std::function<void()>& restart,
                    const std::function<void(std::string_view)>& fn,
                    const std::function<void(std::string_view)>& unfinished) {
  (void)readJSONLSince(
      path, mark, restart, 1, [&fn](std::size_t, std::string_view line) { fn(line); }, unfinished);
}

std::size_t readJSONLSince(const std::filesystem::path& path, LinesMark& mark, const std::function<void()>& restart,
                           std::size_t parts, const std::function<void(std::size_t, std::string_view)>& fn,
                           const std::function<void(std::string_view)>& unfinished) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (mark.size >= 0) restart();
    mark = LinesMark{};
    return 0;
  }
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  const auto dev = static_cast<std::uint64_t>(st.st_dev), ino = static_cast<std::uint64_t>(st.st_ino);
  const std::int64_t size = st.st_size;
  if (mark.size >= 0 && mark.dev == dev && mark.ino == ino && size == mark.size && mtime == mark.mtime) {
    if (unfinished && static_cast<std::int64_t>(mark.offset) < size) {
      (void)scanLines(fd.Get(), static_cast<std::int64_t>(mark.offset), size, kMaxJSONLine, true, unfinished);
    }
    return 0;
  }
  // Only growth of the same file is read on; anything else (a purge, an import or a restore
  // put another file in its place, or the file was cut) is read again from the start. The
  // bytes before the mark must still be the ones read, so that a new file that happens to get
  // the old one's inode back is not taken for it.
  const bool grew = mark.size >= 0 && mark.dev == dev && mark.ino == ino && size > mark.size &&
                    tailBefore(fd.Get(), mark.offset) == mark.tail;
  if (!grew) {
    if (mark.size >= 0) restart();
    mark = LinesMark{};
  }
  const stretchesRead got = scanStretches(fd.Get(), static_cast<std::int64_t>(mark.offset), size, parts, fn);
  mark.offset += got.whole;
  mark.dev = dev;
  mark.ino = ino;
  mark.size = size;
  mark.mtime = mtime;
  mark.tail = tailBefore(fd.Get(), mark.offset);
  // Only a last line without its line feed is left past the mark.
  if (unfinished) {
    (void)scanLines(fd.Get(), static_cast<std::int64_t>(mark.offset), kToTheEnd, kMaxJSONLine, true, unfinished);
  }
  return got.counted;
}

void readJSONLBackward(const std::filesystem::path& path,
                       const std::function<bool(std::string_view)>& fn) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::shared_ptr<const vault::Key> key = vault::Active();
  // Small reads: the newest records are usually all a reader wants of a file that may be long.
  constexpr std::size_t kBackChunk = std::size_t{16} << 10;
  std::unique_ptr<char[]> buf(new char[kBackChunk]);
  std::int64_t at = st.st_size;  // where the bytes in buf begin; those before it are still unread
  std::size_t got = 0;           // how many bytes buf holds
  std::int64_t end = -1;         // the line feed of the line being looked for; -1 before the last
  bool more = true;
  std::string whole;  // a line that began in an earlier read than the one that found its start
  // The line from `start` to `end`, read again at once when it does not lie in buf alone.
  auto deliver = [&](std::int64_t start) {
    const auto len = static_cast<std::size_t>(end - start);
    if (len > kMaxJSONLine) return;
    std::string_view line;
    if (end <= at + static_cast<std::int64_t>(got)) {
      line = std::string_view(buf.get() + (start - at), len);
    } else {
      whole.resize(len);
      for (std::size_t done = 0; done < len;) {
        const ssize_t n = ::pread(fd.Get(), whole.data() + done, len - done,
                                  start + static_cast<std::int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          more = false;  // a read error ends the file, as it does for the readers forwards
          return;
        }
        done += static_cast<std::size_t>(n);
      }
      line = whole;
    }
    openedLine(key, line, [&](std::string_view plain) { more = fn(plain); });
  };
  while (at > 0 && more) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(at, kBackChunk));
    const ssize_t n = ::pread(fd.Get(), buf.get(), want, at - static_cast<std::int64_t>(want));
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(want)) return;  // a read error, or the file was cut meanwhile
    at -= static_cast<std::int64_t>(want);
    got = want;
    for (std::size_t upto = want; more;) {
      const void* nl = ::memrchr(buf.get(), '\n', upto);
      if (nl == nullptr) break;
      upto = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.get());
      // Whatever follows the last line feed is a torn line and is passed over.
      if (end >= 0) deliver(at + static_cast<std::int64_t>(upto) + 1);
      end = at + static_cast<std::int64_t>(upto);
    }
  }
  if (at == 0 && end >= 0 && more) deliver(0);
}

base::Result<> appendJSONL(const std::filesystem::path& path, std::string_view line) {
  auto w = base::FileWriter::Open(path, base::FileWriter::Mode::kAppend);
  if (!w) return base::Fail(w.error());
  std::string out;
  struct stat st{};
  if (::fstat(w->Get(), &st) != 0) return base::Fail(base::SysError("stat " + w->Name()));
  if (st.st_size > 0) {
    char last = 0;
    ssize_t n;
    do {
      n = ::pread(w->Get(), &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Fail(base::SysError("read " + w->Name()));
    if (n == 1 && last != '\n') out.push_back('\n');
  }
  out += vault::SealLine(line);
  out.push_back('\n');
  auto written = w->Write(out);
  auto closed = w->Close();
  if (!written) return base::Fail(written.error());
  return closed;
}

std::filesystem::path monthFile(const std::filesystem::path& dir, base::Time t) {
  return dir / fmt::format("{:04d}-{:02d}.jsonl", t.Year(), t.Month());
}

void walkMonths(const std::filesystem::path& dir, base::Time from, base::Time to,
                const std::function<void(const std::filesystem::path&)>& fn) {
  const int offset = from.Offset();
  for (base::Time m = base::Time::Date(from.Year(), from.Month(), 1, 0, 0, 0, 0, offset);
       !m.After(to); m = base::Time::Date(m.Year(), m.Month() + 1, 1, 0, 0, 0, 0, offset)) {
    fn(monthFile(dir, m));
  }
}

}  // namespace orbalt::store

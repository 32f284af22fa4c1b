#include "audio/wav.h"

#include "base/modes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "vault/file.h"

namespace orbalt::audio {

namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v));
  put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (std::uint32_t(p[1]) << 8); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

std::uint32_t clamp32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Writes all of `data` at `offset`; the bytes written come back with the error, if any.
base::IoResult pwriteAll(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  base::IoResult r;
  while (r.n < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + r.n, data.size() - r.n,
                               static_cast<off_t>(offset + r.n));
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = base::SysError("запись WAV");
      break;
    }
    r.n += static_cast<std::size_t>(n);
  }
  return r;
}

}  // namespace

std::array<std::uint8_t, kWAVHeaderSize> WAVHeader(std::uint64_t n) {
  std::array<std::uint8_t, kWAVHeaderSize> h{};
  std::memcpy(&h[0], "RIFF", 4);
  put32(&h[4], clamp32(36 + n));
  std::memcpy(&h[8], "WAVEfmt ", 8);
  put32(&h[16], 16);
  put16(&h[20], 1);      // PCM
  put16(&h[22], 1);      // mono
  put32(&h[24], 8000);   // samples per second
  put32(&h[28], 16000);  // bytes per second
  put16(&h[32], 2);      // bytes per sample frame
  put16(&h[34], 16);     // bits per sample
  std::memcpy(&h[36], "data", 4);
  put32(&h[40], clamp32(n));
  return h;
}

base::Result<std::unique_ptr<WAVWriter>> CreateWAV(const std::filesystem::path& path) {
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, base::FileMode()));
  if (!fd.Valid()) return base::Fail(base::SysError("создание " + path.string()));
  (void)base::ApplyFileMode(fd.Get());
  const auto h = WAVHeader(0);
  if (auto r = pwriteAll(fd.Get(), h, 0); r.err) return base::Fail(*r.err);
  std::unique_ptr<WAVWriter> w(new WAVWriter());
  w->f_ = std::move(fd);
  return w;
}

base::Result<std::unique_ptr<WAVWriter>> NewWAVStream(std::unique_ptr<base::WriteCloser> s) {
  const auto h = WAVHeader(0);
  if (auto r = s->Write(h); !r) {
    (void)s->Close();
    return base::Fail(r.error());
  }
  std::unique_ptr<WAVWriter> w(new WAVWriter());
  w->seq_ = std::move(s);
  return w;
}

WAVWriter::~WAVWriter() {
  // An unclosed writer still completes its file rather than leave the header at size 0.
  (void)Close();
}

base::IoResult WAVWriter::Write(std::span<const std::uint8_t> pcm) {
  std::lock_guard g(mu_);
  if (closed_) return {0, base::ErrClosed.Wrap("запись WAV")};
  base::IoResult r;
  if (seq_) {
    auto w = seq_->Write(pcm);
    if (w) {
      r.n = *w;
    } else {
      r.err = w.error();
    }
  } else {
    r = pwriteAll(f_.Get(), pcm, kWAVHeaderSize + size_);
  }
  size_ += r.n;
  return r;
}

base::Result<> WAVWriter::Close() {
  std::lock_guard g(mu_);
  if (closed_) {
    if (closeErr_) return base::Fail(*closeErr_);
    return {};
  }
  closed_ = true;
  base::Result<> res;
  if (seq_) {
    res = seq_->Close();
  } else if (f_.Valid()) {
    const auto h = WAVHeader(size_);
    if (auto r = pwriteAll(f_.Get(), h, 0); r.err) {
      f_.Reset();
      res = base::Fail(*r.err);
    } else {
      res = f_.Close();
    }
  }
  if (!res) closeErr_ = res.error();
  return res;
}

double WAVWriter::Seconds() const {
  std::lock_guard g(mu_);
  return static_cast<double>(size_) / 16000;
}

std::uint64_t WAVWriter::Size() const {
  std::lock_guard g(mu_);
  return size_;
}

namespace {

base::Result<std::vector<std::uint8_t>> parseWAV(std::span<const std::uint8_t> b) {
  const std::size_t len = b.size();
  if (len < kWAVHeaderSize || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return base::Fail(ErrNotWAV);
  }
  std::uint32_t channels = 0, rate = 0, bits = 0;
  std::size_t pos = 12;
  while (len - pos >= 8) {
    const std::uint8_t* chunk = b.data() + pos;
    const std::size_t body = pos + 8;
    const std::size_t size = std::min<std::size_t>(le32(chunk + 4), len - body);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      channels = le16(chunk + 10);
      rate = le32(chunk + 12);
      bits = le16(chunk + 22);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (rate != 8000 || channels != 1 || bits != 16) return base::Fail(ErrWAVFormat);
      return std::vector<std::uint8_t>(b.begin() + body, b.begin() + body + size);
    }
    // A chunk of odd size is followed by one padding byte.
    pos = body + size + (size % 2);
    if (pos > len) break;
  }
  return base::Fail(ErrWAVNoData);
}

}  // namespace

base::Result<std::vector<std::uint8_t>> ReadWAV(const std::filesystem::path& path) {
  auto data = vault::ReadFile(path);
  if (!data) return base::Fail(data.error());
  return parseWAV(std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size()));
}

}  // namespace orbalt::audio

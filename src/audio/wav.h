// The system's WAV format: RIFF, PCM, 8000 Hz, mono, 16 bits, the same audio as every live path.
// The writer serves recordings (a plain file whose header is completed on Close, or an
// encrypting stream that cannot seek back); the reader serves the configured sounds.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/io.h"

namespace orbalt::audio {

inline const base::Error ErrNotWAV = base::Error::Sentinel("это не WAV-файл");
inline const base::Error ErrWAVFormat = base::Error::Sentinel("нужен WAV 8000 Гц, 16 бит, моно");
inline const base::Error ErrWAVNoData = base::Error::Sentinel("в WAV нет данных");

inline constexpr std::size_t kWAVHeaderSize = 44;

// The 44-byte header for `n` bytes of audio. The two size fields are 32 bits wide: a longer
// recording gets them clamped at their largest value instead of wrapped.
std::array<std::uint8_t, kWAVHeaderSize> WAVHeader(std::uint64_t n);

// One WAV file being written; its operations may be called from several threads.
class WAVWriter {
 public:
  WAVWriter(const WAVWriter&) = delete;
  WAVWriter& operator=(const WAVWriter&) = delete;
  ~WAVWriter();

  // Appends PCM; the count of bytes written grows by what was written even when an error
  // comes with it.
  base::IoResult Write(std::span<const std::uint8_t> pcm);
  // A stream is closed and its result returned; a plain file first gets its header with the
  // final size. Later calls return the first call's result.
  base::Result<> Close();
  // Audio written so far, in seconds.
  double Seconds() const;
  std::uint64_t Size() const;

 private:
  friend base::Result<std::unique_ptr<WAVWriter>> CreateWAV(const std::filesystem::path&);
  friend base::Result<std::unique_ptr<WAVWriter>> NewWAVStream(std::unique_ptr<base::WriteCloser>);
  WAVWriter() = default;

  mutable std::mutex mu_;
  base::Fd f_;                               // a plain file, or
  std::unique_ptr<base::WriteCloser> seq_;  // a sequential stream
  std::uint64_t size_ = 0;
  bool closed_ = false;
  std::optional<base::Error> closeErr_;
};

// A new plain file (mode 0600, truncated when it exists) with a header for size 0 written at
// once; nothing is left open on failure.
base::Result<std::unique_ptr<WAVWriter>> CreateWAV(const std::filesystem::path& path);
// A writer over a sequential stream (the encrypted data-file stream of a recording), after the
// header with size 0 was written to it; the stream is closed again on failure. The header is
// never corrected (RIFF 36, data 0): readers rebuild the sizes from the plaintext size.
base::Result<std::unique_ptr<WAVWriter>> NewWAVStream(std::unique_ptr<base::WriteCloser> w);

// The audio of a WAV file (plain or encrypted) in the system's format.
base::Result<std::vector<std::uint8_t>> ReadWAV(const std::filesystem::path& path);

}  // namespace orbalt::audio

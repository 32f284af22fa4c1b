// The two-sided call recorder: side A and side B are mixed into one mono WAV file, one 20 ms
// frame a tick on the media clock. The clock only mixes; writing (and encrypting, when a data
// key is loaded) happens on the process's one recording writer thread, which takes what each
// recording has gathered every 100 ms, so the clock never waits for the disk and a recorded
// call costs no thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/wav.h"
#include "base/error.h"
#include "media/media_clock.h"

namespace orbalt::media {

class RecordingWriter;
struct RecordingOutput;

class Recorder {
 public:
  // What Close reports: the recording's length and the first write or close error, so that a
  // recording that failed is not taken for a good one.
  struct Result {
    double seconds = 0;
    std::optional<base::Error> err;
  };

  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  // Audio of each side (16-bit PCM); each side keeps at most 1 s not yet mixed, dropping its
  // oldest audio beyond that.
  void A(std::span<const std::uint8_t> pcm);
  void B(std::span<const std::uint8_t> pcm);
  // Stops mixing after a final drain of both sides, writes everything not yet written,
  // completes the file and reports the result; later calls report the same result. It waits
  // for the disk: never call it on the media clock.
  Result Close();

 private:
  friend base::Result<std::shared_ptr<Recorder>> NewRecorder(std::unique_ptr<audio::WAVWriter>,
                                                             std::shared_ptr<MediaClock>);
  Recorder(std::unique_ptr<audio::WAVWriter> w, std::shared_ptr<MediaClock> clock);

  void add(std::vector<std::uint8_t>& side, std::span<const std::uint8_t> pcm);
  // One mixing pass: up to one frame of each side, mixed and handed to the output; false when
  // there was nothing to mix. Outside a final pass nothing is mixed until a side holds a whole
  // frame.
  bool flush(bool final);

  std::shared_ptr<RecordingWriter> disk_;
  std::shared_ptr<RecordingOutput> out_;  // shared with the writer thread
  std::shared_ptr<MediaClock> clock_;
  std::uint64_t tick_ = 0;
  // Touched by the clock's passes only.
  std::optional<MediaClock::TimePoint> lastDue_;
  std::size_t owed_ = 0;  // passes whose frame is still to be mixed

  // Lock order: closeMu_, then the output's write lock, then mu_ or the output's own lock
  // (never both).
  std::mutex closeMu_;  // serialises Close
  std::optional<Result> result_;
  // Guards the sides, which keep what arrives after Close (bounded) and never write it.
  std::mutex mu_;  // never held while mixing or writing
  std::vector<std::uint8_t> a_, b_;
};

// A recorder writing to `path` (its folder must exist): an encrypted stream when a data key is
// loaded, else a plain WAV file; mixing runs on `clock` (the process's media clock when null).
base::Result<std::shared_ptr<Recorder>> NewRecorder(const std::filesystem::path& path,
                                                    std::shared_ptr<MediaClock> clock = nullptr);
// The same into a writer the caller made.
base::Result<std::shared_ptr<Recorder>> NewRecorder(std::unique_ptr<audio::WAVWriter> w,
                                                    std::shared_ptr<MediaClock> clock = nullptr);

}  // namespace orbalt::media

// The computer's sound card as the desk phone uses it: 16-bit little-endian mono PCM at 8000 Hz
// both ways, in 20 ms buffers of 320 bytes, the frames of the embedded user agent. The phone
// makes a fresh device object for each call and closes it when the call's sound ends, so the
// card is held only around calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orbalt::platform {

// Microphone audio, 320 bytes at a time, called on the device's recording task: it must not
// close the same device, whose Close waits for that task.
using MicFn = std::function<void(std::span<const std::uint8_t> pcm)>;

class Audio {
 public:
  virtual ~Audio() = default;
  // Drops all audio waiting to be played.
  virtual void Clear() = 0;
  // Stops and releases the devices; once, later calls do nothing. Not from the microphone
  // callback.
  virtual void Close() = 0;
  // Queues audio for playback; harmless before Start and after Close.
  virtual void Play(std::span<const std::uint8_t> pcm) = 0;
  // Opens the devices and starts playback and recording. A direction that opened keeps working
  // when the other failed; the error then names the failed ones, playback first, one a line.
  virtual base::Result<> Start(MicFn mic) = 0;
};

using AudioFactory = std::function<std::shared_ptr<Audio>()>;

// A new, not yet started device object on the ALSA devices named (the system's default ones
// unless a test names others).
std::shared_ptr<Audio> NewAudio(std::string playback = "default", std::string capture = "default");

// What a failure to open the device `name` says, by the system's error number.
base::Error DeviceError(std::string_view name, int err);

// Audio waiting to be played, oldest first. When audio comes faster than the card plays it, the
// oldest goes: never more than half a second stays queued, and samples stay whole.
class PlaybackQueue {
 public:
  static constexpr std::size_t kCap = 8000;

  void Push(std::span<const std::uint8_t> pcm);
  // Moves up to out.size() bytes from the front into `out` and fills the rest with zeros.
  void Fill(std::span<std::uint8_t> out);
  void Clear() { q_.clear(); }
  const std::vector<std::uint8_t>& Bytes() const { return q_; }

 private:
  std::vector<std::uint8_t> q_;
};

}  // namespace orbalt::platform

// The paced player and reader of one serial voice port (a GSM modem's raw PCM port). The port
// has no clock the system can see, so the writer paces it by wall time: one 20 ms frame per
// 20 ms, catching up at most 3 frames per tick and giving up lost time after 1 s of lag. The
// reader cuts whatever sizes the port delivers into whole 20 ms frames.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"

namespace orbalt::audio {

inline constexpr std::size_t kFrameBytes = 320;  // 20 ms of 16-bit PCM at 8000 Hz

class Pump {
 public:
  using FrameFn = std::function<void(std::vector<std::uint8_t> frame)>;

  // `fd` is the voice port: a byte-stream descriptor (a termios descriptor on Linux) that the
  // pump reads and writes in non-blocking mode. The owner keeps it and closes it after Stop.
  explicit Pump(int fd, base::Clock& clock = base::SystemClock());
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;
  ~Pump();

  // Called on the pump's read thread with every whole frame read from the port. Set before Start.
  FrameFn OnRead;

  // Queues audio to play, without limit (announcements, tones).
  void Play(std::span<const std::uint8_t> pcm);
  // Queues audio, then drops the oldest bytes beyond `limit` (whole samples): live audio from a
  // faster peer keeps a bounded delay.
  void PlayLimited(std::span<const std::uint8_t> pcm, std::size_t limit);
  void Clear();
  std::size_t Queued() const;

  // Starts the read and the write thread.
  base::Result<> Start();
  // Signals both threads, waits for them to end, and only then returns, so the owner may close
  // the port afterwards without closing it under a blocked reader. Idempotent.
  void Stop();

 private:
  void readLoop(std::stop_token st);
  void writeLoop(std::stop_token st);
  std::vector<std::uint8_t> nextFrame();
  bool writeAll(std::span<const std::uint8_t> frame, std::stop_token st);
  // Waits until `fd` is ready for `events` or the pump stops; false on stop or error.
  bool waitFor(short events, std::stop_token st);

  const int fd_;
  base::Clock& clock_;
  base::Fd wake_;  // eventfd: wakes a thread blocked on the port when stopping
  mutable std::mutex mu_;
  std::deque<std::uint8_t> queue_;
  std::mutex runMu_;  // serialises Start and Stop
  bool started_ = false;
  bool stopped_ = false;
  std::jthread reader_, writer_;
};

inline std::unique_ptr<Pump> NewPump(int fd, base::Clock& clock = base::SystemClock()) {
  return std::make_unique<Pump>(fd, clock);
}

}  // namespace orbalt::audio

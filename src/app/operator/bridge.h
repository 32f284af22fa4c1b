// The sending side of one browser attached to a softphone bridge: everything the agent and the
// bridge send to that browser goes through one queue and one task, so that no callback of the
// agent ever waits on the browser. The task also pings the browser every 20 s.
//
// Far-end audio is dropped oldest first once more than half a second of it waits; text messages
// (the agent's state, errors) are never dropped and keep their order with the audio.
//
// Lock: `mu_` guards the queue and is held for queue work only, never while writing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace orbalt::ws {
class Conn;
}
namespace orbalt::media {
class MediaClock;
}

namespace orbalt::app {

class opLink {
 public:
  // Half a second of 16-bit PCM at 8000 Hz.
  static constexpr std::size_t kAudioBehind = 8000;
  static constexpr std::chrono::seconds kPingEvery{20};

  // Starts the task; pings run on `clock`.
  opLink(std::shared_ptr<ws::Conn> conn, base::Clock& clock);
  ~opLink();
  opLink(const opLink&) = delete;
  opLink& operator=(const opLink&) = delete;

  // Queue a text message, or a copy of a piece of audio; after Finish or Close nothing is
  // queued. Both only take the queue's lock: the media loop may call Audio.
  void Text(std::string text);
  void Audio(std::span<const std::uint8_t> pcm);
  // The last message: once it and everything before it are written, the connection closes.
  void Finish(std::string text);
  // Stops the task, dropping what waits, and joins it. Idempotent.
  void Close();

  const std::shared_ptr<ws::Conn>& Conn() const { return conn_; }
  // Pieces of audio dropped because the browser fell behind.
  std::uint64_t Dropped();

 private:
  struct item {
    bool audio = false;
    std::string data;
  };
  void run(std::stop_token stop);

  const std::shared_ptr<ws::Conn> conn_;
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<item> q_;
  std::size_t audioBytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool finishing_ = false;
  std::jthread task_;  // last: it starts once everything above is in place
};

// The browser's microphone on its way to the agent. The pages send one 20 ms frame a message,
// which goes on at once. A longer message (up to the 1 MiB a WebSocket message may hold) would
// leave as one burst of RTP packets: it is cut to its newest half second, like the far end's
// sound the browser may fall behind by, and leaves one frame each tick of the media clock. While
// any of it waits, later messages queue behind it, so the sound keeps its order. The pages go on
// at the clock's rate, so such a backlog would never shrink and the far end would hear the
// operator late for the rest of the call: a frame that comes while two frames or more wait
// pushes out as much of the oldest sound, and half a second is gone within a second.
//
// Lock: `mu_` guards the backlog; the sink is called outside it, on the reader's thread for a
// frame that goes at once and on the media clock for the backlog, never on both at a time.
class opUplink {
 public:
  static constexpr std::size_t kFrame = 320;  // 20 ms of 16-bit PCM at 8000 Hz
  static constexpr std::size_t kBehind = opLink::kAudioBehind;
  // What may wait once the pages send at the clock's rate again: the frame just come and one.
  static constexpr std::size_t kNormal = 2 * kFrame;
  using Sink = std::function<void(std::span<const std::uint8_t> pcm)>;

  opUplink(std::shared_ptr<media::MediaClock> clock, Sink sink);
  ~opUplink();
  opUplink(const opUplink&) = delete;
  opUplink& operator=(const opUplink&) = delete;

  void Write(std::span<const std::uint8_t> pcm);
  // Takes the work off the media clock, waiting for a tick that runs it; the backlog is
  // dropped. Idempotent.
  void Close();

 private:
  void tick();

  const std::shared_ptr<media::MediaClock> clock_;
  const Sink sink_;
  std::mutex mu_;
  std::vector<std::uint8_t> backlog_;
  bool paced_ = false;  // from a long message until a tick finds the backlog empty
  bool closed_ = false;
  std::uint64_t work_ = 0;
};

}  // namespace orbalt::app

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
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "base/clock.h"

namespace orbalt::ws {
class Conn;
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

}  // namespace orbalt::app

// Audio channels and bridges: the channel of a SIP leg (its 20 ms sender on the media clock),
// the channel of a GSM modem's voice port (through the audio pump), the two-party bridge with
// hold music and recording taps, looped playback, and the opening of an answered line's audio.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>

#include "audio/pump.h"
#include "base/error.h"
#include "base/sync.h"
#include "media/dtmf.h"
#include "media/media_clock.h"
#include "media/recorder.h"
#include "media/tones.h"
#include "pbx/line.h"
#include "rtp/session.h"

namespace orbalt::pbx {

using PCM = media::PCM;

inline constexpr std::size_t kFeedLimit = 2560;  // 160 ms: the most live audio a queue holds
inline constexpr std::size_t kDigitQueue = 32;

// The channel of one SIP leg. It knows the leg only through what it needs at every tick: the
// RTP session and the payload type in use, which the leg sets whenever it changes.
class sipChan : public channel, public std::enable_shared_from_this<sipChan> {
 public:
  ~sipChan() override;

  DigitChan& digits() override;
  void feed(Frame pcm) override;
  void play(Frame pcm) override;
  std::size_t queued() override;
  void setSink(Sink sink) override;
  void stopPlay() override;

  // The G.711 payload type of the leg: 0 (PCMU) or 8 (PCMA).
  void setPT(int pt);
  int pt() const;
  // Once: starts sending one frame every 20 ms on the media clock (silence when nothing is
  // queued). Nothing is sent before.
  void run();
  // Once: stops the sender for good; when it returns the sender is not running.
  void halt();
  // A received audio packet: decoded and handed to the sink (payload types 0 and 8 only).
  void fromRTP(int pt, std::span<const std::uint8_t> payload);
  // Offers a key to the digit queue without waiting; false when dropped (32 waiting).
  bool digit(char key);

 private:
  friend std::shared_ptr<sipChan> newSIPChan(std::shared_ptr<rtp::Session>,
                                             std::shared_ptr<media::MediaClock>);
  sipChan(std::shared_ptr<rtp::Session> rtp, std::shared_ptr<media::MediaClock> clock);
  // One tick of the sender, on the media clock.
  void send();

  const std::shared_ptr<rtp::Session> rtp_;
  const std::shared_ptr<media::MediaClock> clock_;
  std::atomic<int> pt_{0};
  std::mutex mu_;  // guards queue_; taken alone, never across I/O
  std::deque<std::uint8_t> queue_;
  std::atomic<std::shared_ptr<const Sink>> sink_;
  DigitChan dig_{kDigitQueue};
  std::mutex runMu_;  // serialises run and halt
  bool started_ = false;
  bool halted_ = false;
  std::uint64_t work_ = 0;  // the sender on the media clock; 0 while none runs
};

// A new, idle channel sending on `rtp`, ticking on `clock`; payload type 0 until set.
std::shared_ptr<sipChan> newSIPChan(std::shared_ptr<rtp::Session> rtp,
                                    std::shared_ptr<media::MediaClock> clock);

}  // namespace orbalt::pbx

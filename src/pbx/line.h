// The outside lines as the engine sees them (GSM modems from the modem pool, the channels of the
// engine's own SIP trunks) and the audio channels every live path ends in.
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
#include "base/files.h"
#include "base/sync.h"

namespace orbalt::pbx {

// One frame of received audio: 16-bit little-endian mono PCM at 8000 Hz (320 bytes are 20 ms).
using Frame = std::span<const std::uint8_t>;
// The function a channel hands every frame heard from its party to. It runs on the task that
// received the audio (a pump's read thread, the media I/O loop) and must only queue.
using Sink = std::function<void(Frame frame)>;
// Keypad characters pressed by a channel's party: "0"-"9", "*", "#", "A"-"D".
using DigitChan = base::Chan<char>;

// One end of a live audio path.
class channel {
 public:
  virtual ~channel() = default;
  virtual DigitChan& digits() = 0;
  // Live audio: the play queue is kept at most 2560 bytes (160 ms) long, oldest dropped.
  virtual void feed(Frame pcm) = 0;
  // Prompts, tones, music: queued without a limit.
  virtual void play(Frame pcm) = 0;
  virtual std::size_t queued() = 0;
  // The newest sink wins; an empty function switches delivery off. Any task, any time.
  virtual void setSink(Sink sink) = 0;
  virtual void stopPlay() = 0;
};

// The channel of an outside line; close releases what it holds and may be called again.
class lineChan : public channel {
 public:
  virtual void close() = 0;
};

// A line that brings its own audio channel instead of a voice port (the SIP trunk channels).
class chanOpener {
 public:
  virtual ~chanOpener() = default;
  virtual base::Result<std::shared_ptr<lineChan>> openChan() = 0;
};

// One outside line. GSM modems implement it in the modem pool; SIP trunk channels in the engine.
class Line {
 public:
  virtual ~Line() = default;
  // Answers the incoming call ringing on the line.
  virtual base::Result<> Answer() = 0;
  // Starts an outgoing call; progress arrives as line events.
  virtual base::Result<> Dial(std::string_view number) = 0;
  virtual base::Result<> Hangup() = 0;
  // A modem's IMEI, or a trunk's identifier (shared by all its channels).
  virtual std::string ID() const = 0;
  virtual std::string Name() const = 0;
  // The modem's raw voice port, a byte stream of 8 kHz 16-bit mono PCM (a termios descriptor).
  virtual base::Result<base::Fd> OpenVoicePort() = 0;
  virtual base::Result<> SendDTMF(char key) = 0;
  virtual base::Result<> StartVoiceStream() = 0;
  // Whether the line can take a new outgoing call now.
  virtual bool Usable() = 0;
};

// What only SIP trunk channels can tell about themselves; the engine finds it by dynamic_cast.
class trunkLine {
 public:
  virtual ~trunkLine() = default;
  // The channel holds a call. Called with the engine mutex held (the channel's lock comes after).
  virtual bool busy() = 0;
  // The trunk's dial rules accept the number with the extension as caller number.
  virtual bool accepts(std::string_view number, std::string_view ext) = 0;
  // Dial in place of Line's: places an outbound call for the calling extension (empty for
  // none), whose name and number the trunk shows as its caller identity allows.
  virtual base::Result<> DialFrom(std::string_view number, std::string_view ext) = 0;
  // The inbound call this channel has reported with LineIncoming could not claim it: the
  // channel refuses the call to the provider (486) and frees itself, reporting nothing more.
  // Best called before HandleLineEvent returns, on the same task; later it still refuses a call
  // that rings on the channel unanswered.
  virtual void claimRefused() = 0;
};

enum LineEventType : int {
  LineIncoming = 0,  // a new incoming call; Number is the caller, empty when unknown
  LineRinging = 1,   // the far end of an outgoing call is ringing
  LineAnswered = 2,  // the far end answered
  LineEnded = 3,     // the call ended; Cause is the Q.850 cause, Detail a text
};

struct LineEvent {
  std::shared_ptr<pbx::Line> Line;
  LineEventType Type = LineIncoming;
  std::string Number;
  int Cause = 0;
  std::string Detail;
};

// Whatever has claimed a line and receives its events: an external call or a dial-and-play
// call. lineEvent runs on the reporting task (the modem pool's loop, a trunk's task) and must
// not block it for long.
class lineCall {
 public:
  virtual ~lineCall() = default;
  virtual void lineEvent(const LineEvent& ev) = 0;
};

}  // namespace orbalt::pbx

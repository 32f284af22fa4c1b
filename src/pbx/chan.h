// Audio channels and bridges: the channel of a SIP leg (its 20 ms sender on the media clock),
// the channel of a GSM modem's voice port (through the audio pump), the two-party bridge with
// hold music and recording taps, looped playback, and the opening of an answered line's audio.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>

#include "audio/pump.h"
#include "audio/ring.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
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

// Offered a received packet's G.711 codes as they came (payload type, codes) before they are
// decoded; true when it took them, and then nothing is decoded for the sink.
using CodedSink = std::function<bool(int pt, std::span<const std::uint8_t> codes)>;

// What a channel hands the frames heard from its party to: the PCM sink, and for a SIP channel
// in a bridge that may pass the codes through, the coded one tried first.
struct sinks {
  Sink pcm;
  CodedSink coded;
};

// Where a channel hands the frames heard from its party: a frame delivered while the functions
// are replaced goes to the old or the new ones, never to both. The lock is held only to copy or
// swap the pointer, never while a function runs or goes, so the receiving task never waits
// behind anything else. (The standard's atomic shared pointer of g++ 12 releases its inner lock
// after a load without ordering, which is a data race with the next store.)
class sinkSlot {
 public:
  void set(Sink sink, CodedSink coded = {}) {
    std::shared_ptr<const sinks> fn =
        sink ? std::make_shared<const sinks>(sinks{std::move(sink), std::move(coded)}) : nullptr;
    std::lock_guard g(mu_);
    fn_.swap(fn);
  }
  // The installed functions, kept alive by the caller for as long as they run; null for none.
  std::shared_ptr<const sinks> get() const {
    std::lock_guard g(mu_);
    return fn_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const sinks> fn_;
};

// A piece of 20 ms work on the media clock that starts at most once and, once stopped, never
// runs again; in between it may be paused and resumed.
class clockWork {
 public:
  // A null clock means the process's media clock.
  explicit clockWork(std::shared_ptr<media::MediaClock> clock) : clock_(std::move(clock)) {}
  ~clockWork() { stop(); }
  clockWork(const clockWork&) = delete;
  clockWork& operator=(const clockWork&) = delete;

  // Adds the work to the clock, unless it was started or stopped before.
  void start(media::MediaClock::Work w, media::WorkOptions o = {});
  // Skips the work from its next turn on, or runs it again (see MediaClock::Pause).
  void pause(bool paused);
  // Once: removes the work, and when a tick of it is running on another thread, waits for the
  // tick to end.
  void stop();

 private:
  std::mutex mu_;  // guards the fields below; never held while waiting for a tick
  std::shared_ptr<media::MediaClock> clock_;
  bool started_ = false;
  bool stopped_ = false;
  std::uint64_t id_ = 0;  // 0 while nothing is on the clock
};

// The channel of one SIP leg. It knows the leg only through what it needs at every tick: the
// RTP session and the payload type in use, which the leg sets whenever it changes.
//
// Its queue holds PCM, or, while a bridge passes another SIP leg's audio through in the same
// codec, that codec's bytes as received (one per sample), which the sender sends as they are.
// Whatever queues PCM (music, a mixer, a bridge that decodes) first decodes the queued codes in
// place, so what the party hears is the same sample for sample, in the same order, either way.
class sipChan : public channel, public std::enable_shared_from_this<sipChan> {
 public:
  ~sipChan() override;

  DigitChan& digits() override;
  void feed(Frame pcm) override;
  void play(Frame pcm) override;
  std::size_t queued() override;
  void setSink(Sink sink) override;
  void stopPlay() override;
  // Installs both sinks at once (see sinks); setSink installs the PCM one alone.
  void setSinks(Sink pcm, CodedSink coded);
  // Queues received codes of payload type `pt` to be sent as they are, under the same limit
  // as feed; false, and nothing queued, when `pt` is not the payload type this channel sends
  // or the queue holds more than live audio (a prompt), so the caller decodes and feeds.
  bool feedCoded(int pt, std::span<const std::uint8_t> codes);
  // The queue holds codes passed through (for tests and traces).
  bool passing();

  // The G.711 payload type of the leg: 0 (PCMU) or 8 (PCMA).
  void setPT(int pt);
  int pt() const;
  // Once: starts sending one frame every 20 ms on the media clock (silence when nothing is
  // queued). Nothing is sent before.
  void run();
  // Once: stops the sender for good; when it returns the sender is not running.
  void halt();
  // Requested by halt: whoever waits for the party's keys stops waiting.
  std::stop_token stopped() const { return stop_.get_token(); }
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
  // The queue back to PCM: the codes held decoded in place.
  void toPCMLocked();

  const std::shared_ptr<rtp::Session> rtp_;
  std::atomic<int> pt_{0};
  std::mutex mu_;  // guards queue_ and coded_; taken alone, never across I/O
  int coded_ = -1;  // the payload type whose codes queue_ holds; -1: it holds PCM
  // Room for a full feed queue and a frame more: live audio never allocates. Prompts grow it;
  // stopPlay gives the memory back.
  audio::Ring queue_{kFeedLimit + audio::kFrameBytes};
  sinkSlot sink_;
  DigitChan dig_{kDigitQueue};
  std::stop_source stop_;
  clockWork sender_;
};

// A new, idle channel sending on `rtp`, ticking on `clock`; payload type 0 until set.
std::shared_ptr<sipChan> newSIPChan(std::shared_ptr<rtp::Session> rtp,
                                    std::shared_ptr<media::MediaClock> clock);

// The channel of a GSM modem's voice port: the audio pump plays into the port and cuts what
// the port delivers into frames, which go through the keypad detector to the sink on the
// pump's read thread.
class gsmChan : public lineChan {
 public:
  // Closes the channel. The owner normally has done so already: the last reference must not go
  // on the channel's own pump thread (from inside its sink), which cannot join itself.
  ~gsmChan() override;

  DigitChan& digits() override;
  void feed(Frame pcm) override;
  void play(Frame pcm) override;
  std::size_t queued() override;
  void setSink(Sink sink) override;
  void stopPlay() override;
  // Once: stops the pump, which wakes and joins both of its threads, and only then closes the
  // voice port, so no thread of ours is left on a descriptor number the system may hand out
  // again. It neither hangs up nor ends the call; that goes through the line.
  void close() override;

  const std::shared_ptr<pbx::Line>& line() const { return line_; }

 private:
  friend base::Result<std::shared_ptr<gsmChan>> openGSM(const std::shared_ptr<pbx::Line>& line,
                                                        base::Clock& clock);
  gsmChan(std::shared_ptr<pbx::Line> line, base::Fd port, base::Clock& clock);
  // Every frame the pump reads, on its read thread.
  void heard(Frame frame);

  const std::shared_ptr<pbx::Line> line_;
  base::Fd port_;     // declared before the pump: still open while the pump's threads run
  audio::Pump pump_;
  media::DTMFDetector det_;  // the pump's read thread only
  DigitChan dig_{kDigitQueue};
  sinkSlot sink_;
  std::once_flag once_;
};

// Opens the line's voice port, starts the pump over it (paced on `clock`) and switches the
// modem's audio over to the port; the port's error as it comes when it cannot be opened.
base::Result<std::shared_ptr<gsmChan>> openGSM(const std::shared_ptr<pbx::Line>& line,
                                               base::Clock& clock = base::SystemClock());
// The audio of an answered outside line: the channel a line brings itself (a SIP trunk
// channel), else its voice port as a GSM channel. On an error no channel is open.
base::Result<std::shared_ptr<lineChan>> openLine(const std::shared_ptr<pbx::Line>& line,
                                                 base::Clock& clock = base::SystemClock());

// The SIP channel of a trunk leg handed out as the channel of a trunk line. Closing it does
// nothing: the trunk ends the leg, and the leg stops its channel.
class trunkChan : public lineChan {
 public:
  explicit trunkChan(std::shared_ptr<sipChan> chan) : chan_(std::move(chan)) {}

  DigitChan& digits() override { return chan_->digits(); }
  void feed(Frame pcm) override { chan_->feed(pcm); }
  void play(Frame pcm) override { chan_->play(pcm); }
  std::size_t queued() override { return chan_->queued(); }
  void setSink(Sink sink) override { chan_->setSink(std::move(sink)); }
  void stopPlay() override { chan_->stopPlay(); }
  void close() override {}

  const std::shared_ptr<sipChan>& sip() const { return chan_; }

 private:
  const std::shared_ptr<sipChan> chan_;
};

class bridge;

// One side's hold on a bridge, read and set like an atomic flag. Setting it also runs the
// bridge's hold music on the media clock while either side holds and pauses it while neither
// does: a conversation nobody holds costs the clock next to nothing for its music.
class holdFlag {
 public:
  holdFlag(const holdFlag&) = delete;
  holdFlag& operator=(const holdFlag&) = delete;
  void store(bool on);
  holdFlag& operator=(bool on) {
    store(on);
    return *this;
  }
  bool load() const { return flag_.load(); }

 private:
  friend class bridge;
  holdFlag(bridge& br, std::atomic<bool>& flag) : br_(br), flag_(flag) {}
  bridge& br_;
  std::atomic<bool>& flag_;
};

// Two channels cross-connected: what A's party says is fed to B and the other way round, each
// side's audio also goes to the recorder, and a side that holds the conversation stops its
// audio reaching the other, who hears hold music instead.
//
// Between two SIP legs without a recorder the codes pass through while nobody holds and both
// legs use the same codec (see sipChan); anything else, music included, goes through PCM.
//
// The sinks on A and B hold what they touch (the other channel, the recorder, the hold flags)
// by shared reference, so a sink that is still running when the bridge is detached, or
// dropped, finishes safely; each sink holds only the other channel, never its own. The hold
// music ticks on the media clock and is removed from it before detach returns.
class bridge {
 private:
  struct holds {
    std::atomic<bool> a{false}, b{false};
  };
  const std::shared_ptr<holds> holds_;  // first: the flags below refer into it

 public:
  // Detaches.
  ~bridge();
  bridge(const bridge&) = delete;
  bridge& operator=(const bridge&) = delete;

  // Once: stops the hold music and switches both sinks off. The channels stay open and keep
  // whatever was queued on them; a sink already running may deliver its frame.
  void detach();

  const std::shared_ptr<channel> a, b;
  const std::shared_ptr<media::Recorder> rec;  // null: not recorded
  const std::shared_ptr<const PCM> moh;        // null or empty: the held party hears silence
  // Side A (B) has put the conversation on hold: its audio no longer reaches the other side,
  // which hears the hold music. Set by the owner of the bridge at any time.
  holdFlag holdA;
  holdFlag holdB;

 private:
  friend std::shared_ptr<bridge> newBridge(std::shared_ptr<channel>, std::shared_ptr<channel>,
                                           std::shared_ptr<media::Recorder>,
                                           std::shared_ptr<const PCM>,
                                           std::shared_ptr<media::MediaClock>);
  bridge(std::shared_ptr<channel> a, std::shared_ptr<channel> b,
         std::shared_ptr<media::Recorder> rec, std::shared_ptr<const PCM> moh,
         std::shared_ptr<media::MediaClock> clock);
  friend class holdFlag;
  // A hold flag changed: the music runs or pauses to match both flags.
  void holdChanged();
  // One 20 ms tick of the hold music, on the media clock.
  void holdMusic();
  // The next frame of music from `pos` (which moves on by a frame) fed to `to`.
  void playMusic(std::size_t& pos, channel& to);

  // Where the music sent to B (while A holds) and to A (while B holds) goes on; they only grow
  // (taken modulo the music's length), so each hold resumes the music where the last stopped.
  // Touched by the hold music only.
  std::size_t posA_ = 0, posB_ = 0;
  std::once_flag once_;  // detach
  std::mutex musicMu_;   // orders the hold flags' pausing and resuming of the music
  clockWork music_;      // last: stopped before anything it touches goes
};

// Cross-connects A and B: stops whatever still plays on A, then on B, installs both sinks and
// puts the hold music on `clock` (the process's media clock when null), ticking while a side
// holds.
std::shared_ptr<bridge> newBridge(std::shared_ptr<channel> a, std::shared_ptr<channel> b,
                                  std::shared_ptr<media::Recorder> rec,
                                  std::shared_ptr<const PCM> moh,
                                  std::shared_ptr<media::MediaClock> clock);

// Plays `pcm` on the channel in a loop (ringback, queue music) until `stop` is requested, then
// empties the channel's play queue. Runs on the caller's task; every 100 ms on `clock` it tops
// the queue up with the next 8000 bytes of the clip when less than that is waiting, so the
// channel holds between about 0.5 s and 1 s. An empty clip returns at once.
void loopMusic(channel& ch, const PCM& pcm, std::stop_token stop,
               base::Clock& clock = base::SystemClock());

}  // namespace orbalt::pbx

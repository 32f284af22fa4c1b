#include "pbx/chan.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "g711/g711.h"
#include "audio/pcm.h"

namespace orbalt::pbx {

namespace {

constexpr std::size_t kFrame = audio::kFrameBytes;
constexpr std::uint32_t kFrameSamples = kFrame / 2;
// Looped playback tops the queue up every 100 ms with up to 0.5 s while less than that waits.
constexpr std::chrono::milliseconds kLoopEvery{100};
constexpr std::size_t kLoopChunk = 8000;
// The live audio a queue of codes holds: as many samples as kFeedLimit bytes of PCM.
constexpr std::size_t kCodedLimit = kFeedLimit / 2;

// What decoding and encoding again makes of every code: the mu-law codes of minus zero become
// those of plus zero, everything else stays. Codes passed through go through it, so the far end
// receives the very bytes the PCM path would have sent.
struct canonCodes {
  std::array<std::uint8_t, 256> ulaw, alaw;
  std::uint8_t ulawSilence, alawSilence;  // the code of a zero sample
  canonCodes() {
    for (int pt : {g711::kPCMU, g711::kPCMA}) {
      const std::array<std::uint8_t, 2> zero{};
      g711::EncodeTo(pt, zero, std::span(pt == g711::kPCMA ? &alawSilence : &ulawSilence, 1));
      auto& t = pt == g711::kPCMA ? alaw : ulaw;
      for (int c = 0; c < 256; ++c) {
        const std::uint8_t code = static_cast<std::uint8_t>(c);
        std::array<std::uint8_t, 2> pcm;
        g711::DecodeTo(pt, std::span(&code, 1), pcm);
        g711::EncodeTo(pt, pcm, std::span(&t[static_cast<std::size_t>(c)], 1));
      }
    }
  }
  const std::array<std::uint8_t, 256>& of(int pt) const { return pt == g711::kPCMA ? alaw : ulaw; }
  // What a short frame is filled with, as the PCM path fills it with zero samples.
  std::uint8_t silence(int pt) const { return pt == g711::kPCMA ? alawSilence : ulawSilence; }
};
const canonCodes kCanon;

// The sipChan behind a channel handed to a bridge, if it is one (a trunk line's is one too).
std::shared_ptr<sipChan> sipOf(const std::shared_ptr<channel>& ch) {
  if (auto s = std::dynamic_pointer_cast<sipChan>(ch)) return s;
  if (auto t = std::dynamic_pointer_cast<trunkChan>(ch)) return t->sip();
  return nullptr;
}

}  // namespace

std::shared_ptr<sipChan> newSIPChan(std::shared_ptr<rtp::Session> rtp,
                                    std::shared_ptr<media::MediaClock> clock) {
  return std::shared_ptr<sipChan>(new sipChan(std::move(rtp), std::move(clock)));
}

void clockWork::start(media::MediaClock::Work w, media::WorkOptions o) {
  std::lock_guard g(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  if (!clock_) clock_ = media::MediaClock::Shared();
  id_ = clock_->Add(std::move(w), o);
}

void clockWork::pause(bool paused) {
  std::lock_guard g(mu_);
  if (id_ != 0) clock_->Pause(id_, paused);
}

void clockWork::stop() {
  std::uint64_t id = 0;
  std::shared_ptr<media::MediaClock> clock;
  {
    std::lock_guard g(mu_);
    if (stopped_) return;
    stopped_ = true;
    id = std::exchange(id_, 0);
    clock = clock_;
  }
  // Outside the lock: a running tick of the work may be waited for.
  if (id != 0) clock->Remove(id);
}

sipChan::sipChan(std::shared_ptr<rtp::Session> rtp, std::shared_ptr<media::MediaClock> clock)
    : rtp_(std::move(rtp)), sender_(std::move(clock)) {}

sipChan::~sipChan() { halt(); }

DigitChan& sipChan::digits() { return dig_; }

void sipChan::feed(Frame pcm) {
  std::lock_guard g(mu_);
  toPCMLocked();
  queue_.appendLimited(pcm, kFeedLimit);
}

void sipChan::play(Frame pcm) {
  std::lock_guard g(mu_);
  toPCMLocked();
  queue_.append(pcm);
}

std::size_t sipChan::queued() {
  std::lock_guard g(mu_);
  return coded_ < 0 ? queue_.size() : 2 * queue_.size();
}

void sipChan::setSink(Sink sink) { sink_.set(std::move(sink)); }

void sipChan::setSinks(Sink pcm, CodedSink coded) { sink_.set(std::move(pcm), std::move(coded)); }

void sipChan::stopPlay() {
  std::lock_guard g(mu_);
  queue_.clear();
  coded_ = -1;
}

bool sipChan::feedCoded(int pt, std::span<const std::uint8_t> codes) {
  if (pt != g711::kPCMU && pt != g711::kPCMA) return false;
  std::lock_guard g(mu_);
  if (pt != pt_.load()) return false;
  if (coded_ != pt) {
    toPCMLocked();
    // PCM still queued (music, what the bridge decoded before) is encoded in place, as the
    // sender would have encoded it; more than live audio, or half a sample, stays PCM.
    const std::size_t n = queue_.size();
    if (n > kFeedLimit || n % 2 != 0) return false;
    std::array<std::uint8_t, kFeedLimit> pcm;
    std::array<std::uint8_t, kCodedLimit> enc;
    queue_.take(std::span(pcm).first(n));
    const std::size_t m = g711::EncodeTo(pt, std::span(pcm).first(n), enc);
    queue_.append(std::span(enc).first(m));
    coded_ = pt;
  }
  // The same limit as feed's, counted in samples: the oldest go, then the start of the packet.
  const std::size_t total = queue_.size() + codes.size();
  if (total > kCodedLimit) {
    const std::size_t over = total - kCodedLimit;
    const std::size_t held = std::min(over, queue_.size());
    queue_.discard(held);
    codes = codes.subspan(std::min(over - held, codes.size()));
  }
  // Canonical codes, a frame at a time, through the stack.
  const auto& canon = kCanon.of(pt);
  std::array<std::uint8_t, kFrame / 2> buf;
  while (!codes.empty()) {
    const std::size_t k = std::min(codes.size(), buf.size());
    for (std::size_t i = 0; i < k; ++i) buf[i] = canon[codes[i]];
    queue_.append(std::span(buf).first(k));
    codes = codes.subspan(k);
  }
  return true;
}

bool sipChan::passing() {
  std::lock_guard g(mu_);
  return coded_ >= 0;
}

void sipChan::toPCMLocked() {
  if (coded_ < 0) return;
  // Only feedCoded fills a queue of codes, never past kCodedLimit.
  const std::size_t n = queue_.size();
  std::array<std::uint8_t, kCodedLimit> codes;
  std::array<std::uint8_t, kFeedLimit> pcm;
  queue_.take(std::span(codes).first(n));
  const std::size_t m = g711::DecodeTo(coded_, std::span(codes).first(n), pcm);
  queue_.append(std::span(pcm).first(m));
  coded_ = -1;
}

void sipChan::setPT(int pt) { pt_.store(pt); }

int sipChan::pt() const { return pt_.load(); }

void sipChan::run() {
  // The clock holds the channel by a plain pointer: the destructor halts the sender first,
  // waiting for a tick running meanwhile, before anything the tick touches goes. The pointer
  // fits in the work itself, so a tick reaches the channel without touching a reference count
  // or memory of its own; and the clock fetches the channel into the cache ahead of its turn.
  // At a thousand calls, waiting on memory is most of what a tick costs.
  sender_.start([this](media::MediaClock::TimePoint) { send(); }, {.touches = this});
}

void sipChan::halt() {
  sender_.stop();
  stop_.request_stop();
}

void sipChan::send() {
  std::array<std::uint8_t, kFrame> frame{};
  std::array<std::uint8_t, kFrame / 2> payload;
  const int pt = pt_.load();
  std::size_t n;
  bool passed;
  {
    std::lock_guard g(mu_);
    // Codes of another payload type than the one sent now are decoded and encoded again.
    if (coded_ >= 0 && coded_ != pt) toPCMLocked();
    passed = coded_ >= 0;
    n = passed ? queue_.take(payload) : queue_.take(frame);
  }
  if (passed) {
    // A short frame is filled with silence and counted, as below.
    if (n < payload.size()) {
      rtp_->Loop()->CountShortFrame();
      std::fill(payload.begin() + static_cast<std::ptrdiff_t>(n), payload.end(), kCanon.silence(pt));
    }
    (void)rtp_->Send(pt, payload, kFrameSamples);
    return;
  }
  if (n < kFrame) rtp_->Loop()->CountShortFrame();
  const std::size_t coded = g711::EncodeTo(pt, frame, payload);
  (void)rtp_->Send(pt, std::span(payload).first(coded), kFrameSamples);
}

void sipChan::fromRTP(int pt, std::span<const std::uint8_t> payload) {
  if (pt != g711::kPCMU && pt != g711::kPCMA) return;
  const auto sink = sink_.get();
  if (!sink) return;
  if (sink->coded && sink->coded(pt, payload)) return;
  // Packets of up to 80 ms are decoded on the stack; longer ones are rare enough to allocate.
  std::array<std::uint8_t, 4 * kFrame> buf;
  if (2 * payload.size() <= buf.size()) {
    const std::size_t n = g711::DecodeTo(pt, payload, buf);
    sink->pcm(std::span<const std::uint8_t>(buf).first(n));
    return;
  }
  const auto pcm = g711::Decode(pt, payload);
  sink->pcm(pcm);
}

bool sipChan::digit(char key) { return dig_.TrySend(key); }

// ---- GSM channels

gsmChan::gsmChan(std::shared_ptr<pbx::Line> line, base::Fd port, base::Clock& clock)
    : line_(std::move(line)), port_(std::move(port)), pump_(port_.Get(), clock) {
  // The pump's threads are joined in close, before anything here goes away.
  pump_.OnRead = [this](std::vector<std::uint8_t> frame) { heard(frame); };
}

gsmChan::~gsmChan() { close(); }

DigitChan& gsmChan::digits() { return dig_; }

void gsmChan::feed(Frame pcm) { pump_.PlayLimited(pcm, kFeedLimit); }

void gsmChan::play(Frame pcm) { pump_.Play(pcm); }

std::size_t gsmChan::queued() { return pump_.Queued(); }

void gsmChan::setSink(Sink sink) { sink_.set(std::move(sink)); }

void gsmChan::stopPlay() { pump_.Clear(); }

void gsmChan::close() {
  std::call_once(once_, [this] {
    pump_.Stop();
    port_.Reset();
  });
}

void gsmChan::heard(Frame frame) {
  // A key pressed while 32 wait is lost: the reader must not wait for whoever reads the keys.
  for (const char key : det_.Process(frame)) dig_.TrySend(key);
  if (const auto sink = sink_.get()) sink->pcm(frame);
}

base::Result<std::shared_ptr<gsmChan>> openGSM(const std::shared_ptr<pbx::Line>& line,
                                               base::Clock& clock) {
  auto port = line->OpenVoicePort();
  if (!port) return base::Fail(port.error());
  std::shared_ptr<gsmChan> ch(new gsmChan(line, std::move(*port), clock));
  // A pump that cannot start leaves the channel closed (the port with it) and the modem's
  // audio where it was.
  if (auto started = ch->pump_.Start(); !started) return base::Fail(started.error());
  // The modem refusing to switch its audio over is no reason to lose the call: the channel
  // carries whatever the port does.
  (void)line->StartVoiceStream();
  return ch;
}

base::Result<std::shared_ptr<lineChan>> openLine(const std::shared_ptr<pbx::Line>& line,
                                                 base::Clock& clock) {
  if (auto* opener = dynamic_cast<chanOpener*>(line.get())) return opener->openChan();
  auto ch = openGSM(line, clock);
  if (!ch) return base::Fail(ch.error());
  return std::shared_ptr<lineChan>(std::move(*ch));
}

// ---- Bridges

std::shared_ptr<bridge> newBridge(std::shared_ptr<channel> a, std::shared_ptr<channel> b,
                                  std::shared_ptr<media::Recorder> rec,
                                  std::shared_ptr<const PCM> moh,
                                  std::shared_ptr<media::MediaClock> clock) {
  std::shared_ptr<bridge> br(
      new bridge(std::move(a), std::move(b), std::move(rec), std::move(moh), std::move(clock)));
  // Ringback, music or prompts still queued are not for the conversation.
  br->a->stopPlay();
  br->b->stopPlay();
  Sink toB = [to = br->b, rec = br->rec, holds = br->holds_](Frame frame) {
    if (rec) rec->A(frame);
    if (!holds->a.load()) to->feed(frame);
  };
  Sink toA = [to = br->a, rec = br->rec, holds = br->holds_](Frame frame) {
    if (rec) rec->B(frame);
    if (!holds->b.load()) to->feed(frame);
  };
  // Two SIP legs with nothing that needs the PCM (a recorder, a hold and its music) pass the
  // codes through when both use the same codec: the receiving channel refuses codes of another
  // payload type, and whatever feeds PCM later takes its queue back to PCM.
  const auto sa = sipOf(br->a), sb = sipOf(br->b);
  if (sa && sb && !br->rec) {
    sa->setSinks(std::move(toB), [to = sb, holds = br->holds_](int pt, std::span<const std::uint8_t> codes) {
      return !holds->a.load() && !holds->b.load() && to->feedCoded(pt, codes);
    });
    sb->setSinks(std::move(toA), [to = sa, holds = br->holds_](int pt, std::span<const std::uint8_t> codes) {
      return !holds->a.load() && !holds->b.load() && to->feedCoded(pt, codes);
    });
  } else {
    br->a->setSink(std::move(toB));
    br->b->setSink(std::move(toA));
  }
  if (br->moh && !br->moh->empty()) {
    // Paused until a side holds. detach removes the work, waiting for a tick that is running,
    // before the bridge goes.
    br->music_.start([p = br.get()](media::MediaClock::TimePoint) { p->holdMusic(); }, {.paused = true});
  }
  return br;
}

bridge::bridge(std::shared_ptr<channel> a, std::shared_ptr<channel> b,
               std::shared_ptr<media::Recorder> rec, std::shared_ptr<const PCM> moh,
               std::shared_ptr<media::MediaClock> clock)
    : holds_(std::make_shared<holds>()),
      a(std::move(a)),
      b(std::move(b)),
      rec(std::move(rec)),
      moh(std::move(moh)),
      holdA(*this, holds_->a),
      holdB(*this, holds_->b),
      music_(std::move(clock)) {}

bridge::~bridge() { detach(); }

void bridge::detach() {
  std::call_once(once_, [this] {
    music_.stop();
    a->setSink({});
    b->setSink({});
  });
}

void holdFlag::store(bool on) {
  flag_.store(on);
  br_.holdChanged();
}

void bridge::holdChanged() {
  if (!moh || moh->empty()) return;
  // Each change looks at both flags under the lock, after its own store: whichever comes last
  // sees both final values, so the music ends up running exactly while a side holds.
  std::lock_guard g(musicMu_);
  music_.pause(!holds_->a.load() && !holds_->b.load());
}

void bridge::holdMusic() {
  if (holdA.load()) playMusic(posA_, *b);
  if (holdB.load()) playMusic(posB_, *a);
}

void bridge::playMusic(std::size_t& pos, channel& to) {
  const PCM& music = *moh;
  std::array<std::uint8_t, kFrame> frame;
  for (std::size_t i = 0; i < kFrame; ++i) frame[i] = music[(pos + i) % music.size()];
  pos += kFrame;
  to.feed(frame);
}

// ---- Looped playback

void loopMusic(channel& ch, const PCM& pcm, std::stop_token stop, base::Clock& clock) {
  if (pcm.empty()) return;
  std::size_t pos = 0;
  auto next = clock.Now() + kLoopEvery;
  for (;;) {
    if (ch.queued() < kLoopChunk) {
      const std::size_t end = std::min(pcm.size(), pos + kLoopChunk);
      ch.play(std::span(pcm).subspan(pos, end - pos));
      pos = end % pcm.size();
    }
    if (!clock.SleepUntil(next, stop)) break;
    // Ticks missed meanwhile are skipped, not made up in a burst.
    const auto now = clock.Now();
    next += kLoopEvery;
    if (next <= now) next += ((now - next) / kLoopEvery + 1) * kLoopEvery;
  }
  ch.stopPlay();
}

}  // namespace orbalt::pbx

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

}  // namespace

std::shared_ptr<sipChan> newSIPChan(std::shared_ptr<rtp::Session> rtp,
                                    std::shared_ptr<media::MediaClock> clock) {
  return std::shared_ptr<sipChan>(new sipChan(std::move(rtp), std::move(clock)));
}

void clockWork::start(media::MediaClock::Work w) {
  std::lock_guard g(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  if (!clock_) clock_ = media::MediaClock::Shared();
  id_ = clock_->Add(std::move(w));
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
  queue_.appendLimited(pcm, kFeedLimit);
}

void sipChan::play(Frame pcm) {
  std::lock_guard g(mu_);
  queue_.append(pcm);
}

std::size_t sipChan::queued() {
  std::lock_guard g(mu_);
  return queue_.size();
}

void sipChan::setSink(Sink sink) { sink_.set(std::move(sink)); }

void sipChan::stopPlay() {
  std::lock_guard g(mu_);
  queue_.clear();
}

void sipChan::setPT(int pt) { pt_.store(pt); }

int sipChan::pt() const { return pt_.load(); }

void sipChan::run() {
  // The clock holds the channel weakly: a channel nobody holds any more stops sending.
  sender_.start([weak = weak_from_this()](media::MediaClock::TimePoint) {
    if (auto self = weak.lock()) self->send();
  });
}

void sipChan::halt() {
  sender_.stop();
  stop_.request_stop();
}

void sipChan::send() {
  std::array<std::uint8_t, kFrame> frame{};
  std::size_t n;
  {
    std::lock_guard g(mu_);
    n = queue_.take(frame);
  }
  if (n < kFrame) rtp_->Loop()->CountShortFrame();
  const int pt = pt_.load();
  std::array<std::uint8_t, kFrame / 2> payload;
  const std::size_t coded = g711::EncodeTo(pt, frame, payload);
  (void)rtp_->Send(pt, std::span(payload).first(coded), kFrameSamples);
}

void sipChan::fromRTP(int pt, std::span<const std::uint8_t> payload) {
  if (pt != g711::kPCMU && pt != g711::kPCMA) return;
  const auto sink = sink_.get();
  if (!sink) return;
  // Packets of up to 80 ms are decoded on the stack; longer ones are rare enough to allocate.
  std::array<std::uint8_t, 4 * kFrame> buf;
  if (2 * payload.size() <= buf.size()) {
    const std::size_t n = g711::DecodeTo(pt, payload, buf);
    (*sink)(std::span<const std::uint8_t>(buf).first(n));
    return;
  }
  const auto pcm = g711::Decode(pt, payload);
  (*sink)(pcm);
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
  if (const auto sink = sink_.get()) (*sink)(frame);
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
  br->a->setSink([to = br->b, rec = br->rec, holds = br->holds_](Frame frame) {
    if (rec) rec->A(frame);
    if (!holds->a.load()) to->feed(frame);
  });
  br->b->setSink([to = br->a, rec = br->rec, holds = br->holds_](Frame frame) {
    if (rec) rec->B(frame);
    if (!holds->b.load()) to->feed(frame);
  });
  if (br->moh && !br->moh->empty()) {
    // detach removes the work, waiting for a tick that is running, before the bridge goes.
    br->music_.start([p = br.get()](media::MediaClock::TimePoint) { p->holdMusic(); });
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
      holdA(holds_->a),
      holdB(holds_->b),
      music_(std::move(clock)) {}

bridge::~bridge() { detach(); }

void bridge::detach() {
  std::call_once(once_, [this] {
    music_.stop();
    a->setSink({});
    b->setSink({});
  });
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

#include "media/recorder.h"

#include <algorithm>

#include "audio/pcm.h"
#include "vault/file.h"
#include "vault/key.h"

namespace orbalt::media {

namespace {

constexpr std::size_t kFrame = 320;
constexpr std::size_t kSideLimit = 16000;  // 1 s of audio per side
// Mixed frames waiting for the writer: 10 s, enough to ride out a slow disk.
constexpr std::size_t kQueueFrames = 500;

std::int32_t sample(const std::vector<std::uint8_t>& p, std::size_t i) {
  return 2 * i + 1 < p.size() ? audio::SampleAt(p, i) : 0;
}

std::vector<std::uint8_t> takeFront(std::vector<std::uint8_t>& side) {
  const std::size_t n = std::min(side.size(), kFrame);
  std::vector<std::uint8_t> out(side.begin(), side.begin() + static_cast<std::ptrdiff_t>(n));
  side.erase(side.begin(), side.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace

base::Result<std::shared_ptr<Recorder>> NewRecorder(const std::filesystem::path& path,
                                                    std::shared_ptr<MediaClock> clock) {
  base::Result<std::unique_ptr<audio::WAVWriter>> w;
  if (vault::Enabled()) {
    auto f = vault::Create(path);
    if (!f) return base::Fail(f.error());
    w = audio::NewWAVStream(std::move(*f));
  } else {
    w = audio::CreateWAV(path);
  }
  if (!w) return base::Fail(w.error());
  return NewRecorder(std::move(*w), std::move(clock));
}

base::Result<std::shared_ptr<Recorder>> NewRecorder(std::unique_ptr<audio::WAVWriter> w,
                                                    std::shared_ptr<MediaClock> clock) {
  if (!clock) clock = MediaClock::Shared();
  return std::shared_ptr<Recorder>(new Recorder(std::move(w), std::move(clock)));
}

Recorder::Recorder(std::unique_ptr<audio::WAVWriter> w, std::shared_ptr<MediaClock> clock)
    : w_(std::move(w)), clock_(std::move(clock)), queue_(kQueueFrames) {
  writer_ = std::thread([this] { writeLoop(); });
  // Close removes the work (waiting for a running pass) before anything here goes away.
  tick_ = clock_->Add([this](MediaClock::TimePoint due) {
    // A late pass stands for the passes the clock skipped: it mixes a frame for each, or the
    // audio that arrived meanwhile would stay queued for good, delaying one side against the
    // other in the file.
    std::size_t periods = 1;
    if (lastDue_) periods = std::max<std::size_t>(1, static_cast<std::size_t>((due - *lastDue_) / MediaClock::kTick));
    lastDue_ = due;
    owed_ = std::min(owed_ + periods, kSideLimit / kFrame);
    // A full queue means the disk is behind: the audio waits in the side buffers instead.
    while (owed_ > 0 && queue_.Size() < queue_.Capacity()) {
      auto frame = flush(false);
      if (!frame) {
        owed_ = 0;  // nothing left to catch up with
        break;
      }
      queue_.TrySend(std::move(*frame));
      --owed_;
    }
  });
}

Recorder::~Recorder() { Close(); }

void Recorder::A(std::span<const std::uint8_t> pcm) { add(a_, pcm); }
void Recorder::B(std::span<const std::uint8_t> pcm) { add(b_, pcm); }

void Recorder::add(std::vector<std::uint8_t>& side, std::span<const std::uint8_t> pcm) {
  std::lock_guard g(mu_);
  audio::AppendLimited(side, pcm, kSideLimit);
}

std::optional<std::vector<std::uint8_t>> Recorder::flush(bool final) {
  std::vector<std::uint8_t> pa, pb;
  {
    std::lock_guard g(mu_);
    if ((!final && a_.size() < kFrame && b_.size() < kFrame) || (a_.empty() && b_.empty())) {
      return std::nullopt;
    }
    pa = takeFront(a_);
    pb = takeFront(b_);
  }
  const std::size_t n = std::max(pa.size(), pb.size()) & ~std::size_t{1};
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n / 2; ++i) {
    audio::PutSample(out, i, static_cast<std::int16_t>(std::clamp(sample(pa, i) + sample(pb, i), -32768, 32767)));
  }
  return out;
}

void Recorder::writeLoop() {
  while (auto frame = queue_.Recv()) {
    if (frame->empty()) continue;
    // The recording goes on after a failed write; the first error is reported by Close.
    auto r = w_->Write(*frame);
    if (r.err && !writeErr_) writeErr_ = r.err;
  }
}

Recorder::Result Recorder::Close() {
  std::lock_guard closing(closeMu_);
  if (result_) return *result_;
  clock_->Remove(tick_);
  // The final drain: what arrived in the last tick is written too.
  while (auto frame = flush(true)) queue_.Send(std::move(*frame));
  queue_.Close();
  writer_.join();
  Result res{w_->Seconds(), writeErr_};
  auto closed = w_->Close();
  if (!closed && !res.err) res.err = closed.error();
  result_ = res;
  return res;
}

}  // namespace orbalt::media

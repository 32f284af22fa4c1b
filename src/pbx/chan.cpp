#include "pbx/chan.h"

#include <algorithm>
#include <array>

#include "g711/g711.h"

namespace orbalt::pbx {

namespace {

constexpr std::size_t kFrame = audio::kFrameBytes;
constexpr std::uint32_t kFrameSamples = kFrame / 2;

}  // namespace

std::shared_ptr<sipChan> newSIPChan(std::shared_ptr<rtp::Session> rtp,
                                    std::shared_ptr<media::MediaClock> clock) {
  return std::shared_ptr<sipChan>(new sipChan(std::move(rtp), std::move(clock)));
}

sipChan::sipChan(std::shared_ptr<rtp::Session> rtp, std::shared_ptr<media::MediaClock> clock)
    : rtp_(std::move(rtp)), clock_(std::move(clock)) {}

sipChan::~sipChan() { halt(); }

DigitChan& sipChan::digits() { return dig_; }

void sipChan::feed(Frame pcm) {
  std::lock_guard g(mu_);
  queue_.insert(queue_.end(), pcm.begin(), pcm.end());
  if (queue_.size() > kFeedLimit) {
    std::size_t drop = queue_.size() - kFeedLimit;
    drop += drop % 2;  // whole samples stay whole
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

void sipChan::play(Frame pcm) {
  std::lock_guard g(mu_);
  queue_.insert(queue_.end(), pcm.begin(), pcm.end());
}

std::size_t sipChan::queued() {
  std::lock_guard g(mu_);
  return queue_.size();
}

void sipChan::setSink(Sink sink) {
  sink_.store(sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr);
}

void sipChan::stopPlay() {
  std::lock_guard g(mu_);
  queue_.clear();
}

void sipChan::setPT(int pt) { pt_.store(pt); }

int sipChan::pt() const { return pt_.load(); }

void sipChan::run() {
  std::lock_guard g(runMu_);
  if (started_ || halted_) return;
  started_ = true;
  // The clock holds the channel weakly: a channel nobody holds any more stops sending.
  work_ = clock_->Add([weak = weak_from_this()](media::MediaClock::TimePoint) {
    if (auto self = weak.lock()) self->send();
  });
}

void sipChan::halt() {
  std::uint64_t work = 0;
  {
    std::lock_guard g(runMu_);
    if (halted_) return;
    halted_ = true;
    work = std::exchange(work_, 0);
  }
  if (work != 0) clock_->Remove(work);
}

void sipChan::send() {
  std::array<std::uint8_t, kFrame> frame{};
  {
    std::lock_guard g(mu_);
    const std::size_t n = std::min(queue_.size(), kFrame);
    std::copy_n(queue_.begin(), n, frame.begin());
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  const int pt = pt_.load();
  const auto payload = g711::Encode(pt, frame);
  (void)rtp_->Send(pt, payload, kFrameSamples);
}

void sipChan::fromRTP(int pt, std::span<const std::uint8_t> payload) {
  if (pt != g711::kPCMU && pt != g711::kPCMA) return;
  const auto sink = sink_.load();
  if (!sink) return;
  const auto pcm = g711::Decode(pt, payload);
  (*sink)(pcm);
}

bool sipChan::digit(char key) { return dig_.TrySend(key); }

}  // namespace orbalt::pbx

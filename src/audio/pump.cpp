#include "audio/pump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "audio/pcm.h"

namespace orbalt::audio {

namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 20ms;
constexpr int kMaxCatchUp = 3;
constexpr auto kMaxLag = 1s;
constexpr std::size_t kReadChunk = 4096;

}  // namespace

Pump::Pump(int fd, base::Clock& clock)
    : fd_(fd), clock_(clock), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Pump::~Pump() { Stop(); }

void Pump::Play(std::span<const std::uint8_t> pcm) {
  std::lock_guard g(mu_);
  queue_.insert(queue_.end(), pcm.begin(), pcm.end());
}

void Pump::PlayLimited(std::span<const std::uint8_t> pcm, std::size_t limit) {
  std::lock_guard g(mu_);
  AppendLimited(queue_, pcm, limit);
}

void Pump::Clear() {
  std::lock_guard g(mu_);
  queue_.clear();
}

std::size_t Pump::Queued() const {
  std::lock_guard g(mu_);
  return queue_.size();
}

base::Result<> Pump::Start() {
  std::lock_guard g(runMu_);
  if (started_ || stopped_) return {};
  if (!wake_.Valid()) return base::Fail(base::SysError("голосовой порт: eventfd"));
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::Fail(base::SysError("голосовой порт"));
  }
  started_ = true;
  reader_ = std::jthread([this](std::stop_token st) { readLoop(st); });
  writer_ = std::jthread([this](std::stop_token st) { writeLoop(st); });
  return {};
}

void Pump::Stop() {
  std::lock_guard g(runMu_);
  if (stopped_) return;
  stopped_ = true;
  if (!started_) return;
  reader_.request_stop();
  writer_.request_stop();
  const std::uint64_t one = 1;
  if (::write(wake_.Get(), &one, sizeof one) < 0) {
    // Only a counter overflow could fail, and it takes 2^64 - 1 writes.
  }
  reader_.join();
  writer_.join();
}

bool Pump::waitFor(short events, std::stop_token st) {
  pollfd fds[2] = {{fd_, events, 0}, {wake_.Get(), POLLIN, 0}};
  while (!st.stop_requested()) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;  // ready, or an error the next call will report
  }
  return false;
}

void Pump::readLoop(std::stop_token st) {
  std::vector<std::uint8_t> buf(kReadChunk);
  std::vector<std::uint8_t> pending;
  while (waitFor(POLLIN, st)) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n > 0) {
      pending.insert(pending.end(), buf.begin(), buf.begin() + n);
      std::size_t at = 0;
      for (; pending.size() - at >= kFrameBytes; at += kFrameBytes) {
        if (OnRead) {
          OnRead(std::vector<std::uint8_t>(pending.begin() + static_cast<std::ptrdiff_t>(at),
                                           pending.begin() +
                                               static_cast<std::ptrdiff_t>(at + kFrameBytes)));
        }
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
      continue;
    }
    return;  // end of the stream or a read error: the port is gone
  }
}

std::vector<std::uint8_t> Pump::nextFrame() {
  std::vector<std::uint8_t> frame(kFrameBytes, 0);
  std::lock_guard g(mu_);
  const std::size_t n = std::min(queue_.size(), kFrameBytes);
  std::copy_n(queue_.begin(), n, frame.begin());
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  return frame;
}

bool Pump::writeAll(std::span<const std::uint8_t> frame, std::stop_token st) {
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = ::write(fd_, frame.data() + done, frame.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN) {
      if (!waitFor(POLLOUT, st)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

void Pump::writeLoop(std::stop_token st) {
  auto schedule = clock_.Now();
  auto tick = schedule + kTick;
  for (;;) {
    if (!clock_.SleepUntil(tick, st)) return;
    const auto now = clock_.Now();
    for (int i = 0; i < kMaxCatchUp && now >= schedule; ++i) {
      if (!writeAll(nextFrame(), st)) return;
      schedule += kTick;
    }
    // After a long stall the lost time is not made up: no burst of stale frames.
    if (now - schedule > kMaxLag) schedule = now;
    // Ticks missed while writing are skipped, not bunched.
    tick += kTick;
    if (tick <= now) tick += ((now - tick) / kTick + 1) * kTick;
  }
}

}  // namespace orbalt::audio

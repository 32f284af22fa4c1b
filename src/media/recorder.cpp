#include "media/recorder.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include "audio/pcm.h"
#include "base/clock.h"
#include "vault/file.h"
#include "vault/key.h"

namespace orbalt::media {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFrame = 320;
constexpr std::size_t kSideLimit = 16000;  // 1 s of audio per side
// Mixed audio waiting for the disk: 10 s, enough to ride out a slow disk.
constexpr std::size_t kPendingLimit = 500 * kFrame;
// How often the writer thread takes what the recordings have mixed: five frames a recording,
// written in one sitting, instead of a wake-up for every frame of every call.
constexpr auto kWriteEvery = 100ms;
// Mixed audio that brings the writer at once: half a second, five times a round's worth.
constexpr std::size_t kHurryAt = 25 * kFrame;
// What an encrypted recording gathers before it writes (a quarter of a second of audio), in
// place of a whole chunk of 64 KiB held by every recorded call.
constexpr std::size_t kStreamHold = 4096;
// A buffer that grew beyond this (a backlog behind a slow disk) is given back once written,
// not kept by the writer or handed on to the next recording.
constexpr std::size_t kKeepCapacity = 16 * kFrame;

// Takes up to one frame from the front of a side into `out`; the bytes taken.
std::size_t takeFront(std::vector<std::uint8_t>& side, std::array<std::uint8_t, kFrame>& out) {
  const std::size_t n = std::min(side.size(), kFrame);
  std::copy_n(side.begin(), n, out.begin());
  side.erase(side.begin(), side.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

std::int32_t sample(const std::array<std::uint8_t, kFrame>& p, std::size_t n, std::size_t i) {
  return 2 * i + 1 < n ? audio::SampleAt(p, i) : 0;
}

}  // namespace

// One recording's mixed audio on its way to the file. The clock appends to `pending`; the
// writer thread, or Close at the end, takes it and writes it.
struct RecordingOutput {
  explicit RecordingOutput(std::unique_ptr<audio::WAVWriter> w) : w(std::move(w)) {}

  bool Room() {
    std::lock_guard g(mu);
    return pending.size() + kFrame <= kPendingLimit;
  }
  // Whether the writer should come at once rather than on its round.
  bool Append(std::span<const std::uint8_t> frame) {
    std::lock_guard g(mu);
    const bool below = pending.size() < kHurryAt;
    pending.insert(pending.end(), frame.begin(), frame.end());
    return below && pending.size() >= kHurryAt;
  }
  // Writes what is pending, a frame to a write as it was mixed (the recording goes on after a
  // failed write; the first error is kept for Close). `spare` is an empty buffer of the
  // caller's, exchanged for the pending one, so that the clock goes on appending meanwhile.
  // The caller holds `writing`.
  void WriteLocked(std::vector<std::uint8_t>& spare) {
    {
      std::lock_guard g(mu);
      pending.swap(spare);
    }
    const std::span<const std::uint8_t> all(spare);
    for (std::size_t off = 0; off < all.size(); off += kFrame) {
      auto r = w->Write(all.subspan(off, std::min(kFrame, all.size() - off)));
      if (r.err && !err) err = r.err;
    }
    spare.clear();
    if (spare.capacity() > kKeepCapacity) spare.shrink_to_fit();
  }

  // Held across every write to the file, by the writer thread or by Close.
  std::mutex writing;
  const std::unique_ptr<audio::WAVWriter> w;
  bool done = false;               // guarded by `writing`: Close has written the rest
  std::optional<base::Error> err;  // guarded by `writing`: the first write error

  std::mutex mu;  // guards `pending`; never held across I/O
  std::vector<std::uint8_t> pending;
};

// The one thread that writes every recording, started with the first. Recordings are taken in
// turn every 100 ms, or at once when one of them has gathered half a second (audio mixed faster
// than it is spoken: a clock catching up, or driven by hand). One whose disk stalls holds up
// the others' writes, which wait in memory (each keeps 10 s) as they would for the same disk
// anyway.
class RecordingWriter {
 public:
  static std::shared_ptr<RecordingWriter> Shared() {
    static const std::shared_ptr<RecordingWriter> w(new RecordingWriter());
    return w;
  }

  void Add(std::shared_ptr<RecordingOutput> o) {
    {
      std::lock_guard g(mu_);
      outputs_.push_back(std::move(o));
    }
    wake_.notify_all();
  }
  // The writer stops taking the output's audio; a write in progress may still finish (Close
  // waits for it through the output's write lock).
  void Remove(const RecordingOutput* o) {
    std::lock_guard g(mu_);
    std::erase_if(outputs_, [o](const auto& e) { return e.get() == o; });
  }
  // Starts a pass now rather than at the next 100 ms. Called on the media clock: mu_ is held
  // for moments only, never across a write.
  void Hurry() {
    {
      std::lock_guard g(mu_);
      hurry_ = true;
    }
    wake_.notify_all();
  }

 private:
  RecordingWriter() : thread_([this](std::stop_token st) { run(st); }) {}

  void run(std::stop_token st) {
    base::Clock& clock = base::SystemClock();
    std::vector<std::shared_ptr<RecordingOutput>> batch;
    std::vector<std::uint8_t> spare;
    auto next = clock.Now() + kWriteEvery;
    while (!st.stop_requested()) {
      {
        std::unique_lock lock(mu_);
        if (outputs_.empty()) {
          // Nothing recorded: sleep until a recording starts.
          if (!wake_.wait(lock, st, [&] { return !outputs_.empty(); })) return;
          next = clock.Now() + kWriteEvery;
        }
        clock.WaitUntil(lock, wake_, next, st, [&] { return hurry_; });
        if (st.stop_requested()) return;
        hurry_ = false;
        batch = outputs_;
      }
      for (const auto& o : batch) {
        std::lock_guard w(o->writing);
        if (!o->done) o->WriteLocked(spare);
      }
      batch.clear();
      // A hurried pass leaves the round where it was; a round that ran long is not made up in
      // a burst.
      const auto now = clock.Now();
      if (next <= now) {
        next += kWriteEvery;
        if (next <= now) next = now + kWriteEvery;
      }
    }
  }

  std::mutex mu_;  // guards the fields below; never held while writing
  std::condition_variable_any wake_;  // a recording added, or a hurry
  std::vector<std::shared_ptr<RecordingOutput>> outputs_;
  bool hurry_ = false;
  std::jthread thread_;  // last: started once the rest stands, stopped and joined first
};

base::Result<std::shared_ptr<Recorder>> NewRecorder(const std::filesystem::path& path,
                                                    std::shared_ptr<MediaClock> clock) {
  base::Result<std::unique_ptr<audio::WAVWriter>> w;
  if (vault::Enabled()) {
    auto f = vault::Create(path, kStreamHold);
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
    : disk_(RecordingWriter::Shared()),
      out_(std::make_shared<RecordingOutput>(std::move(w))),
      clock_(std::move(clock)) {
  disk_->Add(out_);
  // Close removes the work (waiting for a running pass) before anything here goes away.
  tick_ = clock_->Add([this](MediaClock::TimePoint due) {
    // A late pass stands for the passes the clock skipped: it mixes a frame for each, or the
    // audio that arrived meanwhile would stay queued for good, delaying one side against the
    // other in the file.
    std::size_t periods = 1;
    if (lastDue_) periods = std::max<std::size_t>(1, static_cast<std::size_t>((due - *lastDue_) / MediaClock::kTick));
    lastDue_ = due;
    owed_ = std::min(owed_ + periods, kSideLimit / kFrame);
    // Mixed audio up to its limit means the disk is behind: the audio waits in the side
    // buffers instead.
    while (owed_ > 0 && out_->Room()) {
      if (!flush(false)) {
        owed_ = 0;  // nothing left to catch up with
        break;
      }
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

bool Recorder::flush(bool final) {
  std::array<std::uint8_t, kFrame> pa, pb;
  std::size_t na, nb;
  {
    std::lock_guard g(mu_);
    if ((!final && a_.size() < kFrame && b_.size() < kFrame) || (a_.empty() && b_.empty())) {
      return false;
    }
    na = takeFront(a_, pa);
    nb = takeFront(b_, pb);
  }
  const std::size_t n = std::max(na, nb) & ~std::size_t{1};
  std::array<std::uint8_t, kFrame> out;
  for (std::size_t i = 0; i < n / 2; ++i) {
    audio::PutSample(out, i, static_cast<std::int16_t>(std::clamp(sample(pa, na, i) + sample(pb, nb, i), -32768, 32767)));
  }
  if (out_->Append(std::span(out.data(), n))) disk_->Hurry();
  return true;
}

Recorder::Result Recorder::Close() {
  std::lock_guard closing(closeMu_);
  if (result_) return *result_;
  clock_->Remove(tick_);
  disk_->Remove(out_.get());
  // A write of the writer thread still running ends first.
  std::lock_guard writing(out_->writing);
  // The final drain: what arrived in the last tick is written too.
  while (flush(true)) {
  }
  std::vector<std::uint8_t> spare;
  out_->WriteLocked(spare);
  out_->done = true;
  Result res{out_->w->Seconds(), out_->err};
  auto closed = out_->w->Close();
  if (!closed && !res.err) res.err = closed.error();
  result_ = res;
  return res;
}

}  // namespace orbalt::media

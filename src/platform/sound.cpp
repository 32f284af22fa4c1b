#include "platform/sound.h"

#include <alsa/asoundlib.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/sync.h"

namespace orbalt::platform {

namespace {

constexpr unsigned kRate = 8000;
constexpr snd_pcm_uframes_t kPeriod = 160;      // 20 ms
constexpr snd_pcm_uframes_t kBuffer = 4 * kPeriod;
constexpr std::size_t kPeriodBytes = kPeriod * 2;
constexpr auto kTick = std::chrono::milliseconds(20);

// ALSA reports every failure by its return code as well, which is what the caller is told; its
// own lines on standard error would only clutter the program's output.
void quiet(const char*, int, const char*, int, const char*, ...) {}

// Opens `name` for `dir`, non-blocking, in the phone's format; 0, or the system's error number.
int openPCM(snd_pcm_t** pcm, const std::string& name, snd_pcm_stream_t dir) {
  *pcm = nullptr;
  snd_pcm_t* p = nullptr;
  int err = snd_pcm_open(&p, name.c_str(), dir, SND_PCM_NONBLOCK);
  if (err < 0) return -err;
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_sw_params_t* sw = nullptr;
  if ((err = snd_pcm_hw_params_malloc(&hw)) == 0 && (err = snd_pcm_sw_params_malloc(&sw)) == 0) {
    snd_pcm_uframes_t period = kPeriod;
    snd_pcm_uframes_t buffer = kBuffer;
    int subdir = 0;
    if ((err = snd_pcm_hw_params_any(p, hw)) >= 0 &&
        (err = snd_pcm_hw_params_set_access(p, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) >= 0 &&
        (err = snd_pcm_hw_params_set_format(p, hw, SND_PCM_FORMAT_S16_LE)) >= 0 &&
        (err = snd_pcm_hw_params_set_channels(p, hw, 1)) >= 0 &&
        (err = snd_pcm_hw_params_set_rate(p, hw, kRate, 0)) >= 0 &&
        (err = snd_pcm_hw_params_set_period_size_near(p, hw, &period, &subdir)) >= 0 &&
        (err = snd_pcm_hw_params_set_buffer_size_near(p, hw, &buffer)) >= 0 &&
        (err = snd_pcm_hw_params(p, hw)) >= 0 && (err = snd_pcm_sw_params_current(p, sw)) >= 0 &&
        (err = snd_pcm_sw_params_set_start_threshold(p, sw, 1)) >= 0) {
      err = snd_pcm_sw_params(p, sw);
    }
  }
  snd_pcm_sw_params_free(sw);
  snd_pcm_hw_params_free(hw);
  if (err < 0) {
    snd_pcm_close(p);
    return -err;
  }
  *pcm = p;
  return 0;
}

// Runs `step` every 20 ms on absolute deadlines until a stop is requested. Ticks missed by a late
// wake-up are skipped, never made up in a burst.
template <class Step>
void paced(std::stop_token stop, Step step) {
  auto& clock = base::SystemClock();
  auto next = clock.Now();
  while (!stop.stop_requested()) {
    step();
    next += kTick;
    const auto now = clock.Now();
    if (next <= now) next += ((now - next) / kTick + 1) * kTick;
    if (!clock.SleepUntil(next, stop)) return;
  }
}

// The device is used non-blocking and each direction moves one period per tick of its own:
// a real card would pace a blocking loop, but ALSA's null and file devices never block, and a
// loop trusting them would spin.
class alsaAudio final : public Audio {
 public:
  alsaAudio(std::string playback, std::string capture)
      : playName_(std::move(playback)), recName_(std::move(capture)) {}
  ~alsaAudio() override { Close(); }

  void Clear() override {
    std::lock_guard g(mu_);
    queue_.Clear();
  }

  void Play(std::span<const std::uint8_t> pcm) override {
    std::lock_guard g(mu_);
    queue_.Push(pcm);
  }

  base::Result<> Start(MicFn mic) override {
    std::lock_guard life(life_);
    {
      std::lock_guard g(mu_);
      if (closed_ || started_) return {};
      started_ = true;
    }
    std::string errs;
    if (const int e = openPCM(&out_, playName_, SND_PCM_STREAM_PLAYBACK); e != 0) {
      errs = DeviceError("наушники/динамик", e).Message();
    } else {
      tasks_.Go([this](std::stop_token stop) { outLoop(stop); });
    }
    if (const int e = openPCM(&in_, recName_, SND_PCM_STREAM_CAPTURE); e != 0) {
      if (!errs.empty()) errs += '\n';
      errs += DeviceError("микрофон", e).Message();
    } else {
      snd_pcm_start(in_);
      tasks_.Go([this, mic = std::move(mic)](std::stop_token stop) { inLoop(stop, mic); });
    }
    if (errs.empty()) return {};
    return base::Fail(std::move(errs));
  }

  void Close() override {
    std::lock_guard life(life_);
    {
      std::lock_guard g(mu_);
      if (closed_) return;
      closed_ = true;
    }
    tasks_.Close();
    for (snd_pcm_t** p : {&out_, &in_}) {
      if (*p == nullptr) continue;
      snd_pcm_drop(*p);
      snd_pcm_close(*p);
      *p = nullptr;
    }
  }

 private:
  void outLoop(std::stop_token stop) {
    std::array<std::uint8_t, kPeriodBytes> buf{};
    // The first tick puts one period more on the card, so that a real one, which plays at its
    // own pace, does not run dry between two ticks.
    int periods = 2;
    paced(stop, [&] {
      for (; periods > 0 && writePeriod(buf); --periods) {
      }
      periods = 1;
    });
  }

  // Hands the next period (queued audio, silence after it) to the card; false when four periods
  // are still ahead of the speaker.
  bool writePeriod(std::array<std::uint8_t, kPeriodBytes>& buf) {
    snd_pcm_sframes_t avail = snd_pcm_avail_update(out_);
    if (avail < 0) {  // an underrun, or a card woken from suspend
      snd_pcm_prepare(out_);
      avail = snd_pcm_avail_update(out_);
    }
    if (avail < static_cast<snd_pcm_sframes_t>(kPeriod)) return false;
    {
      std::lock_guard g(mu_);
      queue_.Fill(buf);
    }
    if (snd_pcm_writei(out_, buf.data(), kPeriod) == -EPIPE) {
      snd_pcm_prepare(out_);
      snd_pcm_writei(out_, buf.data(), kPeriod);
    }
    return true;
  }

  void inLoop(std::stop_token stop, const MicFn& mic) {
    std::array<std::uint8_t, kPeriodBytes> buf{};
    std::vector<std::uint8_t> pending;
    paced(stop, [&] {
      const snd_pcm_sframes_t n = snd_pcm_readi(in_, buf.data(), kPeriod);
      if (n == -EPIPE || n == -ESTRPIPE) {  // an overrun: start again from what comes next
        snd_pcm_prepare(in_);
        snd_pcm_start(in_);
        return;
      }
      if (n <= 0) return;
      pending.insert(pending.end(), buf.begin(), buf.begin() + n * 2);
      std::size_t off = 0;
      for (; pending.size() - off >= kPeriodBytes; off += kPeriodBytes) {
        if (stop.stop_requested()) return;
        if (mic) mic(std::span<const std::uint8_t>(pending.data() + off, kPeriodBytes));
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(off));
    });
  }

  const std::string playName_;
  const std::string recName_;

  // Lock order: life_ before mu_. life_ keeps Start and Close apart (a call may end while its
  // sound is still being opened); mu_ guards the queue and the flags and is never held across a
  // call into ALSA or the microphone callback.
  std::mutex life_;
  std::mutex mu_;
  PlaybackQueue queue_;
  bool started_ = false;
  bool closed_ = false;
  // Set by Start before the tasks start, released by Close after they ended.
  snd_pcm_t* out_ = nullptr;
  snd_pcm_t* in_ = nullptr;
  base::Tasks tasks_;
};

}  // namespace

std::shared_ptr<Audio> NewAudio(std::string playback, std::string capture) {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet); });
  return std::make_shared<alsaAudio>(std::move(playback), std::move(capture));
}

base::Error DeviceError(std::string_view name, int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
      return base::Error(fmt::format("{}: устройство не найдено", name));
    case EBUSY:
      return base::Error(fmt::format("{}: устройство занято другой программой", name));
    case ENXIO:
      return base::Error(fmt::format("{}: нет драйвера", name));
    default:
      return base::Error(fmt::format("{}: ошибка звуковой карты {}", name, err));
  }
}

void PlaybackQueue::Push(std::span<const std::uint8_t> pcm) {
  q_.insert(q_.end(), pcm.begin(), pcm.end());
  if (q_.size() <= kCap) return;
  std::size_t drop = q_.size() - kCap;
  drop += drop % 2;
  q_.erase(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(drop));
}

void PlaybackQueue::Fill(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), q_.size());
  std::copy_n(q_.begin(), n, out.begin());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0);
  q_.erase(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace orbalt::platform

#include "desktop/run.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/core.h>

#include "base/json.h"
#include "desktop/service.h"
#include "desktop/stop.h"
#include "media/media_clock.h"
#include "pbx/pbx.h"
#include "rtp/loop.h"

namespace orbalt::desktop {

namespace {

void PrintLine(const app::LogLine& l) {
  fmt::print("{} {:02d}:{:02d}:{:02d} {}\n", l.time.DateString(), l.time.Hour(), l.time.Minute(), l.time.Second(), l.text);
}

// One line of the media threads' figures for the load benchmark, summed over the shards:
// datagrams received, sent and refused, short frames, and the media clocks' lateness histogram
// (microseconds of each step: count).
void PrintMediaStats(const pbx::PBX& engine) {
  using Lateness = media::MediaClock::Lateness;
  rtp::IOLoop::Counters c;
  Lateness late;
  for (const auto& shard : engine.mediaShards()) {
    const auto n = shard.loop->Count();
    c.received += n.received;
    c.sent += n.sent;
    c.sendErrors += n.sendErrors;
    c.shortFrames += n.shortFrames;
    const auto l = shard.clock->Late();
    for (int i = 0; i < Lateness::kSteps; ++i) late.counts[i] += l.counts[i];
    late.worst = std::max(late.worst, l.worst);
  }
  std::string hist;
  for (int i = 0; i < Lateness::kSteps; ++i) {
    if (late.counts[i] == 0) continue;
    if (!hist.empty()) hist += ',';
    hist += fmt::format("\"{}\":{}", i * Lateness::kStep.count(), late.counts[i]);
  }
  fmt::print("media-stats {{\"shards\":{},\"received\":{},\"sent\":{},\"send_errors\":{},\"short_frames\":{},"
             "\"late_worst_us\":{},\"late_us\":{{{}}}}}\n",
             engine.mediaShards().size(), c.received, c.sent, c.sendErrors, c.shortFrames, late.worst.count(), hist);
  std::fflush(stdout);
}

}  // namespace

app::Options serviceOptions(ServiceSwitch& sw) {
  app::Options o;
  o.serviceControl = [&sw](bool on, const std::filesystem::path& dir) { return sw.Control(on, dir); };
  o.serviceInstalled = [] { return serviceInstalled(); };
  return o;
}

Echo::Echo(app::App& a) : app_(a), lines_(a.subscribe()) {
  // The lines so far, then each as it comes. A line logged between subscribing and reading the
  // ring is in both; the echo skips what was printed.
  const auto shown = a.Recent(app::App::kRingMax);
  for (const auto& l : shown) PrintLine(l);
  std::fflush(stdout);
  task_ = std::jthread([lines = lines_, last = shown.empty() ? std::optional<app::LogLine>() : shown.back()]() mutable {
    while (auto m = lines->Recv()) {
      app::LogLine l;
      if ((*m)->name != "log" || !base::json::Decode((*m)->data, l)) continue;
      if (last) {
        const bool seen = l.time.Before(last->time) || l == *last;
        if (l == *last || !seen) last.reset();
        if (seen) continue;
      }
      PrintLine(l);
      std::fflush(stdout);
    }
  });
}

Echo::~Echo() { Close(); }

void Echo::Close() {
  if (!task_.joinable()) return;
  app_.unsubscribe(lines_);
  lines_->Close();
  task_.join();
}

void waitForEnd(app::App& a) {
  // A stop asked before the exchange was up ends it as soon as it is.
  std::stop_callback onStop(StopToken(), [&a] { a.Shutdown(false); });
  if (std::getenv("ORBALT_MEDIA_STATS") == nullptr) {
    a.Done().Wait();
    return;
  }
  sigset_t stats;
  sigemptyset(&stats);
  sigaddset(&stats, SIGUSR1);
  while (!a.Done().Fired()) {
    const timespec step{0, 200'000'000};
    if (sigtimedwait(&stats, nullptr, &step) == SIGUSR1 && a.engine()) PrintMediaStats(*a.engine());
  }
}

}  // namespace orbalt::desktop

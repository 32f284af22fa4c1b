// The exchange's entry point: chooses the data folder, opens the configuration, runs the call
// engine with the event log on the console and in logs/orbalt.log, and closes everything in
// order when told to stop.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <unistd.h>

#include "base/file_writer.h"
#include "base/files.h"
#include "base/time.h"
#include "media/media_clock.h"
#include "pbx/pbx.h"
#include "rtp/loop.h"
#include "store/store.h"
#include "vault/line.h"

namespace {

namespace fs = std::filesystem;

// A folder is usable when it can be created and written into.
bool Writable(const fs::path& dir) {
  if (!orbalt::base::MakeDirs(dir)) return false;
  std::string probe = (dir / ".wXXXXXX").string();
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// The folder "data" beside the executable when it is writable, else ".orbalt" in the home folder.
fs::path DefaultDataDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = exe.parent_path() / "data";
    if (Writable(beside)) return beside;
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : ".") / ".orbalt";
}

// The event log: one dated line per event on the console and in logs/orbalt.log, each line
// written whole (sealed when a data key is loaded).
class EventLog {
 public:
  explicit EventLog(const fs::path& file) {
    auto f = orbalt::base::FileWriter::Open(file, orbalt::base::FileWriter::Mode::kAppend);
    if (f) {
      file_.emplace(std::move(*f));
      lines_.emplace(*file_);
    } else {
      fmt::print(stderr, "журнал событий: {}\n", f.error().Message());
    }
  }
  ~EventLog() {
    if (file_) (void)file_->Close();
  }

  void Write(std::string_view text) {
    const auto t = orbalt::base::Time::Now();
    const std::string line =
        fmt::format("{} {:02d}:{:02d}:{:02d} {}", t.DateString(), t.Hour(), t.Minute(), t.Second(), text);
    std::lock_guard g(mu_);
    fmt::print("{}\n", line);
    std::fflush(stdout);
    if (lines_) {
      if (auto w = lines_->Write(line); !w) fmt::print(stderr, "журнал событий: {}\n", w.error().Message());
    }
  }

 private:
  std::mutex mu_;
  std::optional<orbalt::base::FileWriter> file_;
  std::optional<orbalt::vault::LineWriter> lines_;
};

// One line of the media threads' figures for the load benchmark, summed over the shards:
// datagrams received, sent and refused, short frames, and the media clocks' lateness histogram
// (microseconds of each step: count).
void PrintMediaStats(const orbalt::pbx::PBX& engine) {
  using Lateness = orbalt::media::MediaClock::Lateness;
  orbalt::rtp::IOLoop::Counters c;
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

int main(int argc, char** argv) {
  fs::path dataDir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--data" || arg == "-data") && i + 1 < argc) {
      dataDir = argv[++i];
    } else if (arg.starts_with("--data=")) {
      dataDir = std::string(arg.substr(7));
    } else {
      fmt::print(stderr, "неизвестный параметр: {}\nиспользование: orbalt [--data ПАПКА]\n", arg);
      return 2;
    }
  }
  if (dataDir.empty()) dataDir = DefaultDataDir();

  // Blocked before any thread starts, so that every thread leaves the two signals to sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The load benchmark asks for the media figures with SIGUSR1.
  const bool stats = std::getenv("ORBALT_MEDIA_STATS") != nullptr;
  if (stats) sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto opened = orbalt::store::Store::Open(dataDir);
  if (!opened) {
    fmt::print(stderr, "папка данных {}: {}\n", dataDir.string(), opened.error().Message());
    return 1;
  }
  const auto store = opened->store;
  const auto logs = store->Path("logs");
  if (auto r = orbalt::base::MakeDirs(logs); !r) {
    fmt::print(stderr, "папка журналов {}: {}\n", logs.string(), r.error().Message());
    return 1;
  }
  EventLog events(logs / "orbalt.log");

  orbalt::pbx::Hooks hooks;
  hooks.Log = [&events](std::string_view text) { events.Write(text); };
  hooks.DataDir = store->Dir();
  auto engine = orbalt::pbx::New(store->Get(), std::move(hooks));
  if (!engine) {
    events.Write(fmt::format("⛔ {}", engine.error().Message()));
    return 1;
  }

  fmt::print("Orbalt запущен, папка данных: {}, SIP-порт {}\n", store->Dir().string(), (*engine)->SIPPort());
  std::fflush(stdout);
  int sig = 0;
  while (sigwait(&stop, &sig) == 0 && sig == SIGUSR1) PrintMediaStats(**engine);
  (*engine)->Close();
  fmt::print("Orbalt остановлен\n");
  return 0;
}

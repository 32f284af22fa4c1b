// The engine object: construction, shutdown, reload and the event log.
#include <fmt/format.h>

#include "base/sync.h"
#include "pbx/pbx.h"

namespace orbalt::pbx {

namespace {

std::vector<MediaShard> ShardsFor(const Options& opts, const store::Config& cfg) {
  if (!opts.mediaShards.empty()) return opts.mediaShards;
  if (opts.rtpLoop || opts.mediaClock) {
    return {MediaShard{opts.rtpLoop ? opts.rtpLoop : rtp::IOLoop::Shared(),
                       opts.mediaClock ? opts.mediaClock : media::MediaClock::Shared()}};
  }
  std::size_t n = static_cast<std::size_t>(cfg.network.media_loops);
  if (n == 0) {
    // One per processor the process may run on (fewer than the machine has under a CPU set).
    n = base::AllowedProcessors().size();
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  }
  return ProcessShards(n);
}

}  // namespace

std::vector<MediaShard> ProcessShards(std::size_t n) {
  // The clocks tick on the system clock until they are destroyed with `all` at exit: it must
  // outlive them, so it is made first.
  static base::Clock& system = base::SystemClock();
  static std::mutex mu;
  static std::vector<MediaShard> all;
  std::lock_guard g(mu);
  const auto add = [](MediaShard s) {
    // Each round of the clock hands the RTP packets its senders made to the kernel in one go.
    s.clock->SetRoundHooks(&rtp::SendBatch::BeginRound, &rtp::SendBatch::EndRound);
    all.push_back(std::move(s));
  };
  while (all.size() < n) {
    if (all.empty()) {
      add(MediaShard{rtp::IOLoop::Shared(), media::MediaClock::Shared()});
      continue;
    }
    auto loop = rtp::IOLoop::New();
    // The shards already running carry the calls.
    if (!loop) break;
    add(MediaShard{std::move(*loop), media::MediaClock::New(system)});
  }
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size()))};
}

bool IsOperatorApp(std::string_view userAgent) {
  return userAgent.size() >= 15 && userAgent.starts_with("Orbalt Operator");
}

base::Result<std::shared_ptr<PBX>> New(store::Config cfg, Hooks hooks, Options opts) {
  if (!hooks.Log) hooks.Log = [](std::string_view) {};
  const auto port = cfg.network.sip_port;
  sip::TransportOptions topts;
  topts.clock = opts.clock;
  auto tr = sip::Listen(fmt::format("{}:{}", opts.sipHost, port), topts);
  if (!tr) return base::Fail(tr.error().Wrap(fmt::format("не удалось открыть SIP-порт {}", port)));

  auto snapshot = std::make_shared<const store::Config>(std::move(cfg));
  std::shared_ptr<PBX> p(new PBX(std::move(hooks), opts, snapshot, std::move(*tr)));

  {
    std::lock_guard g(p->mu_);
    for (const auto& e : snapshot->extensions) p->extLocked(e.number).dnd = e.dnd;
  }

  if (p->hooks_.SIPLog) {
    p->tr_->Log = [raw = p.get()](std::string_view dir, const base::Addr& peer, const sip::Msg& m,
                                  std::string_view wire) {
      // A message sent is traced from the bytes that went out, unless the trace must hide some.
      if (!wire.empty() && !sip::TraceHides(m)) {
        raw->hooks_.SIPLog(dir, peer, wire);
      } else {
        raw->hooks_.SIPLog(dir, peer, sip::TraceText(m));
      }
    };
  }
  // The transport's tasks end in Close, which the engine's destructor runs, before the engine
  // goes: they may use it without holding it.
  p->tr_->Handler = [raw = p.get()](sip::Msg m) { raw->handle(std::move(m)); };
  p->serve_ = std::jthread([tr = p->tr_] { tr->Serve(); });
  p->syncTrunks(*snapshot);
  // The first probes leave 20 s after the engine starts, whenever the task gets to run.
  const auto first = p->clock_.Now() + PBX::kKeepAliveEvery;
  p->goTask([raw = p.get(), first](std::stop_token st) { raw->natKeepLoop(st, first); });
  return p;
}

PBX::PBX(Hooks hooks, const Options& opts, std::shared_ptr<const store::Config> cfg,
         std::shared_ptr<sip::Transport> tr)
    : hooks_(std::move(hooks)),
      clock_(opts.clock != nullptr ? *opts.clock : base::SystemClock()),
      wall_(opts.now ? opts.now : std::function<base::Time()>(&base::Time::Now)),
      incoming_(opts.incoming),
      tr_(std::move(tr)),
      dns_(std::make_shared<const sip::Resolver>(opts.dns)),
      auth_(std::make_shared<sip::Auth>("Orbalt", clock_)),
      shards_(ShardsFor(opts, *cfg)),
      ports_(rtp::NewPorts(static_cast<int>(cfg->network.rtp_min), static_cast<int>(cfg->network.rtp_max),
                           shards_.front().loop)),
      mediaClock_(shards_.front().clock),
      cfg_(std::move(cfg)) {}

PBX::~PBX() { Close(); }

void PBX::Close() {
  std::call_once(closeOnce_, [this] {
    // Everything below that waits for an answer from the network gives up at this moment.
    const auto until = clock_.Now() + kCloseWait;
    std::vector<std::shared_ptr<Call>> calls;
    std::vector<std::shared_ptr<IntCall>> internal;
    {
      std::lock_guard g(mu_);
      closing_ = true;
      closingLocked_ = true;
      calls.assign(calls_.begin(), calls_.end());
      internal.assign(internal_.begin(), internal_.end());
    }
    hangupAll(calls, kStopReason);
    endInternal(internal, kStopReason);
    closeTrunks(until);
    tasks_.RequestStop();
    tr_->Close();
    if (serve_.joinable()) serve_.join();
    tasks_.Close();
    // Legs still in the index (their close timers were cut short, or they were never released)
    // give their RTP ports back now.
    std::vector<std::shared_ptr<Leg>> legs;
    {
      std::lock_guard g(mu_);
      for (const auto& [id, leg] : byCall_) legs.push_back(leg);
    }
    for (const auto& leg : legs) leg->close();
  });
}

void PBX::Reload(store::Config cfg) {
  auto snapshot = std::make_shared<const store::Config>(std::move(cfg));
  {
    std::unique_lock g(cfgMu_);
    cfg_ = snapshot;
  }
  syncTrunks(*snapshot);
  std::set<std::string, std::less<>> numbers;
  for (const auto& e : snapshot->extensions) numbers.insert(e.number);
  std::lock_guard g(mu_);
  std::erase_if(regs_, [&](const auto& e) { return !numbers.contains(e.first); });
}

std::shared_ptr<const store::Config> PBX::config() const {
  std::shared_lock g(cfgMu_);
  return cfg_;
}

int PBX::SIPPort() const { return tr_->LocalPort(); }

base::Time PBX::now() const { return wall_(); }

bool PBX::goTask(std::function<void(std::stop_token)> fn) {
  if (closing_) return false;
  return tasks_.Go(std::move(fn));
}

void PBX::logLine(std::string_view line) { hooks_.Log(line); }

bool PBX::noteDue(std::string_view key) {
  const auto t = clock_.Now();
  std::lock_guard g(mu_);
  if (!notes_) notes_ = std::make_unique<std::map<std::string, TimePoint, std::less<>>>();
  if (auto it = notes_->find(key); it != notes_->end()) {
    if (t - it->second < kNoteEvery) return false;
    it->second = t;
  } else {
    notes_->emplace(std::string(key), t);
  }
  if (notes_->size() > kNoteKeys) {
    std::erase_if(*notes_, [&](const auto& e) { return t - e.second > kNoteEvery; });
  }
  return true;
}

}  // namespace orbalt::pbx

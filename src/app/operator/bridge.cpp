// The operator softphone bridge: the extension's embedded SIP agent, running in the server and
// registered to the exchange over loopback, joined to the operator's browser by one WebSocket.
// The agent outlives a lost connection by a grace period, so a page reload keeps the call, and a
// newer browser of the same extension takes the agent over from the older one.
#include "app/operator/bridge.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "app/app.h"
#include "base/net.h"
#include "deskphone/engine.h"
#include "media/media_clock.h"
#include "softphone/messages.h"
#include "softphone/phone.h"
#include "ws/conn.h"

namespace orbalt::app {

using namespace std::chrono_literals;

namespace {

// How long the agent waits for its browser to come back.
constexpr auto kGrace = 20s;

constexpr std::string_view kReplaced = R"({"type":"replaced"})";


}  // namespace

// ---- The sending side of one browser.

opLink::opLink(std::shared_ptr<ws::Conn> conn, base::Clock& clock)
    : conn_(std::move(conn)), clock_(clock), task_([this](std::stop_token stop) { run(stop); }) {}

opLink::~opLink() { Close(); }

void opLink::Text(std::string text) {
  {
    std::lock_guard g(mu_);
    if (finishing_) return;
    q_.push_back(item{false, std::move(text)});
  }
  cv_.notify_one();
}

void opLink::Audio(std::span<const std::uint8_t> pcm) {
  {
    std::lock_guard g(mu_);
    if (finishing_) return;
    q_.push_back(item{true, std::string(reinterpret_cast<const char*>(pcm.data()), pcm.size())});
    audioBytes_ += pcm.size();
    // The browser is behind: the oldest sound goes, the texts stay.
    while (audioBytes_ > kAudioBehind) {
      const auto it = std::ranges::find_if(q_, [](const item& i) { return i.audio; });
      audioBytes_ -= it->data.size();
      q_.erase(it);
      ++dropped_;
    }
  }
  cv_.notify_one();
}

void opLink::Finish(std::string text) {
  {
    std::lock_guard g(mu_);
    if (finishing_) return;
    q_.push_back(item{false, std::move(text)});
    finishing_ = true;
  }
  cv_.notify_one();
}

void opLink::Close() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

std::uint64_t opLink::Dropped() {
  std::lock_guard g(mu_);
  return dropped_;
}

void opLink::run(std::stop_token stop) {
  auto nextPing = clock_.Now() + kPingEvery;
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    clock_.WaitUntil(lk, cv_, nextPing, stop, [this] { return !q_.empty() || finishing_; });
    if (stop.stop_requested()) return;
    if (!q_.empty()) {
      item it = std::move(q_.front());
      q_.pop_front();
      if (it.audio) audioBytes_ -= it.data.size();
      lk.unlock();
      // A failed write is the reader's to notice: the connection is dead or going.
      if (it.audio) {
        (void)conn_->WriteBinary(it.data);
      } else {
        (void)conn_->WriteText(it.data);
      }
      lk.lock();
      continue;
    }
    if (finishing_) {
      lk.unlock();
      (void)conn_->Close();
      return;
    }
    if (clock_.Now() < nextPing) continue;
    lk.unlock();
    if (!conn_->Ping()) {
      (void)conn_->Close();
      return;
    }
    lk.lock();
    nextPing = clock_.Now() + kPingEvery;
  }
}

// ---- The browser's microphone.

opUplink::opUplink(std::shared_ptr<media::MediaClock> clock, Sink sink)
    : clock_(std::move(clock)), sink_(std::move(sink)) {
  work_ = clock_->Add([this](media::MediaClock::TimePoint) { tick(); }, {.paused = true});
}

opUplink::~opUplink() { Close(); }

void opUplink::Write(std::span<const std::uint8_t> pcm) {
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    if (paced_ || pcm.size() > kFrame) {
      const std::size_t keep = std::min(pcm.size(), kBehind);
      // The pages go on at the clock's rate, which only keeps the backlog where it stands: while
      // it holds its normal two frames or more, a frame pushes out as much of the oldest sound,
      // and each tick brings it a frame nearer.
      const std::size_t cap = pcm.size() > kFrame ? kBehind : std::max(kNormal, backlog_.size());
      backlog_.insert(backlog_.end(), pcm.end() - static_cast<std::ptrdiff_t>(keep), pcm.end());
      if (backlog_.size() > cap) {
        backlog_.erase(backlog_.begin(), backlog_.end() - static_cast<std::ptrdiff_t>(cap));
      }
      if (!paced_) {
        paced_ = true;
        clock_->Pause(work_, false);
      }
      return;
    }
  }
  sink_(pcm);
}

void opUplink::tick() {
  std::array<std::uint8_t, kFrame> frame;
  std::size_t n = 0;
  {
    std::lock_guard g(mu_);
    if (backlog_.empty()) {
      paced_ = false;
      clock_->Pause(work_, true);
      return;
    }
    n = std::min(backlog_.size(), kFrame);
    std::copy_n(backlog_.begin(), n, frame.begin());
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  sink_(std::span<const std::uint8_t>(frame.data(), n));
}

void opUplink::Close() {
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    closed_ = true;
    backlog_.clear();
  }
  clock_->Remove(work_);
}

// ---- The bridge.

void App::opWS(http::Response& w, http::Request& r, const store::Extension& ext) {
  auto up = ws::Upgrade(w, r);
  if (!up) return;  // the upgrade's own answer stands
  const std::shared_ptr<ws::Conn> conn = *up;
  auto link = std::make_shared<opLink>(conn, clock());

  // Attach to the extension's bridge, made when there is none; a bridge closed meanwhile has
  // left the table, and the next look finds or makes its successor.
  auto& o = ops();
  std::shared_ptr<opPhone> p;
  std::shared_ptr<opLink> older;
  for (;;) {
    {
      std::lock_guard g(o.mu);
      auto& slot = o.phones[ext.number];
      if (!slot) {
        slot = std::make_shared<opPhone>();
        slot->ext = ext.number;
        slot->pass = ext.password;
      }
      p = slot;
    }
    std::lock_guard g(p->mu);
    if (p->closed) continue;
    if (p->timer) std::exchange(p->timer, nullptr)->Fire();
    older = std::exchange(p->link, link);
    p->conn = conn;
    break;
  }
  if (older) older->Finish(std::string(kReplaced));

  // The sending side of whichever browser is attached now; none during the grace period.
  const std::weak_ptr<opPhone> wp = p;
  const auto attached = [wp]() -> std::shared_ptr<opLink> {
    const auto b = wp.lock();
    if (!b) return nullptr;
    std::lock_guard g(b->mu);
    return b->link;
  };

  std::shared_ptr<softphone::Phone> ph;
  {
    std::lock_guard g(p->mu);
    ph = p->ph;
  }
  if (!ph) {
    // Only the bridge's own agent speaks to the browser: one started by a racing connection
    // and then closed again would report its un-registration.
    auto self = std::make_shared<std::atomic<const softphone::Phone*>>(nullptr);
    auto onState = [wp, self](const softphone::State& s) {
      const auto b = wp.lock();
      if (!b) return;
      std::shared_ptr<opLink> to;
      {
        std::lock_guard g(b->mu);
        if (b->ph && b->ph.get() != self->load()) return;
        to = b->link;
      }
      if (to) to->Text(softphone::PhoneMessage(s));
    };
    auto onAudio = [attached](std::span<const std::uint8_t> pcm) {
      if (auto to = attached()) to->Audio(pcm);
    };
    auto log = [this](std::string_view line) { Logf("{}", line); };
    softphone::Options so;
    so.clock = opts_.engine.clock;
    const base::Addr server{INADDR_LOOPBACK, static_cast<std::uint16_t>(pbx_->SIPPort())};
    auto started = softphone::Start(ext.number, ext.password, server, o.ports, std::move(onState), std::move(onAudio),
                                    std::move(log), "", so);
    if (!started) {
      link->Finish(softphone::ErrorMessage("Программа не смогла подключиться к АТС: " + started.error().Message()));
      {
        std::lock_guard g(p->mu);
        if (p->link == link) {
          p->link = nullptr;
          p->conn = nullptr;
        }
      }
      // The error goes out, then the connection closes; reading ends with it.
      while (conn->Read()) {
      }
      link->Close();
      return;
    }
    self->store(started->get());
    std::shared_ptr<softphone::Phone> extra;
    {
      std::lock_guard g(p->mu);
      if (p->ph || p->closed) {
        extra = *started;
        ph = p->ph;
      } else {
        p->ph = *started;
        ph = p->ph;
      }
    }
    if (extra) extra->Close();
  }

  if (ph) link->Text(softphone::PhoneMessage(ph->State()));

  std::unique_ptr<opUplink> mic;
  if (ph) mic = std::make_unique<opUplink>(pbx_->mediaClock(), [ph](std::span<const std::uint8_t> pcm) { ph->Write(pcm); });
  for (;;) {
    auto m = conn->Read();
    if (!m) break;
    if (!ph) continue;
    if (m->opcode == ws::kBinary) {
      mic->Write(std::span(reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()));
      continue;
    }
    deskphone::wsCmd c;  // the desk phone's commands: the same keys, and its volumes unused
    if (m->opcode != ws::kText || !base::json::Decode(m->data, c)) continue;
    base::Result<> done;
    if (c.cmd == "call") {
      done = opCanDial(ext.number, c.number);
      if (done) done = ph->Call(c.number);
    } else if (c.cmd == "answer") {
      done = ph->Answer();
    } else if (c.cmd == "hangup") {
      ph->Hangup();
    } else if (c.cmd == "hold") {
      done = ph->Hold(c.on);
    } else if (c.cmd == "dtmf") {
      if (!c.key.empty()) ph->DTMF(c.key[0]);
    } else if (c.cmd == "transfer") {
      // Handing the caller to an outside number is an outside call too.
      done = opCanDial(ext.number, c.target);
      if (done) done = ph->Transfer(c.target);
    }
    if (!done) link->Text(softphone::ErrorMessage(done.error().Message()));
  }

  (void)conn->Close();
  if (mic) mic->Close();
  std::shared_ptr<base::Signal> timer;
  {
    std::lock_guard g(p->mu);
    // A connection that a newer one replaced leaves the bridge to it.
    if (p->link == link) {
      p->link = nullptr;
      p->conn = nullptr;
      if (!p->closed) {
        timer = std::make_shared<base::Signal>(clock());
        p->timer = timer;
      }
    }
  }
  if (timer) {
    const auto deadline = clock().Now() + kGrace;
    tasks_.Go([this, p, timer, deadline](std::stop_token stop) {
      // Fired: a browser came back, or the bridge was closed.
      if (timer->Wait(deadline, stop) || stop.stop_requested()) return;
      {
        std::lock_guard g(p->mu);
        if (p->timer != timer) return;
        p->timer = nullptr;
      }
      closeOpPhone(p->ext, p);
    });
  }
  link->Close();
}

}  // namespace orbalt::app

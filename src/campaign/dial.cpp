// Voice campaigns: creation, listing, control, and the worker that picks numbers and lines,
// starts the calls and records how they went.
#include <algorithm>

#include "campaign/campaign.h"
#include "store/password.h"

namespace orbalt::campaign {

namespace {

using namespace std::chrono_literals;

// With no number to call now, or outside the window.
constexpr auto kIdleNap = 2s;
// With no line free for a call.
constexpr auto kLineNap = 1s;
// Between two call starts of one campaign.
constexpr auto kStartGap = 300ms;

// What one worker knows of its own calls, shared with its call tasks under its own lock (never
// held together with the manager's): the calls in progress per line, the earliest next start
// per GSM line, and the call tasks still running.
struct dialWorker {
  std::mutex mu;
  std::condition_variable_any cv;
  std::map<std::string, int, std::less<>> calls;
  std::map<std::string, base::Time, std::less<>> nextStart;
  int tasks = 0;
};

// The retry count that applies after a call's result.
std::int64_t retriesFor(const DialCampaign& c, std::string_view status) {
  if (status == "busy") return c.RetryBusy;
  if (status == "noanswer") return c.RetryNoAns;
  if (status == "failed" || status == "unavailable") return c.RetryFailed;
  return 0;
}

}  // namespace

base::Result<DialCampaign> Manager::CreateDial(DialCampaign c) {
  if (c.Sound.empty()) return base::Fail("выберите звуковой файл");
  if (c.Items.empty()) return base::Fail("нет номеров");
  c.ID = store::NewID();
  c.Created = now();
  c.State = "draft";
  for (auto& item : c.Items) item = DialItem{.Number = std::move(item.Number), .Status = "pending", .NextTry = {}, .LastTry = {}, .Modem = {}};
  if (c.Repeats <= 0) c.Repeats = 1;
  if (c.RingTimeout <= 0) c.RingTimeout = 40;
  if (c.RetryMinutes <= 0) c.RetryMinutes = 30;
  {
    std::lock_guard g(mu_);
    dial_[c.ID] = c;
    touchLocked(c.ID);
  }
  flush();
  return c;
}

std::vector<DialSummary> Manager::DialList() {
  return summaries<DialSummary>(dial_, [](DialSummary& s, const DialCampaign& c) {
    s.Sound = c.Sound;
    s.Modems = c.Modems;
    s.Repeats = c.Repeats;
    s.RingTimeout = c.RingTimeout;
    s.Window = c.Window;
  });
}

std::optional<DialCampaign> Manager::DialGet(std::string_view id) { return copyOf(dial_, id); }

base::Result<> Manager::DialControl(std::string_view id, std::string_view action) {
  return control(dial_, id, action, "обзвон не найден", "обзвон уже завершён", dialPath(id), &Manager::startDial);
}

void Manager::startDial(const std::string& id) { startWorker(id, &Manager::runDial); }

void Manager::runDial(const std::string& id, std::stop_token stop) {
  auto w = std::make_shared<dialWorker>();
  // The calls run on without the worker: whichever way it ends, it waits for their results.
  struct awaitCalls {
    Manager& m;
    dialWorker& w;
    ~awaitCalls() {
      std::unique_lock l(w.mu);
      m.clock().WaitUntil(l, w.cv, base::Clock::TimePoint::max(), {}, [&] { return w.tasks == 0; });
    }
  } await{*this, *w};
  // Close ends the calls at once; a pause, a stop or a deletion of the campaign ends none.
  const std::stop_token hangUp = tasks_.Token();

  for (;;) {
    if (stop.stop_requested()) return;

    const base::Time n = now();
    std::optional<std::size_t> candidate;
    std::vector<std::string> allowed;
    Window window;
    {
      std::unique_lock g(mu_);
      auto it = dial_.find(id);
      // The signal too: a worker told to stop while a newer one already runs must leave the
      // campaign to it.
      if (it == dial_.end() || it->second.State != "running" || stop.stop_requested()) return;
      DialCampaign& c = it->second;
      bool inProgress = false, waiting = false;
      for (std::size_t i = 0; i < c.Items.size(); ++i) {
        const DialItem& item = c.Items[i];
        if (item.Status == "calling") {
          inProgress = true;
        } else if (item.Status == "pending") {
          if (!item.NextTry.IsZero() && item.NextTry.After(n)) {
            waiting = true;
          } else {
            candidate = i;
            break;
          }
        }
      }
      if (!candidate && !inProgress && !waiting) {
        c.State = "done";
        touchLocked(c.ID);
        running_.erase(id);
        const std::string name = c.Name;
        g.unlock();
        logf("☏ Обзвон «{}» завершён", name);
        return;
      }
      allowed.assign(c.Modems.begin(), c.Modems.end());
      window = c.Window;
    }

    if (!candidate || !window.open(n)) {
      if (sleepOrStop(stop, kIdleNap)) return;
      continue;
    }

    // The first line in list order that may take a call now: no round robin.
    std::shared_ptr<Modem> line;
    std::string lineID;
    bool voice = false;
    {
      const store::Config cfg = env_.Config();
      for (auto& l : env_.Modems ? env_.Modems() : std::vector<std::shared_ptr<Modem>>{}) {
        const std::string lid = l->ID();
        if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), lid) == allowed.end()) continue;
        if (const store::Modem* mc = modemCfg(cfg, lid); mc != nullptr && (!mc->enabled || !mc->allow_dialer)) {
          continue;
        }
        auto* vl = dynamic_cast<VoiceLine*>(l.get());
        const bool ready = vl != nullptr ? vl->VoiceReady() : l->SMSReady();
        const int channels = vl != nullptr ? vl->Channels() : 1;
        {
          std::lock_guard g(w->mu);
          if (auto c = w->calls.find(lid); c != w->calls.end() && c->second >= channels) continue;
          if (channels <= 0) continue;
          if (auto t = w->nextStart.find(lid); t != w->nextStart.end() && n.Before(t->second)) continue;
        }
        if (env_.Dialer->LineBusy(lid)) continue;
        if (!ready) continue;
        line = l;
        lineID = lid;
        voice = vl != nullptr;
        break;
      }
    }
    if (!line) {
      if (sleepOrStop(stop, kLineNap)) return;
      continue;
    }

    const std::size_t pos = *candidate;
    std::string number, sound, label;
    std::int64_t repeats = 0, ring = 0, pause = 0;
    {
      std::lock_guard g(mu_);
      auto it = dial_.find(id);
      // A pause, stop or deletion while the line was chosen: no call starts.
      if (it == dial_.end() || it->second.State != "running" || stop.stop_requested()) return;
      DialCampaign& c = it->second;
      if (pos >= c.Items.size() || c.Items[pos].Status != "pending") continue;
      DialItem& item = c.Items[pos];
      item.Status = "calling";
      ++item.Attempts;
      item.LastTry = n;
      item.Modem = line->Name();
      number = item.Number;
      sound = c.Sound;
      repeats = c.Repeats;
      ring = c.RingTimeout;
      pause = c.Pause;
      label = "Обзвон «" + c.Name + "»";
      touchLocked(c.ID);
    }

    {
      std::lock_guard g(w->mu);
      ++w->calls[lineID];
      ++w->tasks;
    }
    const bool started = tasks_.Go([this, w, id, pos, lineID, voice, number, sound, repeats, ring, pause, label,
                                    hangUp](std::stop_token) {
      auto pcm = env_.Sound ? env_.Sound(sound) : nullptr;
      const DialResult res = env_.Dialer->DialPlay(lineID, DialNumber(number), pcm ? *pcm : PCM{},
                                                   static_cast<int>(repeats), std::chrono::seconds(ring), label,
                                                   hangUp);
      {
        std::lock_guard g(w->mu);
        if (--w->calls[lineID] <= 0) w->calls.erase(lineID);
        // A GSM line rests after every call of the campaign, a skipped one too.
        if (!voice) w->nextStart[lineID] = now() + std::chrono::seconds(pause);
      }
      // Cut by Close: the item stays "calling" and is called again after the next start.
      if (!hangUp.stop_requested()) {
        std::lock_guard g(mu_);
        auto it = dial_.find(id);
        if (it != dial_.end() && pos < it->second.Items.size()) {
          DialCampaign& c = it->second;
          DialItem& item = c.Items[pos];
          if (res.Status == "skipped") {
            // The line went to another call first: no attempt is lost.
            item.Status = "pending";
            --item.Attempts;
          } else {
            item.Listened = res.Listened;
            // The latest result's retry count against every attempt made so far.
            if (res.Status == "answered" || item.Attempts > retriesFor(c, res.Status)) {
              item.Status = res.Status == "unavailable" ? "failed" : res.Status;
            } else {
              item.Status = "pending";
              item.NextTry = now() + std::chrono::minutes(c.RetryMinutes);
            }
          }
          touchLocked(c.ID);
        }
      }
      {
        std::lock_guard g(w->mu);
        --w->tasks;
      }
      w->cv.notify_all();
    });
    if (!started) {
      // Closing: the item stays "calling", as for a call cut by the exit.
      std::lock_guard g(w->mu);
      if (--w->calls[lineID] <= 0) w->calls.erase(lineID);
      --w->tasks;
      return;
    }

    if (sleepOrStop(stop, kStartGap)) return;
  }
}

}  // namespace orbalt::campaign

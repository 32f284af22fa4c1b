// SMS campaigns: creation, listing, control and the worker that sends.
#include <algorithm>
#include <system_error>

#include "base/utf8.h"
#include "campaign/campaign.h"
#include "store/password.h"

namespace orbalt::campaign {

namespace {

constexpr auto kWindowNap = std::chrono::seconds(30);
constexpr auto kSMSLineNap = std::chrono::seconds(1);

}  // namespace

base::Result<SMSCampaign> Manager::CreateSMS(SMSCampaign c) {
  if (base::TrimSpace(c.Template).empty()) return base::Fail("пустой текст сообщения");
  if (c.Items.empty()) return base::Fail("нет номеров");
  c.ID = store::NewID();
  c.Created = now();
  c.State = "draft";
  for (auto& item : c.Items) item.Status = "pending";
  if (c.DelayMin <= 0) c.DelayMin = 5;
  if (c.DelayMax < c.DelayMin) c.DelayMax = c.DelayMin;
  {
    std::lock_guard g(mu_);
    sms_[c.ID] = c;
    touchLocked(c.ID);
  }
  flush();
  return c;
}

std::vector<SMSSummary> Manager::SMSList() {
  return summaries<SMSSummary>(sms_, [](SMSSummary& s, const SMSCampaign& c) {
    s.Template = c.Template;
    s.Modems = c.Modems;
    s.DelayMin = c.DelayMin;
    s.DelayMax = c.DelayMax;
    s.Window = c.Window;
    s.Report = c.Report;
  });
}

std::optional<SMSCampaign> Manager::SMSGet(std::string_view id) { return copyOf(sms_, id); }

base::Result<> Manager::SMSControl(std::string_view id, std::string_view action) {
  return control(sms_, id, action, "рассылка не найдена", "рассылка уже завершена", smsPath(id), &Manager::startSMS);
}

base::Result<> Manager::actLocked(const std::string& id, std::string& state, std::string_view action,
                                  std::string_view finished, bool& start) {
  if (action == "pause") {
    // A finished or stopped campaign stays as it is: made "paused", a later start would go on
    // with what it had left.
    if (state == "done" || state == "stopped") return {};
    state = "paused";
  } else if (action == "stop") {
    state = "stopped";
  } else if (action == "start") {
    if (state == "done" || state == "stopped") return base::Fail(std::string(finished));
    state = "running";
    start = true;
  } else {
    return base::Fail("неизвестное действие");
  }
  touchLocked(id);
  if (state != "running") {
    if (auto r = running_.find(id); r != running_.end()) {
      r->second.request_stop();
      running_.erase(r);
    }
  }
  return {};
}

base::Result<> Manager::remove(std::string_view id, const std::function<bool()>& eraseLocked,
                               std::string_view notFound, const std::filesystem::path& file) {
  // File lock first: a flush that copied the campaign before this deletion has written it by
  // now, and the file removed below stays removed.
  std::lock_guard files(fileMu_);
  {
    std::lock_guard g(mu_);
    const std::string key(id);
    if (!eraseLocked()) return base::Fail(std::string(notFound));
    if (auto r = running_.find(key); r != running_.end()) {
      r->second.request_stop();
      running_.erase(r);
    }
    dirty_.erase(key);
  }
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return {};
}

void Manager::startSMS(const std::string& id) { startWorker(id, &Manager::runSMS); }

void Manager::startWorker(const std::string& id, void (Manager::*run)(const std::string&, std::stop_token)) {
  std::stop_source own;
  {
    std::lock_guard g(mu_);
    if (closed_ || running_.contains(id)) return;
    running_.emplace(id, own);
  }
  const bool started = tasks_.Go([this, id, own, run](std::stop_token all) mutable {
    // Close stops every worker through the tasks' token; a pause, a stop or a deletion through
    // the worker's own.
    std::stop_callback forward(all, [&own] { own.request_stop(); });
    (this->*run)(id, own.get_token());
  });
  if (!started) {
    std::lock_guard g(mu_);
    if (auto r = running_.find(id); r != running_.end() && r->second == own) running_.erase(r);
  }
}

bool Manager::sleepOrStop(std::stop_token stop, std::chrono::nanoseconds d) {
  return !clock().SleepFor(std::chrono::duration_cast<base::Clock::Duration>(d), stop);
}

void Manager::runSMS(const std::string& id, std::stop_token stop) {
  logf("✉ Рассылка запущена");

  // Releases the worker's claim on an item it did not send.
  auto release = [this, &id](std::size_t pos) {
    auto f = inFlight_.find(id);
    if (f == inFlight_.end()) return;
    f->second.erase(pos);
    if (f->second.empty()) inFlight_.erase(f);
  };

  for (;;) {
    if (stop.stop_requested()) return;

    std::size_t pos = 0;
    std::string number, name, tmpl;
    std::vector<std::string> vars, columns, lines;
    Window window;
    bool report = false;
    std::int64_t delayMin = 0, delayMax = 0;
    bool have = false, othersInFlight = false;
    {
      std::unique_lock g(mu_);
      auto it = sms_.find(id);
      // The signal too: a worker told to stop while a newer one already runs must leave the
      // campaign to it.
      if (it == sms_.end() || it->second.State != "running" || stop.stop_requested()) return;
      SMSCampaign& c = it->second;
      const auto busy = inFlight_.find(id);
      std::optional<std::size_t> found;
      for (std::size_t i = 0; i < c.Items.size(); ++i) {
        if (c.Items[i].Status != "pending") continue;
        if (busy != inFlight_.end() && busy->second.contains(i)) {
          othersInFlight = true;
          continue;
        }
        found = i;
        break;
      }
      if (!found && !othersInFlight) {
        c.State = "done";
        touchLocked(c.ID);
        running_.erase(id);
        name = c.Name;
        g.unlock();
        logf("✉ Рассылка «{}» завершена", name);
        return;
      }
      if (found) {
        have = true;
        pos = *found;
        inFlight_[id].insert(pos);
        const SMSItem& item = c.Items[pos];
        number = item.Number;
        vars.assign(item.Vars.begin(), item.Vars.end());
        tmpl = c.Template;
        columns.assign(c.Columns.begin(), c.Columns.end());
        lines.assign(c.Modems.begin(), c.Modems.end());
        window = c.Window;
        report = c.Report;
        delayMin = c.DelayMin;
        delayMax = c.DelayMax;
        name = c.Name;
      }
    }
    // Only items another worker is still handing to a line are left: their results decide.
    if (!have) {
      if (sleepOrStop(stop, kSMSLineNap)) return;
      continue;
    }

    if (!window.open(now())) {
      {
        std::lock_guard g(mu_);
        release(pos);
      }
      if (sleepOrStop(stop, kWindowNap)) return;
      continue;
    }
    auto line = pickModem(lines);
    if (!line) {
      std::chrono::nanoseconds nap = kSMSLineNap;
      const base::Time t = now();
      {
        std::lock_guard g(mu_);
        release(pos);
        // A line that only waits for its pause is taken as soon as it ends; whatever else keeps
        // the lines back (SIM, calls, limits) is asked again after the second.
        for (const auto& [lineID, at] : nextAt_) {
          if (!lines.empty() && std::find(lines.begin(), lines.end(), lineID) == lines.end()) continue;
          if (t.Before(at)) nap = std::min(nap, at - t);
        }
      }
      if (sleepOrStop(stop, nap)) return;
      continue;
    }

    const std::string text = Render(tmpl, columns, vars);
    const std::string lineID = line->ID();
    const std::string lineName = line->Name();
    const base::Time t = now();
    {
      // A pause, stop or deletion while the line was chosen: nothing is sent.
      std::lock_guard g(mu_);
      auto it = sms_.find(id);
      if (it == sms_.end() || it->second.State != "running" || stop.stop_requested()) {
        release(pos);
        return;
      }
    }

    store::SMS rec;
    rec.time = t;
    rec.dir = "out";
    rec.imei = lineID;
    rec.line = lineName;
    rec.number = number;
    rec.text = text;
    rec.status = "queued";
    rec.campaign = id;
    const std::string smsID = env_.SMS->Add(std::move(rec));

    auto refs = line->SendSMS(DialNumber(number), text, report);
    // The pause between messages lives in the line's next allowed time.
    noteSent(lineID, randDelay(delayMin, delayMax));

    {
      std::lock_guard g(mu_);
      release(pos);
      auto it = sms_.find(id);
      if (it != sms_.end() && pos < it->second.Items.size()) {
        SMSItem& item = it->second.Items[pos];
        item.Time = t;
        item.Modem = lineName;
        item.SMSID = smsID;
        if (!refs) {
          item.Status = "error";
          item.Error = refs.error().Message();
        } else {
          item.Status = "sent";
          if (report) bySMSID_[smsID] = smsRef{id, pos};
        }
        touchLocked(id);
      }
    }

    if (!refs) {
      env_.SMS->SetStatus(smsID, t, "error", refs.error().Message(), {}, lineID);
      logf("⚠ Рассылка «{}»: {}: {}", name, number, refs.error().Message());
    } else if (auto early = env_.SMS->SetStatus(smsID, t, "sent", "", *refs, lineID)) {
      // The network's final report came in before the references were recorded here: the
      // report's own handling found no message then, so its outcome is passed on now.
      Delivered(smsID, *early);
    }
  }
}

}  // namespace orbalt::campaign

// The manager's state and files, the per-line send limits and line choice, the single SMS,
// delivery reports and the purge.
#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

#include "base/files.h"
#include "campaign/campaign.h"
#include "vault/file.h"

namespace orbalt::campaign {

namespace {

constexpr auto kSaveEvery = std::chrono::seconds(2);
constexpr auto kHistory = std::chrono::hours(24);

// The id in a campaign file's name: "sms_" or "dial_" (the prefix), ten lower-case hexadecimal
// characters, ".json". Any other name is no campaign of ours.
std::optional<std::string> fileID(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kExt = ".json";
  if (!name.starts_with(prefix) || !name.ends_with(kExt)) return std::nullopt;
  const std::string_view id = name.substr(prefix.size(), name.size() - prefix.size() - kExt.size());
  if (id.size() != 10) return std::nullopt;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return std::string(id);
}

}  // namespace

std::shared_ptr<Manager> NewManager(Env env) {
  std::shared_ptr<Manager> m(new Manager(std::move(env)));
  m->load();
  std::vector<std::string> resumeSMS, resumeDial;
  {
    std::lock_guard g(m->mu_);
    for (const auto& [id, c] : m->sms_) {
      if (c.State == "running") resumeSMS.push_back(id);
    }
    for (const auto& [id, c] : m->dial_) {
      if (c.State == "running") resumeDial.push_back(id);
    }
  }
  for (const auto& id : resumeSMS) m->startSMS(id);
  for (const auto& id : resumeDial) m->startDial(id);
  m->tasks_.Go([raw = m.get()](std::stop_token stop) { raw->saver(stop); });
  return m;
}

Manager::Manager(Env env) : env_(std::move(env)) {}

Manager::~Manager() { Close(); }

std::filesystem::path Manager::smsPath(std::string_view id) const {
  return env_.Dir / ("sms_" + std::string(id) + ".json");
}
std::filesystem::path Manager::dialPath(std::string_view id) const {
  return env_.Dir / ("dial_" + std::string(id) + ".json");
}

void Manager::load() {
  (void)base::MakeDirs(env_.Dir);

  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(env_.Dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());

  // The file's id must be the campaign's own: the id becomes a path again at the next save or
  // deletion, so a stored id that is not a bare name of ours would reach outside the folder.
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    if (auto id = fileID(name, "sms_")) {
      auto data = vault::ReadFile(path);
      if (!data) continue;
      SMSCampaign c;
      if (!base::json::Decode(*data, c) || c.ID != *id) continue;
      for (std::size_t i = 0; i < c.Items.size(); ++i) {
        const SMSItem& item = c.Items[i];
        if (item.Status == "sent" && !item.SMSID.empty()) bySMSID_[item.SMSID] = smsRef{c.ID, i};
      }
      sms_[c.ID] = std::move(c);
    } else if (auto did = fileID(name, "dial_")) {
      auto data = vault::ReadFile(path);
      if (!data) continue;
      DialCampaign c;
      if (!base::json::Decode(*data, c) || c.ID != *did) continue;
      // A call cut off by the exit counts as an attempt and is made again.
      for (auto& item : c.Items) {
        if (item.Status == "calling") item.Status = "pending";
      }
      dial_[c.ID] = std::move(c);
    }
  }

  // The send history of the last 24 hours, oldest first per line.
  if (env_.SMS) {
    const base::Time t = now();
    auto out = env_.SMS->Query(t - kHistory, t, [](const store::SMS& m) { return m.dir == "out"; }, 0);
    for (auto it = out.rbegin(); it != out.rend(); ++it) sent_[it->imei].push_back(it->time);
  }
}

void Manager::saver(std::stop_token stop) {
  base::Clock& c = clock();
  for (auto next = c.Now() + kSaveEvery;; next += kSaveEvery) {
    if (!c.SleepUntil(next, stop)) return;
    flush();
    // A late tick is skipped, never caught up in a burst.
    if (const auto t = c.Now(); next < t) next = t;
  }
}

void Manager::flush() {
  // Held for the whole collect-and-write, so that a deletion cannot slip between a campaign's
  // copy and its write (which would bring the file back), and two flushes cannot write an
  // older copy over a newer one.
  std::lock_guard files(fileMu_);
  std::vector<std::pair<std::filesystem::path, std::variant<SMSCampaign, DialCampaign>>> jobs;
  {
    std::lock_guard g(mu_);
    for (const auto& id : dirty_) {
      if (auto it = sms_.find(id); it != sms_.end()) {
        jobs.emplace_back(smsPath(id), it->second);
      } else if (auto d = dial_.find(id); d != dial_.end()) {
        jobs.emplace_back(dialPath(id), d->second);
      }
    }
    dirty_.clear();
  }
  // Encoded outside the lock: a large campaign changed by every message would otherwise hold
  // up every worker and every single SMS.
  for (const auto& [path, c] : jobs) {
    const std::string data = std::visit([](const auto& v) { return base::json::Encode(v); }, c);
    // A failed write is not retried: the campaign's next change writes it whole again.
    (void)vault::WriteFileAtomic(path, data);
  }
}

void Manager::Close() {
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // The workers end at their next check, a message being handed to a line recorded first.
  tasks_.Close();
  flush();
}

const store::Modem* Manager::modemCfg(const store::Config& cfg, std::string_view id) { return cfg.ModemCfg(id); }

bool Manager::canSend(Modem& line, base::Time now, const store::Config& cfg) {
  if (!line.SMSReady()) return false;
  const std::string id = line.ID();
  // A modem in a call sends no SMS.
  if (env_.Dialer && env_.Dialer->LineBusy(id)) return false;
  const store::Modem* mc = modemCfg(cfg, id);
  if (mc != nullptr && (!mc->enabled || !mc->allow_sms)) return false;

  std::lock_guard g(mu_);
  if (auto it = nextAt_.find(id); it != nextAt_.end() && now.Before(it->second)) return false;
  if (mc == nullptr) return true;
  auto it = sent_.find(id);
  if (it == sent_.end()) return true;
  auto& history = it->second;
  const base::Time dayAgo = now - kHistory;
  const auto keep = std::find_if(history.begin(), history.end(), [&](base::Time t) { return !t.Before(dayAgo); });
  history.erase(history.begin(), keep);
  if (mc->sms_per_day > 0 && static_cast<std::int64_t>(history.size()) >= mc->sms_per_day) return false;
  if (mc->sms_per_hour > 0) {
    std::int64_t lastHour = 0;
    for (auto t = history.rbegin(); t != history.rend() && now - *t <= std::chrono::hours(1); ++t) ++lastHour;
    if (lastHour >= mc->sms_per_hour) return false;
  }
  return true;
}

void Manager::noteSent(const std::string& id, std::chrono::nanoseconds delay) {
  const base::Time t = now();
  std::lock_guard g(mu_);
  sent_[id].push_back(t);
  nextAt_[id] = t + delay;
}

std::shared_ptr<Modem> Manager::pickModem(const std::vector<std::string>& allowed) {
  const auto lines = env_.Modems ? env_.Modems() : std::vector<std::shared_ptr<Modem>>{};
  if (lines.empty()) return nullptr;
  std::uint64_t offset = 0;
  {
    std::lock_guard g(mu_);
    offset = rr_++;
  }
  const base::Time t = now();
  const store::Config cfg = env_.Config();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[(offset + i) % lines.size()];
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), line->ID()) == allowed.end()) continue;
    if (canSend(*line, t, cfg)) return line;
  }
  return nullptr;
}

base::Result<std::string> Manager::SendOne(std::string_view lineID, std::string_view number, std::string_view text,
                                           bool report, std::string_view author) {
  std::shared_ptr<Modem> line;
  if (!lineID.empty()) {
    // A line named by the caller skips every limit: only its SIM must be ready.
    for (auto& l : env_.Modems ? env_.Modems() : std::vector<std::shared_ptr<Modem>>{}) {
      if (l->ID() == lineID) line = l;
    }
    if (!line) return base::Fail("модем не найден");
    if (!line->SMSReady()) return base::Fail("SIM-карта модема не готова");
  } else {
    line = pickModem({});
    if (!line) return base::Fail("нет свободного модема для SMS (проверьте SIM и лимиты)");
  }

  const std::string id = line->ID();
  const base::Time t = now();
  store::SMS rec;
  rec.time = t;
  rec.dir = "out";
  rec.imei = id;
  rec.line = line->Name();
  rec.number = std::string(number);
  rec.text = std::string(text);
  rec.status = "queued";
  rec.by = std::string(author);
  const std::string smsID = env_.SMS->Add(std::move(rec));

  auto refs = line->SendSMS(DialNumber(number), text, report);
  // The attempt counts against the line's limits whether or not the network took it.
  noteSent(id, std::chrono::nanoseconds(0));
  if (!refs) {
    env_.SMS->SetStatus(smsID, t, "error", refs.error().Message(), {}, id);
    return base::Fail(refs.error());
  }
  // A report that came in before this is applied by the log itself: no campaign waits for it.
  (void)env_.SMS->SetStatus(smsID, t, "sent", "", *refs, id);
  return smsID;
}

void Manager::Delivered(std::string_view smsID, bool delivered) {
  std::lock_guard g(mu_);
  auto ref = bySMSID_.find(smsID);
  if (ref == bySMSID_.end()) return;
  auto c = sms_.find(ref->second.camp);
  if (c == sms_.end() || ref->second.idx >= c->second.Items.size()) return;
  c->second.Items[ref->second.idx].Status = delivered ? "delivered" : "failed";
  touchLocked(c->first);
  bySMSID_.erase(ref);
}

int Manager::Purge(base::Time from, base::Time to, bool dryRun) {
  auto inRange = [&](base::Time created) {
    return (from.IsZero() || !created.Before(from)) && (to.IsZero() || created.Before(to));
  };
  // The files go under the file lock, after the maps: a flush can then neither write a purged
  // campaign back nor be kept waiting on the disk by mu_.
  std::lock_guard files(fileMu_);
  std::vector<std::filesystem::path> gone;
  int count = 0;
  {
    std::lock_guard g(mu_);
    // Counts, and unless a dry run removes, the campaigns of one map; `forget` drops what else
    // points to a removed one.
    auto sweep = [&](auto& campaigns, std::string_view prefix, auto forget) {
      for (auto it = campaigns.begin(); it != campaigns.end();) {
        if (it->second.State == "running" || !inRange(it->second.Created)) {
          ++it;
          continue;
        }
        ++count;
        if (dryRun) {
          ++it;
          continue;
        }
        forget(it->first);
        dirty_.erase(it->first);
        gone.push_back(env_.Dir / (std::string(prefix) + it->first + ".json"));
        it = campaigns.erase(it);
      }
    };
    sweep(sms_, "sms_", [&](const std::string& id) {
      std::erase_if(bySMSID_, [&](const auto& e) { return e.second.camp == id; });
    });
    sweep(dial_, "dial_", [](const std::string&) {});
  }
  for (const auto& path : gone) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return count;
}

std::string StatusText(std::string_view status) {
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"pending", "в очереди"},  {"sent", "отправлено"}, {"delivered", "доставлено"}, {"failed", "не доставлено"},
      {"error", "ошибка"},       {"skipped", "пропущен"}, {"calling", "звоним"},      {"answered", "ответил"},
      {"noanswer", "не ответил"}, {"busy", "занято"},
  };
  for (const auto& [s, text] : kTexts) {
    if (s == status) return std::string(text);
  }
  return std::string(status);
}

}  // namespace orbalt::campaign

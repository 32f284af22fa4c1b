/*
 * Keeps the pool of connected GSM modems, from finding their ports to handing them to the call
 * engine as lines and showing them as cards. A scan opens a modem and enters it in the IMEI and
 * port maps; its events then go to one queue, which a single loop turns into engine events, stored
 * messages and notifications. A lost modem leaves both maps and a check is set for soon after.
 * Scans and balance requests run in tasks of their own to keep the loop free. mu_ guards the
 * shared state and is not held while a modem is opened, closed or queried.
 */
#include "app/lines/modems.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/app.h"
#include "base/utf8.h"
#include "modem/discovery.h"

namespace orbalt::app {

using namespace std::chrono_literals;

namespace {

constexpr auto kScanEvery = 20s;
constexpr auto kBalanceEvery = 60s;
constexpr auto kHealthEvery = 30s;
constexpr auto kFirstCheck = 20s;
constexpr auto kCheckAfterLoss = 5s;
// Holds back the quiet scans only. A port that failed 25 s after the start is passed over at 200 s
// (175 s elapsed) and tried again by the periodic scan at 220 s.
constexpr auto kBackOff = 180s;
constexpr auto kReopenPause = 1s;
// The balance tick comes each minute, yet an unforced pass asks a modem at most once in this time.
// The short tick is there for modems that were absent, busy or not ready before.
constexpr auto kBalanceGate = std::chrono::hours(6);
constexpr auto kUSSDTimeout = 30s;

// The next tick of a period after `now`; ticks missed while the loop was busy are skipped.
base::Clock::TimePoint nextTick(base::Clock::TimePoint tick, base::Clock::Duration period,
                                base::Clock::TimePoint now) {
  while (tick <= now) tick += period;
  // Lies strictly after now and on the original grid: a tick due at 20 s with a period of 20 s,
  // handled at 65 s, moves to 80 s. The period must be positive, or the loop would not end.
  return tick;
}

}  // namespace

// Index 0 gives -113 dBm and 31 gives -51. Anything else, such as 99 for an unknown signal, gives
// 0, which here means no reading.
std::int64_t signalDBm(int index) { return index >= 0 && index <= 31 ? 2 * index - 113 : 0; }

// Indexes 0 and 1 show no bars, the same as an unknown signal.
std::int64_t signalBars(int index) {
  if (index >= 2 && index <= 7) return 1;
  if (index >= 8 && index <= 11) return 2;
  if (index >= 12 && index <= 15) return 3;
  if (index >= 16 && index <= 19) return 4;
  if (index >= 20 && index <= 31) return 5;
  return 0;
}

// Takes the registration status of AT+CREG. Status 4 has no case of its own, since it means
// unknown and the default says so.
std::string regText(int reg) {
  switch (reg) {
    case 0: return "не зарегистрирован";
    case 1: return "в сети";
    case 2: return "поиск сети";
    case 3: return "регистрация отклонена";
    case 5: return "роуминг";
    default: return "неизвестно";
  }
}

Modems::Modems(App& app, ModemsOptions opts)
    : app_(app), opts_(std::move(opts)), events_(kEvents, app.clock()), born_(app.clock().Now()) {
  auto book = modem::FilePINBook::Open(app_.store()->Path(std::string(modem::kPINBookFile)));
  if (book) {
    book_ = std::move(*book);
  } else {
    // Without the book a PIN the SIM has already refused could be entered again and lock it:
    // no PIN is entered until the file reads.
    app_.Logf("⚠ PIN-коды не вводятся: {}", book.error().Message());
  }
}

Modems::~Modems() { Close(); }

base::Clock& Modems::clock() const { return app_.clock(); }

// Discovery and the modems can be given another clock than the one that drives the pool's ticks,
// back-off and balance gate.
base::Clock& Modems::modemClock() const {
  return opts_.modemClock != nullptr ? *opts_.modemClock : app_.clock();
}

bool Modems::stopping() const {
  std::lock_guard g(mu_);
  return closing_;
}

void Modems::Start() {
  // The ticks count from here, so that they do not depend on when the loop's task runs.
  const auto start = clock().Now();
  tasks_.Go([this, start](std::stop_token stop) { loop(start, stop); });
  // The first scan has its own task, so the loop already takes events while modems are being
  // opened. The balances follow in the same task because before the scan there is no modem to ask.
  tasks_.Go([this](std::stop_token) {
    (void)Scan(true);
    balances(true);
  });
}

void Modems::Close() {
  std::call_once(closeOnce_, [&] {
    {
      std::lock_guard g(mu_);
      // Set before the entries are copied below. A scan adds its modem under the same mutex and
      // only while this is false, so the modem is either in that copy or closed by the scan
      // itself.
      closing_ = true;
    }
    tasks_.RequestStop();
    // Closing the modems first ends the AT commands and USSD requests the tasks may wait on.
    for (const auto& e : entries()) (void)e->m->Close();
    std::vector<std::shared_ptr<modem::Modem>> resetting;
    {
      std::lock_guard g(mu_);
      // Copied under the lock and closed after it, so that no modem is closed with mu_ held.
      resetting = resetting_;
    }
    for (const auto& m : resetting) (void)m->Close();
    tasks_.Close();
    // Comes after the tasks, since a scan among them may have given a modem the address of this
    // queue.
    events_.Close();
    // A scan that was opening a modem while the pool closed has closed it itself.
  });
}

// Gives a snapshot ordered by control port. The order is that of text, so COM10 comes before COM3.
// The shared pointers keep an entry alive for the caller even if it is removed from the list
// meanwhile.
std::vector<std::shared_ptr<modemEntry>> Modems::entries() const {
  std::vector<std::pair<std::string, std::shared_ptr<modemEntry>>> all;
  {
    std::lock_guard g(mu_);
    all.reserve(list_.size());
    for (const auto& [imei, e] : list_) all.emplace_back(e->m->CtrlPort, e);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::shared_ptr<modemEntry>> out;
  out.reserve(all.size());
  for (auto& [port, e] : all) out.push_back(std::move(e));
  return out;
}

std::shared_ptr<modemEntry> Modems::get(std::string_view imei) const {
  std::lock_guard g(mu_);
  auto it = list_.find(imei);
  return it == list_.end() ? nullptr : it->second;
}

// Gives the engine the whole current list rather than a change, so it is called after each
// addition or removal. It must run without mu_, which entries takes. Before there is an engine it
// does nothing.
void Modems::setLines() {
  const auto engine = app_.engine();
  if (!engine) return;
  std::vector<std::shared_ptr<pbx::Line>> lines;
  for (auto& e : entries()) lines.push_back(std::move(e));
  engine->SetLines(std::move(lines));
}

// ---- Scans

base::Result<int> Modems::Scan(bool verbose) {
  std::lock_guard g(scanMu_);
  base::Result<int> res = 0;
  scanLocked(verbose, tasks_.Token(), res);
  // Called after a failed discovery too, and before scanMu_ is released.
  if (opts_.scanned) opts_.scanned(verbose);
  return res;
}

void Modems::scanSoon(bool verbose) {
  {
    std::lock_guard g(mu_);
    if (closing_) return;
    if (scanning_) {
      again_ = true;
      // One verbose request is enough to make the merged one verbose: a quiet request followed by
      // a verbose one gives true.
      againVerbose_ = againVerbose_ || verbose;
      return;
    }
    scanning_ = true;
  }
  const bool started = tasks_.Go([this, verbose](std::stop_token stop) {
    bool v = verbose;
    while (!stop.stop_requested()) {
      (void)Scan(v);
      std::lock_guard g(mu_);
      if (!again_ || closing_) break;
      v = againVerbose_;
      again_ = againVerbose_ = false;
    }
    std::lock_guard g(mu_);
    scanning_ = again_ = againVerbose_ = false;
  });
  // No task will clear the flag in this case; left set, it would make later requests wait for a
  // scan that is not running.
  if (!started) {
    std::lock_guard g(mu_);
    scanning_ = false;
  }
}

int Modems::scanLocked(bool verbose, std::stop_token stop, base::Result<int>& res) {
  auto found = opts_.discover ? opts_.discover()
                              : modem::Scan([this](std::string_view port, std::string_view dir,
                                                   std::string_view text) { app_.atLog(port, dir, text); },
                                            modemClock());
  if (!found) {
    res = base::Fail(found.error());
    return 0;
  }
  {
    // Replaces the whole set, so ports that have gone drop out. A failed discovery has returned by
    // now and leaves the previous set as it was.
    std::set<std::string, std::less<>> present;
    for (const auto& c : found->Candidates) present.insert(c.Control);
    std::lock_guard g(mu_);
    present_ = std::move(present);
  }
  if (verbose) {
    for (const auto& p : found->Ports) {
      app_.logRaw("scan", fmt::format("{} роль={} группа={} {}", p.Name, p.Role, p.Group, p.Friendly));
    }
  }
  int count = 0;
  for (const auto& c : found->Candidates) {
    if (stop.stop_requested()) break;
    bool open = false;
    std::optional<base::Clock::TimePoint> lastFail;
    {
      // Only the two answers are taken under the lock: opening the modem comes later and must not
      // hold up other users of mu_.
      std::lock_guard g(mu_);
      open = byPort_.contains(c.Control);
      if (auto it = failed_.find(c.Control); it != failed_.end()) lastFail = it->second;
    }
    if (open) continue;
    if (!verbose && lastFail && clock().Now() - *lastFail < kBackOff) continue;

    auto cfg = std::make_shared<const store::Config>(app_.store()->Get());
    modem::Options mo;
    mo.Log = [this](std::string_view port, std::string_view dir, std::string_view text) {
      app_.atLog(port, dir, text);
    };
    mo.Events = &events_;
    // The PIN callback and the book go in together or not at all. The callback shares ownership of
    // the configuration snapshot, which therefore lasts as long as the modem keeps the callback. A
    // modem with no configured line gets an empty PIN.
    if (book_) {
      mo.PIN = [cfg](const std::string& imei) {
        const auto* l = lineOf(*cfg, imei);
        return l ? l->pin : std::string();
      };
      mo.Book = book_;
    }
    mo.Clock = &modemClock();
    auto opened = modem::Modem::Open(c.Control, c.Voice, std::move(mo));
    if (!opened) {
      {
        std::lock_guard g(mu_);
        failed_[c.Control] = clock().Now();
      }
      // A quiet scan reports a port's first failure only. The record of it goes when the port
      // opens, so a failure after that is reported again.
      if (verbose || !lastFail) app_.Logf("⚠ Порт {}: {}", c.Control, opened.error().Message());
      continue;
    }
    std::shared_ptr<modem::Modem> m = std::move(*opened);
    bool keep = false;
    {
      std::lock_guard g(mu_);
      if (!closing_ && !list_.contains(m->IMEI)) {
        // The two maps change together: scans skip an open port by byPort_, while lookups go
        // through list_ by IMEI.
        list_[m->IMEI] = std::make_shared<modemEntry>(app_.store(), m, app_.now());
        byPort_[c.Control] = m->IMEI;
        failed_.erase(c.Control);
        hl_[m->IMEI].port = c.Control;
        keep = true;
      }
    }
    if (!keep) {
      // The same modem on a second control port, or the pool closing.
      (void)m->Close();
      continue;
    }
    // Must come before the configuration is read again, so that a modem seen for the first time
    // already has its line there.
    ensureConfig(*m);
    const store::Config now = app_.store()->Get();
    const store::Modem* line = lineOf(now, m->IMEI);
    // A modem still without a line, as when saving it failed, is treated as enabled. The radio is
    // switched on only if it is off, but for a disabled line it is switched off without asking.
    if (line == nullptr || line->enabled) {
      if (m->GetStatus().RadioOff) (void)m->Radio(true);
    } else {
      (void)m->Radio(false);
    }
    // Read again because the radio command may have changed it. The modem may also have been lost
    // by now, in which case get returns null and the log uses its short name.
    const modem::Status st = m->GetStatus();
    const auto entry = get(m->IMEI);
    app_.Logf("📶 Модем {} (IMEI {}, {}/{}): SIM {}, {}", entry ? entry->nameIn(now) : m->Short(), m->IMEI,
              c.Control, c.Voice.empty() ? "—" : c.Voice, st.SIMText(), st.Voice ? "голос есть" : "голоса нет");
    count++;
  }
  setLines();
  res = count;
  return count;
}

void Modems::ensureConfig(const modem::Modem& m) {
  if (lineOf(app_.store()->Get(), m.IMEI) != nullptr) return;
  const std::string imei = m.IMEI;
  auto cfg = app_.store()->Update([&](store::Config& c) -> base::Result<> {
    // Looked up once more inside the update, as another writer may have added the line since the
    // check above; without this the IMEI could be entered twice.
    if (lineOf(c, imei) != nullptr) return {};
    store::Modem l;
    l.imei = imei;
    l.enabled = true;
    l.allow_in = l.allow_out = l.allow_sms = l.allow_dialer = true;
    // At the full hourly rate the daily limit is reached after five hours: 5 × 60 = 300.
    l.sms_per_hour = 60;
    l.sms_per_day = 300;
    l.record = true;
    c.modems.push_back(std::move(l));
    return {};
  });
  // With the line unsaved, the engine keeps the configuration it has.
  if (!cfg) return;
  if (const auto engine = app_.engine()) engine->Reload(*cfg);
  app_.Logf("Новый модем IMEI {} добавлен в настройки", imei);
}

void Modems::remove(const std::shared_ptr<modem::Modem>& m) {
  {
    std::lock_guard g(mu_);
    // The object must match, not just the IMEI. After Reopen the list may hold a new modem with
    // the same IMEI, and the old one's late closing event must not take that away.
    if (auto it = list_.find(m->IMEI); it != list_.end() && it->second->m == m) {
      list_.erase(it);
      byPort_.erase(m->CtrlPort);
    }
  }
  (void)m->Close();
  setLines();
}

base::Result<> Modems::Reopen(std::string_view imei) {
  const auto e = get(imei);
  if (!e) return base::Fail("модем не найден");
  {
    std::lock_guard g(mu_);
    // Both entries are compared again, as the list may have changed since get. They go before the
    // modem is closed, so the scan below finds the port free and opens it anew.
    if (auto it = list_.find(imei); it != list_.end() && it->second == e) list_.erase(it);
    if (auto it = byPort_.find(e->m->CtrlPort); it != byPort_.end() && it->second == e->m->IMEI) byPort_.erase(it);
  }
  (void)e->m->Close();
  setLines();
  // A closing pool ends the pause at once, and the scan then opens nothing.
  (void)clock().SleepFor(kReopenPause, tasks_.Token());
  // Verbose, so that a recent failure of the port does not hold the scan back. The result tells
  // whether discovery worked; the modem itself may still have failed to open, which is only
  // logged.
  auto r = Scan(true);
  if (!r) return base::Fail(r.error());
  return {};
}

// ---- Balances

void Modems::balances(bool force) {
  // One pass runs at a time. A forced pass waits for its turn, while a periodic one gives up if
  // another is running, so ticks do not pile up behind a slow modem.
  std::unique_lock pass(passMu_, std::defer_lock);
  if (force) {
    pass.lock();
  } else if (!pass.try_lock()) {
    return;
  }
  // Without a modem the configuration (thousands of extensions) is not copied for nothing.
  const auto modems = entries();
  if (modems.empty()) return;
  const store::Config cfg = app_.store()->Get();
  for (const auto& e : modems) {
    if (stopping()) return;
    const store::Modem* line = lineOf(cfg, e->m->IMEI);
    if (line == nullptr || line->ussd_balance.empty()) continue;
    // Skipped before the time is noted, so a modem that is busy or waiting for its PIN is asked on
    // the first tick that finds it ready.
    if (e->m->GetStatus().SIM != "READY" || e->m->InCall()) continue;
    const base::Time now = app_.now();
    {
      // Set before asking: a pass slower than a tick must not have the next one ask again.
      std::lock_guard g(mu_);
      // A modem asked at 08:00 is next asked at 14:00, even if the first request failed. A zero
      // time means it has not been asked yet.
      if (!force && !e->balanceAt.IsZero() && now.Sub(e->balanceAt) < kBalanceGate) continue;
      e->balanceAt = now;
    }
    const modem::USSDReply r = e->m->USSD(line->ussd_balance, kUSSDTimeout);
    // After a failure the previous balance text stays, although the time already shows the new
    // attempt.
    if (r.Ok()) {
      std::lock_guard g(mu_);
      e->balance = r.Text;
    }
  }
}

base::Result<std::string> Modems::USSD(std::string_view imei, std::string_view code) {
  const auto e = get(imei);
  if (!e) return base::Fail("модем не подключён");
  modem::USSDReply r = e->m->USSD(code, kUSSDTimeout);
  if (!r.Ok()) return base::Fail(*r.Err);
  const store::Config cfg = app_.store()->Get();
  // A request made by hand with the line's own balance code counts as a balance check: it updates
  // the card and puts off the next periodic request by the full gate.
  if (const auto* line = lineOf(cfg, e->m->IMEI); line != nullptr && line->ussd_balance == code) {
    std::lock_guard g(mu_);
    e->balance = r.Text;
    e->balanceAt = app_.now();
  }
  return std::move(r.Text);
}

// ---- The loop and the checks

void Modems::loop(base::Clock::TimePoint start, std::stop_token stop) {
  auto& clk = clock();
  auto scanAt = start + kScanEvery, balanceAt = start + kBalanceEvery, healthAt = start + kHealthEvery;
  if (opts_.periodicChecks) {
    // The first check is due before the first health tick, at 20 s instead of 30 s, and waits in
    // its own task so the loop need not know of it.
    tasks_.Go([this, start](std::stop_token st) {
      if (clock().SleepUntil(start + kFirstCheck, st)) checkAll();
    });
  }
  while (!stop.stop_requested()) {
    const auto next = std::min({scanAt, balanceAt, healthAt});
    // Waits for an event no longer than the nearest tick. After an event the loop starts over, so
    // ticks are looked at only when this comes back with nothing.
    if (auto e = events_.Recv(next, stop)) {
      handle(*e);
      continue;
    }
    // Coming back with nothing can mean a due tick, a stop or a closed and emptied queue; the last
    // two end the loop.
    if (stop.stop_requested() || events_.Drained()) return;
    const auto now = clk.Now();
    if (now >= scanAt) {
      scanAt = nextTick(scanAt, kScanEvery, now);
      scanSoon(false);
    }
    if (now >= balanceAt) {
      balanceAt = nextTick(balanceAt, kBalanceEvery, now);
      // A USSD request may take up to 30 s for each modem, too long to keep ring and hangup events
      // waiting.
      tasks_.Go([this](std::stop_token) { balances(false); });
    }
    if (now >= healthAt) {
      healthAt = nextTick(healthAt, kHealthEvery, now);
      if (opts_.periodicChecks) tasks_.Go([this](std::stop_token) { checkAll(); });
    }
  }
}

void Modems::setDelivered(DeliveredFn fn) {
  std::lock_guard g(mu_);
  delivered_ = std::move(fn);
}

void Modems::publishCards() {
  // The cards are taken now and only the sending is left to the task, so they show the state at
  // the time of the call.
  base::List<ModemInfo> cards(Info());
  tasks_.Go([this, cards = std::move(cards)](std::stop_token) { app_.notify("modems", cards); });
}

// ---- Events

std::shared_ptr<modemEntry> Modems::lineFor(const modem::Event& e, std::string& name) const {
  auto entry = get(e.Modem->IMEI);
  // An event from a modem that has since been replaced finds an entry with the same IMEI but
  // another object. It gets no line, so the engine does not take it for an event of the new one.
  if (entry && entry->m == e.Modem) {
    name = entry->Name();
    return entry;
  }
  name = e.Modem->Short();
  return nullptr;
}

void Modems::handle(const modem::Event& e) {
  if (!e.Modem) return;
  std::string name;
  const auto line = lineFor(e, name);
  const auto lineEvent = [&](pbx::LineEventType type, std::string number = {}, int cause = 0,
                             std::string detail = {}) {
    if (!line) return;
    if (const auto engine = app_.engine()) {
      engine->HandleLineEvent({line, type, std::move(number), cause, std::move(detail)});
    }
  };
  switch (e.Type) {
    case modem::EventRing: lineEvent(pbx::LineIncoming, e.Number); break;
    case modem::EventDialing: break;
    case modem::EventAlerting: lineEvent(pbx::LineRinging); break;
    case modem::EventConnected: lineEvent(pbx::LineAnswered); break;
    case modem::EventCallEnded: lineEvent(pbx::LineEnded, {}, e.Cause, e.Detail); break;
    case modem::EventSMS: {
      // Stored even if the modem has left the list; the line name is then the modem's short name.
      store::SMS rec;
      rec.dir = "in";
      rec.time = e.Time;
      rec.imei = e.Modem->IMEI;
      rec.line = name;
      rec.number = e.Number;
      rec.text = e.Text;
      const std::string id = app_.sms().Add(std::move(rec));
      std::string contact;
      if (auto c = app_.contacts().Lookup(e.Number)) contact = c->name;
      app_.Logf("✉ {}: SMS от {}", name, contact.empty() ? e.Number : e.Number + " (" + contact + ")");
      app_.notify("sms", base::Map<std::string>{{"id", id},
                                                {"number", e.Number},
                                                {"text", e.Text},
                                                {"line", name},
                                                {"name", contact}});
      break;
    }
    case modem::EventReport: {
      // Status 0x00 is delivered and 0x46 is failed. Codes from 0x20 to 0x3F, such as 0x30, are
      // neither: the network is still trying, so the callback is not told yet.
      const bool delivered = e.Status < 0x20, failed = e.Status >= 0x40;
      const std::string id = app_.sms().Report(e.Modem->IMEI, e.MR, delivered, failed);
      if (id.empty() || !(delivered || failed)) break;
      DeliveredFn fn;
      {
        std::lock_guard g(mu_);
        // Copied so that the callback runs without mu_ and may itself call methods that take it.
        fn = delivered_;
      }
      if (fn) fn(id, delivered);
      break;
    }
    case modem::EventUSSD: app_.Logf("{}: сообщение сети: {}", name, e.Text); break;
    case modem::EventSignal: break;
    case modem::EventSIM: app_.Logf("{}: SIM — {}", name, e.Detail); break;
    case modem::EventClosed: {
      // Only a modem that failed to open has no IMEI: it was never a line.
      if (e.Modem->IMEI.empty()) break;
      // The check counts from the loss as heard, before the line goes from the list: whoever
      // sees it gone and then moves the clock on cannot push the check further out.
      const auto lost = clock().Now();
      app_.Logf("⚠ {}: модем отключён {}", name, e.Detail);
      remove(e.Modem);
      checkAt(lost + kCheckAfterLoss);
      break;
    }
    case modem::EventBadSMS: app_.Logf("{}: {}", name, e.Detail); break;
    case modem::EventRegistration: {
      // 1 is the home network and 5 is roaming; both count as being on the network.
      if (e.Status == 1 || e.Status == 5) {
        app_.Logf("📶 {}: в сети", name);
      } else {
        app_.Logf("📵 {}: {}", name, e.Status == 0   ? "не зарегистрирован"
                                    : e.Status == 2 ? "поиск сети"
                                    : e.Status == 3 ? "регистрация отклонена"
                                                    : "неизвестно");
      }
      app_.notify("modems", base::List<ModemInfo>(Info()));
      break;
    }
  }
}

// ---- Cards

std::shared_ptr<const store::Config> Modems::config() {
  // The generation first: a change saved between the two reads is caught by the next call.
  const std::uint64_t gen = app_.store()->Generation();
  std::lock_guard g(cfgMu_);
  // If generation 7 is read and a save then makes it 8, the newer content is kept under 7. The
  // next call sees 8 and copies once more, so a stale copy is not taken for a current one.
  if (!cfg_ || cfgGen_ != gen) {
    cfg_ = std::make_shared<const store::Config>(app_.store()->Get());
    cfgGen_ = gen;
  }
  return cfg_;
}

std::vector<ModemInfo> Modems::Info() {
  // The cards share this one snapshot, so a save in the meantime cannot mix two configurations.
  // Connected modems come first, in port order, then trunks and unconnected lines in the order of
  // the configuration.
  const auto snapshot = config();
  const store::Config& cfg = *snapshot;
  const auto engine = app_.engine();
  std::vector<ModemInfo> cards;
  std::set<std::string, std::less<>> connected;
  for (const auto& e : entries()) {
    const modem::Status st = e->m->GetStatus();
    ModemInfo c;
    c.imei = e->m->IMEI;
    c.name = e->nameIn(cfg);
    c.model = e->m->Model;
    c.revision = e->m->Revision;
    c.ctrl = e->m->CtrlPort;
    c.voice_port = e->m->VoicePort;
    c.sim = st.SIM;
    c.sim_text = st.SIMText();
    c.iccid = e->m->ICCID();
    c.signal = st.Signal;
    c.dbm = signalDBm(st.Signal);
    c.bars = signalBars(st.Signal);
    c.op = std::string(base::TrimSpace(st.Operator));
    c.reg = regText(st.Reg);
    c.voice = st.Voice;
    c.busy = e->m->InCall() || (engine && engine->LineBusy(c.imei));
    c.online = true;
    {
      // The balance fields are written by other tasks under this mutex, unlike the constant fields
      // of the entry.
      std::lock_guard g(mu_);
      c.balance = e->balance;
      c.balance_at = e->balanceAt;
    }
    c.opened = e->opened;
    connected.insert(c.imei);
    cards.push_back(std::move(c));
  }
  std::map<std::string, pbx::TrunkStatus, std::less<>> trunks;
  if (engine) {
    for (auto& st : engine->Trunks()) trunks.emplace(st.id, std::move(st));
  }
  for (const auto& l : cfg.modems) {
    if (l.IsTrunk()) {
      pbx::TrunkStatus st;
      // A trunk's line keeps its id in the imei field, which is what matches it to the engine's
      // status.
      if (auto it = trunks.find(l.imei); it != trunks.end()) {
        st = it->second;
      } else {
        // Not started by the engine yet.
        st.id = l.imei;
        st.name = l.name;
        st.state = "registering";
      }
      cards.push_back(app_.trunkInfo(l, st));
      continue;
    }
    if (connected.contains(l.imei)) continue;
    ModemInfo c;
    c.imei = l.imei;
    c.name = lineName(cfg, l.imei, nullptr);
    c.sim_text = "не подключён";
    // The index for an unknown signal; a zero would read as a very weak one.
    c.signal = 99;
    cards.push_back(std::move(c));
  }
  for (auto& c : cards) {
    // These cards keep the state that trunkInfo gave them; modem health does not apply.
    if (c.kind == "sip") continue;
    if (const auto* l = lineOf(cfg, c.imei)) c.enabled = l->enabled;
    const Health h = HealthOf(c.imei);
    c.health = h.state;
    c.health_text = h.text;
    c.restarts = h.restarts;
    c.last_restart = h.last;
    // With no verdict from the health checks the state is worked out here. Disabled is tested
    // first, so a connected modem whose line is switched off shows as stopped, not as being
    // checked.
    if (c.health.empty()) {
      if (!c.enabled) {
        c.health = "stopped";
        c.health_text = "остановлен";
      } else if (c.online) {
        c.health = "warn";
        c.health_text = "проверяется…";
      } else {
        c.health = "offline";
        c.health_text = "не подключён";
      }
    }
  }
  return cards;
}

}  // namespace orbalt::app

// Fake campaign lines and a manager on a fake clock, for the campaign tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testutil/process.h"
#include "base/testutil/temp_dir.h"
#include "campaign/campaign.h"
#include "store/sms.h"

namespace orbalt::campaign {

// What the tests reach inside the manager.
class ManagerTestPeer {
 public:
  static bool canSend(Manager& m, Modem& line, base::Time now, const store::Config& cfg) {
    return m.canSend(line, now, cfg);
  }
  static void noteSent(Manager& m, const std::string& id, std::chrono::nanoseconds delay) { m.noteSent(id, delay); }
  static std::optional<DialCampaign> dial(Manager& m, const std::string& id) {
    std::lock_guard g(m.mu_);
    auto it = m.dial_.find(id);
    if (it == m.dial_.end()) return std::nullopt;
    return it->second;
  }
  // The manager's tasks still running: the saver and the workers.
  static std::size_t tasks(Manager& m) { return m.tasks_.Running(); }
  static std::vector<base::Time> history(Manager& m, const std::string& id) {
    std::lock_guard g(m.mu_);
    auto it = m.sent_.find(id);
    return it == m.sent_.end() ? std::vector<base::Time>{} : it->second;
  }
};

// One message as a fake line took it.
struct Took {
  std::string number;
  std::string text;
  bool report = false;
  base::Time at;
};

// A campaign line whose readiness, answers and timing the test sets. With `hold` set, each
// SendSMS (and each Name, with `holdName`) waits until the test lets it through.
class FakeLine : public Modem {
 public:
  FakeLine(std::string id, std::string name, std::function<base::Time()> now)
      : id_(std::move(id)), name_(std::move(name)), now_(std::move(now)) {}

  std::string ID() const override { return id_; }
  std::string Name() const override {
    std::unique_lock l(mu_);
    ++namesEntered_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !holdName || namesLetThrough_ >= namesEntered_; });
    return name_;
  }
  bool SMSReady() override { return ready.load(); }
  base::Result<std::vector<std::int64_t>> SendSMS(std::string_view number, std::string_view text,
                                                   bool report) override {
    std::unique_lock l(mu_);
    took_.push_back(Took{std::string(number), std::string(text), report, now_()});
    const std::size_t mine = took_.size();
    cv_.notify_all();
    cv_.wait(l, [&] { return !hold || letThrough_ >= mine; });
    if (fail_) return base::Fail(*fail_);
    return std::vector<std::int64_t>{nextRef_++};
  }

  // Waits (real time, bounded) until `n` sends (or Name calls) have begun.
  bool AwaitSends(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return took_.size() >= n; });
  }
  bool AwaitNames(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return namesEntered_ >= n; });
  }
  // Lets every held call begun so far return.
  void Release() {
    std::lock_guard g(mu_);
    letThrough_ = took_.size();
    namesLetThrough_ = namesEntered_;
    cv_.notify_all();
  }
  void Unhold() {
    std::lock_guard g(mu_);
    hold = false;
    holdName = false;
    cv_.notify_all();
  }
  std::vector<Took> took() const {
    std::lock_guard g(mu_);
    return took_;
  }

  std::atomic<bool> ready{true};
  bool hold = false;      // set before use, changed only through Unhold
  bool holdName = false;  // likewise
  // The error every following send fails with; none: they succeed.
  void Fail(std::optional<std::string> err) {
    std::lock_guard g(mu_);
    fail_ = std::move(err);
  }

 private:
  std::optional<std::string> fail_;
  const std::string id_;
  const std::string name_;
  const std::function<base::Time()> now_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Took> took_;
  std::size_t letThrough_ = 0;
  mutable std::size_t namesEntered_ = 0;
  std::size_t namesLetThrough_ = 0;
  std::int64_t nextRef_ = 1;
};

// A SIP trunk line: several calls at once, never an SMS.
class FakeVoiceLine : public FakeLine, public VoiceLine {
 public:
  FakeVoiceLine(std::string id, std::string name, int channels, std::function<base::Time()> now)
      : FakeLine(std::move(id), std::move(name), std::move(now)), channels(channels) {
    ready = false;
  }
  int Channels() override { return channels.load(); }
  bool VoiceReady() override { return voiceReady.load(); }

  std::atomic<int> channels;
  std::atomic<bool> voiceReady{true};
};

// One call as the fake engine took it.
struct Placed {
  std::string line;
  std::string number;
  PCM sound;
  int repeats = 0;
  std::chrono::nanoseconds ring{};
  std::string label;
  base::Time at;
};

// The call engine of the campaign tests: each call blocks until the test ends it with a result
// (End), or until the manager's stop cuts it. Calls are placed by the manager's call tasks, which
// the fake clock does not wait for: when a call was started is the item's `last_try`, not the
// clock's time when the fake sees the call (then it answers "answered" after 1 s of listening,
// as a real call cut short would, so that a result recorded after the stop shows).
class FakeDialer : public Dialer {
 public:
  void SetNow(std::function<base::Time()> now) {
    std::lock_guard g(mu);
    now_ = std::move(now);
  }

  DialResult DialPlay(std::string_view line, std::string_view number, const PCM& sound, int repeats,
                      std::chrono::nanoseconds ring, std::string_view label, std::stop_token stop) override {
    std::unique_lock l(mu);
    const std::size_t mine = placed_.size();
    placed_.push_back(Placed{std::string(line), std::string(number), sound, repeats, ring, std::string(label),
                             now_ ? now_() : base::Time{}});
    results_.emplace_back();
    ++live_;
    cv_.notify_all();
    cv_.wait(l, stop, [&] { return results_[mine].has_value(); });
    --live_;
    cv_.notify_all();
    if (!results_[mine]) {
      ++cut_;
      return DialResult{"answered", 1, std::nullopt};
    }
    return *results_[mine];
  }
  bool LineBusy(std::string_view id) override {
    std::unique_lock l(mu);
    ++busyAsked_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !holdBusy; });
    return busy.contains(std::string(id));
  }

  // Waits (real time, bounded) for a call to the number that is still on, and ends it with
  // this result; false when none came.
  bool End(const std::string& number, DialResult r) {
    std::unique_lock l(mu);
    std::size_t n = 0;
    const bool found = cv_.wait_for(l, std::chrono::seconds(30), [&] {
      for (n = placed_.size(); n-- > 0;) {
        if (placed_[n].number == number && !results_[n]) return true;
      }
      return false;
    });
    if (!found) return false;
    results_[n] = std::move(r);
    cv_.notify_all();
    return true;
  }
  // Waits (real time, bounded) until `n` calls have been placed in all.
  bool AwaitCalls(std::size_t n) {
    std::unique_lock l(mu);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return placed_.size() >= n; });
  }
  // Waits until LineBusy has been asked `n` times in all.
  bool AwaitBusyAsked(int n) {
    std::unique_lock l(mu);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return busyAsked_ >= n; });
  }
  void HoldBusy(bool on) {
    std::lock_guard g(mu);
    holdBusy = on;
    cv_.notify_all();
  }
  std::vector<Placed> Calls() {
    std::lock_guard g(mu);
    return placed_;
  }
  // Calls placed and not yet returned.
  int Live() {
    std::lock_guard g(mu);
    return live_;
  }
  // Calls that the stop cut.
  int Cut() {
    std::lock_guard g(mu);
    return cut_;
  }

  std::mutex mu;
  std::set<std::string> busy;  // under mu
  bool holdBusy = false;       // under mu; changed through HoldBusy

 private:
  std::condition_variable_any cv_;
  std::function<base::Time()> now_;
  std::vector<Placed> placed_;
  std::vector<std::optional<DialResult>> results_;
  int live_ = 0;
  int cut_ = 0;
  int busyAsked_ = 0;
};

// A manager over a temporary folder, its SMS log and fake lines, with "now" on the fake clock:
// wall time starts at kStart and moves with the clock.
class ManagerTest : public ::testing::Test {
 protected:
  static constexpr int kOffset = 4 * 3600;  // the wall clock's own offset, as local time has one
  base::Time kStart = base::Time::Date(2026, 12, 15, 10, 0, 0, 0, kOffset);

  ManagerTest() : origin_(clock.Now()) {
    std::filesystem::create_directories(dir / "sms");
    sms = store::NewSMSLog(dir / "sms");
  }
  ~ManagerTest() override {
    if (m) m->Close();
  }

  base::Time now() const { return kStart + (clock.Now() - origin_); }

  std::shared_ptr<FakeLine> AddLine(const std::string& id, const std::string& name,
                                    std::optional<store::Modem> mc = std::nullopt) {
    auto line = std::make_shared<FakeLine>(id, name, [this] { return now(); });
    std::lock_guard g(mu_);
    lines_.push_back(line);
    if (mc) {
      mc->imei = id;
      cfg_.modems.push_back(*mc);
    }
    return line;
  }
  std::shared_ptr<FakeVoiceLine> AddTrunk(const std::string& id, const std::string& name, int channels) {
    auto line = std::make_shared<FakeVoiceLine>(id, name, channels, [this] { return now(); });
    std::lock_guard g(mu_);
    lines_.push_back(line);
    return line;
  }
  void AddSound(const std::string& id, PCM pcm) {
    std::lock_guard g(mu_);
    sounds_[id] = std::move(pcm);
  }
  void SetConfig(const std::function<void(store::Config&)>& change) {
    std::lock_guard g(mu_);
    change(cfg_);
  }

  static store::Modem Limits(std::int64_t perHour, std::int64_t perDay) {
    store::Modem mc;
    mc.enabled = true;
    mc.allow_sms = true;
    mc.sms_per_hour = perHour;
    mc.sms_per_day = perDay;
    return mc;
  }

  Env MakeEnv() {
    Env env;
    env.Dir = dir / "campaigns";
    env.Config = [this] {
      std::lock_guard g(mu_);
      return cfg_;
    };
    env.SMS = sms;
    env.Modems = [this] {
      std::lock_guard g(mu_);
      return std::vector<std::shared_ptr<Modem>>(lines_.begin(), lines_.end());
    };
    dialer->SetNow([this] { return now(); });
    env.Dialer = dialer;
    env.Sound = [this](std::string_view id) -> std::shared_ptr<const PCM> {
      std::lock_guard g(mu_);
      auto it = sounds_.find(std::string(id));
      return it == sounds_.end() ? nullptr : std::make_shared<const PCM>(it->second);
    };
    env.Log = [this](std::string_view text) {
      std::lock_guard g(mu_);
      log_.emplace_back(text);
    };
    env.Clock = &clock;
    env.Now = [this] { return now(); };
    return env;
  }
  void Start() { m = NewManager(MakeEnv()); }
  // A new manager over the same folder and log, as after a restart of the program.
  void Restart() {
    m->Close();
    m.reset();
    Start();
  }

  std::vector<std::string> Log() {
    std::lock_guard g(mu_);
    return log_;
  }
  std::vector<store::SMS> Sent() {
    return sms->Query(kStart - std::chrono::hours(48), kStart + std::chrono::hours(48), nullptr, 0);
  }

  // A campaign of these numbers, each with its own value of the column "имя".
  SMSCampaign Campaign(const std::vector<std::string>& numbers, std::int64_t delay = 1) {
    SMSCampaign c;
    c.Name = "Акция";
    c.Template = "Здравствуйте, {имя}!";
    c.Columns = {"имя"};
    c.DelayMin = delay;
    c.DelayMax = delay;
    for (const auto& n : numbers) {
      SMSItem item;
      item.Number = n;
      item.Vars = {"N" + n};
      c.Items.push_back(item);
    }
    return c;
  }
  // A running campaign of these numbers over one line "a" whose first send is held now.
  std::pair<std::shared_ptr<FakeLine>, std::string> StartHeld(const std::vector<std::string>& numbers) {
    auto a = AddLine("a", "A", Limits(0, 0));
    a->hold = true;
    Start();
    const std::string id = m->CreateSMS(Campaign(numbers))->ID;
    EXPECT_TRUE(m->SMSControl(id, "start"));
    EXPECT_TRUE(a->AwaitSends(1));
    return {a, id};
  }
  std::string State(const std::string& id) {
    auto c = m->SMSGet(id);
    return c ? c->State : "";
  }
  // Waits (real time, bounded) until `n` tasks wait on the clock (the saver is one) or `done`
  // holds: a worker the test started is known to the clock only once it waits on it.
  bool AwaitWaiting(int n, const std::function<bool()>& done = [] { return false; }) {
    return testutil::Eventually([&] { return clock.Waiters() >= n || done(); }, std::chrono::seconds(30));
  }
  // Moves the clock one step at a time, letting the workers act, until `done` holds; the
  // worker must be waiting on the clock, or `done` hold, to begin with.
  bool StepUntil(const std::function<bool()>& done, std::chrono::milliseconds step = std::chrono::seconds(1),
                 int limit = 600) {
    if (!AwaitWaiting(2, done)) return false;
    for (int i = 0; i < limit; ++i) {
      if (!clock.AwaitSettled()) return false;
      if (done()) return true;
      clock.Advance(step);
    }
    return false;
  }

  testutil::TempDir dir;
  base::FakeClock clock;
  std::shared_ptr<store::SMSLog> sms;
  std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>();
  std::shared_ptr<Manager> m;

 private:
  const base::Clock::TimePoint origin_;
  std::mutex mu_;
  store::Config cfg_;
  std::vector<std::shared_ptr<FakeLine>> lines_;
  std::vector<std::string> log_;
  std::map<std::string, PCM> sounds_;
};

}  // namespace orbalt::campaign

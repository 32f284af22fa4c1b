// Outside lines for the engine's tests: a line whose state and answers the test sets and which
// records what the engine asked of it, and the same as a SIP trunk channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "pbx/chan.h"
#include "pbx/line.h"

namespace orbalt::pbx::testing {

class FakeLine : public Line {
 public:
  explicit FakeLine(std::string id, std::string name = "") : id_(std::move(id)), name_(std::move(name)) {
    if (name_.empty()) name_ = "Линия " + id_;
  }

  // What the test sets. Each result is what every later call of that operation returns.
  void SetUsable(bool on) { usable_ = on; }
  void SetID(std::string id) {
    std::lock_guard g(mu_);
    id_ = std::move(id);
  }
  void SetName(std::string name) {
    std::lock_guard g(mu_);
    name_ = std::move(name);
  }
  void SetDialResult(base::Result<> r) { set(dialResult_, std::move(r)); }
  void SetAnswerResult(base::Result<> r) { set(answerResult_, std::move(r)); }
  void SetHangupResult(base::Result<> r) { set(hangupResult_, std::move(r)); }
  void SetDTMFResult(base::Result<> r) { set(dtmfResult_, std::move(r)); }
  void SetVoiceStreamResult(base::Result<> r) { set(voiceResult_, std::move(r)); }
  void SetVoicePort(std::function<base::Result<base::Fd>()> open) {
    std::lock_guard g(mu_);
    openPort_ = std::move(open);
  }

  // What the engine asked of the line.
  std::vector<std::string> Dialed() const {
    std::lock_guard g(mu_);
    return dialed_;
  }
  int Answers() const { return answers_; }
  int Hangups() const { return hangups_; }
  int VoiceStreams() const { return voiceStreams_; }
  std::string Keys() const {
    std::lock_guard g(mu_);
    return keys_;
  }

  base::Result<> Answer() override {
    ++answers_;
    return get(answerResult_);
  }
  base::Result<> Dial(std::string_view number) override {
    std::lock_guard g(mu_);
    dialed_.emplace_back(number);
    return dialResult_;
  }
  base::Result<> Hangup() override {
    ++hangups_;
    return get(hangupResult_);
  }
  std::string ID() const override {
    std::lock_guard g(mu_);
    return id_;
  }
  std::string Name() const override {
    std::lock_guard g(mu_);
    return name_;
  }
  base::Result<base::Fd> OpenVoicePort() override {
    std::function<base::Result<base::Fd>()> open;
    {
      std::lock_guard g(mu_);
      open = openPort_;
    }
    if (open) return open();
    return base::Fail("голосовой порт модема не найден");
  }
  base::Result<> SendDTMF(char key) override {
    std::lock_guard g(mu_);
    keys_.push_back(key);
    return dtmfResult_;
  }
  base::Result<> StartVoiceStream() override {
    ++voiceStreams_;
    return get(voiceResult_);
  }
  bool Usable() override { return usable_; }

 private:
  void set(base::Result<>& slot, base::Result<> r) {
    std::lock_guard g(mu_);
    slot = std::move(r);
  }
  base::Result<> get(const base::Result<>& slot) const {
    std::lock_guard g(mu_);
    return slot;
  }

  mutable std::mutex mu_;
  std::string id_;
  std::string name_;
  std::atomic<bool> usable_{true};
  base::Result<> dialResult_, answerResult_, hangupResult_, dtmfResult_, voiceResult_;
  std::function<base::Result<base::Fd>()> openPort_;
  std::vector<std::string> dialed_;
  std::string keys_;
  std::atomic<int> answers_{0}, hangups_{0}, voiceStreams_{0};
};

// A channel of a SIP trunk: while it holds a call (busy) it is not usable, as a real channel; its
// trunk's dial rules decide which numbers it takes (every number unless the test says otherwise).
class FakeTrunkLine : public FakeLine, public trunkLine {
 public:
  using FakeLine::FakeLine;

  void SetBusy(bool on) { busy_ = on; }
  void SetAccepts(std::function<bool(std::string_view number, std::string_view ext)> pred) {
    std::lock_guard g(predMu_);
    accepts_ = std::move(pred);
  }

  bool busy() override { return busy_; }
  bool accepts(std::string_view number, std::string_view ext) override {
    std::function<bool(std::string_view, std::string_view)> pred;
    {
      std::lock_guard g(predMu_);
      pred = accepts_;
    }
    return !pred || pred(number, ext);
  }
  bool Usable() override { return !busy_ && FakeLine::Usable(); }
  base::Result<base::Fd> OpenVoicePort() override { return base::Fail("SIP-транк: голос идёт по RTP"); }
  // Dialled as Dial is, with the calling extension noted beside the number.
  base::Result<> DialFrom(std::string_view number, std::string_view ext) override {
    {
      std::lock_guard g(predMu_);
      callers_.emplace_back(ext);
    }
    return Dial(number);
  }
  void claimRefused() override { ++refusals_; }

  std::vector<std::string> Callers() {
    std::lock_guard g(predMu_);
    return callers_;
  }
  int Refusals() const { return refusals_; }

 private:
  std::atomic<bool> busy_{false};
  std::atomic<int> refusals_{0};
  std::vector<std::string> callers_;
  std::mutex predMu_;
  std::function<bool(std::string_view, std::string_view)> accepts_;
};

// The audio channel of a fake line: what is played on it stays queued until the test says the
// line played it (Drain), keys come from the test (Press), and the test speaks as the line's
// party (Hear) to whatever sink the engine installed.
class FakeChan : public lineChan {
 public:
  DigitChan& digits() override { return keys_; }
  void feed(Frame pcm) override {
    std::lock_guard g(mu_);
    fed_.insert(fed_.end(), pcm.begin(), pcm.end());
  }
  void play(Frame pcm) override {
    std::lock_guard g(mu_);
    queued_ += pcm.size();
    plays_.emplace_back(pcm.begin(), pcm.end());
  }
  std::size_t queued() override {
    std::lock_guard g(mu_);
    return queued_;
  }
  void setSink(Sink sink) override {
    std::lock_guard g(mu_);
    sink_ = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  }
  void stopPlay() override {
    std::function<void()> hook;
    {
      std::lock_guard g(mu_);
      queued_ = 0;
      ++stops_;
      hook = std::exchange(onStop_, nullptr);
    }
    if (hook) hook();
  }
  void close() override { ++closes_; }

  // Runs once, on the task of the next stopPlay (a bridge being built stops what plays first).
  void OnStopPlay(std::function<void()> fn) {
    std::lock_guard g(mu_);
    onStop_ = std::move(fn);
  }
  void Press(char key) { keys_.TrySend(key); }
  void Drain() {
    std::lock_guard g(mu_);
    queued_ = 0;
  }
  // Hands a frame to the installed sink, as the line's receiving task would.
  void Hear(Frame frame) {
    std::shared_ptr<const Sink> sink;
    {
      std::lock_guard g(mu_);
      sink = sink_;
    }
    if (sink) (*sink)(frame);
  }
  bool HasSink() {
    std::lock_guard g(mu_);
    return sink_ != nullptr;
  }
  std::vector<std::uint8_t> Fed() {
    std::lock_guard g(mu_);
    return fed_;
  }
  // How much was fed, without a copy of it: for a test that waits on each frame of a long call.
  std::size_t FedBytes() {
    std::lock_guard g(mu_);
    return fed_.size();
  }
  int Stops() {
    std::lock_guard g(mu_);
    return stops_;
  }
  int Closes() const { return closes_; }
  // Everything played on the channel, one entry per play.
  std::vector<std::vector<std::uint8_t>> Plays() {
    std::lock_guard g(mu_);
    return plays_;
  }

 private:
  DigitChan keys_{kDigitQueue};
  std::mutex mu_;
  std::size_t queued_ = 0;
  std::shared_ptr<const Sink> sink_;
  std::vector<std::uint8_t> fed_;
  std::vector<std::vector<std::uint8_t>> plays_;
  int stops_ = 0;
  std::function<void()> onStop_;
  std::atomic<int> closes_{0};
};

// A line that brings its own audio channel, as a trunk channel does; every opening gives the
// same FakeChan. A gate, when set, runs inside openChan first (a test holds the opening there).
class FakeChanLine : public FakeLine, public chanOpener {
 public:
  using FakeLine::FakeLine;

  void SetOpenGate(std::function<void()> gate) {
    std::lock_guard g(gateMu_);
    gate_ = std::move(gate);
  }
  int Opens() const { return opens_; }

  base::Result<std::shared_ptr<lineChan>> openChan() override {
    std::function<void()> gate;
    {
      std::lock_guard g(gateMu_);
      gate = gate_;
    }
    if (gate) gate();
    ++opens_;
    return std::shared_ptr<lineChan>(chan);
  }

  const std::shared_ptr<FakeChan> chan = std::make_shared<FakeChan>();

 private:
  std::mutex gateMu_;
  std::function<void()> gate_;
  std::atomic<int> opens_{0};
};

}  // namespace orbalt::pbx::testing

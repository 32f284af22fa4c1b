// The engine's two small neighbours made by hand: a sound card that keeps what it is given and
// lets the test speak into its microphone, and an access source that grants one key.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "deskphone/engine.h"
#include "platform/sound.h"

namespace orbalt::deskphone::testing {

class FakeAudio : public platform::Audio {
 public:
  void Clear() override {
    std::lock_guard g(mu_);
    queued_.clear();
    ++clears_;
  }
  void Close() override {
    std::lock_guard g(mu_);
    closed_ = true;
  }
  void Play(std::span<const std::uint8_t> pcm) override {
    std::lock_guard g(mu_);
    queued_.insert(queued_.end(), pcm.begin(), pcm.end());
  }
  base::Result<> Start(platform::MicFn mic) override {
    std::lock_guard g(mu_);
    started_ = true;
    mic_ = std::move(mic);
    if (startError_) return base::Fail(*startError_);
    return {};
  }

  // Speaks into the microphone, as the device's recording task would.
  void Speak(std::span<const std::uint8_t> pcm) {
    platform::MicFn mic;
    {
      std::lock_guard g(mu_);
      mic = mic_;
    }
    if (mic) mic(pcm);
  }
  // What was played since the last Clear.
  std::vector<std::uint8_t> Queued() {
    std::lock_guard g(mu_);
    return queued_;
  }
  bool Started() {
    std::lock_guard g(mu_);
    return started_;
  }
  bool Closed() {
    std::lock_guard g(mu_);
    return closed_;
  }
  void FailStart(std::string text) {
    std::lock_guard g(mu_);
    startError_ = std::move(text);
  }

 private:
  std::mutex mu_;
  std::vector<std::uint8_t> queued_;
  int clears_ = 0;
  bool started_ = false;
  bool closed_ = false;
  platform::MicFn mic_;
  std::optional<std::string> startError_;
};

// Every sound object the engine made, in order.
class FakeSoundCard {
 public:
  platform::AudioFactory Factory() {
    return [this] {
      auto a = std::make_shared<FakeAudio>();
      std::lock_guard g(mu_);
      if (startError_) a->FailStart(*startError_);
      made_.push_back(a);
      return a;
    };
  }
  std::size_t Count() {
    std::lock_guard g(mu_);
    return made_.size();
  }
  std::shared_ptr<FakeAudio> Last() {
    std::lock_guard g(mu_);
    return made_.empty() ? nullptr : made_.back();
  }
  // Objects made from now on fail to start with `text`.
  void FailStart(std::string text) {
    std::lock_guard g(mu_);
    startError_ = std::move(text);
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeAudio>> made_;
  std::optional<std::string> startError_;
};

// Grants "admin:101" for the extension 101 at `sip`; refuses every other key.
class FakeSource : public Source {
 public:
  explicit FakeSource(base::Addr sip) : sip_(sip) {}
  int Check(const std::string& key) override { return key == "admin:101" ? code.load() : 403; }
  base::Result<deskphone::Creds> Creds(const std::string& key) override {
    if (key != "admin:101" || refuse.load()) return base::Fail("номер администратора не выбран");
    return deskphone::Creds{"101", "s3cret", "Администратор", sip_, "127.0.0.1"};
  }

  std::atomic<int> code{200};
  std::atomic<bool> refuse{false};

 private:
  base::Addr sip_;
};

}  // namespace orbalt::deskphone::testing

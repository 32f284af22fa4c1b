// The agent against the scripted exchange, both on one FakeClock, with its state reports, log
// lines and received audio collected.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/testutil/clock_task.h"
#include "base/testutil/process.h"
#include "softphone/phone.h"
#include "softphone/testing/server.h"

namespace orbalt::softphone::testing {

class PhoneTest : public ::testing::Test {
 protected:
  void TearDown() override { ClosePhone(); }

  // Starts the agent for extension 101 in a task of its own; the test answers its REGISTERs.
  std::future<base::Result<std::shared_ptr<Phone>>> StartAsync(std::string local = "") {
    return Go([this, local] {
      return Start("101", "s3cret", server.Addr(), ports, stateHook(), audioHook(), logHook(), local, {&clock});
    });
  }
  // Starts the agent with its REGISTERs answered 200 by the server.
  void StartRegistered(std::string local = "") {
    server.AutoAnswer("REGISTER", 200);
    auto p = Start("101", "s3cret", server.Addr(), ports, stateHook(), audioHook(), logHook(), local, {&clock});
    ASSERT_TRUE(p) << p.error().Message();
    phone = *p;
    ASSERT_TRUE(phone->State().Registered);
  }
  // Closes the agent, its unregistration answered 200, moving the clock through its waits.
  void ClosePhone() {
    if (!phone) return;
    server.AutoAnswer("REGISTER", 200);
    const int answered = server.AutoAnswered("REGISTER");
    auto done = Go([this] { phone->Close(); });
    // The clock moves only once the unregistration is answered: moved early, it would let the
    // transport give up on it.
    EXPECT_TRUE(testutil::Eventually([&] { return server.AutoAnswered("REGISTER") > answered; }));
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      clock.AwaitSettled();
      clock.Advance(std::chrono::milliseconds(100));
    }
    phone.reset();
  }

  // Runs `fn` on a task of its own that the clock's settling waits for, as for a task the clock
  // woke.
  template <class Fn>
  auto Go(Fn fn) -> std::future<decltype(fn())> {
    return testutil::GoOnClock(clock, std::move(fn));
  }
  // Moves the clock by `d` once everything on it has settled, and lets it settle again.
  void Advance(base::Clock::Duration d) {
    EXPECT_TRUE(clock.AwaitSettled());
    clock.Advance(d);
    EXPECT_TRUE(clock.AwaitSettled());
  }

  // Waits in real time until a reported state satisfies `pred`; the last such state.
  template <class Pred>
  std::optional<softphone::State> WaitState(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<softphone::State> found;
    testutil::Eventually(
        [&] {
          std::lock_guard g(mu);
          for (const auto& s : states) {
            if (pred(s)) found = s;
          }
          return found.has_value();
        },
        limit);
    return found;
  }
  std::vector<softphone::State> States() {
    std::lock_guard g(mu);
    return states;
  }
  std::vector<std::string> Logs() {
    std::lock_guard g(mu);
    return logs;
  }
  std::vector<std::uint8_t> Heard() {
    std::lock_guard g(mu);
    return heard;
  }

  StateFn stateHook() {
    return [this](const softphone::State& s) {
      std::lock_guard g(mu);
      states.push_back(s);
    };
  }
  AudioFn audioHook() {
    return [this](std::span<const std::uint8_t> pcm) {
      std::lock_guard g(mu);
      heard.insert(heard.end(), pcm.begin(), pcm.end());
    };
  }
  LogFn logHook() {
    return [this](std::string_view line) {
      std::lock_guard g(mu);
      logs.emplace_back(line);
    };
  }

  base::FakeClock clock;
  Server server{clock};
  std::shared_ptr<rtp::Ports> ports = OwnPorts();
  std::shared_ptr<Phone> phone;

  std::mutex mu;
  std::vector<softphone::State> states;
  std::vector<std::string> logs;
  std::vector<std::uint8_t> heard;
};

}  // namespace orbalt::softphone::testing

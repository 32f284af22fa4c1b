// The desk phone: one embedded SIP user agent registered as the administrator's extension, with
// the computer's sound card as its handset, ring, ringback and busy tones made here, and browser
// connections that drive it with the operator pages' JSON commands. It keeps running with no
// browser connected: the extension stays registered and a call rings on the sound card.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/net.h"
#include "base/sync.h"
#include "http/request.h"
#include "platform/sound.h"
#include "rtp/session.h"
#include "softphone/phone.h"

namespace orbalt::ws {
class Conn;
}

namespace orbalt::deskphone {

// What the agent runs with.
struct Creds {
  std::string Ext;
  std::string Password;
  std::string Name;
  base::Addr SIP;  // the exchange's SIP socket
  std::string LocalIP;
};

// Grants credentials for a key and re-checks whether the key may still run.
class Source {
 public:
  virtual ~Source() = default;
  // 200 while the key may run; the engine stops on 401 and 403.
  virtual int Check(const std::string& key) = 0;
  virtual base::Result<deskphone::Creds> Creds(const std::string& key) = 0;
};

// A browser's command.
struct wsCmd {
  std::string cmd;
  std::string number;
  std::string key;
  bool on = false;
  std::string target;
  std::optional<double> speaker;
  std::optional<double> mic;

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("cmd", &wsCmd::cmd), base::json::Field("number", &wsCmd::number),
      base::json::Field("key", &wsCmd::key), base::json::Field("on", &wsCmd::on),
      base::json::Field("target", &wsCmd::target), base::json::Field("speaker", &wsCmd::speaker),
      base::json::Field("mic", &wsCmd::mic));
};

struct Options {
  // The re-check, the tones and the close after a failed call wait on it (the system's steady
  // clock when null).
  base::Clock* clock = nullptr;
  // The agent's own waits, beside the exchange it talks to (the system's steady clock when null).
  base::Clock* agentClock = nullptr;
};

// Levels: 0 is unity gain, -1 silence, anything else a factor on each sample. The audio itself
// when nothing changes; a new buffer otherwise.
std::vector<std::uint8_t> gain(std::span<const std::uint8_t> pcm, double level);
// A level from the browser: below 0 the default (0), above 2 capped at 2, exactly 0 silence.
double clampVol(double v);
// Whether a call's end text is a failure that the busy tone reports.
bool failed(std::string_view ended);
// `ms` milliseconds of the mean of sines at `freqs`, scaled by `amp`, as 16-bit PCM at 8000 Hz.
std::vector<std::uint8_t> tone(const std::vector<double>& freqs, int ms, double amp);
std::vector<std::uint8_t> silence(std::size_t n);
// The pattern of "ring", "ringback" or "busy"; empty for any other name.
std::vector<std::uint8_t> pattern(std::string_view name);

class Engine {
 public:
  // An engine with no agent and the state "idle"; set the callbacks before it runs.
  static std::shared_ptr<Engine> New(std::shared_ptr<Source> src, platform::AudioFactory newAudio,
                                     std::shared_ptr<rtp::Ports> ports, Options opts = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A new incoming call started ringing (on a task of its own).
  std::function<void(const softphone::State&)> OnIncoming;
  // A browser connected for the key.
  std::function<void(const std::string& key)> OnConnect;
  // The browser switched the desk phone off.
  std::function<void()> OnOff;

  bool Running();
  // The running key and extension; empty when no agent runs.
  std::string Key();
  std::string Ext();

  // Makes the engine run for `key`; nothing when it already does.
  base::Result<> Start(const std::string& key);
  // Stops the agent, the re-check and the sound. The browsers stay connected.
  void Stop();
  // One browser connection, from the handshake to its end.
  void ServeWS(http::Response& w, http::Request& r, const std::string& key);
  // Stops, closes the browsers' connections and joins every task of the engine; later starts
  // fail.
  void Close();

 private:
  friend struct EngineTestAccess;

  Engine(std::shared_ptr<Source> src, platform::AudioFactory newAudio, std::shared_ptr<rtp::Ports> ports,
         base::Clock& clock, base::Clock& agentClock);

  softphone::State state();
  // Stops the running agent, only the one whose re-check `only` ends when given; whether one
  // stopped. startMu_ held.
  bool stopLocked(const std::shared_ptr<base::Signal>& only);
  void watch(std::string key, std::shared_ptr<base::Signal> stop, base::Clock::TimePoint due, std::stop_token token);
  void onState(const softphone::State& s);
  void onAudio(std::span<const std::uint8_t> pcm);
  void onMic(std::span<const std::uint8_t> pcm);
  void openAudio();
  void closeAudio();
  void playTone(std::string_view name);
  void closeLater();
  // Acts on a browser's command; the error to tell that browser.
  base::Result<> command(const wsCmd& c);
  void broadcast(const std::string& text);
  void send(const std::shared_ptr<ws::Conn>& c, const std::string& text);
  softphone::State phoneState();

  const std::shared_ptr<Source> src_;
  const platform::AudioFactory newAudio_;
  const std::shared_ptr<rtp::Ports> ports_;
  base::Clock& clock_;
  base::Clock& agentClock_;

  // Lock order: startMu_ before mu_. startMu_ is held across the agent's start and stop, so a
  // browser and the workplace's sync starting the same key leave one agent and a start never
  // overlaps a stop; mu_ guards the fields below it and is never held while calling the agent,
  // the sound, a connection or a callback.
  std::mutex startMu_;
  std::mutex mu_;
  std::shared_ptr<softphone::Phone> ph_;
  deskphone::Creds cr_;
  std::string key_;
  std::set<std::shared_ptr<ws::Conn>> conns_;
  softphone::State st_;
  std::shared_ptr<platform::Audio> aud_;
  bool muted_ = false;
  double spk_ = 0;
  double micVol_ = 0;
  std::shared_ptr<base::Signal> tone_;
  std::shared_ptr<base::Signal> stop_;
  bool closed_ = false;

  // The re-check, tones, OnIncoming calls and the close after a failed call.
  base::Tasks tasks_;
};

}  // namespace orbalt::deskphone

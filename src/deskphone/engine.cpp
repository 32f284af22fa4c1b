/*
 * Runs one softphone shared by the websocket clients connected to it. Text commands read in
 * ServeWS drive the phone, and the phone's state changes come back through onState, which opens or
 * closes the sound device, picks the tone and tells every connection. Sound flows from the device
 * through onMic to the phone, and from the phone through onAudio to the device, scaled by the
 * stored volumes. startMu_ puts starts and stops in sequence and is taken before mu_, which guards
 * the fields. Methods copy or swap shared pointers out under mu_ and use the phone, device and
 * connections after releasing it.
 */
#include "deskphone/engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <utility>

#include "softphone/messages.h"
#include "ws/conn.h"

namespace orbalt::deskphone {

using namespace std::chrono_literals;

namespace {

constexpr auto kRecheck = 60s;
constexpr auto kBusyClose = 2500ms;
constexpr auto kToneTick = 20ms;
constexpr std::size_t kFrame = softphone::Phone::kFrame;

struct typeMsg {
  std::string type;
  static constexpr auto kJsonFields = base::json::Fields(base::json::Field("type", &typeMsg::type));
};
}  // namespace

// Scales 16-bit little-endian samples. A level of 0 means no volume was set and leaves the sound
// unchanged, as 1 does; silence is asked for with a negative level. An odd last byte is copied
// through unscaled.
std::vector<std::uint8_t> gain(std::span<const std::uint8_t> pcm, double level) {
  if (level == 0 || level == 1) return {pcm.begin(), pcm.end()};
  if (level < 0) return std::vector<std::uint8_t>(pcm.size(), 0);
  std::vector<std::uint8_t> out(pcm.begin(), pcm.end());
  for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
    // The cast restores the sign: bytes 0x18 and 0xFC join to 64536, which becomes -1000.
    const auto s = static_cast<std::int16_t>(out[i] | out[i + 1] << 8);
    // Limited before the cast, since a double outside the int16 range has no defined conversion:
    // 20000 at level 2 gives 40000 and is held at 32767.
    const double v = std::clamp(s * level, -32768.0, 32767.0);
    const auto r = static_cast<std::int16_t>(v);  // the fraction dropped toward zero
    out[i] = static_cast<std::uint8_t>(r & 0xff);
    out[i + 1] = static_cast<std::uint8_t>((r >> 8) & 0xff);
  }
  return out;
}

// Turns a client's volume into the form gain expects. A client's 0 means silence, so it is stored
// as -1, because gain reads 0 as unset; 3 is capped to 2.
double clampVol(double v) {
  if (v < 0) return 0;
  if (v > 2) return 2;
  if (v == 0) return -1;
  return v;
}

// Tells from the end text whether onState should play the busy tone. The entries are matched as
// substrings, some of them word stems so that different endings match, and the case must agree.
bool failed(std::string_view ended) {
  for (std::string_view f : {"занят", "не отвечает", "не удался", "линии", "запрещ", "не найден", "кодек"}) {
    if (ended.find(f) != std::string_view::npos) return true;
  }
  return false;
}

// Makes 8 kHz mono 16-bit sound, 8 samples a millisecond: 1000 ms is 8000 samples, or 16000 bytes.
// Dividing the sum by the number of frequencies keeps the peak within amp, so freqs must not be
// empty.
std::vector<std::uint8_t> tone(const std::vector<double>& freqs, int ms, double amp) {
  const int n = ms * 8;
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    double sum = 0;
    for (double f : freqs) sum += std::sin(2 * std::numbers::pi * f * i / 8000);
    const double v = sum / static_cast<double>(freqs.size()) * amp * 32767;
    const auto s = static_cast<std::int16_t>(v);
    out.push_back(static_cast<std::uint8_t>(s & 0xff));
    out.push_back(static_cast<std::uint8_t>((s >> 8) & 0xff));
  }
  return out;
}

// The length is in bytes, not samples; 16000 make one second at the rate tone uses.
std::vector<std::uint8_t> silence(std::size_t n) { return std::vector<std::uint8_t>(n, 0); }

// One full cycle of a signal, with its pause: 1 s on and 2 s off for "ring", 1 s and 4 s for
// "ringback". "busy" is three bursts of 350 ms on and off, 2.1 s in all, which fits before
// kBusyClose. An unknown name gives an empty pattern, and playTone then plays nothing.
std::vector<std::uint8_t> pattern(std::string_view name) {
  auto join = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  if (name == "ring") return join(tone({440, 480}, 1000, 0.25), silence(2 * 16000));
  if (name == "ringback") return join(tone({425}, 1000, 0.15), silence(4 * 16000));
  if (name == "busy") {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 3; ++i) out = join(join(std::move(out), tone({425}, 350, 0.15)), silence(350 * 16));
    return out;
  }
  return {};
}

// The two clocks fall back to the system clock independently: clock_ times the re-checks and
// tones, while agentClock_ is handed to the phone.
std::shared_ptr<Engine> Engine::New(std::shared_ptr<Source> src, platform::AudioFactory newAudio,
                                    std::shared_ptr<rtp::Ports> ports, Options opts) {
  return std::shared_ptr<Engine>(new Engine(std::move(src), std::move(newAudio), std::move(ports),
                                            opts.clock ? *opts.clock : base::SystemClock(),
                                            opts.agentClock ? *opts.agentClock : base::SystemClock()));
}

Engine::Engine(std::shared_ptr<Source> src, platform::AudioFactory newAudio, std::shared_ptr<rtp::Ports> ports,
               base::Clock& clock, base::Clock& agentClock)
    : src_(std::move(src)),
      newAudio_(std::move(newAudio)),
      ports_(std::move(ports)),
      clock_(clock),
      agentClock_(agentClock) {}

Engine::~Engine() { Close(); }

bool Engine::Running() {
  std::lock_guard g(mu_);
  return ph_ != nullptr;
}

// stopLocked leaves key_ and cr_ as they were, so the test of ph_ is what hides the last session's
// values, here and in Ext.
std::string Engine::Key() {
  std::lock_guard g(mu_);
  return ph_ ? key_ : std::string();
}

std::string Engine::Ext() {
  std::lock_guard g(mu_);
  return ph_ ? cr_.Ext : std::string();
}

softphone::State Engine::state() {
  std::lock_guard g(mu_);
  return st_;
}

// Does nothing when the phone already runs with this key; another key replaces the running phone.
// startMu_ is held throughout, so two callers can't both start one.
base::Result<> Engine::Start(const std::string& key) {
  std::lock_guard start(startMu_);
  {
    std::lock_guard g(mu_);
    if (closed_) return base::Fail(base::ErrClosed);
    if (ph_ && key_ == key) return {};
  }
  // Fetched before the old phone is stopped, so a failed lookup leaves that phone working. A
  // failure of softphone::Start further down leaves none.
  auto cr = src_->Creds(key);
  if (!cr) return base::Fail(cr.error());
  stopLocked(nullptr);
  auto ph = softphone::Start(
      cr->Ext, cr->Password, cr->SIP, ports_, [this](const softphone::State& s) { onState(s); },
      [this](std::span<const std::uint8_t> pcm) { onAudio(pcm); }, nullptr, cr->LocalIP, {.clock = &agentClock_});
  if (!ph) return base::Fail(ph.error().Wrap("не удалось подключиться к АТС"));
  // A new signal for each started phone; watch also uses it to recognise its own phone.
  auto sig = std::make_shared<base::Signal>(clock_);
  {
    std::lock_guard g(mu_);
    ph_ = *ph;
    cr_ = *cr;
    key_ = key;
    stop_ = sig;
  }
  // The first re-check is due a minute after the start, however late its task begins.
  tasks_.Go([this, key, sig, due = clock_.Now() + kRecheck](std::stop_token token) { watch(key, sig, due, token); });
  broadcast(softphone::PhoneMessage((*ph)->State()));
  return {};
}

void Engine::Stop() {
  std::lock_guard start(startMu_);
  stopLocked(nullptr);
}

// The caller holds startMu_. With `only` set, it stops the phone just when that signal is still
// the current one. Returns whether there was a phone to stop.
bool Engine::stopLocked(const std::shared_ptr<base::Signal>& only) {
  std::shared_ptr<softphone::Phone> ph;
  std::shared_ptr<base::Signal> sig;
  {
    std::lock_guard g(mu_);
    if (only && stop_ != only) return false;
    // Taken out under mu_ but closed after it is released, because the phone's callbacks take mu_
    // themselves.
    ph = std::exchange(ph_, nullptr);
    sig = std::exchange(stop_, nullptr);
    st_ = softphone::State{};
  }
  if (sig) sig->Fire();
  if (ph) ph->Close();
  closeAudio();
  return ph != nullptr;
}

void Engine::Close() {
  std::set<std::shared_ptr<ws::Conn>> conns;
  {
    std::lock_guard start(startMu_);
    {
      std::lock_guard g(mu_);
      // Set under startMu_ too, so a Start in progress finishes first and is then stopped below,
      // and a later one is refused.
      closed_ = true;
    }
    stopLocked(nullptr);
    std::lock_guard g(mu_);
    conns = conns_;
  }
  // Closed outside the locks, since ServeWS needs mu_ to remove its connection when its read ends.
  for (const auto& c : conns) (void)c->Close();
  // watch takes startMu_, so its tasks are closed after this thread has let it go.
  tasks_.Close();
}

// Re-checks the key's access once a minute for one started phone. Adding to `due` rather than to
// the current time keeps a slow Check from shifting the schedule.
void Engine::watch(std::string key, std::shared_ptr<base::Signal> stop, base::Clock::TimePoint due,
                   std::stop_token token) {
  for (;; due += kRecheck) {
    if (stop->Wait(due, token) || token.stop_requested()) return;
    const int code = src_->Check(key);
    // Just these two codes count as a refusal; after any other, such as 500, the phone keeps
    // running.
    if (code != 401 && code != 403) continue;
    bool stopped = false;
    {
      std::lock_guard start(startMu_);
      // Another phone may have been started while Check ran. Its signal differs, so it is left
      // alone and no message goes out.
      stopped = stopLocked(stop);
    }
    if (stopped) broadcast(softphone::ErrorMessage("Доступ закрыт — войдите снова"));
    return;
  }
}

void Engine::onState(const softphone::State& s) {
  std::string prev;
  {
    std::lock_guard g(mu_);
    prev = st_.Status;
    st_ = s;
    // A mute lasts for one conversation at most.
    if (s.Status != "talking") muted_ = false;
  }
  if (s.Status == "dialing" || s.Status == "talking") {
    openAudio();
    playTone("");
  } else if (s.Status == "ringing") {
    openAudio();
    playTone("ringback");
  } else if (s.Status == "incoming") {
    openAudio();
    playTone("ring");
    // Repeated "incoming" states announce the call once. The handler runs as a task so that it
    // doesn't hold up the phone's callback.
    if (prev != "incoming" && OnIncoming) {
      tasks_.Go([this, s](std::stop_token) { OnIncoming(s); });
    }
  } else {
    playTone("");
    // No call has just ended here, so an old end text in the state must not bring the busy tone.
    if (prev == "idle") {
      closeAudio();
    } else if (failed(s.Ended)) {
      playTone("busy");
      closeLater();
    } else {
      closeAudio();
    }
  }
  broadcast(softphone::PhoneMessage(s));
}

// Leaves time for the busy tone before the device closes. If the state is no longer idle by then,
// the sound belongs to another call and stays open.
void Engine::closeLater() {
  tasks_.Go([this, due = clock_.Now() + kBusyClose](std::stop_token token) {
    if (!clock_.SleepUntil(due, token)) return;
    {
      std::lock_guard g(mu_);
      if (st_.Status != "idle") return;
    }
    closeAudio();
  });
}

void Engine::onAudio(std::span<const std::uint8_t> pcm) {
  std::shared_ptr<platform::Audio> aud;
  double spk = 0;
  {
    std::lock_guard g(mu_);
    if (!aud_ || st_.Status != "talking") return;  // early media is not played; the local ringback is
    aud = aud_;
    spk = spk_;
  }
  if (spk == 0 || spk == 1) {
    aud->Play(pcm);
  } else {
    aud->Play(gain(pcm, spk));
  }
}

// Microphone sound is dropped, not queued, outside a conversation, on hold or when muted.
void Engine::onMic(std::span<const std::uint8_t> pcm) {
  std::shared_ptr<softphone::Phone> ph;
  double vol = 0;
  {
    std::lock_guard g(mu_);
    if (st_.Status != "talking" || st_.Hold || muted_ || !ph_) return;
    ph = ph_;
    vol = micVol_;
  }
  if (vol == 0 || vol == 1) {
    ph->Write(pcm);
  } else {
    ph->Write(gain(pcm, vol));
  }
}

// Does nothing when a device is already open or there is no factory; calls then go on without
// sound. aud_ is set before the device starts, and Start runs outside mu_ because onMic takes it.
void Engine::openAudio() {
  std::shared_ptr<platform::Audio> a;
  {
    std::lock_guard g(mu_);
    if (aud_ || !newAudio_) return;
    a = newAudio_();
    if (!a) return;
    aud_ = a;
  }
  // A device that opened keeps working even when the other did not; the object is closed with
  // the sound either way.
  if (auto r = a->Start([this](std::span<const std::uint8_t> pcm) { onMic(pcm); }); !r) {
    broadcast(softphone::ErrorMessage("Звук: " + r.error().Message() + ". Подключите гарнитуру."));
  }
}

// Swapping both pointers out under mu_ makes a repeated call harmless.
void Engine::closeAudio() {
  std::shared_ptr<platform::Audio> a;
  std::shared_ptr<base::Signal> t;
  {
    std::lock_guard g(mu_);
    a = std::exchange(aud_, nullptr);
    t = std::exchange(tone_, nullptr);
  }
  // A tone never outlives its sound.
  if (t) t->Fire();
  if (a) a->Close();
}

// Replaces the current tone; an empty name just stops it. Without an open device no tone starts,
// so onState calls openAudio first.
void Engine::playTone(std::string_view name) {
  std::shared_ptr<base::Signal> sig;
  std::shared_ptr<platform::Audio> aud;
  {
    std::lock_guard g(mu_);
    if (tone_) std::exchange(tone_, nullptr)->Fire();
    aud = aud_;
    if (!name.empty() && aud) {
      sig = std::make_shared<base::Signal>(clock_);
      tone_ = sig;
    }
  }
  if (aud) aud->Clear();
  if (!sig) return;
  // The ticks count from the tone's start, however late its task begins.
  tasks_.Go([this, sig, aud, pat = pattern(name), once = name == "busy", next = clock_.Now()](
                std::stop_token token) mutable {
    std::size_t pos = 0;
    while (!pat.empty()) {
      // If the tick was due 45 ms ago, the next step adds two whole ticks, 40 ms. The remaining 5
      // ms keep the tone on its 20 ms grid.
      next += kToneTick;
      // A tick missed by a late wake-up is skipped, never made up in a burst.
      if (const auto now = clock_.Now(); next < now) next += ((now - next) / kToneTick) * kToneTick;
      if (sig->Wait(next, token) || token.stop_requested()) return;
      const std::size_t n = std::min(kFrame, pat.size() - pos);
      aud->Play(std::span<const std::uint8_t>(pat).subspan(pos, n));
      pos += n;
      if (pos < pat.size()) continue;
      // The busy signal ends after one pass; the others repeat until their signal fires.
      if (once) return;
      pos = 0;
    }
  });
}

softphone::State Engine::phoneState() {
  std::shared_ptr<softphone::Phone> ph;
  {
    std::lock_guard g(mu_);
    ph = ph_;
  }
  return ph ? ph->State() : softphone::State{};
}

// Mute and volume change fields here and need no phone; a volume left out keeps its value. The
// rest go to a copied pointer, so a concurrent Stop can't free the phone during the call. Unknown
// commands succeed without effect.
base::Result<> Engine::command(const wsCmd& c) {
  std::shared_ptr<softphone::Phone> ph;
  {
    std::lock_guard g(mu_);
    if (c.cmd == "mute") {
      muted_ = c.on;
      return {};
    }
    if (c.cmd == "volume") {
      if (c.speaker) spk_ = clampVol(*c.speaker);
      if (c.mic) micVol_ = clampVol(*c.mic);
      return {};
    }
    ph = ph_;
  }
  if (!ph) return {};  // stopped meanwhile
  if (c.cmd == "call") return ph->Call(c.number);
  if (c.cmd == "answer") return ph->Answer();
  if (c.cmd == "hold") return ph->Hold(c.on);
  if (c.cmd == "transfer") return ph->Transfer(c.target);
  if (c.cmd == "hangup") ph->Hangup();
  if (c.cmd == "dtmf" && !c.key.empty()) ph->DTMF(c.key[0]);
  return {};
}

// Writes to a copy of the set, so a slow client doesn't hold mu_.
void Engine::broadcast(const std::string& text) {
  std::set<std::shared_ptr<ws::Conn>> conns;
  {
    std::lock_guard g(mu_);
    conns = conns_;
  }
  // A failed write is the reader's to notice: it ends that connection.
  for (const auto& c : conns) (void)c->WriteText(text);
}

void Engine::send(const std::shared_ptr<ws::Conn>& c, const std::string& text) { (void)c->WriteText(text); }

// Serves one connection until its read fails. The phone is not stopped when the connection ends.
void Engine::ServeWS(http::Response& w, http::Request& r, const std::string& key) {
  auto up = ws::Upgrade(w, r);
  if (!up) return;
  auto conn = *up;
  {
    std::lock_guard g(mu_);
    // Checked under the same lock as the insert: either Close finds this connection in conns_, or
    // it is refused here.
    if (closed_) {
      (void)conn->Close();
      return;
    }
    conns_.insert(conn);
  }
  send(conn, base::json::Encode(typeMsg{.type = "engine"}));
  if (OnConnect) OnConnect(key);
  // A failed start is reported but keeps the connection open; the next command tries again.
  if (auto s = Start(key); !s) send(conn, softphone::ErrorMessage(s.error().Message()));
  send(conn, softphone::PhoneMessage(phoneState()));
  while (true) {
    auto m = conn->Read();
    if (!m) break;
    if (m->opcode != ws::kText) continue;
    wsCmd c;
    if (!base::json::Decode(m->data, c)) continue;
    // Stops the phone for every client but keeps this connection, whose next command starts it
    // again.
    if (c.cmd == "off") {
      if (OnOff) OnOff();
      Stop();
      continue;
    }
    if (!Running()) {
      if (auto s = Start(key); !s) {
        send(conn, softphone::ErrorMessage(s.error().Message()));
        continue;
      }
    }
    if (auto res = command(c); !res) send(conn, softphone::ErrorMessage(res.error().Message()));
  }
  {
    std::lock_guard g(mu_);
    conns_.erase(conn);
  }
  (void)conn->Close();
}

}  // namespace orbalt::deskphone

// The embedded SIP user agent: one extension registered to the exchange's own registrar, with at
// most one call whose audio enters and leaves as 16-bit PCM at 8000 Hz. The operator bridge and
// the desk phone each run one per extension; everything it sends goes to the one server address
// it was given, and it listens to nobody else.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/net.h"
#include "base/sync.h"
#include "base/time.h"
#include "rtp/session.h"
#include "sip/message.h"
#include "sip/sdp.h"
#include "sip/transport.h"

namespace orbalt::softphone {

// The agent's state as its users see it and as browsers receive it.
struct State {
  bool Registered = false;
  std::string Status = "idle";  // "idle", "dialing", "ringing", "talking", "incoming"
  std::string Dir;              // "out", "in"; empty before the first call
  std::string Number;
  std::string Name;  // the caller's display name of a received call
  base::Time Since;  // when the current status began
  bool Hold = false;
  std::string Ended;  // why the last call ended; empty when it was hung up here

  static constexpr auto kJsonFields = base::json::Fields(
      base::json::Field("registered", &State::Registered), base::json::Field("status", &State::Status),
      base::json::Field("dir", &State::Dir), base::json::Field("number", &State::Number),
      base::json::Field("name", &State::Name), base::json::Field("since", &State::Since),
      base::json::Field("hold", &State::Hold), base::json::OmitEmpty("ended", &State::Ended));
};

struct Options {
  // Every wait of the agent and of its transport (the system's steady clock when null).
  base::Clock* clock = nullptr;
};

// State reports, in the task that made the change and outside every lock of the agent: they may
// call back into it (but never Close).
using StateFn = std::function<void(const State&)>;
// Received call audio, 16-bit little-endian PCM at 8000 Hz. Runs on the media I/O loop: it must
// not block, log or take a lock that is held across I/O, and the bytes are valid only during the
// call (queue a copy).
using AudioFn = std::function<void(std::span<const std::uint8_t> pcm)>;
// The agent's log lines; no password or digest answer ever reaches it.
using LogFn = std::function<void(std::string_view line)>;

class Phone;

// Makes the agent for extension `ext`, registers it at `server` (Expires 300) and starts its
// tasks; on failure nothing keeps running. A local address that is empty or "127.0.0.1" binds
// everything to loopback; any other binds to every interface and is written into Via, Contact
// and SDP, and the agent then also keeps its binding alive with OPTIONS.
base::Result<std::shared_ptr<Phone>> Start(std::string ext, std::string pass, base::Addr server,
                                           std::shared_ptr<rtp::Ports> ports, StateFn onState, AudioFn onAudio,
                                           LogFn log, std::string_view local, Options opts = {});

class Phone {
 public:
  static constexpr std::string_view kUserAgent = "Orbalt Operator/1.9.2";
  static constexpr std::string_view kAllow = "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, REFER, NOTIFY";
  static constexpr std::size_t kFrame = 320;  // 20 ms of PCM

  // A copy of the current state. (Declared first: inside the class the name is the operation.)
  softphone::State State();

  ~Phone();
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  // Hangs up, unregisters (Expires 0), waits 100 ms and closes the socket; joins every task.
  // Once; later calls do nothing. Not to be called from the agent's own callbacks.
  void Close();

  // Places a call; progress arrives through the state. Only "0"-"9", "*", "#" and "+" are dialled.
  base::Result<> Call(std::string_view number);
  // Answers the ringing received call.
  base::Result<> Answer();
  // Ends the call in whatever state it is.
  void Hangup();
  // Puts the answered call on hold or takes it off; returns after the exchange's final answer.
  base::Result<> Hold(bool on);
  // Sends a key ("0"-"9", "*", "#") as telephone events during an answered call; other keys and
  // other moments are ignored. Keys go out one after another.
  void DTMF(char key);
  // Blind transfer of the answered call; returns after the exchange's final answer.
  base::Result<> Transfer(std::string_view target);
  // Microphone PCM of any length, sent in 20 ms frames during an answered call not on hold.
  void Write(std::span<const std::uint8_t> pcm);

  // The agent's own SIP port.
  std::uint16_t LocalPort() const { return tr_->LocalPort(); }

 private:
  friend base::Result<std::shared_ptr<Phone>> Start(std::string, std::string, base::Addr,
                                                    std::shared_ptr<rtp::Ports>, StateFn, AudioFn, LogFn,
                                                    std::string_view, Options);
  struct dialog;
  using Builder = std::function<sip::Msg(std::int64_t cseq)>;

  Phone(std::string ext, std::string pass, base::Addr server, std::shared_ptr<rtp::Ports> ports, StateFn onState,
        AudioFn onAudio, LogFn log, base::Clock& clock, std::string bind, std::string ip);

  std::string addr() const;
  std::string contact() const;
  std::string serverURI() const;
  sip::Msg newRequest(std::string_view method, std::string_view uri, std::string_view callID, std::string_view from,
                      std::string_view to, std::int64_t cseq) const;
  // Every response of `tx` until it ends; the last one, or nothing when none came.
  std::optional<sip::Msg> lastResponse(const std::shared_ptr<sip::ClientTx>& tx, std::stop_token stop = {});
  // The next response of `tx`; nothing once it has ended or the agent stops.
  std::optional<sip::Msg> nextResponse(const std::shared_ptr<sip::ClientTx>& tx, std::stop_token stop);
  base::Result<sip::Msg> send(const Builder& build, std::int64_t& cseq, std::stop_token stop = {});
  // `answered`, when given, gets the clock's time as the exchange's answer (or its absence) is
  // known, before the state reports it.
  base::Result<> registerFor(int expires, std::stop_token stop = {}, base::Clock::TimePoint* answered = nullptr);
  // `last`: when the previous registration or probe ended.
  void refresh(std::stop_token stop, base::Clock::TimePoint last);
  void keepAlive(std::stop_token stop, base::Clock::TimePoint last);
  void handle(sip::Msg m);
  void respond(const sip::Msg& req, sip::Msg resp);
  // Applies `change` to the state under mu_ and reports the copy outside it.
  void setState(const std::function<void(softphone::State&)>& change);
  void report(const softphone::State& s);
  void logf(const std::string& line);

  // Calls.
  base::Result<std::shared_ptr<dialog>> newDialog(bool received);
  // What the agent's SDP of the call says now, taken under mu_ and built outside it.
  struct sdpParams {
    std::string ip;
    int port = 0;
    std::vector<int> pts;
    int dtmf = 101;
    std::int64_t id = 0;
    std::int64_t version = 0;
    std::string direction;
    std::string Build() const;
  };
  sdpParams sdpLocked(const dialog& d, std::string_view direction) const;
  void dial(std::shared_ptr<dialog> d, std::stop_token stop);
  void ack(const dialog& d, const sip::Msg& ok);
  std::shared_ptr<sip::ClientTx> inDialog(const std::shared_ptr<dialog>& d, std::string_view method,
                                          const std::vector<sip::Header>& extra, std::string_view contentType,
                                          std::string body);
  void bye(const std::shared_ptr<dialog>& d);
  void cancel(const std::shared_ptr<sip::ClientTx>& tx);
  void incoming(const sip::Msg& inv);
  void inCall(const sip::Msg& m, const std::shared_ptr<dialog>& d);
  void dropDialog(const std::shared_ptr<dialog>& d, std::string text);
  // The call is up: "talking" from now on, unless another call has taken its place meanwhile.
  void talking(const std::shared_ptr<dialog>& d);
  // Closes the call's RTP socket 3 s later (late packets of the far end still find it).
  void closeMediaLater(const std::shared_ptr<dialog>& d);
  void keys(std::stop_token stop);
  void onPacket(dialog& d, int pt, std::span<const std::uint8_t> payload);
  // Whether `s` is the current call; under mu_.
  bool currentLocked(const std::shared_ptr<dialog>& d) const { return call_ == d && d != nullptr; }

  const std::string ext_;
  const std::string pass_;
  const base::Addr server_;
  std::shared_ptr<sip::Transport> tr_;
  const std::shared_ptr<rtp::Ports> ports_;
  const std::string bind_;
  const std::string ip_;
  const StateFn onState_;
  const AudioFn onAudio_;
  const LogFn log_;
  base::Clock& clock_;
  const std::string regCall_;

  // Lock order: mu_ before keyMu_; neither is held across network I/O, SDP building, encoding,
  // Session::Close or a callback.
  std::mutex mu_;
  softphone::State st_;
  std::shared_ptr<dialog> call_;
  std::int64_t regSeq_ = 0;
  bool closed_ = false;
  std::vector<std::uint8_t> pending_;

  std::mutex keyMu_;
  struct keyPress {
    std::shared_ptr<dialog> d;
    int code;
  };
  std::deque<keyPress> keyQueue_;
  bool keyTask_ = false;  // a task is sending the queued keys

  base::Tasks tasks_;  // receive loop, refresh, keep-alive, INVITE, key and media-close tasks
};

}  // namespace orbalt::softphone

// One USB voice modem driven over its control port: start-up, SIM, status, the unsolicited
// results turned into events, and calls. All AT traffic goes through the modem's own Session.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"
#include "base/time.h"
#include "gsm/assembler.h"
#include "modem/pinbook.h"
#include "modem/session.h"

namespace orbalt::modem {

class Modem;

enum EventType : int {
  EventRing = 0,
  EventDialing,
  EventAlerting,
  EventConnected,
  EventCallEnded,
  EventSMS,
  EventReport,
  EventUSSD,
  EventSignal,
  EventSIM,
  EventClosed,
  EventBadSMS,
  EventRegistration,
};

struct Event {
  std::shared_ptr<::orbalt::modem::Modem> Modem;
  EventType Type = EventRing;
  std::string Number;
  std::string Text;
  std::string Detail;
  int MR = 0;
  std::uint8_t Status = 0;
  int Cause = 0;
  // When it happened: a received SMS carries its service centre's time stamp, since the pool logs
  // the message with it; every other event the wall time it was made.
  base::Time Time;
};

// What sending one SMS gave: the reference of every part sent, in order, and the error that
// stopped it (the parts before it are gone all the same).
struct Sent {
  std::vector<int> Refs;
  std::optional<base::Error> Err;
  bool Ok() const { return !Err; }
};

// A USSD answer: its text, and the error when there is one; a refusal of the network still
// carries the text it came with.
struct USSDReply {
  std::string Text;
  std::optional<base::Error> Err;
  bool Ok() const { return !Err; }
};

struct Options {
  LogFunc Log;                             // the AT trace; may be empty
  base::Chan<Event>* Events = nullptr;     // where events go; none: they are dropped
  std::function<std::string(const std::string& imei)> PIN;  // the configured PIN; may be empty
  std::shared_ptr<PINBook> Book;           // none: a book in memory of its own
  base::Clock* Clock = nullptr;            // none: the system clock
};

struct Status {
  std::string SIM;
  int Signal = 99;
  std::string Operator;
  int Reg = 0;
  bool Voice = false;
  std::string VoiceInfo;
  bool RadioOff = false;
  base::Clock::TimePoint Updated{};

  std::string SIMText() const;
};

std::string simText(std::string_view sim);
// The Q.850 cause of an ended call in words.
std::string endCause(int cause);

class Modem : public std::enable_shared_from_this<Modem> {
  struct token {};

 public:
  // Opens the control port and brings the modem up; an error of the port comes back unchanged.
  static base::Result<std::shared_ptr<Modem>> Open(std::string ctrlPort, std::string voicePort,
                                                   Options opt);
  // The same on a port already open.
  static base::Result<std::shared_ptr<Modem>> OpenWith(std::unique_ptr<serialport::Port> port,
                                                       std::string ctrlPort, std::string voicePort,
                                                       Options opt);

  Modem(token, std::string ctrlPort, std::string voicePort, Options opt);
  ~Modem();
  Modem(const Modem&) = delete;
  Modem& operator=(const Modem&) = delete;

  // Marks the modem closing, ends the session and joins every task of the modem. Must not be
  // called from the modem's own tasks (the events' handlers run elsewhere).
  base::Result<> Close();
  base::Signal& Done() { return at_->Done(); }
  std::string Short() const;
  Status GetStatus() const;
  std::string IMSI() const;
  std::string ICCID() const;

  base::Result<> Ping();
  base::Result<> Reset();
  base::Result<> Radio(bool on);
  Reply Cmd(std::string_view cmd, base::Clock::Duration timeout);
  void Refresh();

  bool InCall() const;
  base::Result<> Dial(std::string_view number);
  base::Result<> Answer();
  base::Result<> Hangup();
  base::Result<> SendDTMF(char digit);
  base::Result<> StartVoiceStream();
  // The voice port, for the caller alone to use and close.
  base::Result<base::Fd> OpenVoicePort();

  // Sends `text` to `number` in as many parts as it needs, asking for a status report of each
  // when `report` is set.
  Sent SendSMS(std::string_view number, std::string_view text, bool report);
  // One USSD request (one at a time per modem) and its answer, waited for at most `timeout`.
  USSDReply USSD(std::string_view code, base::Clock::Duration timeout);

  // Read once at start-up; never change afterwards.
  std::string IMEI, Manufacturer, Model, Revision;
  const std::string CtrlPort, VoicePort;

 private:
  base::Result<> init();
  void checkVoice();
  std::string simState();
  void setSIM(const std::string& s);
  base::Result<> setupSIM(bool pinEntry, std::stop_token stop);
  base::Result<> enterPIN(std::stop_token stop);
  std::string readICCID();
  void readAllStored();
  void readStored(int index);
  void handlePDU(const std::string& hex, int index);
  void unsolicitedUSSD(const URC& u);
  base::Time arrival() const;
  void refresh(std::stop_token stop);
  void dispatch(std::stop_token stop);
  void handleURC(const URC& u, std::stop_token stop);
  void callEnded(std::string text, int cause);
  void event(Event e);
  base::Result<> replyResult(const Reply& r) const;

  Options opt_;
  base::Clock& clock_;
  std::shared_ptr<PINBook> book_;
  std::unique_ptr<Session> at_;

  // Lock order: the session's command lock, then its own; mu_ is innermost and is never held
  // across an AT command or an event send.
  mutable std::mutex mu_;
  Status st_;
  std::string imsi_, iccid_;
  std::string lastCLI_;
  bool inCall_ = false;
  std::uint64_t callEnds_ = 0;  // call ends seen so far
  bool ringing_ = false;
  int rings_ = 0;
  bool closing_ = false;

  std::uint8_t ref_;  // the reference of the last message sent, under mu_

  // Lock order: ussdMu_, then the session's locks; mu_ and smMu_ innermost, never together and
  // never held across a command or an event.
  std::mutex smMu_;
  gsm::Assembler asm_;    // under smMu_
  std::set<int> inHand_;  // under smMu_: storage indexes being read, until they are deleted
  // Under smMu_: deletions so far, and the number of the last one of each index. A listing is
  // older than a deletion that came after it was asked for.
  std::uint64_t deletions_ = 0;
  std::map<int, std::uint64_t> deletedAt_;
  std::mutex ussdMu_;     // one USSD request at a time
  base::Chan<URC> ussdCh_;  // "+CUSD:" results handed from the dispatch task to a request

  base::Signal dispatched_;  // the dispatch task has ended
  base::Tasks tasks_;
  std::once_flag closeOnce_;
  base::Result<> closeResult_;
};

}  // namespace orbalt::modem

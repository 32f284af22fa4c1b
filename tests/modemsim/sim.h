// A simulated Huawei USB voice modem for tests: a control port and a voice port on
// pseudo-terminals, the AT dialect the modem driver speaks with answers a test can override,
// SIM, SMS, USSD and calls, voice paced like the real port, and a record of what the system did.
// It links only the base and audio packages, so it stays an independent peer of the code under
// test: PDUs come from the tests as hexadecimal, and the simulator checks only what a modem
// checks (the length of each AT+CMGS).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/pump.h"
#include "base/clock.h"
#include "base/files.h"

namespace orbalt::modemsim {

using Duration = base::Clock::Duration;

struct Identity {
  std::string IMEI = "861234567890123";
  std::string Manufacturer = "huawei";
  std::string Model = "E1550";
  std::string Revision = "11.608.12.02.00";
  std::string IMSI = "250021234567890";
  std::string ICCID = "8970101234567890123";
};

// What the status queries report.
struct Status {
  std::string SIM = "READY";  // "+CPIN:" state: READY, SIM PIN, SIM PUK
  int SIMError = 0;           // when set, AT+CPIN? answers "+CME ERROR: n" (10, 13, 14)
  std::string PIN = "1234";   // the PIN that AT+CPIN= accepts in the SIM PIN state
  int Signal = 20;
  int Reg = 1;
  std::string Operator = "MegaFon";
  bool Radio = true;
  int Voice = 0;  // the first field of ^CVOICE: (0: voice on)
};

// A scripted answer to one command, in place of the built-in one.
struct Answer {
  std::vector<std::string> Lines;  // before the final result
  std::string Final = "OK";        // empty: no final result at all
  std::vector<std::string> After;  // after the final result
  Duration Delay{};                // the whole answer comes this long after the command
  bool Prompt = false;             // a text-entry command still gets its "> " first

  static Answer With(std::vector<std::string> lines, std::string final = "OK") {
    Answer a;
    a.Lines = std::move(lines);
    a.Final = std::move(final);
    return a;
  }
  Answer Delayed(Duration d) const {
    Answer a = *this;
    a.Delay = d;
    return a;
  }
  static Answer Error(std::string final = "ERROR") {
    Answer a;
    a.Final = std::move(final);
    return a;
  }
  static Answer Silence() { return Error(""); }
};

// How a dialled call goes on.
struct CallScript {
  enum class End { Hangup, Cend, NoAnswer, Busy, BusyFinal };
  End end = End::Hangup;      // Hangup: stays up until the system hangs up
  Duration alert{};           // ^CONF after this long
  Duration connect{};         // ^CONN this long after ^CONF (not for NoAnswer, Busy)
  Duration talk{};            // ^CEND this long after ^CONN (End::Cend), or the end line after ^CONF
  int cause = 16;
  bool answered = true;       // false: the call ends before ^CONN
};

// The status report that follows a send asking for one.
struct Report {
  enum class When { Now, Later, Never };
  std::uint8_t status = 0x00;
  When when = When::Now;
  Duration delay{};
};

// How AT+CUSD=1 is answered.
struct USSD {
  enum class When { Inside, AfterOK, Never };
  int m = 0;
  std::string text;  // as the modem would send it: hexadecimal or plain, the test's choice
  int dcs = 15;
  When when = When::AfterOK;
  bool refuseHex = false;    // the hexadecimal form of the request is refused with ERROR
  bool refusePlain = false;  // the plain form too
};

// Where the ports sit on the simulated USB device. The defaults are the E1550's in modem mode:
// PC UI (control) on interface 2, Application (voice) on 1, and without interface names.
struct Placement {
  std::uint16_t vendor = 0x12d1;
  std::uint16_t product = 0x1001;
  int controlInterface = 2;
  int voiceInterface = 1;
  int modemInterface = -1;  // the data modem's port: in the device tree only, nothing answers it
  std::string controlName;  // optional interface names ("Huawei PC UI Interface")
  std::string voiceName;
  std::string modemName;
  // The ports' names; empty: ttyUSB<n> numbered by device and interface. A name beginning
  // "ttyACM" is laid out as the ACM driver does, without a port folder.
  std::string controlTty, voiceTty, modemTty;
};

class Modem {
 public:
  struct Options {
    Identity id;
    Status status{};
    bool voicePort = true;
    bool hung = false;  // from the start nothing answers
    Placement placement{};
    // How long the network takes to accept each sent part: its "+CMGS:" answer (and a report it
    // asks for) comes this long after the PDU.
    Duration sendDelay{};
    // Timed behaviour (delayed answers, reports, call progress, coming back after a reset) and
    // the voice pacing run on this clock.
    base::Clock* clock = &base::SystemClock();
  };

  explicit Modem(Options opt);
  explicit Modem() : Modem(Options{}) {}
  ~Modem();
  Modem(const Modem&) = delete;
  Modem& operator=(const Modem&) = delete;

  // Paths of the ports the system opens; they change when the modem comes back from a reset or
  // an unplug. Empty while the modem is away.
  std::string ControlPath() const;
  std::string VoicePath() const;
  Identity ID() const;
  void SetIdentity(const Identity& id);
  const Placement& Place() const { return opt_.placement; }
  bool Present() const;
  // Called with the modem whenever its ports leave or come back (the tree follows them).
  void OnPresence(std::function<void(Modem&)> fn);

  Status GetStatus() const;
  void SetStatus(const Status& s);
  void Update(const std::function<void(Status&)>& fn);

  // Overrides the answer to a command: matched without regard to letter case, exactly, or as a
  // prefix when `cmd` ends in "*". The newest override of a command wins.
  void Override(std::string cmd, Answer a);
  void ClearOverrides();

  // An unsolicited line, sent as the modem sends them: CR LF, the line, CR LF.
  void Send(std::string_view line);
  // Bytes exactly as given (noise, a run without line end).
  void SendRaw(std::string_view bytes);
  // RING with or without the +CLIP line; the call then waits for ATA.
  void Ring(std::string_view number, bool clip = true);
  // An SMS arriving: stored on the SIM with "+CMTI:" (stored) or delivered with "+CMT:".
  void Deliver(std::string_view pdu, bool stored = true);
  // A message already on the SIM (stat 0 unread, 1 read, 2 unsent, 3 sent) at `index`.
  void Store(int index, std::string_view pdu, int stat = 1);
  std::map<int, std::string> Stored() const;
  // Ends the current call from the network's side: ^CEND with the cause.
  void EndCall(int cause = 16);

  void ScriptCall(std::string number, CallScript s);  // "" scripts every other number
  void SetReport(std::string number, Report r);       // "" for every other number
  void SetUSSD(USSD u);
  // The k-th AT+CMGS from now on (1 the next) is refused with `final`.
  void RefuseSend(int k, std::string final = "+CMS ERROR: 500");

  // From now on nothing answers (the port stays open); false makes it answer again.
  void Hang(bool hung);
  // The modem leaves the USB bus: its ports hang up and leave the tree.
  void Unplug();
  // It comes back on new ports with the same identity and a fresh state.
  void Replug();
  // How AT+CFUN=1,1 and AT^RESET behave: after the answer the ports leave `leave` later (a
  // hang-up drops what the system has not read yet, so not at once), and come back `back`
  // after that, or never.
  void SetReset(Duration leave, std::optional<Duration> back);

  // Voice: the PCM the modem's side of a call plays once AT^DDSETEX=2 started the stream.
  void PlayVoice(std::vector<std::uint8_t> pcm);
  // What the system wrote to the voice port during calls.
  std::vector<std::uint8_t> Heard() const;
  bool VoiceStreaming() const;

  // Called on the simulator's thread with every command as it comes.
  void OnCommand(std::function<void(const std::string&)> fn);
  // Every command as it came, in order.
  std::vector<std::string> Commands() const;
  // The submitted PDUs (hexadecimal, as written after the prompt), the DTMF digits.
  std::vector<std::string> PDUs() const;
  std::string DTMF() const;
  // ESC bytes received: a cancelled text entry, or one sent outside it.
  int Escapes() const;
  // Waits in real time until `cmd` (exactly, any letter case; a prefix when it ends in "*") has
  // come `count` times in all.
  bool WaitCommand(std::string_view cmd, int count = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Blocks until every timed action due by the clock's now has run.
  void Settle() const;

 private:
  struct ports;
  struct call {
    bool up = false;       // ^CONN seen
    bool ringing = false;  // incoming, waiting for ATA
    bool active = false;
    std::uint64_t gen = 0;
    base::Clock::TimePoint connectedAt{};
  };

  void plug();
  void unplug(bool notify);
  void respond(std::stop_token st, std::shared_ptr<ports> p);
  void handle(const std::shared_ptr<ports>& p, const std::string& cmd);
  void handleText(const std::shared_ptr<ports>& p, const std::string& pdu);
  std::vector<std::string> builtin(const std::shared_ptr<ports>& p, const std::string& cmd,
                                   std::string& final, std::vector<std::string>& after);
  void out(const std::shared_ptr<ports>& p, std::string_view bytes);
  void lines(const std::shared_ptr<ports>& p, const std::vector<std::string>& ls);
  void at(Duration after, std::function<void()> fn);
  void schedule(std::stop_token st);
  void endCallLocked(std::vector<std::string>& outLines, int cause);
  void startVoiceLocked();
  void dial(const std::shared_ptr<ports>& p, const std::string& number, std::string& final);
  void reset();

  Options opt_;
  base::Clock& clock_;

  // Lock order: mu_ before a ports' write lock. Nothing blocks on a port under mu_.
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;  // commands_, timers_, done_
  Status st_;
  std::shared_ptr<ports> cur_;
  std::function<void(Modem&)> onPresence_;
  std::function<void(const std::string&)> onCommand_;
  std::vector<std::pair<std::string, Answer>> overrides_;
  std::vector<std::string> commands_;
  std::vector<std::string> pdus_;
  std::string dtmf_;
  std::map<int, std::pair<int, std::string>> store_;  // index -> stat, PDU
  std::map<std::string, CallScript> calls_;
  std::map<std::string, Report> reports_;
  USSD ussd_;
  std::map<int, std::string> refuse_;  // send number -> final
  int sends_ = 0;
  int escapes_ = 0;
  int mr_ = 0;
  int pinTries_ = 3;
  bool echo_ = true;
  bool hung_ = false;
  bool directReports_ = false;  // +CDS under the second +CNMI form
  Duration resetLeave_ = std::chrono::milliseconds(500);
  std::optional<Duration> resetBack_ = std::chrono::seconds(5);
  call call_;
  std::vector<std::uint8_t> voicePCM_;
  mutable std::mutex heardMu_;  // apart from mu_, so a pump can be stopped under mu_
  std::vector<std::uint8_t> heard_;
  std::unique_ptr<audio::Pump> pump_;

  std::multimap<base::Clock::TimePoint, std::function<void()>> timers_;
  int running_ = 0;  // timed actions being run now
  std::jthread scheduler_;
};

}  // namespace orbalt::modemsim

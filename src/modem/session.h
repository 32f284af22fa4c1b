// The AT command session on one modem control port: commands one at a time, each collecting the
// lines that answer it up to its final result code, and the unsolicited results the modem may
// send at any moment separated out onto a queue in arrival order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "serialport/port.h"

namespace orbalt::modem {

inline const base::Error ErrTimeout = base::Error::Sentinel("модем не ответил вовремя");
inline const base::Error ErrSessionClosed = base::Error::Sentinel("соединение с модемом закрыто");
// The identity of every error final result (an ATError's error).
inline const base::Error ErrAT = base::Error::Sentinel("модем ответил ошибкой");

inline constexpr std::size_t kURCCapacity = 256;
inline constexpr std::size_t kLineCapacity = 256;
// The longest unended line kept; a longer run is noise and is dropped.
inline constexpr std::size_t kMaxPartialLine = 65536;

// One unsolicited result; Data is the PDU line that follows a "+CMT:" or "+CDS:" header.
struct URC {
  std::string Line;
  std::string Data;
  bool operator==(const URC&) const = default;
};

// A command that ended with an error final result.
struct ATError {
  std::string Cmd;   // as passed in, without the carriage return
  std::string Resp;  // the final result line, such as "+CME ERROR: 10"
  // "Cmd → Resp", carrying ErrAT.
  base::Error Err() const;
};

// What a command gave: its response lines (without the echo and the final result code) and,
// when it failed, why. A command that failed while collecting its answer keeps the lines so far.
struct Reply {
  std::vector<std::string> Lines;
  std::optional<base::Error> Err;
  std::optional<ATError> AT;  // set when Err is an error final result

  bool Ok() const { return !Err; }
};

// The trace: port name, direction ("<<" received, ">>" written, "!!" the session's own warning)
// and text. Called from the reader and from callers at once, so it must be thread-safe.
using LogFunc = std::function<void(std::string_view name, std::string_view dir, std::string_view text)>;

// The prefixes of lines that are unsolicited unless the running command takes them as its own.
inline constexpr std::string_view kURCPrefixes[] = {
    "RING",     "+CRING:",     "+CLIP:",  "^RSSI:",      "^BOOT:",      "^MODE:",   "^SRVST:",
    "^SIMST:",  "+CMTI:",      "+CDSI:",  "+CDS:",       "+CMT:",       "+CUSD:",   "^ORIG:",
    "^CONF:",   "^CONN:",      "^CEND:",  "NO CARRIER",  "BUSY",        "NO ANSWER", "^DSFLOWRPT:",
    "^STIN:",   "^SMMEMFULL",  "^RFSWITCH:", "^CSNR:",   "^HCSQ:",      "^NWTIME:", "+CREG:",
    "+CGREG:",  "^EARST:",     "+PACSP",  "^ACTIVEBAND"};
// The two-line unsolicited results whose second line is a PDU.
inline constexpr std::string_view kPDUURCs[] = {"+CMT:", "+CDS:"};

// The prefixes a command accepts although they are unsolicited results elsewhere.
std::vector<std::string> acceptFor(std::string_view cmd);
// Whether `line` ends the command `cmd`, and whether it is a success.
struct Final {
  bool final = false;
  bool ok = false;
};
Final isFinal(std::string_view line, std::string_view cmd);
bool isURC(std::string_view line);
// The text a trace shows of what was sent or echoed: the value of a PIN-bearing command masked.
std::string maskSecret(std::string_view text);

// Splits the byte stream of a control port into lines and the bare ">" prompt.
class LineReader {
 public:
  // Feeds the bytes of one read; calls `line` for every non-empty trimmed line and `prompt` when
  // the rest after the last line end is a lone ">".
  void Feed(std::string_view bytes, const std::function<void(std::string_view)>& line,
            const std::function<void()>& prompt);
  std::size_t Buffered() const { return buf_.size() - start_; }

 private:
  std::string buf_;
  std::size_t start_ = 0;  // bytes before it are consumed
};

class Session {
 public:
  // Takes the port and starts the reader at once. Time-outs run on `clock`.
  Session(std::string name, std::unique_ptr<serialport::Port> port, LogFunc log = nullptr,
          base::Clock& clock = base::SystemClock());
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& Name() const { return name_; }

  // A command without data; the time-out starts once it is written.
  Reply Cmd(std::string_view cmd, base::Clock::Duration timeout);
  // A command whose data follows the ">" prompt, ended with Ctrl-Z (SMS sending).
  Reply CmdPrompt(std::string_view cmd, std::string_view data, base::Clock::Duration timeout);

  // The unsolicited results; closed when the session ends, after those already queued.
  base::Chan<URC>& URCs() { return urc_; }
  // Fired once the session has ended.
  base::Signal& Done() { return closed_; }
  // The read error that ended the session; none while it runs or when Close ended it.
  std::optional<base::Error> Err() const;
  // Closes the port and ends the session; returns the result of closing the port.
  base::Result<> Close();

 private:
  struct pending {
    std::string cmd;
    std::deque<std::string> lines;  // at most kLineCapacity
    bool prompt = false;
    // Its final result has come: later lines are no longer its own, even before it returns.
    bool finished = false;
    std::vector<std::string> accept;
    bool accepts(std::string_view line) const;
  };

  Reply exec(std::string_view cmd, std::string_view data, base::Clock::Duration timeout);
  std::optional<base::Error> write(std::string_view text);
  void trace(std::string_view dir, std::string_view text) const;
  void readLoop();
  void handleLine(std::string_view line);
  void handlePrompt();
  void emit(URC u);
  void shutdown(std::optional<base::Error> err);

  const std::string name_;
  std::unique_ptr<serialport::Port> port_;
  const LogFunc log_;
  base::Clock& clock_;

  // Lock order: cmdMu_, then mu_. mu_ is never held across port I/O, the trace or a queue send.
  std::mutex cmdMu_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // under mu_: a line, the prompt or the end reached cur_
  std::shared_ptr<pending> cur_;
  std::string pendingHeader_;  // "+CMT:"/"+CDS:" waiting for its PDU line
  std::optional<base::Error> readErr_;
  bool ended_ = false;
  bool closing_ = false;

  base::Chan<URC> urc_;
  base::Signal closed_;
  std::once_flag closeOnce_;
  std::jthread reader_;
};

}  // namespace orbalt::modem

/*
 * Runs AT commands over a serial port that a single reader thread reads until the session ends. A
 * caller takes cmdMu_, publishes a pending record in cur_, writes the command and then waits on
 * cv_ for events on that record. The reader cuts the bytes into lines and, under mu_, gives each
 * one to the running command, to the URC queue, or to nobody. A read error and Close both end in
 * shutdown, which takes effect once, wakes the waiting command and closes the queue.
 */
#include "modem/session.h"

#include <algorithm>
#include <array>

#include "modem/parse.h"

namespace orbalt::modem {

namespace {

constexpr std::size_t kReadSize = 1024;
constexpr char kCtrlZ = 0x1A;
constexpr char kEsc = 0x1B;

// These bytes end or cancel a command or its text entry: outside text holding them could
// start a command of its own.
bool hasControl(std::string_view s) {
  // The length is given because the set includes NUL: a view built from the bare literal would
  // stop there and let NUL through.
  return s.find_first_of(std::string_view("\r\n\x1a\x1b\0", 5)) != std::string_view::npos;
}

Reply failed(base::Error e) {
  Reply r;
  r.Err = std::move(e);
  return r;
}

}  // namespace

base::Error ATError::Err() const { return base::Error(Cmd + " → " + Resp).As(ErrAT); }

// Cuts the name out of the command and adds a colon: "AT+CREG?" and "AT+CREG=1" both give
// "+CREG:". A plain "AT" has no name and accepts nothing. ATD goes first, since its call results
// carry no such prefix.
std::vector<std::string> acceptFor(std::string_view cmd) {
  const std::string up = upperASCII(cmd);
  if (up.starts_with("ATD")) return {"NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE"};
  if (!up.starts_with("AT")) return {};
  std::string_view rest = std::string_view(up).substr(2);
  rest = rest.substr(0, rest.find_first_of("=?"));
  if (rest.empty() || (rest.front() != '+' && rest.front() != '^')) return {};
  return {std::string(rest) + ":"};
}

Final isFinal(std::string_view line, std::string_view cmd) {
  if (line == "OK") return {true, true};
  if (line == "ERROR" || line.starts_with("+CME ERROR") || line.starts_with("+CMS ERROR") ||
      line == "COMMAND NOT SUPPORT" || line == "TOO MANY PARAMETERS") {
    return {true, false};
  }
  // Outside a dial these words do not end a command: isURC knows them, so a "BUSY" during AT+CSQ
  // goes to the queue.
  if ((line == "NO CARRIER" || line == "BUSY" || line == "NO ANSWER" || line == "NO DIALTONE") &&
      upperASCII(cmd).starts_with("ATD")) {
    return {true, false};
  }
  return {};
}

bool isURC(std::string_view line) {
  return std::ranges::any_of(kURCPrefixes, [&](std::string_view p) { return line.starts_with(p); });
}

std::string maskSecret(std::string_view text) {
  static constexpr std::string_view kSecret[] = {"AT+CPIN=", "AT+CLCK=", "AT+CPWD="};
  // Each prefix is eight characters long, so the first eight are enough. "AT+CPIN?" differs in the
  // eighth and is shown whole.
  const std::string up = upperASCII(text.substr(0, 8));
  for (std::string_view p : kSecret) {
    if (up == p) return std::string(text.substr(0, p.size())) + "****";
  }
  return std::string(text);
}

void LineReader::Feed(std::string_view bytes, const std::function<void(std::string_view)>& line,
                      const std::function<void()>& prompt) {
  // Only the new bytes are searched for a line end: the kept rest was searched already.
  std::size_t from = buf_.size();
  buf_.append(bytes);
  for (;;) {
    const std::size_t end = buf_.find_first_of("\r\n", from);
    if (end == std::string::npos) break;
    const std::string_view l =
        trimSpace(std::string_view(buf_).substr(start_, end - start_));
    // The prompt is a line of its own when what follows it (an unsolicited result) came in
    // the same read: it must not become an answer line, or the text entry would never start.
    if (l == ">") {
      prompt();
    } else if (!l.empty()) {
      line(l);
    }
    start_ = end + 1;
    from = start_;
  }
  const std::string_view rest = std::string_view(buf_).substr(start_);
  // A prompt with no line end behind it would otherwise sit in the buffer while the modem waits
  // for the text, so it is taken now; a line end that comes later gives only an empty line.
  if (trimSpace(rest) == ">") {
    prompt();
    start_ = buf_.size();
  } else if (rest.size() > kMaxPartialLine) {
    start_ = buf_.size();
  }
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  } else if (start_ >= 4096) {
    buf_.erase(0, start_);
    start_ = 0;
  }
}

bool Session::pending::accepts(std::string_view line) const {
  return std::ranges::any_of(accept, [&](const std::string& p) { return line.starts_with(p); });
}

Session::Session(std::string name, std::unique_ptr<serialport::Port> port, LogFunc log,
                 base::Clock& clock)
    : name_(std::move(name)), port_(std::move(port)), log_(std::move(log)), clock_(clock),
      urc_(kURCCapacity, clock), closed_(clock) {
  reader_ = std::jthread([this] { readLoop(); });
}

Session::~Session() { (void)Close(); }

Reply Session::Cmd(std::string_view cmd, base::Clock::Duration timeout) {
  return exec(cmd, {}, timeout);
}

Reply Session::CmdPrompt(std::string_view cmd, std::string_view data,
                         base::Clock::Duration timeout) {
  if (data.empty()) return failed(base::Error("пустые данные для отправки"));
  return exec(cmd, data, timeout);
}

std::optional<base::Error> Session::Err() const {
  std::lock_guard g(mu_);
  return readErr_;
}

base::Result<> Session::Close() {
  {
    std::lock_guard g(mu_);
    // Set before the port is closed, so that a read error caused by closing is taken for a close
    // and not kept in readErr_.
    closing_ = true;
  }
  auto res = port_->Close();
  shutdown(std::nullopt);
  // A log callback runs on the reader thread too; a Close from there must not join its own thread.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  return res;
}

void Session::trace(std::string_view dir, std::string_view text) const {
  if (log_) log_(name_, dir, text);
}

std::optional<base::Error> Session::write(std::string_view text) {
  std::string_view shown = text;
  while (!shown.empty() && (shown.back() == '\r' || shown.back() == kCtrlZ)) shown.remove_suffix(1);
  trace(">>", maskSecret(shown));
  return port_->Write(text).err;
}

Reply Session::exec(std::string_view cmd, std::string_view data, base::Clock::Duration timeout) {
  if (hasControl(cmd)) return failed(base::Error("недопустимый символ в команде модема"));
  if (hasControl(data)) return failed(base::Error("недопустимый символ в данных для отправки"));

  std::lock_guard command(cmdMu_);
  auto p = std::make_shared<pending>();
  p->cmd = cmd;
  p->accept = acceptFor(cmd);
  {
    std::lock_guard g(mu_);
    // Checked under the lock that publishes cur_: a shutdown before it is seen here, one after it
    // by the wait in next.
    if (ended_) return failed(ErrSessionClosed);
    cur_ = p;
  }
  // Takes the command out of cur_ on every return below. It is destroyed before the cmdMu_ guard,
  // so it cannot clear the record of the next command.
  struct clearCur {
    Session* s;
    ~clearCur() {
      std::lock_guard g(s->mu_);
      s->cur_.reset();
    }
  } clear{this};

  if (auto e = write(std::string(cmd) + "\r")) return failed(*e);
  const auto now = clock_.Now();
  // Compared by subtraction, as now + timeout could overflow; a time-out too long to represent
  // means no deadline. The one deadline covers both waits: with 5 s and a prompt after 2 s, 3 s
  // are left for the result.
  const auto deadline = timeout >= base::Clock::TimePoint::max() - now
                            ? base::Clock::TimePoint::max()
                            : now + timeout;

  // Takes the next event for the running command: a line, the prompt (when `prompt` is set),
  // the end of the session, or the deadline.
  enum class ev { line, prompt, ended, timeout };
  auto next = [&](bool want_prompt, std::string& line) {
    std::unique_lock l(mu_);
    const auto ready = [&] { return ended_ || !p->lines.empty() || (want_prompt && p->prompt); };
    if (ready()) {
    } else if (deadline == base::Clock::TimePoint::max()) {
      cv_.wait(l, ready);
    } else {
      clock_.WaitUntil(l, cv_, deadline, {}, ready);
    }
    // Lines go first, even past the deadline or the end of the session, so an "OK" already read
    // still counts as the answer. This also gets a queued echo out of the way before the prompt.
    if (!p->lines.empty()) {
      line = std::move(p->lines.front());
      p->lines.pop_front();
      return ev::line;
    }
    if (want_prompt && p->prompt) return ev::prompt;
    if (ended_) return ev::ended;
    return ev::timeout;
  };

  std::string line;
  if (!data.empty()) {
    // A final result code ends the wait for the prompt whenever it comes: a refused send must
    // not hold the command lock until the time-out and then look like silence.
    for (bool prompted = false; !prompted;) {
      switch (next(true, line)) {
        case ev::line:
          // Any final code counts here, "OK" included: the command ended before its data was sent,
          // so it is an error. Other lines, such as the echo, are dropped.
          if (isFinal(line, cmd).final) {
            Reply r = failed(ATError{std::string(cmd), line}.Err());
            r.AT = ATError{std::string(cmd), line};
            return r;
          }
          break;
        case ev::prompt:
          prompted = true;
          break;
        case ev::ended:
          return failed(ErrSessionClosed);
        case ev::timeout:
          (void)write(std::string(1, kEsc));  // leaves the text entry
          return failed(ErrTimeout);
      }
    }
    if (auto e = write(std::string(data) + kCtrlZ)) return failed(*e);
  }

  const std::string upper = upperASCII(cmd);
  Reply r;
  for (;;) {
    switch (next(false, line)) {
      case ev::line: {
        if (upperASCII(line) == upper) continue;  // the echo
        const Final f = isFinal(line, cmd);
        if (!f.final) {
          r.Lines.push_back(std::move(line));
          continue;
        }
        if (!f.ok) {
          r.AT = ATError{std::string(cmd), line};
          r.Err = r.AT->Err();
        }
        return r;
      }
      case ev::prompt:
      case ev::ended:
        r.Err = ErrSessionClosed;
        return r;
      case ev::timeout:
        r.Err = ErrTimeout;
        return r;
    }
  }
}

void Session::readLoop() {
  std::array<std::uint8_t, kReadSize> buf;
  LineReader lines;
  for (;;) {
    const base::IoResult r = port_->Read(buf);
    if (r.n > 0) {
      lines.Feed(std::string_view(reinterpret_cast<const char*>(buf.data()), r.n),
                 [this](std::string_view l) { handleLine(l); }, [this] { handlePrompt(); });
    }
    if (r.err) {
      bool closing;
      {
        std::lock_guard g(mu_);
        closing = closing_;
      }
      shutdown(closing ? std::nullopt : r.err);
      return;
    }
  }
}

void Session::handleLine(std::string_view line) {
  trace("<<", maskSecret(line));
  std::optional<URC> out;
  {
    std::lock_guard g(mu_);
    // A command whose final result has come no longer owns what follows: a "+CUSD:" that
    // comes right after the "OK" of its request must reach the queue, not the finished command.
    pending* running = cur_ && !cur_->finished ? cur_.get() : nullptr;
    // Directly after a header the next line is its PDU whatever it looks like, even while a
    // command runs, so this test comes before the others.
    if (!pendingHeader_.empty()) {
      out = URC{std::exchange(pendingHeader_, {}), std::string(line)};
    } else if (isURC(line) && (!running || !running->accepts(line))) {
      if (std::ranges::any_of(kPDUURCs, [&](std::string_view p) { return line.starts_with(p); })) {
        pendingHeader_ = line;
      } else {
        out = URC{std::string(line), {}};
      }
    } else if (running && running->lines.size() < kLineCapacity) {
      running->lines.emplace_back(line);
      // Set here and not in exec, which may wake only after the reader has gone on to the next
      // line.
      if (isFinal(line, running->cmd).final) running->finished = true;
      cv_.notify_all();
    }
  }
  if (out) emit(std::move(*out));
}

void Session::handlePrompt() {
  trace("<<", ">");
  std::lock_guard g(mu_);
  if (cur_ && !cur_->prompt) {
    // The flag stays set, so a prompt that comes before exec starts to wait is not lost.
    cur_->prompt = true;
    cv_.notify_all();
  }
}

void Session::emit(URC u) {
  std::string line = u.Line;
  if (!urc_.TrySend(std::move(u)) && !urc_.Closed()) {
    trace("!!", "очередь URC переполнена, потеряно: " + line);
  }
}

void Session::shutdown(std::optional<base::Error> err) {
  // The first caller decides readErr_. It is set before closed_ fires, so whoever wakes on Done
  // can read the reason.
  std::call_once(closeOnce_, [&] {
    {
      std::lock_guard g(mu_);
      readErr_ = std::move(err);
      ended_ = true;
      cv_.notify_all();
    }
    closed_.Fire();
    urc_.Close();
  });
}

}  // namespace orbalt::modem

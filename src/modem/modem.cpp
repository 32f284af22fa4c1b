/*
 * Drives one modem through its Session, keeping a mutex-guarded picture of the SIM, network and
 * call, and turns what the modem reports into events. OpenWith creates the session, starts the
 * dispatch task and then runs the start-up commands; later calls send their commands on the
 * caller's thread while the dispatch task handles unsolicited lines one by one. Both sides meet in
 * the state under mu_, which is released before a command or an event is sent. Shutdown ends the
 * session first, which ends the dispatch loop, and then joins the tasks.
 */
#include "modem/modem.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/utf8.h"
#include "modem/parse.h"
#include "serialport/port.h"

namespace orbalt::modem {

using namespace std::chrono_literals;

namespace {

// How long event() lets a full queue hold it up, measured on the modem's clock. The dispatch task
// handles no further line during that wait.
constexpr auto kEventOffer = 2s;

// The text of a failed command as the modem gave it: its final line, else the error itself.
std::string failText(const Reply& r) {
  if (r.AT) return r.AT->Resp;
  return r.Err ? r.Err->Message() : "";
}

// The PIN is later pasted between quotes into AT+CPIN, so nothing but digits may pass: "1234" is
// accepted, "12a4" is not, and no command is sent for it.
bool validPIN(std::string_view pin) {
  return pin.size() >= 4 && pin.size() <= 8 &&
         std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the filler after an ICCID with an odd number of digits, so that both ways of reading it
// give the same book key.
std::string stripTrailingF(std::string s) {
  while (!s.empty() && (s.back() == 'F' || s.back() == 'f')) s.pop_back();
  return s;
}

// The modem whose event is being offered on this thread, if any.
thread_local const Modem* tlOffering = nullptr;

// A holder may let a modem go without Close while one of the modem's own tasks holds the last
// reference, in an event the queue did not take. The destructor joins those tasks and cannot
// run on one of them, so such a modem is destroyed on a thread of its own, which the process
// joins at exit.
base::Tasks& reaper() {
  static base::Tasks tasks;
  return tasks;
}

// The deleter of the modem's shared_ptr. Deleting in place is possible unless this very thread is
// inside event() for the same modem, where the destructor would wait for the thread it runs on.
void dispose(Modem* m) {
  if (tlOffering != m) {
    delete m;
    return;
  }
  // Refused only while the process exits; the modem is then left to the exit.
  (void)reaper().Go([m](std::stop_token) { delete m; });
}

// An event of type `t`; the rest of its fields are filled by the caller.
Event makeEvent(EventType t, std::string detail = {}) {
  Event e;
  e.Type = t;
  e.Detail = std::move(detail);
  return e;
}

}  // namespace

std::string simText(std::string_view sim) {
  if (sim.empty()) return "неизвестно";
  if (sim == "BUSY") return "инициализируется";
  if (sim == "ERROR") return "SIM не отвечает";
  if (sim == "READY") return "готова";
  if (sim == "FAILURE") return "ошибка SIM (нет карты или плохой контакт)";
  if (sim == "SIM PIN") return "нужен PIN-код";
  if (sim == "SIM PUK") return "заблокирована, нужен PUK";
  if (sim == "NOT INSERTED") return "не вставлена";
  return std::string(sim);
}

std::string Status::SIMText() const { return simText(SIM); }

std::string endCause(int cause) {
  switch (cause) {
    case 1: return "1 (номер не существует)";
    case 16: return "16 (обычное завершение)";
    case 17: return "17 (абонент занят)";
    case 18:
    case 19: return fmt::format("{} (нет ответа)", cause);
    case 21: return "21 (вызов отклонён)";
    case 31: return "31 (нормальное, без уточнения)";
    case 34:
    case 38:
    case 41:
    case 42: return fmt::format("{} (сеть недоступна)", cause);
    case -1: return "?";
    default: return std::to_string(cause);
  }
}

// opt_ is declared before clock_ and book_, so both can be taken from it here. A Clock given in
// the options is kept by reference and must outlive the modem. at_ stays null until OpenWith sets
// it.
Modem::Modem(token, std::string ctrlPort, std::string voicePort, Options opt)
    : CtrlPort(std::move(ctrlPort)),
      VoicePort(std::move(voicePort)),
      opt_(std::move(opt)),
      clock_(opt_.Clock ? *opt_.Clock : base::SystemClock()),
      book_(opt_.Book ? opt_.Book : std::make_shared<MemoryPINBook>()),
      ref_(static_cast<std::uint8_t>(base::Time::Now().UnixNano())),
      ussdCh_(4, clock_) {}

Modem::~Modem() { (void)Close(); }

base::Result<std::shared_ptr<Modem>> Modem::Open(std::string ctrlPort, std::string voicePort,
                                                 Options opt) {
  auto port = serialport::Open(ctrlPort);
  if (!port) return base::Fail(port.error());
  return OpenWith(std::move(*port), std::move(ctrlPort), std::move(voicePort), std::move(opt));
}

base::Result<std::shared_ptr<Modem>> Modem::OpenWith(std::unique_ptr<serialport::Port> port,
                                                     std::string ctrlPort, std::string voicePort,
                                                     Options opt) {
  // The shared_ptr must own the modem before any task starts, because event() gets its reference
  // through weak_from_this(). The session must exist by then too, as dispatch reads from it at
  // once.
  std::shared_ptr<Modem> m(
      new Modem(token{}, std::move(ctrlPort), std::move(voicePort), std::move(opt)), dispose);
  m->at_ = std::make_unique<Session>(m->CtrlPort, std::move(port), m->opt_.Log, m->clock_);
  // The task gets a raw pointer: a shared one would keep the modem alive for as long as the task
  // runs, and the destructor that ends the task would not be reached.
  m->tasks_.Go([raw = m.get()](std::stop_token st) { raw->dispatch(st); });
  if (auto r = m->init(); !r) {
    // Not marked closing: the dispatch task still reports this discarded modem closed once.
    (void)m->at_->Close();
    // Waiting here lets the closed event go out before tasks_.Close() stops the token that the
    // send is watching.
    m->dispatched_.Wait();
    m->tasks_.Close();
    return base::Fail(r.error());
  }
  return m;
}

base::Result<> Modem::Close() {
  // Later and concurrent callers wait for the first close and get its result, so the destructor
  // can call this after an explicit Close.
  std::call_once(closeOnce_, [&] {
    {
      std::lock_guard g(mu_);
      // Set before the session ends, since dispatch reads the flag right after its last line and
      // would otherwise report the modem closed.
      closing_ = true;
    }
    // The session goes before the tasks: dispatch waits in Recv without a stop token, and the end
    // of the session is what releases it for the join.
    closeResult_ = at_ ? at_->Close() : base::Result<>{};
    tasks_.Close();
  });
  return closeResult_;
}

std::string Modem::Short() const {
  std::string tail = IMEI.size() > 4 ? IMEI.substr(IMEI.size() - 4) : IMEI;
  return Model + "-" + tail;
}

Status Modem::GetStatus() const {
  std::lock_guard g(mu_);
  return st_;
}

std::string Modem::IMSI() const {
  std::lock_guard g(mu_);
  return imsi_;
}

std::string Modem::ICCID() const {
  std::lock_guard g(mu_);
  return iccid_;
}

Reply Modem::Cmd(std::string_view cmd, base::Clock::Duration timeout) {
  return at_->Cmd(cmd, timeout);
}

// A reply that is not Ok must carry Err, which is dereferenced here.
base::Result<> Modem::replyResult(const Reply& r) const {
  if (r.Ok()) return {};
  return base::Fail(*r.Err);
}

// Two things make the open fail: no answer to AT, and no IMEI. The other commands may be refused,
// and a SIM that cannot be used is reported as an event while the modem stays open.
base::Result<> Modem::init() {
  Reply r;
  for (int i = 0; i < 3; i++) {
    r = Cmd("AT", 2s);
    if (r.Ok()) break;
  }
  if (!r.Ok()) return base::Fail(r.Err->Wrap(CtrlPort + ": модем не отвечает на AT"));
  Cmd("ATE0", 2s);
  // Asks for numeric error codes, which simState looks for in the final line.
  Cmd("AT+CMEE=1", 2s);

  r = Cmd("AT+CGSN", 3s);
  if (r.Ok()) {
    for (const auto& l : r.Lines) {
      // Anything shorter than 14 digits is passed over, so lines such as "12345" are not taken for
      // the IMEI.
      if (std::string d = digitsOnly(l); d.size() > 13) {
        IMEI = d;
        break;
      }
    }
  }
  if (IMEI.empty()) return base::Fail(CtrlPort + ": не удалось прочитать IMEI");
  if (r = Cmd("AT+CGMI", 3s); r.Ok()) Manufacturer = plainValue(r.Lines, "+CGMI:");
  if (r = Cmd("AT+CGMM", 3s); r.Ok()) Model = plainValue(r.Lines, "+CGMM:");
  if (r = Cmd("AT+CGMR", 3s); r.Ok()) Revision = plainValue(r.Lines, "+CGMR:");
  Cmd("AT^CURC=1", 2s);
  Cmd("AT+CLIP=1", 2s);
  Cmd("AT+CREG=1", 2s);
  // Selects long operator names for the answer to AT+COPS? that refresh reads, without changing
  // the network choice.
  Cmd("AT+COPS=3,0", 2s);
  checkVoice();
  if (auto s = setupSIM(true, tasks_.Token()); !s) {
    event(makeEvent(EventSIM, s.error().Message()));
  }
  // If the SIM setup has just failed, this tries it once more without entering a PIN, and a second
  // failure sends no event.
  refresh(tasks_.Token());
  return {};
}

// Voice counts as available when the first field of the answer is 0. With 1 there, AT^CVOICE=0 is
// sent and the question repeated; an answer of "^CVOICE: 0,8000,16,20" then sets Voice and is kept
// as the information text.
void Modem::checkVoice() {
  auto set = [&](bool on, std::string info) {
    std::lock_guard g(mu_);
    st_.Voice = on;
    st_.VoiceInfo = std::move(info);
  };
  Reply r = Cmd("AT^CVOICE?", 3s);
  if (!r.Ok()) return set(false, "нет поддержки (^CVOICE: ошибка)");
  std::string line = firstWith(r.Lines, "^CVOICE:");
  if (auto f = fields(line, "^CVOICE:"); !f.empty() && f[0] == "0") return set(true, line);
  if (Cmd("AT^CVOICE=0", 3s).Ok()) {
    if (Reply again = Cmd("AT^CVOICE?", 3s); again.Ok()) {
      if (std::string l = firstWith(again.Lines, "^CVOICE:"); !l.empty()) line = l;
      if (auto f = fields(line, "^CVOICE:"); !f.empty() && f[0] == "0") return set(true, line);
    }
  }
  set(false, line);
}

// Asks for the SIM state and stores it in the status as well as returning it. "+CME ERROR: 10"
// becomes "NOT INSERTED", a timeout stays "ERROR", and an OK without a +CPIN line gives an empty
// state, shown as unknown.
std::string Modem::simState() {
  Reply r = Cmd("AT+CPIN?", 5s);
  std::string state;
  if (r.Ok()) {
    std::string line = firstWith(r.Lines, "+CPIN:");
    if (!line.empty()) state = std::string(trimSpace(std::string_view(line).substr(6)));
  } else {
    state = "ERROR";
    if (r.AT) {
      const std::string& f = r.AT->Resp;
      if (f.find("10") != std::string::npos) state = "NOT INSERTED";
      else if (f.find("13") != std::string::npos) state = "FAILURE";
      else if (f.find("14") != std::string::npos) state = "BUSY";
    }
  }
  setSIM(state);
  return state;
}

void Modem::setSIM(const std::string& s) {
  std::lock_guard g(mu_);
  st_.SIM = s;
}

// The PIN is checked and looked up in the book before it reaches the modem: a PIN the SIM has
// refused is never entered again, since three refusals lock the SIM behind its PUK.
base::Result<> Modem::enterPIN(std::stop_token stop) {
  // The caller has already checked that the PIN callback is set.
  const std::string pin = opt_.PIN(IMEI);
  if (!validPIN(pin)) return base::Fail("PIN-код в настройках должен состоять из 4–8 цифр");
  std::string key = readICCID();
  if (!key.empty()) {
    std::lock_guard g(mu_);
    iccid_ = key;
  }
  // Without an ICCID the book entry belongs to the modem instead of the card, as in
  // "imei:861234567890123".
  if (key.empty()) key = "imei:" + IMEI;
  if (book_->Refused(key, pin)) {
    return base::Fail(
        "PIN-код не введён: SIM-карта уже отклонила этот PIN — укажите верный PIN в настройках "
        "модема");
  }
  Reply r = Cmd("AT+CPIN=\"" + pin + "\"", 10s);
  if (!r.Ok()) {
    if (r.AT) {
      // Only a SIM that judged the PIN and still asks for it has refused it; a busy SIM or a
      // lost answer has not.
      std::string now = simState();
      if (now == "SIM PIN") book_->Remember(key, pin);
      if (now != "SIM PIN" && now != "SIM PUK") setSIM("SIM PIN");
    } else {
      // No final line came, so the SIM gave no verdict and the book is left alone.
      setSIM("SIM PIN");
    }
    return base::Fail("неверный PIN-код: " + failText(r));
  }
  book_->Forget(key);
  // The SIM may need time after accepting the PIN. It is polled up to ten times, a second apart,
  // and success is returned even if it is not ready yet: setupSIM checks the stored state
  // afterwards.
  for (int i = 0; i < 10; i++) {
    if (!clock_.SleepFor(1s, stop)) break;
    if (simState() == "READY") break;
  }
  return {};
}

// Brings a ready SIM into use, or returns the reason it cannot be used. With pinEntry false a
// locked SIM stays locked, which is how periodic refreshes and SIM status lines avoid spending PIN
// attempts.
base::Result<> Modem::setupSIM(bool pinEntry, std::stop_token stop) {
  std::string state = simState();
  if (pinEntry && state == "SIM PIN" && opt_.PIN && !opt_.PIN(IMEI).empty()) {
    if (auto r = enterPIN(stop); !r) return r;
    state = GetStatus().SIM;
  }
  if (state != "READY") return base::Fail(simText(state));
  if (Reply r = Cmd("AT+CIMI", 3s); r.Ok()) {
    std::string imsi = digitsOnly(plainValue(r.Lines, "+CIMI:"));
    std::lock_guard g(mu_);
    imsi_ = imsi;
  }
  std::string iccid = readICCID();
  {
    std::lock_guard g(mu_);
    iccid_ = iccid;
  }
  // PDU mode and SIM storage must be set before stored messages are listed below.
  Cmd("AT+CMGF=0", 3s);
  Cmd("AT+CPMS=\"SM\",\"SM\",\"SM\"", 5s);
  // The first form stores status reports and announces them with +CDSI; the fallback delivers them
  // directly as +CDS. handleURC accepts both.
  if (!Cmd("AT+CNMI=2,1,0,2,0", 3s).Ok()) Cmd("AT+CNMI=2,1,0,1,0", 3s);
  // Runs as a task so that the caller does not wait for the whole message list.
  tasks_.Go([this](std::stop_token) { readAllStored(); });
  return {};
}

std::string Modem::readICCID() {
  if (Reply r = Cmd("AT^ICCID?", 3s); r.Ok()) {
    if (std::string v = stripTrailingF(plainValue(r.Lines, "^ICCID:")); !v.empty()) return v;
  }
  if (Reply r = Cmd("AT+CRSM=176,12258,0,0,10", 3s); r.Ok()) {
    auto f = fields(firstWith(r.Lines, "+CRSM:"), "+CRSM:");
    if (f.size() > 2) {
      std::string hex = f[2];
      // The SIM file holds the two digits of each byte swapped: "980701214365870921F3" becomes
      // "8970101234567890123F", and stripping the filler leaves "8970101234567890123".
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) std::swap(hex[i], hex[i + 1]);
      return stripTrailingF(hex);
    }
  }
  return "";
}

void Modem::Refresh() { refresh(tasks_.Token()); }

// Each answer is stored under its own short lock, so none is held during a command. A failed query
// leaves the old value in place, yet Updated still moves on.
void Modem::refresh(std::stop_token stop) {
  bool ready;
  {
    std::lock_guard g(mu_);
    ready = st_.SIM == "READY";
  }
  if (!ready && setupSIM(false, stop)) event(makeEvent(EventSIM, "SIM готова"));
  if (Reply r = Cmd("AT+CSQ", 3s); r.Ok()) {
    if (auto f = fields(firstWith(r.Lines, "+CSQ:"), "+CSQ:"); !f.empty()) {
      std::lock_guard g(mu_);
      st_.Signal = atoi(f[0], 99);
    }
  }
  if (Reply r = Cmd("AT+COPS?", 5s); r.Ok()) {
    auto f = fields(firstWith(r.Lines, "+COPS:"), "+COPS:");
    std::lock_guard g(mu_);
    // Fewer than three fields means no operator is named, so the old name is cleared.
    st_.Operator = f.size() >= 3 ? f[2] : "";
  }
  if (Reply r = Cmd("AT+CFUN?", 3s); r.Ok()) {
    if (auto f = fields(firstWith(r.Lines, "+CFUN:"), "+CFUN:"); !f.empty()) {
      std::lock_guard g(mu_);
      st_.RadioOff = atoi(f[0], 1) == 0;
    }
  }
  if (Reply r = Cmd("AT+CREG?", 3s); r.Ok()) {
    // The answer to a query has the reporting mode first and the state second: "+CREG: 1,1" gives
    // state 1 from the second field.
    if (auto f = fields(firstWith(r.Lines, "+CREG:"), "+CREG:"); f.size() >= 2) {
      std::lock_guard g(mu_);
      st_.Reg = atoi(f[1], -1);
    }
  }
  std::lock_guard g(mu_);
  st_.Updated = clock_.Now();
}

base::Result<> Modem::Ping() {
  if (Cmd("AT", 3s).Ok()) return {};
  // One missed or failed answer is forgiven; the second decides.
  return replyResult(Cmd("AT", 3s));
}

base::Result<> Modem::Reset() {
  {
    std::lock_guard g(mu_);
    // Set before the command, because the restarting modem drops its port and dispatch would
    // report that as a lost modem.
    closing_ = true;
  }
  Reply r = Cmd("AT+CFUN=1,1", 5s);
  // Only a final line from the modem counts as a refusal. Silence is taken as success, since a
  // restarting modem may not answer.
  if (r.AT) return base::Fail("модем отказался перезагружаться: " + r.AT->Resp);
  return {};
}

base::Result<> Modem::Radio(bool on) {
  Reply r = Cmd(on ? "AT+CFUN=1" : "AT+CFUN=0", 15s);
  if (!r.Ok()) return base::Fail(*r.Err);
  {
    std::lock_guard g(mu_);
    st_.RadioOff = !on;
    if (!on) {
      st_.Reg = 0;
      st_.Signal = 99;
    }
  }
  if (on) {
    // Setting up the SIM runs in the background after three seconds, with PIN entry allowed. The
    // book still keeps a refused PIN from being sent again, and closing the modem cuts the wait
    // short.
    tasks_.Go([this](std::stop_token st) {
      if (!clock_.SleepFor(3s, st)) return;
      (void)setupSIM(true, st);
      refresh(st);
    });
  }
  return {};
}

bool Modem::InCall() const {
  std::lock_guard g(mu_);
  return inCall_;
}

// Only what a phone number can hold reaches the modem: anything else would dial another number
// or start a second command.
base::Result<> Modem::Dial(std::string_view number) {
  std::string n;
  for (char c : number) {
    // Usual separators are dropped: "+7 (916) 123-45-67" is dialled as "ATD+79161234567;", while "
    // - " leaves nothing and is refused as empty.
    if (c == ' ' || c == '\t' || c == '-' || c == '(' || c == ')') continue;
    n += c;
  }
  if (n.empty()) return base::Fail("пустой номер");
  for (char c : n) {
    if (!((c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+')) {
      return base::Fail("неверный номер: " + base::Quote(number));
    }
  }
  std::uint64_t ends;
  {
    std::lock_guard g(mu_);
    // Taken before dialling. If dispatch counts an end while ATD is under way, say from 4 to 5,
    // the comparison below fails and inCall_ is not set.
    ends = callEnds_;
  }
  Reply r = Cmd("ATD" + n + ";", 30s);
  if (!r.Ok()) return base::Fail(*r.Err);
  // A call that ended at once may have been reported before this point: it must not be taken
  // for one still going.
  std::lock_guard g(mu_);
  if (callEnds_ == ends) inCall_ = true;
  return {};
}

base::Result<> Modem::Answer() { return replyResult(Cmd("ATA", 10s)); }

base::Result<> Modem::Hangup() {
  // ATH is the fallback for a modem that refuses AT+CHUP, and its result is the one returned.
  if (Cmd("AT+CHUP", 5s).Ok()) return {};
  return replyResult(Cmd("ATH", 5s));
}

base::Result<> Modem::SendDTMF(char digit) {
  // Letters must be upper case. A carriage return is refused too, as it would end the command
  // early.
  const bool ok = (digit >= '0' && digit <= '9') || digit == '*' || digit == '#' ||
                  (digit >= 'A' && digit <= 'D');
  if (!ok) return base::Fail("недопустимая кнопка DTMF: " + base::Quote(std::string_view(&digit, 1)));
  return replyResult(Cmd(fmt::format("AT^DTMF=1,{}", digit), 3s));
}

base::Result<> Modem::StartVoiceStream() { return replyResult(Cmd("AT^DDSETEX=2", 5s)); }

base::Result<base::Fd> Modem::OpenVoicePort() {
  if (VoicePort.empty()) return base::Fail("голосовой порт модема не найден");
  return serialport::OpenFd(VoicePort);
}

void Modem::event(Event e) {
  if (!opt_.Events) return;
  // Marks this thread for dispose before the event takes its shared reference, and restores the
  // earlier mark on every way out.
  struct offering {
    const Modem* prev;
    explicit offering(const Modem* m) : prev(std::exchange(tlOffering, m)) {}
    ~offering() { tlOffering = prev; }
  } mark(this);
  e.Modem = weak_from_this().lock();
  if (!e.Modem) return;  // the modem is being destroyed: nobody is left to tell
  if (e.Time.IsZero()) e.Time = base::Time::Now();
  // Lost when the queue stays full: the call state above it has moved on regardless.
  opt_.Events->Send(std::move(e), clock_.Now() + kEventOffer, tasks_.Token());
}

void Modem::dispatch(std::stop_token stop) {
  // Fires dispatched_ on each return, after the closed event has been offered, which is what a
  // failed open waits for.
  struct fire {
    base::Signal& s;
    ~fire() { s.Fire(); }
  } done{dispatched_};
  while (auto u = at_->URCs().Recv()) handleURC(*u, stop);
  ussdCh_.Close();  // a request still waiting learns that no answer can come
  bool closing;
  {
    std::lock_guard g(mu_);
    closing = closing_;
  }
  if (closing) return;
  auto err = at_->Err();
  event(makeEvent(EventClosed, err ? err->Message() : ""));
}

void Modem::callEnded(std::string text, int cause) {
  bool was;
  {
    std::lock_guard g(mu_);
    was = inCall_;
    // Counted even when inCall_ is false, since Dial may not have set it yet.
    callEnds_++;
    inCall_ = ringing_ = false;
    rings_ = 0;
    lastCLI_.clear();
  }
  // An end with neither a call nor a text is dropped; a bare "BUSY" is still reported.
  if (!was && text.empty()) return;
  Event e = makeEvent(EventCallEnded, std::move(text));
  e.Cause = cause;
  event(std::move(e));
}

void Modem::handleURC(const URC& u, std::stop_token) {
  const std::string& l = u.Line;
  if (l.starts_with("+CLIP:")) {
    auto f = fields(l, "+CLIP:");
    std::string num = f.empty() ? "" : f[0];
    bool was;
    {
      std::lock_guard g(mu_);
      // The line can repeat while the phone rings, so an event is sent only on the change to
      // ringing.
      was = ringing_;
      ringing_ = inCall_ = true;
      lastCLI_ = num;
    }
    if (!was) {
      Event e = makeEvent(EventRing);
      e.Number = num;
      event(std::move(e));
    }
  } else if (l == "RING" || l.starts_with("+CRING")) {
    bool announce;
    {
      std::lock_guard g(mu_);
      rings_++;
      // The first RING is held back because +CLIP with the number may follow. RING then +CLIP
      // gives one event with the number; RING, RING gives one without, and a later +CLIP stays
      // silent.
      announce = !ringing_ && rings_ >= 2;
      if (announce) ringing_ = true;
      inCall_ = true;
    }
    if (announce) event(makeEvent(EventRing));
  } else if (l.starts_with("^ORIG:")) {
    {
      std::lock_guard g(mu_);
      inCall_ = true;
    }
    event(makeEvent(EventDialing));
  } else if (l.starts_with("^CONF:")) {
    event(makeEvent(EventAlerting));
  } else if (l.starts_with("^CONN:")) {
    {
      std::lock_guard g(mu_);
      // Clearing both lets another incoming call be announced while this one goes on.
      ringing_ = false;
      rings_ = 0;
    }
    event(makeEvent(EventConnected));
  } else if (l.starts_with("^CEND:")) {
    auto f = fields(l, "^CEND:");
    // "^CEND: 1,35,104,16" gives 35 seconds and cause 16. "^CEND: 1,0,21" has no fourth field, so
    // its cause is reported as 0.
    if (f.size() >= 4 && !f[3].empty()) {
      int cause = atoi(f[3], 0);
      callEnded(fmt::format("длительность {} с, причина {}", f[1], endCause(cause)), cause);
    } else {
      callEnded(f.size() >= 2 ? fmt::format("длительность {} с", f[1]) : "", 0);
    }
  } else if (l == "NO CARRIER") {
    callEnded(l, 0);
  } else if (l == "BUSY") {
    callEnded(l, 17);
  } else if (l == "NO ANSWER") {
    callEnded(l, 19);
  } else if (l.starts_with("^RSSI:")) {
    int v = atoi(std::string_view(l).substr(6), 99);
    {
      std::lock_guard g(mu_);
      st_.Signal = v;
    }
    Event e = makeEvent(EventSignal);
    e.Status = static_cast<std::uint8_t>(v);
    event(std::move(e));
  } else if (l.starts_with("+CREG:")) {
    auto f = fields(l, "+CREG:");
    // An unsolicited change has one field; longer lines are ignored here, and refresh reads the
    // state from the query's answer.
    if (f.size() != 1) return;
    int stat = atoi(f[0], -1);
    int old;
    {
      std::lock_guard g(mu_);
      old = st_.Reg;
      st_.Reg = stat;
    }
    if (old != stat) {
      Event e = makeEvent(EventRegistration);
      e.Status = static_cast<std::uint8_t>(stat);
      event(std::move(e));
    }
  } else if (l.starts_with("^SIMST:")) {
    // Waits and sends its commands on another task, so that dispatch keeps handling lines
    // meanwhile.
    tasks_.Go([this](std::stop_token st) {
      if (!clock_.SleepFor(2s, st)) return;
      auto r = setupSIM(false, st);
      event(makeEvent(EventSIM, r ? "SIM готова" : r.error().Message()));
    });
  } else if (l.starts_with("+CMTI:") || l.starts_with("+CDSI:")) {
    if (auto f = fields(l); f.size() >= 2) readStored(atoi(f[1], -1));
  } else if (l.starts_with("+CMT:") || l.starts_with("+CDS:")) {
    // The message came with the line itself, so -1 stands in place of a storage index.
    handlePDU(u.Data, -1);
  } else if (l.starts_with("+CUSD:")) {
    unsolicitedUSSD(u);
  }
}

}  // namespace orbalt::modem

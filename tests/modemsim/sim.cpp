/*
 * Plays a modem on pseudo-terminals. A responder thread per plugging reads bytes from the control
 * port, cuts them into commands or message text, and answers from overrides first and built-in
 * behaviour otherwise. Whatever must happen later goes into a timer list that a scheduler thread
 * runs by the modem's clock. The mutex mu_ guards the state and each port set's wmu guards
 * writing; where both are needed, wmu is taken first, or mu_ is released before wmu is taken. Port
 * sets are shared pointers, so a late timer can still hold one that has been unplugged.
 */
#include "modemsim/sim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace orbalt::modemsim {

namespace {

using namespace std::chrono_literals;

// The length does not change, so an offset found in the upper-case copy also fits the original
// command, whose own letters are kept for the arguments.
std::string upper(std::string_view s) {
  std::string o(s);
  for (char& c : o) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return o;
}

// Case does not count, and a final "*" matches any ending: "AT+CMGS*" takes "at+cmgs=23". Without
// it the whole command has to be equal.
bool matches(std::string_view key, std::string_view cmd) {
  const std::string k = upper(key), c = upper(cmd);
  if (!k.empty() && k.back() == '*') return c.starts_with(std::string_view(k).substr(0, k.size() - 1));
  return k == c;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a hexadecimal PDU; nothing when it is not hexadecimal.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view h) {
  // An odd number of digits is refused, but an empty string is valid and gives no bytes, which
  // callers that read the first byte have to check.
  if (h.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < h.size(); i += 2) {
    const int a = hexVal(h[i]), b = hexVal(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(a << 4 | b));
  }
  return out;
}

std::string hex(const std::vector<std::uint8_t>& b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string o;
  for (std::uint8_t v : b) {
    o.push_back(kDigits[v >> 4]);
    o.push_back(kDigits[v & 15]);
  }
  return o;
}

// The TPDU length the modem expects as AT+CMGS's argument: the PDU less its service-centre part.
int tpduLength(std::string_view pdu) {
  // The first octet gives the length of the service-centre part after it: 24 octets beginning with
  // 00 make 24 - 1 - 0 = 23. Text that is not hexadecimal gets half its length, so a header can
  // still be written for it.
  auto b = unhex(pdu);
  if (!b || b->empty()) return static_cast<int>(pdu.size() / 2);
  return static_cast<int>(b->size()) - 1 - (*b)[0];
}

// A raw pseudo-terminal pair; raw from creation, so nothing the system writes is mangled even
// before it sets the port up.
void openRawPty(base::Fd& master, base::Fd& slave, std::string& path) {
  int m = -1, s = -1;
  termios t{};
  ::cfmakeraw(&t);
  ::cfsetispeed(&t, B115200);
  ::cfsetospeed(&t, B115200);
  if (::openpty(&m, &s, nullptr, &t, nullptr) != 0) throw std::runtime_error("openpty");
  // From here the two Fds own the descriptors. The modem keeps its own slave open too, so the
  // master does not see a hang-up whenever a client closes the port.
  master.Reset(m);
  slave.Reset(s);
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  path = ::ttyname(s);
}

}  // namespace

struct Modem::ports {
  base::Fd ctlMaster, ctlSlave, voiceMaster, voiceSlave;
  std::string ctlPath, voicePath;
  // Written once when the modem is unplugged and never read, so it stays readable and ends every
  // later poll as well, both the responder's and that of a blocked write.
  base::Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex wmu;  // one writer at a time on the control port; held across a whole answer
  bool gone = false;
  // The responder's own state.
  bool text = false;
  // These three are set when AT+CMGS= opens the prompt and used when the text is complete. Both
  // happen on the responder thread, one after the other.
  int textLen = 0;
  std::optional<Answer> textAnswer;
  std::jthread responder;
};

Modem::Modem(Options opt) : opt_(std::move(opt)), clock_(*opt_.clock), st_(opt_.status) {
  // Raised before use, so the first accepted part is numbered 17.
  mr_ = 16;
  hung_ = opt_.hung;
  scheduler_ = std::jthread([this](std::stop_token st) { schedule(st); });
  plug();
}

Modem::~Modem() {
  // The scheduler first: a timer could otherwise plug the modem back in after it was unplugged.
  scheduler_.request_stop();
  {
    std::lock_guard g(mu_);
    cv_.notify_all();
  }
  // Assigning an empty jthread joins the old one. After this no timer can run, and the ports can
  // be closed for good.
  scheduler_ = {};
  unplug(false);
}

Identity Modem::ID() const {
  std::lock_guard g(mu_);
  return opt_.id;
}

void Modem::SetIdentity(const Identity& id) {
  std::lock_guard g(mu_);
  opt_.id = id;
}

void Modem::OnCommand(std::function<void(const std::string&)> fn) {
  std::lock_guard g(mu_);
  onCommand_ = std::move(fn);
}

std::string Modem::ControlPath() const {
  std::lock_guard g(mu_);
  return cur_ ? cur_->ctlPath : std::string();
}

std::string Modem::VoicePath() const {
  std::lock_guard g(mu_);
  return cur_ ? cur_->voicePath : std::string();
}

bool Modem::Present() const {
  std::lock_guard g(mu_);
  return cur_ != nullptr;
}

void Modem::OnPresence(std::function<void(Modem&)> fn) {
  std::lock_guard g(mu_);
  onPresence_ = std::move(fn);
}

Status Modem::GetStatus() const {
  std::lock_guard g(mu_);
  return st_;
}

void Modem::SetStatus(const Status& s) {
  std::lock_guard g(mu_);
  st_ = s;
}

void Modem::Update(const std::function<void(Status&)>& fn) {
  std::lock_guard g(mu_);
  fn(st_);
}

// Later overrides win over earlier ones for the same command, because the search runs from the end
// of the list.
void Modem::Override(std::string cmd, Answer a) {
  std::lock_guard g(mu_);
  overrides_.emplace_back(std::move(cmd), std::move(a));
}

void Modem::ClearOverrides() {
  std::lock_guard g(mu_);
  overrides_.clear();
}

void Modem::plug() {
  auto p = std::make_shared<ports>();
  openRawPty(p->ctlMaster, p->ctlSlave, p->ctlPath);
  if (opt_.voicePort) openRawPty(p->voiceMaster, p->voiceSlave, p->voicePath);
  std::function<void(Modem&)> notify;
  {
    std::lock_guard g(mu_);
    // What a restart forgets is set back here: echo is on, reports go to storage and there is no
    // call. Status, identity, stored messages and the message reference are not touched, so they
    // survive a reset.
    echo_ = true;
    directReports_ = false;
    call_ = {};
    cur_ = p;
    notify = onPresence_;
  }
  p->responder = std::jthread([this, p](std::stop_token st) { respond(st, p); });
  // Called after the lock is released, because a callback will usually ask for the paths, which
  // takes the same lock.
  if (notify) notify(*this);
}

void Modem::unplug(bool notify) {
  std::shared_ptr<ports> p;
  std::function<void(Modem&)> fn;
  {
    std::lock_guard g(mu_);
    // Taking the pointer out under the lock makes this happen once per plugging: a second caller
    // finds nothing and returns.
    p = std::move(cur_);
    pump_.reset();  // stops its threads before the voice port closes
    call_ = {};
    fn = onPresence_;
  }
  if (!p) return;
  // The wake-up has to come before wmu is taken below. A write stuck on a full port holds wmu, and
  // only this makes it give up.
  const std::uint64_t one = 1;
  (void)!::write(p->wake.Get(), &one, sizeof one);
  p->responder.request_stop();
  if (p->responder.joinable() && p->responder.get_id() != std::this_thread::get_id()) {
    p->responder.join();
  }
  {
    std::lock_guard w(p->wmu);
    // Timers may still hold this port set. The flag, set and read under wmu, keeps them from
    // writing to a closed descriptor, whose number may by then belong to something else.
    p->gone = true;
    p->ctlMaster.Reset();
    p->ctlSlave.Reset();
    p->voiceMaster.Reset();
    p->voiceSlave.Reset();
  }
  if (notify && fn) fn(*this);
}

void Modem::Unplug() { unplug(true); }

void Modem::Replug() {
  if (Present()) return;
  plug();
}

// Without a second duration the modem leaves and stays away until Replug is called.
void Modem::SetReset(Duration leave, std::optional<Duration> back) {
  std::lock_guard g(mu_);
  resetLeave_ = leave;
  resetBack_ = back;
}

void Modem::reset() {
  std::optional<Duration> back;
  {
    std::lock_guard g(mu_);
    back = resetBack_;
  }
  unplug(true);
  // Runs inside a timer callback, so the return is counted from the moment the modem has left.
  // Replug does nothing if someone has already plugged it back in.
  if (back) at(*back, [this] { Replug(); });
}

void Modem::out(const std::shared_ptr<ports>& p, std::string_view bytes) {
  // Called with p->wmu held.
  if (p->gone) return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(p->ctlMaster.Get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return;
    // The port is full: wait until the other side reads or the modem is unplugged. A write may
    // take just a part of the bytes, so the loop goes on from where it stopped.
    pollfd fds[2] = {{p->ctlMaster.Get(), POLLOUT, 0}, {p->wake.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
  }
}

void Modem::lines(const std::shared_ptr<ports>& p, const std::vector<std::string>& ls) {
  std::string buf;
  // Everything is gathered into one buffer, with CR LF before and after each line; an empty list
  // writes nothing.
  for (const std::string& l : ls) buf += "\r\n" + l + "\r\n";
  out(p, buf);
}

void Modem::Send(std::string_view line) { SendRaw("\r\n" + std::string(line) + "\r\n"); }

void Modem::SendRaw(std::string_view bytes) {
  std::shared_ptr<ports> p;
  {
    std::lock_guard g(mu_);
    p = cur_;
  }
  // The state lock is released before wmu is taken. A command handler takes them the other way
  // round, so holding both here could block the two threads on each other.
  if (!p) return;
  std::lock_guard w(p->wmu);
  out(p, bytes);
}

void Modem::Ring(std::string_view number, bool clip) {
  {
    std::lock_guard g(mu_);
    call_.ringing = true;
    call_.active = true;
    // A new generation makes the scripted steps of an earlier call void. The call is marked as
    // ringing before RING goes out, so an ATA sent at once is accepted.
    ++call_.gen;
  }
  Send("RING");
  if (clip) Send("+CLIP: \"" + std::string(number) + "\",145,,,,0");
}

void Modem::Store(int index, std::string_view pdu, int stat) {
  std::lock_guard g(mu_);
  store_[index] = {stat, std::string(pdu)};
}

std::map<int, std::string> Modem::Stored() const {
  std::lock_guard g(mu_);
  std::map<int, std::string> out;
  for (const auto& [i, e] : store_) out[i] = e.second;
  return out;
}

void Modem::Deliver(std::string_view pdu, bool stored) {
  if (!stored) {
    Send("+CMT: ," + std::to_string(tpduLength(pdu)));
    Send(pdu);
    return;
  }
  int index = 0;
  {
    // The lowest free slot is taken, counting from 0, so slots freed by AT+CMGD are used again.
    std::lock_guard g(mu_);
    while (store_.contains(index)) ++index;
    store_[index] = {0, std::string(pdu)};
  }
  Send("+CMTI: \"SM\"," + std::to_string(index));
}

void Modem::EndCall(int cause) {
  std::shared_ptr<ports> p;
  std::vector<std::string> ls;
  {
    std::lock_guard g(mu_);
    p = cur_;
    // Without a call nothing is written. A call that is still ringing or not yet answered ends
    // with zero seconds.
    if (!call_.active) return;
    endCallLocked(ls, cause);
  }
  if (!p) return;
  std::lock_guard w(p->wmu);
  lines(p, ls);
}

void Modem::ScriptCall(std::string number, CallScript s) {
  std::lock_guard g(mu_);
  calls_[std::move(number)] = s;
}

void Modem::SetReport(std::string number, Report r) {
  std::lock_guard g(mu_);
  reports_[std::move(number)] = r;
}

void Modem::SetUSSD(USSD u) {
  std::lock_guard g(mu_);
  ussd_ = std::move(u);
}

void Modem::RefuseSend(int k, std::string final) {
  std::lock_guard g(mu_);
  // k counts from the next part: sends_ is raised before the lookup, so 1 refuses the very next
  // PDU. Parts that fail or are answered by an override count as well; prompts cancelled with
  // Escape do not.
  refuse_[sends_ + k] = std::move(final);
}

void Modem::Hang(bool hung) {
  std::lock_guard g(mu_);
  hung_ = hung;
}

// The sound is kept for later streams too, and each new stream plays it from the beginning.
void Modem::PlayVoice(std::vector<std::uint8_t> pcm) {
  std::lock_guard g(mu_);
  voicePCM_ = std::move(pcm);
  if (pump_) pump_->Play(voicePCM_);
}

std::vector<std::uint8_t> Modem::Heard() const {
  std::lock_guard g(heardMu_);
  return heard_;
}

bool Modem::VoiceStreaming() const {
  std::lock_guard g(mu_);
  return pump_ != nullptr;
}

std::vector<std::string> Modem::Commands() const {
  std::lock_guard g(mu_);
  return commands_;
}

std::vector<std::string> Modem::PDUs() const {
  std::lock_guard g(mu_);
  return pdus_;
}

int Modem::Escapes() const {
  std::lock_guard g(mu_);
  return escapes_;
}

std::string Modem::DTMF() const {
  std::lock_guard g(mu_);
  return dtmf_;
}

bool Modem::WaitCommand(std::string_view cmd, int count, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  // The limit is in real time even when the modem runs on a fake clock. Commands received before
  // the call count, so waiting for something already seen returns at once.
  return cv_.wait_for(l, limit, [&] {
    return std::ranges::count_if(commands_, [&](const std::string& c) { return matches(cmd, c); }) >=
           count;
  });
}

void Modem::Settle() const {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] {
    // A callback leaves the list before it runs, so running_ covers the time in which it is in
    // neither place. Timers still in the future do not hold this up.
    return running_ == 0 && (timers_.empty() || timers_.begin()->first > clock_.Now());
  });
}

void Modem::at(Duration after, std::function<void()> fn) {
  // Takes the lock itself, so code already holding it adds to timers_ directly and notifies. The
  // scheduler has to wake, as the new timer may be earlier than the one it waits for.
  std::lock_guard g(mu_);
  timers_.emplace(clock_.Now() + after, std::move(fn));
  cv_.notify_all();
}

void Modem::schedule(std::stop_token st) {
  std::unique_lock l(mu_);
  while (!st.stop_requested()) {
    if (!timers_.empty() && timers_.begin()->first <= clock_.Now()) {
      auto fn = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      ++running_;
      // Callbacks run unlocked because they take mu_, and some of them wmu, themselves. Afterwards
      // the loop looks again from the start, since a callback may have added another timer that is
      // already due.
      l.unlock();
      fn();
      l.lock();
      --running_;
      cv_.notify_all();
      continue;
    }
    cv_.notify_all();  // Settle may be waiting for exactly this state
    if (timers_.empty()) {
      cv_.wait(l, st, [&] { return !timers_.empty(); });
      continue;
    }
    const auto due = timers_.begin()->first;
    // Ends at the due time, on a stop request, or when a timer earlier than this one has been
    // added.
    clock_.WaitUntil(l, cv_, due, st, [&] { return !timers_.empty() && timers_.begin()->first < due; });
  }
}

void Modem::respond(std::stop_token st, std::shared_ptr<ports> p) {
  // Kept between reads, because a command or a PDU may arrive in several pieces.
  std::string buf;
  char chunk[4096];
  while (!st.stop_requested()) {
    pollfd fds[2] = {{p->ctlMaster.Get(), POLLIN, 0}, {p->wake.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(p->ctlMaster.Get(), chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      // Nobody has the port open but our own slave: wait for the system to come.
      std::this_thread::sleep_for(5ms);
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      const char c = chunk[i];
      if (p->text) {
        // After the prompt, Ctrl-Z (0x1A) hands over the collected text and Escape (0x1B) throws
        // it away. Carriage returns do not end anything in this state.
        if (c == 0x1A) {
          p->text = false;
          handleText(p, std::exchange(buf, {}));
        } else if (c == 0x1B) {
          p->text = false;  // cancelled: nothing is sent and nothing answers
          buf.clear();
          std::lock_guard g(mu_);
          ++escapes_;
          cv_.notify_all();
        } else {
          buf.push_back(c);
        }
        continue;
      }
      if (c == 0x1B) {
        std::lock_guard g(mu_);
        ++escapes_;
        cv_.notify_all();
        continue;
      }
      // A carriage return ends a command, and blank ones are dropped. A line feed at the start of
      // the buffer is skipped, so the second half of a CR LF ending does not open the next
      // command.
      if (c == '\r') {
        std::string cmd = std::exchange(buf, {});
        const auto first = cmd.find_first_not_of(" \n");
        if (first != std::string::npos) handle(p, cmd.substr(first));
      } else if (c != '\n' || !buf.empty()) {
        buf.push_back(c);
      }
    }
  }
}

void Modem::handle(const std::shared_ptr<ports>& p, const std::string& cmd) {
  // Held until the answer is complete, so unsolicited lines from other threads come before or
  // after it and not in the middle.
  std::lock_guard w(p->wmu);
  std::vector<std::string> ls, after;
  std::string final = "OK";
  Duration delay{};
  bool echo;
  bool prompt = false;
  std::function<void(const std::string&)> seen;
  {
    std::lock_guard g(mu_);
    seen = onCommand_;
  }
  // The hook runs before the answer is chosen, so it can still change status or overrides for this
  // very command. The write lock is held here, so it must not call anything that writes to the
  // control port, such as Send.
  if (seen) seen(cmd);
  {
    std::lock_guard g(mu_);
    // Recorded before the check for a hung modem, so a test can see that a command arrived even
    // though it gets no answer.
    commands_.push_back(cmd);
    cv_.notify_all();
    if (hung_) return;
    echo = echo_;
    const std::string up = upper(cmd);
    const Answer* ov = nullptr;
    for (auto it = overrides_.rbegin(); it != overrides_.rend(); ++it) {
      if (matches(it->first, cmd)) {
        ov = &it->second;
        break;
      }
    }
    // An override without Prompt answers AT+CMGS= at once, as a refusal does. One with Prompt lets
    // the text come first and is kept until then.
    if (up.starts_with("AT+CMGS=") && (!ov || ov->Prompt)) {
      prompt = true;
      p->text = true;
      p->textLen = std::atoi(cmd.c_str() + 8);
      if (ov) p->textAnswer = *ov; else p->textAnswer.reset();
    } else if (ov) {
      ls = ov->Lines;
      final = ov->Final;
      after = ov->After;
      delay = ov->Delay;
    } else {
      ls = builtin(p, cmd, final, after);
      // Only the built-in answer starts a reset; an override for the same command replaces this
      // too.
      if (up == "AT+CFUN=1,1" || up == "AT^RESET") {
        timers_.emplace(clock_.Now() + resetLeave_, [this] { reset(); });
      }
    }
    // Timers are set before anything is written, so a test that saw the answer can move the
    // clock past them.
    if (delay > Duration::zero()) {
      std::vector<std::string> all = ls;
      if (!final.empty()) all.push_back(final);
      all.insert(all.end(), after.begin(), after.end());
      // The timer keeps the port set the command came from. If the modem has been replugged
      // meanwhile, the old answer is dropped instead of appearing on the new port.
      timers_.emplace(clock_.Now() + delay, [this, p, all] {
        std::lock_guard w2(p->wmu);
        lines(p, all);
      });
    }
    cv_.notify_all();
  }
  if (echo) out(p, cmd + "\r");
  if (prompt) {
    out(p, "\r\n> ");
    return;
  }
  if (delay > Duration::zero()) return;  // the timer answers
  std::vector<std::string> all = ls;
  if (!final.empty()) all.push_back(final);
  all.insert(all.end(), after.begin(), after.end());
  lines(p, all);
}

void Modem::handleText(const std::shared_ptr<ports>& p, const std::string& pdu) {
  std::lock_guard w(p->wmu);
  std::vector<std::string> ls;
  Duration delay{};
  {
    std::lock_guard g(mu_);
    if (hung_) return;
    // The text is counted and recorded whatever becomes of it. Then the first case that fits
    // decides: an override kept from the prompt, a planned refusal, a length that does not match,
    // and last the normal sending.
    ++sends_;
    pdus_.push_back(pdu);
    cv_.notify_all();
    if (p->textAnswer) {
      const Answer& a = *p->textAnswer;
      ls = a.Lines;
      if (!a.Final.empty()) ls.push_back(a.Final);
      ls.insert(ls.end(), a.After.begin(), a.After.end());
      delay = a.Delay;
      if (delay > Duration::zero()) {
        timers_.emplace(clock_.Now() + delay, [this, p, ls] {
          std::lock_guard w2(p->wmu);
          lines(p, ls);
        });
        cv_.notify_all();
      }
    } else if (auto r = refuse_.find(sends_); r != refuse_.end()) {
      ls = {r->second};
      refuse_.erase(r);
    } else if (tpduLength(pdu) != p->textLen || !unhex(pdu)) {
      ls = {"+CMS ERROR: 304"};  // the length does not add up: the modem refuses the PDU
    } else {
      // The reference is one octet in the report, so 255 is followed by 0.
      mr_ = (mr_ + 1) % 256;
      const int mr = mr_;
      ls = {"+CMGS: " + std::to_string(mr), "OK"};
      if (opt_.sendDelay > Duration::zero()) {
        delay = opt_.sendDelay;
        timers_.emplace(clock_.Now() + delay, [this, p, ls] {
          std::lock_guard w2(p->wmu);
          lines(p, ls);
        });
        cv_.notify_all();
      }
      // A report asked for (TP-SRR): make one with this reference and the destination.
      const auto b = *unhex(pdu);
      // t is the first octet after the service-centre part. For 0031000B91... it is 1, where 0x31
      // has the report bit 0x20 set; 0x11 does not. The destination's digit count follows two
      // octets later: 0x0B is 11 digits, held in 6 octets, so the address ends at 1 + 4 + 6 = 11.
      const std::size_t t = 1 + b[0];
      if (t + 3 < b.size() && (b[t] & 0x20) != 0) {
        const std::size_t daDigits = b[t + 2];
        const std::size_t daEnd = t + 4 + (daDigits + 1) / 2;
        if (daEnd <= b.size()) {
          std::vector<std::uint8_t> da(b.begin() + static_cast<std::ptrdiff_t>(t + 2),
                                       b.begin() + static_cast<std::ptrdiff_t>(daEnd));
          std::string number = (b[t + 3] == 0x91) ? "+" : "";
          // Each octet holds two digits, the low half first: 97 21 reads as 7, 9, 1, 2. Counting
          // digits and not octets leaves out the F that fills up an odd number.
          for (std::size_t i = 0; i < daDigits; ++i) {
            const std::uint8_t v = da[2 + i / 2];
            number.push_back(static_cast<char>('0' + ((i % 2 == 0) ? (v & 15) : (v >> 4))));
          }
          // The exact number comes first, then the entry under the empty number, then the
          // defaults.
          Report rep = reports_.contains(number) ? reports_[number]
                       : reports_.contains("") ? reports_[""] : Report{};
          if (rep.when != Report::When::Never) {
            // An empty service centre, the type octet and the reference, then the destination as
            // it was submitted, two time stamps and the status. The stamps are fixed, so tests can
            // compare the whole PDU.
            std::vector<std::uint8_t> sr = {0x00, 0x06, static_cast<std::uint8_t>(mr)};
            sr.insert(sr.end(), da.begin(), da.end());
            const std::uint8_t ts[7] = {0x62, 0x21, 0x51, 0x01, 0x00, 0x00, 0x00};
            sr.insert(sr.end(), ts, ts + 7);
            sr.insert(sr.end(), ts, ts + 7);
            sr.push_back(rep.status);
            const std::string srHex = hex(sr);
            // Fixed now, so a later AT+CNMI does not change how this report is delivered.
            const bool direct = directReports_;
            timers_.emplace(
               clock_.Now() + delay + (rep.when == Report::When::Later ? rep.delay : Duration::zero()),
               [this, srHex, direct] {
                 if (direct) {
                   std::shared_ptr<ports> q;
                   {
                     // Unlike the answer, the report goes to whichever ports exist when it is due,
                     // so it still arrives after a replug. Its header and PDU are written
                     // together, so no other output comes between them.
                     std::lock_guard g2(mu_);
                     q = cur_;
                   }
                   if (!q) return;
                   std::lock_guard w2(q->wmu);
                   lines(q, {"+CDS: " + std::to_string(tpduLength(srHex)), srHex});
                   return;
                 }
                 int index = 0;
                 {
                   std::lock_guard g2(mu_);
                   while (store_.contains(index)) ++index;
                   store_[index] = {0, srHex};
                 }
                 Send("+CDSI: \"SM\"," + std::to_string(index));
               });
            cv_.notify_all();
          }
        }
      }
    }
  }
  // With a delay the timer set above writes the answer instead.
  if (delay == Duration::zero()) lines(p, ls);
}

void Modem::endCallLocked(std::vector<std::string>& outLines, int cause) {
  // The caller holds mu_ and writes the lines after releasing it. A call that never connected has
  // no start time and counts as 0 seconds; one answered 35 seconds ago gives "^CEND:1,35,104,16".
  const auto secs = call_.up ? std::chrono::duration_cast<std::chrono::seconds>(
                                   clock_.Now() - call_.connectedAt).count()
                             : 0;
  outLines.push_back("^CEND:1," + std::to_string(secs) + ",104," + std::to_string(cause));
  const auto gen = call_.gen;
  call_ = {};
  // Moving the generation on turns the steps still waiting for this call into no-ops.
  call_.gen = gen + 1;
  pump_.reset();  // the stream ends with the call
}

void Modem::startVoiceLocked() {
  // Does nothing if a stream is running, the modem is away or it has no voice port. The pump
  // merely borrows the descriptor, so it has to be gone before the port is closed.
  if (pump_ || !cur_ || !cur_->voiceMaster.Valid()) return;
  pump_ = audio::NewPump(cur_->voiceMaster.Get(), clock_);
  pump_->OnRead = [this](std::vector<std::uint8_t> f) {
    // A lock of its own: the pump is stopped while mu_ is held, and its thread would never finish
    // if it had to wait for mu_ here.
    std::lock_guard g(heardMu_);
    heard_.insert(heard_.end(), f.begin(), f.end());
  };
  pump_->Play(voicePCM_);
  (void)pump_->Start();
}


void Modem::dial(const std::shared_ptr<ports>& /*p*/, const std::string& number,
                 std::string& final) {
  // Called with mu_ held. The script is copied, so changing it later does not affect a call
  // already dialled.
  CallScript s = calls_.contains(number) ? calls_[number]
                 : calls_.contains("") ? calls_[""] : CallScript{};
  if (s.end == CallScript::End::BusyFinal) {
    final = "BUSY";
    return;
  }
  call_ = call{.active = true, .gen = call_.gen + 1};
  const auto gen = call_.gen;
  // Each step checks that the call it belongs to is still the current one.
  auto step = [this, gen](std::function<void(std::vector<std::string>&)> fn) {
    // The function runs with mu_ held and only collects lines, which lets it call endCallLocked;
    // they are written after mu_ is released. A step whose call has ended or whose modem is away
    // does nothing.
    return [this, gen, fn] {
      std::shared_ptr<ports> q;
      std::vector<std::string> ls;
      {
        std::lock_guard g(mu_);
        if (call_.gen != gen || !call_.active || !cur_) return;
        q = cur_;
        fn(ls);
      }
      std::lock_guard w(q->wmu);
      lines(q, ls);
    };
  };
  timers_.emplace(clock_.Now() + s.alert, step([](auto& ls) { ls.push_back("^CONF:1"); }));
  cv_.notify_all();
  using End = CallScript::End;
  if (s.end == End::NoAnswer || s.end == End::Busy || !s.answered) {
    const std::string line = s.end == End::NoAnswer ? "NO ANSWER" : s.end == End::Busy ? "BUSY" : "";
    const int cause = s.cause;
    // BUSY and NO ANSWER clear the call without a ^CEND line. A call that is simply not answered
    // has no such text and ends with ^CEND and zero seconds.
    timers_.emplace(clock_.Now() + s.alert + s.talk, step([this, line, cause](auto& ls) {
                      if (line.empty()) {
                        endCallLocked(ls, cause);
                      } else {
                        ls.push_back(line);
                        call_ = call{.gen = call_.gen + 1};
                        pump_.reset();
                      }
                    }));
    return;
  }
  timers_.emplace(clock_.Now() + s.alert + s.connect, step([this](auto& ls) {
                    call_.up = true;
                    call_.connectedAt = clock_.Now();
                    ls.push_back("^CONN:1,0");
                  }));
  // Other scripts leave the call connected until AT+CHUP, ATH or EndCall ends it. Here it ends
  // after alert, connect and talk together, counted from dialling.
  if (s.end == End::Cend) {
    const int cause = s.cause;
    timers_.emplace(clock_.Now() + s.alert + s.connect + s.talk,
                    step([this, cause](auto& ls) { endCallLocked(ls, cause); }));
  }
}

std::vector<std::string> Modem::builtin(const std::shared_ptr<ports>& p, const std::string& cmd,
                                        std::string& final, std::vector<std::string>& after) {
  // Called with mu_ held. The lines returned go before the final result, which is already "OK"
  // unless changed here, and those put in after follow it.
  const std::string up = upper(cmd);
  const auto arg = [&](std::size_t from) { return cmd.substr(std::min(from, cmd.size())); };
  const bool radio = st_.Radio;
  if (up == "AT" || up == "AT+CMEE=1" || up == "AT^CURC=1" || up == "AT+CLIP=1" ||
      up == "AT+CREG=1" || up == "AT+COPS=3,0" || up == "AT+CMGF=0" || up == "AT+CUSD=2") {
    return {};
  }
  if (up == "ATE0" || up == "ATE1") {
    echo_ = up == "ATE1";
    return {};
  }
  if (up == "AT+CGSN") return {opt_.id.IMEI};
  if (up == "AT+CGMI") return {opt_.id.Manufacturer};
  if (up == "AT+CGMM") return {opt_.id.Model};
  if (up == "AT+CGMR") return {opt_.id.Revision};
  if (up == "AT^CVOICE?") return {"^CVOICE: " + std::to_string(st_.Voice) + ",8000,16,20"};
  if (up == "AT^CVOICE=0") {
    st_.Voice = 0;
    return {};
  }
  if (up == "AT+CPIN?") {
    if (st_.SIMError != 0) {
      final = "+CME ERROR: " + std::to_string(st_.SIMError);
      return {};
    }
    return {"+CPIN: " + st_.SIM};
  }
  if (up.starts_with("AT+CPIN=")) {
    std::string pin = arg(8);
    std::erase(pin, '"');
    if (st_.SIM != "SIM PIN") {
      final = "+CME ERROR: 3";
    } else if (pin == st_.PIN) {
      st_.SIM = "READY";
      pinTries_ = 3;
    } else {
      // The attempt that uses up the last try gets the same error as the others, and only the SIM
      // state changes.
      if (--pinTries_ <= 0) st_.SIM = "SIM PUK";
      final = "+CME ERROR: 16";
    }
    return {};
  }
  const bool simReady = st_.SIM == "READY" && st_.SIMError == 0;
  if (up == "AT+CIMI") {
    if (!simReady) final = "+CME ERROR: 10";
    return simReady ? std::vector<std::string>{opt_.id.IMSI} : std::vector<std::string>{};
  }
  if (up == "AT^ICCID?") return {"^ICCID: " + opt_.id.ICCID};
  if (up == "AT+CRSM=176,12258,0,0,10") {
    std::string sw = opt_.id.ICCID;
    // Digits are stored in swapped pairs, so an odd number is filled up with F first: 8970...123
    // becomes 9807...21F3.
    if (sw.size() % 2) sw.push_back('F');
    for (std::size_t i = 0; i + 1 < sw.size(); i += 2) std::swap(sw[i], sw[i + 1]);
    return {"+CRSM: 144,0,\"" + sw + "\""};
  }
  if (up == "AT+CSQ") return {"+CSQ: " + std::to_string(radio ? st_.Signal : 99) + ",99"};
  if (up == "AT+COPS?") {
    // An operator is named only when registered at home (1) or roaming (5) with the radio on.
    if (radio && (st_.Reg == 1 || st_.Reg == 5)) return {"+COPS: 0,0,\"" + st_.Operator + "\",0"};
    return {"+COPS: 0"};
  }
  if (up == "AT+CREG?") return {"+CREG: 1," + std::to_string(radio ? st_.Reg : 0)};
  if (up == "AT+CFUN?") return {"+CFUN: " + std::string(radio ? "1" : "0")};
  if (up == "AT+CFUN=0" || up == "AT+CFUN=1") {
    st_.Radio = up == "AT+CFUN=1";
    return {};
  }
  if (up == "AT+CFUN=1,1" || up == "AT^RESET") return {};
  if (up.starts_with("AT+CPMS=")) return {"+CPMS: 0,50,0,50,0,50"};
  if (up == "AT+CNMI=2,1,0,2,0" || up == "AT+CNMI=2,1,0,1,0") {
    directReports_ = up == "AT+CNMI=2,1,0,1,0";
    return {};
  }
  if (up == "AT+CMGL=4") {
    std::vector<std::string> out;
    // Slots come out in rising order. Listing or reading a message does not change its state.
    for (const auto& [i, e] : store_) {
      out.push_back("+CMGL: " + std::to_string(i) + "," + std::to_string(e.first) + ",," +
                    std::to_string(tpduLength(e.second)));
      out.push_back(e.second);
    }
    return out;
  }
  if (up.starts_with("AT+CMGR=")) {
    auto it = store_.find(std::atoi(cmd.c_str() + 8));
    if (it == store_.end()) {
      final = "+CMS ERROR: 321";
      return {};
    }
    return {"+CMGR: " + std::to_string(it->second.first) + ",," +
                std::to_string(tpduLength(it->second.second)),
            it->second.second};
  }
  if (up.starts_with("AT+CMGD=")) {
    // Deleting an empty slot answers OK as well.
    store_.erase(std::atoi(cmd.c_str() + 8));
    return {};
  }
  if (up.starts_with("AT+CUSD=1,")) {
    const auto q1 = cmd.find('"'), q2 = cmd.find('"', q1 == std::string::npos ? 0 : q1 + 1);
    const std::string code = q1 == std::string::npos || q2 == std::string::npos
                                 ? std::string()
                                 : cmd.substr(q1 + 1, q2 - q1 - 1);
    // Plain digits of even length, such as 1000, also count as hexadecimal here.
    const bool isHex = !code.empty() && unhex(code).has_value();
    if ((isHex && ussd_.refuseHex) || (!isHex && ussd_.refusePlain)) {
      final = "ERROR";
      return {};
    }
    const std::string line =
        "+CUSD: " + std::to_string(ussd_.m) + ",\"" + ussd_.text + "\"," + std::to_string(ussd_.dcs);
    // The reply can come before OK or after it; with any other setting the command gets OK and no
    // reply follows.
    if (ussd_.when == USSD::When::Inside) return {line};
    if (ussd_.when == USSD::When::AfterOK) after.push_back(line);
    return {};
  }
  if (up.starts_with("ATD")) {
    std::string number = cmd.substr(3);
    if (!number.empty() && number.back() == ';') number.pop_back();
    if (call_.active) {
      final = "ERROR";
      return {};
    }
    dial(p, number, final);
    // A dial that ends at once in BUSY never existed as a call, so ^ORIG is left out.
    if (final == "OK") after.push_back("^ORIG:1,0");
    return {};
  }
  if (up == "ATA") {
    if (!call_.ringing) {
      final = "ERROR";
      return {};
    }
    call_.ringing = false;
    call_.up = true;
    call_.connectedAt = clock_.Now();
    after.push_back("^CONN:1,1");
    return {};
  }
  if (up == "AT+CHUP" || up == "ATH") {
    if (call_.active) {
      // The ^CEND line follows OK. Without a call there is just OK.
      endCallLocked(after, 16);
    }
    return {};
  }
  if (up.starts_with("AT^DTMF=")) {
    const auto comma = cmd.find(',');
    if (comma != std::string::npos && comma + 1 < cmd.size()) dtmf_.push_back(cmd[comma + 1]);
    return {};
  }
  if (up == "AT^DDSETEX=2") {
    // The command answers OK even without a connected call, but then no stream starts.
    if (call_.up) startVoiceLocked();
    return {};
  }
  final = "ERROR";
  return {};
}

}  // namespace orbalt::modemsim

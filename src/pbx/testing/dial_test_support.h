// A phone that places calls through the exchange, for engine tests: its SIP socket and its RTP
// socket on loopback. It signs its INVITE in with the extension's password, and the test drives
// every further step (cancel, hang-up, hold, REFER) and reads what the engine sends back.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "g711/g711.h"
#include "media/dtmf.h"
#include "pbx/testing/phone_test_support.h"
#include "sip/digest.h"
#include "sip/sdp.h"
#include "store/config.h"

namespace orbalt::pbx::testing {

using namespace std::chrono_literals;

// The SIP passwords of the extensions of TestConfig.
inline const std::map<std::string, std::string>& PhonePasswords() {
  static const std::map<std::string, std::string> m = {
      {"101", "s3cret"}, {"102", "pass102"}, {"103", "pass103"}, {"104", "pass104"}};
  return m;
}

// The keys a stretch of audio holds. Frames of pure silence are left out first: an engine
// sender ticked by the test sends one whenever the audio it forwards has not come in yet, and
// a tone cut by them is no key.
inline std::string Keys(const std::vector<std::uint8_t>& pcm) {
  std::vector<std::uint8_t> voice;
  for (std::size_t at = 0; at < pcm.size(); at += 320) {
    const auto end = pcm.begin() + static_cast<std::ptrdiff_t>(std::min(at + 320, pcm.size()));
    const auto begin = pcm.begin() + static_cast<std::ptrdiff_t>(at);
    if (std::any_of(begin, end, [](std::uint8_t b) { return b != 0; })) voice.insert(voice.end(), begin, end);
  }
  media::DTMFDetector det;
  return det.Process(voice);
}

// A ring group or a queue (store::RingGroup, store::Queue) with its own number.
template <class T>
T Numbered(std::string id, std::string number, std::string name, std::string strategy,
           std::vector<std::string> members) {
  T t;
  t.id = std::move(id);
  t.number = std::move(number);
  t.name = std::move(name);
  t.strategy = std::move(strategy);
  t.members = std::move(members);
  return t;
}

// A modem line of the configuration, enabled and allowed to call out.
inline store::Modem OutModem(std::string imei, std::string name) {
  store::Modem m;
  m.imei = std::move(imei);
  m.name = std::move(name);
  m.enabled = true;
  m.allow_out = true;
  return m;
}

class Dialler {
 public:
  Dialler(std::string ext, std::string password, base::Addr engine)
      : ext(std::move(ext)), password_(std::move(password)), engine_(engine) {
    rtpFd_ = testutil::LoopbackUDP(rtpPort_);
    // A repeated BYE or NOTIFY is answered again: our first answer was lost or late.
    inbox_.onRepeat = [this](const sip::Msg& m) {
      if (m.Method == "BYE" || m.Method == "NOTIFY") sip_.Send(sip::NewResponse(m, 200, ""), engine_);
    };
    rtp_ = std::jthread([this](std::stop_token st) { readRTP(st); });
  }
  ~Dialler() {
    rtp_.request_stop();
    rtp_.join();
    close(rtpFd_);
  }
  Dialler(const Dialler&) = delete;
  Dialler& operator=(const Dialler&) = delete;

  const std::string ext;
  base::Addr Addr() const { return sip_.Addr(); }
  const std::string& CallID() const { return callID_; }
  const std::string& Tag() const { return tag_; }
  // The engine's tag of the dialog, once a provisional or final answer brought it.
  const std::string& RemoteTag() const { return remoteTag_; }

  // An audio offer of this phone's RTP port with `pts`, and RFC 4733 events.
  std::string Offer(const std::vector<int>& pts = {0, 8}, std::string_view direction = "sendrecv") {
    std::string body = sip::BuildSDP("127.0.0.1", rtpPort_, pts, 101, 1, ++sdpVer_);
    if (direction != "sendrecv") body.replace(body.find("a=sendrecv"), 10, "a=" + std::string(direction));
    return body;
  }

  // Sends the INVITE for `dialled` (the Request-URI's user part as it is) and answers the
  // engine's challenge with the password, unless `sign` is off. Returns the engine's first
  // answer to the last INVITE sent.
  std::optional<sip::Msg> Dial(std::string_view dialled, std::optional<std::string> body = std::nullopt,
                               bool sign = true) {
    uas_ = false;
    callID_ = sip::RandHex(8) + "@dialler";
    uri_ = fmt::format("sip:{}@127.0.0.1", dialled);
    local_ = fmt::format("<sip:{}@127.0.0.1>;tag={}", ext, tag_);
    remote_ = "<" + uri_ + ">";
    const std::string sdp = body ? *body : Offer();
    invite_ = Invite(sdp, "");
    sip_.Send(invite_, engine_);
    auto first = Response("INVITE");
    if (!first || first->Status != 407 || !sign) return first;
    const std::string challenge(first->Get("Proxy-Authenticate"));
    remoteTag_.clear();
    statuses_.clear();
    invite_ = Invite(sdp, sip::Answer(challenge, "INVITE", uri_, ext, password_));
    sip_.Send(invite_, engine_);
    return Response("INVITE");
  }

  // The engine rings this phone: its INVITE came within `wait`. The dialog is the engine's.
  bool Incoming(std::chrono::milliseconds wait = kPeerWait) {
    auto m = Next("INVITE", wait);
    if (!m) return false;
    uas_ = true;
    invite_ = *m;
    callID_ = std::string(m->CallID());
    uri_ = sip::AddrURI(m->Get("Contact"));
    local_ = fmt::format("{};tag={}", m->Get("To"), tag_);
    remote_ = std::string(m->Get("From"));
    remoteTag_ = m->FromTag();
    if (auto sdp = sip::ParseSDP(m->Body)) media_ = base::MakeAddr(sdp->IP, sdp->Port).value_or(base::Addr{});
    return true;
  }
  // The engine's INVITE came and the phone rings. Once this returns the engine has taken the
  // ringing in (it reads its socket in order and has answered an OPTIONS sent after it), so
  // that moving the clock cannot time the INVITE out, and a CANCEL may follow.
  bool Rings(std::chrono::milliseconds wait = kPeerWait) {
    if (!Incoming(wait)) return false;
    Reply(180);
    auto ping = Request("OPTIONS", Addr(), sip::RandHex(8));
    sip_.Send(ping, engine_);
    return Take([&](const sip::Msg& m) { return !m.Request && m.CallID() == ping.CallID(); }, kPeerWait).has_value();
  }
  // Answers the engine's INVITE; a 2xx carries this phone's audio.
  void Reply(int status) {
    auto r = sip::NewResponse(invite_, status, tag_);
    if (status >= 200 && status < 300) {
      r.Add("Contact", fmt::format("<sip:{}@{}>", ext, Addr().String()));
      r.Add("Content-Type", "application/sdp");
      r.Body = Offer();
    }
    sip_.Send(r, engine_);
  }

  // The next answer to a request of ours with this method, retransmissions passed over; a
  // final answer to the INVITE is acknowledged.
  std::optional<sip::Msg> Response(std::string_view method, std::chrono::milliseconds wait = kPeerWait) {
    auto m = Take(
        [&](const sip::Msg& m) { return !m.Request && m.CSeq().second == method; }, wait);
    if (!m || method != "INVITE") return m;
    if (m->Status >= 200) Ack(*m);
    if (m->Status >= 200 && m->Status < 300) {
      if (auto sdp = sip::ParseSDP(m->Body)) media_ = base::MakeAddr(sdp->IP, sdp->Port).value_or(base::Addr{});
    }
    if (!uas_ && m->CSeq().first == invite_.CSeq().first) {
      statuses_.push_back(m->Status);
      if (!m->ToTag().empty()) remoteTag_ = m->ToTag();
    }
    return m;
  }
  // The status of the INVITE's final answer; 0 when none came within `wait`.
  int Final(std::chrono::milliseconds wait = kPeerWait) {
    if (!statuses_.empty() && statuses_.back() >= 200) return statuses_.back();
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return 0;
      auto m = Response("INVITE", left);
      if (!m) return 0;
      if (m->Status >= 200) return m->Status;
    }
  }
  // Every status the INVITE was answered with, in order.
  const std::vector<int>& Statuses() const { return statuses_; }

  // The next request of `method` from the engine; BYE and NOTIFY are answered 200.
  std::optional<sip::Msg> Next(std::string_view method, std::chrono::milliseconds wait = kPeerWait) {
    auto m = Take([&](const sip::Msg& m) { return m.Request && m.Method == method; }, wait);
    if (m && (method == "BYE" || method == "NOTIFY")) sip_.Send(sip::NewResponse(*m, 200, ""), engine_);
    return m;
  }

  void Cancel() {
    sip::Msg c;
    c.Request = true;
    c.Method = "CANCEL";
    c.URI = invite_.URI;
    c.Add("Via", std::string(invite_.Get("Via")));
    c.Add("Max-Forwards", "70");
    c.Add("From", std::string(invite_.Get("From")));
    c.Add("To", std::string(invite_.Get("To")));
    c.Add("Call-ID", callID_);
    c.Add("CSeq", fmt::format("{} CANCEL", invite_.CSeq().first));
    sip_.Send(c, engine_);
  }
  // A request in the call's dialog.
  sip::Msg InDialog(std::string method) {
    auto m = Build(std::move(method), uri_, ++cseq_);
    return m;
  }
  void Bye() { sip_.Send(InDialog("BYE"), engine_); }
  // A re-INVITE that puts the call on hold (sendonly) or takes it off.
  void Hold(bool on) {
    reinvite_ = InDialog("INVITE");
    reinvite_.Add("Content-Type", "application/sdp");
    reinvite_.Body = Offer({0, 8}, on ? "sendonly" : "sendrecv");
    sip_.Send(reinvite_, engine_);
  }
  void Refer(std::string_view referTo) {
    auto m = InDialog("REFER");
    m.Add("Refer-To", referTo);
    m.Add("Referred-By", fmt::format("<sip:{}@127.0.0.1>", ext));
    sip_.Send(m, engine_);
  }
  void Send(const sip::Msg& m) { sip_.Send(m, engine_); }

  // RTP: the audio heard (decoded), and audio spoken to the engine's media address of the
  // answer, one 20 ms packet after another, as fast as the socket takes them.
  std::vector<std::uint8_t> Heard() {
    std::lock_guard g(mu_);
    return heard_;
  }
  std::size_t Packets() {
    std::lock_guard g(mu_);
    return packets_;
  }
  void Speak(std::span<const std::uint8_t> pcm, int pt = 0) {
    for (std::size_t at = 0; at + 320 <= pcm.size(); at += 320) {
      const auto g711 = g711::Encode(pt, pcm.subspan(at, 320));
      std::vector<std::uint8_t> pkt(12);
      pkt[0] = 0x80;
      pkt[1] = static_cast<std::uint8_t>(pt);
      pkt[2] = static_cast<std::uint8_t>(seq_ >> 8);
      pkt[3] = static_cast<std::uint8_t>(seq_);
      const std::uint32_t ts = seq_ * 160;
      for (int i = 0; i < 4; ++i) pkt[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
      pkt[8] = 0x12;
      ++seq_;
      pkt.insert(pkt.end(), g711.begin(), g711.end());
      const sockaddr_in sa = media_.Sockaddr();
      sendto(rtpFd_, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
  }
  const base::Addr& Media() const { return media_; }

 private:
  sip::Msg Invite(const std::string& sdp, const std::string& auth) {
    auto m = Build("INVITE", uri_, ++cseq_);
    m.Add("Contact", fmt::format("<sip:{}@{}>", ext, Addr().String()));
    if (!auth.empty()) m.Add("Proxy-Authorization", auth);
    m.Add("Content-Type", "application/sdp");
    m.Body = sdp;
    return m;
  }
  sip::Msg Build(std::string method, std::string uri, std::int64_t cseq) {
    sip::Msg m;
    m.Request = true;
    m.Method = method;
    m.URI = std::move(uri);
    m.Add("Via", fmt::format("SIP/2.0/UDP {};branch={}", Addr().String(), sip::NewBranch()));
    m.Add("Max-Forwards", "70");
    m.Add("From", local_);
    m.Add("To", remoteTag_.empty() || uas_ ? remote_ : fmt::format("{};tag={}", remote_, remoteTag_));
    m.Add("Call-ID", callID_);
    m.Add("CSeq", fmt::format("{} {}", cseq, method));
    m.Add("User-Agent", "Dialler");
    return m;
  }
  // The ACK of a final answer to an INVITE of ours: a transaction of its own for a 2xx, the
  // INVITE's own branch for any other.
  void Ack(const sip::Msg& resp) {
    const bool first = !uas_ && resp.CSeq().first == invite_.CSeq().first;
    const sip::Msg& sent = first ? invite_ : reinvite_;
    sip::Msg a;
    a.Request = true;
    a.Method = "ACK";
    a.URI = first ? invite_.URI : uri_;
    a.Add("Via", resp.Status < 300 ? fmt::format("SIP/2.0/UDP {};branch={}", Addr().String(), sip::NewBranch())
                                   : std::string(sent.Get("Via")));
    a.Add("Max-Forwards", "70");
    a.Add("From", local_);
    a.Add("To", std::string(resp.Get("To")));
    a.Add("Call-ID", callID_);
    a.Add("CSeq", fmt::format("{} ACK", resp.CSeq().first));
    sip_.Send(a, engine_);
  }
  template <class Pred>
  std::optional<sip::Msg> Take(Pred is, std::chrono::milliseconds wait) {
    return inbox_.Take(is, wait);
  }
  void readRTP(std::stop_token st) {
    std::vector<std::uint8_t> buf(2048);
    while (!st.stop_requested()) {
      pollfd p{rtpFd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(rtpFd_, buf.data(), buf.size(), 0);
      if (n <= 12) continue;
      const int pt = buf[1] & 0x7F;
      if (pt != 0 && pt != 8) continue;
      const auto pcm = g711::Decode(pt, std::span<const std::uint8_t>(buf.data() + 12, static_cast<std::size_t>(n) - 12));
      std::lock_guard g(mu_);
      heard_.insert(heard_.end(), pcm.begin(), pcm.end());
      ++packets_;
    }
  }

  const std::string password_;
  const base::Addr engine_;
  Peer sip_;
  Inbox inbox_{sip_};
  const std::string tag_ = sip::NewTag();
  std::string callID_;
  std::string remoteTag_;
  sip::Msg invite_;  // ours, or the engine's when it rang this phone
  sip::Msg reinvite_;  // our last re-INVITE
  bool uas_ = false;
  std::string uri_;     // the Request-URI of the dialog's requests
  std::string local_;   // From of our requests
  std::string remote_;  // To of our requests, without the engine's tag
  std::int64_t cseq_ = 0;
  std::int64_t sdpVer_ = 0;
  std::vector<int> statuses_;
  base::Addr media_;
  std::uint16_t seq_ = 0;

  std::uint16_t rtpPort_ = 0;
  int rtpFd_ = -1;
  std::mutex mu_;
  std::vector<std::uint8_t> heard_;
  std::size_t packets_ = 0;
  std::jthread rtp_;  // last: stopped before what it uses goes
};

}  // namespace orbalt::pbx::testing

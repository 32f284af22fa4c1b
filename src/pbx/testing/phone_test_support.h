// A phone on a loopback socket for engine tests: it receives the engine's INVITEs, rings,
// answers, refuses, and hangs up, each step decided by the test.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "pbx/testing/test_support.h"

namespace orbalt::pbx::testing {

using namespace std::chrono_literals;

// What a phone on a loopback socket receives: the first message a test waits for is taken,
// others are kept for later, and repeated messages (the clock moves under the engine's
// transactions) are no news; `onRepeat` sees the repeated requests.
class Inbox {
 public:
  explicit Inbox(Peer& peer) : peer_(peer) {}

  std::function<void(const sip::Msg&)> onRepeat;

  // The first message that `is` accepts, from the kept ones or from the socket. With no wait,
  // only what has already come is looked at: loopback delivers a datagram before the sender's
  // call returns.
  template <class Pred>
  std::optional<sip::Msg> Take(Pred is, std::chrono::milliseconds wait) {
    if (auto it = std::ranges::find_if(kept_, is); it != kept_.end()) {
      sip::Msg m = std::move(*it);
      kept_.erase(it);
      return m;
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      auto m = peer_.Recv(left);
      if (!m) return std::nullopt;
      const std::string key = fmt::format("{} {} {} {}", m->Request, m->CallID(), m->Get("CSeq"), m->Status);
      if (!seen_.insert(key).second) {
        if (m->Request && onRepeat) onRepeat(*m);
        continue;
      }
      if (is(*m)) return m;
      kept_.push_back(std::move(*m));
    }
  }

 private:
  Peer& peer_;
  std::deque<sip::Msg> kept_;
  std::set<std::string> seen_;
};

// The passwords of the extensions 101 to 103 that the phones register with.
inline const std::map<std::string, std::string> kPasswords = {{"101", "s3cret"}, {"102", "pass102"}, {"103", "pass103"}};

// A phone on a loopback socket, registered as a device of an extension.
class Phone {
 public:
  Phone(std::string ext, base::Addr engine) : ext(std::move(ext)), engine_(engine) {}

  const std::string ext;
  base::Addr Addr() const { return peer_.Addr(); }

  // The next request of `method` from the engine, whatever came before or after it (an ACK and
  // a BYE sent from two tasks may pass each other); other requests are kept for later. With no
  // wait, only what has already come is looked at: loopback delivers a datagram before the
  // sender's call returns.
  std::optional<sip::Msg> Next(std::string_view method, std::chrono::milliseconds wait = kPeerWait) {
    auto m = Take([&](const sip::Msg& m) { return m.Request && m.Method == method; }, wait);
    if (m && method == "INVITE") invite_ = *m;
    return m;
  }
  // Answers the INVITE received last.
  void Reply(int status) {
    auto r = sip::NewResponse(*invite_, status, tag_);
    if (status >= 200 && status < 300) r.Add("Contact", fmt::format("<sip:{}@{}>", ext, Addr().String()));
    peer_.Send(r, engine_);
  }
  // The engine's INVITE came, and the phone rings. Once this returns the engine has taken the
  // ringing in, so that moving the clock afterwards cannot time the INVITE out.
  bool Rings(std::chrono::milliseconds wait = kPeerWait) {
    if (!Next("INVITE", wait)) return false;
    Reply(180);
    return Sync();
  }
  // The engine cancelled the ringing; answered as a phone does.
  bool Cancelled() {
    auto c = Next("CANCEL");
    if (!c) return false;
    peer_.Send(sip::NewResponse(*c, 200, tag_), engine_);
    Reply(487);
    return true;
  }
  // The phone hangs up the call it answered.
  void Bye() { peer_.Send(Request("BYE", Addr(), std::string(invite_->CallID()), tag_, std::string(invite_->FromTag()), 1), engine_); }
  // The engine hung up an answered call.
  bool HungUp() {
    auto b = Next("BYE");
    if (!b) return false;
    peer_.Send(sip::NewResponse(*b, 200, tag_), engine_);
    return true;
  }

 private:
  template <class Pred>
  std::optional<sip::Msg> Take(Pred is, std::chrono::milliseconds wait) {
    return inbox_.Take(is, wait);
  }
  // The engine reads its socket in order: once it has answered an OPTIONS sent after the
  // phone's last message, it has taken that message in.
  bool Sync() {
    auto ping = Request("OPTIONS", Addr(), sip::RandHex(8));
    peer_.Send(ping, engine_);
    return Take([&](const sip::Msg& m) { return !m.Request && m.CallID() == ping.CallID(); }, kPeerWait).has_value();
  }

  Peer peer_;
  Inbox inbox_{peer_};
  const base::Addr engine_;
  const std::string tag_ = sip::NewTag();
  std::optional<sip::Msg> invite_;
};

}  // namespace orbalt::pbx::testing

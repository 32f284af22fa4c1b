// RTP (RFC 3550) over UDP, one socket per stream, without RTCP: the pool of even ports and the
// stream object that sends with its own header state and hands received payloads to its owner.
// Peers, codecs, DTMF and timing are the owner's business.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/net.h"
#include "rtp/loop.h"
#include "rtp/send_batch.h"

namespace orbalt::rtp {

using base::Addr;
using base::MakeAddr;

inline const base::Error ErrNoPorts = base::Error::Sentinel("нет свободных RTP-портов в диапазоне");

class Ports;

class Session : public IOLoop::Handler,
                public SendBatch::Target,
                public std::enable_shared_from_this<Session> {
 public:
  using PacketFn = std::function<void(int pt, std::span<const std::uint8_t> payload)>;

  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int Port() const { return port_; }
  // The media loop that receives for the session.
  const std::shared_ptr<IOLoop>& Loop() const { return loop_; }

  // Called on the media I/O loop for every received packet with its payload type and its
  // payload, which lies in the loop's receive buffer and is valid only during the call (copy
  // what must outlive it). Set before Start.
  PacketFn OnPacket;

  // Starts receiving (on the process's media I/O loop).
  base::Result<> Start();
  // Sends one packet to the peer, advancing sequence number and timestamp (by `step` samples)
  // and clearing the first-packet marker even when no peer is known yet (then nothing is sent).
  // During a round of a media clock that batches its sends (see SendBatch) the packet is queued
  // for the end of the round and what becomes of it shows in the loop's counters alone.
  base::Result<> Send(int pt, std::span<const std::uint8_t> payload, std::uint32_t step);
  // The timestamp the next packet sent with Send carries.
  std::uint32_t Timestamp();
  // Sends one packet with the next sequence number at the timestamp `ts`, leaving the stream's
  // own timestamp where it is: every packet of one RFC 4733 event carries the timestamp of the
  // event's start while the audio sent meanwhile moves on. `marker` sets the marker bit.
  base::Result<> SendAt(int pt, std::span<const std::uint8_t> payload, std::uint32_t ts, bool marker);
  // The peer to send to; ignored once a peer was learned from received packets.
  void SetRemote(const Addr& a);
  // When set, received packets no longer replace a known peer.
  void SetFixed(bool fixed);
  // Closes the socket and stops receiving; no OnPacket call starts after Close returns, and one
  // running on another thread has ended. Idempotent. Do not call it while holding a lock that
  // the OnPacket of any session on the same loop takes.
  void Close();

  void OnReadable() override;
  void OnDatagram(std::span<const std::uint8_t> data, const sockaddr_in& from) override;

 private:
  // For the batch of a media clock's round.
  int Hold() override;
  void Release() override;
  void Sent(bool ok) override;

  friend class Ports;
  Session(base::Fd fd, int port, std::shared_ptr<IOLoop> loop);
  // Writes the 12-byte header of the next packet into `head` and moves the sequence number on.
  void headerLocked(std::uint8_t* head, int pt, std::uint32_t ts, bool marker);
  // Sends the header and the payload behind it to `to`.
  base::Result<> transmit(const std::uint8_t* head, std::span<const std::uint8_t> payload, const Addr& to);
  // Sets learn_ from the fields it mirrors.
  void learnLocked();
  // Takes one datagram apart and hands its payload to the owner.
  void deliver(const std::uint8_t* buf, std::size_t n, const sockaddr_in& from);

  // Lock order: closeMu_, then the loop's lock (inside Remove), then fdMu_; mu_ is taken alone.
  const int port_;
  const std::shared_ptr<IOLoop> loop_;
  // Senders share the descriptor (a round's batch without waiting); Close takes it alone, so a
  // send never reaches a descriptor number that was closed and handed out again.
  std::shared_mutex fdMu_;
  base::Fd fd_;
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;  // serialises Start and Close
  std::uint64_t loopId_ = 0;

  std::mutex mu_;  // guards the header state and the peer; never held across I/O or callbacks
  Addr remote_;
  bool learned_ = false;
  bool fixed_ = false;
  std::uint16_t seq_;
  std::uint32_t ts_;
  std::uint32_t ssrc_;
  bool marker_ = true;
  // Whether a received packet may still become the peer: (!learned_ && !fixed_) ||
  // remote_.Empty(), written under mu_ whenever they change. Once a peer is learned it stays
  // false, and receiving takes no lock.
  std::atomic<bool> learn_{true};
};

// A pool of even UDP ports. It keeps no record of ports in use: a port is busy when it cannot
// be bound, and goes back to the pool when its socket is closed.
class Ports {
 public:
  // An odd minimum is raised to the next even port. `loop` receives for every session (the
  // process's shared loop when null).
  Ports(int min, int max, std::shared_ptr<IOLoop> loop = nullptr);

  // A session on the next free even port, bound on `bindAddr` (all interfaces when it is not an
  // IP address). Every even port of the range is tried once, starting after the one handed out
  // last; ErrNoPorts when none is free or the range is empty.
  base::Result<std::shared_ptr<Session>> Listen(std::string_view bindAddr);
  // The same, received by `loop` (the pool's own loop when null).
  base::Result<std::shared_ptr<Session>> Listen(std::string_view bindAddr, std::shared_ptr<IOLoop> loop);

  int Min() const { return min_; }
  int Max() const { return max_; }

 private:
  const int min_;
  const int max_;
  std::shared_ptr<IOLoop> loop_;
  std::mutex mu_;  // held for the whole of Listen, binds included
  int next_;
};

inline std::shared_ptr<Ports> NewPorts(int min, int max, std::shared_ptr<IOLoop> loop = nullptr) {
  return std::make_shared<Ports>(min, max, std::move(loop));
}

}  // namespace orbalt::rtp

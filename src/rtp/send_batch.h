// The RTP sends of one round of a media clock, handed to the kernel together. At a thousand
// calls the system calls are most of the exchange's work: each packet sent on its own costs a
// call's entry and exit, a descriptor look-up and a route look-up, and with one socket per
// stream sendmmsg cannot gather packets of different streams. Through io_uring one submission
// at the end of the round carries every packet the round made on its thread.
//
// Where io_uring cannot be set up (an older kernel, io_uring switched off by the administrator,
// a sandbox that refuses the system call) the round's packets go out one sendmsg each at the end
// of the round, exactly as they would have one by one; nothing else changes.
//
// The batch belongs to its thread: a media clock begins and ends a batch around each round, and
// only sends made on that thread between the two are gathered. Every other send goes out at once.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orbalt::rtp {

class SendBatch {
 public:
  // A socket that packets are queued for. Its owner may close the descriptor at any moment, on
  // any thread, and the system may give the number to another socket: the batch learns the
  // descriptor only while it hands the packet over, and holds it open meanwhile.
  class Target {
   public:
    virtual ~Target() = default;

   protected:
    static constexpr int kClosed = -1;  // the target's queued packets are dropped
    static constexpr int kBusy = -2;    // held elsewhere right now: try again at the next round
    // The descriptor, kept open until Release; never waits.
    virtual int Hold() = 0;
    virtual void Release() = 0;
    // A packet handed over went out, or the system refused it.
    virtual void Sent(bool ok) = 0;

   private:
    friend class SendBatch;
    // Packets queued for the target and packets done with (gone out, refused or dropped). A
    // packet is handed over only when every earlier one is done with, so a packet waiting for
    // room in a full socket buffer is never overtaken by a later one.
    std::atomic<std::uint64_t> queued_{0}, done_{0};
  };

  // Begins gathering on the calling thread (nested calls count). Cheap enough for every round.
  static void BeginRound();
  // Ends gathering and hands everything gathered over: through io_uring in one submission, or
  // one sendmsg each. Collects what the kernel has finished meanwhile, also of earlier rounds.
  static void EndRound();
  // The calling thread's batch while it gathers, else null.
  static SendBatch* Gathering();

  // Whether io_uring can be used in this process (tried once, quietly).
  static bool Supported();
  // Whether rounds begun from now on use io_uring where it works (the default) or plain
  // sendmsg: for comparing the two.
  static void UseRing(bool on);
  // Whether rounds begun on the calling thread from now on would use io_uring.
  static bool RingInUse();

  // Packets of the calling thread's batch: queued and not handed over yet, and handed over and
  // not finished by the kernel. Each holds a buffer and its target.
  struct Backlog {
    std::size_t queued = 0, inFlight = 0;
  };
  static Backlog Pending();

  // Queues a copy of the packet `head` + `body` for `t`, to `to` (null: the connected peer).
  // What became of it shows in the target's Sent.
  void Queue(std::shared_ptr<Target> t, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
             const sockaddr_in* to);

  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;
  ~SendBatch();

 private:
  struct Packet;
  struct Ring;

  SendBatch();
  // Whether the thread's ring is up (set up on first use).
  bool ringUp();
  // Hands over what is due and collects what finished, a few passes at most.
  void flush();
  // Hands the packets that are due to the kernel; false when there was none.
  bool handOver();
  void submit();
  // Takes the kernel's completions; true when any packet finished. `closing`: the batch goes,
  // nothing is handed over again.
  bool reap(bool closing);
  void finish(Packet* p);
  Packet* take();

  int depth_ = 0;
  bool useRing_ = false;  // in the round under way
  bool ringTried_ = false;
  std::unique_ptr<Ring> ring_;
  std::vector<std::unique_ptr<Packet>> all_;  // up to a cap, kept for reuse
  std::vector<Packet*> free_;
  std::vector<Packet*> waiting_;  // queued, not handed over, in the order queued
  std::vector<Packet*> handed_;   // in the submission being made; their targets are held
  std::size_t inFlight_ = 0;      // handed over, completion not seen
};

}  // namespace orbalt::rtp

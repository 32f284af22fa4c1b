// The media I/O loop: one thread that receives on every RTP socket of its sessions and hands
// what arrived to their handlers. A thread per stream would spend a core on wake-ups at a few
// hundred calls; one loop carries a thousand, taking what arrived in each half millisecond in
// one pass. Handlers run on the loop thread, so they never block, sleep, touch the disk or wait
// for a lock held across I/O.
//
// Where io_uring works the loop receives through it: one standing receive per socket, with the
// datagrams of every socket gathered into one shared pool of buffers and collected with one
// system call per pass, where epoll costs a system call per socket and pass on top of the wait.
// Elsewhere (an older kernel, io_uring switched off or refused) it waits with epoll and each
// handler reads its own socket.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace orbalt::rtp {

class IOLoop {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // The descriptor has data (level-triggered: called again while data remain). Loops that
    // wait with epoll call this one.
    virtual void OnReadable() = 0;
    // One datagram received on the descriptor from `from`; the bytes lie in the loop's buffer
    // and are valid only during the call. Loops that receive through io_uring call this one.
    virtual void OnDatagram(std::span<const std::uint8_t> data, const sockaddr_in& from) = 0;
  };

  // The longest datagram received whole; longer ones are cut to it.
  static constexpr std::size_t kMaxDatagram = 2048;
  // Buffers for received datagrams shared by the sockets of one loop receiving through io_uring:
  // a pass at a thousand calls takes about fifty.
  static constexpr unsigned kBuffers = 1024;

  // A loop with its thread running, receiving through io_uring when UseRing is on and the
  // system allows it. `buffers` (a power of two) sizes the shared pool.
  static base::Result<std::shared_ptr<IOLoop>> New(unsigned buffers = kBuffers);
  // The process's one loop, started on first use.
  static std::shared_ptr<IOLoop> Shared();

  IOLoop(const IOLoop&) = delete;
  IOLoop& operator=(const IOLoop&) = delete;
  ~IOLoop();

  // Watches `fd` for input until Remove; the loop keeps only a weak reference to the handler.
  base::Result<std::uint64_t> Add(int fd, std::weak_ptr<Handler> h);
  // Stops watching. When the handler is running on the loop thread at that moment, waits for it
  // to return, so no call starts or runs after Remove returns; called from the loop thread
  // itself (from inside a handler) it does not wait. Through io_uring it also waits for the loop
  // to end the socket's receive (at most a pass: half a millisecond and the handlers it calls),
  // after which the kernel no longer holds the socket, so the port is free once its owner closes
  // it; called on the loop thread the kernel lets go of it in the loop's next pass. Either way,
  // the caller must not hold a lock that a handler of the loop may take.
  void Remove(std::uint64_t id);
  // Descriptors watched now.
  std::size_t Watched() const;
  // Whether the caller is the loop thread.
  bool InLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Whether receiving through io_uring works in this process (tried once, quietly).
  static bool Supported();
  // Whether loops made from now on receive through io_uring where it works (the default) or
  // wait with epoll: for comparing the two.
  static void UseRing(bool on);
  // Whether this loop receives through io_uring.
  bool Ring() const { return ring_ != nullptr; }

  // Datagrams received and sent by the loop's sessions, and sends the system refused: for the
  // load benchmark, which sets them against what its peers sent and received.
  // Short frames are those a sender had to fill up with silence because too little audio had
  // arrived: gaps the party hears.
  struct Counters {
    std::uint64_t received = 0, sent = 0, sendErrors = 0, shortFrames = 0;
  };
  Counters Count() const;
  void CountReceived(std::uint64_t n) { received_.fetch_add(n, std::memory_order_relaxed); }
  void CountSent(bool ok) { (ok ? sent_ : sendErrors_).fetch_add(1, std::memory_order_relaxed); }
  void CountShortFrame() { shortFrames_.fetch_add(1, std::memory_order_relaxed); }

 private:
  struct Rings;
  struct Entry;

  IOLoop();
  void run();
  void runRing();
  void wake();
  // Ring path, loop thread only.
  void intake();
  void prepare();
  void submit(bool wait);
  bool collect(bool& gone);
  void reap();
  void finish(Entry* e);
  void shutDown();

  // One watched descriptor. The loop reaches it from the epoll event or the completion itself,
  // without a lock or a look-up.
  //
  // With epoll, Remove marks it and hands it to the loop, which frees it only between batches
  // (an event already collected may still point at it).
  //
  // With io_uring the kernel holds the socket while the entry's receive stands, and its
  // completions carry the entry's address: the entry lives until the receive has ended and its
  // last completion has been seen, and only then may the descriptor be closed (the kernel
  // resolves the number when it takes the request, so a closed number handed to another socket
  // is never armed). A Remove on another thread waits for that; one on the loop thread leaves it
  // to the loop.
  struct Entry {
    int fd;
    std::weak_ptr<Handler> handler;
    // The handler's object as it was added: only ever fetched ahead into the cache while
    // earlier datagrams are delivered, never read through (it may be gone).
    const void* target = nullptr;
    std::atomic<bool> removed{false};
    // Ring path, under mu_: the loop took the entry over from adds_; a Remove on another thread
    // waits for `done` and frees the entry itself.
    bool owned = false, waited = false, done = false;
    // Ring path, loop thread only.
    bool armed = false;      // a receive stands (or is submitted): a last completion will come
    bool cancelled = false;  // its cancellation is submitted
    bool queued = false;     // in rearm_
  };

  base::Fd epoll_;
  base::Fd wake_;  // eventfd that ends the loop
  std::thread thread_;
  mutable std::mutex mu_;  // guards the three fields below; never held while a handler runs
  std::unordered_map<std::uint64_t, std::unique_ptr<Entry>> entries_;
  std::vector<std::unique_ptr<Entry>> removed_;  // freed by the loop after its batch
  std::uint64_t next_ = 1;
  std::condition_variable idle_;  // a handler ended while a Remove waits (under mu_)
  // The entry whose handler runs now, null for none. The loop sets it before it reads the
  // entry's removed flag, and Remove sets the flag before it reads this: either the loop sees
  // the flag and skips the handler, or Remove sees the handler running and waits for it.
  std::atomic<const Entry*> current_{nullptr};
  std::atomic<int> waiting_{0};             // Remove calls waiting for current_ to change
  std::atomic<bool> anyRemoved_{false};     // removed_ has entries to free
  bool* gone_ = nullptr;       // set by a destructor that runs on the loop thread; loop thread only
  // Ring path. Add and Remove hand entries to the loop through these (under mu_) and the wake.
  std::unique_ptr<Rings> ring_;
  std::vector<Entry*> adds_;     // added, not taken over by the loop yet
  std::vector<Entry*> removes_;  // removed after the loop took them over
  std::atomic<bool> quit_{false};
  std::atomic<bool> commands_{false};  // adds_ or removes_ has entries
  std::condition_variable done_;  // an entry a Remove waits for is done (under mu_)
  std::atomic<std::uint64_t> received_{0}, sent_{0}, sendErrors_{0}, shortFrames_{0};
};

}  // namespace orbalt::rtp

// The media I/O loop: one epoll thread that receives on every RTP socket of the process and
// hands each readable socket to its handler. A thread per stream would spend a core on
// wake-ups at a few hundred calls; one loop carries a thousand, taking what arrived in each
// half millisecond in one pass. Handlers run on the loop thread, so they never block, sleep,
// touch the disk or wait for a lock held across I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <condition_variable>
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
    // The descriptor has data (level-triggered: called again while data remain).
    virtual void OnReadable() = 0;
  };

  // A loop with its thread running.
  static base::Result<std::shared_ptr<IOLoop>> New();
  // The process's one loop, started on first use.
  static std::shared_ptr<IOLoop> Shared();

  IOLoop(const IOLoop&) = delete;
  IOLoop& operator=(const IOLoop&) = delete;
  ~IOLoop();

  // Watches `fd` for input until Remove; the loop keeps only a weak reference to the handler.
  base::Result<std::uint64_t> Add(int fd, std::weak_ptr<Handler> h);
  // Stops watching. When the handler is running on the loop thread at that moment, waits for it
  // to return, so no call starts or runs after Remove returns; called from the loop thread
  // itself (from inside a handler) it does not wait.
  void Remove(std::uint64_t id);
  // Descriptors watched now.
  std::size_t Watched() const;
  // Whether the caller is the loop thread.
  bool InLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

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
  IOLoop() = default;
  void run();

  // One watched descriptor. The loop reaches it from the epoll event itself, without a lock or
  // a look-up; Remove marks it and hands it to the loop, which frees it only between batches
  // (an event already collected may still point at it).
  struct Entry {
    int fd;
    std::weak_ptr<Handler> handler;
    std::atomic<bool> removed{false};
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
  std::atomic<std::uint64_t> received_{0}, sent_{0}, sendErrors_{0}, shortFrames_{0};
};

}  // namespace orbalt::rtp

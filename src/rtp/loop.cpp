#include "rtp/loop.h"

#include <arpa/inet.h>
#include <liburing.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>

#include "base/sync.h"

namespace orbalt::rtp {

namespace {

constexpr std::chrono::microseconds kGather{500};

constexpr unsigned kSubmitEntries = 256;
// Room for every buffer's completion and an ending per socket besides.
constexpr unsigned kCompleteEntries = 16384;
constexpr int kGroup = 0;
// A receive's buffer: the kernel's header, the source address, then the datagram.
constexpr std::size_t kBufferSize = sizeof(io_uring_recvmsg_out) + sizeof(sockaddr_in) + IOLoop::kMaxDatagram;
// Completion data that is not an entry's address (entries are aligned, so never these).
constexpr std::uint64_t kWakeTag = 1, kCancelTag = 2, kNopTag = 3;
// How far ahead of the completion being delivered its successors are fetched: the entry first,
// then, once the entry is in, the session it names.
constexpr unsigned kEntryAhead = 4, kTargetAhead = 2;
constexpr int kTargetLines = 5;

std::atomic<bool> ringWanted{true};

// Memory the kernel may still write into, left to it for good (only ever at process exit, or
// when the kernel did not give requests back). It stays reachable from here, so the leak
// checker does not take it for lost.
void leaveToKernel(void* p) {
  static std::mutex mu;
  static auto* const kept = new std::vector<void*>();  // never destroyed
  std::lock_guard g(mu);
  kept->push_back(p);
}

// A ring for the calling thread, or the error. The thread that makes it is the only one that
// submits to it and collects from it: the kernel then skips its own locking and receives only
// when the loop asks for completions, so datagrams arriving while the loop gathers cost no
// wake-up.
int setUpRing(io_uring& ring) {
  io_uring_params p{};
  p.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  p.cq_entries = kCompleteEntries;
  int r = io_uring_queue_init_params(kSubmitEntries, &ring, &p);
  if (r == -EINVAL) {
    // Kernels before 6.1 know neither of the last two flags.
    p = {};
    p.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
    p.cq_entries = kCompleteEntries;
    r = io_uring_queue_init_params(kSubmitEntries, &ring, &p);
  }
  if (r < 0) return r;
  io_uring_probe* probe = io_uring_get_probe_ring(&ring);
  const bool ops = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_RECVMSG) &&
                   io_uring_opcode_supported(probe, IORING_OP_READ) &&
                   io_uring_opcode_supported(probe, IORING_OP_ASYNC_CANCEL);
  if (probe != nullptr) io_uring_free_probe(probe);
  if (!ops || p.cq_entries < kCompleteEntries) {
    io_uring_queue_exit(&ring);
    return -EOPNOTSUPP;
  }
  return 0;
}

}  // namespace

// The loop thread's ring and the buffers the kernel receives into.
struct IOLoop::Rings {
  io_uring ring{};
  bool up = false;
  io_uring_buf_ring* br = nullptr;
  std::size_t brBytes = 0;
  std::unique_ptr<std::uint8_t[]> bufs;
  int mask = 0;
  msghdr msg{};  // what every receive asks for: the source address, no control data
  std::uint64_t wakeValue = 0;
  bool wakeArmed = false;
  std::size_t armed = 0;       // entries whose receive stands
  std::vector<Entry*> rearm;   // to arm at the next submission
  std::vector<Entry*> arming;  // being armed now
  std::vector<Entry*> dying;   // removed, last completion not seen yet
  std::vector<Entry*> adds, removes;  // taken over from Add and Remove
  enum class Kind { Arm, Cancel, Wake };
  struct Prepared {
    io_uring_sqe* sqe;
    Entry* e;
    Kind kind;
  };
  std::vector<Prepared> inQueue;  // prepared since the last submission
  bool leak = false;              // the kernel kept requests: their memory stays with it

  bool SetUp(unsigned count) {
    if (setUpRing(ring) < 0) return false;
    up = true;
    brBytes = count * sizeof(io_uring_buf);
    void* mem = ::mmap(nullptr, brBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return false;
    br = static_cast<io_uring_buf_ring*>(mem);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uintptr_t>(mem);
    reg.ring_entries = count;
    reg.bgid = kGroup;
    if (io_uring_register_buf_ring(&ring, &reg, 0) < 0) return false;
    io_uring_buf_ring_init(br);
    mask = io_uring_buf_ring_mask(count);
    bufs.reset(new std::uint8_t[count * kBufferSize]);
    for (unsigned i = 0; i < count; ++i) {
      io_uring_buf_ring_add(br, bufs.get() + i * kBufferSize, kBufferSize, static_cast<unsigned short>(i), mask,
                            static_cast<int>(i));
    }
    io_uring_buf_ring_advance(br, static_cast<int>(count));
    msg.msg_namelen = sizeof(sockaddr_in);
    return true;
  }

  ~Rings() {
    if (leak) {
      leaveToKernel(bufs.release());
      return;
    }
    if (up) io_uring_queue_exit(&ring);
    if (br != nullptr) ::munmap(br, brBytes);
  }
};

bool IOLoop::Supported() {
  // Multishot receives came after the opcodes the probe reports: one is armed on a socket of
  // our own and cancelled, and a kernel that does not know them refuses it.
  static const bool supported = [] {
    Rings r;
    if (!r.SetUp(2)) return false;
    base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return false;
    io_uring_sqe* sqe = io_uring_get_sqe(&r.ring);
    io_uring_prep_recvmsg_multishot(sqe, fd.Get(), &r.msg, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kGroup;
    io_uring_sqe_set_data64(sqe, 8);
    sqe = io_uring_get_sqe(&r.ring);
    io_uring_prep_cancel64(sqe, 8, 0);
    io_uring_sqe_set_data64(sqe, kCancelTag);
    if (io_uring_submit_and_wait(&r.ring, 2) < 0) {
      r.leak = true;
      return false;
    }
    int res = 1;
    bool ended = false;
    for (int pass = 0; pass < 4 && !ended; ++pass) {
      unsigned head = 0, seen = 0;
      io_uring_cqe* cqe = nullptr;
      io_uring_for_each_cqe(&r.ring, head, cqe) {
        ++seen;
        if (io_uring_cqe_get_data64(cqe) == 8 && (cqe->flags & IORING_CQE_F_MORE) == 0) {
          res = cqe->res;
          ended = true;
        }
      }
      io_uring_cq_advance(&r.ring, seen);
      if (!ended) {
        __kernel_timespec wait{1, 0};
        io_uring_wait_cqe_timeout(&r.ring, &cqe, &wait);
      }
    }
    if (!ended) r.leak = true;
    return ended && res == -ECANCELED;
  }();
  return supported;
}

void IOLoop::UseRing(bool on) { ringWanted.store(on, std::memory_order_relaxed); }

IOLoop::IOLoop() = default;

base::Result<std::shared_ptr<IOLoop>> IOLoop::New(unsigned buffers) {
  std::shared_ptr<IOLoop> l(new IOLoop());
  l->epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!l->epoll_.Valid()) return base::Fail(base::SysError("epoll_create1"));
  // Blocking: the ring's read of it waits rather than failing at once.
  l->wake_.Reset(::eventfd(0, EFD_CLOEXEC));
  if (!l->wake_.Valid()) return base::Fail(base::SysError("eventfd"));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(l->epoll_.Get(), EPOLL_CTL_ADD, l->wake_.Get(), &ev) != 0) {
    return base::Fail(base::SysError("epoll_ctl"));
  }
  const bool ring = ringWanted.load(std::memory_order_relaxed) && buffers > 0 && buffers <= 32768 &&
                    (buffers & (buffers - 1)) == 0 && Supported();
  // The ring is made on the loop thread, its only user.
  auto started = std::make_shared<std::promise<void>>();
  auto ready = started->get_future();
  l->thread_ = std::thread([p = l.get(), ring, buffers, started] {
    // Above the process's other threads where the system allows (below the media clocks).
    base::RaiseToRealTime(1);
    if (ring) {
      auto r = std::make_unique<Rings>();
      // Refused for this loop alone (no memory, say): it waits with epoll.
      if (r->SetUp(buffers)) p->ring_ = std::move(r);
    }
    const bool useRing = p->ring_ != nullptr;
    started->set_value();
    if (useRing) {
      p->runRing();
    } else {
      p->run();
    }
  });
  ready.wait();
  return l;
}

std::shared_ptr<IOLoop> IOLoop::Shared() {
  static const std::shared_ptr<IOLoop> loop = [] {
    auto l = New();
    if (!l) {
      // Without its loop the process cannot carry a single call.
      std::fprintf(stderr, "медиапоток: %s\n", l.error().Message().c_str());
      std::abort();
    }
    return *l;
  }();
  return loop;
}

IOLoop::~IOLoop() {
  quit_.store(true);
  wake();
  if (!thread_.joinable()) return;
  if (InLoop()) {
    // The last reference went away as the loop released a handler (only at process exit): the
    // loop returns at once without touching this object again, and what the kernel may still
    // write into stays allocated.
    *gone_ = true;
    leaveToKernel(ring_.release());
    thread_.detach();
  } else {
    thread_.join();
  }
}

void IOLoop::wake() {
  const std::uint64_t one = 1;
  if (::write(wake_.Get(), &one, sizeof one) < 0) {
    // The counter cannot overflow from these writes; nothing else can fail here.
  }
}

base::Result<std::uint64_t> IOLoop::Add(int fd, std::weak_ptr<Handler> h) {
  std::unique_lock g(mu_);
  const std::uint64_t id = next_++;
  const void* target = nullptr;
  if (auto held = h.lock()) target = held.get();
  std::unique_ptr<Entry> e(new Entry{fd, std::move(h)});
  e->target = target;
  if (ring_) {
    adds_.push_back(e.get());
    entries_.emplace(id, std::move(e));
    commands_.store(true, std::memory_order_release);
    const bool inLoop = InLoop();
    g.unlock();
    // The loop thread takes its own additions after the pass under way.
    if (!inLoop) wake();
    return id;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = e.get();
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return base::Fail(base::SysError("epoll_ctl"));
  }
  entries_.emplace(id, std::move(e));
  return id;
}

void IOLoop::Remove(std::uint64_t id) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (ring_) {
    Entry* e = it->second.release();
    entries_.erase(it);
    e->removed.store(true);  // the loop calls no handler of a removed entry
    if (!e->owned) {
      // The loop never saw it.
      std::erase(adds_, e);
      delete e;
      return;
    }
    removes_.push_back(e);
    commands_.store(true, std::memory_order_release);
    // On the loop thread no handler of the entry can be running but the caller, and the loop
    // frees the entry once its receive has ended.
    if (InLoop()) return;
    e->waited = true;
    lock.unlock();
    wake();
    lock.lock();
    // Until the loop has seen the receive end, the kernel may still use the descriptor and the
    // loop may still call the handler.
    done_.wait(lock, [e] { return e->done; });
    lock.unlock();
    delete e;
    return;
  }
  const Entry* e = it->second.get();
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, e->fd, nullptr);
  it->second->removed.store(true);  // before current_ is read: see current_
  removed_.push_back(std::move(it->second));
  entries_.erase(it);
  anyRemoved_.store(true, std::memory_order_release);
  if (InLoop() || current_.load() != e) return;
  waiting_.fetch_add(1);
  idle_.wait(lock, [&] { return current_.load() != e; });
  waiting_.fetch_sub(1);
}

std::size_t IOLoop::Watched() const {
  std::lock_guard g(mu_);
  return entries_.size();
}

IOLoop::Counters IOLoop::Count() const {
  return {received_.load(std::memory_order_relaxed), sent_.load(std::memory_order_relaxed),
          sendErrors_.load(std::memory_order_relaxed), shortFrames_.load(std::memory_order_relaxed)};
}

void IOLoop::runRing() {
  bool gone = false;
  gone_ = &gone;
  Rings& r = *ring_;
  bool busy = false;
  for (;;) {
    // As with epoll, arrivals gather for half a millisecond between passes while datagrams
    // flow; they cost nothing meanwhile, since the kernel receives them only when asked. An
    // idle loop waits without waking at all. Nor does it pause while a Remove waits for it.
    if (busy && !commands_.load(std::memory_order_acquire)) std::this_thread::sleep_for(kGather);
    intake();
    prepare();
    submit(!busy);
    busy = collect(gone);
    if (gone) return;
    reap();
    if (quit_.load()) {
      shutDown();
      return;
    }
    // Receives that ended on an error other than a lack of buffers are armed again only after
    // a pause, so a socket that keeps failing cannot spin the loop.
    busy = busy || !r.rearm.empty();
  }
}

void IOLoop::intake() {
  if (!commands_.load(std::memory_order_acquire)) return;
  Rings& r = *ring_;
  {
    std::lock_guard g(mu_);
    commands_.store(false, std::memory_order_relaxed);
    r.adds.swap(adds_);
    r.removes.swap(removes_);
    for (Entry* e : r.adds) e->owned = true;
  }
  for (Entry* e : r.adds) {
    e->queued = true;
    r.rearm.push_back(e);
  }
  r.adds.clear();
  r.dying.insert(r.dying.end(), r.removes.begin(), r.removes.end());
  r.removes.clear();
}

void IOLoop::prepare() {
  Rings& r = *ring_;
  auto sqe = [&]() -> io_uring_sqe* {
    io_uring_sqe* s = io_uring_get_sqe(&r.ring);
    if (s == nullptr) {
      submit(false);
      s = io_uring_get_sqe(&r.ring);
    }
    return s;
  };
  if (!r.wakeArmed) {
    if (io_uring_sqe* s = sqe()) {
      io_uring_prep_read(s, wake_.Get(), &r.wakeValue, sizeof r.wakeValue, 0);
      io_uring_sqe_set_data64(s, kWakeTag);
      r.wakeArmed = true;
      r.inQueue.push_back({s, nullptr, Rings::Kind::Wake});
    }
  }
  // Entries to arm, new or whose receive ended. The descriptor is still open: its owner closes
  // it only after Remove, and a Remove is taken in below before the entry can go.
  // A submission made meanwhile for room may queue entries again: they go to a fresh list.
  r.arming.swap(r.rearm);
  for (Entry* e : r.arming) {
    if (e->removed.load()) {
      e->queued = false;
      continue;
    }
    io_uring_sqe* s = sqe();
    if (s == nullptr) {
      r.rearm.push_back(e);
      continue;
    }
    e->queued = false;
    io_uring_prep_recvmsg_multishot(s, e->fd, &r.msg, 0);
    s->flags |= IOSQE_BUFFER_SELECT;
    s->buf_group = kGroup;
    io_uring_sqe_set_data(s, e);
    e->armed = true;
    ++r.armed;
    r.inQueue.push_back({s, e, Rings::Kind::Arm});
  }
  r.arming.clear();
  // Removed entries: cancelled while their receive stands.
  reap();
  for (Entry* e : r.dying) {
    if (e->armed && !e->cancelled) {
      if (io_uring_sqe* s = sqe()) {
        io_uring_prep_cancel64(s, reinterpret_cast<std::uintptr_t>(e), 0);
        io_uring_sqe_set_data64(s, kCancelTag);
        e->cancelled = true;
        r.inQueue.push_back({s, e, Rings::Kind::Cancel});
      }
    }
  }
}

void IOLoop::reap() {
  // Removed entries whose receive has ended (and that no list of the loop holds any more) go.
  Rings& r = *ring_;
  std::erase_if(r.dying, [this](Entry* e) {
    if (e->armed || e->queued) return false;
    finish(e);
    return true;
  });
}

void IOLoop::submit(bool wait) {
  Rings& r = *ring_;
  if (wait) {
    io_uring_submit_and_wait(&r.ring, 1);
  } else {
    // The kernel receives for a few sockets only per call unless asked for many completions;
    // asked for more than can come, with no time to wait, it receives for every socket that
    // has datagrams and returns at once.
    __kernel_timespec now{};
    io_uring_cqe* cqe = nullptr;
    io_uring_submit_and_wait_timeout(&r.ring, &cqe, kCompleteEntries / 2, &now, nullptr);
  }
  // Entries the kernel did not take (short of memory, say) would be taken at the next call,
  // by when a descriptor in them may have been closed and its number given to another socket:
  // they become no-ops, and what they asked for is prepared again.
  const std::size_t left = std::min<std::size_t>(io_uring_sq_ready(&r.ring), r.inQueue.size());
  for (std::size_t i = r.inQueue.size() - left; i < r.inQueue.size(); ++i) {
    auto& p = r.inQueue[i];
    io_uring_prep_nop(p.sqe);
    io_uring_sqe_set_data64(p.sqe, kNopTag);
    switch (p.kind) {
      case Rings::Kind::Wake:
        r.wakeArmed = false;
        break;
      case Rings::Kind::Cancel:
        p.e->cancelled = false;
        break;
      case Rings::Kind::Arm:
        p.e->armed = false;
        --r.armed;
        if (!p.e->queued) {
          p.e->queued = true;
          r.rearm.push_back(p.e);
        }
        break;
    }
  }
  r.inQueue.clear();
}

bool IOLoop::collect(bool& gone) {
  Rings& r = *ring_;
  bool delivered = false;
  int returned = 0;
  unsigned head = 0, seen = 0;
  io_uring_cqe* cqe = nullptr;
  // Every datagram reaches its entry, then its session, each somewhere else on the heap: the
  // ones a few completions ahead are fetched while this one is delivered.
  const unsigned ready = io_uring_cq_ready(&r.ring), first = *r.ring.cq.khead;
  const auto ahead = [&](unsigned k) -> const Entry* {
    if (seen + k >= ready) return nullptr;
    const std::uint64_t d = io_uring_cqe_get_data64(&r.ring.cq.cqes[io_uring_cqe_index(&r.ring, first + seen + k, r.ring.cq.ring_mask)]);
    return d == kWakeTag || d == kCancelTag || d == kNopTag ? nullptr : reinterpret_cast<const Entry*>(d);
  };
  io_uring_for_each_cqe(&r.ring, head, cqe) {
    if (const Entry* a = ahead(kEntryAhead)) __builtin_prefetch(a);
    if (const Entry* a = ahead(kTargetAhead); a != nullptr && a->target != nullptr) {
      // From the control block (a shared object's lies just before it) over what delivery
      // reads of the session.
      const auto* t = static_cast<const char*>(a->target) - 16;
      for (int l = 0; l < kTargetLines; ++l) __builtin_prefetch(t + l * 64);
    }
    ++seen;
    const std::uint64_t data = io_uring_cqe_get_data64(cqe);
    if (data == kWakeTag) {
      r.wakeArmed = false;
      continue;
    }
    if (data == kCancelTag || data == kNopTag) continue;
    auto* e = reinterpret_cast<Entry*>(data);
    if ((cqe->flags & IORING_CQE_F_BUFFER) != 0) {
      const unsigned bid = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
      std::uint8_t* buf = r.bufs.get() + static_cast<std::size_t>(bid) * kBufferSize;
      // The last completion of a receive may carry a datagram too (when the completion queue
      // was full, say).
      io_uring_recvmsg_out* out = cqe->res > 0 ? io_uring_recvmsg_validate(buf, cqe->res, &r.msg) : nullptr;
      std::shared_ptr<Handler> h;
      if (out != nullptr && !quit_.load(std::memory_order_relaxed) && !e->removed.load()) h = e->handler.lock();
      if (h) {
        sockaddr_in from{};
        if (out->namelen >= sizeof from) std::memcpy(&from, io_uring_recvmsg_name(out), sizeof from);
        const auto* payload = static_cast<const std::uint8_t*>(io_uring_recvmsg_payload(out, &r.msg));
        const std::size_t n = io_uring_recvmsg_payload_length(out, cqe->res, &r.msg);
        h->OnDatagram(std::span(payload, n), from);
        delivered = true;
        // The handler may be released here, on the loop thread; its Remove then does not wait.
        h.reset();
        if (gone) return delivered;
      }
      io_uring_buf_ring_add(r.br, buf, kBufferSize, static_cast<unsigned short>(bid), r.mask, returned++);
    }
    if ((cqe->flags & IORING_CQE_F_MORE) == 0) {
      // The receive has ended: cancelled, out of buffers (they are back by the next
      // submission, and what waits stays in the socket meanwhile), or failed.
      e->armed = false;
      --r.armed;
      if (!e->removed.load() && !e->queued) {
        e->queued = true;
        r.rearm.push_back(e);
        // Out of buffers while datagrams flow: armed again at once, after the buffers return.
        if (cqe->res == -ENOBUFS) delivered = true;
      }
    }
  }
  io_uring_cq_advance(&r.ring, seen);
  if (returned > 0) io_uring_buf_ring_advance(r.br, returned);
  return delivered;
}

void IOLoop::finish(Entry* e) {
  std::unique_lock g(mu_);
  if (e->waited) {
    e->done = true;
    g.unlock();
    done_.notify_all();
    return;
  }
  g.unlock();
  delete e;
}

void IOLoop::shutDown() {
  Rings& r = *ring_;
  intake();
  // Every receive is cancelled, and the memory they point at (entries, buffers, the ring)
  // goes only after the kernel has said it is done with each.
  if (io_uring_sqe* s = io_uring_get_sqe(&r.ring)) {
    io_uring_prep_cancel64(s, 0, IORING_ASYNC_CANCEL_ANY);
    io_uring_sqe_set_data64(s, kCancelTag);
  }
  io_uring_submit(&r.ring);
  r.rearm.clear();
  bool gone = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while ((r.armed > 0 || r.wakeArmed) && std::chrono::steady_clock::now() < until) {
    __kernel_timespec wait{0, 50'000'000};
    io_uring_cqe* cqe = nullptr;
    io_uring_wait_cqe_timeout(&r.ring, &cqe, &wait);
    collect(gone);
    r.rearm.clear();
  }
  if (r.armed > 0 || r.wakeArmed) {
    // The kernel kept some: what they point at is left to it rather than freed under it.
    r.leak = true;
    return;
  }
  for (Entry* e : r.dying) e->queued = false;
  reap();
}

void IOLoop::run() {
  constexpr int kEvents = 256;
  epoll_event events[kEvents];
  bool gone = false;
  gone_ = &gone;
  for (int n = 0;;) {
    // Between waits the loop lets arrivals gather for half a millisecond: at a thousand calls
    // a wake-up per packet costs more than receiving it, and half a millisecond disappears in
    // 20 ms frames. An idle loop still waits without waking at all.
    if (n > 0 && n < kEvents) std::this_thread::sleep_for(kGather);
    n = ::epoll_wait(epoll_.Get(), events, kEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "медиапоток: epoll_wait: %d\n", errno);
      return;
    }
    for (int i = 0; i < n; ++i) {
      const auto* e = static_cast<const Entry*>(events[i].data.ptr);
      if (e == nullptr) return;
      // An entry removed earlier in this batch, or meanwhile by another thread, is not called.
      current_.store(e);
      std::shared_ptr<Handler> h;
      if (!e->removed.load()) h = e->handler.lock();
      if (h) h->OnReadable();
      current_.store(nullptr);
      if (waiting_.load() > 0) {
        // Taking the lock orders the wake-up after the waiter's check of current_.
        { std::lock_guard g(mu_); }
        idle_.notify_all();
      }
      // The handler may be released here, on the loop thread; its Remove then does not wait.
      h.reset();
      if (gone) return;
    }
    // No event collected before a Remove can point at its entry any more.
    if (anyRemoved_.load(std::memory_order_acquire)) {
      std::vector<std::unique_ptr<Entry>> dead;
      {
        std::lock_guard g(mu_);
        dead.swap(removed_);
        anyRemoved_.store(false, std::memory_order_relaxed);
      }
    }
  }
}

}  // namespace orbalt::rtp

#include "rtp/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>

namespace orbalt::rtp {

namespace {

constexpr std::chrono::microseconds kGather{500};

}  // namespace

base::Result<std::shared_ptr<IOLoop>> IOLoop::New() {
  std::shared_ptr<IOLoop> l(new IOLoop());
  l->epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!l->epoll_.Valid()) return base::Fail(base::SysError("epoll_create1"));
  l->wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!l->wake_.Valid()) return base::Fail(base::SysError("eventfd"));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(l->epoll_.Get(), EPOLL_CTL_ADD, l->wake_.Get(), &ev) != 0) {
    return base::Fail(base::SysError("epoll_ctl"));
  }
  l->thread_ = std::thread([p = l.get()] { p->run(); });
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
  const std::uint64_t one = 1;
  if (::write(wake_.Get(), &one, sizeof one) < 0) {
    // The counter cannot overflow from one write; nothing else can fail here.
  }
  if (!thread_.joinable()) return;
  if (InLoop()) {
    // The last reference went away as the loop released a handler (only at process exit): the
    // loop returns at once without touching this object again.
    *gone_ = true;
    thread_.detach();
  } else {
    thread_.join();
  }
}

base::Result<std::uint64_t> IOLoop::Add(int fd, std::weak_ptr<Handler> h) {
  std::lock_guard g(mu_);
  const std::uint64_t id = next_++;
  std::unique_ptr<Entry> e(new Entry{fd, std::move(h)});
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

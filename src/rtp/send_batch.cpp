#include "rtp/send_batch.h"

#include <liburing.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace orbalt::rtp {

namespace {

constexpr unsigned kBatchSubmitEntries = 256;
constexpr unsigned kBatchCompleteEntries = 1024;
// Packets alive at once, queued or with the kernel: fewer than the completion queue holds, so
// the kernel never has more completions to post than there is room for, the cancellations at
// the end included (made a few at a time).
constexpr std::size_t kMaxPackets = kBatchCompleteEntries - 64;
constexpr std::size_t kCancelChunk = 16;
// Header and payload of an ordinary packet; longer ones take a buffer of their own.
constexpr std::size_t kInline = 512;
// A round hands over, then hands over again what an earlier packet of the same stream held
// back once that one is done (a stream rarely sends twice in a round), but not without end.
constexpr int kPasses = 64;
// The low bit of a completion's data marks a packet whose entry the kernel did not take and
// that was made a no-op; data 0 is a cancellation.
constexpr std::uint64_t kBatchNopTag = 1;
constexpr std::uint64_t kBatchCancelTag = 0;

std::atomic<bool> batchRingWanted{true};

// A ring for the calling thread, or the error. The thread that makes it is the only one that
// submits to it and collects from it: the kernel may then skip its own locking, and runs the
// work of late completions only when asked, at the end of a round. `sendTo` tells whether a
// plain send may carry the address (kernels from 6.1 on, the same that know these flags): it
// costs the kernel less than a sendmsg, which first copies a message header in.
int setUp(io_uring& ring, bool& sendTo) {
  io_uring_params p{};
  p.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  p.cq_entries = kBatchCompleteEntries;
  int r = io_uring_queue_init_params(kBatchSubmitEntries, &ring, &p);
  sendTo = r == 0;
  if (r == -EINVAL) {
    // Kernels before 6.1 know neither flag.
    p = {};
    p.flags = IORING_SETUP_CQSIZE;
    p.cq_entries = kBatchCompleteEntries;
    r = io_uring_queue_init_params(kBatchSubmitEntries, &ring, &p);
  }
  if (r < 0) return r;
  io_uring_probe* probe = io_uring_get_probe_ring(&ring);
  const bool sendmsg = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_SENDMSG);
  sendTo = sendTo && probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_SEND);
  if (probe != nullptr) io_uring_free_probe(probe);
  if (!sendmsg || p.cq_entries < kBatchCompleteEntries) {
    io_uring_queue_exit(&ring);
    return -EOPNOTSUPP;
  }
  return 0;
}

thread_local std::unique_ptr<SendBatch> tBatch;
thread_local SendBatch* tGathering = nullptr;

}  // namespace

struct SendBatch::Ring {
  io_uring ring{};
  bool sendTo = false;
};

struct SendBatch::Packet {
  std::shared_ptr<Target> target;
  std::uint64_t n = 0;     // its place among the target's packets
  std::uint64_t data = 0;  // what its completion carries
  bool inKernel = false;
  io_uring_sqe* sqe = nullptr;  // while being submitted
  sockaddr_in to{};
  iovec iov{};
  msghdr msg{};
  std::array<std::uint8_t, kInline> bytes;
  std::vector<std::uint8_t> big;
};

SendBatch::SendBatch() = default;

SendBatch::~SendBatch() {
  // Packets not handed over yet go nowhere: the thread that would hand them over is ending.
  for (Packet* p : waiting_) finish(p);
  waiting_.clear();
  if (!ring_) return;
  io_uring& ring = ring_->ring;
  // Packets the kernel still holds (waiting for room in a socket buffer) are cancelled; their
  // buffers live until the kernel has said it is done with each.
  std::vector<std::uint64_t> cancel;
  for (const auto& p : all_) {
    if (p->inKernel) cancel.push_back(p->data);
  }
  for (std::size_t i = 0; i < cancel.size() && inFlight_ > 0; i += kCancelChunk) {
    for (std::size_t j = i; j < std::min(cancel.size(), i + kCancelChunk); ++j) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      if (sqe == nullptr) break;
      io_uring_prep_cancel64(sqe, cancel[j], 0);
      io_uring_sqe_set_data64(sqe, kBatchCancelTag);
    }
    io_uring_submit_and_get_events(&ring);
    reap(true);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (inFlight_ > 0 && std::chrono::steady_clock::now() < until) {
    __kernel_timespec wait{0, 50'000'000};
    io_uring_cqe* cqe = nullptr;
    io_uring_wait_cqe_timeout(&ring, &cqe, &wait);
    reap(true);
  }
  if (inFlight_ > 0) {
    // The kernel kept some: their memory is left to it rather than freed under it.
    (void)new std::vector<std::unique_ptr<Packet>>(std::move(all_));
  }
  io_uring_queue_exit(&ring);
}

bool SendBatch::Supported() {
  static const bool supported = [] {
    io_uring ring{};
    bool sendTo = false;
    if (setUp(ring, sendTo) < 0) return false;
    io_uring_queue_exit(&ring);
    return true;
  }();
  return supported;
}

void SendBatch::UseRing(bool on) { batchRingWanted.store(on, std::memory_order_relaxed); }

bool SendBatch::RingInUse() {
  if (!tBatch) tBatch.reset(new SendBatch());
  return batchRingWanted.load(std::memory_order_relaxed) && tBatch->ringUp();
}

bool SendBatch::ringUp() {
  if (!ringTried_) {
    ringTried_ = true;
    if (Supported()) {
      ring_ = std::make_unique<Ring>();
      // Refused for this thread alone (no memory, say): its sends go out one by one.
      if (setUp(ring_->ring, ring_->sendTo) < 0) ring_.reset();
    }
  }
  return ring_ != nullptr;
}

void SendBatch::BeginRound() {
  if (!tBatch) tBatch.reset(new SendBatch());
  SendBatch& b = *tBatch;
  if (b.depth_++ > 0) return;
  b.useRing_ = batchRingWanted.load(std::memory_order_relaxed) && b.ringUp();
  tGathering = &b;
}

void SendBatch::EndRound() {
  if (!tBatch || tBatch->depth_ == 0 || --tBatch->depth_ > 0) return;
  tGathering = nullptr;
  tBatch->flush();
}

SendBatch* SendBatch::Gathering() { return tGathering; }

SendBatch::Backlog SendBatch::Pending() {
  if (!tBatch) return {};
  return {tBatch->waiting_.size(), tBatch->inFlight_};
}

void SendBatch::Queue(std::shared_ptr<Target> t, std::span<const std::uint8_t> head,
                      std::span<const std::uint8_t> body, const sockaddr_in* to) {
  Packet* p = take();
  if (p == nullptr) {
    // Every buffer is taken by packets the kernel cannot send yet: this one is refused, as a
    // full socket buffer refuses a plain send.
    t->Sent(false);
    return;
  }
  const std::size_t size = head.size() + body.size();
  std::uint8_t* buf = p->bytes.data();
  if (size > kInline) {
    p->big.resize(size);
    buf = p->big.data();
  }
  if (!head.empty()) std::memcpy(buf, head.data(), head.size());
  if (!body.empty()) std::memcpy(buf + head.size(), body.data(), body.size());
  p->iov = {buf, size};
  p->msg = {};
  p->msg.msg_iov = &p->iov;
  p->msg.msg_iovlen = 1;
  if (to != nullptr) {
    p->to = *to;
    p->msg.msg_name = &p->to;
    p->msg.msg_namelen = sizeof p->to;
  }
  p->n = t->queued_.fetch_add(1, std::memory_order_relaxed);
  p->target = std::move(t);
  waiting_.push_back(p);
}

SendBatch::Packet* SendBatch::take() {
  // Every buffer in use: what is due goes to the kernel now, which frees the buffers of all
  // that it sends at once.
  if (free_.empty() && all_.size() >= kMaxPackets) flush();
  if (!free_.empty()) {
    Packet* p = free_.back();
    free_.pop_back();
    return p;
  }
  if (all_.size() >= kMaxPackets) return nullptr;
  all_.push_back(std::make_unique<Packet>());
  return all_.back().get();
}

void SendBatch::finish(Packet* p) {
  p->inKernel = false;
  p->target->done_.fetch_add(1, std::memory_order_relaxed);
  p->target.reset();
  free_.push_back(p);
}

void SendBatch::flush() {
  if (ring_ && inFlight_ > 0) {
    // Some waited for room in a socket buffer: the kernel retries them only when asked, so it
    // is asked once a round until they are done.
    io_uring_get_events(&ring_->ring);
    reap(false);
  }
  for (int pass = 0; pass < kPasses && !waiting_.empty(); ++pass) {
    const bool handed = handOver();
    const bool finished = ring_ && reap(false);
    if (!handed && !finished) break;
  }
}

bool SendBatch::handOver() {
  bool any = false;
  std::size_t keep = 0;
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    Packet* p = waiting_[i];
    Target& t = *p->target;
    // An earlier packet of the same stream is still on its way.
    if (p->n != t.done_.load(std::memory_order_relaxed)) {
      waiting_[keep++] = p;
      continue;
    }
    const int fd = t.Hold();
    if (fd == Target::kBusy) {
      waiting_[keep++] = p;
      continue;
    }
    any = true;
    if (fd < 0) {
      finish(p);
      continue;
    }
    if (!useRing_) {
      const bool ok = ::sendmsg(fd, &p->msg, MSG_NOSIGNAL) >= 0;
      t.Release();
      t.Sent(ok);
      finish(p);
      continue;
    }
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
    if (sqe == nullptr) {
      submit();
      sqe = io_uring_get_sqe(&ring_->ring);
    }
    if (sqe == nullptr) {
      t.Release();
      waiting_[keep++] = p;
      continue;
    }
    // No MSG_DONTWAIT: a full socket buffer makes the kernel wait for room, not refuse.
    if (ring_->sendTo) {
      io_uring_prep_send(sqe, fd, p->iov.iov_base, p->iov.iov_len, MSG_NOSIGNAL);
      if (p->msg.msg_name != nullptr) {
        io_uring_prep_send_set_addr(sqe, reinterpret_cast<const sockaddr*>(&p->to), sizeof p->to);
      }
    } else {
      io_uring_prep_sendmsg(sqe, fd, &p->msg, MSG_NOSIGNAL);
    }
    p->data = reinterpret_cast<std::uintptr_t>(p);
    io_uring_sqe_set_data64(sqe, p->data);
    p->sqe = sqe;
    handed_.push_back(p);
  }
  waiting_.resize(keep);
  if (!handed_.empty()) submit();
  return any;
}

void SendBatch::submit() {
  io_uring& ring = ring_->ring;
  io_uring_submit_and_get_events(&ring);
  // Entries the kernel did not take (short of memory, say) stay in its queue, but the
  // descriptors in them are released below and their numbers may go to other sockets: they
  // become no-ops, and their packets wait for the next round.
  const std::size_t left = std::min<std::size_t>(io_uring_sq_ready(&ring), handed_.size());
  for (std::size_t i = handed_.size() - left; i < handed_.size(); ++i) {
    Packet* p = handed_[i];
    io_uring_prep_nop(p->sqe);
    p->data = reinterpret_cast<std::uintptr_t>(p) | kBatchNopTag;
    io_uring_sqe_set_data64(p->sqe, p->data);
  }
  for (Packet* p : handed_) {
    p->inKernel = true;
    p->sqe = nullptr;
    p->target->Release();
  }
  inFlight_ += handed_.size();
  handed_.clear();
}

bool SendBatch::reap(bool closing) {
  if (inFlight_ == 0) return false;
  io_uring& ring = ring_->ring;
  bool any = false;
  unsigned head = 0, seen = 0;
  io_uring_cqe* cqe = nullptr;
  io_uring_for_each_cqe(&ring, head, cqe) {
    ++seen;
    const std::uint64_t data = io_uring_cqe_get_data64(cqe);
    if (data == kBatchCancelTag) continue;
    --inFlight_;
    auto* p = reinterpret_cast<Packet*>(data & ~kBatchNopTag);
    if ((data & kBatchNopTag) != 0 && !closing) {
      p->inKernel = false;
      waiting_.push_back(p);
      continue;
    }
    if ((data & kBatchNopTag) == 0) p->target->Sent(cqe->res >= 0);
    finish(p);
    any = true;
  }
  io_uring_cq_advance(&ring, seen);
  return any;
}

}  // namespace orbalt::rtp

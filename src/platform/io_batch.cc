#include "platform/io_batch.h"

#include <liburing.h>
#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/osfile.h"

namespace kelvane {

namespace {

constexpr unsigned kRingEntries = 64;  // reads per io_uring_enter; longer batches take more

bool RingAllowed() {
  static const bool allowed = [] {
    const char* v = std::getenv("KELVANE_IO_URING");
    return v == nullptr ||
           !(std::strcmp(v, "0") == 0 || ::strcasecmp(v, "off") == 0 || ::strcasecmp(v, "no") == 0);
  }();
  return allowed;
}

class Ring {
 public:
  Ring() { ok_ = ::io_uring_queue_init(kRingEntries, &ring_, 0) == 0; }
  ~Ring() {
    if (ok_) ::io_uring_queue_exit(&ring_);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  bool Ok() const { return ok_; }
  uint64_t Enters() const { return enters_; }

  // Submits reads [0, n) (n <= kRingEntries) and waits for them; each result is the
  // completion's value (bytes, or -errno), or -ECANCELED for a read the ring never took.
  // False when the ring failed in a way that leaves it unusable.
  bool Run(IoRequest* r, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      io_uring_sqe* sqe = ::io_uring_get_sqe(&ring_);
      if (sqe == nullptr) return false;  // the ring is drained after every batch: never here
      ::io_uring_prep_read(sqe, r[i].fd, r[i].data, static_cast<unsigned>(r[i].length),
                           r[i].offset);
      ::io_uring_sqe_set_data64(sqe, i);
      r[i].result = -ECANCELED;
    }
    ++enters_;
    int submitted = ::io_uring_submit_and_wait(&ring_, static_cast<unsigned>(n));
    while (submitted == -EINTR) {
      ++enters_;
      submitted = ::io_uring_submit_and_wait(&ring_, static_cast<unsigned>(n));
    }
    const size_t taken = submitted > 0 ? static_cast<size_t>(submitted) : 0;
    // Every request the ring took is waited for, even when the wait above was cut short.
    for (size_t got = 0; got < taken;) {
      io_uring_cqe* cqe = nullptr;
      int rc = ::io_uring_wait_cqe(&ring_, &cqe);
      // Interrupted, or the kernel short of room for the moment: the reads are still the
      // ring's, and their buffers may not be let go before they are done, so wait again.
      if (rc == -EINTR || rc == -EAGAIN || rc == -EBUSY) continue;
      if (rc < 0) return false;
      const uint64_t i = ::io_uring_cqe_get_data64(cqe);
      if (i < n) r[i].result = cqe->res;
      ::io_uring_cqe_seen(&ring_, cqe);
      ++got;
    }
    // Entries the ring did not take would go out with the next batch: the ring is given up.
    return taken == n;
  }

 private:
  io_uring ring_{};
  bool ok_ = false;
  uint64_t enters_ = 0;
};

// A child process inherits its parent's ring, whose queues are memory shared with the parent:
// it must never submit to it. Counted in the child by a fork handler (asking getpid before every
// batch would cost a system call).
std::atomic<uint64_t> fork_generation{0};

struct ThreadRing {
  std::unique_ptr<Ring> ring;
  bool tried = false;
  uint64_t generation = 0;     // fork_generation when the ring was tried
  uint64_t enters_before = 0;  // of rings given up on this thread
};

thread_local ThreadRing thread_ring;

Ring* RingOfThread() {
  ThreadRing& t = thread_ring;
  const uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (t.tried && t.generation != generation) {
    // Unmaps and closes this process's copies only; the parent's ring goes on.
    t.ring.reset();
    t.tried = false;
  }
  if (!t.tried) {
    static const bool fork_handler = [] {
      ::pthread_atfork(nullptr, nullptr,
                       [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
      return true;
    }();
    (void)fork_handler;
    t.tried = true;
    t.generation = generation;
    if (RingAllowed()) {
      auto ring = std::make_unique<Ring>();
      if (ring->Ok()) t.ring = std::move(ring);
    }
  }
  return t.ring.get();
}

void GiveUpRing() {
  ThreadRing& t = thread_ring;
  if (t.ring) t.enters_before += t.ring->Enters();
  t.ring.reset();
}

// Finishes what the ring left of one read with plain calls, from where it stopped.
void Finish(IoRequest& r) {
  const size_t done =
      r.result > 0 && static_cast<size_t>(r.result) <= r.length ? static_cast<size_t>(r.result) : 0;
  // Nothing read is the end of the file; a read that stopped short of it may have met the end
  // too, and the plain read tells.
  if (done == r.length || r.result == 0) {
    r.result = static_cast<int64_t>(done);
    return;
  }
  int64_t more =
      ReadFully(r.fd, r.offset + done, static_cast<char*>(r.data) + done, r.length - done);
  r.result = more < 0 ? -1 : static_cast<int64_t>(done) + more;
}

}  // namespace

void ReadBatch(IoRequest* r, size_t n) {
  for (size_t i = 0; i < n; ++i) r[i].result = -ECANCELED;
  for (size_t from = 0; from < n;) {
    Ring* ring = RingOfThread();
    if (ring == nullptr) break;
    const size_t count = std::min(n - from, size_t{kRingEntries});
    if (!ring->Run(r + from, count)) {
      GiveUpRing();
      break;
    }
    from += count;
  }
  for (size_t i = 0; i < n; ++i) Finish(r[i]);
}

bool BatchedIoInUse() { return RingOfThread() != nullptr; }

uint64_t BatchedIoEnterCount() {
  const ThreadRing& t = thread_ring;
  return t.enters_before + (t.ring ? t.ring->Enters() : 0);
}

}  // namespace kelvane

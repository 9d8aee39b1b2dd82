#include "platform/fair_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kelvane {

namespace {

// Sleeps while `word` holds `expected` (returns at once when it no longer does).
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

}  // namespace

void FairRecursiveMutex::lock() {
  const std::thread::id me = std::this_thread::get_id();
  std::shared_ptr<Waiter> self;
  {
    std::lock_guard guard(mutex_);
    if (depth_ > 0 && owner_ == me) {
      ++depth_;
      return;
    }
    if (depth_ == 0 && head_ == nullptr) {
      owner_ = me;
      depth_ = 1;
      return;
    }
    self = std::make_shared<Waiter>();
    self->thread = me;
    if (tail_ != nullptr) {
      tail_->next = self;
    } else {
      head_ = self;
    }
    tail_ = self.get();
  }
  // unlock() makes this thread the owner before it sets the word and wakes it.
  while (self->granted.load(std::memory_order_acquire) == 0) FutexWait(self->granted, 0);
}

bool FairRecursiveMutex::try_lock() {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard guard(mutex_);
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return true;
  }
  if (depth_ != 0 || head_ != nullptr) return false;
  owner_ = me;
  depth_ = 1;
  return true;
}

void FairRecursiveMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard guard(mutex_);
    if (--depth_ > 0) return;
    if (head_ == nullptr) {
      owner_ = std::thread::id();
      return;
    }
    next = std::move(head_);
    head_ = std::move(next->next);
    if (head_ == nullptr) tail_ = nullptr;
    owner_ = next->thread;
    depth_ = 1;
  }
  // The waiter is woken outside mutex_, so it runs without first waiting for this thread to let
  // go of it; `next` keeps its Waiter alive until the wake is done.
  next->granted.store(1, std::memory_order_release);
  FutexWake(next->granted);
}

int FairRecursiveMutex::Waiting() {
  std::lock_guard guard(mutex_);
  int n = 0;
  for (Waiter* w = head_.get(); w != nullptr; w = w->next.get()) ++n;
  return n;
}

}  // namespace kelvane

#include "platform/fair_mutex.h"

namespace kelvane {

void FairRecursiveMutex::lock() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock guard(mutex_);
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return;
  }
  if (depth_ == 0 && head_ == nullptr) {
    owner_ = me;
    depth_ = 1;
    return;
  }
  Waiter self;
  self.thread = me;
  if (tail_ != nullptr) {
    tail_->next = &self;
  } else {
    head_ = &self;
  }
  tail_ = &self;
  // unlock() makes this thread the owner before it wakes it.
  self.cv.wait(guard, [&] { return self.granted; });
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
  std::lock_guard guard(mutex_);
  if (--depth_ > 0) return;
  Waiter* next = head_;
  if (next == nullptr) {
    owner_ = std::thread::id();
    return;
  }
  head_ = next->next;
  if (head_ == nullptr) tail_ = nullptr;
  owner_ = next->thread;
  depth_ = 1;
  next->granted = true;
  // Woken while the guard is held: the waiter cannot see `granted`, return and end its Waiter
  // before this call is done with it.
  next->cv.notify_one();
}

int FairRecursiveMutex::Waiting() {
  std::lock_guard guard(mutex_);
  int n = 0;
  for (Waiter* w = head_; w != nullptr; w = w->next) ++n;
  return n;
}

}  // namespace kelvane

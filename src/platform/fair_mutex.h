#pragma once
// A re-entrant lock that is handed to its waiters in the order they asked for it.
//
// The store's locks are held for one terminal's whole operation while the other terminals of
// the store queue behind it. A plain mutex lets a thread that just released the lock take it
// straight back (or a newcomer take it before the waiters wake), so one terminal can wait
// through many turns while others go first; here the releasing thread hands the lock to the
// longest waiter, and every terminal waits for at most the operations queued before it.
//
// A handed-over lock stays idle until its new owner runs, so the hand-over wakes the waiter
// once and for all: it is made the owner before it is woken and needs nothing more to return.
//
// Meets BasicLockable and Lockable (lock, try_lock, unlock), so std::unique_lock works on it.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvane {

class FairRecursiveMutex {
 public:
  FairRecursiveMutex() = default;
  FairRecursiveMutex(const FairRecursiveMutex&) = delete;
  FairRecursiveMutex& operator=(const FairRecursiveMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  // Threads queued for the lock now (for tests and figures).
  int Waiting();

 private:
  // A thread waiting for the lock. Shared between the waiter and the thread that hands it the
  // lock, which wakes it after letting go of mutex_ and may still be doing so when the waiter
  // has already returned.
  struct Waiter {
    std::thread::id thread;
    std::atomic<uint32_t> granted{0};  // the word the waiter sleeps on
    std::shared_ptr<Waiter> next;
  };

  std::mutex mutex_;
  std::thread::id owner_;
  int depth_ = 0;  // how many times the owner holds it; 0: free
  std::shared_ptr<Waiter> head_;
  Waiter* tail_ = nullptr;
};

}  // namespace kelvane

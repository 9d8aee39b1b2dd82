#pragma once
// ProgramLock: a program-wide re-entrant lock with a place in the one order in which a thread
// may take such locks, checked at run time, and a wait that a stopping server can cancel.
//
// Order: each lock has a rank; a thread that holds a lock may take another only of a higher
// rank (or one it already holds, again). Taking one of a lower rank for the first time raises
// EKVSServer naming both locks, so a wrong order shows up as an error (a reply line, a log
// line) the first time the path runs, not as a deadlock between two threads one day.
//
// Cancel: after CancelWaits, a thread that would have to wait for the lock gets EStopping
// instead (threads already waiting are woken and get it too); a thread that holds it, or takes
// it again, or finds it free, is not refused: running work ends in its own time.
//
// Meets BasicLockable (lock, unlock) and Lockable (try_lock), so std::lock_guard and
// std::unique_lock work on it.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kelvane {

class ProgramLock {
 public:
  // `name`: how lock-order errors name it ("data-path"); `rank`: its place in the order.
  ProgramLock(std::string name, int rank) : name_(std::move(name)), rank_(rank) {}
  ProgramLock(const ProgramLock&) = delete;
  ProgramLock& operator=(const ProgramLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  // Waits from now on end in EStopping; any thread. ResumeWaits undoes it (tests, a stop that
  // was called off).
  void CancelWaits(const std::string& reason);
  void ResumeWaits();

  // Threads waiting for the lock now (tests).
  int Waiters() const;
  // Whether the calling thread holds the lock.
  bool HeldByThisThread() const;
  const std::string& Name() const { return name_; }

 private:
  // REQUIRES: mutex_ held. Takes the lock when this thread may have it now.
  bool TakeLocked();
  void CheckOrder() const;

  const std::string name_;
  const int rank_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::thread::id owner_;
  int depth_ = 0;  // times the owner holds it; 0: free
  int waiters_ = 0;
  bool cancelled_ = false;  // waits end in EStopping
  std::string cancel_reason_;
};

}  // namespace kelvane

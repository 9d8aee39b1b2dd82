/*
 * A short-lived mutex guards the owner, depth and waiter count, while the lock itself lasts from
 * lock() to the matching unlock() as a depth above 0. The per-thread list `held` gains an entry at
 * the first take and loses it when the depth is back at 0; CheckOrder reads it before a thread may
 * wait.
 */
#include "platform/program_lock.h"

#include <algorithm>
#include <vector>

#include "platform/errors.h"

namespace kelvane {

namespace {

// The program locks this thread holds, in the order taken (one entry per lock, not per hold).
thread_local std::vector<const ProgramLock*> held;

}  // namespace

int ProgramLock::Waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_;
}

bool ProgramLock::HeldByThisThread() const {
  std::lock_guard lock(mutex_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

void ProgramLock::CheckOrder() const {
  for (const ProgramLock* other : held) {
    if (other->rank_ > rank_) {
      throw EKVSServer("Lock order: the " + name_ + " lock is taken after the " + other->name_ +
                       " lock");
    }
  }
}

bool ProgramLock::TakeLocked() {
  const auto self = std::this_thread::get_id();
  if (depth_ > 0 && owner_ == self) {
    ++depth_;
    return true;
  }
  if (depth_ > 0) return false;
  owner_ = self;
  depth_ = 1;
  held.push_back(this);
  return true;
}

void ProgramLock::lock() {
  std::unique_lock lock(mutex_);
  // Re-entry skips CheckOrder: a thread holding ranks 1 and 2 that takes rank 1 again would
  // otherwise be refused.
  if (depth_ > 0 && owner_ == std::this_thread::get_id()) {
    ++depth_;
    return;
  }
  CheckOrder();
  for (;;) {
    // A wake-up promises nothing, since another thread may have taken the lock first, so each
    // round tries again.
    if (TakeLocked()) return;
    if (cancelled_) throw EStopping(cancel_reason_);
    ++waiters_;
    freed_.wait(lock);
    --waiters_;
  }
}

bool ProgramLock::try_lock() {
  std::lock_guard lock(mutex_);
  if (!(depth_ > 0 && owner_ == std::this_thread::get_id())) CheckOrder();
  return TakeLocked();
}

void ProgramLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    if (--depth_ > 0) return;
    owner_ = std::thread::id();
    // Searched for because locks need not be released in the reverse order of taking.
    auto it = std::find(held.begin(), held.end(), this);
    if (it != held.end()) held.erase(it);
  }
  freed_.notify_one();
}

void ProgramLock::CancelWaits(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    cancel_reason_ = reason;
  }
  freed_.notify_all();
}

void ProgramLock::ResumeWaits() {
  std::lock_guard lock(mutex_);
  cancelled_ = false;
}

}  // namespace kelvane

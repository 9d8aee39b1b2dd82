/*
 * Implements a store's locking and the sharing of one open TRSUM dataset between updates that
 * queue up. Each thread lists the locks it holds, which lets Lock() refuse a wrong order before it
 * blocks; LockHold removes its entry and unlocks when it goes. LockTrsumUpdate and
 * FinishTrsumUpdate bracket an update: the finishing one may leave the dataset open, and the next
 * outermost taker of the store lock reuses or closes it.
 */
#include "store/tastore.h"

#include <algorithm>

#include "platform/errors.h"
#include "server/status_log.h"

namespace kelvane {

namespace {

// The store locks this thread holds, innermost last (one entry per nested hold).
struct HeldLock {
  const TAStore* store;
  StoreLockKind kind;
};
thread_local std::vector<HeldLock> held_locks;

bool Holds(const TAStore* store, StoreLockKind kind) {
  return std::any_of(held_locks.begin(), held_locks.end(),
                     [&](const HeldLock& h) { return h.store == store && h.kind == kind; });
}

const char* KindName(StoreLockKind kind) {
  switch (kind) {
    case StoreLockKind::kSuspend:
      return "suspend";
    case StoreLockKind::kClerk:
      return "clerk";
    case StoreLockKind::kHappyHour:
      return "happy-hour";
    case StoreLockKind::kCountdown:
      return "countdown";
    case StoreLockKind::kStore:
      return "store";
  }
  return "?";
}

}  // namespace

TAStore::TAStore(TDStore& owner, std::string_view store)
    : owner_(owner), store_(store.substr(0, 3)) {}

TAStore::~TAStore() = default;

FairRecursiveMutex& TAStore::Mutex(StoreLockKind kind) {
  switch (kind) {
    case StoreLockKind::kSuspend:
      return suspend_lock_;
    case StoreLockKind::kClerk:
      return clerk_lock_;
    case StoreLockKind::kHappyHour:
      return happy_hour_lock_;
    case StoreLockKind::kCountdown:
      return countdown_lock_;
    case StoreLockKind::kStore:
      break;
  }
  return store_lock_;
}

TAStore::LockHold TAStore::Lock(StoreLockKind kind) {
  // Suspend, clerk and countdown work may take the store lock inside; the other way round two
  // terminals could each wait for the lock the other holds.
  if ((kind == StoreLockKind::kSuspend || kind == StoreLockKind::kClerk ||
       kind == StoreLockKind::kCountdown) &&
      Holds(this, StoreLockKind::kStore) && !Holds(this, kind)) {
    // Suspend, store, suspend passes because the thread already has the suspend lock; store,
    // suspend raises here, before the mutex is touched.
    throw EKVSServer(std::string("Lock order: the ") + KindName(kind) + " lock of store " + store_ +
                     " is taken after its store lock");
  }
  // Worked out before the push below, after which Holds() would be true even for an outermost
  // hold.
  const bool first = kind == StoreLockKind::kStore && !Holds(this, kind);
  Mutex(kind).lock();
  held_locks.push_back({this, kind});
  LockHold hold(this, kind);
  if (first && trsum_left_open_) {
    trsum_left_open_ = false;
    try {
      tTrSum.Close();
    } catch (const std::exception& e) {
      WriteStatus("???", "Close of " + tTrSum.TableName() + " failed: " + e.what());
    }
  }
  return hold;
}

TAStore::LockHold TAStore::LockTrsumUpdate() {
  if (Holds(this, StoreLockKind::kStore)) {
    LockHold hold = Lock(StoreLockKind::kStore);
    if (!tTrSum.Active()) tTrSum.Open();
    return hold;
  }
  // Goes round Lock(), which would close the dataset left open for this update. The count goes up
  // before the wait so that the holder sees it: with one waiter it reads 1 and may leave the
  // dataset open; this thread then lowers it to 0 and, if nobody else queues, closes the dataset
  // when it finishes.
  trsum_waiting_.fetch_add(1);
  Mutex(StoreLockKind::kStore).lock();
  trsum_waiting_.fetch_sub(1);
  held_locks.push_back({this, StoreLockKind::kStore});
  LockHold hold(this, StoreLockKind::kStore);
  const bool reuse = trsum_left_open_ && tTrSum.Active() &&
                     tTrSum.State() == DataSetState::kBrowse && tTrSum.Filter().empty();
  trsum_left_open_ = false;
  if (!reuse) {
    tTrSum.Close();
    tTrSum.Open();
  }
  return hold;
}

void TAStore::FinishTrsumUpdate(bool ok) {
  if (ok && trsum_waiting_.load() > 0 && tTrSum.Active() &&
      tTrSum.State() == DataSetState::kBrowse) {
    trsum_left_open_ = true;
    return;
  }
  trsum_left_open_ = false;
  tTrSum.Close();
}

TAStore::LockHold::LockHold(TAStore* store, StoreLockKind kind) : store_(store), kind_(kind) {}

TAStore::LockHold::LockHold(LockHold&& other) noexcept : store_(other.store_), kind_(other.kind_) {
  // Leaves the source empty, so its destructor returns early and the mutex is unlocked once.
  other.store_ = nullptr;
}

TAStore::LockHold::~LockHold() {
  if (store_ == nullptr) return;
  // Searches from the newest entry, so each nested hold of one kind drops one entry;
  // std::next(it).base() is the forward iterator to that same entry.
  for (auto it = held_locks.rbegin(); it != held_locks.rend(); ++it) {
    if (it->store == store_ && it->kind == kind_) {
      held_locks.erase(std::next(it).base());
      break;
    }
  }
  store_->Mutex(kind_).unlock();
}

void TAStore::OpenTable() {
  tTable.Open();
  table_cache.Invalidate();
  WriteStatus("???", "TC invalidated after tables opened");
}

void TAStore::OpenClerk() {
  tClerk.Open();
  clerk_cache.Invalidate();
}

}  // namespace kelvane

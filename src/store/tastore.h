#pragma once
// TAStore: one loaded store. It owns the datasets of the store's own tables (each opened for one
// operation and closed again before the operation returns; only a TRSUM update that another one
// waits for hands its open dataset on, see LockTrsumUpdate), the five locks that serialise work
// on them, three small reply caches and the list of held tables. The registry (TDStore) makes
// and frees it; the store services work on it.
//
// Locks. Five re-entrant locks, one per kind of work:
//   store      - TABLE row operations, TRSUM, the PLU table during synchronisation and reindex,
//                the head-office imports;
//   suspend    - everything that reads or writes the SUSPEND table;
//   clerk      - CLERK;
//   happy hour - HAPPYHOUR;
//   countdown  - COUNTDOWN.
// A thread that needs two takes suspend, clerk or countdown before store (countdown work reads
// the PLU table, which the PLU synchronisation and the reindex write under the store lock);
// Lock() refuses the other way round (EKVSServer), so a wrong order shows up as an error reply
// instead of a deadlock between two terminals.
//
// Threads: the services run on connection workers, several at a time; they reach a dataset,
// cache or the hold list only under the lock of its kind (the TABLE dataset, table cache and hold
// list under the store lock, and so on).

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/tabledataset.h"
#include "platform/fair_mutex.h"
#include "server/net/datacache.h"

namespace kelvane {

class TDStore;
class TRxTx;

enum class StoreLockKind { kSuspend, kClerk, kHappyHour, kCountdown, kStore };

class TAStore {
 public:
  // REQUIRES: `store` has three characters. The datasets are prepared by the registry's load.
  TAStore(TDStore& owner, std::string_view store);
  ~TAStore();
  TAStore(const TAStore&) = delete;
  TAStore& operator=(const TAStore&) = delete;

  const std::string& StoreNumber() const { return store_; }
  TDStore& Owner() { return owner_; }

  // One held lock; released when the object goes.
  class LockHold {
   public:
    LockHold(LockHold&& other) noexcept;
    LockHold& operator=(LockHold&&) = delete;
    ~LockHold();

   private:
    friend class TAStore;
    LockHold(TAStore* store, StoreLockKind kind);
    TAStore* store_;
    StoreLockKind kind_;
  };
  // Takes one of the store's locks (re-entrant). Raises EKVSServer when this thread already
  // holds the store lock of this store and asks for its suspend, clerk or countdown lock for the
  // first time. Taking the store lock first (not again) closes a TRSUM dataset that the last
  // TRSUM update left open for the next one.
  LockHold Lock(StoreLockKind kind);
  FairRecursiveMutex& Mutex(StoreLockKind kind);

  // The store lock for a TRSUM update, with the TRSUM dataset open: left open by the update
  // before it when this one was already waiting, else opened. Call FinishTrsumUpdate under the
  // lock when done. Terminals sending many updates at once so share one open of the table and
  // its index; when no update waits, the files are closed as after every other operation.
  LockHold LockTrsumUpdate();
  // Closes the TRSUM dataset unless another TRSUM update waits for the store lock and this one
  // went through (`ok`).
  void FinishTrsumUpdate(bool ok);

  // Open the TABLE / CLERK dataset. Opening the TABLE drops the table cache (with a status-log
  // line), opening CLERK the clerk cache: another program may have changed the table, so a
  // cached reply lives only until the next operation that opens it.
  void OpenTable();
  void OpenClerk();

  // Rebuilds the store's indexes: packs TRSUM, PLU__ and PLUSA (when it exists), removes
  // duplicate transaction-summary sections and builds every index of StoreIndexTable().
  // `requester`: the terminal that asked (progress lines), or null. Returns "" on success, else
  // "Failed to re-build index: <table>". Takes the store lock and the general data module's
  // working dataset for one table at a time, and lets them go between tables.
  std::string ReindexStore(TRxTx* requester);

  // The services, entered through the registry with the store found.
  void Net_Trsum(TRxTx& rx);
  void Net_Table(TRxTx& rx);
  void Net_Clerk(TRxTx& rx);
  void Net_Store(TRxTx& rx);

  // The store's datasets (the PLU update dataset is always opened exclusively).
  TableDataSet tTable, tSuspend, tClerk, tPluSub, tPLUSA, tPluUpdate, tTrSum, tPLU;

  // Finished reply lines: GROUP replies (store lock), clerk lists (clerk lock), countdown
  // summaries (countdown lock).
  TDataCache table_cache, clerk_cache, countdown_cache;
  // "<table name>¦<terminal address>", one per held table (store lock).
  std::vector<std::string> hold_list;

  // Links of the registry's store list (registry lock).
  TAStore* next = nullptr;
  TAStore* prev = nullptr;

 private:
  TDStore& owner_;
  const std::string store_;
  FairRecursiveMutex suspend_lock_, clerk_lock_, happy_hour_lock_, countdown_lock_, store_lock_;
  // TRSUM updates waiting for the store lock; whether the TRSUM dataset was left open for them
  // (store lock).
  std::atomic<int> trsum_waiting_{0};
  bool trsum_left_open_ = false;
};

}  // namespace kelvane

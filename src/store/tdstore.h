#pragma once
// TDStore: the store registry. A store's tables are loaded the first time anything asks for the
// store (a terminal's TRSUM, TABLE, CLERK or STORE request, the pre-load at start-up); the store
// object then lives until the data path changes or the server ends. The registry routes the four
// store services to the store named in field 2 of the request.
//
// Loading a store (all under the registry lock, so two terminals asking for a new store at the
// same moment load it once):
//   - each per-store table is checked against the catalogue with its template's key (created
//     when missing, upgraded when old), must exist afterwards, and has its indexes opened; a
//     table that was created or rebuilt, or an index that cannot be used, asks for a reindex;
//   - SUSP_<n>.DBF loses the lines whose table name was cleared, and is packed;
//   - the PLU update table name is "PLUPD<n>.DBF", or "PLUPD<VALUE>.DBF" when vendex.dbf has a
//     record with SECTION "Store:ID";
//   - when asked for, the store's indexes are rebuilt and the tables looked at once more; a store
//     whose tables still ask for a reindex after that, or whose reindex fails, is not loaded;
//   - tables left busy ("B") by a terminal are released, clerk groups 0 to 9 of the store are
//     completed in CLERKGRP.DBF, and the store's main files must all be there.
// A failed load leaves nothing behind; the next request tries again.
//
// Threads and locks. Store requests run on connection workers; PreloadStore, SetDataPath and the
// server's own reindex on the main thread. Three locks, always taken in this order:
//   1. the use lock: every store request holds it shared for its whole run (Serve), setting the
//      data path holds it exclusively (from pointing the modules at the folder to the pre-load),
//      so no request ever works on a freed store or on a module being re-pointed; a waiting
//      change of data path keeps new requests out until it is done; the reindex of all stores
//      holds it shared too, so the stores it walks stay;
//   2. the registry lock (re-entrant): the store list and a load;
//   3. a store's own locks (TAStore), then the general data module's working dataset.
// The reindex and data-path locks, when held, come before all of them; no store request takes
// them. The long jobs on a store (its reindex, the PLU merge) hold its store lock only for one
// step at a time (a table, a batch of items), so the store's requests are served between steps.
// A store handler must not wait for the main thread while it runs: a change of data path on the
// main thread waits for it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "data/structure_check.h"
#include "dbf/tabledataset.h"
#include "platform/textfmt.h"
#include "server/srvmain.h"
#include "store/plu_marks.h"
#include "store/tastore.h"

namespace kelvane {

class TSrvDM;
class TRxTx;

namespace tdstore {
inline constexpr std::string_view kStoreNumberNeeded = "Store number needed after TRSUM: ";
inline constexpr std::string_view kSetDataPathTitle = "SetDataPath in STORE";
inline constexpr std::string_view kFoundOpenText = "Table unexpectedly found open : ";
inline constexpr std::string_view kLoadFailedTitle = "Sorry";
inline constexpr std::string_view kLoadFailedHead = "* * E R R O R * *";
inline constexpr std::string_view kLoadFailedTail = "Please fix and restart the server.";
inline constexpr std::string_view kReindexStoreText = "Reindex Store : ";
inline constexpr std::string_view kReindexFailedText = "Failed to re-build index: ";
inline constexpr std::string_view kSettingsTable = "vendex.dbf";
inline constexpr std::string_view kStoreIdSection = "Store:ID";
inline constexpr int kClerkGroups = 10;  // groups 0 to 9
}  // namespace tdstore

// Shared for store requests, exclusive for a change of data path; a waiting exclusive holder
// goes before new shared ones. The exclusive holder may take it again, shared or exclusive (the
// main thread pre-loads stores while it sets the data path); a shared holder may not take it again.
class StoreUseLock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  std::thread::id writer_;  // the exclusive holder, or none
  int writer_depth_ = 0;    // its holds, shared ones included
};

class TDStore : public TStoreServices {
 public:
  struct Hooks {
    // A message for the operator (text, caption): load failures without a terminal, tables found
    // open by SetDataPath, packs that failed on the main thread. Empty: the status log and
    // standard error.
    std::function<void(const std::string& text, const std::string& caption)> message_box;
    // A boolean setting of section "DB" of the settings file (CountdownContinue, LocalUpdates),
    // false when unset. Empty: every such setting reads false.
    std::function<bool(std::string_view key)> db_setting;
    // A text for the main window's message list (rows separated by the byte 0xFF), from any
    // thread: the low-stock notices of the countdown. Empty: the status log.
    std::function<void(const std::string& text)> message_list;
    // The local time the store services go by. Empty: Now().
    std::function<DateTime()> clock;
    // Called by the long jobs on a store between two of their steps, when they hold none of the
    // store's locks: the store reindex after each table (`job` "reindex"), the PLU merge after
    // each batch of items ("merge"). Tests stop a job here to see the store serve requests in
    // the middle of it. Empty: nothing.
    std::function<void(TAStore& store, std::string_view job)> between_steps;
    // Whether a terminal's request may make a new store (setting Stores/CreateOnRequest): when
    // false, a request for a store whose TABLE file is missing fails without making anything.
    // The start-up pre-load, which the operator lists, always may. Empty: always (the program
    // sets it; tests and tools make their stores as they go).
    std::function<bool()> create_on_request;
  };

  // `dm`: the general data module (working dataset, structure check hooks, clerk groups).
  explicit TDStore(TSrvDM& dm, Hooks hooks = {});
  ~TDStore() override;  // frees every store
  TDStore(const TDStore&) = delete;
  TDStore& operator=(const TDStore&) = delete;

  // The loaded store with that number, or the store loaded now. On a failed load: with a
  // request context the reply line "STAT¦<message>", without one the operator's message; none
  // is returned. REQUIRES: the caller holds the use lock (shared or exclusive).
  TAStore* FindStore(std::string_view store, TRxTx* rx);
  // The store of the current request line: field 2, trimmed and upper-cased. A number that is
  // not three characters of 0-9 and A-Z gets "STAT¦Store number needed after TRSUM: <line>".
  // REQUIRES: the caller holds the use lock.
  TAStore* StoreFromRequest(TRxTx& rx);

  // Runs `handler` on the store of the request, holding the use lock for the whole run.
  void Serve(TRxTx& rx, const std::function<void(TAStore&, TRxTx&)>& handler);
  void Net_Trsum(TRxTx& rx) override;
  void Net_Table(TRxTx& rx) override;
  void Net_Clerk(TRxTx& rx) override;
  void Net_Store(TRxTx& rx) override;

  // Loads the store named by the first three characters of `text`, without a terminal.
  void PreloadStore(std::string_view text);
  // The loaded stores' numbers, most recently loaded first.
  void ListStores(std::vector<std::string>& list);
  // The store reindex of every loaded store, in list order; the first error stops it and is
  // returned ("" on success). The registry lock is held only to list the stores: requests, and
  // the load of another store, go on meanwhile. REQUIRES: the caller does not hold the use lock
  // shared (it may hold it exclusively).
  std::string ReindexStores(TRxTx* requester);
  // Runs the between_steps hook, if any. REQUIRES: the caller holds none of `store`'s locks.
  void BetweenSteps(TAStore& store, std::string_view job) {
    if (hooks_.between_steps) hooks_.between_steps(store, job);
  }
  // Points the module at `data_path`: every dataset found open is reported and closed; then
  // all stores are freed (after the store requests running now have ended). Main thread.
  // The caller may hold the use lock exclusively (to keep store requests out of the whole
  // setting of the data path).
  void SetDataPath(const std::string& data_path);
  void FreeStores();

  const std::string& DataPath() const { return data_path_; }
  StoreUseLock& UseLock() { return use_lock_; }
  TSrvDM& DataModule() { return dm_; }
  std::thread::id MainThread() const { return main_thread_; }
  // On the main thread: the operator's message; elsewhere only the status log.
  void Message(const std::string& text, const std::string& caption);
  // The hooks; set before the server goes online.
  Hooks& hooks() { return hooks_; }
  bool DbSetting(std::string_view key) const { return hooks_.db_setting && hooks_.db_setting(key); }
  DateTime Clock() const { return hooks_.clock ? hooks_.clock() : Now(); }
  void MessageList(const std::string& text);

  // The stores marked for the PLU change broadcast (STORE PLU, the PLU update turn).
  TPluMarks& PluMarks() { return plu_marks_; }
  // Guards tHappyHour, the one happy-hour dataset of all stores (taken inside a store's
  // happy-hour lock).
  std::mutex& HappyHourTableLock() { return happy_hour_table_lock_; }

  // The templates of the per-store datasets (never opened themselves) and the one happy-hour
  // table of all stores.
  TableDataSet tTrSum, tTable, tSuspend, tClerk, tPLU__, tHappyHour, tPLUSA, tPluSub;

 private:
  std::unique_ptr<TAStore> LoadStore(const std::string& store);
  // Steps of the load (store_load.cc). True when the store's tables ask for a reindex.
  bool OpenSequence(TAStore& s);
  bool PrepareDataset(TAStore& s, TableDataSet& ds, TableDataSet& templ, std::string_view key);
  void CleanSuspendedSales(TAStore& s);
  void NamePluUpdateTable(TAStore& s);
  void ReleaseBusyTables(TAStore& s);
  void CompleteClerkGroups(TAStore& s);
  void CheckStoreFiles(TAStore& s);
  void ReportLoadFailure(const std::string& message);
  void FreeStoresLocked();

  TSrvDM& dm_;
  Hooks hooks_;
  const std::thread::id main_thread_;
  StoreUseLock use_lock_;
  std::recursive_mutex registry_lock_;
  TAStore* first_ = nullptr;  // the store list, most recently loaded first
  std::string data_path_;
  TableStructureCheck checker_;  // the load's own: loads are serialised by the registry lock
  TPluMarks plu_marks_;
  std::mutex happy_hour_table_lock_;
};

// The index files of a store table that the server itself opens, opened on the dataset (which
// is open). False when one cannot be used: the store's indexes are then rebuilt. The consistency
// check of the index files against their table belongs here too.
bool OpenStoreIndexes(TableDataSet& dataset, const std::vector<std::string>& files,
                      std::string_view index_name);

}  // namespace kelvane

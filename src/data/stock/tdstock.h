#pragma once
// TDStock: the stock groups. Stock is kept per store group (stock_names.h), so every store of a
// group shares one stock table (STOCK<g>.DBF with its memo file), one stock log (STLOG<g>.DBF)
// and one update file (STUPD<g>.DBF). A group is loaded the first time anything asks for it (the
// pre-load beside its store at start-up, a STOCK request, the PLU update turn) and then lives,
// as a TAStock, until the data path is set again.
//
// Loading a group (under the list lock, so two requests for a new group load it once):
//   - STOCK<g>.DBF and STOCK<g>.DBT must exist (the stock table is never made by the server);
//   - the stock table and the stock log are checked against the catalogue (the log is created
//     or upgraded there; the stock table has no entry) and opened with their index files; a
//     table that was created or rebuilt, or an index that cannot be opened, asks for the stock
//     reindex, after which the tables are looked at once more; a group that still asks is not
//     loaded.
// A failed load leaves nothing behind: the requester gets "STAT¦<text>", the operator (main
// thread) the "Sorry" message; the next use tries again.
//
// Threads and locks. STOCK requests run on connection workers; the pre-load, the PLU update turn
// and SetDataPath on the main thread; the reindex of all tables on either, under the reindex
// lock. Locks, always in this order: the reindex lock, then the data-path lock (when held), the
// list lock (re-entrant: the list and a load), a group's own lock (its reindex and its update),
// then the general data module's working dataset. SetDataPath frees the groups under the list lock;
// a TAStock pointer stays valid only while the list lock is held or on the main thread between two
// settings of the data path.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "data/structure_check.h"
#include "dbf/tabledataset.h"

namespace kelvane {

class TDStock;
class TRxTx;
class TSrvDM;

namespace tdstock {
inline constexpr std::string_view kStoreNumberNeeded = "Store number needed after STOCK : ";
inline constexpr std::string_view kIncompleteCommand = "Incomplete command after : ";
inline constexpr std::string_view kSetDataPathTitle = "SetDataPath in STORE";
inline constexpr std::string_view kFoundOpenText = "Table unexpectedly found open: ";
inline constexpr std::string_view kLoadFailedTitle = "Sorry";
inline constexpr std::string_view kLoadFailedHead = "* * E R R O R * *";
inline constexpr std::string_view kLoadFailedTail = "Please fix and restart the server.";
inline constexpr std::string_view kReindexStockText = "Reindex Stock : ";
inline constexpr std::string_view kProcessingText = "Processing ";
inline constexpr std::string_view kReindexFailedText = "Failed to re-build index : ";
}  // namespace tdstock

// One loaded stock group.
class TAStock {
 public:
  TAStock(TDStock& owner, std::string group) : owner_(owner), group_(std::move(group)) {}
  TAStock(const TAStock&) = delete;
  TAStock& operator=(const TAStock&) = delete;

  const std::string& Group() const { return group_; }

  // Packs the stock table and the stock log (when there is one) and builds their indexes on the
  // general module's working dataset. `requester`: the terminal that asked (progress lines), or
  // null; `quiet` leaves the progress lines out. Returns "" on success, else
  // "Failed to re-build index : <file>".
  std::string ReindexStock(TRxTx* requester, bool quiet);

  // Merges STUPD<g>.DBF (with its memo file) into the stock table: records whose STKDESCR
  // begins with "!" delete the stock record of their code, the others change it or add it; an
  // empty STKDESCR is passed over. The update files are deleted after a complete pass only.
  // False when there was nothing to apply (either file missing); raises on a failure, which
  // leaves the files in place. Main thread (the PLU update turn).
  bool ApplyStockUpdate();

  // The group's datasets, set up from the templates of TDStock at the load.
  TableDataSet tStock, tStLog, tUpdate;

 private:
  friend class TDStock;
  TDStock& owner_;
  const std::string group_;
  std::recursive_mutex lock_;  // the group's reindex and update
};

class TDStock {
 public:
  struct Hooks {
    // A message for the operator (text, caption), on the main thread only: load failures, tables
    // found open by SetDataPath, packs that failed. Empty: the status log and standard error.
    std::function<void(const std::string& text, const std::string& caption)> message_box;
  };

  // `dm`: the general data module (working dataset, structure check hooks).
  explicit TDStock(TSrvDM& dm, Hooks hooks = {});
  ~TDStock();
  TDStock(const TDStock&) = delete;
  TDStock& operator=(const TDStock&) = delete;

  // The loaded group, or the group loaded now. On a failed load: with a requester the reply
  // line "STAT¦<text>", on the main thread the operator's message; null is returned.
  TAStock* FindStock(const std::string& group, TRxTx* requester);
  // The stock of a store: the group of the first three characters of `store`, no requester.
  TAStock* PreloadStock(std::string_view store);

  // The STOCK service: "STOCK¦<store>¦HELP".
  void Net_Stock(TRxTx& rx);

  // The stock reindex of every loaded group in list order; the first error stops it and is
  // returned ("" on success).
  std::string ReindexStocks(TRxTx* requester);
  // The loaded groups, in list order (ascending).
  std::vector<std::string> ListGroups();

  // Points the module at `data_path`: datasets found open are reported and closed, every group
  // is freed. Main thread.
  void SetDataPath(const std::string& data_path);

  const std::string& DataPath() const { return data_path_; }
  TSrvDM& DataModule() { return dm_; }
  // True on the thread the module was made on (the main thread).
  bool OnMainThread() const { return std::this_thread::get_id() == main_thread_; }
  // On the main thread: the operator's message; elsewhere only the status log.
  void Message(const std::string& text, const std::string& caption);

  // The templates of a group's stock table and stock log (never opened themselves).
  TableDataSet tStock, tStLog;

 private:
  std::unique_ptr<TAStock> LoadStock(const std::string& group);
  // One pass of the set-up (stock_load.cc); true when the tables ask for a reindex.
  bool SetUp(TAStock& s);
  bool PrepareTable(TAStock& s, TableDataSet& ds, TableDataSet& templ, std::string_view key);
  void FreeGroupsLocked();

  TSrvDM& dm_;
  Hooks hooks_;
  const std::thread::id main_thread_;
  std::recursive_mutex list_lock_;
  std::vector<std::unique_ptr<TAStock>> groups_;  // sorted by group id (bytes)
  std::string data_path_;
  TableStructureCheck checker_;  // the load's own: loads are serialised by the list lock
};

}  // namespace kelvane

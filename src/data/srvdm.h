#pragma once
// TSrvDM: the general data module. It owns the datasets of the tables that are not per store
// (sale headers and lines, the shop-wide counters, the store list, clerk groups, the menu, the
// debtors tables), a generic and a working dataset that other parts of the server borrow for
// one-off jobs, and the structure checker. Its jobs:
//   SetDataPath         points every dataset at the data folder (the debtors dataset at the
//                       debtors folder);
//   CheckGeneralTables  checks and upgrades every general table, completes REPORTS.DBF, and
//                       rebuilds the general indexes when a table changed or an index is missing
//                       or damaged, otherwise each index that disagrees with its table;
//   ReindexGeneralData  packs every general table and rebuilds its indexes, with progress lines
//                       to the terminal that asked;
//   NextNumber          the next transaction or take-away number from NEXTRANS.DBF.
//
// Threads: SetDataPath and CheckGeneralTables run on the main thread holding the data-path lock;
// the counters run on any thread and take the data-path lock themselves, so they are serialised
// with each other and with a change of data path. The reindex runs on any thread under the
// reindex lock and takes the data-path lock only around each table it rebuilds, so a counter
// waits for one table's pack and index builds, not for the whole reindex. The working dataset
// tWork is shared by several jobs: BorrowWork hands it out to one job at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "data/structure_check.h"
#include "dbf/serverlock.h"
#include "dbf/tabledataset.h"
#include "platform/program_lock.h"

namespace kelvane {

class TRxTx;

// The data-path lock: one program-wide lock, re-entrant for the thread that holds it. Held while
// the data path is set, by the shop-wide counters and by the general reindex around each table.
ProgramLock& DataPathLock();
// The reindex lock: one program-wide lock, re-entrant, held for the whole of a reindex (of all
// tables, or of the general ones) and while the data path is set, so two reindexes never run at
// once and the folder does not change under one. It keeps no request out: a reindex takes the
// locks that requests wait on (the data-path lock, a store's lock) only around one table at a
// time. Always taken before the data-path lock: taking it while holding only the data-path lock
// raises (ProgramLock's order check). A stop of the server cancels the waits for it.
ProgramLock& ReindexLock();

// The stop of the server: reindexes waiting for the reindex lock end at once (EStopping), and
// running long jobs (the reindexes, the store and stock rebuilds) end at their next table, every
// table they finished or left alone whole. ResumeLongJobs undoes it (tests).
inline constexpr std::string_view kLongJobsStoppedText = "The server is shutting down";
void StopLongJobs();
void ResumeLongJobs();
bool LongJobsStopping();

namespace srvdm {
inline constexpr std::string_view kSetDataPathTitle = "SetDataPath in DATA";
inline constexpr std::string_view kFoundOpenText = "Table unexpectedly found open : ";
inline constexpr std::string_view kDebtorsCheckText = "Debtors check: ";
inline constexpr std::string_view kPosTitle = "POS";
inline constexpr std::string_view kReindexGeneralText = "Reindex General Data";
inline constexpr std::string_view kReindexFailedText = "Failed to re-build index of table ";
inline constexpr std::string_view kProcessingText = "+\xA6Processing ";
inline constexpr std::string_view kDateToDate = "Date To Date";
inline constexpr int kProgressIntervalMs = 1000;
inline constexpr int kLaybyNumberWidth = 9;
}  // namespace srvdm

// One general table the start-up check looks at: its file and its catalogue key.
struct GeneralTable {
  std::string_view file;
  std::string_view key;
};
// The 28 general tables of the data folder, in the order they are checked.
const std::vector<GeneralTable>& GeneralTables();
// The three tables of the debtors folder, in the order they are checked.
const std::vector<GeneralTable>& DebtorsTables();
// The general index files whose presence is checked at start-up (all in the data folder).
const std::vector<std::string_view>& GeneralIndexFiles();

// One index that the general reindex builds.
struct GeneralIndex {
  std::string_view file;
  std::string_view key;
  std::string_view filter;  // empty: none
};
struct GeneralIndexedTable {
  std::string_view table;
  std::vector<GeneralIndex> indexes;
};
// The tables the general reindex packs and indexes, in order, each with its indexes in order.
const std::vector<GeneralIndexedTable>& GeneralIndexTable();
// The table of the general index file `index_file` (name case ignored); empty when unknown.
std::string_view IndexedTableOf(std::string_view index_file);

// The progress handler of long table operations on the working datasets: turns the table
// layer's reports (-1, kind, total) / (kind, position, 0) / (0, 0, 0) into progress lines
// "+¦Processing <file> <percent>%": the start of an operation as 0%, then at most one line a
// second. The 100% line goes out once per file, when its last operation has ended: at Finish,
// or when an operation on another file starts. The time of the last line is shared by every
// operation.
class WorkProgress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(const std::string&)>;

  explicit WorkProgress(Sink sink, Clock clock = nullptr);
  // `file`: the file name the line names.
  void Report(const std::string& file, int code, int current, int total);
  // The file's operations are over: its 100% line, when one is due.
  void Finish();

 private:
  std::string TakePendingLocked();
  static std::string Line(const std::string& file, int64_t percent);

  Sink sink_;
  Clock clock_;
  std::mutex mutex_;
  std::atomic<int> total_{0};  // written under the mutex, read before it
  bool reported_ = false;
  bool finished_ = false;  // the operation's last step was seen
  std::string pending_;    // the file whose 100% line is due
  std::chrono::steady_clock::time_point last_{};
};

enum class GlobalCounter { kTrans, kPizza };

class TSrvDM {
 public:
  struct Hooks {
    // A message for the operator (text, title). Only called on the main thread; on another
    // thread the text goes to the requesting terminal as a progress line instead. Empty: the
    // status log.
    std::function<void(const std::string& message, const std::string& title)> message_box;
    // The structure checker's hooks (progress, backup, questions). Its on_main_thread is
    // filled by the module when empty.
    TableStructureCheck::Hooks check;
    // Clock of the progress thinning (tests); empty: the steady clock.
    WorkProgress::Clock clock;
  };

  // Made on the main thread: that thread is the one message boxes and questions belong to.
  explicit TSrvDM(Hooks hooks = {});
  TSrvDM(const TSrvDM&) = delete;
  TSrvDM& operator=(const TSrvDM&) = delete;

  // Points every dataset at `data_path` and tDebtors at `debtors_path` (empty: the data path).
  // A dataset found open is reported and closed.
  void SetDataPath(const std::string& data_path, const std::string& debtors_path = "");
  const std::string& DataPath() const { return data_path_; }
  const std::string& DebtorsPath() const { return debtors_path_; }

  // The start-up check of the general tables; takes the data-path lock.
  void CheckGeneralTables();

  // Packs every general table and rebuilds its indexes. `requester`: the terminal that asked
  // (progress lines go to it), or null. `quiet` suppresses the progress lines. Returns the
  // failure text, empty on success.
  std::string ReindexGeneralData(TRxTx* requester, bool quiet = false);

  // The next shop-wide number: NUMBER (TRANS, 0 to 999,999,999) or PIZZA (0 to 999) of the one
  // record of NEXTRANS.DBF, incremented under its record lock. Raises on failure.
  int64_t NextNumber(GlobalCounter counter);

  // The folder of the generic dataset: where the remote table commands open their tables.
  std::string GenericFolder() const;

  // The working dataset for one job at a time; the borrower leaves it closed. A job that also
  // needs the data-path lock takes that lock first (the reindex does), never the other way round.
  // The progress of the dataset's long operations goes to `requester`, the terminal of the job
  // that borrows it (null: the display only; `quiet`: nowhere), and only while the lease lives:
  // it is never handed to another job's terminal. Handing it back ends the job's progress (its
  // last file's 100% line).
  class WorkLease {
   public:
    WorkLease(TSrvDM& owner, TRxTx* requester, bool quiet);
    ~WorkLease();
    WorkLease(const WorkLease&) = delete;
    WorkLease& operator=(const WorkLease&) = delete;
    TableDataSet& operator*() const { return owner_->tWork; }
    TableDataSet* operator->() const { return &owner_->tWork; }

   private:
    std::unique_lock<std::mutex> lock_;
    TSrvDM* owner_;
  };
  WorkLease BorrowWork(TRxTx* requester = nullptr, bool quiet = false) {
    return WorkLease(*this, requester, quiet);
  }

  // Not thread-safe: the caller holds the data-path lock.
  TableStructureCheck& Checker() { return checker_; }

  // The datasets of the module (see the table of components in the header comment).
  TableDataSet tGeneric, tWork, tPosSetup, tNexTrans, tPosHead, tPosLine, tRpConsec, tStorList,
      tClerkGroup, tDebtors, tWPosMenu;

 private:
  struct Component {
    const char* name;
    TableDataSet* dataset;
  };
  std::vector<Component> Components();
  bool OnMainThread() const { return std::this_thread::get_id() == main_thread_; }
  void Message(TRxTx* requester, const std::string& text, const std::string& title);
  void CompleteReports();
  void EnsureCounterRecord();
  // Whether a general index file is missing; those of absent tables are not counted (a status-log
  // line names each such table).
  bool GeneralIndexMissing() const;
  // Looks at each general index against its table and rebuilds those that disagree, with a
  // status-log line for each.
  void RebuildDisagreeingIndexes();
  // Status-log lines for general tables whose header and size disagree and for general index
  // files that cannot be used; true when an index is damaged.
  bool ReportDamagedFiles();
  void RightAlignLaybyNumbers(TableDataSet& work);

  Hooks hooks_;
  std::thread::id main_thread_;
  std::string data_path_, debtors_path_;
  mutable std::mutex generic_mutex_;  // tGeneric's folder, read by request workers
  std::mutex work_mutex_;             // one borrower of tWork at a time
  // The terminal of the job holding tWork and whether its progress is shown: set and cleared by
  // its WorkLease, read only by the thread that holds the lease (tWork's progress handler runs
  // on the thread that uses it).
  TRxTx* work_requester_ = nullptr;
  bool work_quiet_ = false;
  WorkProgress progress_;          // tWork's operations
  WorkProgress debtors_progress_;  // tDebtors' (the start-up check, on the main thread)
  TableStructureCheck checker_;
};

// The GLOBAL service: "GLOBAL¦TRANS" and "GLOBAL¦PIZZA" answer "NUMBER¦<n>".
void NetGlobal(TRxTx& rx, TSrvDM& dm);

// Makes a new data folder: the folder, POSSETUP.DBF, every general table (with the fields their
// indexes use), their indexes and the one NEXTRANS.DBF record. Tables that exist already are
// checked and upgraded as at start-up. Raises on failure.
void CreateDataFolder(const std::string& dir, TSrvDM& dm);

}  // namespace kelvane

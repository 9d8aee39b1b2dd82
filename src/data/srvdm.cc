/*
 * Looks after the tables that are not per store: at start-up it checks their structure, adds the
 * records they must have, and repairs or rebuilds their indexes, and while the server runs it
 * hands out shop-wide numbers. CheckGeneralTables drives the start-up work, and what it finds
 * decides between a full ReindexGeneralData and a repair of single indexes. One-off jobs share
 * tWork through a lease that also steers their progress lines. Locks are taken in a fixed order,
 * first the reindex lock, then the data-path lock, then the lease of tWork. SetDataPath must run
 * before the check, the reindex or the counters, which use the folder it stores.
 */
#include "data/srvdm.h"

#include <algorithm>
#include <filesystem>

#include "data/catalogue.h"
#include "dbf/aliaslist.h"
#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/indexcheck.h"
#include "dbf/ntxindex.h"
#include "platform/errors.h"
#include "platform/filenames.h"
#include "platform/strutil.h"
#include "server/metrics.h"
#include "server/net/rxtx.h"
#include "server/status_log.h"

namespace kelvane {

// The lock is made on the first call, which C++ guarantees happens once even with several threads
// calling. Its order number 20 is above the reindex lock's 10, matching the rule that the reindex
// lock is taken first.
ProgramLock& DataPathLock() {
  static ProgramLock lock("data-path", 20);
  return lock;
}

ProgramLock& ReindexLock() {
  static ProgramLock lock("reindex", 10);
  return lock;
}

namespace {
std::atomic<bool> long_jobs_stopping{false};
// The view is over a string literal, so data() ends in a zero and can be used as a C string.
constexpr const char* kStoppingText = kLongJobsStoppedText.data();
}  // namespace

// The flag is set before the waits are cancelled. A thread that gets the reindex lock just before
// the cancel therefore still finds the flag at its first table and ends there.
void StopLongJobs() {
  long_jobs_stopping.store(true);
  ReindexLock().CancelWaits(kStoppingText);
}

void ResumeLongJobs() {
  long_jobs_stopping.store(false);
  ReindexLock().ResumeWaits();
}

bool LongJobsStopping() { return long_jobs_stopping.load(); }

// The second text of each pair is the key handed to the structure checker, not a file name. The
// list is built once and callers get a reference that stays valid for the whole run.
const std::vector<GeneralTable>& GeneralTables() {
  static const std::vector<GeneralTable> kTables = {
      {"ARPAYLOG.DBF", "tPayLog"},    {"AUTOTEXT.DBF", "tAutoText"},
      {"BANKING.DBF", "tBanking"},    {"CLERKGRP.DBF", "tClerkGroup"},
      {"CLUB.DBF", "tClub"},          {"CORDLINE.DBF", "tCordLine"},
      {"HAP_HOUR.DBF", "tHappyHour"}, {"INGENICO.DBF", "tIngenico"},
      {"NEXTRANS.DBF", "tNexTrans"},  {"LAYBYHED.DBF", "tLaybyHed"},
      {"OFF_NAME.DBF", "tOfferName"}, {"OFFERS.DBF", "tOffers"},
      {"POSHEAD.DBF", "tPosHead"},    {"POSLINE.DBF", "tPosLine"},
      {"POSSETUP.DBF", "tPosSetup"},  {"PRNTCODE.DBF", "tPrntCode"},
      {"PRNTPORT.DBF", "tPrntPort"},  {"REPORTS.DBF", "tReports"},
      {"REPPLU.DBF", "tRepPLU"},      {"REPTRSUM.DBF", "tRepTrSum"},
      {"SECURITY.DBF", "tSecurity"},  {"SERIALS.DBF", "tSerials"},
      {"STORLIST.DBF", "tStorList"},  {"SURCHRG.DBF", "tSurcharge"},
      {"TIMESALE.DBF", "tTimeSale"},  {"TRACKER.DBF", "tTracker"},
      {"TRACKLOG.DBF", "tTrackLog"},  {"WPOSMENU.DBF", "tWPOSMenu"},
  };
  return kTables;
}

const std::vector<GeneralTable>& DebtorsTables() {
  static const std::vector<GeneralTable> kTables = {
      {"DEBTORS.DBF", "tDebtors"}, {"INVHEAD.DBF", "tInvHead"}, {"INVLINE.DBF", "tInvLine"}};
  return kTables;
}

// GeneralIndexMissing walks this list, so an index named here forces a full reindex at start-up
// when its file is gone. DORDERNO.NTX and DbtPrice.NTX are built by the reindex but are not looked
// for through this list.
const std::vector<std::string_view>& GeneralIndexFiles() {
  static const std::vector<std::string_view> kFiles = {
      "ACCTNUM.NTX",  "ALLOWING.NTX", "CLUB.NTX",     "INVDATE1.NTX", "INVNUMLN.NTX",
      "INVNUMHD.NTX", "INVOICES.NTX", "LAYBYACC.NTX", "LYBDATE1.NTX", "LYBNUMHD.NTX",
      "POSACNUM.NTX", "POSDATE1.NTX", "POSNUMHD.NTX", "POSNUMLN.NTX", "SERDATE.NTX",
      "SERDESC.NTX",  "SERINNUM.NTX", "SERPROD.NTX",  "SHRTNME.NTX",  "SUR_DATE.NTX",
      "LONGNAME.NTX", "TRACKLOG.NTX", "TRAKHIST.NTX", "TRAKNAME.NTX", "TRAKFNAM.NTX",
      "TRAKNUM.NTX",  "TRAKPHON.NTX", "WPOSMENU.NTX", "ARPAYLOG.NTX", "TRAKADR1.NTX",
      "TRAKADR2.NTX"};
  return kFiles;
}

// A plain search through the index table, for example "posnumhd.ntx" gives "POSHEAD.DBF". The view
// returned points into the static table and does not expire.
std::string_view IndexedTableOf(std::string_view index_file) {
  for (const GeneralIndexedTable& t : GeneralIndexTable()) {
    for (const GeneralIndex& index : t.indexes) {
      if (SameText(index.file, index_file)) return t.table;
    }
  }
  return {};
}

// The reindex, the damage report and the single-index repair all work from this table, so a new
// index is added here once for all three. DTOS turns a date into year, month and day digits, which
// makes text order the same as date order: customer+DTOS(invdate) lists each customer's records by
// date. The $ operator tests whether the left text occurs in the right one, so INVOICES.NTX leaves
// out records whose TR_TYPE contains PAY.
const std::vector<GeneralIndexedTable>& GeneralIndexTable() {
  static const std::vector<GeneralIndexedTable> kTable = {
      {"POSLINE.DBF", {{"POSNUMLN.NTX", "(trsnum)", ""}, {"POSACNUM.NTX", "(code)", ""}}},
      {"POSHEAD.DBF",
       {{"POSDATE1.NTX", "(DTOS(invdate))", ""},
        {"POSNUMHD.NTX", "(number)", ""},
        {"LAYBYACC.NTX", "(layby_acc)", ""}}},
      {"LAYBYHED.DBF",
       {{"LYBDATE1.NTX", "(customer+DTOS(invdate))", ""}, {"LYBNUMHD.NTX", "(number)", ""}}},
      {"DEBTORS.DBF",
       {{"ACCTNUM.NTX", "UPPER(accountnum)", ""},
        {"SHRTNME.NTX", "UPPER(shrtname)", ""},
        {"LONGNAME.NTX", "UPPER(tname)", ""}}},
      {"INVLINE.DBF", {{"INVNUMLN.NTX", "(invnum)", ""}}},
      {"INVHEAD.DBF",
       {{"INVNUMHD.NTX", "(number)", ""},
        {"INVDATE1.NTX", "(customer+DTOS(invdate)+tr_type)", ""},
        {"INVOICES.NTX", "(number)", "!\"PAY\" $ TR_TYPE"},
        {"ALLOWING.NTX", "(customer)", "OWING <> 0"},
        {"DORDERNO.NTX", "Customer + upper(OrderNo)", "val(number) <> 0 .and. !empty(OrderNo)"}}},
      {"WPOSMENU.DBF", {{"WPOSMENU.NTX", "(menu_no+item_no)", ""}}},
      {"CLUB.DBF", {{"CLUB.NTX", "UPPER(CLUB)", ""}}},
      {"TRACKLOG.DBF",
       {{"TRACKLOG.NTX", "UPPER(ACCOUNTNUM)", ""},
        {"TRAKHIST.NTX", "UPPER(ACCOUNTNUM)+DTOS(SALEDATE)", ""}}},
      {"TRACKER.DBF",
       {{"TRAKNUM.NTX", "UPPER(ACCOUNTNUM)", ""},
        {"TRAKFNAM.NTX", "UPPER(FIRSTNAME)", ""},
        {"TRAKNAME.NTX", "UPPER(SURNAME)", ""},
        {"TRAKPHON.NTX", "UPPER(PHONE)", ""},
        {"TRAKADR1.NTX", "UPPER(ADDR1)", ""},
        {"TRAKADR2.NTX", "UPPER(ADDR2)", ""}}},
      {"SERIALS.DBF",
       {{"SERINNUM.NTX", "(INV_NUM)", ""},
        {"SERPROD.NTX", "(USERDEF1)", ""},
        {"SERDESC.NTX", "(USERDEF2)", ""},
        {"SERDATE.NTX", "(SER_DATE)", ""}}},
      {"SURCHRG.DBF", {{"SUR_DATE.NTX", "(DTOS(DATE))", ""}}},
      {"ARPAYLOG.DBF", {{"ARPAYLOG.NTX", "(CUSTOMER)", ""}}},
      {"DBTPRICE.DBF", {{"DbtPrice.NTX", "ACCOUNTNUM + ItemCode", ""}}},
  };
  return kTable;
}

// --- Progress of long table operations -----------------------------------------------------------

WorkProgress::WorkProgress(Sink sink, Clock clock)
    : sink_(std::move(sink)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void WorkProgress::Report(const std::string& file, int code, int current, int total) {
  // The table layer reports every record: most steps are dropped here without the lock or the
  // clock (a line a second needs no finer look than every 64th step).
  if (code > 0 && total == 0 && (current & 63) != 0 &&
      current != total_.load(std::memory_order_relaxed)) {
    return;
  }
  std::string line, finished;
  {
    std::lock_guard lock(mutex_);
    if (code == -1) {
      // The start of an operation: its second value is the kind of work, not a position.
      if (!pending_.empty() && pending_ != file) finished = TakePendingLocked();
      total_ = total;
      current = 0;
      finished_ = false;
    } else if (code == 0 && current == 0 && total == 0) {
      return;  // the end of the operation: its last step has been seen
    }
    // Once the last step has been seen, later reports are ignored until the next start clears the
    // flag.
    if (!finished_) {
      if (current == total_) {
        // A file's 100% line goes out once, when all its operations are done (Finish, or
        // the first operation on another file): a table's pack and each of its indexes count
        // up in turn on the same line.
        finished_ = true;
        if (total_ > 0) pending_ = file;
      } else {
        auto now = clock_();
        // The first line ever goes out at once; after that a second must have passed since the
        // last one. This holds for an operation's 0% too: a start within a second of the previous
        // line shows nothing yet.
        if (!reported_ || now - last_ >= std::chrono::milliseconds(srvdm::kProgressIntervalMs)) {
          // The product is taken in 64 bits because current * 100 would overflow an int above
          // about 21 million records. Position 640 of 1000 gives 64, with fractions cut off.
          if (total_ > 0) line = Line(file, static_cast<int64_t>(current) * 100 / total_);
          last_ = now;
          reported_ = true;
        }
      }
    }
  }
  // The sink is called after the mutex is released, so a slow terminal does not hold up other
  // reports. The old file's 100% goes before any line of the new file.
  if (!finished.empty() && sink_) sink_(finished);
  if (!line.empty() && sink_) sink_(line);
}

// Does nothing when no 100% line is due, so calling it twice is harmless: the reindex calls it
// after each table and the end of the lease calls it again.
void WorkProgress::Finish() {
  std::string finished;
  {
    std::lock_guard lock(mutex_);
    finished = TakePendingLocked();
  }
  if (!finished.empty() && sink_) sink_(finished);
}

// The caller holds mutex_. Taking the line also restarts the one-second interval, so the 0% of a
// file that starts right after it is normally held back.
std::string WorkProgress::TakePendingLocked() {
  if (pending_.empty()) return {};
  std::string line = Line(pending_, 100);
  pending_.clear();
  last_ = clock_();
  reported_ = true;
  return line;
}

std::string WorkProgress::Line(const std::string& file, int64_t percent) {
  return std::string(srvdm::kProcessingText) + file + " " + std::to_string(percent) + "%";
}

// --- The module ----------------------------------------------------------------------------------

namespace {

constexpr const char* kLogSource = "???";

// Where SafePack's failures go: to the operator on the main thread, to the terminal otherwise.
class PackReporter : public SafePackReporter {
 public:
  explicit PackReporter(std::function<void(const std::string&, const std::string&)> show)
      : show_(std::move(show)) {}
  void SafePackFailed(const std::string& title, const std::string& text) override {
    // The arguments change places here: the reporter interface gives the title first, the message
    // function takes the text first. Both are strings, so a mix-up would compile.
    show_(text, title);
  }

 private:
  std::function<void(const std::string&, const std::string&)> show_;
};

void SetupShared(TableDataSet& dataset, std::string_view table = {}) {
  dataset.SetLockProtocol(LockProtocol::ClipLock);
  dataset.SetTranslateASCII(true);
  dataset.SetUseDeleted(false);
  if (!table.empty()) dataset.SetTableName(table);
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

// The thread that constructs the module is remembered as the main thread. The handlers keep a
// pointer to this object, which is why it cannot be copied, and the one for tWork looks up the
// requester and the quiet flag at each line, so it follows whichever lease is current.
TSrvDM::TSrvDM(Hooks hooks)
    : hooks_(std::move(hooks)),
      main_thread_(std::this_thread::get_id()),
      progress_(
          [this](const std::string& line) {
            if (!work_quiet_) TRxTx::SendProgress(work_requester_, line);
          },
          hooks_.clock),
      debtors_progress_([](const std::string& line) { TRxTx::SendProgress(nullptr, line); },
                        hooks_.clock) {
  TableStructureCheck::Hooks check = hooks_.check;
  if (!check.on_main_thread) check.on_main_thread = [this] { return OnMainThread(); };
  checker_.hooks() = std::move(check);

  for (const Component& c : Components()) SetupShared(*c.dataset);
  // tGeneric, tWork and tDebtors get no table name here: the jobs that use the last two name the
  // table each time.
  tPosSetup.SetTableName("POSSETUP.DBF");
  tNexTrans.SetTableName("NEXTRANS.DBF");
  tPosHead.SetTableName("POSHEAD.DBF");
  tPosHead.SetIndexFiles({"POSDATE1.NTX", "POSNUMHD.NTX", "LAYBYACC.NTX"});
  tPosLine.SetTableName("POSLINE.DBF");
  tPosLine.SetIndexFiles({"POSNUMLN.NTX", "POSACNUM.NTX"});
  tRpConsec.SetTableName("RPCONSEC.DBF");
  tStorList.SetTableName("storlist.dbf");
  tClerkGroup.SetTableName("CLERKGRP.DBF");
  tWPosMenu.SetTableName("WPOSMENU.DBF");
  tWPosMenu.SetIndexFiles({"WPOSMENU.NTX"});
  tWPosMenu.SetIndexName("WPOSMENU");
  // Each dataset reports to its own progress: tDebtors is checked on the main thread while a
  // store load on a worker may be using tWork.
  tWork.SetOnStatus([this](int code, int current, int total) {
    progress_.Report(tWork.TableName(), code, current, total);
  });
  tDebtors.SetOnStatus([this](int code, int current, int total) {
    debtors_progress_.Report(tDebtors.TableName(), code, current, total);
  });
}

// The mutex is locked in the initialiser list, before the requester and the quiet flag are
// written, so the previous job's values are not overwritten while it still runs. The mutex is not
// re-entrant: a thread that holds a lease must give it back before it borrows again.
TSrvDM::WorkLease::WorkLease(TSrvDM& owner, TRxTx* requester, bool quiet)
    : lock_(owner.work_mutex_), owner_(&owner) {
  owner.work_requester_ = requester;
  owner.work_quiet_ = quiet;
}

TSrvDM::WorkLease::~WorkLease() {
  try {
    // The last 100% line must go out before the requester is cleared, or it would miss the
    // terminal that asked. The mutex is a member and is released only after this body has run.
    owner_->progress_.Finish();
  } catch (...) {  // a line that cannot be shown does not fail the job
  }
  owner_->work_requester_ = nullptr;
  owner_->work_quiet_ = false;
}

std::vector<TSrvDM::Component> TSrvDM::Components() {
  return {{"tGeneric", &tGeneric},   {"tWork", &tWork},         {"tPosSetup", &tPosSetup},
          {"tNexTrans", &tNexTrans}, {"tPosHead", &tPosHead},   {"tPosLine", &tPosLine},
          {"tRpConsec", &tRpConsec}, {"tStorList", &tStorList}, {"tClerkGroup", &tClerkGroup},
          {"tDebtors", &tDebtors},   {"tWPosMenu", &tWPosMenu}};
}

// Off the main thread only the text is sent and the title is dropped; on it, both are shown or
// logged.
void TSrvDM::Message(TRxTx* requester, const std::string& text, const std::string& title) {
  if (OnMainThread()) {
    if (hooks_.message_box) {
      hooks_.message_box(text, title);
    } else {
      WriteStatus("VCL", title + ": " + text);
    }
    return;
  }
  TRxTx::SendProgress(requester, text);
}

void TSrvDM::SetDataPath(const std::string& data_path, const std::string& debtors_path) {
  std::lock_guard path_lock(DataPathLock());
  data_path_ = data_path;
  debtors_path_ = debtors_path;
  // The debtors folder is the argument if given, otherwise the DEBTORSPATH alias, otherwise the
  // data folder. A blank alias counts as not set.
  if (debtors_path_.empty()) {
    debtors_path_ = AliasList::Find("DEBTORSPATH").value_or(std::string());
    if (IsBlank(debtors_path_)) debtors_path_ = data_path_;
  }
  for (const Component& c : Components()) {
    if (c.dataset->Active()) {
      Message(nullptr, std::string(srvdm::kFoundOpenText) + c.name,
              std::string(srvdm::kSetDataPathTitle));
      c.dataset->Close();
    }
    if (c.dataset == &tDebtors) continue;
    // Request threads read this folder through GenericFolder without the data-path lock, so the
    // change is made under the mutex that they take. The other datasets need only the data-path
    // lock.
    if (c.dataset == &tGeneric) {
      std::lock_guard lock(generic_mutex_);
      c.dataset->SetDatabaseName(data_path_);
    } else {
      c.dataset->SetDatabaseName(data_path_);
    }
  }
  tDebtors.SetDatabaseName(debtors_path_);
}

// Returns a copy made under the mutex, so the caller's text stays whole when the folder changes
// afterwards.
std::string TSrvDM::GenericFolder() const {
  std::lock_guard lock(generic_mutex_);
  return tGeneric.Folder();
}

void TSrvDM::CheckGeneralTables() {
  // The check may end in a reindex, which takes the reindex lock: it comes first.
  std::lock_guard reindex_lock(ReindexLock());
  std::lock_guard path_lock(DataPathLock());
  bool changed = false;
  {
    // The lease lives only in this block. CompleteReports and the reindex below borrow tWork
    // themselves and would wait on this thread's own lease if it were still held.
    WorkLease work = BorrowWork();
    for (const GeneralTable& t : GeneralTables()) {
      work->Close();
      work->SetDatabaseName(data_path_);
      work->SetTableName(t.file);
      try {
        if (checker_.CheckTableStructure(*work, t.key)) changed = true;
      } catch (const std::exception& e) {
        // One table that cannot be checked does not stop the others; the terminals find out
        // when they use it, the operator reads why here.
        WriteStatus(kLogSource, "Check of " + std::string(t.file) + " failed: " + e.what());
        Message(nullptr, std::string(t.file) + ": " + e.what(), std::string(srvdm::kPosTitle));
      }
      work->Close();
    }
  }
  // One try covers the whole loop, so the first debtors table that fails ends the check of those
  // after it; the general tables above are each caught on their own.
  try {
    for (const GeneralTable& t : DebtorsTables()) {
      tDebtors.Close();
      tDebtors.SetTableName(t.file);
      if (checker_.CheckTableStructure(tDebtors, t.key)) changed = true;
      tDebtors.Close();
    }
  } catch (const std::exception& e) {
    tDebtors.Close();
    Message(nullptr, std::string(srvdm::kDebtorsCheckText) + e.what(),
            std::string(srvdm::kPosTitle));
  }

  // Runs after the structure check, since a counters table made by that check still needs its
  // record.
  try {
    EnsureCounterRecord();
  } catch (const std::exception& e) {
    WriteStatus(kLogSource, "NEXTRANS.DBF: " + std::string(e.what()));
  }
  try {
    CompleteReports();
  } catch (const std::exception& e) {
    WriteStatus(kLogSource, "REPORTS.DBF: " + std::string(e.what()));
  }

  // Called on its own line rather than inside the condition below, where a changed table would
  // skip the call and its status-log lines with it.
  bool damaged = ReportDamagedFiles();
  if (changed || damaged || GeneralIndexMissing()) {
    // Both locks are already held and are taken again inside, which works because they are
    // re-entrant. A full reindex rebuilds each index of the tables it finds, so the repair of
    // single indexes is needed only in the other branch.
    std::string error = ReindexGeneralData(nullptr, false);
    if (!error.empty()) WriteStatus(kLogSource, error);
  } else {
    RebuildDisagreeingIndexes();
  }
}

void TSrvDM::RebuildDisagreeingIndexes() {
  // A writer killed between a record and its index update leaves the record without its entry:
  // each index that no longer agrees with its table is rebuilt on its own.
  for (const GeneralIndexedTable& t : GeneralIndexTable()) {
    std::string table_path = JoinPath(data_path_, t.table);
    if (!FileExistsCi(table_path)) continue;
    std::vector<std::string> files;
    for (const GeneralIndex& index : t.indexes) files.emplace_back(index.file);
    // Caught per table, so one that cannot be examined is logged and the next is still tried.
    // Within a table, a failed rebuild comes back as text in r.error instead of as an exception.
    try {
      for (const IndexRepair& r : CheckAndRebuildIndexes(ResolvePath(table_path), files)) {
        std::string line = "Index " + r.index + " of " + std::string(t.table) +
                           " does not agree with its table (" + r.reason + ")";
        WriteStatus(kLogSource, r.error.empty() ? line + "; it was rebuilt"
                                                : line + "; rebuilding it failed: " + r.error);
      }
    } catch (const std::exception& e) {
      WriteStatus(kLogSource, "Indexes of " + std::string(t.table) + " not checked: " + e.what());
    }
  }
}

void TSrvDM::CompleteReports() {
  WorkLease work = BorrowWork();
  work->Close();
  work->SetDatabaseName(data_path_);
  work->SetTableName("REPORTS.DBF");
  if (!FileExistsCi(work->FullPath())) return;
  work->Open();
  try {
    // Only a table with exactly five records gets the extra line. After that it has six, so later
    // starts leave it alone, as they do a table of any other length.
    if (work->RecordCount() == 5) {
      work->Append();
      work->FieldByName("RNAME").SetAsString(srvdm::kDateToDate);
      work->Post();
    }
  } catch (...) {
    // The dataset is closed on the failure path too, because a lease must hand tWork back closed.
    work->Close();
    throw;
  }
  work->Close();
}

void TSrvDM::EnsureCounterRecord() {
  // The shop-wide numbers live in the first record; a counters table made new has none yet.
  TableDataSet& t = tNexTrans;
  if (!FileExistsCi(t.FullPath())) return;
  t.Open();
  try {
    t.First();
    // End of file straight after First means that no record is visible. The record added starts at
    // zero, so the first number NextNumber hands out from it is 1.
    if (t.Eof()) {
      t.Append();
      t.FieldByName("NUMBER").SetAsInteger(0);
      t.FieldByName("PIZZA").SetAsInteger(0);
      t.Post();
      WriteStatus(kLogSource,
                  "NEXTRANS.DBF had no record; one was added with NUMBER 0 and PIZZA 0");
    }
  } catch (...) {
    t.Close();
    throw;
  }
  t.Close();
}

bool TSrvDM::ReportDamagedFiles() {
  // Tables and indexes are written by the terminals and other programs too, and a machine that
  // lost power leaves files cut short. A table is read as the whole records its file holds (its
  // header's count aside); a damaged general index is rebuilt by the reindex that follows.
  bool index_damaged = false;
  for (const GeneralIndexedTable& t : GeneralIndexTable()) {
    std::string folder = data_path_;
    std::string table_path = JoinPath(folder, t.table);
    if (!FileExistsCi(table_path)) continue;
    table_path = ResolvePath(table_path);
    DbfTable table;
    try {
      table.Open(table_path, true, false);
    } catch (const std::exception& e) {
      WriteStatus(kLogSource, std::string(t.table) + " cannot be read: " + e.what());
      // The indexes of a table that cannot be opened are not looked at, so such a table does not
      // by itself cause a reindex.
      continue;
    }
    const uint64_t stated = table.StatedRecordCount();
    const uint64_t size = std::filesystem::file_size(table_path);
    // The sizes are unsigned, so a file shorter than its own header would give a huge number
    // without this test; it counts as having no body.
    const uint64_t body = size > table.HeaderLength() ? size - table.HeaderLength() : 0;
    const uint64_t whole = table.RecordCount();
    // With a header of 100 bytes, records of 50 and a file of 480, the body is 380 bytes: 7 whole
    // records and 30 bytes of an eighth, which is reported. A file of 451 bytes leaves 1 byte
    // over, which is normal.
    const uint64_t rest = body - whole * table.RecordLength();
    if (stated != whole || rest > 1) {  // one byte after the records is the end-of-file mark
      WriteStatus(
          kLogSource,
          std::string(t.table) + ": the header counts " + std::to_string(stated) +
              " records, the file holds " + std::to_string(whole) + " whole records" +
              (rest > 1 ? " and " + std::to_string(rest) + " bytes of a cut-short one" : "") +
              "; it is read as " + std::to_string(whole) + " records");
    }
    for (const GeneralIndex& index : t.indexes) {
      std::string path = JoinPath(folder, index.file);
      if (!FileExistsCi(path)) continue;  // missing: reindexed anyway
      path = ResolvePath(path);
      std::string problem;
      try {
        // The size is tested first because it gives a plain reason. Otherwise the index is opened
        // only to see whether that raises, and the exception's text becomes the reason.
        if (std::filesystem::file_size(path) % NtxIndex::kPageSize != 0) {
          problem = "its size is not a whole number of pages";
        } else {
          NtxIndex::Open(table, path);
        }
      } catch (const std::exception& e) {
        problem = e.what();
      }
      if (!problem.empty()) {
        WriteStatus(kLogSource, "Index " + std::string(index.file) + " of " + std::string(t.table) +
                                    " is damaged (" + problem +
                                    "); the general indexes are rebuilt");
        index_damaged = true;
      }
    }
    table.Close();
  }
  return index_damaged;
}

bool TSrvDM::GeneralIndexMissing() const {
  // The index files of a table that is not there are not missing: the reindex would only skip
  // that table again (at every start).
  std::vector<std::string_view> absent;
  // The first missing file settles the answer and ends the search, so absent tables further down
  // the list then get no line. A table with several indexes is noted once: DEBTORS.DBF has three
  // but is logged a single time.
  bool missing = false;
  for (std::string_view file : GeneralIndexFiles()) {
    std::string_view table = IndexedTableOf(file);
    if (!table.empty() && !FileExistsCi(JoinPath(data_path_, table))) {
      if (std::find(absent.begin(), absent.end(), table) == absent.end()) absent.push_back(table);
      continue;
    }
    if (!FileExistsCi(JoinPath(data_path_, file))) {
      missing = true;
      break;
    }
  }
  for (std::string_view table : absent) {
    WriteStatus(kLogSource, "No " + std::string(table) + " in " + data_path_ +
                                ": its index files are not looked for");
  }
  return missing;
}

// Pads short numbers on the left to nine characters, so "1234" becomes five blanks and 1234, and
// text order then agrees with numeric order. A blank field pads to nine blanks, which trim back to
// the empty text that was stored, so it is not rewritten.
void TSrvDM::RightAlignLaybyNumbers(TableDataSet& work) {
  TableField& number = work.FieldByName("NUMBER");
  for (work.First(); !work.Eof(); work.Next()) {
    std::string stored = number.AsString();  // without its trailing blanks
    std::string text(Trim(stored));
    if (text.size() < static_cast<size_t>(srvdm::kLaybyNumberWidth)) {
      text = PadLeft(text, srvdm::kLaybyNumberWidth);
    }
    // Trailing blanks are how the field is stored anyway: only a move to the right is a change.
    if (TrimRight(text) != stored) {
      work.Edit();
      number.SetAsString(text);
      work.Post();
    }
  }
}

std::string TSrvDM::ReindexGeneralData(TRxTx* requester, bool quiet) {
  auto progress = [&](std::string_view text) {
    if (!quiet) TRxTx::SendProgress(requester, text);
  };
  progress(srvdm::kReindexGeneralText);

  std::string error;
  // The lock is deferred so that it is taken inside the try: a server stop cancels the wait by
  // raising, and the caller gets that as an ordinary failure text.
  std::unique_lock reindex_lock(ReindexLock(), std::defer_lock);
  try {
    reindex_lock.lock();
  } catch (const EStopping& e) {
    return e.what();  // the server stops: a reindex that has not begun does not begin
  }
  PackReporter reporter(
      [&](const std::string& text, const std::string& title) { Message(requester, text, title); });
  for (const GeneralIndexedTable& table : GeneralIndexTable()) {
    const std::string current(table.table);
    if (LongJobsStopping()) {  // every table is whole between two tables
      error = kStoppingText;
      break;
    }
    // One table at a time: the counters (NEXTRANS.DBF is one of these tables) wait for this
    // table's pack and index builds only.
    std::lock_guard path_lock(DataPathLock());
    WorkLease work = BorrowWork(requester, quiet);
    try {
      work->Close();
      work->SetDatabaseName(data_path_);
      work->SetTableName(table.table);
      if (!FileExistsCi(work->FullPath())) {
        // Nothing to index: the table is not part of this installation.
        progress(current + " not found");
        WriteStatus(kLogSource, "Reindex: " + current + " not found in " + data_path_);
        continue;
      }
      progress(current);
      std::vector<std::string> index_files;
      for (const GeneralIndex& index : table.indexes) index_files.emplace_back(index.file);
      // The pack comes before the index builds because NTX entries hold record numbers, and
      // removing deleted records changes those.
      SafePackWithIndexes(*work, index_files, &reporter);
      work->Open();
      work->OpenIndexes("", "");
      // Done before the indexes are built, so LYBNUMHD.NTX, keyed on NUMBER, is made from the
      // final values.
      if (SameText(table.table, "LAYBYHED.DBF")) RightAlignLaybyNumbers(*work);
      for (const GeneralIndex& index : table.indexes) {
        // The filter goes before the key here, the reverse of their order in GeneralIndex. An
        // empty filter means every record is indexed.
        work->CreateIndex(index.file, "", false, true, index.filter, index.key);
      }
      work->Close();
      progress_.Finish();  // one 100% line for the table, its pack and all its indexes
    } catch (const std::exception& e) {
      // The first failure ends the run: earlier tables stay rebuilt and later ones are not
      // touched. An error while closing is swallowed so that it cannot replace the one being
      // returned.
      error = std::string(srvdm::kReindexFailedText) + Quoted(current) +
              ". Error message: " + Quoted(e.what());
      try {
        work->Close();
      } catch (...) {
      }
      break;
    }
  }
  return error;
}

// The table is opened and closed for each number. The data-path lock keeps the server's own
// threads apart, and the record lock is for other programs that use the same file.
int64_t TSrvDM::NextNumber(GlobalCounter counter) {
  std::lock_guard path_lock(DataPathLock());
  TableDataSet& t = tNexTrans;
  try {
    t.Open();
    t.First();
    if (t.Eof()) throw EKVSServer("No record in " + t.TableName());
    // Locked before the value is read, so that no other program can take the same number between
    // the read and the write.
    ServerLock(t);
    t.Edit();
    TableField& field = t.FieldByName(counter == GlobalCounter::kTrans ? "NUMBER" : "PIZZA");
    int64_t value = field.AsInteger() + 1;
    // The number after 999999999 for TRANS, or after 999 for PIZZA, is 0, and that 0 is stored and
    // handed out like any other.
    if (counter == GlobalCounter::kTrans ? value > 999999999 : value >= 1000) value = 0;
    field.SetAsInteger(value);
    t.Post();
    t.UnlockTable();
    t.Close();
    return value;
  } catch (...) {
    // A second error while closing is dropped, so the caller sees the one that stopped the count.
    try {
      if (t.Active()) t.Close();
    } catch (...) {
    }
    throw;
  }
}

void NetGlobal(TRxTx& rx, TSrvDM& dm) {
  // \xA6 is the field separator of the protocol. The literal is split after it because the f of
  // fMain is a hexadecimal digit and would otherwise be read as part of the escape.
  if (!rx.RequireParams(2,
                        "STAT\xA6"
                        "fMain.Net_Global - "))
    return;
  // Matched exactly, so a request in lower case falls through to the last branch, which echoes the
  // request line.
  std::string what = rx.GetParam(2);
  GlobalCounter counter;
  std::string where;
  if (what == "TRANS") {
    counter = GlobalCounter::kTrans;
    where =
        "STAT\xA6"
        "fMain.Global_Trans - ";
  } else if (what == "PIZZA") {
    counter = GlobalCounter::kPizza;
    where =
        "STAT\xA6"
        "fMain.Global_Pizza - ";
  } else {
    rx.AddReply(
        "STAT\xA6"
        "fMain.Net_Global - " +
        rx.CurrentLine());
    return;
  }
  try {
    int64_t n = dm.NextNumber(counter);
    // Reached only when NextNumber has returned, so failed requests are not counted. A request
    // that fails there gets the service's prefix and the error text, without the OK.
    CountGlobalNumberHandedOut();
    rx.AddReply("NUMBER\xA6" + std::to_string(n));
    rx.ReplyOK();
  } catch (const std::exception& e) {
    rx.AddReply(where + e.what());
  }
}

void CreateDataFolder(const std::string& dir, TSrvDM& dm) {
  std::filesystem::create_directories(dir);
  // Both locks are held from the first file to the end of the check. The reindex lock has to be
  // first, because CheckGeneralTables takes it again and would raise if only the data-path lock
  // were held.
  std::lock_guard reindex_lock(ReindexLock());
  std::lock_guard path_lock(DataPathLock());
  auto create = [&](std::string_view file, const std::vector<std::string_view>& defs) {
    std::string path = JoinPath(dir, file);
    RecoverInterruptedRebuild(path);  // a rebuild's finished copy is kept, not made anew
    // An existing table is left as it is at this point; the check at the end brings it up to date.
    if (FileExistsCi(path)) return;
    std::vector<DbfFieldDef> fields;
    for (std::string_view def : defs) fields.push_back(*ParseFieldDef(def));
    DbfBuilder::Create(path, DbfKind::Clipper, fields);
  };
  create("POSSETUP.DBF", FindCatalogueEntry("tPosSetup")->required);
  // The tables without a catalogue entry that the general reindex indexes.
  for (const UncataloguedTable& t : UncataloguedGeneralTables()) create(t.file, t.fields);
  // The folder is given for both paths, so the DEBTORSPATH alias is not consulted and the debtors
  // tables belong to the new folder as well. It must come before the check, which works on the
  // path set here.
  dm.SetDataPath(dir, dir);
  dm.CheckGeneralTables();
}

}  // namespace kelvane

// The store reindex: TRSUM, PLU__ and PLUSA packed and every index of StoreIndexTable() built
// from its key expression, with duplicate transaction-summary sections removed. Progress lines go
// to the terminal that asked (and to the activity log on the main thread); the building itself
// reports through the working dataset's progress handler.

#include "data/srvdm.h"
#include "dbf/serverlock.h"
#include "platform/filenames.h"
#include "platform/strutil.h"
#include "server/net/rxtx.h"
#include "server/status_log.h"
#include "store/store_names.h"
#include "store/tdstore.h"

namespace kelvane {

namespace {

// A table that cannot be packed is still indexed; the operator (main thread) or the terminal
// that asked is told.
class StorePackReporter : public SafePackReporter {
 public:
  StorePackReporter(TDStore& owner, TRxTx* requester, bool main_thread)
      : owner_(owner), requester_(requester), main_thread_(main_thread) {}
  void SafePackFailed(const std::string& title, const std::string& text) override {
    if (main_thread_) {
      owner_.Message(text, title);
    } else {
      WriteStatus("???", title + ": " + text);
      TRxTx::SendProgress(requester_, text);
    }
  }

 private:
  TDStore& owner_;
  TRxTx* requester_;
  bool main_thread_;
};

// Removes repeated transaction-summary sections. A section is CATEG (blanks removed at both
// ends) with NUMBR right-aligned in five characters; of several records of one section in a row
// (record order) the first stays.
void RemoveDuplicateSections(TableDataSet& work) {
  work.SetIndexName("");
  TableField& categ = work.FieldByName("CATEG");
  TableField& numbr = work.FieldByName("NUMBR");
  std::string last;
  work.First();
  while (!work.Eof()) {
    std::string key = std::string(Trim(categ.AsString())) + PadLeft(numbr.AsString(), 5);
    if (key == last) {
      work.Delete();  // moves on to the next record
    } else {
      last = std::move(key);
      work.Next();
    }
  }
}

}  // namespace

std::string TAStore::ReindexStore(TRxTx* requester) {
  TRxTx::SendProgress(requester, std::string(tdstore::kReindexStoreText) + store_);
  TSrvDM& dm = owner_.DataModule();
  StorePackReporter reporter(owner_, requester, std::this_thread::get_id() == owner_.MainThread());
  bool first = true;
  for (const StoreIndexedTable& table : StoreIndexTable()) {
    if (!first) owner_.BetweenSteps(*this, "reindex");
    first = false;
    // A stopping server ends the rebuild here, between two tables, each of them whole.
    if (LongJobsStopping()) return std::string(kLongJobsStoppedText);
    // One table at a time under the store lock: the store's requests wait for this table's pack
    // and index builds, not for the whole store. Between tables every table is whole; one cut
    // off inside its step has its indexes checked and rebuilt at the next start.
    LockHold hold = Lock(StoreLockKind::kStore);
    TSrvDM::WorkLease work = dm.BorrowWork(requester);
    try {
      work->Close();
      work->SetDatabaseName(owner_.DataPath());
      work->SetTableName(StoreFileName(table.table, store_));
      const bool optional = SameText(table.table, "PLUSA100.DBF");
      if (optional && !FileExistsCi(work->FullPath())) continue;
      TRxTx::SendProgress(requester, "\t" + work->TableName());
      std::vector<std::string> index_files;
      for (const StoreIndexedTable::Index& index : table.indexes) {
        index_files.push_back(StoreFileName(index.file, store_));
      }
      SafePackWithIndexes(*work, index_files, &reporter);
      work->Open();
      work->OpenIndexes("", "");
      for (const StoreIndexedTable::Index& index : table.indexes) {
        work->CreateIndex(StoreFileName(index.file, store_), "", false, true, "", index.key);
      }
      if (SameText(table.table, "TRSUM100.DBF")) RemoveDuplicateSections(*work);
      work->OpenIndexes("", "");
      work->Close();
    } catch (const std::exception& e) {
      std::string error = std::string(tdstore::kReindexFailedText) + work->TableName();
      WriteStatus("???", error + " (" + e.what() + ")");
      try {
        work->Close();
      } catch (...) {
      }
      return error;
    }
  }
  return std::string();
}

}  // namespace kelvane

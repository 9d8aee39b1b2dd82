// The stock reindex of one group: the stock table and the stock log packed and their indexes
// built from their keys on the general module's working dataset. Progress lines go to the
// terminal that asked (and to the activity log on the main thread); the building itself reports
// through the working dataset's progress handler.

#include "data/srvdm.h"
#include "data/stock/stock_names.h"
#include "data/stock/tdstock.h"
#include "dbf/serverlock.h"
#include "platform/filenames.h"
#include "server/net/rxtx.h"
#include "server/status_log.h"

namespace kelvane {

namespace {

// A table that cannot be packed is still indexed; the operator (main thread) or the terminal
// that asked is told.
class StockPackReporter : public SafePackReporter {
 public:
  StockPackReporter(TDStock& owner, TRxTx* requester) : owner_(owner), requester_(requester) {}
  void SafePackFailed(const std::string& title, const std::string& text) override {
    if (owner_.OnMainThread()) {
      owner_.Message(text, title);
    } else {
      WriteStatus("???", title + ": " + text);
      TRxTx::SendProgress(requester_, text);
    }
  }

 private:
  TDStock& owner_;
  TRxTx* requester_;
};

}  // namespace

std::string TAStock::ReindexStock(TRxTx* requester, bool quiet) {
  if (!quiet) TRxTx::SendProgress(requester, std::string(tdstock::kReindexStockText) + group_);
  std::lock_guard hold(lock_);
  StockPackReporter reporter(owner_, requester);
  TSrvDM::WorkLease work = owner_.DataModule().BorrowWork(requester, quiet);
  std::string error;
  try {
    bool first = true;
    for (const StockIndexedTable& table : StockIndexTable()) {
      // A stopping server ends the rebuild here, between two tables, each of them whole.
      if (LongJobsStopping()) return std::string(kLongJobsStoppedText);
      work->Close();
      work->SetDatabaseName(owner_.DataPath());
      work->SetIndexFiles({});
      work->SetIndexName("");
      work->SetTableName(StockFileName(table.table, group_));
      if (first) {
        if (!quiet) {
          TRxTx::SendProgress(requester, std::string(tdstock::kProcessingText) + work->TableName());
        }
      } else {
        // A group without its stock log (removed since the load) is indexed without it.
        if (!FileExistsCi(work->FullPath())) continue;
        if (!quiet) TRxTx::SendProgress(requester, "\t" + work->TableName());
      }
      first = false;
      std::vector<std::string> index_files;
      for (const StockIndexedTable::Index& index : table.indexes) {
        index_files.push_back(StockFileName(index.file, group_));
      }
      SafePackWithIndexes(*work, index_files, &reporter);
      work->Open();
      work->OpenIndexes("", "");
      for (const StockIndexedTable::Index& index : table.indexes) {
        work->CreateIndex(StockFileName(index.file, group_), "", false, true, "", index.key);
      }
      work->OpenIndexes("", "");
      work->Close();
    }
  } catch (const std::exception& e) {
    error = std::string(tdstock::kReindexFailedText) + work->TableName();
    WriteStatus("???", error + " (" + e.what() + ")");
    try {
      work->Close();
    } catch (...) {
    }
  }
  return error;
}

}  // namespace kelvane

// Loading a stock group: its files checked, its tables checked against the catalogue and opened
// with their indexes, the stock reindex when they ask for it. Runs under the list lock; the group
// is not in the list yet, so nothing else can reach it.

#include <system_error>

#include "data/stock/stock_names.h"
#include "data/stock/tdstock.h"
#include "platform/errors.h"
#include "platform/filenames.h"
#include "server/status_log.h"

namespace kelvane {

namespace {

std::string JoinIndexList(const std::vector<std::string>& files) {
  std::string list;
  for (const std::string& f : files) {
    if (!list.empty()) list += ',';
    list += f;
  }
  return list;
}

}  // namespace

std::unique_ptr<TAStock> TDStock::LoadStock(const std::string& group) {
  if (group.size() != kGroupLength) {
    throw EKVSServer("\"" + group + "\" is not a stock group of three characters");
  }
  for (std::string_view templ : {tStock.TableName(), std::string(kStockMemoTemplate)}) {
    std::string name = StockFileName(templ, group);
    if (!FileExistsCi(JoinPath(data_path_, name))) {
      throw EKVSServer("File \"" + name + "\" not found!\r\nWill not load store " + group);
    }
  }
  auto s = std::make_unique<TAStock>(*this, group);
  // The tables may ask for a reindex once; tables that still ask right after it would make the
  // load rebuild the indexes for ever.
  for (bool reindexed = false;; reindexed = true) {
    if (!SetUp(*s)) break;
    if (reindexed) {
      throw EKVSServer("The stock indexes of group " + group +
                       " still cannot be opened after they were rebuilt");
    }
    std::string error = s->ReindexStock(nullptr, false);
    if (!error.empty()) throw EKVSServer(error);
  }
  return s;
}

bool TDStock::SetUp(TAStock& s) {
  bool needs_reindex = false;
  needs_reindex |= PrepareTable(s, s.tStock, tStock, "tStock");
  needs_reindex |= PrepareTable(s, s.tStLog, tStLog, "tStLog");
  TableDataSet& update = s.tUpdate;
  update.Close();
  update.SetLockProtocol(LockProtocol::ClipLock);
  update.SetDatabaseName(data_path_);
  update.SetTableName(StockUpdateFile(s.Group()));
  return needs_reindex;
}

bool TDStock::PrepareTable(TAStock& s, TableDataSet& ds, TableDataSet& templ,
                           std::string_view key) {
  const std::string& group = s.Group();
  ds.Close();
  ds.SetExclusive(false);
  ds.SetLockProtocol(LockProtocol::ClipLock);
  ds.SetDatabaseName(data_path_);
  ds.SetUseDeleted(templ.UseDeleted());
  ds.SetTableName(StockFileName(templ.TableName(), group));
  ds.SetIndexName("");
  ds.SetIndexFiles({});
  std::vector<std::string> index_files;
  for (const std::string& f : templ.IndexFiles()) index_files.push_back(StockFileName(f, group));
  const std::string order = StockFileName(templ.IndexName(), group);

  bool needs_reindex;
  try {
    needs_reindex = checker_.CheckTableStructure(ds, key);
  } catch (const std::system_error& e) {
    throw EKVSServer(ds.TableName() + ": " + e.what());
  }
  if (!FileExistsCi(ds.FullPath())) {
    throw EKVSServer("File " + ds.TableName() + " does not exist for store " + group);
  }
  ds.Open();
  try {
    ds.OpenIndexes(JoinIndexList(index_files), order);
  } catch (const std::exception& e) {
    // A missing or unreadable index is not an error of the load: the reindex makes it new.
    LogVerbose("???", ds.TableName() + ": " + e.what() + "; the stock group is reindexed");
    needs_reindex = true;
  }
  ds.Close();
  // Kept for the group's own work, which opens the table with its indexes in this order.
  ds.SetIndexFiles(index_files);
  ds.SetIndexName(order);
  return needs_reindex;
}

}  // namespace kelvane

// The head-office imports of one store, as its PLU update turn runs them (data/import). The
// importers write through datasets of their own, set up like the store's and the general data
// module's, so that no dataset object is shared with a connection worker, and with every index
// file the terminals keep for the table (as the store's own TRSUM dataset does).

#include "data/import/hq_importer.h"
#include "data/srvdm.h"
#include "dbf/tabledataset.h"
#include "platform/filenames.h"
#include "platform/strutil.h"
#include "store/store_names.h"
#include "store/tastore.h"
#include "store/tdstore.h"

namespace kelvane {

namespace {

// `to` set up as `from` (closed), with the table's other index files that exist added.
void SetUpLike(const TableDataSet& from, TableDataSet& to) {
  to.SetLockProtocol(from.Protocol());
  to.SetDatabaseName(from.DatabaseName());
  to.SetTableName(from.TableName());
  to.SetTranslateASCII(from.TranslateASCII());
  to.SetUseDeleted(from.UseDeleted());
  to.SetAutoFlush(from.AutoFlush());
  std::vector<std::string> files = from.IndexFiles();
  for (const IndexDefinition& d : TableIndexDefinitions(from.TableName())) {
    bool listed = false;
    for (const std::string& f : files) listed = listed || SameText(f, d.file);
    if (!listed && FileExistsCi(JoinPath(to.Folder(), d.file))) files.push_back(d.file);
  }
  to.SetIndexFiles(files);
  to.SetIndexName(from.IndexName());
}

}  // namespace

bool RunHeadOfficeImports(TAStore& store, std::string* failure) {
  try {
    auto hold = store.Lock(StoreLockKind::kStore);
    TDStore& registry = store.Owner();
    TSrvDM& dm = registry.DataModule();
    HqImportSetup setup;
    setup.data_folder = registry.DataPath();
    setup.store = store.StoreNumber();
    setup.store_lock = &store.Mutex(StoreLockKind::kStore);
    TableDataSet trsum, plu, menu, groups;
    SetUpLike(store.tTrSum, trsum);
    SetUpLike(store.tPLU, plu);
    SetUpLike(dm.tWPosMenu, menu);
    SetUpLike(dm.tClerkGroup, groups);
    ImportAll(setup, HqImportTargets{trsum, plu, menu, groups});
    return true;
  } catch (const std::exception& e) {
    if (failure != nullptr) *failure = e.what();
    return false;
  }
}

}  // namespace kelvane

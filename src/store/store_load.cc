// Loading a store: its tables checked, created or upgraded, its indexes opened (and rebuilt when
// they cannot be used), the suspended sales cleaned, busy tables released, clerk groups
// completed. Runs under the registry lock (see tdstore.h); the store object is not in the store
// list yet, so nothing else can reach it.

#include "data/srvdm.h"
#include "dbf/indexcheck.h"
#include "dbf/serverlock.h"
#include "platform/errors.h"
#include "platform/filenames.h"
#include "platform/strutil.h"
#include "server/status_log.h"
#include "store/dataset_closer.h"
#include "store/store_names.h"
#include "store/tdstore.h"
#include "store/undo_journal.h"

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

// Closes a dataset on every way out of a step; a failure to close is not the step's error.

// A writer killed between a record and its index update (a terminal, or this server) leaves the
// record without its entry, and an index that opens cleanly shows nothing of it: each index of a
// store table is looked at once when the store loads, and one that no longer agrees with its
// table is rebuilt on its own.
void RepairDisagreeingIndexes(const TableDataSet& ds, const std::vector<std::string>& files) {
  try {
    for (const IndexRepair& r : CheckAndRebuildIndexes(ResolvePath(ds.FullPath()), files)) {
      std::string line = "Index " + r.index + " of " + ds.TableName() +
                         " does not agree with its table (" + r.reason + ")";
      WriteStatus("???", r.error.empty() ? line + "; it was rebuilt"
                                         : line + "; rebuilding it failed: " + r.error);
    }
  } catch (const std::exception& e) {
    WriteStatus("???", "Indexes of " + ds.TableName() + " not checked: " + e.what());
  }
}

}  // namespace

bool OpenStoreIndexes(TableDataSet& dataset, const std::vector<std::string>& files,
                      std::string_view index_name) {
  try {
    dataset.OpenIndexes(JoinIndexList(files), index_name);
  } catch (const std::exception& e) {
    // A missing or unreadable index is not an error of the load: the reindex makes it new.
    LogVerbose("???", dataset.TableName() + ": " + e.what() + "; the store is reindexed");
    return false;
  }
  return true;
}

std::unique_ptr<TAStore> TDStore::LoadStore(const std::string& store) {
  if (store.size() != kStoreNumberLength) {
    throw EKVSServer("\"" + store + "\" is not a store number of three characters");
  }
  auto s = std::make_unique<TAStore>(*this, store);
  // A change cut short by a crash is taken back before anything else reads the tables (the
  // structure check may rebuild them, the clean-up packs SUSP_). The summary's indexes do not
  // follow a record put back by hand: they are rebuilt when it was touched.
  bool force_reindex = false;
  const std::string trsum_file = StoreFileName(tTrSum.TableName(), store);
  for (TableDataSet* templ : {&tSuspend, &tTrSum}) {
    std::string table = JoinPath(data_path_, StoreFileName(templ->TableName(), store));
    for (const std::string& changed : ReplayUndoJournal(UndoJournalPath(table))) {
      if (SameText(changed, trsum_file)) force_reindex = true;
    }
  }
  // The tables may ask for a reindex once; tables that still ask right after it would make the
  // load rebuild the indexes for ever.
  for (bool reindexed = false;; reindexed = true) {
    if (!OpenSequence(*s) && !force_reindex) break;
    force_reindex = false;
    if (reindexed) {
      throw EKVSServer("The indexes of store " + store +
                       " still cannot be used after they were rebuilt");
    }
    std::string error = s->ReindexStore(nullptr);
    if (!error.empty()) throw EKVSServer(error);
  }
  ReleaseBusyTables(*s);
  CompleteClerkGroups(*s);
  CheckStoreFiles(*s);
  return s;
}

bool TDStore::OpenSequence(TAStore& s) {
  bool needs_reindex = false;
  needs_reindex |= PrepareDataset(s, s.tTrSum, tTrSum, "tTrSum");
  needs_reindex |= PrepareDataset(s, s.tTable, tTable, "tTable");
  needs_reindex |= PrepareDataset(s, s.tClerk, tClerk, "tClerk");
  needs_reindex |= PrepareDataset(s, s.tSuspend, tSuspend, "tSuspend");
  CleanSuspendedSales(s);
  needs_reindex |= PrepareDataset(s, s.tPLU, tPLU__, "tPLU__");
  needs_reindex |= PrepareDataset(s, s.tPluSub, tPluSub, "tPluSub");
  needs_reindex |= PrepareDataset(s, s.tPLUSA, tPLUSA, "tPLUSA");
  NamePluUpdateTable(s);
  return needs_reindex;
}

bool TDStore::PrepareDataset(TAStore& s, TableDataSet& ds, TableDataSet& templ,
                             std::string_view key) {
  const std::string& store = s.StoreNumber();
  ds.Close();
  ds.SetLockProtocol(LockProtocol::ClipLock);
  ds.SetDatabaseName(data_path_);
  ds.SetTranslateASCII(templ.TranslateASCII());
  ds.SetUseDeleted(templ.UseDeleted());
  ds.SetAutoFlush(templ.AutoFlush());
  ds.SetTableName(StoreFileName(templ.TableName(), store));
  ds.SetIndexName("");
  std::vector<std::string> index_files;
  for (const std::string& f : templ.IndexFiles()) index_files.push_back(StoreFileName(f, store));
  std::string index_name =
      templ.IndexName().empty() ? std::string() : StoreFileName(templ.IndexName(), store);

  bool needs_reindex = checker_.CheckTableStructure(ds, key);
  if (!FileExistsCi(ds.FullPath())) {
    throw EKVSServer("File " + ds.TableName() + " does not exist for store " + store);
  }
  ds.Open();
  {
    CloseOnExit close(ds);
    if (!index_files.empty() && !OpenStoreIndexes(ds, index_files, index_name)) {
      needs_reindex = true;
    }
  }
  if (!needs_reindex) {
    // Every index file the store keeps for the table, including those its dataset leaves closed.
    std::vector<std::string> kept;
    for (const IndexDefinition& d : TableIndexDefinitions(ds.TableName())) kept.push_back(d.file);
    if (!kept.empty()) RepairDisagreeingIndexes(ds, kept);
  }
  // Kept for the services, which open the dataset with its indexes in this order.
  ds.OpenIndexes(JoinIndexList(index_files), index_name);
  return needs_reindex;
}

void TDStore::CleanSuspendedSales(TAStore& s) {
  // Suspended sale lines are handed back to the terminals byte for byte: no code-page
  // conversion, for good.
  TableDataSet& ds = s.tSuspend;
  ds.SetTranslateASCII(false);
  ds.SetExclusive(true);
  struct Shared {
    TableDataSet& ds;
    ~Shared() { ds.SetExclusive(false); }
  } shared{ds};
  ds.Open();
  CloseOnExit close(ds);
  // Lines whose table name was cleared were taken back by a terminal; they go for good. The
  // pass is journaled up to the pack (which keeps its own note: record numbers change there).
  {
    UndoJournal journal(UndoJournalPath(ds.FullPath()), "clean-up of " + ds.TableName());
    journal.Watch(ds);
    TableField& name = ds.FieldByName("NAME");
    ds.First();
    while (!ds.Eof()) {
      if (IsBlank(name.AsString())) {
        ds.Delete();  // moves on to the next record
      } else {
        ds.Next();
      }
    }
    journal.Commit();
  }
  ds.PackTable();
}

void TDStore::NamePluUpdateTable(TAStore& s) {
  TableDataSet& ds = s.tPluUpdate;
  ds.Close();
  ds.SetExclusive(false);
  ds.SetLockProtocol(LockProtocol::ClipLock);
  ds.SetDatabaseName(data_path_);
  ds.SetTableName("PLUPD" + s.StoreNumber() + ".DBF");

  // A back office that sends one update table to several stores names it in its settings table.
  TableDataSet settings;
  settings.SetLockProtocol(LockProtocol::ClipLock);
  settings.SetDatabaseName(data_path_);
  settings.SetTableName(tdstore::kSettingsTable);
  if (FileExistsCi(settings.FullPath())) {
    settings.SetFilter("SECTION = \"" + std::string(tdstore::kStoreIdSection) + "\"");
    settings.SetFiltered(true);
    settings.Open();
    CloseOnExit close(settings);
    settings.First();
    if (!settings.Eof()) {
      std::string value(Trim(settings.FieldByName("VALUE").AsString()));
      // The settings table is on the share: its value names a file of the data folder, or none.
      ds.SetTableName(RequirePlainName("PLUPD" + value + ".DBF", "PLU update table"));
    }
  }
  ds.SetExclusive(true);
}

void TDStore::ReleaseBusyTables(TAStore& s) {
  // A terminal that had a table when the server stopped finds it free again; who had it
  // (TERMINAL) and the rest of the record stay as they are.
  TableDataSet& ds = s.tTable;
  UndoJournal journal(UndoJournalPath(s.tSuspend.FullPath()), "release of busy tables");
  journal.Watch(ds);
  s.OpenTable();
  CloseOnExit close(ds);
  TableField& stat = ds.FieldByName("STAT");
  for (ds.First(); !ds.Eof(); ds.Next()) {
    if (stat.AsString() != "B") continue;
    ServerLock(ds);
    ds.Edit();
    stat.SetAsString(" ");
    ds.Post();
    ds.UnlockTable();
  }
  ds.Close();
  journal.Commit();
}

void TDStore::CompleteClerkGroups(TAStore& s) {
  TableDataSet groups;
  groups.SetLockProtocol(LockProtocol::ClipLock);
  groups.SetDatabaseName(data_path_);
  groups.SetTableName(dm_.tClerkGroup.TableName());
  groups.Open();
  CloseOnExit close(groups);
  for (int g = 0; g < tdstore::kClerkGroups; ++g) {
    std::string number = std::to_string(g);
    if (groups.Locate("store;number", {s.StoreNumber(), number})) continue;
    groups.Append();
    groups.FieldByName("STORE").SetAsString(s.StoreNumber());
    groups.FieldByName("NUMBER").SetAsInteger(g);
    groups.FieldByName("NAME").SetAsString("Group " + number);
    groups.Post();
  }
}

void TDStore::CheckStoreFiles(TAStore& s) {
  for (const char* templ : {"TRSUMxxx.DBF", "SUSP_xxx.DBF", "PLU__xxx.DBF", "PLU__xxx.DBT",
                            "CLERKxxx.DBF", "TABLExxx.DBF"}) {
    std::string name = StoreFileName(templ, s.StoreNumber());
    if (!FileExistsCi(JoinPath(data_path_, name))) {
      throw EKVSServer("File \"" + name + "\" not found!\r\nWill not load store " +
                       s.StoreNumber());
    }
  }
}

}  // namespace kelvane

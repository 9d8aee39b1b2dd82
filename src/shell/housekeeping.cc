/*
 * Loads the stores wanted at start and removes old working files from the data folder.
 * Housekeeping preloads the stores with the PLU timer paused, then deletes suspend files, aged
 * printer files and old print logs. DailyCleanUp is the smaller run: old journals and print logs
 * only, under the data path lock. Both reach DeleteOldPrintLogs, and the deletions made in this
 * code go through DeleteUnlessInUse, so a file another program holds open is skipped and does not
 * stop the rest.
 */
#include "shell/housekeeping.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "data/srvdm.h"
#include "dbf/tabledataset.h"
#include "platform/dbfdate.h"
#include "platform/filenames.h"
#include "platform/osfile.h"
#include "platform/strutil.h"
#include "server/status_log.h"
#include "shell/client_journal.h"
#include "store/tdstore.h"

namespace kelvane {

namespace {

constexpr const char* kLogSource = "???";

// Deletes a file unless another program has it open: the delete happens under an exclusive open,
// as a Windows share would refuse it to a file in use.
bool DeleteUnlessInUse(const std::string& path) {
  std::string resolved = ResolvePath(path);
  OsFile file;
  try {
    file = OsFile::Open(resolved, true, false);
  } catch (const ESharingViolation&) {
    LogVerbose(kLogSource, resolved + " is in use; left for the next start");
    return false;
  } catch (const std::exception&) {
    // Not openable for writing (a read-only file): the delete below decides.
  }
  // `file` is still in scope here, so when the open succeeded its exclusive hold lasts through the
  // delete.
  bool deleted = DeleteFileCi(resolved);
  if (!deleted) WriteStatus(kLogSource, "Cannot delete " + resolved);
  return deleted;
}

}  // namespace

// Entries from the text file are taken in file order, with duplicates and without a check of their
// form. Those from storlist.dbf must be store numbers, are listed once and need a PLU table.
std::vector<std::string> PreLoadList(const std::string& data_path) {
  std::vector<std::string> list;
  std::string file = ResolveName(data_path, kPreLoadFileName);
  if (FileExistsCi(file)) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      std::string_view store = Trim(line);
      if (!store.empty()) list.emplace_back(store);
    }
  }
  // A file holding only blank lines counts like a missing one, and the store table is used
  // instead.
  if (!list.empty()) return list;

  TableDataSet stores;
  stores.SetLockProtocol(LockProtocol::ClipLock);
  stores.SetDatabaseName(data_path);
  stores.SetTableName("storlist.dbf");
  if (!FileExistsCi(stores.FullPath())) return list;
  try {
    stores.Open();
    if (TableField* number = stores.FindField("storenum")) {
      for (stores.First(); !stores.Eof(); stores.Next()) {
        std::string store(Trim(number->AsString()));
        if (!IsStoreNumber(store) || std::find(list.begin(), list.end(), store) != list.end()) {
          continue;
        }
        // A store without its own PLU table is left out: "012" is listed only if plu__012.dbf
        // exists.
        if (FileExistsCi(JoinPath(data_path, "plu__" + store + ".dbf"))) list.push_back(store);
      }
    }
    stores.Close();
  } catch (const std::exception& e) {
    WriteStatus(kLogSource, "Pre-load list: storlist.dbf: " + std::string(e.what()));
  }
  // After a read error this still returns the stores found before it.
  return list;
}

int DeleteOldSuspendFiles(const std::string& table_folder) {
  int deleted = 0;
  for (const std::string& name : FindFiles(table_folder, "SUS_*.DBF")) {
    if (DeleteUnlessInUse(JoinPath(table_folder, name))) ++deleted;
  }
  if (deleted > 0) {
    WriteStatus(kLogSource, "Deleted " + std::to_string(deleted) + " old suspend file(s).");
  }
  return deleted;
}

int DeleteOldPrinterFiles(const std::string& print_folder, std::time_t now) {
  // A printer's name is its files' name up to and including the first dot ("LPT1.").
  std::vector<std::string> printers;
  for (const std::string& name : FindFiles(print_folder, "*.L??")) {
    std::string printer = name.substr(0, name.find('.') + 1);
    if (std::find(printers.begin(), printers.end(), printer) == printers.end()) {
      printers.push_back(printer);
    }
  }
  int total = 0;
  for (const std::string& printer : printers) {
    int deleted = 0;
    for (const std::string& name : FindFiles(print_folder, printer + "L??")) {
      std::string path = JoinPath(print_folder, name);
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) continue;
      // A file exactly at the age limit stays; only an older one is deleted.
      if (now - st.st_mtime <= kPrinterFileAgeSeconds) continue;
      if (DeleteUnlessInUse(path)) ++deleted;
    }
    if (deleted > 0) {
      WriteStatus(kLogSource,
                  "Deleted " + std::to_string(deleted) + " file(s) for printer " + printer + ".");
    }
    total += deleted;
  }
  return total;
}

int DeleteOldPrintLogs(const std::string& print_folder, const DateTime& today) {
  // Print logs are named by their day, "yyyymmdd.PLG": one dated exactly 30 days ago stays.
  int64_t day = DbfDate::ToJulian(today.year, today.month, today.day) - kPrintLogDays;
  // The subtraction is done on a day number, so month and year ends need no special care, and the
  // result is turned back into the form used in the file names.
  std::string oldest = DbfDate::ToDbfText(day);
  int deleted = 0;
  for (const std::string& name : FindFiles(print_folder, "*.PLG")) {
    // Text order equals date order because year, month and day have fixed widths. A name starting
    // with a letter sorts after the digits and so is kept.
    if (name.substr(0, name.find('.')) >= oldest) continue;
    if (DeleteUnlessInUse(JoinPath(print_folder, name))) ++deleted;
  }
  return deleted;
}

void Housekeeping(const std::string& data_path, TDStore& store, const HousekeepingHooks& hooks) {
  {
    // The PLU timer would otherwise walk the store list while it grows.
    if (hooks.pause_plu_timer) hooks.pause_plu_timer(true);
    // Resumes the timer when the block ends, also when a preload throws; otherwise the timer would
    // stay paused. The block closes before the deletions, so they do not hold the timer up.
    struct Resume {
      const HousekeepingHooks& hooks;
      ~Resume() {
        if (hooks.pause_plu_timer) hooks.pause_plu_timer(false);
      }
    } resume{hooks};
    for (const std::string& number : PreLoadList(data_path)) {
      store.PreloadStore(number);
      // Entries from the text file can be longer than a store number, so only the first three
      // characters are passed on.
      if (hooks.preload_stock) hooks.preload_stock(number.substr(0, 3));
    }
  }
  DeleteOldSuspendFiles(ResolveName(data_path, "Table"));
  std::string print = ResolveName(data_path, "Print");
  DeleteOldPrinterFiles(print, std::time(nullptr));
  DeleteOldPrintLogs(print, Now());
}

void DailyCleanUp(const std::string& data_path, int journal_period_days, const DateTime& today) {
  // Held until the function returns, so the folder names resolved below and the deletions in them
  // fall under one lock.
  std::lock_guard path_lock(DataPathLock());
  const int journals =
      CleanJournalFiles(ResolveName(data_path, "Journals"), journal_period_days, today);
  const int logs = DeleteOldPrintLogs(ResolveName(data_path, "Print"), today);
  WriteStatus("VCL", "Daily clean-up: " + std::to_string(journals) + " old journal file(s) and " +
                         std::to_string(logs) + " old print log(s) deleted.");
}

}  // namespace kelvane

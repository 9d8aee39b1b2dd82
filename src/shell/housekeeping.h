#pragma once
// Housekeeping each time the data path is set: the stores of the pre-load list are loaded (so
// reindexing and PLU and stock updates reach them before any terminal has connected), and files
// the terminals leave behind are cleared away:
//   Table/SUS_*.DBF                 suspend work files of the previous run;
//   Print/<printer>.L??             printer files changed more than a day ago;
//   Print/<yyyymmdd>.PLG            print logs dated more than 30 days ago.
// A file another program still has open is left for the next time.
//
// Main thread, under the data-path lock.

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/textfmt.h"

namespace kelvane {

class TDStore;

struct HousekeepingHooks {
  // Pauses (true) and resumes (false) the PLU update timer around the pre-load. Empty: none.
  std::function<void(bool pause)> pause_plu_timer;
  // Loads a store's stock after the store itself. Empty: none.
  std::function<void(const std::string& store)> preload_stock;
};

inline constexpr const char* kPreLoadFileName = "PreLoad.txt";
inline constexpr int kPrinterFileAgeSeconds = 86400;
inline constexpr int kPrintLogDays = 30;

// The stores to pre-load: the lines of PreLoad.txt (name case ignored; blank lines skipped), or,
// when that gives none, every STORENUM of storlist.dbf whose plu__<n>.dbf exists, in table
// order, each once.
std::vector<std::string> PreLoadList(const std::string& data_path);

void Housekeeping(const std::string& data_path, TDStore& store, const HousekeepingHooks& hooks);

// The clean-up a long-running server repeats once a day (after the daily backup), as the start
// does it: journal day files older than `journal_period_days` (JournalSavePeriod) and print logs
// dated more than 30 days before `today`. Writes the steps' lines and one line of its own to the
// status log. Main thread; takes the data-path lock.
void DailyCleanUp(const std::string& data_path, int journal_period_days, const DateTime& today);

// The clearing steps on their own (tests). Each writes its status-log line when it deleted
// anything and returns the number of files deleted.
int DeleteOldSuspendFiles(const std::string& table_folder);
int DeleteOldPrinterFiles(const std::string& print_folder, std::time_t now);
int DeleteOldPrintLogs(const std::string& print_folder, const DateTime& today);

}  // namespace kelvane

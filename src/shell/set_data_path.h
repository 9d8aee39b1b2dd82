#pragma once
// Setting the data path, at start-up and when the operator changes it while the server runs.
//
// SetDataPath, under the reindex lock and the data-path lock: the folders the system needs (Print,
// Table, Journals, Debug, Dapne) are made, the general data module, then the store registry, then
// the stock groups are pointed at the folder (which frees every loaded store and group), the
// general tables are checked and upgraded, and the housekeeping runs (pre-load list with each
// store's stock, old suspend, printer and print-log files).
//
// ChangeDataPath, the operator's change at run time: refused while any terminal is connected;
// otherwise the servers go offline, the new folder is written to the alias file and set, and
// every table is reindexed. The program then ends and must be started again, so nothing that was
// read from the old folder at start-up (settings, status log) lives on.
//
// Main thread only.

#include <functional>
#include <string>

#include "shell/housekeeping.h"

namespace kelvane {

class TDStock;
class TDStore;
class TSrvDM;
class TfSrvMain;

// The modules that follow the data path.
struct DataPathModules {
  TfSrvMain& window;
  TSrvDM& dm;
  TDStore& store;
  HousekeepingHooks housekeeping;
  TDStock* stock = nullptr;  // the stock groups; null: none
};

// The folders the data path needs, made when missing (one that exists in another letter case is
// used as it is).
void MakeDataFolders(const std::string& data_path);

// Sets the data path. `debtors_path`: the folder of the debtors tables (empty: the data path).
void SetDataPath(DataPathModules& modules, const std::string& data_path,
                 const std::string& debtors_path);

namespace data_path_change {
inline constexpr const char* kClientsConnected =
    "You cannot change the data path while clients are connected.";
inline constexpr const char* kClientsConnectedTitle = "Sorry";
inline constexpr const char* kReindexFailedTitle = "Reindex Failed";
inline constexpr const char* kAllDone = "* * * All Done * * *";
inline constexpr const char* kRestart = "POS Server will now shutdown. Please restart manually";
inline constexpr const char* kRestartTitle = "POS";
}  // namespace data_path_change

struct DataPathChangeContext {
  DataPathModules& modules;
  std::string config_dir;  // where the alias file is
  std::string& data_path;  // the current data path; the new one once it is set
  // The operator's messages; empty: LogOperatorMessage.
  std::function<void(const std::string& text, const std::string& title)> message_box;
  // Asks the program to end with exit status 0.
  std::function<void()> quit;
};

enum class DataPathChange {
  kRefused,        // terminals are connected
  kUnchanged,      // the folder chosen is the current one
  kInvalid,        // no POSSETUP.DBF in the folder chosen; nothing changed
  kReindexFailed,  // the servers stay offline, the error was shown
  kRestart,        // set and reindexed; the program is asked to end
};

// `folder`: the data folder the operator chose.
DataPathChange ChangeDataPath(DataPathChangeContext& context, const std::string& folder);

}  // namespace kelvane

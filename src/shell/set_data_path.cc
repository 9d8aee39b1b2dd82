#include "shell/set_data_path.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "data/srvdm.h"
#include "data/stock/tdstock.h"
#include "dbf/aliaslist.h"
#include "platform/filenames.h"
#include "platform/guarded_open.h"
#include "server/srvmain.h"
#include "server/status_log.h"
#include "shell/data_path.h"
#include "shell/maintenance.h"
#include "shell/reindex_all.h"
#include "store/tdstore.h"

namespace kelvane {

void MakeDataFolders(const std::string& data_path) {
  for (const char* name : {"Print", "Table", "Journals", "Debug", "Dapne"}) {
    std::string dir = ResolveName(data_path, name);
    if (!DirExists(dir)) ::mkdir(dir.c_str(), 0775);
  }
}

void SetDataPath(DataPathModules& m, const std::string& data_path,
                 const std::string& debtors_path) {
  m.window.AddActivity("Set Data Path: " + data_path);
  // A reindex running on a worker ends before the folder changes under it.
  std::lock_guard reindex_lock(ReindexLock());
  std::lock_guard path_lock(DataPathLock());
  // Store requests wait until the stores of the new folder are there: a store load borrows the
  // general module's working dataset, which is pointed at the folder below.
  std::unique_lock store_requests(m.store.UseLock());
  // Terminals can plant links in these folders: no open of the server follows one out.
  SetGuardedFolders({data_path, debtors_path});
  MakeDataFolders(data_path);
  m.dm.SetDataPath(data_path, debtors_path);
  m.store.SetDataPath(data_path);
  m.window.SetDataFolder(data_path);
  if (m.stock != nullptr) m.stock->SetDataPath(data_path);
  m.dm.CheckGeneralTables();
  Housekeeping(data_path, m.store, m.housekeeping);
}

namespace {

bool SameFolder(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

}  // namespace

DataPathChange ChangeDataPath(DataPathChangeContext& c, const std::string& folder) {
  using namespace data_path_change;
  auto message = [&](const std::string& text, const std::string& title) {
    if (c.message_box) {
      c.message_box(text, title);
    } else {
      LogOperatorMessage(text, title);
    }
  };
  TfSrvMain& window = c.modules.window;
  if (window.Pool().BusyCount() >= 1) {
    message(kClientsConnected, kClientsConnectedTitle);
    return DataPathChange::kRefused;
  }
  if (SameFolder(folder, c.data_path)) return DataPathChange::kUnchanged;
  if (!IsValidDataPath(folder)) return DataPathChange::kInvalid;

  WriteAliasPaths(c.config_dir, AliasPaths{folder, folder});
  AliasList::Set("POSPATH", folder);
  AliasList::Set("DEBTORSPATH", folder);
  c.data_path = folder;

  // Terminals that connect now would work on tables that are about to be rebuilt.
  window.GoOffline();
  SetDataPath(c.modules, folder, folder);
  std::string error;
  error = ReindexAll(window, c.modules.dm, &c.modules.store, nullptr, c.modules.stock);
  if (!error.empty()) {
    message(error, kReindexFailedTitle);
    return DataPathChange::kReindexFailed;
  }
  window.AddActivity(" ");
  window.AddActivity(kAllDone);
  message(kRestart, kRestartTitle);
  if (c.quit) c.quit();
  return DataPathChange::kRestart;
}

}  // namespace kelvane
